// SQL, statement descriptions, checkpoints and status on an extra
// connection of a session. Each export checks and zeroes its outputs, reads
// its text and bindings, then runs one framed call on the connection
// (interface/connection_calls.hpp); a commit is reported to the session
// only after the connection is let go, and the outputs are written last.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "interface/connection_calls.hpp"
#include "interface/interface_errors.hpp"
#include "interface/lib/buffers.hpp"
#include "interface/lib/call_boundary.hpp"
#include "interface/lib/export_outputs.hpp"
#include "interface/statement_calls.hpp"
#include "interface/status_records.hpp"
#include "tessoradb/tessoradb_runtime.h"

namespace {

namespace interface = tessoradb::interface;
namespace runtime = tessoradb::runtime;
using interface::AdmissionWait;
using interface::contract;
using interface::null_output;
using runtime::Result;

using interface::kEmptyBuffer;
using interface::prepare_record;

// A call that returns rows and may commit: the body yields the rows and the
// commit flag.
template <class Body>
Result<TessoraDbRuntimeBufferV1> run_rows_call(std::uint64_t handle, Body&& body) {
  // `target` must outlive the call on the connection: the commit callback below reads the session
  // through it after that call has returned.
  auto target = interface::resolve_connection(handle);
  if (!target) return std::unexpected(std::move(target.error()));
  // The body's result is a pair, the rows first and the commit flag second. A failed call returns
  // here, before delivery, so it neither builds a buffer nor reports a commit.
  auto ran = interface::call_connection(*target, AdmissionWait::Refuse, std::forward<Body>(body));
  if (!ran) return std::unexpected(std::move(ran.error()));
  // The commit is reported from a callback and not from inside the body, because the body runs
  // while the connection is held and the report must wait until it is let go. The callback
  // captures by reference, so it must not be kept beyond this call.
  return interface::deliver_rows(ran->first, ran->second,
                                 [&] { interface::report_local_commit(*target->session); });
}

// Runs one call that has no commit to report. The return type is the body's own result type, so
// one helper serves Result<void> for the busy timeout and a result holding an optional for the
// prefetch status; a failed lookup is turned into that same type through std::unexpected. The
// caller picks the wait here, while run_rows_call fixes it to Refuse.
template <class Body>
auto run_plain_call(std::uint64_t handle, AdmissionWait wait, Body&& body)
    -> decltype(body(std::declval<const runtime::SqliteSessionRuntime&>())) {
  auto target = interface::resolve_connection(handle);
  if (!target) return std::unexpected(std::move(target.error()));
  return interface::call_connection(*target, wait, std::forward<Body>(body));
}

}  // namespace

// Runs one statement and returns its rows. The text and bindings are read before the handle is
// looked up, so a call with both malformed SQL and a released handle fails with the SQL's error.
// The host sees the empty buffer until delivery has succeeded.
extern "C" int32_t tessoradb_runtime_connection_execute_v1(uint64_t connection,
                                                           const TessoraDbRuntimeBytesV1* sql,
                                                           const TessoraDbRuntimeBytesV1* bindings,
                                                           TessoraDbRuntimeBufferV1* rows,
                                                           TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&]() -> Result<void> {
    // This test must come first, since the next line writes through the pointer. A null output
    // ends the call before the SQL is read.
    if (rows == nullptr) return std::unexpected(null_output("row"));
    *rows = kEmptyBuffer;
    auto statement = interface::read_statement(sql, bindings);
    if (!statement) return std::unexpected(std::move(statement.error()));
    // The body moves the SQL and the bindings out of `statement`, so it may run only once; a
    // second run would pass on moved-from values.
    auto buffer = run_rows_call(connection, [&](const runtime::SqliteSessionRuntime& runtime) {
      return runtime.execute_observed(std::move(statement->sql), std::move(statement->bindings));
    });
    if (!buffer) return std::unexpected(std::move(buffer.error()));
    *rows = *buffer;
    return {};
  });
}

