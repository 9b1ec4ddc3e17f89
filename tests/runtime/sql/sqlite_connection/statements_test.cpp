/*
 * Tests running statements on one connection: how text is split and refused, how values are bound
 * and read back, and what is recorded about each run. Inside a transaction, executed statements
 * are kept prepared for repeated texts, and several tests check that this never shows, whether
 * through schema changes, authorizers, rowids or query plans. The raw list of SQLite's live
 * statements shows how many are kept. Further tests cover encoding rows while stepping, managed
 * transactions, and checks that run between binding and the first step.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/sql/sqlite_connection/connection_fixture.hpp"

namespace tessoradb::runtime {
namespace {

class Statements : public ConnectionFixture {
 protected:
  void SetUp() override { run(connection_, "CREATE TABLE t(id INTEGER PRIMARY KEY, v)"); }

  SqliteConnection connection_ = open();
};

TEST_F(Statements, ExactlyOneStatementPerCall) {
  struct Case {
    std::string sql;
    ErrorKind kind;
    std::string message;  // empty: the statement runs
  };
  // An empty message marks a text that must run, and its kind is then unused. Trailing comments
  // and extra semicolons are allowed after the statement, a second statement is not. The length 9
  // in the NUL case counts the eight characters of SELECT 1 and the NUL itself, which a plain
  // literal would lose.
  const std::vector<Case> cases = {
      {"SELECT 1;  -- trailing", ErrorKind::ContractViolation, ""},
      {"SELECT 1 /* c */ ;;\n", ErrorKind::ContractViolation, ""},
      {"SELECT 1; SELECT 2", ErrorKind::ContractViolation,
       "execute accepts exactly one SQL statement"},
      // "/*" at the very end is no comment, for SQLite either.
      {"SELECT 1; /*", ErrorKind::ContractViolation, "execute accepts exactly one SQL statement"},
      {"SELECT 1; /* */", ErrorKind::ContractViolation, ""},
      {"", ErrorKind::ContractViolation, "execute requires exactly one SQL statement"},
      {"  -- only a comment", ErrorKind::ContractViolation,
       "execute requires exactly one SQL statement"},
      {std::string("SELECT 1\0", 9), ErrorKind::ContractViolation,
       "SQL must not contain an embedded NUL byte"},
      {"SELECT * FROM missing", ErrorKind::Sqlite,
       "prepare SQLite statement failed with SQLite code 1: no such table: missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    Result<SqliteRows> rows = connection_.execute(c.sql, SqliteBindings());
    if (c.message.empty() && c.kind == ErrorKind::ContractViolation) {
      TDB_ASSERT_OK(rows);
      continue;
    }
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().kind(), c.kind);
    if (!c.message.empty()) {
      EXPECT_EQ(rows.error().message(), c.message);
    }
  }
  // Whatever was refused was finalized.
  EXPECT_EQ(sqlite3_next_stmt(connection_.handle(), nullptr), nullptr);
}

