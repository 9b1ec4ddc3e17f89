// The replay runner over a port that answers from memory the way the branch
// does: the queue shrinks by completion, satisfaction or quarantine, the
// rebase goes with the last item, and an execution commits, fails or leaves
// its transaction open as each case scripts it.
#include "runtime/sync/rebase/replay_runner.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/domain_values.hpp"
#include "support/test_support.hpp"

namespace tessoradb::runtime {
namespace {

using test::digest_of_char;
using test::tid;

// Builds a staged state and then moves it on to Replaying, the phase a run requires. Two states
// made with different `remote` letters differ in their remote revision, which is how a case
// simulates a changed identity.
RebaseState replaying_state(char remote = 'a') {
  auto staged = rebase::make_rebase_state(RebaseKind::Resync, std::nullopt, digest_of_char('c'),
                                          digest_of_char(remote), 1, {}, {}, tid("nonce"))
                    .value();
  return rebase::with_rebase_phase(staged, RebasePhase::Replaying).value();
}

ReplayItem item(std::string_view transaction, std::string sql = "INSERT INTO t VALUES (1)",
                std::uint64_t sequence = 0) {
  return ReplayItem{
      Recipe::create(std::string(transaction), {Statement{std::move(sql), {}}}).value(), sequence};
}

// The two codes serve different ends: the primary one decides whether the failure may pass, as
// with 5 for busy, and the extended one is what a quarantine record keeps.
TessoraDbRuntimeError sqlite_error(std::int32_t primary, std::int32_t extended,
                                   std::string message = "SQLite failed") {
  return TessoraDbRuntimeError(ErrorKind::Sqlite, std::move(message),
                               ErrorDetail{ErrorDetail::Sqlite{primary, extended}});
}

// What executing one recipe does in a scripted case.
struct Script {
  // The commit reached the outbox.
  bool commits = false;
  // Travels inside a successful `ReplayExecution`, meaning the recipe was tried and failed.
  // `not_ready` becomes the error of the call itself instead.
  std::optional<TessoraDbRuntimeError> failure;
  bool left_open = false;
  // The connection could not be made ready.
  std::optional<TessoraDbRuntimeError> not_ready;
};

// With `commits` set, the execution reports an error although its commit has reached the outbox.
Script failing(TessoraDbRuntimeError error, bool commits = false) {
  return Script{commits, std::move(error), false, std::nullopt};
}
Script not_ready(TessoraDbRuntimeError error) {
  return Script{false, std::nullopt, false, std::move(error)};
}

// Tests set the public fields before the run and inspect them afterwards. Completion, satisfaction
// and quarantine all remove the head through `pop`, which keeps `queue` and `state` in step; they
// require a queue that is not empty.
class ScriptedReplayPort final : public ReplayPort {
 public:
  std::optional<RebaseState> state = replaying_state();
  std::deque<ReplayItem> queue;
  // Grows when a script commits, or is filled by a test to imitate an earlier run. Completing an
  // item does not take its id out.
  std::set<std::string> outbox;
  // An id without an entry gets a default `Script`: no commit, no failure and nothing left open.
  std::map<std::string, Script> scripts;
  std::vector<std::string> executed;
  std::vector<QuarantineRecord> quarantined;
  // Answers another transaction than the head when completing.
  bool complete_wrong_head = false;
  // Runs before each `rebase_state` answer from the second on.
  std::function<void()> on_state_read;

