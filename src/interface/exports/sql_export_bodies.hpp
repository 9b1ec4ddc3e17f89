// The bodies of the SQL, statement-inspection, checkpoint and prefetch-status
// exports, written once over the target they run on: an extra connection of
// a session or a session's primary connection. Each body checks and zeroes
// its outputs, reads its text and bindings, runs one call on the target, and
// writes the outputs last; a commit is reported to the session entry the
// target hands back, after the target has let everything go.
//
// A target is a small value with two members, each running `operation(
// runtime)` (a Result of a value, never of void) under the target's own frame
// and answering `Result<TargetCall<Value>>`:
//   - `call(operation)`: every call but the one below; it goes on beside
//     another thread's synchronisation step, and the runtime decides
//     whether it passes the step or waits for it;
//   - `call_for_busy_timeout(milliseconds, operation)`: the busy-timeout
//     setting, which waits for another thread's lease to end (an extra
//     connection for as long as it takes, a session as long as the timeout
//     it sets) and, once it succeeded, lets the target's later calls wait
//     that long for a lease too.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "interface/connection_calls.hpp"
#include "interface/interface_errors.hpp"
#include "interface/lib/buffers.hpp"
#include "interface/lib/call_boundary.hpp"
#include "interface/exports/export_outputs.hpp"
#include "interface/sessions.hpp"
#include "interface/statement_calls.hpp"
#include "interface/status_records.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/platform/memory_advice.hpp"
#include "runtime/session/sqlite_session_runtime.hpp"
#include "tessoradb/tessoradb_runtime.h"

