// Classifying SQL through the exports (kind, parameter count, column names,
// admission), on a real database and one of its connections.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "abi_test_support.hpp"
#include "support/scratch_directory.hpp"
#include "tessoradb/tessoradb.h"

namespace tessoradb::app::abi {
namespace {

using abi_test::take_reported;
using abi_test::text_slice;

// Asks the C functions what a piece of SQL is (its kind, parameter count, column names and
// admission) and compares the answers with fixed values. The same questions go to a database, to a
// connection and to transactions on both, since an owner refuses them while its transaction is
// open. Names come back through a rows handle that holds no rows and has to be released like any
// other. The tests share one error record, from which an expected failure is drained before the
// next call. Most outputs start at values such as 9 or 7, so that a refused call can be seen to
// clear them.
class SqlClassification : public ::testing::Test {
 protected:
  void SetUp() override {
    // One record serves the whole test. It must be initialised before the open below, the first
    // call that may write to it.
    tessoradb_error_init_v1(&error);
    const std::string path = (scratch / "app.db").string();
    ASSERT_EQ(tessoradb_open_v1(text_slice(path), 0, nullptr, &database, &error), 0)
        << take_reported(error).message;
    ASSERT_EQ(tessoradb_database_connect_v1(database, nullptr, &connection, &error), 0)
        << take_reported(error).message;
  }
  // Return codes are ignored, because a test may have closed or released these handles already and
  // the calls are then refused. The connection goes before the database it came from, and close
  // before release.
  void TearDown() override {
    tessoradb_connection_close_v1(connection, &error);
    tessoradb_connection_release_v1(connection, &error);
    tessoradb_database_close_v1(database, &error);
    tessoradb_database_release_v1(database, &error);
    tessoradb_error_release_v1(&error);
  }

