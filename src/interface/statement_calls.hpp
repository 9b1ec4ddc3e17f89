// SQL as the runtime interface runs it: the caller's statement-call records
// read into statements, the transaction modes, and the delivery of rows to
// the host.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/domain/error.hpp"
#include "runtime/domain/sql.hpp"
#include "runtime/domain/statement_parts.hpp"
#include "runtime/platform/thread_kept.hpp"
#include "runtime/session/sqlite_session_runtime.hpp"
#include "tessoradb/tessoradb_runtime.h"

namespace tessoradb::interface {

// The largest count whose 40-byte records fit in 2^63 - 1 bytes.
inline constexpr std::uint64_t kMaxStatementCalls = 230'584'300'921'369'395ULL;

// The records in array order, each checked and decoded; the first failure
// and nothing else. Count 0 never looks at the pointer. The list grows as
// records are read, so a huge declared count costs nothing before its first
// bad record; running out of memory is reported as a sequence too large,
// never thrown.
runtime::Result<std::vector<runtime::StatementCall>> read_statement_calls(
    const TessoraDbRuntimeStatementCallV1* calls, std::uint64_t count);

// 1 deferred, 2 immediate, 3 exclusive; anything else is refused.
runtime::Result<runtime::TransactionMode> transaction_mode(std::uint32_t mode);

// The SQL text and bindings of one statement, from the host's views. A null
// view (rather than a view with a null data pointer) is refused. Bytes the
// calling thread marked as checked (lib/checked_text.hpp) are not read as
// UTF-8 again.
runtime::Result<std::string> read_sql_view(const TessoraDbRuntimeBytesV1* sql);
// The same checks, the text borrowed from the host for the call.
runtime::Result<std::string_view> borrow_sql_view(const TessoraDbRuntimeBytesV1* sql);
runtime::Result<runtime::SqliteBindings> read_bindings_view(const TessoraDbRuntimeBytesV1* bindings);

// The bindings of one call, read as `read_bindings_view` reads them into
// bindings the thread keeps between its calls, so that a statement run many
// times does not allocate its values each time. A call made on the thread
// while another call holds them (from a host callback) reads into its own.
// Their texts and blobs are lent from the host's bytes, which outlive the
// call: a large value is not copied on its way to SQLite. A positional list
// of at least `kLentEncodingBytes` lends its encoding too, so that the
// statement recorded for the call views the host's bytes rather than
// writing them again; when the object ends (after the call's work, before
// the call returns), a statement still recorded gets a copy of its own.
class KeptBindings {
 public:
  // Not chosen by a benchmark: where a copy starts to cost more than the
  // share a recorded statement takes of the loan.
  static constexpr std::size_t kLentEncodingBytes = 64 * 1024;

  KeptBindings() = default;
  // The loan is settled before the bindings go back to the thread, and
  // they keep no word of it.
  ~KeptBindings() {
    if (loan_.lending()) {
      kept_->set_lent_encoding(nullptr);
      loan_.end();
    }
  }
  KeptBindings(const KeptBindings&) = delete;
  KeptBindings& operator=(const KeptBindings&) = delete;

  runtime::Result<void> read(const TessoraDbRuntimeBytesV1* bindings);
  const runtime::SqliteBindings& bindings() const noexcept { return *kept_; }

 private:
  // Bindings handed over on the thread (runtime/domain/handed_bindings.hpp):
  // their texts and blobs are viewed, and so is the encoding lent for them.
  runtime::Result<void> view_handed(const runtime::SqliteBindings& handed);

  runtime::platform::ThreadKept<runtime::SqliteBindings,
                                runtime::platform::KeepShortPositionalRoom<64>>
      kept_;
  runtime::LentParams loan_;
};

// What a mutation reports: `SqliteSessionRuntime::execute_mutation`.
using MutationResult = runtime::MutationOutcome;

// The rows as a runtime-owned "SVR2" buffer, whose failures are the call's.
// With `encoded` begun, the rows are those it holds under the names in
// `rows`, whose own rows are then empty.
runtime::Result<TessoraDbRuntimeBufferV1> rows_buffer(const runtime::SqliteRows& rows,
                                                      runtime::RowsEncoder* encoded = nullptr);

// What a SQL call hands back once its connection is let go: the commit is
// reported through `notify` (whose failure never replaces the result: the
// commit is durable and a host told otherwise would run it twice), then the
// rows become a runtime-owned "SVR2" buffer, whose failures are the call's.
template <class Notify>
runtime::Result<TessoraDbRuntimeBufferV1> deliver_rows(const runtime::SqliteRows& rows,
                                                       bool local_commit, Notify&& notify,
                                                       runtime::RowsEncoder* encoded = nullptr) {
  if (local_commit) notify();
  return rows_buffer(rows, encoded);
}

}  // namespace tessoradb::interface
