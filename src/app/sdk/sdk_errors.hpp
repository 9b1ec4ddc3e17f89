// The errors the SDK raises itself, made in one place so that every path that
// reports one of them uses the same code, class, message and hint. Failures
// the runtime reports go through `translate` instead.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/sdk/tessoradb_error.hpp"

namespace tessoradb::app::errors {

// Hints the application C interface also gives with failures of its own.
inline constexpr std::string_view kDatabaseClosedHint = "Open the database again before using it.";
inline constexpr std::string_view kConnectionClosedHint = "Open another connection and retry.";
inline constexpr std::string_view kSnapshotClosedHint =
    "Open the revision again before querying it.";
inline constexpr std::string_view kRemoteClosedHint = "Open a new Remote and retry.";
inline constexpr std::string_view kNonemptyLocalPathHint = "Pass a nonempty local path and retry.";
inline constexpr std::string_view kNewTransactionHint = "Begin a new transaction and retry.";
inline constexpr std::string_view kDistinctTargetRemoteHint =
    "Open a distinct target Remote and retry.";
// The hint of every internal failure.
inline constexpr std::string_view kReportFailureHint =
    "Preserve the error details and report this failure.";

// The local store's refusal of a directory another open database or
// snapshot holds, as the runtime words it.
inline constexpr std::string_view kLocalDirectoryHeldMessage =
    "local directory is already open by another database or snapshot";

// Closed owners (class 0).
TessoraDBError database_closed();
TessoraDBError connection_closed();
TessoraDBError snapshot_closed();
TessoraDBError remote_closed();

// remote_required: synchronising, or resolving a conflict, without a remote.
TessoraDBError remote_required_for_sync();
TessoraDBError remote_required_for_conflict_resolution();

// Statement admission and queries (class 0).
TessoraDBError transaction_control_sql();
TessoraDBError write_in_query();
TessoraDBError read_in_execute();
// A query produced more than `maximum_rows` rows.
TessoraDBError result_limit_exceeded(std::uint64_t maximum_rows);

// analytical_engine_unavailable (class 2): no DuckDB library could be loaded;
// the second form keeps the loader's message, which names the path the
// caller chose.
TessoraDBError analytical_engine_unavailable();
TessoraDBError analytical_engine_unavailable(std::string message);

// invalid_state (class 0).
TessoraDBError transaction_rolled_back();
TessoraDBError analytical_value_out_of_range();
TessoraDBError analytical_query_in_transaction();
TessoraDBError remote_has_open_owners();
// A database, or one of its connections or transactions, used on the thread
// that is running that database's synchronisation hook.
TessoraDBError used_inside_own_sync_hook();
// An automatic-sync report of a publication (`pulled` false) or a pull
// (`pulled` true) that carries no revision.
TessoraDBError sync_omitted_revision(bool pulled);

// A conflict resolution over a bucket that holds no revision, by a database
// that rests on none: there is nothing to resolve (the message is the
// runtime's).
TessoraDBError no_conflict_to_resolve(std::string message);

// internal_failure (class 3): an operation lock poisoned by a panic.
TessoraDBError operation_lock_poisoned();

// invalid_argument (class 0) with the raising site's message and hint; the
// factories below cover the option and identity checks.
TessoraDBError invalid_argument(std::string message, std::string_view hint);

// Option checks.
TessoraDBError sync_timers_out_of_range();
TessoraDBError idle_pull_below_active_pull();
TessoraDBError retry_max_below_retry_initial();
TessoraDBError prefetch_memory_budget_zero();
TessoraDBError checkpoint_limits_invalid();
TessoraDBError retention_bounds_invalid();
TessoraDBError connection_bounds_invalid();
TessoraDBError local_budget_below_minimum();
TessoraDBError local_compaction_zero();
TessoraDBError remote_concurrency_out_of_range();

// A database or snapshot opened at an empty local path (class 0).
TessoraDBError database_path_empty();
// A path argument (`argument`: "database path", "snapshot path", "remote
// directory path", "analytical engine path") holding a NUL byte, which
// would reach the file system as the text before it (class 0).
TessoraDBError path_contains_nul(std::string_view argument);
// The analytical engine flag with an empty path (class 0).
TessoraDBError analytical_engine_path_empty();

// Remotes (invalid_argument, class 0).
TessoraDBError remote_path_empty();
TessoraDBError collect_needs_bounded_retention();
TessoraDBError reencrypt_same_remote();

// Client identity. The three file failures name the directory or file and
// carry the operating system's text; their hints say which step failed.
TessoraDBError client_id_not_portable();
TessoraDBError client_id_disagrees();
TessoraDBError identity_directory_failed(std::string_view directory, std::string_view system_text);
TessoraDBError identity_write_failed(std::string_view directory, std::string_view system_text);
TessoraDBError identity_read_failed(std::string_view file, std::string_view system_text);

}  // namespace tessoradb::app::errors
