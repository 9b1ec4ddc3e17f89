#include "runtime/capture/capture_bracket.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/execution_observations.hpp"
#include "support/test_support.hpp"

namespace tessoradb::runtime {
namespace {

// `count` statements, the last one pending, as when it commits.
void record_checked(CaptureBracket& bracket, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) {
      TDB_ASSERT_OK(bracket.outcomes.complete(StatementOutcome::observed(test::stepped(0))));
    }
    TDB_ASSERT_OK(bracket.record_outcome(std::nullopt, {}));
    bracket.make_room_for_statement();
    bracket.statements.push_back({"INSERT INTO t VALUES (" + std::to_string(i) + ")", {}});
  }
}

void commit(CaptureBracket& bracket) {
  bracket.transaction_id = *TransactionId::parse(std::string_view("t1"));
  TDB_ASSERT_OK(bracket.take_recipe());
  bracket.clear();
}

// A transaction's lists start with room for as many statements as the last
// one that recorded any; a bracket cleared again, or one that recorded
// nothing, does not forget that shape.
TEST(CaptureBracket, ListsStartWithRoomForTheLastTransactionsStatements) {
  CaptureBracket bracket;
  record_checked(bracket, 300);
  // The commit takes the lists away with the recipe.
  commit(bracket);
  bracket.clear();
  EXPECT_EQ(bracket.statements.capacity(), 0u);
  EXPECT_TRUE(bracket.statements.empty());
  EXPECT_EQ(bracket.outcomes.outcomes(), std::nullopt);

  record_checked(bracket, 1);
  EXPECT_GE(bracket.statements.capacity(), 300u);
  EXPECT_GE(bracket.outcomes.capacity(), 300u);
  ASSERT_EQ(bracket.outcomes.outcomes()->size(), 1u);
  EXPECT_EQ(bracket.statements.front().sql, "INSERT INTO t VALUES (0)");

  // A short one sets the next shape.
  commit(bracket);
  EXPECT_EQ(bracket.last_recorded, 1u);
}

// A change summary is recorded complete and held as a mark: refused while
// an entry is pending (changing nothing), taken back as the latest entry,
// and given back with the statements when a commit is not made.
TEST(CaptureBracket, ChangeSummariesAreMarkedAndGivenBack) {
  CaptureBracket bracket;
  const Statement& total = change_summary_statement(ChangeSummary::Total);
  const Statement& changes = change_summary_statement(ChangeSummary::ChangesAndTotal);
  // Before any checked statement, and while one is pending.
  TDB_ASSERT_ERROR(bracket.record_summary(ChangeSummary::Total, std::nullopt),
                   ErrorKind::ContractViolation, "change summary precedes checked statements");
  record_checked(bracket, 1);
  TDB_ASSERT_ERROR(bracket.record_summary(ChangeSummary::Total, std::nullopt),
                   ErrorKind::ContractViolation, "preceding statement is incomplete");
  EXPECT_EQ(bracket.places(), 1u);

  TDB_ASSERT_OK(bracket.outcomes.complete(StatementOutcome::observed(test::stepped(0))));
  const std::uint64_t changed = bracket.outcomes.change_count();
  TDB_ASSERT_OK(bracket.record_summary(ChangeSummary::Total, "context"));
  EXPECT_EQ(bracket.outcomes.change_count(), changed + 2);
  EXPECT_EQ(bracket.outcomes.context(), "context");
  EXPECT_EQ(bracket.places(), 2u);
  EXPECT_EQ(bracket.statements.size(), 1u);
  // Only the latest entry is taken back, and only when it is that summary.
  TDB_ASSERT_ERROR(bracket.unrecord_last(changes), ErrorKind::ContractViolation,
                   "failed statement is not the latest recipe entry");
  TDB_ASSERT_OK(bracket.unrecord_last(total));
  EXPECT_EQ(bracket.places(), 1u);
  TDB_ASSERT_OK(bracket.record_summary(ChangeSummary::Total, std::nullopt));

  TDB_ASSERT_OK(bracket.record_outcome(std::nullopt, {}));
  bracket.statements.push_back({"INSERT INTO t VALUES (1)", {}});
  TDB_ASSERT_OK(bracket.outcomes.complete(StatementOutcome::observed(test::stepped(0))));
  TDB_ASSERT_OK(bracket.record_summary(ChangeSummary::ChangesAndTotal, std::nullopt));
  TDB_ASSERT_OK(bracket.record_outcome(std::nullopt, {}));
  bracket.statements.push_back({"COMMIT", {}});

  bracket.transaction_id = *TransactionId::parse(std::string_view("t1"));
  const Result<Recipe> expected = bracket.recipe();
  const Result<Recipe> taken = bracket.take_recipe();
  ASSERT_TRUE(expected.has_value() && taken.has_value());
  const Recipe& made = *taken;
  EXPECT_EQ(made, *expected);
  ASSERT_EQ(made.statements().size(), 5u);
  EXPECT_EQ(made.statements()[1], total);
  EXPECT_EQ(made.statements()[3], changes);
  EXPECT_EQ((*made.outcomes())[3], change_summary_outcome());
  EXPECT_EQ(bracket.recorded(), 5u);

  bracket.give_back();
  EXPECT_EQ(bracket.places(), 5u);
  EXPECT_EQ(bracket.statements.size(), 3u);
  EXPECT_EQ(bracket.summaries.at(3), ChangeSummary::ChangesAndTotal);
  EXPECT_EQ(bracket.recipe(), expected);
  // The next transaction's lists are sized for the stored entries alone.
  commit(bracket);
  EXPECT_EQ(bracket.last_recorded, 3u);
}

}  // namespace
}  // namespace tessoradb::runtime