// Inside a transaction an executed statement is kept prepared and run again
// for the same text; every step below must look as if it had been prepared
// anew: the schema changes of the transaction, a savepoint rolled back over
// them and a new authorizer all take effect, bindings are the call's own,
// and nothing kept outlives the transaction or blocks a close.
TEST_F(Statements, RepeatedTextsInATransactionRunAsIfPreparedAnew) {
  const SqliteBindings none;
  // The rows are always compared, so a step without any expects an empty result. The columns are
  // compared only when the step names some.
  struct Step {
    std::string sql;
    SqliteBindings bindings;
    std::string error;  // empty: succeeds
    std::vector<SqliteRow> rows = {};
    std::vector<std::string> columns = {};
  };
  // The text begins with "prepare": a kept statement whose table has gone must fail just as a new
  // one would, not with some error from stepping.
  const std::string no_table = "prepare SQLite statement failed with SQLite code 1: no such table: ";
  struct Scenario {
    std::string what;
    std::vector<Step> steps;
  };
  // Each scenario closes its own transaction and leaves the schema as it found it, because all of
  // them share one connection. The one that commits table z drops it again before its second
  // transaction.
  const std::vector<Scenario> scenarios = {
      {"bindings are the call's own",
       {{"BEGIN", none, ""},
        {"SELECT ?1", SqliteBindings::positional({text("a")}), "", {{text("a")}}},
        {"SELECT ?1", SqliteBindings::positional({text("b")}), "", {{text("b")}}},
        {"SELECT ?1", SqliteBindings::positional({integer(1), integer(2)}),
         "SQLite statement requires 1 positional bindings, received 2"},
        {"SELECT ?1", SqliteBindings::positional({integer(3)}), "", {{integer(3)}}},
        {"COMMIT", none, ""}}},
      {"a dropped table",
       {{"BEGIN", none, ""},
        {"CREATE TABLE x(a)", none, ""},
        {"INSERT INTO x VALUES (1)", none, ""},
        {"INSERT INTO x VALUES (1)", none, ""},
        {"DROP TABLE x", none, ""},
        {"INSERT INTO x VALUES (1)", none, no_table + "x"},
        {"ROLLBACK", none, ""}}},
      {"a savepoint rolled back over a new table",
       {{"BEGIN", none, ""},
        {"SAVEPOINT s", none, ""},
        {"CREATE TABLE y(a)", none, ""},
        {"INSERT INTO y VALUES (1)", none, ""},
        {"SELECT count(*) FROM y", none, "", {{integer(1)}}},
        {"ROLLBACK TO s", none, ""},
        {"SELECT count(*) FROM y", none, no_table + "y"},
        {"ROLLBACK", none, ""}}},
      {"an added column",
       {{"BEGIN", none, ""},
        {"SELECT * FROM t", none, "", {}, {"id", "v"}},
        {"ALTER TABLE t ADD COLUMN w", none, ""},
        {"SELECT * FROM t", none, "", {}, {"id", "v", "w"}},
        {"ROLLBACK", none, ""}}},
      {"a committed transaction",
       {{"BEGIN", none, ""},
        {"CREATE TABLE z(a)", none, ""},
        {"INSERT INTO z VALUES (1)", none, ""},
        {"COMMIT", none, ""},
        {"DROP TABLE z", none, ""},
        {"BEGIN", none, ""},
        {"INSERT INTO z VALUES (1)", none, no_table + "z"},
        {"ROLLBACK", none, ""}}},
  };
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.what);
    for (const Step& step : scenario.steps) {
      SCOPED_TRACE(step.sql);
      Result<SqliteRows> rows = connection_.execute(step.sql, step.bindings);
      // A step expected to fail does not end the scenario. The transaction stays open after these
      // errors, and the steps that follow depend on it.
      if (!step.error.empty()) {
        ASSERT_FALSE(rows);
        EXPECT_EQ(rows.error().message(), step.error);
        continue;
      }
      ASSERT_TRUE(rows) << rows.error().debug_string();
      EXPECT_EQ(rows->rows, step.rows);
      if (!step.columns.empty()) {
        EXPECT_EQ(rows->columns, step.columns);
      }
    }
    // Nothing is kept once the transaction is over.
    run(connection_, "SELECT 1");
    EXPECT_EQ(sqlite3_next_stmt(connection_.handle(), nullptr), nullptr);
  }

  // Rowids of repeated INSERTs; then an authorizer installed mid-transaction
  // is asked again.
  run(connection_, "BEGIN");
  // Table t is still empty here, so the rowids run 1, 2, 3 and match the values bound. From the
  // second round on the text is a repeated one.
  for (std::int64_t expected = 1; expected <= 3; ++expected) {
    run(connection_, "INSERT INTO t(v) VALUES (?)", SqliteBindings::positional({integer(expected)}));
    EXPECT_EQ(connection_.last_insert().value(), std::optional<std::int64_t>(expected));
  }
  // SQLite consults an authorizer only while preparing. If the kept INSERT were simply run again,
  // this one would never be asked; the error from prepare shows that it was.
  TDB_ASSERT_OK(connection_.set_authorizer([](const SqliteAuthorizerRequest& request) {
    return request.action == SQLITE_INSERT ? SqliteAuthorizerDecision::Deny
                                           : SqliteAuthorizerDecision::Allow;
  }));
  TDB_ASSERT_ERROR(connection_.execute("INSERT INTO t(v) VALUES (?)",
                                       SqliteBindings::positional({integer(4)})),
                   ErrorKind::Sqlite,
                   "prepare SQLite statement failed with SQLite code 23: not authorized");
  TDB_ASSERT_OK(connection_.set_authorizer(SqliteAuthorizer()));
  // Run twice after the authorizer is removed, so that a kept statement exists when close is
  // called in the open transaction.
  run(connection_, "INSERT INTO t(v) VALUES (?)", SqliteBindings::positional({integer(5)}));
  run(connection_, "INSERT INTO t(v) VALUES (?)", SqliteBindings::positional({integer(6)}));
  // Statements kept in an open transaction do not stop a close.
  TDB_ASSERT_OK(connection_.close());
}