  test::ScratchDirectory scratch;
  TessoraDbErrorV1 error;
  std::uint64_t database = 0;
  std::uint64_t connection = 0;
};

TEST_F(SqlClassification, KindsAndParameterCountsOnBothOwners) {
  struct Case {
    std::string_view text;
    std::uint32_t kind;
    // The number of parameters in the text: 1 for EXPLAIN SELECT ?1, 2 for SELECT ?1 + ?2, and 0
    // where there are none.
    std::uint32_t parameters;
  };
  const Case cases[] = {
      {"SELECT 1 AS a, 2 AS b", 1, 0}, {"EXPLAIN SELECT ?1", 1, 1},
      {"CREATE TABLE t(a, b)", 2, 0},  {"PRAGMA user_version = 5", 2, 0},
      {"SELECT ?1 + ?2", 1, 2},
  };
  for (const auto& row : cases) {
    // The checks below compare bare numbers, so the trace is what names the SQL when one of them
    // fails.
    SCOPED_TRACE(std::string(row.text));
    // 9 is neither a kind nor a count in the table, so an output the first calls left unwritten
    // would fail its comparison.
    std::uint32_t kind = 9;
    std::uint32_t parameters = 9;
    ASSERT_EQ(tessoradb_database_statement_kind_v1(database, text_slice(row.text), &kind, &error),
              0)
        << take_reported(error).message;
    EXPECT_EQ(kind, row.kind);
    ASSERT_EQ(tessoradb_connection_statement_info_v1(connection, text_slice(row.text), &kind,
                                                     &parameters, &error),
              0)
        << take_reported(error).message;
    EXPECT_EQ(kind, row.kind);
    EXPECT_EQ(parameters, row.parameters);
  }
}

TEST_F(SqlClassification, MetadataGivesColumnNamesAndNoRows) {
  std::uint32_t kind = 0;
  std::uint32_t parameters = 0;
  std::uint64_t rows = 0;
  // The call takes no bindings: ?1 is counted and its column is named although it has no value.
  ASSERT_EQ(tessoradb_database_statement_metadata_v1(database, text_slice("SELECT 1 AS a, ?1 AS b"),
                                                     &kind, &parameters, &rows, &error),
            0)
      << take_reported(error).message;
  EXPECT_EQ(kind, 1u);
  EXPECT_EQ(parameters, 1u);
  std::uint64_t count = 9;
  // The metadata comes as a rows handle, so the ordinary accessors read it: no rows, but two
  // column names.
  ASSERT_EQ(tessoradb_rows_row_count_v1(rows, &count, &error), 0);
  EXPECT_EQ(count, 0u);
  ASSERT_EQ(tessoradb_rows_column_name_count_v1(rows, &count, &error), 0);
  EXPECT_EQ(count, 2u);
  TessoraDbSliceV1 name{};
  // Columns count from 0, so index 1 is the second one, named b by its alias.
  ASSERT_EQ(tessoradb_rows_column_name_v1(rows, 1, &name, &error), 0);
  // The slice is a pointer and a length, so the string is built from both and not up to a
  // terminator. It is copied while the rows handle is still held.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(name.data), name.length), "b");
  ASSERT_EQ(tessoradb_rows_release_v1(rows, &error), 0);

  // A statement without result columns still gives a rows handle, with 0 names, and that handle
  // has to be released as well.
  ASSERT_EQ(
      tessoradb_connection_statement_metadata_v1(connection, text_slice("PRAGMA user_version = 5"),
                                                 &kind, &parameters, &rows, &error),
      0)
      << take_reported(error).message;
  EXPECT_EQ(kind, 2u);
  ASSERT_EQ(tessoradb_rows_column_name_count_v1(rows, &count, &error), 0);
  EXPECT_EQ(count, 0u);
  ASSERT_EQ(tessoradb_rows_release_v1(rows, &error), 0);
}

TEST_F(SqlClassification, AdmissionMarksSpecialMutatingIntent) {
  TessoraDbStatementAdmissionV1 admission;
  // ATTACH gets 2 for kind and 2 for intent, where the plain SELECT further down gets 1 and 1.
  ASSERT_EQ(tessoradb_connection_statement_admission_v1(connection,
                                                        text_slice("ATTACH ':memory:' AS other"),
                                                        &admission, sizeof admission, &error),
            0)
      << take_reported(error).message;
  // The record states its own size, 16 bytes for its four fields.
  EXPECT_EQ(admission.size, 16u);
  EXPECT_EQ(admission.kind, 2u);
  EXPECT_EQ(admission.intent, 2u);
  EXPECT_EQ(admission.parameter_count, 0u);

  ASSERT_EQ(tessoradb_connection_statement_admission_v1(connection, text_slice("SELECT ?1, ?2"),
                                                        &admission, sizeof admission, &error),
            0);
  EXPECT_EQ(admission.kind, 1u);
  EXPECT_EQ(admission.intent, 1u);
  EXPECT_EQ(admission.parameter_count, 2u);

  // Wrong sizes leave the record as it was.
  for (const std::uint32_t size : {15u, 24u}) {
    // Refilled on each pass, so that a write by the refused call would show as a size other than
    // 7.
    admission = TessoraDbStatementAdmissionV1{7, 7, 7, 7};
    EXPECT_EQ(tessoradb_connection_statement_admission_v1(connection, text_slice("SELECT 1"),
                                                          &admission, size, &error),
              1);
    EXPECT_EQ(take_reported(error).message,
              "statement admission output has the wrong structure size");
    EXPECT_EQ(admission.size, 7u);
  }
}

TEST_F(SqlClassification, RowsOutliveTheirOwner) {
  std::uint32_t kind = 0;
  std::uint32_t parameters = 0;
  std::uint64_t rows = 0;
  ASSERT_EQ(tessoradb_connection_statement_metadata_v1(connection, text_slice("SELECT 1 AS only"),
                                                       &kind, &parameters, &rows, &error),
            0);
  // The connection and then the database are closed and released before the rows are read, so
  // nothing that produced them is left to lean on. TearDown repeats these calls on dead handles,
  // which is why it ignores their results.
  ASSERT_EQ(tessoradb_connection_close_v1(connection, &error), 0);
  ASSERT_EQ(tessoradb_connection_release_v1(connection, &error), 0);
  ASSERT_EQ(tessoradb_database_close_v1(database, &error), 0);
  ASSERT_EQ(tessoradb_database_release_v1(database, &error), 0);
  TessoraDbSliceV1 name{};
  ASSERT_EQ(tessoradb_rows_column_name_v1(rows, 0, &name, &error), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(name.data), name.length), "only");
  ASSERT_EQ(tessoradb_rows_release_v1(rows, &error), 0);
}

TEST_F(SqlClassification, RefusalsLeaveTheOutputsCleared) {
  std::uint32_t kind = 9;
  std::uint32_t parameters = 9;
  std::uint64_t rows = 9;

  // There is no output to clear here, so the message is all there is to check.
  EXPECT_EQ(tessoradb_database_statement_kind_v1(database, text_slice("SELECT 1"), nullptr, &error),
            1);
  EXPECT_EQ(take_reported(error).message, "statement kind output is null");

  // One missing output fails the call, yet the other one, which was given, still goes from 9 to 0.
  EXPECT_EQ(tessoradb_database_statement_info_v1(database, text_slice("SELECT 1"), &kind, nullptr,
                                                 &error),
            1);
  EXPECT_EQ(take_reported(error).message, "statement metadata output is null");
  EXPECT_EQ(kind, 0u);

  // Set again because the call before cleared it; otherwise the 0 below would prove nothing.
  kind = 9;
  EXPECT_EQ(tessoradb_connection_statement_metadata_v1(connection, text_slice("SELECT 1"), &kind,
                                                       &parameters, nullptr, &error),
            1);
  EXPECT_EQ(take_reported(error).message, "statement metadata output is null");
  EXPECT_EQ(kind, 0u);
  EXPECT_EQ(parameters, 0u);

  // COMMIT gets the same code as BEGIN although no transaction is open, so the refusal goes by the
  // text and not by the state of the database.
  for (const std::string_view control : {"BEGIN", "COMMIT"}) {
    kind = 9;
    EXPECT_EQ(tessoradb_database_statement_metadata_v1(database, text_slice(control), &kind,
                                                       &parameters, &rows, &error),
              1);
    EXPECT_EQ(take_reported(error).code, "transaction_control_sql");
    EXPECT_EQ(rows, 0u);
  }

  // The byte 0xff occurs nowhere in valid UTF-8. The slice is built by hand with a length of 1, so
  // this byte is the whole text.
  TessoraDbSliceV1 broken{reinterpret_cast<const std::uint8_t*>("\xff"), 1};
  EXPECT_EQ(tessoradb_database_statement_kind_v1(database, broken, &kind, &error), 1);
  EXPECT_EQ(take_reported(error).code, "invalid_argument");

  // While the database has a transaction open, its SQL is classified through the transaction.
  std::uint64_t transaction = 0;
  ASSERT_EQ(tessoradb_database_transaction_begin_v1(database, 1, &transaction, &error), 0);
  EXPECT_EQ(tessoradb_database_statement_kind_v1(database, text_slice("SELECT 1"), &kind, &error),
            1);
  auto reported = take_reported(error);
  EXPECT_EQ(reported.code, "invalid_state");
  EXPECT_EQ(reported.message, "database has an active transaction");
  ASSERT_EQ(tessoradb_transaction_rollback_v1(transaction, &error), 0);
  ASSERT_EQ(tessoradb_transaction_release_v1(transaction, &error), 0);

  // Closed but not released: the handle is still found, and the answer is therefore that the
  // connection is closed, not that the handle is invalid.
  ASSERT_EQ(tessoradb_connection_close_v1(connection, &error), 0);
  EXPECT_EQ(
      tessoradb_connection_statement_kind_v1(connection, text_slice("SELECT 1"), &kind, &error), 1);
  reported = take_reported(error);
  EXPECT_EQ(reported.code, "connection_closed");
  EXPECT_EQ(reported.message, "connection is closed");
}

// The four members of a transaction, on a database's transaction and on a
// connection's: they classify on the owner's connection while the owner
// itself refuses, and only while the transaction is open.
TEST_F(SqlClassification, TransactionMembersClassifyOnTheirOwnersConnection) {
  // Pairs an owner's handle with its own functions, so that one loop body serves both. The word
  // labels the trace and also starts the expected refusal, as in "connection has an active
  // transaction".
  struct Owner {
    const char* word;
    std::uint64_t handle;
    int (*begin)(std::uint64_t, std::uint32_t, std::uint64_t*, TessoraDbErrorV1*);
    int (*own_kind)(std::uint64_t, TessoraDbSliceV1, std::uint32_t*, TessoraDbErrorV1*);
  };
  const Owner owners[] = {
      {"database", database, tessoradb_database_transaction_begin_v1,
       tessoradb_database_statement_kind_v1},
      {"connection", connection, tessoradb_connection_transaction_begin_v1,
       tessoradb_connection_statement_kind_v1},
  };
  for (const Owner& owner : owners) {
    SCOPED_TRACE(owner.word);
    std::uint64_t transaction = 0;
    ASSERT_EQ(owner.begin(owner.handle, TESSORADB_TRANSACTION_IMMEDIATE_V1, &transaction, &error),
              0)
        << take_reported(error).message;
    std::uint32_t kind = 9;
    std::uint32_t parameters = 9;
    std::uint64_t rows = 0;
    TessoraDbStatementAdmissionV1 admission;

    EXPECT_EQ(owner.own_kind(owner.handle, text_slice("SELECT 1"), &kind, &error), 1);
    EXPECT_EQ(take_reported(error).message, std::string(owner.word) + " has an active transaction");

    // The text the owner has just refused is accepted through its transaction.
    ASSERT_EQ(
        tessoradb_transaction_statement_kind_v1(transaction, text_slice("SELECT 1"), &kind, &error),
        0)
        << take_reported(error).message;
    EXPECT_EQ(kind, 1u);
    ASSERT_EQ(tessoradb_transaction_statement_kind_v1(
                  transaction, text_slice("PRAGMA user_version = 5"), &kind, &error),
              0);
    EXPECT_EQ(kind, 2u);
    ASSERT_EQ(tessoradb_transaction_statement_info_v1(transaction, text_slice("SELECT ?1 + ?2"),
                                                      &kind, &parameters, &error),
              0);
    EXPECT_EQ(kind, 1u);
    EXPECT_EQ(parameters, 2u);
    ASSERT_EQ(
        tessoradb_transaction_statement_metadata_v1(
            transaction, text_slice("SELECT 1 AS a, 2 AS b"), &kind, &parameters, &rows, &error),
        0);
    std::uint64_t count = 9;
    ASSERT_EQ(tessoradb_rows_row_count_v1(rows, &count, &error), 0);
    EXPECT_EQ(count, 0u);
    TessoraDbSliceV1 name{};
    ASSERT_EQ(tessoradb_rows_column_name_v1(rows, 1, &name, &error), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(name.data), name.length), "b");
    // The rows handle is separate from the transaction and is released on its own while the
    // transaction goes on.
    ASSERT_EQ(tessoradb_rows_release_v1(rows, &error), 0);
    ASSERT_EQ(tessoradb_transaction_statement_admission_v1(transaction,
                                                           text_slice("ATTACH ':memory:' AS other"),
                                                           &admission, sizeof admission, &error),
              0);
    EXPECT_EQ(admission.kind, 2u);
    EXPECT_EQ(admission.intent, 2u);
    EXPECT_EQ(admission.parameter_count, 0u);
    // Reuses the record from ATTACH: kind, intent and count must go from 2, 2, 0 to 1, 1, 1.
    ASSERT_EQ(tessoradb_transaction_statement_admission_v1(transaction, text_slice("SELECT ?1"),
                                                           &admission, sizeof admission, &error),
              0);
    EXPECT_EQ(admission.kind, 1u);
    EXPECT_EQ(admission.intent, 1u);
    EXPECT_EQ(admission.parameter_count, 1u);

    // Transaction control is refused by every member, and the transaction
    // stays open through all of it.
    const auto control = text_slice("COMMIT");
    EXPECT_EQ(tessoradb_transaction_statement_kind_v1(transaction, control, &kind, &error), 1);
    EXPECT_EQ(take_reported(error).code, "transaction_control_sql");
    EXPECT_EQ(
        tessoradb_transaction_statement_info_v1(transaction, control, &kind, &parameters, &error),
        1);
    EXPECT_EQ(take_reported(error).code, "transaction_control_sql");
    EXPECT_EQ(tessoradb_transaction_statement_metadata_v1(transaction, control, &kind, &parameters,
                                                          &rows, &error),
              1);
    EXPECT_EQ(take_reported(error).code, "transaction_control_sql");
    // rows still held the number of the handle released above, so the 0 shows that the refused
    // call cleared it.
    EXPECT_EQ(rows, 0u);
    EXPECT_EQ(tessoradb_transaction_statement_admission_v1(transaction, control, &admission,
                                                           sizeof admission, &error),
              1);
    EXPECT_EQ(take_reported(error).code, "transaction_control_sql");
    std::uint32_t state = 0;
    ASSERT_EQ(tessoradb_transaction_state_v1(transaction, &state, &error), 0);
    // 1 is the state of an open transaction: the four refused COMMIT texts have ended nothing.
    EXPECT_EQ(state, 1u);

    ASSERT_EQ(tessoradb_transaction_commit_v1(transaction, &error), 0)
        << take_reported(error).message;
    // Asked after the commit and before the release, which shows that ending the transaction is
    // enough to free its owner.
    ASSERT_EQ(owner.own_kind(owner.handle, text_slice("SELECT 1"), &kind, &error), 0);
    ASSERT_EQ(tessoradb_transaction_release_v1(transaction, &error), 0);
  }
}