  Result<std::optional<RebaseState>> rebase_state() override {
    // The first read skips the hook, so a run starts from a valid state and meets the change on
    // its second read.
    if (reads_++ > 0 && on_state_read) on_state_read();
    return state;
  }
  Result<std::optional<ReplayItem>> next_replay() override {
    if (queue.empty()) return std::nullopt;
    // Hands out a copy and leaves the item queued; a run that stops after this point loses
    // nothing.
    return queue.front();
  }
  Result<bool> has_pending_transaction(const TransactionId& transaction) override {
    return outbox.contains(std::string(transaction.text()));
  }
  Result<ReplayExecution> execute_replay(const ReplayItem& replayed) override {
    const std::string id(replayed.recipe.transaction_id());
    // Recorded before the script is consulted, so an attempt on a connection that is not ready
    // counts too.
    executed.push_back(id);
    const Script script = scripts[id];
    // Leaves before the commit step: a connection that was not ready cannot have committed
    // anything.
    if (script.not_ready) return std::unexpected(*script.not_ready);
    // Happens whether or not a failure is scripted, which lets a case combine a commit with an
    // error report.
    if (script.commits) outbox.insert(id);
    return ReplayExecution{script.failure, script.left_open};
  }
  Result<TransactionId> complete_replay_commit() override {
    // Answers with a foreign id and removes nothing, so the runner has to notice the mismatch from
    // the returned id.
    if (complete_wrong_head) return tid("someone-else");
    return pop();
  }
  Result<TransactionId> satisfy_replay_without_commit() override { return pop(); }
  Result<QuarantineRecord> quarantine_replay(std::optional<std::int32_t> code, std::string name,
                                             std::string message) override {
    // Built before `pop`, because it copies the recipe from the head that `pop` removes. The last
    // field counts up from 0 in the order of quarantine.
    QuarantineRecord record{queue.front().recipe, std::move(name), std::move(message), code,
                            quarantined.size()};
    quarantined.push_back(record);
    (void)pop();
    return record;
  }

 private:
  // Takes the id before removing the item, then clears the state once the queue is empty, so a
  // finished run finds no rebase left.
  TransactionId pop() {
    TransactionId head = tid(queue.front().recipe.transaction_id());
    queue.pop_front();
    if (queue.empty()) state.reset();
    return head;
  }
  int reads_ = 0;
};

TEST(ReplayRunner, ReplaysTheQueueInOrderAndReportsWhatBecameOfEachTransaction) {
  ScriptedReplayPort port;
  port.queue = {item("interrupted"), item("profile", "PRAGMA main.journal_mode = WAL"),
                item("commits"),     item("constraint"),
                item("open"),        item("no-write")};
  // An interrupted run captured this commit already.
  port.outbox.insert("interrupted");
  port.scripts["commits"].commits = true;
  // A constraint violation would recur on every attempt, so it is set aside and the queue moves
  // on.
  port.scripts["constraint"].failure = sqlite_error(19, 1555, "UNIQUE constraint failed: t.x");
  port.scripts["open"].left_open = true;

  // Not in the queue at all; the runner passes these ids through to its result.
  const std::vector<TransactionId> published{tid("published-1")};
  auto result = replay_runner::run(port, published, true);
  TDB_ASSERT_OK(result);
  EXPECT_EQ(result->already_published, std::vector<std::string>{"published-1"});
  EXPECT_EQ(result->replayed, (std::vector<std::string>{"interrupted", "profile", "commits"}));
  EXPECT_TRUE(result->pending.empty());
  EXPECT_EQ(result->base_revision, digest_of_char('a'));
  // Mirrors the last argument of `run`, given as true above.
  EXPECT_TRUE(result->connection_reset);
  // Neither the interrupted commit nor the profile's PRAGMA ran again.
  EXPECT_EQ(port.executed, (std::vector<std::string>{"commits", "constraint", "open", "no-write"}));

  struct Expected {
    std::string transaction;
    std::optional<std::int32_t> code;
    std::string name;
    std::string message;
  };
  // Only the SQLite failure has a code, the extended 1555 rather than the primary 19. The other
  // two are verdicts of the runner itself and carry none.
  const std::vector<Expected> expected{
      {"constraint", 1555, "sqlite_error", "UNIQUE constraint failed: t.x"},
      {"open", std::nullopt, "ReplayIncompleteTransaction",
       "recipe completed without closing its transaction"},
      {"no-write", std::nullopt, "ReplayNoWrite",
       "recipe completed without producing a local commit"}};
  // Fatal, since the loop indexes both lists by the same position.
  ASSERT_EQ(result->quarantined.size(), expected.size());
  for (std::size_t at = 0; at < expected.size(); ++at) {
    SCOPED_TRACE(expected[at].transaction);
    const QuarantineRecord& record = result->quarantined[at];
    EXPECT_EQ(record.transaction_id(), expected[at].transaction);
    EXPECT_EQ(record.error_code, expected[at].code);
    EXPECT_EQ(record.error_name, expected[at].name);
    EXPECT_EQ(record.error_message, expected[at].message);
  }
  EXPECT_FALSE(port.state.has_value());
}

// The counterpart of quarantine: the error goes back to the caller, and both items stay queued so
// that a later run can start from the same head.
TEST(ReplayRunner, FailuresThatMayPassStopTheRunWithTheHeadQueued) {
  struct Case {
    const char* name;
    Script script;
  };
  // The SQLite detail outweighs the error kind: a mismatch whose primary code is 5 stops the run
  // as plain busy does. Extended codes hold the primary one in their low byte, so 517 is 2 * 256 +
  // 5 and 3850 is 15 * 256 + 10.
  const std::vector<Case> cases{
      {"busy", failing(sqlite_error(5, 5, "database is locked"))},
      {"busy while mismatched",
       failing(TessoraDbRuntimeError(ErrorKind::ReplayMismatch, "statement 0",
                                     ErrorDetail{ErrorDetail::Sqlite{5, 517}}))},
      {"full", failing(sqlite_error(13, 13))},
      {"io error", failing(sqlite_error(10, 3850))},
      {"another kind", failing(TessoraDbRuntimeError(ErrorKind::InternalFailure, "broke"))},
      // Not ready: however it failed, the recipe was never tried.
      {"corrupt before the first statement", not_ready(sqlite_error(11, 11, "malformed"))},
      {"initializer before the first statement",
       not_ready(sqlite_error(1, 1, "no such table: settings"))},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    ScriptedReplayPort port;
    port.queue = {item("first"), item("second")};
    port.scripts["first"] = row.script;
    // Each row sets exactly one of the two errors, so the dereference is sound. The runner must
    // return that error unchanged.
    const TessoraDbRuntimeError expected =
        row.script.not_ready ? *row.script.not_ready : *row.script.failure;
    auto result = replay_runner::run(port, {}, false);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), expected);
    ASSERT_EQ(port.queue.size(), 2u);
    EXPECT_EQ(port.queue.front().recipe.transaction_id(), "first");
    EXPECT_TRUE(port.quarantined.empty());
    // One attempt and no retry within the run; the second item is not tried past a head that is
    // stuck.
    EXPECT_EQ(port.executed, std::vector<std::string>{"first"});
  }
}