// The kept statements stay bounded, oldest out first, however often the
// newest is run again; a failure of one taken out of them leaves none kept
// and the text still runs.
TEST_F(Statements, KeptStatementsStayBoundedWhenTheNewestRunsAgain) {
  // Counts every statement SQLite holds for the handle by walking its list, so it sees kept ones
  // and leaked ones alike.
  const auto live = [this] {
    std::size_t count = 0;
    for (sqlite3_stmt* at = sqlite3_next_stmt(connection_.handle(), nullptr); at != nullptr;
         at = sqlite3_next_stmt(connection_.handle(), at)) {
      ++count;
    }
    return count;
  };
  // Each n gives a different text and so a statement of its own, while ?1 lets the bound value
  // change between runs of the same text.
  const auto select = [](int n) { return "SELECT " + std::to_string(n) + ", ?1"; };
  const auto expect_rows = [this](const std::string& sql, std::int64_t first, std::int64_t bound) {
    Result<SqliteRows> rows =
        connection_.execute(sql, SqliteBindings::positional({integer(bound)}));
    ASSERT_TRUE(rows) << rows.error().debug_string();
    EXPECT_EQ(rows->rows, (std::vector<SqliteRow>{{integer(first), integer(bound)}}));
  };
  run(connection_, "BEGIN");
  // Running each text three times must add one statement, not three. The count grows to 16 at n =
  // 15; at n = 16 the statement for 0 leaves and the count stays at 16.
  for (int n = 0; n < 20; ++n) {
    SCOPED_TRACE(n);
    for (int again = 0; again < 3; ++again) expect_rows(select(n), n, again);
    EXPECT_EQ(live(), static_cast<std::size_t>(std::min(n + 1, 16)));
  }
  // The oldest went first: 4..19 are kept, 0 is prepared anew in place of 4.
  expect_rows(select(0), 0, 7);
  EXPECT_EQ(live(), 16u);
  // Both texts are among the kept ones now, so running them changes no count.
  expect_rows(select(5), 5, 8);
  expect_rows(select(0), 0, 9);
  EXPECT_EQ(live(), 16u);
  // One value too many makes the binding fail on a statement that came out of the kept ones. All
  // of them are dropped then, hence the count of 0.
  TDB_ASSERT_ERROR(
      connection_.execute(select(0), SqliteBindings::positional({integer(1), integer(2)})),
      ErrorKind::InvalidArgument, "SQLite statement requires 1 positional bindings, received 2");
  EXPECT_EQ(live(), 0u);
  // The first run prepares the text anew and keeps it, the second uses it again, so one statement
  // is live.
  expect_rows(select(0), 0, 10);
  expect_rows(select(0), 0, 11);
  EXPECT_EQ(live(), 1u);
  run(connection_, "COMMIT");
}