namespace tessoradb::interface::sql_exports {

using interface::TargetCall;

template <class Operation>
using CallValue =
    typename decltype(std::declval<Operation&>()(
        std::declval<const runtime::SqliteSessionRuntime&>()))::value_type;

// A call that returns rows and a commit flag, delivered as a rows buffer.
template <class Target, class Operation>
runtime::Result<TessoraDbRuntimeBufferV1> run_rows_call(const Target& target, Operation&& operation,
                                                        runtime::RowsEncoder* encoded = nullptr) {
  auto ran = target.call(std::forward<Operation>(operation));
  if (!ran) return std::unexpected(std::move(ran.error()));
  return deliver_rows(
      ran->value.first, ran->value.second, [&] { report_local_commit(*ran->session); }, encoded);
}

template <class Target>
std::int32_t execute(const Target& target, const TessoraDbRuntimeBytesV1* sql,
                     const TessoraDbRuntimeBytesV1* bindings, TessoraDbRuntimeBufferV1* rows,
                     TessoraDbRuntimeErrorV1* error) {
  return run_export(error, [&]() -> runtime::Result<void> {
    if (rows == nullptr) return std::unexpected(null_output("row"));
    *rows = kEmptyBuffer;
    auto statement = read_statement(sql, bindings);
    if (!statement) return std::unexpected(std::move(statement.error()));
    // The rows are encoded as SQLite steps, each value copied once, a large
    // one into a block offered huge pages: faulted in 4 KiB at a time, a
    // 128 MiB blob's copy cost about as much in faults as in copying.
    runtime::RowsEncoder encoded(runtime::platform::advise_huge_pages_if_large);
    auto buffer = run_rows_call(
        target,
        [&](const runtime::SqliteSessionRuntime& runtime) {
          return runtime.execute_observed(std::move(statement->sql),
                                          std::move(statement->bindings), &encoded);
        },
        &encoded);
    if (!buffer) return std::unexpected(std::move(buffer.error()));
    *rows = *buffer;
    return {};
  });
}

template <class Target>
std::int32_t execute_mutation(const Target& target, const TessoraDbRuntimeBytesV1* sql,
                              const TessoraDbRuntimeBytesV1* bindings,
                              TessoraDbRuntimeBufferV1* rows, std::uint64_t* changes,
                              std::uint32_t* has_last_insert, std::int64_t* last_insert_rowid,
                              TessoraDbRuntimeErrorV1* error) {
  return run_export(error, [&]() -> runtime::Result<void> {
    if (rows == nullptr || changes == nullptr || has_last_insert == nullptr ||
        last_insert_rowid == nullptr) {
      return std::unexpected(null_output("mutation"));
    }
    *rows = kEmptyBuffer;
    *changes = 0;
    *has_last_insert = 0;
    *last_insert_rowid = 0;
    // The text is borrowed from the host: the job that runs it ends before
    // this call returns.
    auto text = borrow_sql_view(sql);
    if (!text) return std::unexpected(std::move(text.error()));
    KeptBindings values;
    if (auto read = values.read(bindings); !read) return std::unexpected(std::move(read.error()));
    // A RETURNING clause's rows are encoded as SQLite steps, as `execute`'s.
    runtime::RowsEncoder encoded(runtime::platform::advise_huge_pages_if_large);
    auto ran = target.call([&](const runtime::SqliteSessionRuntime& runtime) {
      return runtime.execute_mutation(*text, values.bindings(), &encoded);
    });
    if (!ran) return std::unexpected(std::move(ran.error()));
    const MutationResult& result = ran->value;
    auto buffer = deliver_rows(
        result.rows, result.local_commit, [&] { report_local_commit(*ran->session); }, &encoded);
    if (!buffer) return std::unexpected(std::move(buffer.error()));
    *rows = *buffer;
    *changes = static_cast<std::uint64_t>(result.changes);
    if (result.has_last_insert) {
      *has_last_insert = 1;
      *last_insert_rowid = result.last_insert_rowid;
    }
    return {};
  });
}

template <class Target>
std::int32_t transact(const Target& target, const TessoraDbRuntimeStatementCallV1* calls,
                      std::uint64_t count, std::uint32_t mode, TessoraDbRuntimeBufferV1* rows,
                      TessoraDbRuntimeErrorV1* error) {
  return run_export(error, [&]() -> runtime::Result<void> {
    if (rows == nullptr) return std::unexpected(null_output("row"));
    *rows = kEmptyBuffer;
    auto transaction = transaction_mode(mode);
    if (!transaction) return std::unexpected(std::move(transaction.error()));
    auto statements = read_statement_calls(calls, count);
    if (!statements) return std::unexpected(std::move(statements.error()));
    auto buffer = run_rows_call(target, [&](const runtime::SqliteSessionRuntime& runtime) {
      return runtime.transact_observed(std::move(*statements), *transaction);
    });
    if (!buffer) return std::unexpected(std::move(buffer.error()));
    *rows = *buffer;
    return {};
  });
}

template <class Target>
std::int32_t statement_info(const Target& target, const TessoraDbRuntimeBytesV1* sql,
                            std::uint32_t* readonly, std::uint32_t* parameter_count,
                            TessoraDbRuntimeErrorV1* error) {
  return run_export(error, [&]() -> runtime::Result<void> {
    if (readonly != nullptr) *readonly = 0;
    if (parameter_count != nullptr) *parameter_count = 0;
    if (readonly == nullptr || parameter_count == nullptr) {
      return std::unexpected(null_output("statement-info"));
    }
    auto text = read_sql_view(sql);
    if (!text) return std::unexpected(std::move(text.error()));
    auto info = target.call([&](const runtime::SqliteSessionRuntime& runtime) {
      return runtime.statement_info(std::move(*text));
    });
    if (!info) return std::unexpected(std::move(info.error()));
    *readonly = info->value.readonly ? 1 : 0;
    *parameter_count = static_cast<std::uint32_t>(info->value.parameter_count);
    return {};
  });
}

template <class Target>
std::int32_t statement_metadata(const Target& target, const TessoraDbRuntimeBytesV1* sql,
                                std::uint32_t* readonly, std::uint32_t* parameter_count,
                                TessoraDbRuntimeBufferV1* columns,
                                TessoraDbRuntimeErrorV1* error) {
  return run_export(error, [&]() -> runtime::Result<void> {
    if (columns != nullptr) *columns = kEmptyBuffer;
    if (readonly != nullptr) *readonly = 0;
    if (parameter_count != nullptr) *parameter_count = 0;
    if (columns == nullptr || readonly == nullptr || parameter_count == nullptr) {
      return std::unexpected(null_output("statement-info"));
    }
    auto text = read_sql_view(sql);
    if (!text) return std::unexpected(std::move(text.error()));
    auto described = target.call([&](const runtime::SqliteSessionRuntime& runtime) {
      return runtime.statement_metadata(std::move(*text));
    });
    if (!described) return std::unexpected(std::move(described.error()));
    const auto& [info, names] = described->value;
    auto buffer = rows_buffer(names);
    if (!buffer) return std::unexpected(std::move(buffer.error()));
    *columns = *buffer;
    *readonly = info.readonly ? 1 : 0;
    *parameter_count = static_cast<std::uint32_t>(info.parameter_count);
    return {};
  });
}

template <class Target>
std::int32_t statement_pragma(const Target& target, const TessoraDbRuntimeBytesV1* sql,
                              std::uint32_t* present, TessoraDbRuntimeBufferV1* name,
                              std::uint32_t* has_value, TessoraDbRuntimeErrorV1* error) {
  return run_export(error, [&]() -> runtime::Result<void> {
    if (present != nullptr) *present = 0;
    if (name != nullptr) *name = kEmptyBuffer;
    if (has_value != nullptr) *has_value = 0;
    if (present == nullptr || name == nullptr || has_value == nullptr) {
      return std::unexpected(null_output("statement-pragma"));
    }
    auto text = read_sql_view(sql);
    if (!text) return std::unexpected(std::move(text.error()));
    auto pragma = target.call([&](const runtime::SqliteSessionRuntime& runtime) {
      return runtime.statement_pragma(std::move(*text));
    });
    if (!pragma) return std::unexpected(std::move(pragma.error()));
    const auto& found = pragma->value;
    if (!found) return {};
    auto buffer = allocate_text_buffer(found->name);
    if (!buffer) return std::unexpected(std::move(buffer.error()));
    *present = 1;
    *name = *buffer;
    *has_value = found->has_argument ? 1 : 0;
    return {};
  });
}

template <class Target>
std::int32_t statement_readonly(const Target& target, const TessoraDbRuntimeBytesV1* sql,
                                std::uint32_t* readonly, TessoraDbRuntimeErrorV1* error) {
  return run_export(error, [&]() -> runtime::Result<void> {
    if (readonly == nullptr) return std::unexpected(null_output("statement-readonly"));
    *readonly = 0;
    // Borrowed: the verdict is mostly answered from what the owner
    // published, and a job that asks SQLite ends before the call returns.
    auto text = borrow_sql_view(sql);
    if (!text) return std::unexpected(std::move(text.error()));
    auto flag = target.call([&](const runtime::SqliteSessionRuntime& runtime) {
      return runtime.statement_readonly(*text);
    });
    if (!flag) return std::unexpected(std::move(flag.error()));
    *readonly = flag->value ? 1 : 0;
    return {};
  });
}

template <class Target>
std::int32_t last_insert(const Target& target, std::uint32_t* present, std::int64_t* rowid,
                         TessoraDbRuntimeErrorV1* error) {
  return run_export(error, [&]() -> runtime::Result<void> {
    if (present == nullptr || rowid == nullptr) {
      return std::unexpected(null_output("last-insert"));
    }
    *present = 0;
    *rowid = 0;
    auto last = target.call(
        [](const runtime::SqliteSessionRuntime& runtime) { return runtime.last_insert(); });
    if (!last) return std::unexpected(std::move(last.error()));
    if (last->value) {
      *present = 1;
      *rowid = *last->value;
    }
    return {};
  });
}

template <class Target>
std::int32_t transaction_state(const Target& target, std::uint32_t* in_transaction,
                               TessoraDbRuntimeErrorV1* error) {
  return run_export(error, [&]() -> runtime::Result<void> {
    if (in_transaction == nullptr) {
      return std::unexpected(null_output("transaction-state"));
    }
    *in_transaction = 0;
    auto state = target.call(
        [](const runtime::SqliteSessionRuntime& runtime) { return runtime.in_transaction(); });
    if (!state) return std::unexpected(std::move(state.error()));
    *in_transaction = state->value ? 1 : 0;
    return {};
  });
}

// The range is checked before the target is looked up.
template <class Target>
std::int32_t initialize_busy_timeout(const Target& target, std::uint64_t milliseconds,
                                     TessoraDbRuntimeErrorV1* error) {
  return run_export(error, [&]() -> runtime::Result<void> {
    if (auto valid = runtime::SqliteSessionRuntime::validate_owned_busy_timeout(milliseconds);
        !valid) {
      return std::unexpected(std::move(valid.error()));
    }
    auto done = target.call_for_busy_timeout(
        static_cast<std::uint32_t>(milliseconds),
        [&](const runtime::SqliteSessionRuntime& runtime) -> runtime::Result<bool> {
          auto set = runtime.initialize_busy_timeout(milliseconds);
          if (!set) return std::unexpected(std::move(set.error()));
          return true;
        });
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
  });
}

template <class Target>
std::int32_t checkpoint(const Target& target, TessoraDbRuntimeCheckpointResultV1* result,
                        std::uint32_t size, TessoraDbRuntimeErrorV1* error) {
  return run_export(error, [&]() -> runtime::Result<void> {
    auto record = prepare_record(result, size, "checkpoint result");
    if (!record) return std::unexpected(std::move(record.error()));
    auto counts = target.call(
        [](const runtime::SqliteSessionRuntime& runtime) { return runtime.checkpoint(); });
    if (!counts) return std::unexpected(std::move(counts.error()));
    write_checkpoint_result(**record, counts->value);
    return {};
  });
}

template <class Target>
std::int32_t checkpoint_status(const Target& target, TessoraDbRuntimeCheckpointStatusV1* status,
                               std::uint32_t size, TessoraDbRuntimeErrorV1* error) {
  return run_export(error, [&]() -> runtime::Result<void> {
    auto record = prepare_record(status, size, "checkpoint status");
    if (!record) return std::unexpected(std::move(record.error()));
    auto read = target.call(
        [](const runtime::SqliteSessionRuntime& runtime) { return runtime.checkpoint_status(); });
    if (!read) return std::unexpected(std::move(read.error()));
    write_checkpoint_status(**record, read->value);
    return {};
  });
}

template <class Target>
std::int32_t prefetch_status(const Target& target, TessoraDbRuntimePrefetchStatusV1* status,
                             std::uint32_t size, TessoraDbRuntimeErrorV1* error) {
  return run_export(error, [&]() -> runtime::Result<void> {
    auto record = prepare_record(status, size, "prefetch status");
    if (!record) return std::unexpected(std::move(record.error()));
    // None (`present` 0) for a connection opened without prefetch options.
    auto read = target.call(
        [](const runtime::SqliteSessionRuntime& runtime) { return runtime.prefetch_status(); });
    if (!read) return std::unexpected(std::move(read.error()));
    write_prefetch_status(**record, read->value);
    return {};
  });
}

}  // namespace tessoradb::interface::sql_exports