// The outbox decides, not the report. Quarantining a recipe whose commit is already there would
// list it as set aside while its changes wait to be published.
TEST(ReplayRunner, ARecipeThatCommittedIsCompletedWhateverItsExecutionReported) {
  ScriptedReplayPort port;
  port.queue = {item("mismatched"), item("failed")};
  port.scripts["mismatched"] =
      failing(TessoraDbRuntimeError(ErrorKind::ReplayMismatch, "statement 1"), true);
  port.scripts["failed"] = failing(sqlite_error(1, 1), true);
  auto result = replay_runner::run(port, {}, false);
  TDB_ASSERT_OK(result);
  EXPECT_EQ(result->replayed, (std::vector<std::string>{"mismatched", "failed"}));
  EXPECT_TRUE(result->quarantined.empty());

  // A mismatch without a commit is set aside, without a code.
  ScriptedReplayPort other;
  other.queue = {item("mismatched")};
  // Without a SQLite detail there is no code to take a transient failure from, so this mismatch is
  // final, unlike the busy one that stops a run.
  other.scripts["mismatched"].failure =
      TessoraDbRuntimeError(ErrorKind::ReplayMismatch, "unreplayable connection context: x");
  result = replay_runner::run(other, {}, false);
  TDB_ASSERT_OK(result);
  ASSERT_EQ(result->quarantined.size(), 1u);
  EXPECT_EQ(result->quarantined[0].error_name, "replay_mismatch");
  EXPECT_EQ(result->quarantined[0].error_message, "unreplayable connection context: x");
  EXPECT_EQ(result->quarantined[0].error_code, std::nullopt);
}

