// SQL, statement inspection, checkpoints and status on a session: each runs
// on the session's primary connection through one primary-connection call
// (interface/primary_connection.hpp), except the session and branch status,
// which read the session itself. A commit is reported once the slot is
// unlocked, to the entry held since the lookup.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "interface/connection_calls.hpp"
#include "interface/interface_errors.hpp"
#include "interface/lib/buffers.hpp"
#include "interface/lib/call_boundary.hpp"
#include "interface/lib/export_outputs.hpp"
#include "interface/primary_connection.hpp"
#include "interface/session_slots.hpp"
#include "interface/statement_calls.hpp"
#include "interface/status_records.hpp"
#include "tessoradb/tessoradb_runtime.h"

namespace {

namespace interface = tessoradb::interface;
namespace runtime = tessoradb::runtime;
using interface::contract;
using interface::null_output;
using runtime::Result;
using runtime::SqliteSessionRuntime;

using interface::kEmptyBuffer;
using interface::prepare_record;

// A call that returns rows and may commit.
template <class Body>
Result<TessoraDbRuntimeBufferV1> run_rows_call(std::uint64_t session, Body&& body) {
  // The body yields a pair, the rows first and a flag second; that flag fills the same place as
  // `local_commit` in the mutation export. `ran` couples this pair with the session entry, and
  // both are bound by reference, so `ran` must stay alive until the rows are delivered.
  auto ran = interface::call_primary_connection(session, std::forward<Body>(body));
  if (!ran) return std::unexpected(std::move(ran.error()));
  auto& [entry, value] = *ran;
  // The callback captures `entry` by reference into `ran`, so it is valid only until this function
  // returns and must not be kept for later.
  return interface::deliver_rows(value.first, value.second,
                                 [&] { interface::report_local_commit(*entry); });
}

// Hands back the entry and the body's value as they come, so callers read the value from
// `->second`. The mutation export uses this too, because its result carries more than rows and a
// commit flag and it delivers the rows itself.
template <class Body>
auto run_plain_call(std::uint64_t session, Body&& body) {
  return interface::call_primary_connection(session, std::forward<Body>(body));
}

}  // namespace

// Runs one statement with its bindings and hands its rows back as a buffer. Once `rows` has been
// accepted it holds the empty buffer until the very last step, so a caller that gets an error
// never sees a half-made result there.
extern "C" int32_t tessoradb_runtime_session_execute_v1(uint64_t session,
                                                        const TessoraDbRuntimeBytesV1* sql,
                                                        const TessoraDbRuntimeBytesV1* bindings,
                                                        TessoraDbRuntimeBufferV1* rows,
                                                        TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&]() -> Result<void> {
    // Must come before the reset on the next line, which writes through the pointer.
    if (rows == nullptr) return std::unexpected(null_output("row"));
    *rows = kEmptyBuffer;
    auto statement = interface::read_statement(sql, bindings);
    if (!statement) return std::unexpected(std::move(statement.error()));
    // The body moves the text and the bindings out of `statement`, so it can run once only; a
    // retry around this call would pass on emptied values.
    auto buffer = run_rows_call(session, [&](const SqliteSessionRuntime& connection) {
      return connection.execute_observed(std::move(statement->sql), std::move(statement->bindings));
    });
    if (!buffer) return std::unexpected(std::move(buffer.error()));
    *rows = *buffer;
    return {};
  });
}

// Runs one statement and reports its rows, its change count and the rowid of its last insert, if
// it has one. The numbers are written after the rows have become a buffer, so a failure at any
// step leaves the outputs at their reset values.
extern "C" int32_t tessoradb_runtime_session_execute_mutation_v1(
    uint64_t session, const TessoraDbRuntimeBytesV1* sql, const TessoraDbRuntimeBytesV1* bindings,
    TessoraDbRuntimeBufferV1* rows, uint64_t* changes, uint32_t* has_last_insert,
    int64_t* last_insert_rowid, TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&]() -> Result<void> {
    // The four pointers are checked together before any is written: if just `changes` is null, the
    // other three outputs stay as the caller left them. The statement inspection exports further
    // down reset their non-null outputs first.
    if (rows == nullptr || changes == nullptr || has_last_insert == nullptr ||
        last_insert_rowid == nullptr) {
      return std::unexpected(null_output("mutation"));
    }
    *rows = kEmptyBuffer;
    *changes = 0;
    *has_last_insert = 0;
    *last_insert_rowid = 0;
    auto statement = interface::read_statement(sql, bindings);
    if (!statement) return std::unexpected(std::move(statement.error()));
    // The whole mutation result is needed after the call, for the change count and the rowid, so
    // this does not go through `run_rows_call`, which would return just the buffer.
    auto ran = run_plain_call(session, [&](const SqliteSessionRuntime& connection) {
      return interface::execute_mutation(connection, std::move(statement->sql),
                                         std::move(statement->bindings));
    });
    if (!ran) return std::unexpected(std::move(ran.error()));
    auto& [entry, result] = *ran;
    // By now the statement has run. A failure to deliver the rows is returned as an error with
    // zeroed outputs, so an error from this export does not prove that the database is unchanged.
    auto buffer = interface::deliver_rows(result.rows, result.local_commit,
                                          [&] { interface::report_local_commit(*entry); });
    if (!buffer) return std::unexpected(std::move(buffer.error()));
    *rows = *buffer;
    *changes = static_cast<std::uint64_t>(result.changes);
    // SQLite allows rowids that are zero or negative, so the value alone cannot say whether there
    // was an insert. Callers must look at `has_last_insert`; without an insert both outputs keep
    // the 0 set above.
    if (result.has_last_insert) {
      *has_last_insert = 1;
      *last_insert_rowid = result.last_insert_rowid;
    }
    return {};
  });
}

