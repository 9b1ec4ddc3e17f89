// Captured execution end to end: real SQLite in WAL mode through the WAL VFS
// on the file store. Committed transactions become exactly one local commit
// with a checked recipe; failures keep the bracket and SQLite in step, and
// after each of them another connection of the session can still write.
#include "runtime/sql/captured_execution.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/capture/wal_vfs_fixture.hpp"

namespace tessoradb::runtime::test_wal_vfs {
namespace {

using Variant = StatementOutcome::Variant;

// The fixture opens one WAL connection and creates the table t, so a test starts with at least one
// commit in the outbox and counts new ones from a size it reads first. Statements run through
// execute_captured; the helpers then read the newest commit's recipe, either as outcome variants
// or as SQL texts, and a second connection can be opened to show that the first one left nothing
// held.
class CapturedExecutionTest : public WalSessionTest {
 protected:
  CapturedExecutionTest() {
    connection_.emplace(ok(connect()));
    run("CREATE TABLE t(x INTEGER PRIMARY KEY, y TEXT)");
  }
  ~CapturedExecutionTest() override {
    // The optional can be empty here, since a test may close and reset the connection itself.
    if (connection_) {
      EXPECT_TRUE(connection_->close().has_value());
    }
  }

  SqliteConnection& sql() { return *connection_->sql; }
  RegisteredWalVfs& vfs() { return *connection_->vfs; }
  // A null `on` means the fixture's own connection; another one can be passed to write through a
  // different connection of the same session.
  Result<SqliteRows> execute(const std::string& text, WalConnection* on = nullptr) {
    WalConnection& target = on ? *on : *connection_;
    return execute_captured(*target.sql, *target.vfs, text, no_bindings());
  }
  SqliteRows run(const std::string& text) { return ok(execute(text)); }

  // Only the newest commit is looked at, one variant per recorded statement in recipe order.
  // Calling back() needs a non-empty outbox, which the constructor's CREATE TABLE provides.
  std::vector<Variant> last_outcomes() {
    const std::vector<LocalCommit> commits = outbox();
    std::vector<Variant> variants;
    for (const StatementOutcome& outcome : *commits.back().recipe().outcomes()) {
      variants.push_back(outcome.variant());
    }
    return variants;
  }
  std::vector<std::string> last_statements() {
    const std::vector<LocalCommit> commits = outbox();
    std::vector<std::string> texts;
    for (const Statement& statement : commits.back().recipe().statements()) {
      texts.push_back(statement.sql);
    }
    return texts;
  }

  // Another connection of the session writes: nothing kept WAL mutation
  // ownership or a lock behind.
  void another_connection_writes(const std::string& value) {
    // The commit count is read after connecting, so only the insert is measured. The outbox
    // belongs to the session, which is why a commit of this second connection appears in it. The
    // value is pasted into the SQL text and must not contain a single quote.
    WalConnection other = ok(connect());
    const std::size_t before = outbox().size();
    ok(execute("INSERT INTO t(y) VALUES ('" + value + "')", &other));
    EXPECT_EQ(outbox().size(), before + 1);
    EXPECT_TRUE(other.close().has_value());
  }