// A transaction no longer open is refused by every member, each output left
// cleared; a released one is no longer found.
TEST_F(SqlClassification, TransactionMembersRefuseAFinishedTransaction) {
  std::uint64_t committed = 0;
  // Ended but kept unreleased, like rolled_back and ended below, so that the handle is still found
  // when the cases use it. The last loop releases these three.
  ASSERT_EQ(tessoradb_database_transaction_begin_v1(database, 1, &committed, &error), 0);
  ASSERT_EQ(tessoradb_transaction_commit_v1(committed, &error), 0);
  std::uint64_t rolled_back = 0;
  ASSERT_EQ(tessoradb_connection_transaction_begin_v1(connection, 3, &rolled_back, &error), 0);
  ASSERT_EQ(tessoradb_transaction_rollback_v1(rolled_back, &error), 0);
  std::uint64_t released = 0;
  ASSERT_EQ(tessoradb_database_transaction_begin_v1(database, 1, &released, &error), 0);
  // Released while open, without a commit or a rollback. The statements below run on the same
  // database, so this release has to free it too.
  ASSERT_EQ(tessoradb_transaction_release_v1(released, &error), 0);
  // One that SQLite rolled back by itself.
  TessoraDbExecuteResultV1 result;
  // Run on the database outside a transaction, so the table and the trigger are there to stay when
  // the trigger later rolls a transaction back.
  for (const std::string_view statement :
       {"CREATE TABLE t(v)",
        "CREATE TRIGGER refuse BEFORE INSERT ON t BEGIN SELECT RAISE(ROLLBACK, 'x'); END"}) {
    ASSERT_EQ(tessoradb_database_execute_v1(database, text_slice(statement), nullptr, &result,
                                            sizeof result, &error),
              0)
        << take_reported(error).message;
  }
  std::uint64_t ended = 0;
  ASSERT_EQ(tessoradb_database_transaction_begin_v1(database, 1, &ended, &error), 0);
  // The insert fires the trigger, and RAISE(ROLLBACK) undoes the whole transaction, not just the
  // statement. The handle is left with no SQLite transaction beneath it.
  ASSERT_EQ(tessoradb_transaction_execute_v1(ended, text_slice("INSERT INTO t VALUES (1)"), nullptr,
                                             &result, sizeof result, &error),
            1);
  // What the trigger reported is not under test, so the record is emptied for the cases below.
  tessoradb_error_release_v1(&error);

  struct Case {
    const char* what;
    std::uint64_t transaction;
    const char* message;
    const char* code;
  };
  // The first three handles are found and refused for their state. The last two fail as arguments,
  // one because it was released and one because it is 0.
  const Case cases[] = {
      {"committed", committed, "SQLite has ended the transaction", "invalid_state"},
      {"rolled back", rolled_back, "SQLite has ended the transaction", "invalid_state"},
      {"ended by SQLite", ended, "SQLite has ended the transaction", "invalid_state"},
      {"released", released, "transaction handle is invalid or released", "invalid_argument"},
      {"zero", 0, "transaction handle must be nonzero", "invalid_argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Takes the return code as its argument, so the call has finished and filled the shared error
    // before the body reads it.
    auto expect_refused = [&](int rc) {
      EXPECT_EQ(rc, 1);
      const auto reported = take_reported(error);
      EXPECT_EQ(reported.message, c.message);
      EXPECT_EQ(reported.code, c.code);
      // The class is the same for all five cases, although their codes differ.
      EXPECT_EQ(reported.error_class, 1u);
    };
    std::uint32_t kind = 9;
    std::uint32_t parameters = 9;
    std::uint64_t rows = 9;
    expect_refused(tessoradb_transaction_statement_kind_v1(c.transaction, text_slice("SELECT 1"),
                                                           &kind, &error));
    EXPECT_EQ(kind, 0u);
    // kind was cleared by the call before and is set again, so that the next 0 counts. parameters
    // still has its first 9 at this point.
    kind = 9;
    expect_refused(tessoradb_transaction_statement_info_v1(c.transaction, text_slice("SELECT 1"),
                                                           &kind, &parameters, &error));
    EXPECT_EQ(kind, 0u);
    EXPECT_EQ(parameters, 0u);
    kind = 9;
    parameters = 9;
    expect_refused(tessoradb_transaction_statement_metadata_v1(
        c.transaction, text_slice("SELECT 1"), &kind, &parameters, &rows, &error));
    EXPECT_EQ(kind, 0u);
    EXPECT_EQ(parameters, 0u);
    EXPECT_EQ(rows, 0u);
    TessoraDbStatementAdmissionV1 admission{7, 7, 7, 7};
    expect_refused(tessoradb_transaction_statement_admission_v1(
        c.transaction, text_slice("SELECT 1"), &admission, sizeof admission, &error));
    // With the right size, a refused call still writes the size, 16, and zeroes the rest. This
    // differs from a wrong size, which leaves the 7s in place.
    EXPECT_EQ(admission.size, 16u);
    EXPECT_EQ(admission.kind, 0u);
    EXPECT_EQ(admission.intent, 0u);
    EXPECT_EQ(admission.parameter_count, 0u);
  }
  // The owner is free again.
  std::uint32_t kind = 0;
  EXPECT_EQ(tessoradb_database_statement_kind_v1(database, text_slice("SELECT 1"), &kind, &error),
            0);
  // The handle in released is left out, as it was given up before the cases ran.
  for (const std::uint64_t transaction : {committed, rolled_back, ended}) {
    ASSERT_EQ(tessoradb_transaction_release_v1(transaction, &error), 0);
  }
}

}  // namespace
}  // namespace tessoradb::app::abi