// Runs one statement and returns its rows together with the change count and the last inserted row
// id. It spells out the steps of run_rows_call because that helper works on a pair of rows and
// commit flag, while the other outputs here are filled from the full mutation result after
// delivery.
extern "C" int32_t tessoradb_runtime_connection_execute_mutation_v1(
    uint64_t connection, const TessoraDbRuntimeBytesV1* sql,
    const TessoraDbRuntimeBytesV1* bindings, TessoraDbRuntimeBufferV1* rows, uint64_t* changes,
    uint32_t* has_last_insert, int64_t* last_insert_rowid, TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&]() -> Result<void> {
    // All four pointers are tested before one is written, so with one of them null the other three
    // keep what the host had in them.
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
    // Resolved outside the body because the commit report needs the session once the call on the
    // connection has ended.
    auto target = interface::resolve_connection(connection);
    if (!target) return std::unexpected(std::move(target.error()));
    auto result = interface::call_connection(
        *target, AdmissionWait::Refuse, [&](const runtime::SqliteSessionRuntime& runtime) {
          return interface::execute_mutation(runtime, std::move(statement->sql),
                                             std::move(statement->bindings));
        });
    if (!result) return std::unexpected(std::move(result.error()));
    // By now the mutation has run. If delivery fails, the host gets the error with an empty
    // buffer, zero changes and no row id, so those zeros do not say that nothing was changed.
    auto buffer = interface::deliver_rows(result->rows, result->local_commit, [&] {
      interface::report_local_commit(*target->session);
    });
    if (!buffer) return std::unexpected(std::move(buffer.error()));
    *rows = *buffer;
    *changes = static_cast<std::uint64_t>(result->changes);
    // Without a last insert the flag and the row id both keep the 0 written at the start, so the
    // flag is what tells a missing row id from a real one.
    if (result->has_last_insert) {
      *has_last_insert = 1;
      *last_insert_rowid = result->last_insert_rowid;
    }
    return {};
  });
}

// Runs a list of statements under one transaction mode and returns their rows. The mode is decoded
// before the statements are read, and both before the handle is looked up, so a refused mode is
// reported even when the list is malformed too.
extern "C" int32_t tessoradb_runtime_connection_transact_v1(
    uint64_t connection, const TessoraDbRuntimeStatementCallV1* calls, uint64_t count,
    uint32_t mode, TessoraDbRuntimeBufferV1* rows, TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&]() -> Result<void> {
    if (rows == nullptr) return std::unexpected(null_output("row"));
    *rows = kEmptyBuffer;
    auto transaction = interface::transaction_mode(mode);
    if (!transaction) return std::unexpected(std::move(transaction.error()));
    auto statements = interface::read_statement_calls(calls, count);
    if (!statements) return std::unexpected(std::move(statements.error()));
    // One body covers the whole list, so the connection is taken once and a single commit flag
    // stands for all the statements together. The list is moved out, so this body too may run only
    // once.
    auto buffer = run_rows_call(connection, [&](const runtime::SqliteSessionRuntime& runtime) {
      return runtime.transact_observed(std::move(*statements), *transaction);
    });
    if (!buffer) return std::unexpected(std::move(buffer.error()));
    *rows = *buffer;
    return {};
  });
}

// Describes a statement from its text alone, with no bindings. Both outputs are taken from one
// answer of the runtime, after which nothing can fail.
extern "C" int32_t tessoradb_runtime_connection_statement_info_v1(
    uint64_t connection, const TessoraDbRuntimeBytesV1* sql, uint32_t* readonly,
    uint32_t* parameter_count, TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&]() -> Result<void> {
    // Outputs that are not null are zeroed before the null test, unlike in the execute calls: with
    // `readonly` given and `parameter_count` null, *readonly becomes 0 and then the call fails.
    if (readonly != nullptr) *readonly = 0;
    if (parameter_count != nullptr) *parameter_count = 0;
    if (readonly == nullptr || parameter_count == nullptr) {
      return std::unexpected(null_output("statement-info"));
    }
    // Read ahead of the lookup, so refused text never reaches the connection.
    auto text = interface::read_sql_view(sql);
    if (!text) return std::unexpected(std::move(text.error()));
    auto info = run_plain_call(connection, AdmissionWait::Refuse,
                               [&](const runtime::SqliteSessionRuntime& runtime) {
                                 return runtime.statement_info(std::move(*text));
                               });
    if (!info) return std::unexpected(std::move(info.error()));
    *readonly = info->readonly ? 1 : 0;
    *parameter_count = static_cast<std::uint32_t>(info->parameter_count);
    return {};
  });
}