// Runs `count` statements as one transaction in the given mode and returns their rows in one
// buffer. Mode and statements are both decoded before the session is used, so a malformed request
// fails without starting a transaction.
extern "C" int32_t tessoradb_runtime_session_transact_v1(
    uint64_t session, const TessoraDbRuntimeStatementCallV1* calls, uint64_t count, uint32_t mode,
    TessoraDbRuntimeBufferV1* rows, TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&]() -> Result<void> {
    if (rows == nullptr) return std::unexpected(null_output("row"));
    *rows = kEmptyBuffer;
    // Decoded ahead of the statements: with both an invalid mode and a bad `calls` array, the
    // caller gets the error for the mode.
    auto transaction = interface::transaction_mode(mode);
    if (!transaction) return std::unexpected(std::move(transaction.error()));
    auto statements = interface::read_statement_calls(calls, count);
    if (!statements) return std::unexpected(std::move(statements.error()));
    // The statement list is moved into the connection call, so `statements` must not be read after
    // this. As in the single-statement export, the commit report is left to `run_rows_call`.
    auto buffer = run_rows_call(session, [&](const SqliteSessionRuntime& connection) {
      return connection.transact_observed(std::move(*statements), *transaction);
    });
    if (!buffer) return std::unexpected(std::move(buffer.error()));
    *rows = *buffer;
    return {};
  });
}

// Asks the primary connection for its last insert, which may be none. That is a success with
// `present` 0, not an error.
extern "C" int32_t tessoradb_runtime_session_last_insert_v1(uint64_t session, uint32_t* present,
                                                            int64_t* rowid,
                                                            TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&]() -> Result<void> {
    if (present == nullptr || rowid == nullptr) {
      return std::unexpected(null_output("last-insert"));
    }
    *present = 0;
    *rowid = 0;
    auto last = run_plain_call(
        session, [](const SqliteSessionRuntime& connection) { return connection.last_insert(); });
    if (!last) return std::unexpected(std::move(last.error()));
    // `second` is an optional: when it is empty, both outputs keep their zeros. A stored rowid of
    // 0 gives `present` 1 and `rowid` 0, which differs from no insert just by the flag.
    if (last->second) {
      *present = 1;
      *rowid = *last->second;
    }
    return {};
  });
}

// Reports whether the primary connection is inside a transaction, as 1 or 0. A failed call also
// leaves 0 there, so the output means something only when the call succeeded.
extern "C" int32_t tessoradb_runtime_session_transaction_state_v1(uint64_t session,
                                                                  uint32_t* in_transaction,
                                                                  TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&]() -> Result<void> {
    if (in_transaction == nullptr) {
      return std::unexpected(null_output("transaction-state"));
    }
    *in_transaction = 0;
    auto state = run_plain_call(session, [](const SqliteSessionRuntime& connection) {
      return connection.in_transaction();
    });
    if (!state) return std::unexpected(std::move(state.error()));
    *in_transaction = state->second ? 1 : 0;
    return {};
  });
}

// Sets the busy timeout of the session's primary connection. The value is checked before the
// session is touched, so a refused number gives the same error whatever state the session is in.
extern "C" int32_t tessoradb_runtime_session_initialize_busy_timeout_v1(
    uint64_t session, uint64_t milliseconds, TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&]() -> Result<void> {
    if (auto valid = SqliteSessionRuntime::validate_owned_busy_timeout(milliseconds); !valid) {
      return std::unexpected(std::move(valid.error()));
    }
    // `run_plain_call` pairs the body's value with the entry, so the body needs some value to
    // return. The `true` is a filler that is not read; success or failure is what counts.
    auto done =
        run_plain_call(session, [&](const SqliteSessionRuntime& connection) -> Result<bool> {
          auto set = connection.initialize_busy_timeout(milliseconds);
          if (!set) return std::unexpected(std::move(set.error()));
          return true;
        });
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
  });
}

