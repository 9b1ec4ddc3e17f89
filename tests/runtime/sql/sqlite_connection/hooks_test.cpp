/*
 * Exercises the commit and rollback hooks of a connection: who may veto a commit and in which
 * order, what the observer flags show afterwards, and how an exception thrown by a hook comes back
 * as an error of the statement that triggered it. Most tests go through execute, which starts each
 * statement with fresh flags; one goes straight to SQLite to keep a pending failure in place. The
 * row count of the table then tells whether a transaction really took effect. The last test covers
 * the text that joins the uncertainty notes.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/sql/sqlite_connection/connection_fixture.hpp"

namespace tessoradb::runtime {
namespace {

class Hooks : public ConnectionFixture {
 protected:
  void SetUp() override { run(connection_, "CREATE TABLE t(id INTEGER PRIMARY KEY, v)"); }

  // Gives -1 when the query failed, a count no table can have, so the comparison in the caller
  // fails instead of indexing an empty result.
  std::int64_t rows_in_t() {
    SqliteRows rows = run(connection_, "SELECT count(*) FROM t");
    return rows.rows.empty() ? -1 : *rows.rows[0][0].as_integer();
  }

  SqliteConnection connection_ = open();
};

// The order is replay guard, rollback-only, application hook, and the first veto ends the
// questioning. In the case "both" guard_rejected is true although rollback-only is set too, which
// puts the guard first; in "rollback-only" the application hook is never asked.
TEST_F(Hooks, TheCommitHookVetoesInItsOrderAndPublishesTheObservers) {
  struct Case {
    const char* name;
    bool replay_guard;
    bool rollback_only;
    std::optional<SqliteCommitDecision> application;
    bool committed;
    bool guard_rejected;
    bool application_asked;
  };
  const std::vector<Case> cases = {
      {"plain", false, false, std::nullopt, true, false, false},
      {"application commits", false, false, SqliteCommitDecision::Commit, true, false, true},
      {"application rolls back", false, false, SqliteCommitDecision::Rollback, false, false, true},
      {"replay guard", true, false, SqliteCommitDecision::Commit, false, true, false},
      {"rollback-only", false, true, SqliteCommitDecision::Commit, false, false, false},
      {"both", true, true, SqliteCommitDecision::Commit, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool asked = false;
    // No decision in the case means an empty hook, which removes the one left by the case before
    // it.
    TDB_ASSERT_OK(connection_.set_commit_hook(
        c.application ? SqliteCommitHook([&asked, decision = *c.application] {
          asked = true;
          return decision;
        })
                      : SqliteCommitHook()));
    // Counting rows writes nothing, so SQLite does not call the commit hook here and asked stays
    // false.
    const std::int64_t before = rows_in_t();
    connection_.set_replay_guard(c.replay_guard);
    connection_.set_rollback_only(c.rollback_only);
    Result<SqliteRows> inserted =
        connection_.execute("INSERT INTO t(v) VALUES (1)", SqliteBindings());
    // Read these before rows_in_t runs, because another statement starts the flags over.
    const bool guard_rejected = connection_.guard_rejected();
    const bool commit_seen = connection_.commit_observer()->load();
    const bool rollback_seen = connection_.rollback_observer()->load();
    connection_.set_replay_guard(false);
    connection_.set_rollback_only(false);
    EXPECT_EQ(inserted.has_value(), c.committed);
    if (!c.committed) {
      EXPECT_EQ(inserted.error().kind(), ErrorKind::Sqlite);
      // Each kind of veto ends in the same SQLite code: 531 is 19 + 2 * 256, a constraint failure
      // caused by the commit hook. Only the flags tell the vetoes apart.
      EXPECT_EQ(inserted.error().message(),
                "execute SQLite statement failed with SQLite code 531: constraint failed");
    }
    EXPECT_EQ(rows_in_t(), before + (c.committed ? 1 : 0));
    EXPECT_EQ(guard_rejected, c.guard_rejected);
    EXPECT_EQ(commit_seen, c.committed);
    // A vetoed commit becomes a rollback, so exactly one of the two observers is set.
    EXPECT_EQ(rollback_seen, !c.committed);
    EXPECT_EQ(asked, c.application_asked);
  }
}

TEST_F(Hooks, AThrowingCommitHookIsReportedByItsStatementAndVetoesUntilCleared) {
  TDB_ASSERT_OK(connection_.set_commit_hook(
      []() -> SqliteCommitDecision { throw std::runtime_error("boom"); }));
  // The veto makes SQLite roll back, which calls this hook while the first failure is already
  // pending. The first message is the one reported; the second exception is swallowed.
  int rollbacks = 0;
  TDB_ASSERT_OK(connection_.set_rollback_hook([&rollbacks] {
    ++rollbacks;
    throw std::runtime_error("also boom");
  }));
  TDB_ASSERT_ERROR(connection_.execute("INSERT INTO t(v) VALUES (1)", SqliteBindings()),
                   ErrorKind::InternalFailure, "application SQLite commit hook panicked");
  EXPECT_EQ(rollbacks, 1);
  // The statement's own error gave way; the hook's message is its callback
  // uncertainty.
  EXPECT_EQ(connection_.uncertainty().description(),
            "callback: application SQLite commit hook panicked");
  EXPECT_EQ(rows_in_t(), 0);

  // A rollback hook failure alone is reported too.
  TDB_ASSERT_OK(connection_.set_commit_hook(nullptr));
  run(connection_, "BEGIN");
  run(connection_, "INSERT INTO t(v) VALUES (1)");
  // The rollback itself still takes effect. Of the two inserts only the later one remains, which
  // is why the count at the end is 1 and not 2.
  TDB_ASSERT_ERROR(connection_.execute("ROLLBACK", SqliteBindings()), ErrorKind::InternalFailure,
                   "application SQLite rollback hook panicked");
  TDB_ASSERT_OK(connection_.set_rollback_hook(nullptr));
  run(connection_, "INSERT INTO t(v) VALUES (2)");
  EXPECT_EQ(rows_in_t(), 1);
}

TEST_F(Hooks, APendingFailureVetoesCommitsUntilAHookSetterClearsIt) {
  // Put in place by hand, as if a hook had thrown earlier. While it is set, each commit is vetoed
  // even with no application hook installed.
  connection_.hooks().pending_failure.emplace(ErrorKind::InternalFailure, "earlier");
  sqlite3* handle = connection_.handle();
  // Straight through SQLite: nothing resets the pending failure here.
  EXPECT_NE(sqlite3_exec(handle, "INSERT INTO t(v) VALUES (1)", nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_TRUE(connection_.rollback_observer()->load());
  // Passing nullptr to a setter removes the hook and also clears the failure, so the same INSERT
  // commits below.
  TDB_ASSERT_OK(connection_.set_rollback_hook(nullptr));
  EXPECT_FALSE(connection_.hooks().pending_failure.has_value());
  EXPECT_EQ(sqlite3_exec(handle, "INSERT INTO t(v) VALUES (1)", nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_TRUE(connection_.commit_observer()->load());
}

// The handles are taken once and keep showing the state of later statements.
TEST_F(Hooks, ObserversAreSharedFlags) {
  const HookObserver commit = connection_.commit_observer();
  const HookObserver rollback = connection_.rollback_observer();
  run(connection_, "INSERT INTO t(v) VALUES (1)");
  EXPECT_TRUE(commit->load());
  EXPECT_FALSE(rollback->load());
  run(connection_, "BEGIN");
  run(connection_, "INSERT INTO t(v) VALUES (2)");
  // The insert inside BEGIN has not committed, and the flag from the first insert is already
  // cleared.
  EXPECT_FALSE(commit->load());
  run(connection_, "ROLLBACK");
  EXPECT_TRUE(rollback->load());
  EXPECT_FALSE(commit->load());
  // A SQLite-driven rollback inside a statement is seen as well.
  run(connection_, "BEGIN");
  // Row 1 exists from the first insert. The conflict makes SQLite end the whole transaction by
  // itself, with no ROLLBACK statement from the caller.
  ASSERT_FALSE(connection_.execute("INSERT OR ROLLBACK INTO t(id) VALUES (1)", SqliteBindings()));
  EXPECT_TRUE(rollback->load());
  EXPECT_EQ(connection_.uncertainty().description(), std::nullopt);
}

TEST(ExecutionUncertainty, DescribesThePartsPresentInOrder) {
  ExecutionUncertainty uncertainty;
  EXPECT_EQ(uncertainty.description(), std::nullopt);
  // Set out of order on purpose: cleanup is assigned before host but must be printed after it.
  uncertainty.cleanup = "d";
  uncertainty.host = "a";
  EXPECT_EQ(uncertainty.description(), "host: a; cleanup: d");
  uncertainty.callback = "b";
  uncertainty.result_conversion = "c";
  EXPECT_EQ(uncertainty.description(), "host: a; callback: b; result conversion: c; cleanup: d");
}

}  // namespace
}  // namespace tessoradb::runtime
