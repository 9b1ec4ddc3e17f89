// The runtime interface as the client sees it: one function pointer per
// export of tessoradb/tessoradb_runtime.h, each typed from its declaration so
// that a change of signature fails the build. A default-constructed table is
// bound to the exports of the library the client is built into. Tests copy it
// and replace single entries to make the runtime return what it never does.
#pragma once

#include "tessoradb/tessoradb_runtime.h"

// Every export, in the order of the public header: RUNTIME(x) names
// tessoradb_runtime_x_v1 and DRIVER(x) names tessoradb_auto_sync_driver_x_v1.
#define TESSORADB_RUNTIME_API_EXPORTS(RUNTIME, DRIVER) \
  RUNTIME(abi_version)                                 \
  RUNTIME(error_init)                                  \
  RUNTIME(error_size)                                  \
  RUNTIME(buffer_release)                              \
  RUNTIME(exchange_open_filesystem)                    \
  RUNTIME(exchange_open_with_bucket)                   \
  RUNTIME(exchange_status)                             \
  RUNTIME(exchange_current_revision)                   \
  RUNTIME(exchange_ensure_current)                     \
  RUNTIME(exchange_bucket_counters)                    \
  RUNTIME(exchange_collect)                            \
  RUNTIME(exchange_maintain)                           \
  RUNTIME(exchange_maintain_report)                    \
  RUNTIME(exchange_close)                              \
  RUNTIME(exchange_release)                            \
  RUNTIME(session_open)                                \
  RUNTIME(session_open_configured)                     \
  RUNTIME(session_open_sparse)                         \
  RUNTIME(session_open_sparse_prefetch)                \
  RUNTIME(session_open_with_local)                     \
  RUNTIME(session_open_with_local_configured)          \
  RUNTIME(session_open_with_local_sparse)              \
  RUNTIME(session_open_with_local_sparse_prefetch)     \
  RUNTIME(session_connect)                             \
  RUNTIME(session_connection_count)                    \
  RUNTIME(session_close)                               \
  RUNTIME(session_release)                             \
  RUNTIME(connection_close)                            \
  RUNTIME(connection_release)                          \
  RUNTIME(session_prepare_sync)                        \
  RUNTIME(exchange_execute)                            \
  RUNTIME(exchange_execute_with_uploads)               \
  RUNTIME(session_apply_sync)                          \
  RUNTIME(session_prepare_rebase)                      \
  RUNTIME(session_prepare_resync)                      \
  RUNTIME(session_apply_rebase)                        \
  RUNTIME(session_recover_prepared_rebase)             \
  RUNTIME(session_clear_quarantines)                   \
  RUNTIME(prepared_release)                            \
  RUNTIME(outcome_release)                             \
  RUNTIME(rebase_release)                              \
  RUNTIME(session_set_sync_policy)                     \
  RUNTIME(session_drive_auto_sync)                     \
  RUNTIME(session_auto_sync_status)                    \
  DRIVER(start)                                        \
  DRIVER(start_observed)                               \
  DRIVER(pause)                                        \
  DRIVER(resume)                                       \
  DRIVER(wake)                                         \
  DRIVER(stop)                                         \
  DRIVER(release)                                      \
  DRIVER(status)                                       \
  RUNTIME(connection_execute)                          \
  RUNTIME(connection_execute_mutation)                 \
  RUNTIME(connection_transact)                         \
  RUNTIME(connection_statement_info)                   \
  RUNTIME(connection_statement_metadata)               \
  RUNTIME(connection_statement_pragma)                 \
  RUNTIME(connection_statement_readonly)               \
  RUNTIME(connection_last_insert)                      \
  RUNTIME(connection_transaction_state)                \
  RUNTIME(connection_initialize_busy_timeout)          \
  RUNTIME(connection_checkpoint)                       \
  RUNTIME(connection_checkpoint_status)                \
  RUNTIME(connection_prefetch_status)                  \
  RUNTIME(session_execute)                             \
  RUNTIME(session_execute_mutation)                    \
  RUNTIME(session_transact)                            \
  RUNTIME(session_last_insert)                         \
  RUNTIME(session_transaction_state)                   \
  RUNTIME(session_initialize_busy_timeout)             \
  RUNTIME(session_statement_info)                      \
  RUNTIME(session_statement_metadata)                  \
  RUNTIME(session_statement_pragma)                    \
  RUNTIME(session_statement_readonly)                  \
  RUNTIME(session_checkpoint)                          \
  RUNTIME(session_checkpoint_status)                   \
  RUNTIME(session_prefetch_status)                     \
  RUNTIME(session_status)                              \
  RUNTIME(session_branch_status)                       \
  RUNTIME(session_start_sync)                          \
  RUNTIME(sync_operation_poll)                         \
  RUNTIME(sync_operation_exchange)                     \
  RUNTIME(sync_operation_exchange_with_uploads)        \
  RUNTIME(sync_operation_complete)                     \
  RUNTIME(sync_operation_release)                      \
  RUNTIME(rotate_encryption_key)                       \
  RUNTIME(open_options_init)                           \
  RUNTIME(open_options_size)                           \
  RUNTIME(attachment_options_init)                     \
  RUNTIME(attachment_options_size)                     \
  RUNTIME(sparse_options_init)                         \
  RUNTIME(sparse_options_size)                         \
  RUNTIME(upload_options_init)                         \
  RUNTIME(upload_options_size)                         \
  RUNTIME(prefetch_options_init)                       \
  RUNTIME(prefetch_options_size)                       \
  RUNTIME(statement_call_init)                         \
  RUNTIME(statement_call_size)                         \
  RUNTIME(exchange_options_init)                       \
  RUNTIME(exchange_options_size)                       \
  RUNTIME(sync_policy_init)                            \
  RUNTIME(sync_policy_size)                            \
  RUNTIME(key_rotation_options_init)                   \
  RUNTIME(key_rotation_options_size)                   \
  RUNTIME(key_rotation_report_init)                    \
  RUNTIME(key_rotation_report_size)                    \
  RUNTIME(sync_outcome_init)                           \
  RUNTIME(sync_outcome_size)                           \
  RUNTIME(rebase_result_init)                          \
  RUNTIME(rebase_result_size)                          \
  RUNTIME(sync_operation_status_init)                  \
  RUNTIME(sync_operation_status_size)                  \
  RUNTIME(auto_sync_status_init)                       \
  RUNTIME(auto_sync_status_size)                       \
  RUNTIME(bucket_adapter_init)                         \
  RUNTIME(bucket_adapter_size)                         \
  RUNTIME(host_error_init)                             \
  RUNTIME(host_error_size)                             \
  RUNTIME(bucket_counter_snapshot_init)                \
  RUNTIME(bucket_counter_snapshot_size)                \
  RUNTIME(local_adapter_init)                          \
  RUNTIME(local_adapter_size)                          \
  RUNTIME(local_counter_snapshot_init)                 \
  RUNTIME(local_counter_snapshot_size)                 \
  RUNTIME(concurrency_policy_init)                     \
  RUNTIME(concurrency_policy_size)                     \
  RUNTIME(transfer_observation_init)                   \
  RUNTIME(transfer_observation_size)                   \
  RUNTIME(checkpoint_result_init)                      \
  RUNTIME(checkpoint_result_size)                      \
  RUNTIME(checkpoint_status_init)                      \
  RUNTIME(checkpoint_status_size)                      \
  RUNTIME(prefetch_status_init)                        \
  RUNTIME(prefetch_status_size)                        \
  RUNTIME(exchange_status_init)                        \
  RUNTIME(exchange_status_size)                        \
  RUNTIME(collection_report_init)                      \
  RUNTIME(collection_report_size)                      \
  RUNTIME(session_status_init)                         \
  RUNTIME(session_status_size)                         \
  RUNTIME(branch_status_init)                          \
  RUNTIME(branch_status_size)                          \
  RUNTIME(local_operation_size)                        \
  DRIVER(status_init)                                  \
  DRIVER(status_size)                                  \
  RUNTIME(duckdb_options_init)                         \
  RUNTIME(duckdb_options_size)                         \
  RUNTIME(duckdb_query_metrics_init)                   \
  RUNTIME(duckdb_query_metrics_size)                   \
  RUNTIME(session_open_duckdb)                         \
  RUNTIME(duckdb_query)                                \
  RUNTIME(duckdb_query_bound)                          \
  RUNTIME(duckdb_reader_count)                         \
  RUNTIME(duckdb_library_version)                      \
  RUNTIME(duckdb_close)                                \
  RUNTIME(duckdb_release)

