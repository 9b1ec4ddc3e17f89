// Running one recipe again on a session connection: what the recipe's own
// checks refuse, what its statements may and may not do, and that the
// connection is left in autocommit mode with nothing armed whatever came of
// it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/session/connection_owner/session_replay_port.hpp"
#include "runtime/session/sqlite_session_fixture.hpp"

namespace tessoradb::runtime::test_sqlite_session {
namespace {

// Pairs the SQL with the encoding of an empty binding set, so recipes built from it carry their
// values as literals in the text.
Statement statement(std::string sql) {
  return Statement{std::move(sql), *encode_bindings(SqliteBindings())};
}

std::vector<Statement> statements(std::vector<std::string> texts) {
  std::vector<Statement> out;
  for (std::string& text : texts) out.push_back(statement(std::move(text)));
  return out;
}

// Goes through Recipe::create, which is given no outcomes: the refusals of such recipes read
// "expected=none", where a recipe from Recipe::checked names the outcome it expected.
Recipe legacy(std::string id, std::vector<std::string> texts) {
  return *Recipe::create(std::move(id), statements(std::move(texts)));
}

ExecutionObservation stepped_in_transaction() {
  return ExecutionObservation{ExecutionPhase::Step, 0, 0, true, false, true};
}

// Each test starts from table t holding the single row 1. That makes rows() == 1 the sign that a
// replay left nothing behind, and a second insert of 1 a certain primary key conflict.
class ReplayExecutionTest : public ProfileSessionTest {
 protected:
  ReplayExecutionTest() {
    connection_.emplace(connect_ok());
    (void)ok(connection_->execute("CREATE TABLE t(x PRIMARY KEY)", none()));
    (void)ok(connection_->execute("INSERT INTO t VALUES (1)", none()));
  }

  // The recipe runs inside the connection's call, against its live SqliteSessionState. Two layers
  // of failure come back: the outer Result for the call itself, and execution.failure for a recipe
  // that was refused or failed. The tests unwrap the first with ok() and examine the second.
  Result<ReplayExecution> replay(Recipe recipe) {
    return connection_->call([item = ReplayItem{std::move(recipe), 1}](SqliteSessionState& state) {
      return SessionReplayPort(state).execute_replay(item);
    });
  }
  std::int64_t rows() {
    return single_integer(ok(connection_->execute("SELECT count(*) FROM t", none())));
  }
  // Tells whether a transaction with this id is pending, asked through the same port that replays.
  // The id is parsed and unwrapped at once, so it must be a valid one.
  bool pending(std::string_view id) {
    return ok(
        connection_->call([transaction = *TransactionId::parse(id)](SqliteSessionState& state) {
          return SessionReplayPort(state).has_pending_transaction(transaction);
        }));
  }

