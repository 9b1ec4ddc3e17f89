#include "interface/statement_calls.hpp"

#include <new>
#include <optional>
#include <span>
#include <tuple>
#include <utility>

#include "interface/interface_errors.hpp"
#include "interface/lib/buffers.hpp"
#include "interface/lib/call_boundary.hpp"

namespace tessoradb::interface {

using runtime::Result;
using runtime::SqliteBindings;
using runtime::SqliteRows;
using runtime::SqliteValue;
using runtime::StatementCall;

namespace {

Result<SqliteBindings> decode_binding_bytes(const void* data, std::uint64_t length,
                                            std::string_view name) {
  auto bytes = read_bytes(data, length, name);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (bytes->empty()) return SqliteBindings();
  return runtime::decode_bindings(*bytes);
}

runtime::TessoraDbRuntimeError invalid_summary() {
  return contract("tessoradb returned an invalid change summary");
}

// The counts of a one-row summary of `width` (1: the total alone, 2: the
// changes and the total) integer cells.
Result<runtime::ChangeCounts> summary_counts(const SqliteRows& rows, std::size_t width) {
  if (rows.rows.size() != 1 || rows.rows.front().size() != width) {
    return std::unexpected(invalid_summary());
  }
  std::int64_t values[2] = {0, 0};
  for (std::size_t at = 0; at < width; ++at) {
    auto integer = rows.rows.front()[at].as_integer();
    if (!integer) {
      return std::unexpected(contract("tessoradb returned a non-integer change summary"));
    }
    values[at] = *integer;
  }
  return width == 1 ? runtime::ChangeCounts{0, values[0]}
                    : runtime::ChangeCounts{values[0], values[1]};
}

// One summary query, answered from SQLite's counts where that is the same
// as running it, else run in full; `answered` tells which.
Result<runtime::ChangeCounts> change_summary(runtime::SqliteSessionState& state,
                                             std::string_view sql, std::size_t width,
                                             bool& answered) {
  auto counts = state.change_counts(sql);
  if (!counts) return std::unexpected(std::move(counts.error()));
  answered = counts->has_value();
  if (answered) return **counts;
  auto rows = state.execute(sql, SqliteBindings());
  if (!rows) return std::unexpected(std::move(rows.error()));
  return summary_counts(*rows, width);
}

}  // namespace

Result<std::vector<StatementCall>> read_statement_calls(const TessoraDbRuntimeStatementCallV1* calls,
                                                        std::uint64_t count) {
  std::vector<StatementCall> read;
  if (count == 0) return read;
  if (calls == nullptr) {
    return std::unexpected(contract("statement-call data is null for a nonempty sequence"));
  }
  if (count > kMaxStatementCalls) {
    return std::unexpected(contract("statement-call sequence exceeds the platform range"));
  }
  for (std::uint64_t index = 0; index < count; ++index) {
    const TessoraDbRuntimeStatementCallV1& record = calls[index];
    if (record.size != sizeof(TessoraDbRuntimeStatementCallV1)) {
      return std::unexpected(
          contract(runtime::format_message("statement call {} has the wrong structure size", index)));
    }
    if (record.version != 1) {
      return std::unexpected(
          contract(runtime::format_message("statement call {} has an unsupported ABI version", index)));
    }
    auto sql = read_utf8(record.sql_data, record.sql_length,
                         runtime::format_message("statement call {} SQL", index));
    if (!sql) return std::unexpected(std::move(sql.error()));
    auto bindings = decode_binding_bytes(record.bindings_data, record.bindings_length,
                                         runtime::format_message("statement call {} bindings", index));
    if (!bindings) return std::unexpected(std::move(bindings.error()));
    try {
      read.emplace_back(std::move(*sql), std::move(*bindings));
    } catch (const std::bad_alloc&) {
      return std::unexpected(contract("statement-call sequence is too large"));
    } catch (const std::length_error&) {
      return std::unexpected(contract("statement-call sequence is too large"));
    }
  }
  return read;
}

Result<runtime::TransactionMode> transaction_mode(std::uint32_t mode) {
  switch (mode) {
    case 1:
      return runtime::TransactionMode::Deferred;
    case 2:
      return runtime::TransactionMode::Immediate;
    case 3:
      return runtime::TransactionMode::Exclusive;
    default:
      return std::unexpected(contract("transaction mode is invalid"));
  }
}

Result<std::string> read_sql_view(const TessoraDbRuntimeBytesV1* sql) {
  if (sql == nullptr) return std::unexpected(contract("sql view is null"));
  return read_utf8(sql->data, sql->length, "sql");
}

Result<std::string_view> borrow_sql_view(const TessoraDbRuntimeBytesV1* sql) {
  if (sql == nullptr) return std::unexpected(contract("sql view is null"));
  return read_utf8_view(sql->data, sql->length, "sql");
}

Result<SqliteBindings> read_bindings_view(const TessoraDbRuntimeBytesV1* bindings) {
  if (bindings == nullptr) return std::unexpected(contract("bindings view is null"));
  return decode_binding_bytes(bindings->data, bindings->length, "bindings");
}

Result<void> KeptBindings::read(const TessoraDbRuntimeBytesV1* bindings) {
  if (bindings == nullptr) return std::unexpected(contract("bindings view is null"));
  auto bytes = read_bytes(bindings->data, bindings->length, "bindings");
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (bytes->empty()) {
    kept_->reset_positional();
    return {};
  }
  return runtime::decode_bindings_into(*bytes, *kept_);
}

Result<MutationResult> execute_mutation(const runtime::SqliteSessionRuntime& connection,
                                        std::string_view sql, const SqliteBindings& bindings) {
  // One job for the four steps: a hand-off per step would cost more than the
  // statement, and nothing else may run on the connection between the
  // statement and its change counts. The call waits for the job, so the job
  // may borrow the statement.
  return connection.call([sql, &bindings](runtime::SqliteSessionState& state)
                             -> Result<MutationResult> {
    // One of the steps committed exactly when the count rose across them.
    const std::uint64_t commits_before = state.own_commit_count();
    bool answered = false;
    auto before = change_summary(state, runtime::kTotalChangesSql, 1, answered);
    if (!before) return std::unexpected(std::move(before.error()));

    const std::uint64_t deferred_before = state.deferred_prefetch_failures();
    auto statement = state.execute(sql, bindings);
    if (!statement) return std::unexpected(std::move(statement.error()));

    runtime::ChangeCounts after;
    std::optional<std::int64_t> last_insert;
    if (state.deferred_prefetch_failures() != deferred_before) {
      // The statement committed, then failed to leave the prefetch
      // foreground: the next two steps would enter it and fail with the
      // kept failure, telling the host a durable write failed (and inviting
      // it to write twice). The counts are read where SQLite holds them;
      // the failure stops the connection's next statement.
      auto summary = state.summary_after_deferred_failure();
      if (!summary) return std::unexpected(std::move(summary.error()));
      std::tie(after, last_insert) = *summary;
    } else {
      auto last = answered ? state.answered_last_insert() : state.last_insert();
      if (!last) return std::unexpected(std::move(last.error()));
      last_insert = *last;
      auto counts = change_summary(state, runtime::kChangeCountsSql, 2, answered);
      if (!counts) return std::unexpected(std::move(counts.error()));
      after = *counts;
    }

    MutationResult result;
    result.rows = std::move(*statement);
    result.changes = after.total == before->total ? 0 : after.changes;
    result.has_last_insert = result.changes > 0 && last_insert.has_value();
    result.last_insert_rowid = result.has_last_insert ? *last_insert : 0;
    result.local_commit = state.own_commit_count() > commits_before;
    return result;
  });
}

Result<TessoraDbRuntimeBufferV1> deliver_rows(const SqliteRows& rows, bool local_commit,
                                              const std::function<void()>& notify) {
  if (local_commit && notify) notify();
  if (rows.columns.empty() && rows.rows.empty()) {
    // Most statements return nothing: their encoding is made once, and lent
    // rather than copied. It is never freed, as a host may hold it to exit.
    static const auto* const kNoRows = new auto(runtime::encode_rows(SqliteRows()));
    if (!*kNoRows) return std::unexpected(kNoRows->error());
    return lend_constant_buffer(**kNoRows);
  }
  auto encoded = runtime::encode_rows(rows);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  return allocate_buffer(std::move(*encoded));
}

}  // namespace tessoradb::interface
