/*
 * Turns the runtime's numeric errors into the errors the SDK hands out, each made of the runtime's
 * own message plus a code string, a hint and a class taken from a constant row. Both translating
 * functions let `row_for` pick the row and `from_row` build the error. The message takes part in
 * the choice, because two runtime codes cover situations that need different advice. The
 * predicates at the end work on two sides of that step: the tenure check reads an already
 * translated error, while the SQLite checks read the runtime's error, where the numeric codes are
 * still present.
 */
#include "app/sdk/error_translation.hpp"

#include <string_view>
#include <utility>

#include "app/sdk/sdk_errors.hpp"

namespace tessoradb::app {

namespace {

// One outcome of a translation without its message. The rows are constants with static storage, so
// `row_for` can return references to them and the views stay valid.
struct TranslationRow {
  std::string_view code;
  std::string_view hint;
  std::uint8_t error_class;
};

constexpr std::string_view kSqlHint = "Correct the SQL or bindings and retry.";

constexpr TranslationRow kInternalFailure{"internal_failure", errors::kReportFailureHint,
                                          kClassInternal};
constexpr TranslationRow kDataMissing{"data_missing",
                                      "Restore the missing retained data or open another revision.",
                                      kClassDataOrEnvironment};
constexpr TranslationRow kLocalStorageFull{
    "local_storage_full",
    "Free local space or raise the local budget, then close and reopen the database and retry.",
    kClassRetryLater};
// Shares its code string and class with `kCleaningTenure`, so the hint alone separates the two.
// `is_cleaning_tenure_deferral` compares hints for that reason, and giving both rows the same text
// would break it.
constexpr TranslationRow kTemporarilyUnavailable{
    "temporarily_unavailable", "Retry after storage is available.", kClassRetryLater};
// A collector that was killed leaves its tenure on the head until someone
// ends it, so waiting alone may never help.
constexpr TranslationRow kCleaningTenure{
    "temporarily_unavailable",
    "Retry once the collection ends, or call tessoradb_remote_recover_abandoned_collection_v1 "
    "if its collector stopped.",
    kClassRetryLater};
// Another open database or snapshot holds the directory; in this process
// no retry succeeds until that handle closes, so the caller must act.
constexpr TranslationRow kLocalDirectoryHeld{
    "invalid_state",
    "Close the other database or snapshot open over this directory, or open another directory.",
    kClassCaller};
constexpr TranslationRow kIntegrityFailure{
    "integrity_failure", "Preserve the data and investigate the reported identity.",
    kClassDataOrEnvironment};
constexpr TranslationRow kUnsupportedFormat{
    "unsupported_format", "Use a tessoradb version that supports this data format.",
    kClassDataOrEnvironment};
constexpr TranslationRow kEncryptionKeyRequired{
    "encryption_key_required", "Supply the database encryption key in OpenOptions.", kClassCaller};
constexpr TranslationRow kWrongKeyOrCorrupt{
    "wrong_key_or_corrupt", "Verify the encryption key and remote data before retrying.",
    kClassDataOrEnvironment};
constexpr TranslationRow kReadOnlySnapshot{
    "read_only_snapshot", "Run the mutation on a writable Database.", kClassCaller};
constexpr TranslationRow kRevisionRetired{
    "revision_retired",
    "Open a revision that is still retained; for a database, synchronize, then retry the "
    "statement.",
    kClassDataOrEnvironment};
constexpr TranslationRow kLocalBudgetExceeded{
    "local_budget_exceeded", "Raise the local budget or synchronize pending writes.", kClassCaller};
// Put in place of the `kLocalBudgetExceeded` hint by `without_remote`, since a database with no
// remote cannot synchronize its pending writes away.
constexpr std::string_view kLocalBudgetWithoutRemoteHint =
    "Raise OpenOptions.local_budget_bytes and reopen the database.";
constexpr TranslationRow kLocalBudgetTooSmall{
    "local_budget_too_small", "Raise OpenOptions.local_budget_bytes.", kClassCaller};
constexpr TranslationRow kInvalidState{
    "invalid_state", "Finish the active operation or use matching options, then retry.",
    kClassCaller};
constexpr TranslationRow kDatabaseBusy{
    "database_busy", "Retry after the competing transaction ends.", kClassRetryLater};
constexpr TranslationRow kSqliteConstraint{
    "sqlite_constraint",
    "Inspect the transaction state and correct the constraint violation before retrying.",
    kClassCaller};
constexpr TranslationRow kSqliteError{"sqlite_error", kSqlHint, kClassCaller};
constexpr TranslationRow kAnalyticalEngineError{"analytical_engine_error", kSqlHint, kClassCaller};
constexpr TranslationRow kUnsupportedStorage{
    "unsupported_storage",
    "Place the database on a store that enforces conditional writes, such as one the "
    "before-production page lists.",
    kClassDataOrEnvironment};
constexpr TranslationRow kBucketNotFound{
    "bucket_not_found",
    "Create the bucket or container, or correct the name the remote was configured with.",
    kClassDataOrEnvironment};
constexpr TranslationRow kInvalidArgument{"invalid_argument", "Correct the argument and retry.",
                                          kClassCaller};

// The runtime code of SQLite failures, and the SQLite primary result codes
// that decide their row.
constexpr std::int32_t kRuntimeSqliteError = 20;
// These are primary result codes. An extended code such as 2067 (a unique constraint, 8 * 256 +
// 19) would not equal 19 and would end as a plain `sqlite_error`.
constexpr std::int32_t kSqliteBusy = 5;
constexpr std::int32_t kSqliteLocked = 6;
constexpr std::int32_t kSqliteConstraintCode = 19;

// The runtime's refusals of a head in a cleaning tenure, as it words them.
constexpr std::string_view kRemoteHeadCleaning = "remote head is in a cleaning tenure";
// Compared in full, not by prefix. If the runtime words its refusal differently, code 14 falls
// back to the general unavailability row and its less specific hint.
constexpr std::string_view kSourceHeadCleaning = "source head is in a cleaning tenure";
// Has no row of its own: with code 14 it gets `kTemporarilyUnavailable`, and
// `is_cleaning_tenure_deferral` later recognises it by this text.
constexpr std::string_view kMaintenanceDeferred = "scheduled retention maintenance was deferred";
constexpr std::int32_t kRuntimeSyncDeferred = 14;
constexpr std::int32_t kRuntimeStorageUnavailable = 4;

// Chooses by message first and by code second. `sqlite_primary_code` counts only when `code` is
// 20.
const TranslationRow& row_for(std::int32_t code, std::int32_t sqlite_primary_code,
                              std::string_view message) noexcept {
  // Must come before the switch, where code 14 always gives `kTemporarilyUnavailable`.
  if (code == kRuntimeSyncDeferred &&
      (message == kRemoteHeadCleaning || message == kSourceHeadCleaning)) {
    return kCleaningTenure;
  }
  // Code 4 with any other message is a storage failure worth retrying; this message moves it from
  // the retry-later class to the caller's.
  if (code == kRuntimeStorageUnavailable && message == errors::kLocalDirectoryHeldMessage) {
    return kLocalDirectoryHeld;
  }
  switch (code) {
    case 2:   // missing
    case 11:  // remote_read_required
      return kDataMissing;
    case 3: return kLocalStorageFull;
    case 4:   // storage_unavailable
    case 7:   // unavailable
    case 14:  // sync_deferred
      return kTemporarilyUnavailable;
    // The 19 below is a runtime code. SQLite's constraint code has the same number but is compared
    // only under code 20, so the two never mix.
    case 5:   // integrity_error
    case 19:  // identity_collision
      return kIntegrityFailure;
    case 8: return kUnsupportedFormat;
    case 9: return kEncryptionKeyRequired;
    case 10: return kWrongKeyOrCorrupt;
    case 12: return kReadOnlySnapshot;
    case 13: return kRevisionRetired;
    case 15: return kLocalBudgetExceeded;
    case 16: return kLocalBudgetTooSmall;
    case 17:  // identity_refused
    case 18:  // contract_violation (also the runtime's replay mismatch)
      return kInvalidState;
    case kRuntimeSqliteError:
      // With code 20, a primary code of 5 or 6 gives `database_busy` and 19 gives
      // `sqlite_constraint`; anything else, including 0, gives `sqlite_error`.
      if (sqlite_primary_code == kSqliteBusy || sqlite_primary_code == kSqliteLocked) {
        return kDatabaseBusy;
      }
      if (sqlite_primary_code == kSqliteConstraintCode) return kSqliteConstraint;
      return kSqliteError;
    case 21: return kAnalyticalEngineError;
    case 23: return kUnsupportedStorage;
    case 24: return kBucketNotFound;
    case 25: return kInvalidArgument;
    // Code 22, for example, has no case and ends here, so a new runtime code is reported as an
    // internal failure until it gets one.
    default:
      // internal_failure (1), a conflict that escaped synchronisation (6),
      // and every code the table does not know.
      return kInternalFailure;
  }
}

TessoraDBError from_row(const TranslationRow& row, std::string message) {
  return TessoraDBError{std::move(message), row.code, row.hint, row.error_class};
}

}  // namespace

// The row is chosen before the message is moved out, because `row_for` reads the message. The
// numeric codes only select the row and are not carried into the result.
TessoraDBError translate(integrator::Error error) {
  const TranslationRow& row = row_for(error.code, error.sqlite_primary_code, error.message);
  return from_row(row, std::move(error.message));
}

// For callers that have no SQLite code. The 0 passed for it matches none of the special cases, so
// code 20 always becomes `sqlite_error` here, while the rows chosen by message still apply.
TessoraDBError translate_runtime_code(std::int32_t code, std::string message) {
  const TranslationRow& row = row_for(code, 0, message);
  return from_row(row, std::move(message));
}

// Expects a translated error, changes only the hint, and returns an error with any other code as
// it came.
TessoraDBError without_remote(TessoraDBError error) {
  if (error.code == kLocalBudgetExceeded.code) error.hint = kLocalBudgetWithoutRemoteHint;
  return error;
}

// Decides whether a sync probes the head and runs its work again, so it asks for message and hint
// together. The remote head's wording under code 4 would carry the storage hint and not count.
bool is_cleaning_tenure_deferral(const TessoraDBError& error) noexcept {
  // The hints tell a deferral from other unavailability that shares the code.
  if (error.message == kRemoteHeadCleaning) return error.hint == kCleaningTenure.hint;
  return error.message == kMaintenanceDeferred && error.hint == kTemporarilyUnavailable.hint;
}

bool is_sqlite_failure(const integrator::Error& error) noexcept {
  return error.code == kRuntimeSqliteError;
}

// Accepts the same two primary codes that `row_for` maps to `kDatabaseBusy`; the two places must
// change together, or this answer and the translated code would disagree.
bool is_sqlite_busy(const integrator::Error& error) noexcept {
  return is_sqlite_failure(error) &&
         (error.sqlite_primary_code == kSqliteBusy || error.sqlite_primary_code == kSqliteLocked);
}

}  // namespace tessoradb::app
