#include "runtime/domain/outcome_runs.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "support/execution_observations.hpp"

namespace tessoradb::runtime {
namespace {

using test::stepped;

const StatementOutcome kOk = StatementOutcome::observed(stepped(0));
const StatementOutcome kBusy = StatementOutcome::non_replayable(stepped(5), "database is locked");
const StatementOutcome kOther = StatementOutcome::non_replayable(stepped(5), "another reason");

std::vector<StatementOutcome> entries_of(const OutcomeRuns& list) {
  return {list.begin(), list.end()};
}

// Appending and taking back in any order reads entry by entry as a plain
// list does, and leaves the same runs as the entries appended afresh: a run
// whose last entry was taken back is gone, so equal lists compare equal and
// a later entry never joins an outcome no entry holds any more.
TEST(OutcomeRuns, AppendsAndTakesBackAsAPlainList) {
  struct Step {
    const char* name;
    std::vector<const StatementOutcome*> appended;
    std::size_t taken_back;
  };
  const Step steps[] = {
      {"one run", {&kOk, &kOk, &kOk}, 0},
      {"a second run", {&kBusy, &kBusy}, 0},
      {"part of the last run back", {}, 1},
      {"the whole last run back", {}, 1},
      {"the last run's outcome again after it went", {&kBusy}, 0},
      {"back, then the first run continues", {}, 1},
      {"it continues", {&kOk}, 0},
      {"outcomes equal in kind, not in reason", {&kBusy, &kOther, &kBusy}, 0},
      {"everything back", {}, 7},
      {"a fresh start", {&kOther, &kOk}, 0},
  };
  OutcomeRuns list;
  std::vector<StatementOutcome> model;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    for (const StatementOutcome* outcome : step.appended) {
      list.push_back(*outcome);
      model.push_back(*outcome);
    }
    for (std::size_t i = 0; i < step.taken_back; ++i) {
      list.pop_back();
      model.pop_back();
    }
    ASSERT_EQ(list.size(), model.size());
    EXPECT_EQ(entries_of(list), model);
    for (std::size_t entry = 0; entry < model.size(); ++entry) EXPECT_EQ(list[entry], model[entry]);
    const OutcomeRuns afresh{std::span<const StatementOutcome>(model)};
    EXPECT_EQ(list, afresh);
    EXPECT_EQ(list.distinct().size(), afresh.distinct().size());
  }
}

// A long transaction's equal outcomes take one stored outcome.
TEST(OutcomeRuns, EqualNeighboursShareOneOutcome) {
  OutcomeRuns list;
  list.reserve(1000);
  for (int i = 0; i < 1000; ++i) list.push_back(kOk);
  list.push_back(StatementOutcome::physical_commit());
  EXPECT_EQ(list.distinct().size(), 2u);
  EXPECT_EQ(list.last_run_length(), 1u);
  EXPECT_EQ(list[999], kOk);
  EXPECT_TRUE(list.back().is_physical_commit());
  EXPECT_GE(list.room().size(), 1000 * OutcomeRuns::kEntryBytes);
}

}  // namespace
}  // namespace tessoradb::runtime
