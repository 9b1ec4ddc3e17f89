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

}  // namespace
}  // namespace tessoradb::runtime
