/*
 * Builds the error values that the SDK raises itself; nothing here throws, logs or keeps state.
 * Every factory ends in make, nearly all of them through caller, which fixes the class, and many
 * through invalid_state or invalid_argument, which also fix the code. Since many failures share a
 * code, the message and hint carry the difference between them. The factories only describe a
 * failed check; the check itself belongs to the raising site, so limits quoted in a text must be
 * kept in step with it.
 */
#include "app/sdk/sdk_errors.hpp"

#include <string_view>
#include <utility>

#include "runtime/domain/message_format.hpp"

namespace tessoradb::app::errors {

namespace {

// The parameters come in a different order from the fields: the error takes message, code, hint
// and then class. Code and hint are both string views, so exchanging them would compile and go
// unnoticed.
TessoraDBError make(std::string_view code, std::uint8_t error_class, std::string message,
                    std::string_view hint) {
  return TessoraDBError{std::move(message), code, hint, error_class};
}

// For failures the caller can correct. A failure of the environment or of the SDK itself must go
// to make with its own class instead.
TessoraDBError caller(std::string_view code, std::string message, std::string_view hint) {
  return make(code, kClassCaller, std::move(message), hint);
}

// Quite different conditions share this code, so code that must tell them apart has to look at the
// message too, as held_by_another_owner does in snapshot.cpp.
TessoraDBError invalid_state(std::string message, std::string_view hint) {
  return caller("invalid_state", std::move(message), hint);
}

// Shared by the three timer checks below, whose messages say which rule was broken.
constexpr std::string_view kTimerHint = "Correct the timer values and retry.";
constexpr std::string_view kStorageHint = "Use writable durable local storage and retry.";

}  // namespace

TessoraDBError database_closed() {
  return caller("database_closed", "database is closed", kDatabaseClosedHint);
}

TessoraDBError connection_closed() {
  return caller("connection_closed", "connection is closed", kConnectionClosedHint);
}

TessoraDBError snapshot_closed() {
  return caller("snapshot_closed", "snapshot is closed", kSnapshotClosedHint);
}

TessoraDBError remote_closed() {
  return caller("remote_closed", "remote is closed", kRemoteClosedHint);
}

// Shares its code and message with the conflict resolution form below; only the hint tells which
// operation needed the remote.
TessoraDBError remote_required_for_sync() {
  return caller("remote_required", "database has no remote",
                "Open the database with a Remote before synchronizing.");
}

TessoraDBError remote_required_for_conflict_resolution() {
  return caller("remote_required", "database has no remote",
                "Open the database with a Remote before resolving conflicts.");
}

TessoraDBError transaction_control_sql() {
  return caller("transaction_control_sql",
                "query and execute do not accept transaction-control SQL",
                "Use transaction() so tessoradb can manage commit and rollback.");
}

// Mirrors read_in_execute: each of the two hints names the other method as the one to use.
TessoraDBError write_in_query() {
  return caller("write_in_query", "query accepts only read-only SQL",
                "Use execute for this statement.");
}

TessoraDBError read_in_execute() {
  return caller("read_in_execute", "execute accepts only mutating SQL",
                "Use query for this statement.");
}

// With maximum_rows 500 the message reads "query returned more than 500 rows", so a result of
// exactly 500 rows is still within the limit.
TessoraDBError result_limit_exceeded(std::uint64_t maximum_rows) {
  return caller("result_limit_exceeded",
                runtime::format_message("query returned more than {} rows", maximum_rows),
                "Add a SQL LIMIT or raise ConnectionOptions.maximum_rows.");
}

// Delegates to the form below, so code, class and hint are the same with or without a loader
// message.
TessoraDBError analytical_engine_unavailable() {
  return analytical_engine_unavailable("no analytical engine is available");
}

// Calls make directly because a library that cannot be loaded is put down to the environment, not
// to the caller class.
TessoraDBError analytical_engine_unavailable(std::string message) {
  return make("analytical_engine_unavailable", kClassDataOrEnvironment, std::move(message),
              "Install libduckdb.so on the library search path, set TESSORADB_DUCKDB_LIBRARY, or "
              "name the engine in OpenOptions.");
}

TessoraDBError no_conflict_to_resolve(std::string message) {
  return invalid_state(std::move(message),
                       "There is no conflict to resolve: synchronize to publish the pending "
                       "commits.");
}

TessoraDBError transaction_rolled_back() {
  return invalid_state("transaction was rolled back", kNewTransactionHint);
}

// DuckDB sums integer columns as HUGEINT, 128 bits wide, so a total can pass BIGINT's maximum of
// 9223372036854775807; the cast in the hint brings such a column back to 64 bits.
TessoraDBError analytical_value_out_of_range() {
  return invalid_state("an analytical result value does not fit this SDK's integer type",
                       "Cast the column to BIGINT or narrower in the query.");
}

TessoraDBError analytical_query_in_transaction() {
  return invalid_state("analytical queries cannot see an open transaction",
                       "Commit the transaction, then run the analytical query.");
}

TessoraDBError remote_has_open_owners() {
  return invalid_state("remote still has open databases or snapshots",
                       "Close those owners before closing the Remote.");
}

TessoraDBError used_inside_own_sync_hook() {
  return invalid_state("a database cannot be used from inside its own synchronisation hook",
                       "Return from the hook and use the database from another thread.");
}

// The flag selects the message alone: false gives the "published" text, true the "pulled" one,
// under the same code and hint.
TessoraDBError sync_omitted_revision(bool pulled) {
  return invalid_state(pulled ? "pulled synchronization omitted its revision"
                              : "published synchronization omitted its revision",
                       "Report this runtime failure.");
}

// Bypasses caller because the class is internal: the hint asks for a report, as there is no input
// to correct.
TessoraDBError operation_lock_poisoned() {
  return make("internal_failure", kClassInternal, "tessoradb operation lock is poisoned",
              kReportFailureHint);
}

// The general form for sites with their own wording, and the base of the factories below. The
// message is taken over by move, while the hint is handed on as a view.
TessoraDBError invalid_argument(std::string message, std::string_view hint) {
  return caller("invalid_argument", std::move(message), hint);
}

// The upper end is one day: 24 * 60 * 60 * 1000 = 86400000 milliseconds. Both ends are allowed,
// and 0 is not.
TessoraDBError sync_timers_out_of_range() {
  return invalid_argument("sync timers must be from 1 through 86400000 milliseconds", kTimerHint);
}

// Equal intervals are allowed: with an active interval of 5000, an idle one of 5000 fits the rule
// and 4999 breaks it.
TessoraDBError idle_pull_below_active_pull() {
  return invalid_argument("idle_pull_interval_ms must be at least active_pull_interval_ms",
                          kTimerHint);
}

TessoraDBError retry_max_below_retry_initial() {
  return invalid_argument("retry_max_ms must be at least retry_initial_ms", kTimerHint);
}

TessoraDBError prefetch_memory_budget_zero() {
  return invalid_argument("prefetch memory budget must be positive",
                          "Raise the memory budget and retry.");
}

// One error covers two rules: neither limit may be 0, and forced may equal soft but not be
// smaller.
TessoraDBError checkpoint_limits_invalid() {
  return invalid_argument("checkpoint limits must be positive and forced must not be below soft",
                          "Correct the checkpoint limits and retry.");
}

// Unlike the checkpoint limits, these two may not be equal: with keep_last 5, a collect_at of 5
// breaks the rule and 6 is the smallest that fits.
TessoraDBError retention_bounds_invalid() {
  return invalid_argument("retention keep_last must be positive and collect_at must be greater",
                          "Correct the retention bounds and retry.");
}

// Raised for either bound without saying which one failed, so the hint states both.
TessoraDBError connection_bounds_invalid() {
  return invalid_argument("connection timeout or result limit is outside the supported bounds",
                          "Use a timeout up to one day and a positive maximum_rows.");
}

TessoraDBError local_budget_below_minimum() {
  return invalid_argument("local_budget_bytes must be at least minimum_local_budget_bytes",
                          "Raise the local budget or lower the minimum and retry.");
}

TessoraDBError local_compaction_zero() {
  return invalid_argument("local_compaction_bytes must be positive",
                          "Raise the compaction threshold and retry.");
}

TessoraDBError remote_concurrency_out_of_range() {
  return invalid_argument("remote concurrency is outside the supported bounds",
                          "Use read concurrency 1..=256 and write concurrency 1..=128.");
}

TessoraDBError database_path_empty() {
  return invalid_argument("database path is empty", kNonemptyLocalPathHint);
}

// The argument is the name of the parameter, not its value: "snapshot path" gives "snapshot path
// contains a NUL byte", and the offending text stays out of the message.
TessoraDBError path_contains_nul(std::string_view argument) {
  return invalid_argument(runtime::format_message("{} contains a NUL byte", argument),
                          "Pass the path without NUL bytes and retry.");
}

TessoraDBError analytical_engine_path_empty() {
  return invalid_argument("analytical engine path is empty",
                          "Pass the path of libduckdb.so, or clear the analytical engine flag.");
}

TessoraDBError remote_path_empty() {
  return invalid_argument("remote directory path is empty",
                          "Pass a nonempty directory path and retry.");
}

TessoraDBError collect_needs_bounded_retention() {
  return invalid_argument("collect needs a bounded retention policy",
                          "Pass RetentionPolicy::bounded(keep_last, collect_at).");
}

TessoraDBError reencrypt_same_remote() {
  return invalid_argument("source and target must be distinct Remote values",
                          kDistinctTargetRemoteHint);
}

TessoraDBError client_id_not_portable() {
  return invalid_argument("client_id is not a portable tessoradb identity",
                          "Use a nonempty portable identity up to 128 bytes.");
}

TessoraDBError client_id_disagrees() {
  return invalid_argument("client_id disagrees with the durable database identity",
                          "Use the original database identity and retry.");
}

// The placeholders are filled in argument order, location first and system text second. Both are
// string views here and in the two factories below, so a swapped call would compile and give a
// misleading message.
TessoraDBError identity_directory_failed(std::string_view directory, std::string_view system_text) {
  return invalid_argument(
      runtime::format_message("cannot create the local directory {}: {}", directory, system_text),
      "Use a writable local database path and retry.");
}

TessoraDBError identity_write_failed(std::string_view directory, std::string_view system_text) {
  return invalid_argument(
      runtime::format_message("cannot store the client identity in {}: {}", directory, system_text),
      kStorageHint);
}

// Takes the identity file itself, whereas the two factories above name its directory.
TessoraDBError identity_read_failed(std::string_view file, std::string_view system_text) {
  return invalid_argument(
      runtime::format_message("cannot read the client identity file {}: {}", file, system_text),
      "Repair the durable database identity and retry.");
}

}  // namespace tessoradb::app::errors