  std::optional<WalConnection> connection_;
};

TEST_F(CapturedExecutionTest, AnAutocommitInsertGivesOneCommitEndingInAPhysicalCommit) {
  const std::size_t before = outbox().size();
  const SqliteRows rows = run("INSERT INTO t(y) VALUES ('a')");
  EXPECT_TRUE(rows.rows.empty());
  ASSERT_EQ(outbox().size(), before + 1);
  EXPECT_TRUE(outbox().back().recipe().is_checked());
  // Exactly one outcome: an autocommit statement is recorded alone and is itself what commits.
  EXPECT_EQ(last_outcomes(), std::vector<Variant>{Variant::PhysicalCommit});
  EXPECT_FALSE(vfs().capture().active());

  // A read in autocommit mode commits nothing and leaves the bracket idle.
  EXPECT_EQ(run("SELECT y FROM t").rows.size(), 1u);
  EXPECT_EQ(outbox().size(), before + 1);
  EXPECT_FALSE(vfs().capture().active());
}

TEST_F(CapturedExecutionTest, AFailingStatementInsideATransactionIsRecordedAsObserved) {
  const std::size_t before = outbox().size();
  run("BEGIN");
  // BEGIN leaves the bracket open after its own call returns; the statements up to COMMIT are
  // gathered in it.
  EXPECT_TRUE(vfs().capture().active());
  run("INSERT INTO t(x, y) VALUES (1, 'a')");
  // Code 1555 is SQLite's primary key violation. By default it undoes the failing statement only
  // and leaves the transaction open, so the bracket must stay open too and must not become
  // rollback-only.
  TDB_ASSERT_ERROR(
      execute("INSERT INTO t(x, y) VALUES (1, 'b')"), ErrorKind::Sqlite,
      "execute SQLite statement failed with SQLite code 1555: UNIQUE constraint failed: "
      "t.x");
  EXPECT_FALSE(vfs().capture().status().rollback_only);
  run("INSERT INTO t(x, y) VALUES (2, 'c')");
  run("COMMIT");
  ASSERT_EQ(outbox().size(), before + 1);
  // The failed insert keeps its place in the recipe, between the statements that worked.
  EXPECT_EQ(last_statements(),
            (std::vector<std::string>{"BEGIN", "INSERT INTO t(x, y) VALUES (1, 'a')",
                                      "INSERT INTO t(x, y) VALUES (1, 'b')",
                                      "INSERT INTO t(x, y) VALUES (2, 'c')", "COMMIT"}));
  // The third entry is the failed insert, recorded as Observed like its neighbours; only the
  // COMMIT carries the physical commit.
  EXPECT_EQ(last_outcomes(),
            (std::vector<Variant>{Variant::Observed, Variant::Observed, Variant::Observed,
                                  Variant::Observed, Variant::PhysicalCommit}));
  // Rows 1 and 2 remain, the second insert of key 1 having left nothing.
  EXPECT_EQ(run("SELECT count(*) FROM t").rows[0][0].as_integer(), 2);
}

TEST_F(CapturedExecutionTest, ARefusedCommitRollsBackAndCommitsNothing) {
  const std::size_t before = outbox().size();
  run("BEGIN");
  run("INSERT INTO t(y) VALUES ('lost')");
  // With this mark the COMMIT is refused by the capture, not by SQLite, hence ContractViolation
  // below and not a Sqlite error.
  TDB_ASSERT_OK(vfs().capture().mark_rollback_only());
  TDB_ASSERT_ERROR(execute("COMMIT"), ErrorKind::ContractViolation,
                   "rollback-only transaction cannot commit");
  // SQLite must be back in autocommit mode although the test sent no ROLLBACK. Were its
  // transaction still open with the bracket ended, the two would be out of step for the next
  // statement.
  EXPECT_FALSE(ok(sql().in_transaction()));
  EXPECT_FALSE(vfs().capture().active());
  EXPECT_EQ(outbox().size(), before);
  EXPECT_EQ(run("SELECT count(*) FROM t").rows[0][0].as_integer(), 0);
  another_connection_writes("after refused commit");
}

TEST_F(CapturedExecutionTest, ARollbackEndsTheBracketUncommitted) {
  const std::size_t before = outbox().size();
  run("BEGIN");
  run("INSERT INTO t(y) VALUES ('undone')");
  run("ROLLBACK");
  // The bracket ends together with SQLite's transaction, and what was recorded in it is dropped:
  // the outbox keeps its size.
  EXPECT_FALSE(vfs().capture().active());
  EXPECT_EQ(outbox().size(), before);
  another_connection_writes("after rollback");
}

TEST_F(CapturedExecutionTest, ADisagreeingBracketRefusesEveryStatement) {
  // Opening the bracket by hand while SQLite is in autocommit mode produces the disagreement.
  TDB_ASSERT_OK(vfs().capture().begin());
  TDB_ASSERT_ERROR(execute("INSERT INTO t(y) VALUES ('x')"), ErrorKind::InternalFailure,
                   "SQLite transaction and capture bracket disagree");
  // The refusal comes before the statement is recorded, so the open bracket holds nothing.
  EXPECT_EQ(vfs().capture().status().recorded_statements, 0u);
  // The test opened this bracket without a SQLite transaction, so it also ends it by hand, as
  // uncommitted.
  TDB_ASSERT_OK(vfs().capture().end(false));
}

TEST_F(CapturedExecutionTest, AFailedStatementInAutocommitModeEndsItsBracket) {
  const std::size_t before = outbox().size();
  // The failure comes from preparing the statement, before anything runs. With no transaction
  // open, the bracket must not outlive the call.
  TDB_ASSERT_ERROR(execute("INSERT INTO missing VALUES (1)"), ErrorKind::Sqlite,
                   "prepare SQLite statement failed with SQLite code 1: no such table: missing");
  EXPECT_FALSE(vfs().capture().active());
  EXPECT_EQ(outbox().size(), before);
  another_connection_writes("after failed statement");
}

TEST_F(CapturedExecutionTest, ManagedTransactionsCommitOnceOrRollBack) {
  const std::size_t before = outbox().size();
  // The read stands between two writes on purpose, to show whose rows the whole transaction
  // returns.
  const std::vector<StatementCall> calls{
      StatementCall("INSERT INTO t(x, y) VALUES (1, 'a')", no_bindings()),
      StatementCall("SELECT y FROM t", no_bindings()),
      StatementCall("INSERT INTO t(x, y) VALUES (2, 'b')", no_bindings())};
  const SqliteRows rows = ok(transact_captured(sql(), vfs(), calls, TransactionMode::Immediate));
  // The result is the SELECT's, although an INSERT runs after it. It has one row because key 2 is
  // not inserted until later.
  EXPECT_EQ(rows.columns, std::vector<std::string>{"y"});
  EXPECT_EQ(rows.rows.size(), 1u);
  ASSERT_EQ(outbox().size(), before + 1);
  EXPECT_EQ(last_statements().front(), "BEGIN IMMEDIATE");

  // Key 1 exists since the first transaction, so the second call fails after key 3 went in, and
  // key 3 has to be undone with it.
  const std::vector<StatementCall> failing{
      StatementCall("INSERT INTO t(x, y) VALUES (3, 'c')", no_bindings()),
      StatementCall("INSERT INTO t(x, y) VALUES (1, 'duplicate')", no_bindings())};
  TDB_ASSERT_ERROR(
      transact_captured(sql(), vfs(), failing, TransactionMode::Deferred), ErrorKind::Sqlite,
      "execute SQLite statement failed with SQLite code 1555: UNIQUE constraint failed: "
      "t.x");
  // After the same constraint error, a transaction begun by hand stays open for its caller, but a
  // managed one is rolled back as a whole before the error is returned.
  EXPECT_FALSE(ok(sql().in_transaction()));
  EXPECT_FALSE(vfs().capture().active());
  EXPECT_EQ(outbox().size(), before + 1);

  // An empty list of calls is accepted and gives an empty result.
  EXPECT_TRUE(ok(transact_captured(sql(), vfs(), {}, TransactionMode::Exclusive)).rows.empty());

  // A managed transaction starts its own BEGIN and so is refused inside an open one.
  run("BEGIN");
  TDB_ASSERT_ERROR(transact_captured(sql(), vfs(), calls, TransactionMode::Deferred),
                   ErrorKind::ContractViolation,
                   "managed transact requires SQLite autocommit mode");
  // The refusal left the caller's transaction open: in autocommit mode this rollback would itself
  // fail.
  TDB_ASSERT_OK(rollback_captured(sql(), vfs()));
  EXPECT_FALSE(vfs().capture().active());
  // Keys 1 and 2 of the first transaction are all that is left.
  EXPECT_EQ(run("SELECT count(*) FROM t").rows[0][0].as_integer(), 2);
  another_connection_writes("after managed transactions");
}

TEST_F(CapturedExecutionTest, CapturedRollbackInAutocommitModeReportsSqlitesRefusal) {
  // SQLite reports an error for a ROLLBACK without a transaction, and that error is passed on. The
  // bracket must still end idle and without the rollback-only mark, so that later statements are
  // not affected.
  const auto rolled_back = rollback_captured(sql(), vfs());
  ASSERT_FALSE(rolled_back.has_value());
  EXPECT_EQ(rolled_back.error().kind(), ErrorKind::Sqlite);
  EXPECT_FALSE(vfs().capture().active());
  EXPECT_FALSE(vfs().capture().status().rollback_only);
}

TEST_F(CapturedExecutionTest, AMetadataQueryLeavesNoTraceInTheNextRecipe) {
  const SqliteStatementInfo info = ok(statement_info_captured(sql(), vfs(), "SELECT y FROM t"));
  (void)info;
  EXPECT_TRUE(ok(statement_readonly_captured(sql(), vfs(), "SELECT y FROM t", no_bindings())));
  EXPECT_FALSE(vfs().capture().active());
  run("BEGIN");
  // Asked inside a transaction, the question prepares the INSERT of 'm' without running it. The
  // recipe below goes straight from BEGIN to 'n', so a successful inquiry is not recorded either.
  EXPECT_FALSE(ok(
      statement_readonly_captured(sql(), vfs(), "INSERT INTO t(y) VALUES ('m')", no_bindings())));
  run("INSERT INTO t(y) VALUES ('n')");
  run("COMMIT");
  EXPECT_EQ(last_statements(),
            (std::vector<std::string>{"BEGIN", "INSERT INTO t(y) VALUES ('n')", "COMMIT"}));

  // A preparation that fails inside a transaction stays in the recipe.
  run("BEGIN");
  TDB_ASSERT_ERROR(statement_info_captured(sql(), vfs(), "SELECT * FROM missing"),
                   ErrorKind::Sqlite,
                   "prepare SQLite statement failed with SQLite code 1: no such table: missing");
  // A failed preparation does not doom the transaction; the insert and the COMMIT that follow
  // still go through.
  EXPECT_FALSE(vfs().capture().status().rollback_only);
  run("INSERT INTO t(y) VALUES ('o')");
  run("COMMIT");
  EXPECT_EQ(last_statements(),
            (std::vector<std::string>{"BEGIN", "SELECT * FROM missing",
                                      "INSERT INTO t(y) VALUES ('o')", "COMMIT"}));
  // Index 0 is BEGIN, so index 1 is the failed inquiry. Unlike a failed execution, which is
  // Observed, it is marked NonReplayable and carries a reason naming the statement and SQLite's
  // error.
  EXPECT_EQ(last_outcomes()[1], Variant::NonReplayable);
  EXPECT_EQ(outbox().back().recipe().outcomes().value()[1].reason(),
            "metadata preparation for \"SELECT * FROM missing\" failed: prepare SQLite statement "
            "failed with SQLite code 1: no such table: missing");
}

TEST_F(CapturedExecutionTest, EveryRowIsReadBackAfterCloseAndReopen) {
  run("INSERT INTO t(y) VALUES ('one')");
  const std::vector<StatementCall> calls{
      StatementCall("INSERT INTO t(y) VALUES ('two')", no_bindings()),
      StatementCall("INSERT INTO t(y) VALUES ('three')", no_bindings())};
  ok(transact_captured(sql(), vfs(), calls, TransactionMode::Deferred));
  // The connection is closed and dropped before the session under it is reopened.
  ASSERT_TRUE(connection_->close().has_value());
  connection_.reset();
  reopen_session();
  // Connecting again does not go through the fixture's constructor, so no table is created here:
  // both t and its rows must come from what was stored.
  connection_.emplace(ok(connect()));
  // Keys are handed out in ascending order, so ordering by x gives the order of insertion: 'one'
  // first and 'three' last.
  const SqliteRows rows = run("SELECT y FROM t ORDER BY x");
  ASSERT_EQ(rows.rows.size(), 3u);
  EXPECT_EQ(rows.rows[0][0].as_text(), "one");
  EXPECT_EQ(rows.rows[2][0].as_text(), "three");
}

// Statements of one transaction are recorded one after another through a
// buffer the thread keeps: each entry must hold its own bindings' encoding,
// whatever shape or size the bindings before it had.
TEST_F(CapturedExecutionTest, EachRecordedStatementHoldsItsOwnBindings) {
  using Named = SqliteBindings::Named;
  // The longest encoding comes first, so that bytes of it left in the buffer would show up in the
  // shorter entries after it.
  const std::string large(5000, 'x');
  // The bindings differ in kind as well as in length: long text, an integer with a null, a named
  // value, an empty blob, none at all, and a real.
  const std::vector<StatementCall> calls{
      StatementCall("INSERT INTO t(y) VALUES (?1)",
                    SqliteBindings::positional({SqliteValue::text(large)})),
      StatementCall("INSERT INTO t(x, y) VALUES (?1, ?2)",
                    SqliteBindings::positional({SqliteValue::integer(7), SqliteValue::null()})),
      StatementCall("INSERT INTO t(y) VALUES (:y)",
                    SqliteBindings::named(Named{{":y", SqliteValue::text("named")}})),
      StatementCall("INSERT INTO t(y) VALUES (?1)",
                    SqliteBindings::positional({SqliteValue::blob({})})),
      StatementCall("INSERT INTO t(y) VALUES ('none')", no_bindings()),
      StatementCall("INSERT INTO t(y) VALUES (?1)",
                    SqliteBindings::positional({SqliteValue::real(0.5)}))};
  ok(transact_captured(sql(), vfs(), calls, TransactionMode::Immediate));

  const Recipe recipe = outbox().back().recipe();
  const RecipeValues<Statement> recorded = recipe.statements();
  // BEGIN, the calls, COMMIT.
  ASSERT_EQ(recorded.size(), calls.size() + 2);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(calls[i].sql);
    // Entry 0 is BEGIN, so calls[0] is found at recorded[1] and the sixth call at recorded[6].
    EXPECT_EQ(recorded[i + 1].sql, calls[i].sql);
    // The expected bytes are encoded afresh from the call's own bindings, independently of what
    // was recorded before it.
    EXPECT_EQ(recorded[i + 1].params, ok(encode_bindings(calls[i].bindings)));
  }
  // COMMIT has no bindings and must hold the encoding of none, not that of the real value bound
  // just before it.
  EXPECT_EQ(recorded.back().params, ok(encode_bindings(no_bindings())));
}

// The connection's VFS with a prefetch runtime whose end-of-statement
// bookkeeping fails (as when the database owner closed before the residency
// read): what the runtime is asked to keep is recorded.
class FailingPrefetchVfs final : public SqliteCaptureVfs {
 public:
  // The inner VFS is held by reference and must outlive this object. Capture, errors and the
  // rollback-only state are forwarded to it, so only the prefetch answers differ from the real
  // connection's.
  explicit FailingPrefetchVfs(RegisteredWalVfs& inner) : inner_(inner) {}
  TransactionCapture& transaction_capture() override { return inner_.transaction_capture(); }
  std::optional<TessoraDbRuntimeError> take_error() override { return inner_.take_error(); }
  void clear_error() override { inner_.clear_error(); }
  bool rollback_only() override { return inner_.rollback_only(); }
  bool prefetch_enabled() override { return true; }
  bool failed_only_reading() override { return inner_.failed_only_reading(); }
  // Beginning succeeds, so the statement really runs and the only failure is the one at its end.
  Result<void> begin_prefetch_statement(StatementHint /*hint*/) override { return {}; }
  Result<void> end_prefetch_statement(bool /*wrote*/) override {
    return fail(ErrorKind::StorageUnavailable, "local owner is closed");
  }
  // Keeps the error where the test can count it, instead of handing it to a later statement.
  void defer_prefetch_failure(TessoraDbRuntimeError error) override {
    deferred.push_back(std::move(error));
  }