namespace tessoradb::app::integrator {

// An aggregate of plain function pointers, one member per list entry and in list order. Copying it
// copies only pointers, so a copy can have one entry replaced while the rest keep calling the
// library. The members are not const, which allows that; `native_runtime_api()` returns a const
// reference, so the shared table is not changed through it. `Session` keeps the address of the
// table it was opened with, not a copy. A table must therefore outlive its sessions, and an entry
// replaced later is also seen by sessions already open on it.
struct RuntimeApi {
// Declares one member and binds it at once. `RUNTIME(session_close)` becomes a member
// `session_close`, typed by `decltype(&::tessoradb_runtime_session_close_v1)` and initialized with
// that same address. The leading `::` looks the export up in the global namespace, not in the one
// around this struct. `decltype` evaluates nothing, but the initializer really takes the address,
// so wherever a table is default-constructed the export must be defined at link time, not just
// declared. A replacement function has to match the declared signature exactly, or its assignment
// does not compile.
#define TESSORADB_RUNTIME_API_RUNTIME_ENTRY(name) \
  decltype(&::tessoradb_runtime_##name##_v1) name = &::tessoradb_runtime_##name##_v1;
// The driver exports follow another naming pattern, so they need a macro of their own.
// `DRIVER(wake)` becomes `auto_sync_driver_wake`, bound to `tessoradb_auto_sync_driver_wake_v1`.
// Both families end up as members of one struct, and the prefix keeps them apart:
// `DRIVER(status_size)` gives `auto_sync_driver_status_size`, next to `auto_sync_status_size` from
// the runtime family. Two entries that produce the same member name are a redeclaration and stop
// the build, so a line repeated in the list cannot slip through.
#define TESSORADB_RUNTIME_API_DRIVER_ENTRY(name)                                \
  decltype(&::tessoradb_auto_sync_driver_##name##_v1) auto_sync_driver_##name = \
      &::tessoradb_auto_sync_driver_##name##_v1;
  // Expands the list into the members. The two helper macros are passed by name, without
  // parentheses, and the preprocessor applies them when it rescans the list, so both must be
  // defined before this point. Each entry brings its own semicolon, which is why none follows
  // here. To add an export, declare it in the public header and add one line to the list; the
  // member, its type and its binding follow from that. The helpers are undefined right after use,
  // while the list macro stays defined for code that includes this header and wants to expand it
  // differently. Compilers tend to report a misspelled entry at this expansion.
  TESSORADB_RUNTIME_API_EXPORTS(TESSORADB_RUNTIME_API_RUNTIME_ENTRY,
                                TESSORADB_RUNTIME_API_DRIVER_ENTRY)
#undef TESSORADB_RUNTIME_API_RUNTIME_ENTRY
#undef TESSORADB_RUNTIME_API_DRIVER_ENTRY
};

// The table bound to this library's exports, shared by every client object
// that was not given another one.
const RuntimeApi& native_runtime_api() noexcept;

}  // namespace tessoradb::app::integrator