  std::optional<SqliteSessionRuntime> connection_;
};

// One recipe that must fail, with the error expected of it. Only the two ends of the message are
// compared, which leaves the detail between them free to vary.
struct RefusalCase {
  const char* name;
  Recipe recipe;
  ErrorKind kind;
  std::string message_start;
  std::string message_end;
};

std::vector<RefusalCase> refusal_cases() {
  const ExecutionObservation ok_step = stepped_in_transaction();
  std::vector<RefusalCase> cases;
  // The insert of 2 would succeed on this table, so the refusal can only come from the recorded
  // context.
  cases.push_back(
      {"context",
       *Recipe::checked("replay-context", statements({"INSERT INTO t VALUES (2)"}),
                        {StatementOutcome::physical_commit()}, std::string("temp schema")),
       ErrorKind::ReplayMismatch, "unreplayable connection context: temp schema", ""});
  // Statements count from zero: BEGIN is 0, the insert of 2 is 1 and the insert of 3 is 2, the one
  // marked non-replayable. "not executed" shows it was refused before running, and the row count
  // shows that the insert of 2 did not survive either.
  cases.push_back(
      {"non-replayable outcome at index 2",
       *Recipe::checked(
           "replay-unreplayable",
           statements({"BEGIN", "INSERT INTO t VALUES (2)", "INSERT INTO t VALUES (3)", "COMMIT"}),
           {StatementOutcome::observed(ok_step), StatementOutcome::observed(ok_step),
            StatementOutcome::non_replayable(ok_step, "random()"),
            StatementOutcome::physical_commit()},
           std::nullopt),
       ErrorKind::ReplayMismatch, "statement 2: expected=non_replayable", "actual=not executed"});
  // The missing table makes statement 1 fail while it is being prepared. BEGIN has already opened
  // a transaction by then, hence commit_guard=false.
  cases.push_back({"failing non-final statement without outcomes",
                   legacy("replay-missing", {"BEGIN", "INSERT INTO nowhere VALUES (1)", "COMMIT"}),
                   ErrorKind::ReplayMismatch, "statement 1: expected=none; actual={phase=prepare",
                   "commit_guard=false"});
  // Without a BEGIN the first insert would commit by itself while SELECT 1 is still to come, so
  // the recipe could no longer be applied as one transaction.
  cases.push_back({"non-final statement that commits on its own",
                   legacy("replay-autocommit", {"INSERT INTO t VALUES (5)", "SELECT 1"}),
                   ErrorKind::ReplayMismatch,
                   "statement 0: expected=none; actual=", "commit_guard=true"});
  // A failure in the last statement surfaces as SQLite's own error, not as a mismatch. The insert
  // of 7 before it succeeds and has to be rolled back for the count to stay 1.
  cases.push_back(
      {"failing final statement",
       legacy("replay-final", {"BEGIN", "INSERT INTO t VALUES (7)", "INSERT INTO t VALUES (1)"}),
       ErrorKind::Sqlite, "", "UNIQUE constraint failed: t.x"});
  return cases;
}

// Each refusal leaves SQLite in autocommit mode, the table as it was and the
// capture unarmed: the next case arms it again.
TEST_P(ReplayExecutionTest, RecipesThatNoLongerApplyAreRefusedAndRolledBack) {
  for (RefusalCase& c : refusal_cases()) {
    SCOPED_TRACE(c.name);
    // Copied before the recipe is moved into the replay, because pending() needs the id
    // afterwards.
    const std::string id(c.recipe.transaction_id());
    const ReplayExecution execution = ok(replay(std::move(c.recipe)));
    ASSERT_TRUE(execution.failure.has_value());
    EXPECT_EQ(execution.failure->kind(), c.kind) << execution.failure->debug_string();
    const std::string& message = execution.failure->message();
    EXPECT_TRUE(message.starts_with(c.message_start)) << message;
    EXPECT_TRUE(message.ends_with(c.message_end)) << message;
    EXPECT_FALSE(execution.left_open);
    EXPECT_FALSE(ok(connection_->in_transaction()));
    EXPECT_EQ(rows(), 1);
    EXPECT_FALSE(pending(id));
  }
}

TEST_P(ReplayExecutionTest, AFailingFinalStatementIsReturnedWithItsSqliteCodes) {
  const ReplayExecution execution = ok(replay(legacy(
      "replay-duplicate", {"BEGIN", "INSERT INTO t VALUES (7)", "INSERT INTO t VALUES (1)"})));
  ASSERT_TRUE(execution.failure.has_value());
  const auto* sqlite = execution.failure->detail().get<ErrorDetail::Sqlite>();
  ASSERT_NE(sqlite, nullptr);
  // SQLite's SQLITE_CONSTRAINT_PRIMARYKEY: the primary code 19 in the low byte plus 6 << 8, so
  // 1536 + 19 = 1555.
  EXPECT_EQ(sqlite->extended_code, 1555);
  EXPECT_EQ(rows(), 1);
}

TEST_P(ReplayExecutionTest, ARecipeLeftOpenIsRolledBackAndReported) {
  const ReplayExecution execution =
      ok(replay(legacy("replay-open", {"BEGIN", "INSERT INTO t VALUES (6)"})));
  // Both statements succeed, so a missing COMMIT is told through left_open alone and not as a
  // failure.
  EXPECT_FALSE(execution.failure.has_value());
  EXPECT_TRUE(execution.left_open);
  EXPECT_FALSE(ok(connection_->in_transaction()));
  EXPECT_EQ(rows(), 1);
  EXPECT_FALSE(pending("replay-open"));
}

// A checked transaction whose middle statement failed as the application
// expected (a duplicate key it handled): replayed, the same failure passes
// the check and the transaction commits under the recipe's id.
TEST_P(ReplayExecutionTest, ACheckedRecipeWhoseStatementFailsAsRecordedCommitsUnderItsId) {
  (void)ok(connection_->execute("CREATE TABLE u(y)", none()));
  (void)ok(connection_->execute("BEGIN", none()));
  // SQLite undoes just the failing statement on a constraint error and keeps the transaction open,
  // so the insert into u and the COMMIT still go through.
  EXPECT_FALSE(connection_->execute("INSERT INTO t VALUES (1)", none()).has_value());
  (void)ok(connection_->execute("INSERT INTO u VALUES (11)", none()));
  (void)ok(connection_->execute("COMMIT", none()));
  const std::vector<LocalCommit> commits =
      ok(BranchAccess::shared(session_->branch_client()).read([](const LocalBranch& branch) {
        return branch.pending_commits();
      }));
  // Refers into commits, which therefore has to stay alive until the new recipe is built. The last
  // entry is the transaction committed just above.
  const Recipe& recorded = commits.back().recipe();
  ASSERT_TRUE(recorded.outcomes().has_value());
  // Same statements, outcomes and settings under a new id, so that finding "replay-again" pending
  // can only be the work of the replay.
  Recipe again = *Recipe::with_settings(
      *Recipe::checked("replay-again", {recorded.statements().begin(), recorded.statements().end()},
                       {recorded.outcomes()->begin(), recorded.outcomes()->end()}, std::nullopt),
      recorded.settings());

  const ReplayExecution execution = ok(replay(std::move(again)));
  EXPECT_FALSE(execution.failure.has_value())
      << (execution.failure ? execution.failure->message() : "");
  EXPECT_FALSE(execution.left_open);
  EXPECT_TRUE(pending("replay-again"));
  // One row 11 from the original transaction and one from its replay.
  EXPECT_EQ(single_integer(ok(connection_->execute("SELECT count(*) FROM u", none()))), 2);
}

INSTANTIATE_TEST_SUITE_P(Profiles, ReplayExecutionTest, kBothProfiles, profile_name);

}  // namespace
}  // namespace tessoradb::runtime::test_sqlite_session
