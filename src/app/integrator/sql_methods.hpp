// The SQL, status and checkpoint methods a session and a connection share.
// Both answer to exports of one shape (the session's run on its primary
// connection); each method follows the client's common order: encode the
// inputs, admit the call (scope, then closed handles), call, decode, and for
// a call that may have committed, wake the session's automatic sync.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "app/integrator/bucket_storage_call_scope.hpp"
#include "app/integrator/call_discipline.hpp"
#include "app/integrator/client_values.hpp"
#include "app/integrator/runtime_api.hpp"
#include "app/integrator/sql_results.hpp"
#include "app/integrator/status_records.hpp"

namespace tessoradb::app::integrator {

// The exports one kind of handle answers to.
struct SqlExports {
  decltype(&RuntimeApi::session_execute) execute;
  decltype(&RuntimeApi::session_execute_mutation) execute_mutation;
  decltype(&RuntimeApi::session_transact) transact;
  decltype(&RuntimeApi::session_last_insert) last_insert;
  decltype(&RuntimeApi::session_transaction_state) transaction_state;
  decltype(&RuntimeApi::session_statement_info) statement_info;
  decltype(&RuntimeApi::session_statement_metadata) statement_metadata;
  decltype(&RuntimeApi::session_statement_pragma) statement_pragma;
  decltype(&RuntimeApi::session_statement_readonly) statement_readonly;
  decltype(&RuntimeApi::session_initialize_busy_timeout) initialize_busy_timeout;
  decltype(&RuntimeApi::session_checkpoint) checkpoint;
  decltype(&RuntimeApi::session_checkpoint_status) checkpoint_status;
  decltype(&RuntimeApi::session_prefetch_status) prefetch_status;
};

// Whether a call runs inside the session's bucket-storage call scope. The few
// calls that only read connection state do not.
enum class CallScope : std::uint8_t { Enter, Skip };

// A call let through: the handle to pass, held with whatever the call must
// keep until its outputs are decoded.
struct CallAdmission {
  std::uint64_t handle = 0;
  // Inside the session's bucket-storage call scope while held, when it has one.
  std::optional<BucketStorageCallGuard> scope;
};

// `Owner` supplies `runtime_api()`, `sql_exports()`, `admit(CallScope)`
// (the handle to call with, once the scope is entered and the handles
// checked) and `after_write()` (wakes the automatic sync; never fails the
// call whose write already committed).
template <class Owner>
class SqlMethods {
 public:
  // Rows of one statement with its bindings.
  Result<SqliteRows> execute(std::string_view sql, const Bindings& bindings) {
    return run_statement(sql, bindings, true);
  }
  // The same for a statement SQLite judged read-only outside any
  // transaction control: it commits nothing, so the automatic sync is not
  // woken.
  Result<SqliteRows> read(std::string_view sql, const Bindings& bindings) {
    return run_statement(sql, bindings, false);
  }
  // The same with the rows it changed and, when it changed some, the last
  // inserted row id.
  Result<MutationResult> execute_mutation(std::string_view sql, const Bindings& bindings);
  // The statements in one SQLite transaction of `mode`: committed together or
  // not at all. Every statement's bindings are encoded before the call.
  Result<SqliteRows> transaction(std::span<const TransactStatement> statements,
                                 TransactionMode mode);
  Result<SqliteRows> transact(std::span<const TransactStatement> statements, TransactionMode mode) {
    return transaction(statements, mode);
  }
  Result<std::optional<std::int64_t>> last_insert();
  Result<bool> in_transaction();
  Result<StatementInfo> statement_info(std::string_view sql);
  Result<StatementMetadata> statement_metadata(std::string_view sql);
  // Absent when the statement invokes no PRAGMA.
  Result<std::optional<StatementPragma>> statement_pragma(std::string_view sql);
  Result<bool> statement_readonly(std::string_view sql);
  Result<void> initialize_busy_timeout(std::uint64_t milliseconds);
  // A manual truncating WAL checkpoint.
  Result<CheckpointResult> checkpoint();
  Result<std::optional<CheckpointStatus>> checkpoint_status();
  Result<std::optional<PrefetchStatus>> prefetch_status();

 protected:
  // One versioned record read through the export `function` inside the call
  // scope; the admission is released before the record is decoded.
  template <class Record, class Function>
  Result<Record> read_record(Function RuntimeApi::*function) {
    auto admitted = owner().admit(CallScope::Enter);
    if (!admitted) return std::unexpected(std::move(admitted.error()));
    const RuntimeApi& api = owner().runtime_api();
    return checked_record_call<Record>(api, api.*function, admitted->handle);
  }

 private:
  Result<SqliteRows> run_statement(std::string_view sql, const Bindings& bindings,
                                   bool may_commit);
  Owner& owner() noexcept { return static_cast<Owner&>(*this); }
};

}  // namespace tessoradb::app::integrator