// Adds the columns to what the statement-info export gives. All three outputs come from one call
// on the connection, so the flag, the count and the columns belong to the same reading of the
// statement.
extern "C" int32_t tessoradb_runtime_connection_statement_metadata_v1(
    uint64_t connection, const TessoraDbRuntimeBytesV1* sql, uint32_t* readonly,
    uint32_t* parameter_count, TessoraDbRuntimeBufferV1* columns, TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&]() -> Result<void> {
    if (columns != nullptr) *columns = kEmptyBuffer;
    if (readonly != nullptr) *readonly = 0;
    if (parameter_count != nullptr) *parameter_count = 0;
    // The failure carries the same label as in the shorter export above, so the message alone does
    // not tell the host which of the two refused.
    if (columns == nullptr || readonly == nullptr || parameter_count == nullptr) {
      return std::unexpected(null_output("statement-info"));
    }
    auto text = interface::read_sql_view(sql);
    if (!text) return std::unexpected(std::move(text.error()));
    auto described = run_plain_call(connection, AdmissionWait::Refuse,
                                    [&](const runtime::SqliteSessionRuntime& runtime) {
                                      return runtime.statement_metadata(std::move(*text));
                                    });
    if (!described) return std::unexpected(std::move(described.error()));
    // The pair holds the flag and the parameter count first and the column rows second. A
    // description has no commit to report, so the commit flag is false and the callback null; the
    // two belong together.
    auto buffer = interface::deliver_rows(described->second, false, nullptr);
    // The numbers are written after this test, so a failed delivery leaves all three outputs zero
    // or empty.
    if (!buffer) return std::unexpected(std::move(buffer.error()));
    *columns = *buffer;
    *readonly = described->first.readonly ? 1 : 0;
    *parameter_count = static_cast<std::uint32_t>(described->first.parameter_count);
    return {};
  });
}

extern "C" int32_t tessoradb_runtime_connection_statement_pragma_v1(
    uint64_t connection, const TessoraDbRuntimeBytesV1* sql, uint32_t* present,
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
    auto pragma = run_plain_call(connection, AdmissionWait::Refuse,
                                 [&](const runtime::SqliteSessionRuntime& runtime) {
                                   return runtime.statement_pragma(std::move(*text));
                                 });
    if (!pragma) return std::unexpected(std::move(pragma.error()));
    if (!*pragma) return {};
    // The buffer is obtained before `present` is set, so a failed allocation cannot leave
    // `present` at 1 beside an empty name.
    auto buffer = interface::allocate_text_buffer((*pragma)->name);
    if (!buffer) return std::unexpected(std::move(buffer.error()));
    *present = 1;
    *name = *buffer;
    *has_value = (*pragma)->has_argument ? 1 : 0;
    return {};
  });
}

// Answers the read-only question alone. A 0 means either a statement that is not read-only or a
// call that failed, so the host has to look at the returned status before the flag.
extern "C" int32_t tessoradb_runtime_connection_statement_readonly_v1(
    uint64_t connection, const TessoraDbRuntimeBytesV1* sql, uint32_t* readonly,
    TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&]() -> Result<void> {
    if (readonly == nullptr) return std::unexpected(null_output("statement-readonly"));
    *readonly = 0;
    auto text = interface::read_sql_view(sql);
    if (!text) return std::unexpected(std::move(text.error()));
    auto flag = run_plain_call(connection, AdmissionWait::Refuse,
                               [&](const runtime::SqliteSessionRuntime& runtime) {
                                 return runtime.statement_readonly(std::move(*text));
                               });
    if (!flag) return std::unexpected(std::move(flag.error()));
    *readonly = *flag ? 1 : 0;
    return {};
  });
}

extern "C" int32_t tessoradb_runtime_connection_last_insert_v1(uint64_t connection,
                                                               uint32_t* present, int64_t* rowid,
                                                               TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&]() -> Result<void> {
    // Here the null test comes before the zeroing, so a call refused for one null pointer leaves
    // the other output as it was.
    if (present == nullptr || rowid == nullptr) {
      return std::unexpected(null_output("last-insert"));
    }
    *present = 0;
    *rowid = 0;
    auto last = run_plain_call(
        connection, AdmissionWait::Refuse,
        [](const runtime::SqliteSessionRuntime& runtime) { return runtime.last_insert(); });
    if (!last) return std::unexpected(std::move(last.error()));
    // The first dereference takes the optional out of the result, the second the row id out of the
    // optional. SQLite row ids are signed and may be 0, so `present` alone says whether there is
    // one.
    if (*last) {
      *present = 1;
      *rowid = **last;
    }
    return {};
  });
}

