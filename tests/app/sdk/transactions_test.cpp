/*
 * Covers beginning, committing and cleaning up transactions against an owner whose answers are
 * queued in advance. A test fills the queues, calls one of the transaction functions and compares
 * the SQL that was run with the outcome. Many cases turn on the difference between what the caller
 * believes and what SQLite reports, since SQLite can end a transaction by itself. The settling
 * tests add state that outlives a call: an unsettled flag and a pending timeout, both cleared only
 * by success so that a later call tries again.
 */
#include "app/sdk/transactions.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "app/sdk/owner_discipline.hpp"

namespace tessoradb::app::transactions_test {
namespace {

using integrator::Error;

// An owner whose answers a test scripts: each `in_transaction_raw` takes the
// next answer, each `execute_raw` the next outcome; the SQL run is recorded.
class TransactionOwner final : public SqlOwner {
 public:
  // Once this queue is empty the owner answers that no transaction is open, while the two queues
  // below fall back to success. A test that needs a second true must therefore queue it.
  std::deque<integrator::Result<bool>> inside;
  std::deque<integrator::Result<void>> executions;
  std::deque<integrator::Result<void>> timeouts;
  std::vector<std::string> ran;
  // Counts the questions asked, including those answered by the default, so a test can prove that
  // none was put.
  int questions = 0;

  integrator::Result<void> initialize_busy_timeout_raw(std::uint64_t milliseconds) override {
    // Recorded before the outcome is taken, so failed attempts show up in ran as well; execute_raw
    // does the same.
    ran.push_back("timeout " + std::to_string(milliseconds));
    return next(timeouts);
  }
  integrator::Result<bool> in_transaction_raw() override {
    ++questions;
    if (inside.empty()) return false;
    auto answer = inside.front();
    inside.pop_front();
    return answer;
  }
  integrator::Result<integrator::SqliteRows> execute_raw(std::string_view sql,
                                                         const integrator::Bindings&) override {
    ran.emplace_back(sql);
    auto outcome = next(executions);
    if (!outcome) return std::unexpected(outcome.error());
    return integrator::SqliteRows{};
  }
  integrator::Result<integrator::MutationResult> execute_mutation_raw(
      std::string_view, const integrator::Bindings&) override {
    return integrator::MutationResult{};
  }
  integrator::Result<bool> statement_readonly_raw(std::string_view) override { return true; }
  integrator::Result<integrator::StatementInfo> statement_info_raw(std::string_view) override {
    return integrator::StatementInfo{};
  }
  integrator::Result<std::optional<integrator::StatementPragma>> statement_pragma_raw(
      std::string_view) override {
    return std::nullopt;
  }
  integrator::Result<integrator::StatementMetadata> statement_metadata_raw(
      std::string_view) override {
    return integrator::StatementMetadata{};
  }