// A rebase that is missing or still staged is a wrong call and gives ContractViolation. Answers
// that contradict each other, such as a queue without a rebase, give Integrity.
TEST(ReplayRunner, RefusesToStartOrGoOnWhenThePortsAnswersDisagree) {
  struct Case {
    const char* name;
    std::function<void(ScriptedReplayPort&)> arrange;
    ErrorKind kind;
    const char* message;
  };
  const std::vector<Case> cases{
      {"no rebase", [](ScriptedReplayPort& port) { port.state.reset(); },
       ErrorKind::ContractViolation, "no durable replay is active"},
      {"a staged rebase", [](ScriptedReplayPort& port) { port.state->phase = RebasePhase::Staged; },
       ErrorKind::ContractViolation, "no durable replay is active"},
      {"an empty queue while replaying", [](ScriptedReplayPort& port) { port.queue.clear(); },
       ErrorKind::Integrity, "active replay has no queued transaction"},
      {"a queue without rebase",
       [](ScriptedReplayPort& port) { port.on_state_read = [&port] { port.state.reset(); }; },
       ErrorKind::Integrity, "replay queue has no active rebase"},
      {"another remote revision",
       [](ScriptedReplayPort& port) {
         // The first read answers 'a' and the second 'b'. The inner lambda outlives `arrange`, but
         // it refers to the port itself, which lives until the end of the loop body.
         port.on_state_read = [&port] { port.state = replaying_state('b'); };
       },
       ErrorKind::Integrity, "durable replay identity changed while running"},
      {"an invalid transaction id",
       [](ScriptedReplayPort& port) { port.queue = {item("not a token")}; }, ErrorKind::Integrity,
       "replay transaction ID is invalid"},
      {"completion of another head",
       [](ScriptedReplayPort& port) {
         // With the commit already in the outbox the runner goes straight to completion, so the
         // case reaches the wrong answer without executing anything.
         port.outbox.insert("first");
         port.complete_wrong_head = true;
       },
       ErrorKind::Integrity, "replay completion removed another transaction"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    ScriptedReplayPort port;
    port.queue = {item("first")};
    // Runs after the queue is filled, so a case can clear or replace it.
    row.arrange(port);
    TDB_ASSERT_ERROR(replay_runner::run(port, {}, false), row.kind, row.message);
    // Holds for every row: each disagreement is noticed before a recipe is executed.
    EXPECT_TRUE(port.executed.empty());
  }
}

TEST(ReplayRunner, OnlyRecipesOfProfileOwnedPragmasAreSatisfiedUnexecuted) {
  struct Case {
    std::vector<std::string> statements;
    bool owned;
  };
  const std::vector<Case> cases{
      {{"PRAGMA main.journal_mode = WAL"}, true},
      {{"  pragma\tPAGE_SIZE=65536", "PRAGMA synchronous(1)"}, true},
      {{"PRAGMA \"main\" . wal_autocheckpoint = 0"}, true},
      {{"PRAGMA locking_mode", "PRAGMA mmap_size"}, true},
      {{"PRAGMA foreign_keys = ON"}, false},
      {{"PRAGMA journal_mode = WAL", "INSERT INTO t VALUES (1)"}, false},
      {{"PRAGMA"}, false},
      {{"PRAGMA main. = 1"}, false},
      {{"PRAGMAjournal_mode"}, false},
      {{"SELECT 'PRAGMA journal_mode'"}, false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.statements.front());
    std::vector<Statement> statements;
    for (const std::string& sql : row.statements) statements.push_back(Statement{sql, {}});
    // Made with `create`, so it carries no recorded outcomes, which is what allows it to count as
    // owned.
    const ReplayItem legacy{Recipe::create("t1", statements).value(), 0};
    EXPECT_EQ(replay_runner::owned_profile_recipe(legacy), row.owned);
  }

  // Recorded outcomes mean the statements ran under capture: never owned.
  const ReplayItem checked{Recipe::checked("t1", {Statement{"PRAGMA journal_mode = WAL", {}}},
                                           {StatementOutcome::physical_commit()}, std::nullopt)
                               .value(),
                           0};
  // The statement sets journal_mode to WAL like the first row of the table, so the recorded
  // outcome is what turns the answer to false.
  EXPECT_FALSE(replay_runner::owned_profile_recipe(checked));
}

}  // namespace
}  // namespace tessoradb::runtime