TEST_F(Statements, BindingsByPositionAndByName) {
  using Named = SqliteBindings::Named;
  struct Case {
    std::string sql;
    SqliteBindings bindings;
    ErrorKind kind;
    std::string message;  // empty: succeeds
  };
  // A name may be given with or without its prefix, but not both ways at once. The value a serves
  // :a and $a, which are two parameters to SQLite. Values left over, names missing and parameters
  // without a name are each refused. Positional values are counted against parameters, not against
  // question marks: ?1 written twice needs one value.
  const std::vector<Case> cases = {
      {"SELECT :id", SqliteBindings::named(Named{{"id", integer(1)}}), ErrorKind::InvalidArgument,
       ""},
      {"SELECT :id", SqliteBindings::named(Named{{":id", integer(1)}}), ErrorKind::InvalidArgument,
       ""},
      {"SELECT :a, $a", SqliteBindings::named(Named{{"a", integer(1)}}), ErrorKind::InvalidArgument,
       ""},
      {"SELECT :id", SqliteBindings::named(Named{{"id", integer(1)}, {":id", integer(2)}}),
       ErrorKind::InvalidArgument, "named binding :id is supplied with and without its prefix"},
      {"SELECT :id", SqliteBindings::named(Named{{"id", integer(1)}, {"x", integer(2)}}),
       ErrorKind::InvalidArgument, "named bindings contain unused values"},
      {"SELECT :id", SqliteBindings::named(Named{{"other", integer(1)}}),
       ErrorKind::InvalidArgument, "missing named binding :id"},
      {"SELECT ?", SqliteBindings::named(Named{{"id", integer(1)}}), ErrorKind::InvalidArgument,
       "named bindings require every SQL parameter to have a name"},
      {"SELECT ?, ?", SqliteBindings::positional({integer(1)}), ErrorKind::InvalidArgument,
       "SQLite statement requires 2 positional bindings, received 1"},
      {"SELECT ?", SqliteBindings::positional({integer(1), integer(2)}), ErrorKind::InvalidArgument,
       "SQLite statement requires 1 positional bindings, received 2"},
      {"SELECT ?1, ?1", SqliteBindings::positional({integer(1)}), ErrorKind::InvalidArgument, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    Result<SqliteRows> rows = connection_.execute(c.sql, c.bindings);
    if (c.message.empty()) {
      TDB_ASSERT_OK(rows);
    } else {
      TDB_ASSERT_ERROR(rows, c.kind, c.message);
      // Refused before any step.
      EXPECT_FALSE(connection_.stepped());
    }
  }
}

TEST_F(Statements, ValuesRoundTripByStorageClass) {
  // The empty text and the empty blob are here because SQLite binds NULL when it is given a null
  // data pointer, which an empty container may well have.
  const std::vector<SqliteValue> values = {
      SqliteValue::null(),
      integer(-7),
      SqliteValue::real(2.5),
      text(""),
      text("h\xC3\xA9llo"),
      SqliteValue::blob({}),
      SqliteValue::blob({0, 1, 255}),
      SqliteValue::boolean(true),
  };
  // Equal to the input except at the end: SQLite has no boolean storage class, so true comes back
  // as the integer 1.
  const std::vector<SqliteValue> expected = {
      SqliteValue::null(),  integer(-7),           SqliteValue::real(2.5),         text(""),
      text("h\xC3\xA9llo"), SqliteValue::blob({}), SqliteValue::blob({0, 1, 255}), integer(1),
  };
  for (std::size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(i);
    SqliteRows rows =
        run(connection_, "SELECT ?1, typeof(?1)", SqliteBindings::positional({values[i]}));
    ASSERT_EQ(rows.rows.size(), 1u);
    EXPECT_EQ(rows.rows[0][0], expected[i]);
  }
  // An empty blob is a zero-length blob, never NULL.
  EXPECT_EQ(
      run(connection_, "SELECT typeof(?)", SqliteBindings::positional({SqliteValue::blob({})}))
          .rows,
      (std::vector<SqliteRow>{{text("blob")}}));
  // Column names come from the AS aliases, in the order of the select list.
  SqliteRows named = run(connection_, "SELECT 1 AS one, 'x' AS two");
  EXPECT_EQ(named.columns, (std::vector<std::string>{"one", "two"}));
}

// SQLite itself reports no error here. The failure arises when the value is turned into text, so
// it is noted under result conversion and its kind is Integrity.
TEST_F(Statements, InvalidUtf8TextIsAnIntegrityErrorRecordedAsResultConversion) {
  TDB_ASSERT_ERROR(connection_.execute("SELECT CAST(x'ff' AS TEXT)", SqliteBindings()),
                   ErrorKind::Integrity, "SQLite returned invalid UTF-8 text");
  EXPECT_EQ(connection_.uncertainty().description(),
            "result conversion: SQLite returned invalid UTF-8 text");
}

// Rows encoded while SQLite steps are the bytes of the rows read whole,
// at the sizes where values change hands differently (empty, either side of
// 4 KiB, 16 MiB), for a query, an empty result, a write with RETURNING and
// a write without columns; the result then holds the names alone. A text
// SQLite cannot give as UTF-8 fails the statement as it does unencoded.
TEST_F(Statements, RowsEncodedWhileSteppingAreTheRowsReadWhole) {
  std::vector<SqliteValue> values = {SqliteValue::null(), SqliteValue::integer(-3),
                                     SqliteValue::real(0.25)};
  // Adds a text and a blob for each size, giving 13 values with the three above. They are stored
  // under ids 0 to 12: ids 0 to 2 are the null, the integer and the real, and id 12 is the 16 MiB
  // blob.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4095},
                                 std::size_t{4096}, std::size_t{16} << 20}) {
    values.push_back(SqliteValue::text(std::string(size, 'q')));
    std::vector<std::uint8_t> blob(size);
    // The bytes vary with their position and include zeros, so a cut, shifted or NUL-terminated
    // copy would differ.
    for (std::size_t i = 0; i < size; ++i) blob[i] = static_cast<std::uint8_t>(i * 7);
    values.push_back(SqliteValue::blob(std::move(blob)));
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    run(connection_, "INSERT INTO t(id, v) VALUES (?1, ?2)",
        SqliteBindings::positional({SqliteValue::integer(static_cast<std::int64_t>(i)), values[i]}));
  }
  // Every statement runs twice, once per way of reading, so the updates write v back unchanged and
  // give the same rows both times. The id below 0 matches nothing and tests a result with columns
  // but no rows.
  const std::string statements[] = {
      "SELECT id, v, typeof(v) FROM t ORDER BY id",
      "SELECT v AS only FROM t WHERE id = 12",
      "SELECT v FROM t WHERE id < 0",
      "UPDATE t SET v = v WHERE id < 3 RETURNING id, v",
      "UPDATE t SET v = v WHERE id < 3",
  };
  for (const std::string& sql : statements) {
    SCOPED_TRACE(sql);
    Result<SqliteRows> whole = connection_.execute(sql, SqliteBindings());
    TDB_ASSERT_OK(whole);
    RowsEncoder encoder;
    // The encoder takes each row as it is stepped, so the result holds no rows, only the column
    // names that finish needs to complete the encoding.
    Result<SqliteRows> named = connection_.execute_observed(sql, SqliteBindings(), nullptr, &encoder);
    TDB_ASSERT_OK(named);
    EXPECT_TRUE(named->rows.empty());
    EXPECT_EQ(named->columns, whole->columns);
    EXPECT_EQ(encoder.rows(), whole->rows.size());
    auto streamed = encoder.finish(named->columns);
    TDB_ASSERT_OK(streamed);
    auto expected = encode_rows(*whole);
    TDB_ASSERT_OK(expected);
    // Compared as a plain condition, so a mismatch does not print megabytes of bytes.
    EXPECT_TRUE(*streamed == *expected);
  }

  RowsEncoder encoder;
  // The first row is good and has been handed over when the second fails, so the failure comes in
  // the middle of the encoding.
  TDB_ASSERT_ERROR(connection_.execute_observed("SELECT 'ok' UNION ALL SELECT CAST(x'ff' AS TEXT)",
                                                SqliteBindings(), nullptr, &encoder),
                   ErrorKind::Integrity, "SQLite returned invalid UTF-8 text");
  EXPECT_EQ(connection_.uncertainty().description(),
            "result conversion: SQLite returned invalid UTF-8 text");
}

