/*
 * Follows a collector through one transaction: `record` opens an entry for a statement, `complete`
 * fills it in, and `recipe` or `take_recipe` turns the list into a recipe whose last entry, still
 * pending, becomes the physical commit. An entry must be completed before the next statement is
 * recorded. A collector that has recorded nothing makes an unchecked, legacy recipe instead.
 * Refusals are tested by comparing a snapshot from before the call with one from after it.
 */
#include "runtime/domain/capture_outcomes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/execution_observations.hpp"
#include "support/test_support.hpp"

namespace tessoradb::runtime {
namespace {

using test::stepped;

constexpr auto kContract = ErrorKind::ContractViolation;

const StatementOutcome kOk = StatementOutcome::observed(stepped(0));
// The same step result is refused as a plain observation further down; it is accepted here because
// it comes with a reason.
const StatementOutcome kBusy = StatementOutcome::non_replayable(stepped(5), "database is locked");

// Each statement has its own text, "SELECT 0", "SELECT 1" and so on, so comparing lists also
// catches a wrong order or count.
std::vector<Statement> statements(std::size_t count) {
  std::vector<Statement> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back({"SELECT " + std::to_string(i), {}});
  return out;
}

// Everything observable of a collector, to show a refusal changed nothing.
struct Snapshot {
  std::vector<std::string> settings;
  // Two levels of absence: no list at all means a legacy transaction, while an empty entry inside
  // the list is a statement still pending.
  std::optional<std::vector<CaptureOutcomes::Entry>> outcomes;
  std::optional<std::string> context;
  // Part of the comparison so that a refused call may not even count as a change.
  std::uint64_t change_count;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot_of(const CaptureOutcomes& c) {
  return {c.settings(), c.outcomes(), c.context(), c.change_count()};
}

// The observers are checked apart because a snapshot does not hold them. An empty collector has no
// list, which is not the same as having a list with no entries.
void expect_empty(const CaptureOutcomes& c) {
  EXPECT_EQ(snapshot_of(c), (Snapshot{{}, std::nullopt, std::nullopt, 0}));
  EXPECT_EQ(c.rollback_observer(), nullptr);
  EXPECT_EQ(c.commit_observer(), nullptr);
}

TEST(CaptureOutcomes, TwoCompletedStatementsThenTheCommit) {
  CaptureOutcomes c;
  expect_empty(c);
  TDB_ASSERT_OK(c.record(0, "first note", {"PRAGMA foreign_keys='1'"}));
  TDB_ASSERT_OK(c.complete(kOk));
  // Later settings are discarded, the first context is kept.
  TDB_ASSERT_OK(c.record(1, "second note", {"PRAGMA cache_size='5'"}));
  TDB_ASSERT_OK(c.complete(kBusy));
  TDB_ASSERT_OK(c.record(2, std::nullopt, {}));
  // Three records and two completions make five changes.
  EXPECT_EQ(c.change_count(), 5u);
  EXPECT_EQ(c.settings(), std::vector<std::string>{"PRAGMA foreign_keys='1'"});
  EXPECT_EQ(c.context(), "first note");

  const Snapshot before = snapshot_of(c);
  auto recipe = c.recipe("txn-1", statements(3));
  TDB_ASSERT_OK(recipe);
  // The third entry was never completed; the recipe fills that place with the physical commit.
  EXPECT_EQ(*recipe->outcomes(),
            (std::vector<StatementOutcome>{kOk, kBusy, StatementOutcome::physical_commit()}));
  EXPECT_EQ(recipe->context(), "first note");
  EXPECT_EQ(recipe->settings(), std::vector<std::string>{"PRAGMA foreign_keys='1'"});
  EXPECT_EQ(recipe->statements(), statements(3));
  EXPECT_EQ(recipe->transaction_id(), "txn-1");
  // `recipe` works on a copy, so the collector still has its pending entry afterwards.
  EXPECT_EQ(snapshot_of(c), before);
}

TEST(CaptureOutcomes, ContextComesFromTheFirstStatementThatGivesOne) {
  CaptureOutcomes c;
  TDB_ASSERT_OK(c.record(0, std::nullopt, {}));
  TDB_ASSERT_OK(c.complete(kOk));
  TDB_ASSERT_OK(c.record(1, "later note", {}));
  EXPECT_EQ(c.context(), "later note");
  auto recipe = c.recipe("t", statements(2));
  TDB_ASSERT_OK(recipe);
  EXPECT_EQ(recipe->context(), "later note");
  // Unlike the context, settings are not picked up from a later statement; what the first one
  // gave, here nothing, stands.
  EXPECT_TRUE(recipe->settings().empty());
}

TEST(CaptureOutcomes, LegacyTransactionGivesALegacyRecipe) {
  CaptureOutcomes c;
  auto recipe = c.recipe("t", statements(2));
  TDB_ASSERT_OK(recipe);
  EXPECT_FALSE(recipe->is_checked());
  TDB_ASSERT_ERROR(c.recipe("", statements(1)), kContract,
                   "transaction_id must be a non-empty string");
  TDB_ASSERT_ERROR(c.recipe("t", {}), kContract, "recipe statements cannot be empty");
  // A checked statement cannot join a transaction that began without them.
  TDB_ASSERT_ERROR(c.record(1, "note", {"PRAGMA foreign_keys='1'"}), kContract,
                   "checked capture cannot follow legacy statements");
  expect_empty(c);
}

TEST(CaptureOutcomes, RefusedRecordAndCompleteChangeNothing) {
  CaptureOutcomes c;
  TDB_ASSERT_ERROR(c.complete(kOk), kContract, "no checked statement is pending");
  TDB_ASSERT_OK(c.record(0, "note", {"PRAGMA foreign_keys='1'"}));
  Snapshot before = snapshot_of(c);
  TDB_ASSERT_ERROR(c.record(1, "other", {"PRAGMA cache_size='1'"}), kContract,
                   "preceding statement is incomplete");
  EXPECT_EQ(snapshot_of(c), before);

  struct Row {
    const char* name;
    StatementOutcome outcome;
  };
  // None of these may fill the entry. It stays pending after each refusal, which is what lets the
  // loop go on and the valid completion below succeed.
  const Row invalid[] = {
      {"observation not replayable", StatementOutcome::observed(stepped(5))},
      {"empty reason", StatementOutcome::non_replayable(stepped(5), "")},
      // Only `recipe` records the commit; a completion cannot claim it.
      {"physical commit", StatementOutcome::physical_commit()},
  };
  for (const Row& row : invalid) {
    SCOPED_TRACE(row.name);
    TDB_ASSERT_ERROR(c.complete(row.outcome), kContract, "invalid statement completion");
    EXPECT_EQ(snapshot_of(c), before);
  }

  TDB_ASSERT_OK(c.complete(kOk));
  // Taken again because the accepted completion changed the state.
  before = snapshot_of(c);
  // With a list whose last entry is already complete, the message differs from the one given above
  // when there was no list.
  TDB_ASSERT_ERROR(c.complete(kOk), kContract, "invalid statement completion");
  EXPECT_EQ(snapshot_of(c), before);
}

TEST(CaptureOutcomes, PhysicalCommitCompletionIsRefusedWhereItHappens) {
  // Accepting it would leave a completed terminal event in the middle of the
  // transaction, and the commit would then fail with a refused recipe.
  CaptureOutcomes c;
  TDB_ASSERT_OK(c.record(0, std::nullopt, {}));
  TDB_ASSERT_ERROR(c.complete(StatementOutcome::physical_commit()), kContract,
                   "invalid statement completion");
  // Only the record was counted; the refused completion added nothing.
  EXPECT_EQ(c.change_count(), 1u);
  // The statement is still pending, so the commit that follows succeeds.
  auto recipe = c.recipe("t", statements(1));
  TDB_ASSERT_OK(recipe);
  EXPECT_EQ(*recipe->outcomes(), std::vector{StatementOutcome::physical_commit()});
}

// The recipe needs as many statements as entries and a last entry that is still pending. Each row
// breaks one of these two conditions.
TEST(CaptureOutcomes, RecipeNeedsOnePendingTerminalEvent) {
  struct Row {
    const char* name;
    std::size_t recorded;         // statements recorded as checked
    std::size_t completed;        // of which the first ones were completed
    std::size_t statement_count;  // statements handed to recipe
    const char* text;
  };
  const Row rows[] = {
      {"one more statement than entries", 2, 1, 3,
       "physical commit requires one pending terminal event"},
      {"one fewer statement than entries", 2, 1, 1,
       "physical commit requires one pending terminal event"},
      {"last entry completed", 2, 2, 2, "physical commit requires one pending terminal event"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CaptureOutcomes c;
    for (std::size_t i = 0; i < row.recorded; ++i) {
      TDB_ASSERT_OK(c.record(i, std::nullopt, {}));
      // Completed inside the loop because the next `record` is refused while the entry before it
      // is pending; a row may therefore leave only its last entry open.
      if (i < row.completed) TDB_ASSERT_OK(c.complete(kOk));
    }
    const Snapshot before = snapshot_of(c);
    TDB_ASSERT_ERROR(c.recipe("t", statements(row.statement_count)), kContract, row.text);
    EXPECT_EQ(snapshot_of(c), before);
  }

  // A list emptied by taking back its only statement.
  CaptureOutcomes emptied;
  TDB_ASSERT_OK(emptied.record(0, std::nullopt, {}));
  // The list remains, now without entries, so the transaction still counts as checked. That is why
  // the error is about the terminal event and not the legacy message about empty statements.
  emptied.unrecord_last();
  TDB_ASSERT_ERROR(emptied.recipe("t", {}), kContract,
                   "physical commit requires one pending terminal event");
  TDB_ASSERT_ERROR(emptied.complete(kOk), kContract, "no checked statement is pending");
}

// `record` accepts the malformed setting as it is, and the refusal comes only when the recipe is
// built. The second call has both faults and shows that the transaction id is checked before the
// settings.
TEST(CaptureOutcomes, RefusedRecipeSettingsBecomeContractViolations) {
  CaptureOutcomes c;
  TDB_ASSERT_OK(c.record(0, std::nullopt, {"PRAGMA foreign_keys = 1"}));
  TDB_ASSERT_ERROR(c.recipe("t", statements(1)), kContract, "invalid recipe connection settings");
  TDB_ASSERT_ERROR(c.recipe("", statements(1)), kContract,
                   "transaction_id must be a non-empty string");
}

// Taking the statements into the recipe happens only once it is made: each
// refusal, in the order `recipe` checks, leaves them to the caller.
TEST(CaptureOutcomes, TakeRecipeTakesTheStatementsOnlyWhenItIsMade) {
  struct Row {
    const char* name;
    const char* transaction_id;
    std::vector<std::string> settings;
    std::size_t completed;  // of two recorded statements, the first always
    std::size_t statement_count;
    const char* text;  // none: made
  };
  const Row rows[] = {
      {"made", "t", {"PRAGMA foreign_keys='1'"}, 1, 2, nullptr},
      {"empty transaction id", "", {}, 1, 2, "transaction_id must be a non-empty string"},
      {"settings not canonical", "t", {"PRAGMA foreign_keys = 1"}, 1, 2,
       "invalid recipe connection settings"},
      {"last entry completed", "t", {}, 2, 2, "physical commit requires one pending terminal event"},
      {"fewer statements than entries", "t", {}, 1, 1,
       "physical commit requires one pending terminal event"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CaptureOutcomes c;
    TDB_ASSERT_OK(c.record(0, std::nullopt, row.settings));
    TDB_ASSERT_OK(c.complete(kOk));
    TDB_ASSERT_OK(c.record(1, std::nullopt, {}));
    if (row.completed == 2) TDB_ASSERT_OK(c.complete(kOk));
    const std::vector<Statement> recorded = statements(row.statement_count);
    const Snapshot before = snapshot_of(c);
    // The copying call runs first on the same state and serves as the reference for what the
    // taking call must produce.
    const auto copied = c.recipe(row.transaction_id, recorded);
    // A separate list, since `take_recipe` empties the one it is given on success; `recorded`
    // keeps the contents to compare with.
    std::vector<Statement> held = recorded;
    auto made = c.take_recipe(row.transaction_id, held);
    if (row.text == nullptr) {
      ASSERT_TRUE(made.has_value()) << made.error().debug_string();
      EXPECT_TRUE(held.empty());
      EXPECT_EQ(made->statements(), recorded);
      ASSERT_TRUE(copied.has_value());
      EXPECT_EQ(*made, *copied);
      // Only the commit's pending entry stays; giving the recipe back
      // restores the completed ones, and the commit can be taken again.
      EXPECT_EQ(c.outcomes(), std::vector<CaptureOutcomes::Entry>{std::nullopt});
      c.give_back(*made);
      // Equal snapshots also mean that taking a recipe and giving it back leaves the change count
      // where it was.
      EXPECT_EQ(snapshot_of(c), before);
      // Giving back restores the collector only; the caller's list is still empty and has to be
      // filled again before another try.
      held = recorded;
      auto again = c.take_recipe(row.transaction_id, held);
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(*again, *copied);
    } else {
      TDB_ASSERT_ERROR(made, kContract, row.text);
      EXPECT_EQ(held, recorded);
      EXPECT_EQ(snapshot_of(c), before);
    }
  }

  // A legacy transaction's recipe likewise.
  CaptureOutcomes legacy;
  std::vector<Statement> held = statements(1);
  TDB_ASSERT_ERROR(legacy.take_recipe("", held), kContract,
                   "transaction_id must be a non-empty string");
  EXPECT_EQ(held, statements(1));
  std::vector<Statement> none;
  TDB_ASSERT_ERROR(legacy.take_recipe("t", none), kContract, "recipe statements cannot be empty");
  auto made = legacy.take_recipe("t", held);
  ASSERT_TRUE(made.has_value());
  EXPECT_FALSE(made->is_checked());
  EXPECT_TRUE(held.empty());
  EXPECT_EQ(made->statements(), statements(1));
}

TEST(CaptureOutcomes, UnrecordLastAndClear) {
  CaptureOutcomes c;
  TDB_ASSERT_OK(c.record(0, "note", {"PRAGMA foreign_keys='1'"}));
  TDB_ASSERT_OK(c.complete(kOk));
  TDB_ASSERT_OK(c.record(1, std::nullopt, {}));
  EXPECT_EQ(c.change_count(), 3u);

  // The busy statement is taken back with its pending entry; the next one
  // may then be recorded.
  c.unrecord_last();
  // Taking a statement back counts as a change itself, so the count goes from 3 to 4 and not down
  // to 2.
  EXPECT_EQ(c.change_count(), 4u);
  ASSERT_TRUE(c.outcomes().has_value());
  EXPECT_EQ(c.outcomes()->size(), 1u);
  // Index 1 is free again because one completed entry is left.
  TDB_ASSERT_OK(c.record(1, std::nullopt, {}));
  TDB_ASSERT_OK(c.recipe("t", statements(2)));

  // Without a list only the change is counted.
  CaptureOutcomes legacy;
  legacy.unrecord_last();
  EXPECT_EQ(legacy.change_count(), 1u);
  EXPECT_EQ(legacy.outcomes(), std::nullopt);

  auto rolled_back = std::make_shared<std::atomic<bool>>(false);
  auto committed = std::make_shared<std::atomic<bool>>(true);
  c.set_rollback_observer(rolled_back);
  c.set_commit_observer(committed);
  EXPECT_EQ(c.rollback_observer(), rolled_back);
  EXPECT_EQ(c.commit_observer(), committed);
  // One reference is held by the test and one by the collector; after `clear` the count must drop
  // to 1, which shows that the collector lets go of its share.
  EXPECT_EQ(rolled_back.use_count(), 2);
  c.clear();
  expect_empty(c);
  EXPECT_EQ(rolled_back.use_count(), 1);
  EXPECT_EQ(committed.use_count(), 1);
  // A cleared collector starts a new transaction afresh.
  TDB_ASSERT_OK(c.record(0, std::nullopt, {"PRAGMA cache_size='9'"}));
  EXPECT_EQ(c.settings(), std::vector<std::string>{"PRAGMA cache_size='9'"});
}

}  // namespace
}  // namespace tessoradb::runtime
