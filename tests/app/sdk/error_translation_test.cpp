/*
 * Checks how runtime failures become the errors that SDK callers see. A runtime error goes in as a
 * message, a runtime code and two SQLite codes, and translate gives back the same message with an
 * app code, a class and a hint. The first table pins the mapping by code, and later tests cover
 * messages whose exact text also decides the result. Other tests cover the steps that rework a
 * finished error, without_remote and attach_cleanup_failure. The last table holds errors the SDK
 * raises itself, built by the errors functions without a runtime error as input.
 */
#include "app/sdk/error_translation.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "app/sdk/sdk_errors.hpp"

namespace tessoradb::app {
namespace {

// The first two fields are the input and the other three the expected result. The message has no
// field because translation must pass it through, so the test makes one up for each row. The views
// point at string literals, which live as long as the program.
struct TranslationRow {
  std::int32_t code;
  std::int32_t sqlite_primary;
  std::string_view app_code;
  std::uint8_t error_class;
  std::string_view hint;
};

// Rows that share a hint use one constant, so a change of wording is made once here. Hints used by
// a single app code are mostly written out in their row.
constexpr std::string_view kInternalHint = "Preserve the error details and report this failure.";
constexpr std::string_view kSqlHint = "Correct the SQL or bindings and retry.";
constexpr std::string_view kDataMissingHint =
    "Restore the missing retained data or open another revision.";
constexpr std::string_view kUnavailableHint = "Retry after storage is available.";
constexpr std::string_view kIntegrityHint =
    "Preserve the data and investigate the reported identity.";
// Codes 17 and 18 both end here. A held local directory also becomes invalid_state, but with a
// hint of its own.
constexpr std::string_view kInvalidStateHint =
    "Finish the active operation or use matching options, then retry.";

// Every runtime code from -1 to 26, and the SQLite split of code 20.
const TranslationRow kRows[] = {
    {-1, 0, "internal_failure", 3, kInternalHint},
    {0, 0, "internal_failure", 3, kInternalHint},
    {1, 0, "internal_failure", 3, kInternalHint},
    {2, 0, "data_missing", 2, kDataMissingHint},
    {3, 0, "local_storage_full", 1,
     "Free local space or raise the local budget, then close and reopen the database and "
     "retry."},
    {4, 0, "temporarily_unavailable", 1, kUnavailableHint},
    {5, 0, "integrity_failure", 2, kIntegrityHint},
    {6, 0, "internal_failure", 3, kInternalHint},
    {7, 0, "temporarily_unavailable", 1, kUnavailableHint},
    {8, 0, "unsupported_format", 2, "Use a tessoradb version that supports this data format."},
    {9, 0, "encryption_key_required", 0, "Supply the database encryption key in OpenOptions."},
    {10, 0, "wrong_key_or_corrupt", 2,
     "Verify the encryption key and remote data before retrying."},
    {11, 0, "data_missing", 2, kDataMissingHint},
    {12, 0, "read_only_snapshot", 0, "Run the mutation on a writable Database."},
    {13, 0, "revision_retired", 2,
     "Open a revision that is still retained; for a database, synchronize, then retry the "
     "statement."},
    {14, 0, "temporarily_unavailable", 1, kUnavailableHint},
    {15, 0, "local_budget_exceeded", 0, "Raise the local budget or synchronize pending writes."},
    {16, 0, "local_budget_too_small", 0, "Raise OpenOptions.local_budget_bytes."},
    {17, 0, "invalid_state", 0, kInvalidStateHint},
    {18, 0, "invalid_state", 0, kInvalidStateHint},
    {19, 0, "integrity_failure", 2, kIntegrityHint},
    {20, 0, "sqlite_error", 0, kSqlHint},
    {20, 1, "sqlite_error", 0, kSqlHint},
    {20, 5, "database_busy", 1, "Retry after the competing transaction ends."},
    {20, 6, "database_busy", 1, "Retry after the competing transaction ends."},
    {20, 19, "sqlite_constraint", 0,
     "Inspect the transaction state and correct the constraint violation before retrying."},
    {21, 0, "analytical_engine_error", 0, kSqlHint},
    // A SQLite primary code only matters under code 20.
    {21, 5, "analytical_engine_error", 0, kSqlHint},
    {22, 0, "internal_failure", 3, kInternalHint},
    {23, 0, "unsupported_storage", 2,
     "Place the database on a store that enforces conditional writes, such as one the "
     "before-production page lists."},
    {24, 0, "bucket_not_found", 2,
     "Create the bucket or container, or correct the name the remote was configured with."},
    {25, 0, "invalid_argument", 0, "Correct the argument and retry."},
    {26, 0, "internal_failure", 3, kInternalHint},
    {INT32_MIN, 0, "internal_failure", 3, kInternalHint},
};

// Codes without a more specific meaning end as internal_failure with class 3, and so does
// INT32_MIN, far outside the range. Code 20 is split by its SQLite primary code: 5 and 6 give
// database_busy with class 1, 19 gives sqlite_constraint, and 0 or 1 stay sqlite_error.
TEST(ErrorTranslation, MapsEveryRuntimeCodeToItsRow) {
  for (const TranslationRow& row : kRows) {
    // The checks below sit on the same lines for each row, so a failure needs the code and SQLite
    // code to show which row broke.
    SCOPED_TRACE(testing::Message() << "code " << row.code << ", SQLite " << row.sqlite_primary);
    // The bytes outside ASCII show that the text survives unchanged, and the code at the end makes
    // a mix-up between rows visible. The space after the last escape matters: a hex escape takes
    // in all hex digits that follow it.
    const std::string message = "runtime says \xE2\x9C\x93 " + std::to_string(row.code);
    TessoraDBError error =
        translate(integrator::Error{message, row.code, row.sqlite_primary, row.sqlite_primary});
    EXPECT_EQ(error.message, message);
    EXPECT_EQ(error.code, row.app_code);
    EXPECT_EQ(error.error_class, row.error_class);
    EXPECT_EQ(error.hint, row.hint);
  }
}

// A directory another open handle holds is refused for the caller to settle,
// while every other unavailability of storage stays a retry.
TEST(ErrorTranslation, AHeldLocalDirectoryIsTheCallersToSettle) {
  // Code 4 alone gives temporarily_unavailable with class 1, as the table shows. This exact
  // message under code 4 moves the error to invalid_state with class 0, because waiting does not
  // help while the caller's other handle stays open.
  const TessoraDBError held =
      translate(integrator::Error{std::string(errors::kLocalDirectoryHeldMessage), 4, 0, 0});
  EXPECT_EQ(held.message, errors::kLocalDirectoryHeldMessage);
  EXPECT_EQ(held.code, "invalid_state");
  EXPECT_EQ(held.error_class, 0);
  EXPECT_EQ(held.hint,
            "Close the other database or snapshot open over this directory, or open another "
            "directory.");
  // The same text under another code is not the store's refusal.
  EXPECT_EQ(translate(integrator::Error{std::string(errors::kLocalDirectoryHeldMessage), 7, 0, 0})
                .code,
            "temporarily_unavailable");
}

// A database without a Remote cannot synchronise: its budget refusal names
// the budget alone, and no other error changes.
TEST(ErrorTranslation, ABudgetRefusalWithoutARemoteHintsOnlyAtTheBudget) {
  // Plain translation of code 15 hints at raising the budget or synchronizing. without_remote
  // replaces that hint and must leave the code, message and class as they were.
  const TessoraDBError budget = without_remote(translate(integrator::Error{"full", 15, 0, 0}));
  EXPECT_EQ(budget.code, "local_budget_exceeded");
  EXPECT_EQ(budget.hint, "Raise OpenOptions.local_budget_bytes and reopen the database.");
  EXPECT_EQ(budget.message, "full");
  EXPECT_EQ(budget.error_class, 0);
  // These are near neighbours of code 15: 3 and 16 also speak of the local budget in their hints,
  // and 14 is a retry. Whole errors are compared, so a change to any compared field shows up.
  for (const std::int32_t code : {3, 14, 16}) {
    const TessoraDBError other = translate(integrator::Error{"other", code, 0, 0});
    EXPECT_EQ(without_remote(other), other) << code;
  }
}

// Only a deferral to a cleaning tenure names the recovery call; its code,
// class and message stay those of every deferral.
TEST(ErrorTranslation, ACleaningTenureHintNamesTheRecoveryCall) {
  // The hint names a function by its full name, so renaming that function means changing this text
  // as well.
  constexpr std::string_view kRecoveryHint =
      "Retry once the collection ends, or call tessoradb_remote_recover_abandoned_collection_v1 "
      "if its collector stopped.";
  // The hint and cleaning_deferral are separate expectations because neither follows from the
  // other. The source head row has the recovery hint but is no cleaning deferral, while the
  // scheduled maintenance row is one and keeps the ordinary hint.
  struct MessageRow {
    std::int32_t code;
    std::string_view message;
    std::string_view hint;
    bool cleaning_deferral;
  };
  // Matching takes both the code and the whole message. Adding " (extra)" to the remote head text
  // loses the hint and the deferral, and so does sending the exact text under code 4 instead of
  // 14.
  const MessageRow rows[] = {
      {14, "remote head is in a cleaning tenure", kRecoveryHint, true},
      {14, "source head is in a cleaning tenure", kRecoveryHint, false},
      {14, "scheduled retention maintenance was deferred", kUnavailableHint, true},
      {14, "remote head is in a cleaning tenure (extra)", kUnavailableHint, false},
      {4, "remote head is in a cleaning tenure", kUnavailableHint, false},
  };
  for (const MessageRow& row : rows) {
    SCOPED_TRACE(testing::Message() << row.code << " " << row.message);
    // Both ways in must agree: the full runtime error and the bare code with its message. The text
    // rules therefore have to hold on the two paths alike.
    for (const TessoraDBError& error :
         {translate(integrator::Error{std::string(row.message), row.code, 0, 0}),
          translate_runtime_code(row.code, std::string(row.message))}) {
      EXPECT_EQ(error.message, row.message);
      EXPECT_EQ(error.code, "temporarily_unavailable");
      EXPECT_EQ(error.error_class, kClassRetryLater);
      EXPECT_EQ(error.hint, row.hint);
      EXPECT_EQ(is_cleaning_tenure_deferral(error), row.cleaning_deferral);
    }
  }
}

// Without a SQLite code there is nothing to split code 20 by, and the word "busy" in the message
// does not stand in for it. The same failure through translate with primary code 5 would be
// database_busy. A code beyond the known range, here 99, falls back to internal_failure.
TEST(ErrorTranslation, ByCodeAloneTreatsEverySqliteFailureAsSqliteError) {
  EXPECT_EQ(translate_runtime_code(20, "busy").code, "sqlite_error");
  EXPECT_EQ(translate_runtime_code(20, "busy").message, "busy");
  EXPECT_EQ(translate_runtime_code(17, "x").code, "invalid_state");
  EXPECT_EQ(translate_runtime_code(99, "x").code, "internal_failure");
}

// No default text may be put in place of an empty message, even though code 4 has a hint that
// could serve as one.
TEST(ErrorTranslation, KeepsAnEmptyMessageEmpty) {
  EXPECT_EQ(translate(integrator::Error{"", 4, 0, 0}).message, "");
}

TEST(SdkError, DisplaysItsMessageAlone) {
  std::ostringstream shown;
  shown << errors::result_limit_exceeded(10);
  EXPECT_EQ(shown.str(), "query returned more than 10 rows");
  // Empties the stream's buffer. Without this the second check would see both messages joined
  // together.
  shown.str("");
  shown << translate(integrator::Error{"disk gone", 4, 0, 0});
  EXPECT_EQ(shown.str(), "disk gone");
}

// The first error stays the one reported, and the cleanup error adds only its message in brackets.
// The change is made in place, so primary must not be const.
TEST(SdkError, CleanupFailureExtendsOnlyThePrimaryMessage) {
  // 2067 is SQLite's extended code for a unique constraint. Its low byte is the primary code: 2067
  // = 8 * 256 + 19. The primary code 19 selects sqlite_constraint.
  TessoraDBError primary = translate(integrator::Error{"constraint failed", 20, 19, 2067});
  attach_cleanup_failure(primary, "transaction rollback",
                         translate(integrator::Error{"disk I/O error", 20, 10, 10}));
  EXPECT_EQ(primary.message,
            "constraint failed (transaction rollback also failed: disk I/O error)");
  EXPECT_EQ(primary.code, "sqlite_constraint");
  EXPECT_EQ(primary.error_class, 0);
}

// Holds a built error beside the values it should carry, so one loop can check all the errors
// functions.
struct SdkRow {
  TessoraDBError error;
  std::string_view code;
  std::uint8_t error_class;
  std::string_view message;
  std::string_view hint;
};

TEST(SdkError, RaisedErrorsCarryTheirCodeClassMessageAndHint) {
  // An app code can be shared while the message or hint differs: the two remote_required rows
  // differ only in their hint. For sync_omitted_revision the flag picks the wording, false for
  // "published" and true for "pulled". The row limit is printed as plain digits, 1000000.
  const SdkRow rows[] = {
      {errors::database_closed(), "database_closed", 0, "database is closed",
       "Open the database again before using it."},
      {errors::connection_closed(), "connection_closed", 0, "connection is closed",
       "Open another connection and retry."},
      {errors::snapshot_closed(), "snapshot_closed", 0, "snapshot is closed",
       "Open the revision again before querying it."},
      {errors::remote_closed(), "remote_closed", 0, "remote is closed",
       "Open a new Remote and retry."},
      {errors::remote_required_for_sync(), "remote_required", 0, "database has no remote",
       "Open the database with a Remote before synchronizing."},
      {errors::remote_required_for_conflict_resolution(), "remote_required", 0,
       "database has no remote", "Open the database with a Remote before resolving conflicts."},
      {errors::transaction_control_sql(), "transaction_control_sql", 0,
       "query and execute do not accept transaction-control SQL",
       "Use transaction() so tessoradb can manage commit and rollback."},
      {errors::write_in_query(), "write_in_query", 0, "query accepts only read-only SQL",
       "Use execute for this statement."},
      {errors::read_in_execute(), "read_in_execute", 0, "execute accepts only mutating SQL",
       "Use query for this statement."},
      {errors::result_limit_exceeded(1000000), "result_limit_exceeded", 0,
       "query returned more than 1000000 rows",
       "Add a SQL LIMIT or raise ConnectionOptions.maximum_rows."},
      {errors::analytical_engine_unavailable(), "analytical_engine_unavailable", 2,
       "no analytical engine is available",
       "Install libduckdb.so on the library search path, set TESSORADB_DUCKDB_LIBRARY, or name "
       "the engine in OpenOptions."},
      {errors::transaction_rolled_back(), "invalid_state", 0, "transaction was rolled back",
       "Begin a new transaction and retry."},
      {errors::analytical_value_out_of_range(), "invalid_state", 0,
       "an analytical result value does not fit this SDK's integer type",
       "Cast the column to BIGINT or narrower in the query."},
      {errors::analytical_query_in_transaction(), "invalid_state", 0,
       "analytical queries cannot see an open transaction",
       "Commit the transaction, then run the analytical query."},
      {errors::remote_has_open_owners(), "invalid_state", 0,
       "remote still has open databases or snapshots",
       "Close those owners before closing the Remote."},
      {errors::used_inside_own_sync_hook(), "invalid_state", 0,
       "a database cannot be used from inside its own synchronisation hook",
       "Return from the hook and use the database from another thread."},
      {errors::sync_omitted_revision(false), "invalid_state", 0,
       "published synchronization omitted its revision", "Report this runtime failure."},
      {errors::sync_omitted_revision(true), "invalid_state", 0,
       "pulled synchronization omitted its revision", "Report this runtime failure."},
      {errors::operation_lock_poisoned(), "internal_failure", 3,
       "tessoradb operation lock is poisoned",
       "Preserve the error details and report this failure."},
  };
  for (const SdkRow& row : rows) {
    SCOPED_TRACE(row.message);
    EXPECT_EQ(row.error.code, row.code);
    EXPECT_EQ(row.error.error_class, row.error_class);
    EXPECT_EQ(row.error.message, row.message);
    EXPECT_EQ(row.error.hint, row.hint);
    // Hints are shown as sentences, so each ends with a full stop. back() has no meaning on an
    // empty string, so a new row needs a hint with text in it.
    EXPECT_EQ(row.error.hint.back(), '.');
  }
}

}  // namespace
}  // namespace tessoradb::app