TEST_F(Statements, ReturningCollectsEveryRowAndCommits) {
  SqliteRows rows = run(connection_, "INSERT INTO t(v) VALUES ('a'), ('b') RETURNING id, v");
  EXPECT_EQ(rows.columns, (std::vector<std::string>{"id", "v"}));
  EXPECT_EQ(rows.rows, (std::vector<SqliteRow>{{integer(1), text("a")}, {integer(2), text("b")}}));
  // An INSERT with RETURNING commits only once it has been run to its end. Being out of a
  // transaction shows that it was, and not abandoned after a row.
  Result<bool> open_transaction = connection_.in_transaction();
  TDB_ASSERT_OK(open_transaction);
  EXPECT_FALSE(*open_transaction);
}

// The result is the rowid inserted by the latest statement itself, or nothing. SQLite's own last
// rowid is not enough, because it keeps its old value when a later statement inserts nothing.
TEST_F(Statements, LastInsertFollowsTheInsertsOfTheStatementItself) {
  const auto last_insert = [this] {
    Result<std::optional<std::int64_t>> last = connection_.last_insert();
    EXPECT_TRUE(last.has_value());
    return last ? *last : std::nullopt;
  };
  run(connection_, "INSERT INTO t(v) VALUES ('a')");
  EXPECT_EQ(last_insert(), 1);
  // Deleting the row and inserting the same rowid again still counts.
  run(connection_, "DELETE FROM t");
  EXPECT_EQ(last_insert(), std::nullopt);
  // The rowid is 1 both before and after, so comparing SQLite's value around the statement would
  // miss this insert.
  run(connection_, "INSERT INTO t(id, v) VALUES (1, 'again')");
  EXPECT_EQ(last_insert(), 1);
  run(connection_, "UPDATE t SET v = 'b'");
  EXPECT_EQ(last_insert(), std::nullopt);
  // Row 1 exists, so the INSERT is skipped. Being an INSERT by its text does not count when no row
  // went in.
  run(connection_, "INSERT OR IGNORE INTO t(id, v) VALUES (1, 'ignored')");
  EXPECT_EQ(last_insert(), std::nullopt);

  // A row a trigger inserts, even with the expected rowid, does not count.
  run(connection_, "CREATE VIEW view_of_t AS SELECT v FROM t");
  // The statement names the view, and the trigger does the insert into t. It reuses rowid 1 so
  // that the number alone cannot give it away.
  run(connection_,
      "CREATE TRIGGER tr INSTEAD OF INSERT ON view_of_t BEGIN "
      "DELETE FROM t WHERE id = 1; INSERT INTO t(id, v) VALUES (1, new.v); END");
  run(connection_, "INSERT INTO view_of_t VALUES ('by trigger')");
  EXPECT_EQ(last_insert(), std::nullopt);
  run(connection_, "INSERT INTO t(id, v) VALUES (5, 'c')");
  EXPECT_EQ(last_insert(), 5);

  // A statement run again from the kept ones knows its target as well: each
  // REPLACE after the first writes the very rowid the one before it left.
  run(connection_, "BEGIN");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // In each round after the first, REPLACE deletes row 7 and inserts it again through the kept
    // statement, and the rowid must be reported each time.
    run(connection_, "INSERT OR REPLACE INTO t(id, v) VALUES (7, ?)",
        SqliteBindings::positional({text("replaced")}));
    EXPECT_EQ(last_insert(), 7);
  }
  run(connection_, "COMMIT");
}