// Inspects the statement text through the primary connection and reports its read-only flag and
// parameter count. It takes no bindings, delivers no rows and reports no commit.
extern "C" int32_t tessoradb_runtime_session_statement_info_v1(uint64_t session,
                                                               const TessoraDbRuntimeBytesV1* sql,
                                                               uint32_t* readonly,
                                                               uint32_t* parameter_count,
                                                               TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&]() -> Result<void> {
    // Outputs that are present are zeroed before the null check. With `readonly` set and
    // `parameter_count` null, the call fails but `readonly` already reads 0, so no stale value is
    // left behind.
    if (readonly != nullptr) *readonly = 0;
    if (parameter_count != nullptr) *parameter_count = 0;
    if (readonly == nullptr || parameter_count == nullptr) {
      return std::unexpected(null_output("statement-info"));
    }
    auto text = interface::read_sql_view(sql);
    if (!text) return std::unexpected(std::move(text.error()));
    // The text is moved into the connection call, so `text` is spent once the body has run.
    auto info = run_plain_call(session, [&](const SqliteSessionRuntime& connection) {
      return connection.statement_info(std::move(*text));
    });
    if (!info) return std::unexpected(std::move(info.error()));
    *readonly = info->second.readonly ? 1 : 0;
    *parameter_count = static_cast<std::uint32_t>(info->second.parameter_count);
    return {};
  });
}

// Does what the statement-info export does and also returns the column names. It shares that
// export's wording for null outputs, so the error text does not tell the two apart.
extern "C" int32_t tessoradb_runtime_session_statement_metadata_v1(
    uint64_t session, const TessoraDbRuntimeBytesV1* sql, uint32_t* readonly,
    uint32_t* parameter_count, TessoraDbRuntimeBufferV1* columns, TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&]() -> Result<void> {
    if (columns != nullptr) *columns = kEmptyBuffer;
    if (readonly != nullptr) *readonly = 0;
    if (parameter_count != nullptr) *parameter_count = 0;
    if (columns == nullptr || readonly == nullptr || parameter_count == nullptr) {
      return std::unexpected(null_output("statement-info"));
    }
    auto text = interface::read_sql_view(sql);
    if (!text) return std::unexpected(std::move(text.error()));
    auto described = run_plain_call(session, [&](const SqliteSessionRuntime& connection) {
      return connection.statement_metadata(std::move(*text));
    });
    if (!described) return std::unexpected(std::move(described.error()));
    // `info` and `names` are references into `described`, which therefore has to outlive the
    // delivery and the writes below.
    const auto& [info, names] = described->second;
    // Column names travel in the same buffer form as rows. Inspection has no commit to report,
    // hence the `false` flag and the null callback.
    auto buffer = interface::deliver_rows(names, false, nullptr);
    // The delivery can fail, so its result is checked before any output is written; otherwise a
    // caller could get an error along with a filled-in `readonly` or `parameter_count`.
    if (!buffer) return std::unexpected(std::move(buffer.error()));
    *readonly = info.readonly ? 1 : 0;
    *parameter_count = static_cast<std::uint32_t>(info.parameter_count);
    *columns = *buffer;
    return {};
  });
}

extern "C" int32_t tessoradb_runtime_session_statement_pragma_v1(
    uint64_t session, const TessoraDbRuntimeBytesV1* sql, uint32_t* present,
    TessoraDbRuntimeBufferV1* name, uint32_t* has_value, TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&]() -> Result<void> {
    if (present != nullptr) *present = 0;
    if (name != nullptr) *name = kEmptyBuffer;
    if (has_value != nullptr) *has_value = 0;
    if (present == nullptr || name == nullptr || has_value == nullptr) {
      return std::unexpected(null_output("statement-pragma"));
    }
    auto text = interface::read_sql_view(sql);
    if (!text) return std::unexpected(std::move(text.error()));
    auto pragma = run_plain_call(session, [&](const SqliteSessionRuntime& connection) {
      return connection.statement_pragma(std::move(*text));
    });
    if (!pragma) return std::unexpected(std::move(pragma.error()));
    if (!pragma->second) return {};
    auto buffer = interface::allocate_text_buffer(pragma->second->name);
    if (!buffer) return std::unexpected(std::move(buffer.error()));
    *present = 1;
    *name = *buffer;
    *has_value = pragma->second->has_argument ? 1 : 0;
    return {};
  });
}