  std::vector<TessoraDbRuntimeError> deferred;

 private:
  RegisteredWalVfs& inner_;
};

TEST_F(CapturedExecutionTest, ACommittedStatementIsReportedCommittedWhenOnlyPrefetchFails) {
  // The local variable hides the fixture's vfs() function, hence the explicit this->.
  FailingPrefetchVfs vfs(this->vfs());
  const std::size_t before = outbox().size();
  struct Case {
    const char* sql;
    // One flag gives three expectations: a statement that commits returns its rows, adds one
    // commit and defers one error; any other returns the error, adds no commit and defers nothing.
    bool commits;
  };
  // A write that committed: committed, the failure kept for the next
  // statement. A read and a statement inside a transaction commit nothing:
  // the failure is their result.
  for (const Case& c : {Case{"INSERT INTO t(y) VALUES ('a')", true}, Case{"SELECT y FROM t", false},
                        Case{"BEGIN", false}, Case{"INSERT INTO t(y) VALUES ('b')", false},
                        Case{"COMMIT", true}}) {
    SCOPED_TRACE(c.sql);
    // Cleared for each case, so the size checked below counts this statement's deferred errors
    // alone.
    vfs.deferred.clear();
    const std::size_t commits = outbox().size();
    Result<SqliteRows> rows = execute_captured(sql(), vfs, c.sql, no_bindings());
    EXPECT_EQ(rows.has_value(), c.commits);
    if (!rows) {
      EXPECT_EQ(rows.error().message(), "local owner is closed");
    }
    EXPECT_EQ(outbox().size(), commits + (c.commits ? 1 : 0));
    ASSERT_EQ(vfs.deferred.size(), c.commits ? 1u : 0u);
    if (c.commits) {
      EXPECT_EQ(vfs.deferred[0].message(), "local owner is closed");
    }
  }
  // Two commits: the autocommit insert of 'a' and the COMMIT.
  EXPECT_EQ(outbox().size(), before + 2);
  // Row 'b' counts too, although its INSERT returned the error: the statement had taken effect and
  // only the prefetch bookkeeping after it failed. The query uses the fixture's own VFS, so no
  // failure is injected here.
  EXPECT_EQ(run("SELECT count(*) FROM t").rows[0][0].as_integer(), 2);
}

TEST(QuotedSqlText, EscapesQuotesBackslashesAndWhatIsNotPrintable) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  // The NUL case passes its length, 8, because a plain C string would end at the NUL. Some
  // literals are split after a hexadecimal escape so that the letters that follow are not read as
  // more of its digits.
  for (const Case& c : std::vector<Case>{
           {"SELECT 1", "\"SELECT 1\""},
           {"say \"hi\" \\ there", "\"say \\\"hi\\\" \\\\ there\""},
           {"a\tb\rc\nd", "\"a\\tb\\rc\\nd\""},
           {std::string("nul\0here", 8), "\"nul\\0here\""},
           {"bell\x07"
            "del\x7f",
            "\"bell\\u{7}del\\u{7f}\""},
           {"soft\xc2\xad"
            "hyphen",
            "\"soft\\u{ad}hyphen\""},
           {"line\xe2\x80\xa8para\xe2\x80\xa9", "\"line\\u{2028}para\\u{2029}\""},
           {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
           {"smile \xf0\x9f\x98\x80", "\"smile \xf0\x9f\x98\x80\""},
           // Each byte that begins no well-formed sequence reads as one U+FFFD:
           // stray bytes, an overlong form, a surrogate, a cut-off sequence.
           {"bad\xff\xfe", "\"bad\xef\xbf\xbd\xef\xbf\xbd\""},
           {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
           {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
           {"end\xe2\x82", "\"end\xef\xbf\xbd\xef\xbf\xbd\""},
       }) {
    SCOPED_TRACE(c.text);
    // Malformed input is replaced byte by byte: the three bytes ED A0 80 give three U+FFFD, and
    // the cut-off E2 82 gives two.
    EXPECT_EQ(quoted_sql_text(c.text), c.quoted);
  }
}

}  // namespace
}  // namespace tessoradb::runtime::test_wal_vfs