TEST_F(Statements, AManagedTransactionCommitsOrRollsBackAsAWhole) {
  // The result comes from the SELECT in the middle, although the UPDATE after it returns no
  // columns. It counts 1 because it sees the insert made before it in the same transaction.
  const std::vector<StatementCall> good = {
      StatementCall("INSERT INTO t(v) VALUES (?)", SqliteBindings::positional({text("a")})),
      StatementCall("SELECT count(*) AS n FROM t", SqliteBindings()),
      StatementCall("UPDATE t SET v = 'b'", SqliteBindings()),
  };
  Result<SqliteRows> rows = connection_.transact(good, TransactionMode::Immediate);
  TDB_ASSERT_OK(rows);
  EXPECT_EQ(rows->columns, (std::vector<std::string>{"n"}));
  EXPECT_EQ(rows->rows, (std::vector<SqliteRow>{{integer(1)}}));

  const std::vector<StatementCall> bad = {
      StatementCall("INSERT INTO t(v) VALUES ('c')", SqliteBindings()),
      StatementCall("INSERT INTO t(id) VALUES (1)", SqliteBindings()),
  };
  // The first insert succeeds and the second collides with row 1 left by the good list. The code
  // 1555 is 19 + 6 * 256, a primary key violation. The count stays at 1, so the first insert was
  // undone too.
  Result<SqliteRows> failed = connection_.transact(bad, TransactionMode::Deferred);
  ASSERT_FALSE(failed);
  EXPECT_EQ(
      failed.error().message(),
      "execute SQLite statement failed with SQLite code 1555: UNIQUE constraint failed: t.id");
  EXPECT_EQ(run(connection_, "SELECT count(*) FROM t").rows,
            (std::vector<SqliteRow>{{integer(1)}}));

  run(connection_, "BEGIN");
  // The call needs to own its transaction. The ROLLBACK after it succeeds, which shows that the
  // caller's transaction was left open by the refusal.
  TDB_ASSERT_ERROR(connection_.transact(good, TransactionMode::Exclusive),
                   ErrorKind::ContractViolation,
                   "managed transact requires SQLite autocommit mode");
  run(connection_, "ROLLBACK");
}