// A narrower form of the statement-info export for callers that need the read-only flag alone.
// Zero stands both for a writing statement and for a failed call, so the status has to be checked
// first.
extern "C" int32_t tessoradb_runtime_session_statement_readonly_v1(
    uint64_t session, const TessoraDbRuntimeBytesV1* sql, uint32_t* readonly,
    TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&]() -> Result<void> {
    if (readonly == nullptr) return std::unexpected(null_output("statement-readonly"));
    *readonly = 0;
    auto text = interface::read_sql_view(sql);
    if (!text) return std::unexpected(std::move(text.error()));
    auto flag = run_plain_call(session, [&](const SqliteSessionRuntime& connection) {
      return connection.statement_readonly(std::move(*text));
    });
    if (!flag) return std::unexpected(std::move(flag.error()));
    *readonly = flag->second ? 1 : 0;
    return {};
  });
}

// Runs a checkpoint on the primary connection and writes its counts into the caller's record.
extern "C" int32_t tessoradb_runtime_session_checkpoint_v1(
    uint64_t session, TessoraDbRuntimeCheckpointResultV1* result, uint32_t size,
    TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&]() -> Result<void> {
    // Comes before the checkpoint on purpose: a record that is refused here stops the call while
    // nothing has been done yet, instead of after a checkpoint whose counts could not be handed
    // over.
    auto record = prepare_record(result, size, "checkpoint result");
    if (!record) return std::unexpected(std::move(record.error()));
    auto counts = run_plain_call(
        session, [](const SqliteSessionRuntime& connection) { return connection.checkpoint(); });
    if (!counts) return std::unexpected(std::move(counts.error()));
    // The first `*` opens the Result, the second follows the pointer it holds to the record.
    interface::write_checkpoint_result(**record, counts->second);
    return {};
  });
}

// Reads the checkpoint status without running a checkpoint. It still goes through the primary
// connection and so can fail for the same reasons as a statement call.
extern "C" int32_t tessoradb_runtime_session_checkpoint_status_v1(
    uint64_t session, TessoraDbRuntimeCheckpointStatusV1* status, uint32_t size,
    TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&]() -> Result<void> {
    auto record = prepare_record(status, size, "checkpoint status");
    if (!record) return std::unexpected(std::move(record.error()));
    auto read = run_plain_call(session, [](const SqliteSessionRuntime& connection) {
      return connection.checkpoint_status();
    });
    if (!read) return std::unexpected(std::move(read.error()));
    interface::write_checkpoint_status(**record, read->second);
    return {};
  });
}

extern "C" int32_t tessoradb_runtime_session_prefetch_status_v1(
    uint64_t session, TessoraDbRuntimePrefetchStatusV1* status, uint32_t size,
    TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&]() -> Result<void> {
    auto record = prepare_record(status, size, "prefetch status");
    if (!record) return std::unexpected(std::move(record.error()));
    // Connections carry no prefetch runtime yet: the call opens the primary
    // connection like any other and reports none.
    auto read = run_plain_call(
        session, [](const SqliteSessionRuntime&) -> Result<std::optional<runtime::PrefetchStatus>> {
          // The lambda's written return type is needed: from `std::nullopt` alone the compiler
          // would deduce a type that is neither a Result nor an optional status.
          return std::nullopt;
        });
    if (!read) return std::unexpected(std::move(read.error()));
    interface::write_prefetch_status(**record, read->second);
    return {};
  });
}

// Reads the slot's own fields and makes no connection call, unlike the checkpoint and prefetch
// status.
extern "C" int32_t tessoradb_runtime_session_status_v1(uint64_t session,
                                                       TessoraDbRuntimeSessionStatusV1* status,
                                                       uint32_t size,
                                                       TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&]() -> Result<void> {
    auto record = prepare_record(status, size, "session status");
    if (!record) return std::unexpected(std::move(record.error()));
    auto entry = interface::lookup_session(session);
    if (!entry) return std::unexpected(std::move(entry.error()));
    // `held` keeps the slot locked until the lambda returns, so `closed` and `exact_revision` are
    // read under one hold and belong together. It is declared after `entry` and so is released
    // before the entry is let go.
    auto held = interface::lock_for_observation(**entry);
    if (!held) return std::unexpected(std::move(held.error()));
    interface::write_session_status(**record, held->slot().closed, held->slot().exact_revision);
    return {};
  });
}

// Reads the branch status from the session runtime rather than from a connection, and needs the
// session to be idle for that.
extern "C" int32_t tessoradb_runtime_session_branch_status_v1(
    uint64_t session, TessoraDbRuntimeBranchStatusV1* status, uint32_t size,
    TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&]() -> Result<void> {
    auto record = prepare_record(status, size, "status");
    if (!record) return std::unexpected(std::move(record.error()));
    auto branch = interface::with_idle_session(
        session, [](runtime::SqliteSession& runtime) { return runtime.status(); });
    if (!branch) return std::unexpected(std::move(branch.error()));
    // Unlike the other record writers here, this one returns a Result, so filling the record can
    // still fail; that failure becomes the result of the call.
    return interface::write_branch_status(**record, *branch);
  });
}