// Reads the flag through the same framed call as the statements do, so it needs the connection too
// and can fail where a plain read of a flag could not.
extern "C" int32_t tessoradb_runtime_connection_transaction_state_v1(
    uint64_t connection, uint32_t* in_transaction, TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&]() -> Result<void> {
    if (in_transaction == nullptr) {
      return std::unexpected(null_output("transaction-state"));
    }
    *in_transaction = 0;
    auto state = run_plain_call(
        connection, AdmissionWait::Refuse,
        [](const runtime::SqliteSessionRuntime& runtime) { return runtime.in_transaction(); });
    if (!state) return std::unexpected(std::move(state.error()));
    *in_transaction = *state ? 1 : 0;
    return {};
  });
}

extern "C" int32_t tessoradb_runtime_connection_initialize_busy_timeout_v1(
    uint64_t connection, uint64_t milliseconds, TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&]() -> Result<void> {
    // Checked before the lookup and before waiting, so a refused timeout is reported at once, even
    // for a handle that is not registered.
    if (auto valid = runtime::SqliteSessionRuntime::validate_owned_busy_timeout(milliseconds);
        !valid) {
      return std::unexpected(std::move(valid.error()));
    }
    // The one call among these exports that passes WaitForLease; the others pass Refuse. Its
    // Result<void> is returned as it is, since there is no output to fill.
    return run_plain_call(connection, AdmissionWait::WaitForLease,
                          [&](const runtime::SqliteSessionRuntime& runtime) {
                            return runtime.initialize_busy_timeout(milliseconds);
                          });
  });
}

extern "C" int32_t tessoradb_runtime_connection_checkpoint_v1(
    uint64_t connection, TessoraDbRuntimeCheckpointResultV1* result, uint32_t size,
    TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&]() -> Result<void> {
    // `size` is the host's own idea of the record, so it is handed over together with the pointer
    // before the record is used.
    auto record = prepare_record(result, size, "checkpoint result");
    if (!record) return std::unexpected(std::move(record.error()));
    auto counts = run_plain_call(
        connection, AdmissionWait::Refuse,
        [](const runtime::SqliteSessionRuntime& runtime) { return runtime.checkpoint(); });
    if (!counts) return std::unexpected(std::move(counts.error()));
    // `record` is a result around what prepare_record made of the host's pointer, hence the two
    // dereferences. The counts go in only once the checkpoint has succeeded.
    interface::write_checkpoint_result(**record, *counts);
    return {};
  });
}

// Follows the same steps as the checkpoint export, but asks the runtime for checkpoint_status and
// so does not call checkpoint itself.
extern "C" int32_t tessoradb_runtime_connection_checkpoint_status_v1(
    uint64_t connection, TessoraDbRuntimeCheckpointStatusV1* status, uint32_t size,
    TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&]() -> Result<void> {
    auto record = prepare_record(status, size, "checkpoint status");
    if (!record) return std::unexpected(std::move(record.error()));
    auto read = run_plain_call(
        connection, AdmissionWait::Refuse,
        [](const runtime::SqliteSessionRuntime& runtime) { return runtime.checkpoint_status(); });
    if (!read) return std::unexpected(std::move(read.error()));
    interface::write_checkpoint_status(**record, *read);
    return {};
  });
}

extern "C" int32_t tessoradb_runtime_connection_prefetch_status_v1(
    uint64_t connection, TessoraDbRuntimePrefetchStatusV1* status, uint32_t size,
    TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&]() -> Result<void> {
    auto record = prepare_record(status, size, "prefetch status");
    if (!record) return std::unexpected(std::move(record.error()));
    // Connections carry no prefetch runtime yet: the framed call checks the
    // handle and reports none.
    auto read = run_plain_call(
        connection, AdmissionWait::Refuse,
        [](const runtime::SqliteSessionRuntime&) -> Result<std::optional<runtime::PrefetchStatus>> {
          // An empty optional is a success without a status. The lambda's return type is written
          // out because std::nullopt alone would not make it a Result, which run_plain_call needs.
          return std::nullopt;
        });
    // Only the lookup or the framing can fail here, since the body has no failing path.
    if (!read) return std::unexpected(std::move(read.error()));
    interface::write_prefetch_status(**record, *read);
    return {};
  });
}