TEST_F(Statements, TheObservationDescribesHowFarTheStatementGot) {
  run(connection_, "INSERT INTO t(id) VALUES (1)");
  run(connection_, "BEGIN");
  ASSERT_FALSE(connection_.execute("INSERT INTO t(id) VALUES (1)", SqliteBindings()));
  // The phase reached comes first, then the primary and extended SQLite codes; 19 is the low byte
  // of 1555. The fourth value says whether the statement was stepped, and the fifth whether it
  // only reads.
  ExecutionObservation expected{ExecutionPhase::Step, 19, 1555, true, false, true};
  EXPECT_EQ(connection_.observation(), expected);
  EXPECT_TRUE(connection_.observation().replayable());
  // The finalize that repeats the step's failure leaves no cleanup note.
  EXPECT_EQ(connection_.uncertainty().description(), std::nullopt);
  EXPECT_TRUE(connection_.bound());
  EXPECT_TRUE(connection_.stepped());

  ASSERT_FALSE(connection_.execute("SELECT ?", SqliteBindings()));
  // The count of bindings is checked before SQLite is asked to bind, so the phase is Bind while
  // both codes are 0.
  expected = ExecutionObservation{ExecutionPhase::Bind, 0, 0, false, true, true};
  EXPECT_EQ(connection_.observation(), expected);
  EXPECT_FALSE(connection_.bound());

  ASSERT_FALSE(connection_.execute("SELECT * FROM missing", SqliteBindings()));
  // Nothing was prepared, so whether the statement only reads is unknown and left empty.
  expected = ExecutionObservation{ExecutionPhase::Prepare, 1, 1, false, std::nullopt, true};
  EXPECT_EQ(connection_.observation(), expected);
  run(connection_, "ROLLBACK");
  expected = ExecutionObservation{ExecutionPhase::Step, 0, 0, true, true, false};
  EXPECT_EQ(connection_.observation(), expected);
}

// Between binding and the first step: asks for the plan (a second prepare)
// and then refuses or lets the statement go on.
class PlanThenDecide final : public BoundStatementCheck {
 public:
  explicit PlanThenDecide(bool refuse) : refuse_(refuse) {}

  // The statement is not needed here. Returning a failure stops execution before the first step,
  // and that failure becomes the result of execute_observed.
  Result<void> after_bind(SqliteConnection& connection, sqlite3_stmt*) override {
    plan = connection.query_plan_details("SELECT v FROM t WHERE id = ?",
                                         SqliteBindings::positional({SqliteValue::integer(1)}));
    if (refuse_) return fail(ErrorKind::ContractViolation, "refused by the host");
    return {};
  }

  std::vector<std::string> plan;

 private:
  bool refuse_;
};

TEST_F(Statements, ACheckBetweenBindingAndSteppingCanRefuseTheStatement) {
  PlanThenDecide refuse(true);
  TDB_ASSERT_ERROR(
      connection_.execute_observed("INSERT INTO t(v) VALUES (1)", SqliteBindings(), &refuse),
      ErrorKind::ContractViolation, "refused by the host");
  EXPECT_EQ(refuse.plan,
            (std::vector<std::string>{"SEARCH t USING INTEGER PRIMARY KEY (rowid=?)"}));
  // The refusal is filed under host, apart from errors of SQLite or of the hooks. The statement
  // counts as bound but not stepped, and the table stays empty.
  EXPECT_EQ(connection_.uncertainty().description(), "host: refused by the host");
  EXPECT_TRUE(connection_.bound());
  EXPECT_FALSE(connection_.stepped());
  EXPECT_EQ(run(connection_, "SELECT count(*) FROM t").rows,
            (std::vector<SqliteRow>{{integer(0)}}));

  PlanThenDecide allow(false);
  TDB_ASSERT_OK(
      connection_.execute_observed("INSERT INTO t(v) VALUES (1)", SqliteBindings(), &allow));
  // The plan query ran in the middle of this INSERT, yet the rowid and the observation must
  // describe the INSERT and not that query.
  Result<std::optional<std::int64_t>> last = connection_.last_insert();
  TDB_ASSERT_OK(last);
  EXPECT_EQ(*last, 1);
  EXPECT_EQ(connection_.observation(),
            (ExecutionObservation{ExecutionPhase::Step, 0, 0, true, false, false}));
}