 private:
  // Takes the front outcome off the queue, so successive calls see the scripted outcomes in order
  // and then success.
  static integrator::Result<void> next(std::deque<integrator::Result<void>>& queue) {
    if (queue.empty()) return {};
    auto outcome = queue.front();
    queue.pop_front();
    return outcome;
  }
};

// Code 20 marks a failure from SQLite, with the same result in both remaining fields; 5 is then
// translated to database_busy and 1 to sqlite_error.
Error sqlite_failure(std::string message, std::int32_t primary) {
  return Error{std::move(message), 20, primary, primary};
}

TEST(TransactionsTest, EachModeBeginsWithItsOwnText) {
  const std::vector<std::string> expected = {"BEGIN DEFERRED", "BEGIN IMMEDIATE",
                                             "BEGIN EXCLUSIVE"};
  // The mode is an index into the expected texts, so 0 is deferred, 1 immediate and 2 exclusive.
  // The owner is new each time because ran keeps growing.
  for (std::uint32_t mode = 0; mode < 3; ++mode) {
    TransactionOwner owner;
    ASSERT_TRUE(begin_transaction(owner, mode).has_value());
    EXPECT_EQ(owner.ran, std::vector<std::string>{expected[mode]});
  }
  TransactionOwner owner;
  // 3 is the first value past the valid modes. It is refused before any SQL is run, so the owner's
  // record stays empty.
  const auto refused = begin_transaction(owner, 3);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "invalid_argument");
  EXPECT_TRUE(owner.ran.empty());
}

TEST(TransactionsTest, ARefusedBeginIsTranslated) {
  TransactionOwner owner;
  owner.executions.push_back(
      std::unexpected(sqlite_failure("cannot start a transaction within a transaction", 1)));
  const auto refused = begin_transaction(owner, 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "sqlite_error");
  EXPECT_EQ(refused.error().message, "cannot start a transaction within a transaction");
}

// A commit first asks whether the transaction still exists, then runs COMMIT, and after a failure
// asks again to decide on a ROLLBACK. In the case that is rolled back, the answers true and true
// let COMMIT run and fail as busy, then ROLLBACK run and succeed; the outcome is Ended with the
// commit's error, not a success.
TEST(TransactionsTest, CommitOutcomes) {
  struct Case {
    const char* name;
    // One answer is used before COMMIT and another only if COMMIT fails, so cases with a failing
    // commit queue two.
    std::deque<integrator::Result<bool>> inside;
    std::deque<integrator::Result<void>> executions;
    std::vector<std::string> ran;
    // 0 committed, 1 ended, 2 rollback failed.
    std::size_t outcome;
    std::string message;
    std::string_view code;
  };
  const Error busy = sqlite_failure("database is locked", 5);
  // Deliberately a different code from busy: when both commit and rollback fail, the result keeps
  // the commit's database_busy code and takes only the message of this one.
  const Error gone = Error{"connection vanished", 4, 0, 0};
  const std::vector<Case> cases = {
      {"commits", {true}, {}, {"COMMIT"}, 0, "", ""},
      {"already ended: nothing runs",
       {false},
       {},
       {},
       1,
       "transaction was rolled back",
       "invalid_state"},
      {"asking fails: the commit is tried anyway",
       {std::unexpected(gone)},
       {},
       {"COMMIT"},
       0,
       "",
       ""},
      {"failed commit that SQLite ended itself",
       {true, false},
       {std::unexpected(busy)},
       {"COMMIT"},
       1,
       "database is locked",
       "database_busy"},
      {"failed commit rolled back",
       {true, true},
       {std::unexpected(busy), {}},
       {"COMMIT", "ROLLBACK"},
       1,
       "database is locked",
       "database_busy"},
      {"failed commit, asking fails, rolled back",
       {true, std::unexpected(gone)},
       {std::unexpected(busy), {}},
       {"COMMIT", "ROLLBACK"},
       1,
       "database is locked",
       "database_busy"},
      {"failed commit and failed rollback",
       {true, true},
       {std::unexpected(busy), std::unexpected(gone)},
       {"COMMIT", "ROLLBACK"},
       2,
       "database is locked (transaction rollback also failed: connection vanished)",
       "database_busy"},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    TransactionOwner owner;
    owner.inside = entry.inside;
    owner.executions = entry.executions;
    const CommitOutcome outcome = commit_transaction(owner);
    EXPECT_EQ(owner.ran, entry.ran);
    // Fatal, because the checks below look at an error only when the matching alternative is held;
    // with a wrong index they could be skipped unnoticed.
    ASSERT_EQ(outcome.index(), entry.outcome);
    if (const auto* ended = std::get_if<Ended>(&outcome)) {
      EXPECT_EQ(ended->error.message, entry.message);
      EXPECT_EQ(ended->error.code, entry.code);
    }
    if (const auto* failed = std::get_if<RollbackFailed>(&outcome)) {
      EXPECT_EQ(failed->error.message, entry.message);
      EXPECT_EQ(failed->error.code, entry.code);
      // RollbackFailed alone is checked for this class; it sets the case apart from Ended, since
      // the transaction may still be open.
      EXPECT_EQ(failed->error.error_class, 1);
    }
  }
}

// Three answers are queued: live, a failed question and ended. The failure is returned but does
// not mark the transaction as rolled back, because it says nothing about its state. The false
// answer does mark it, and from then on require_live replies from memory.
TEST(TransactionsTest, ATransactionFoundRolledBackStaysSoWithoutAskingAgain) {
  TransactionOwner owner;
  owner.inside = {true, std::unexpected(Error{"gone", 4, 0, 0}), false};
  Transaction transaction(owner);
  EXPECT_TRUE(transaction.require_live().has_value());
  const auto failed_question = transaction.require_live();
  ASSERT_FALSE(failed_question.has_value());
  EXPECT_EQ(failed_question.error().code, "temporarily_unavailable");
  EXPECT_FALSE(transaction.rolled_back());
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto ended = transaction.require_live();
    ASSERT_FALSE(ended.has_value());
    EXPECT_EQ(ended.error().message, "transaction was rolled back");
  }
  EXPECT_TRUE(transaction.rolled_back());
  // Four calls to require_live but three questions: the last call was answered without the owner.
  EXPECT_EQ(owner.questions, 3);
}

TEST(SettleOwnerTest, RollsBackOnlyWhatSQLiteStillHoldsAndKeepsTheFlagOnFailure) {
  {
    TransactionOwner owner;
    std::atomic<bool> unsettled{false};
    EXPECT_TRUE(settle_owner(owner, unsettled).has_value());
    // A clear flag ends the work before the owner is asked anything, so settling costs nothing in
    // the usual case.
    EXPECT_EQ(owner.questions, 0);
  }
  {
    TransactionOwner owner;
    owner.inside = {false};
    std::atomic<bool> unsettled{true};
    EXPECT_TRUE(settle_owner(owner, unsettled).has_value());
    // SQLite reports no open transaction, so a ROLLBACK would only fail; the flag is cleared
    // without running one.
    EXPECT_TRUE(owner.ran.empty());
    EXPECT_FALSE(unsettled.load());
  }
  {
    TransactionOwner owner;
    // Both calls find a transaction open. The first ROLLBACK fails as busy and leaves the flag
    // set, which is what makes the second call try again and clear it.
    owner.inside = {true, true};
    owner.executions = {std::unexpected(sqlite_failure("database is locked", 5)), {}};
    std::atomic<bool> unsettled{true};
    const auto failed = settle_owner(owner, unsettled);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code, "database_busy");
    EXPECT_TRUE(unsettled.load());
    EXPECT_TRUE(settle_owner(owner, unsettled).has_value());
    EXPECT_EQ(owner.ran, (std::vector<std::string>{"ROLLBACK", "ROLLBACK"}));
    EXPECT_FALSE(unsettled.load());
  }
}

TEST(SettleOwnerTest, AFailedBusyTimeoutIsAppliedAgainByTheNextOperation) {
  TransactionOwner owner;
  owner.timeouts = {
      std::unexpected(Error{"session handle has an active local operation", 20, 5, 5})};
  PendingTimeout pending(1'500);
  const auto failed = configure_pending_timeout(owner, pending);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, "database_busy");
  EXPECT_TRUE(configure_pending_timeout(owner, pending).has_value());
  EXPECT_TRUE(configure_pending_timeout(owner, pending).has_value());
  // Three calls leave two entries: the failed attempt kept the timeout pending, the second applied
  // it, and the third found nothing left to do.
  EXPECT_EQ(owner.ran, (std::vector<std::string>{"timeout 1500", "timeout 1500"}));
}

}  // namespace
}  // namespace tessoradb::app::transactions_test