// Between binding and the first step: the plan of the bound statement
// itself, beside one found by preparing the text anew.
class BoundPlan final : public BoundStatementCheck {
 public:
  // Keeps a view and a reference, not copies, so the text and the bindings must outlive the check.
  BoundPlan(std::string_view sql, const SqliteBindings& bindings) : sql_(sql), bindings_(bindings) {}

  // Both plans are taken at the same moment, under the same schema and values, so a difference can
  // only come from a stale answer for the bound statement.
  Result<void> after_bind(SqliteConnection& connection, sqlite3_stmt* statement) override {
    plan = connection.bound_statement_plan(sql_, bindings_, statement);
    fresh = connection.query_plan_details(sql_, bindings_);
    return {};
  }

  std::vector<std::string> plan;
  std::vector<std::string> fresh;

 private:
  std::string_view sql_;
  const SqliteBindings& bindings_;
};

// A statement the cache hands out again answers with the plan found when it
// last ran: it must be the plan a fresh prepare finds, as the schema
// changes under a transaction's kept statements, and as bound values a
// plan depends on (a LIKE pattern) change from one run to the next.
TEST_F(Statements, ABoundStatementsPlanIsTheOneAFreshPrepareFinds) {
  run(connection_, "CREATE TABLE u(s TEXT)");
  // LIKE ignores case for ASCII letters by default, so SQLite can use an index for it only when
  // the index has the NOCASE collation.
  run(connection_, "CREATE INDEX u_s ON u(s COLLATE NOCASE)");
  const SqliteBindings none;
  const std::string by_value = "SELECT id FROM t WHERE v = ?1";
  const std::string by_pattern = "SELECT s FROM u WHERE s LIKE ?1";
  const SqliteBindings value = SqliteBindings::positional({text("x")});
  // A pattern with a fixed beginning can be looked up as a range in the index. With a leading %
  // there is no such beginning, so the same text needs a different plan.
  const SqliteBindings prefix = SqliteBindings::positional({text("ab%")});
  const SqliteBindings infix = SqliteBindings::positional({text("%ab%")});
  struct Step {
    std::string sql;
    // A reference to the bindings declared above, which have to live as long as the steps.
    const SqliteBindings& bindings;
    std::vector<std::string> plan;  // empty: not planned (BEGIN, DDL)
  };
  const std::vector<std::string> scan = {"SCAN t"};
  const std::vector<std::string> indexed = {"SEARCH t USING COVERING INDEX t_v (v=?)"};
  // Most plans are asked for twice in a row, first for a new statement and then for a kept one.
  // Creating the index must turn the scan into a search, and dropping it must turn it back. The
  // last two runs come after COMMIT, when nothing is kept any more.
  const std::vector<Step> steps = {
      {"BEGIN", none, {}},
      {by_value, value, scan},
      {by_value, value, scan},
      {"CREATE INDEX t_v ON t(v)", none, {}},
      {by_value, value, indexed},
      {by_value, value, indexed},
      {"DROP INDEX t_v", none, {}},
      {by_value, value, scan},
      {by_pattern, prefix, {}},
      {by_pattern, infix, {}},
      {by_pattern, prefix, {}},
      {"COMMIT", none, {}},
      {by_value, value, scan},
      {by_value, value, scan},
  };
  std::vector<std::vector<std::string>> pattern_plans;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.sql);
    BoundPlan check(step.sql, step.bindings);
    TDB_ASSERT_OK(connection_.execute_observed(step.sql, step.bindings, &check));
    EXPECT_EQ(check.plan, check.fresh);
    if (!step.plan.empty()) {
      EXPECT_EQ(check.plan, step.plan);
    }
    // These plans have no expected text in the steps; they are collected to be compared with each
    // other.
    if (step.sql == by_pattern) pattern_plans.push_back(check.plan);
  }
  // The pattern's plan follows the value bound.
  ASSERT_EQ(pattern_plans.size(), 3u);
  // Runs 0 and 2 bind ab% and run 1 binds %ab%. The plan has to change for run 1 and change back
  // for run 2, although the text and the schema stay the same.
  EXPECT_NE(pattern_plans[0], pattern_plans[1]);
  EXPECT_EQ(pattern_plans[0], pattern_plans[2]);
}

}  // namespace
}  // namespace tessoradb::runtime
