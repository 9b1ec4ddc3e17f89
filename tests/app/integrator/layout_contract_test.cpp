/*
 * Checks that record sizes known to the client are compared with those a runtime reports through a
 * table of size functions. Tests swap entries in a RuntimeApi, build a LayoutContract on it and
 * read the outcome of check(). Records are compared in order, the first mismatch ends the walk,
 * and that outcome is reused for later callers.
 */
#include "app/integrator/layout_contract.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tessoradb::app::integrator::layout_contract_test {
namespace {

// Supplies two wrong sizes and counts the calls. The counters are atomic because several threads
// call check(), and static, so another test using these functions would add to the same counts.
struct MisreportedSizes {
  static inline std::atomic<int> open_options_calls{0};
  static inline std::atomic<int> attachment_options_calls{0};
  static std::uint32_t open_options_size() {
    ++open_options_calls;
    return 129;
  }
  static std::uint32_t attachment_options_size() {
    ++attachment_options_calls;
    return 32;
  }
};

TEST(LayoutContract, TheLibrarysRuntimeMatchesTheClient) {
  EXPECT_TRUE(ensure_abi().has_value()) << ensure_abi().error().display();
  EXPECT_EQ(layout_contract_records().size(), 32u);
  EXPECT_EQ(layout_contract_records().front().name, "OpenOptionsV1");
  EXPECT_EQ(layout_contract_records().back().name, "DuckDbQueryMetricsV1");
}

TEST(LayoutContract, TheFirstMismatchIsFoundOnceAndReturnedToEveryLaterCaller) {
  RuntimeApi api;
  api.open_options_size = &MisreportedSizes::open_options_size;
  api.attachment_options_size = &MisreportedSizes::attachment_options_size;
  LayoutContract contract(api);

  // Each thread writes its own element by reference, so the vector must not grow until all threads
  // are joined.
  std::vector<Result<void>> outcomes(8);
  std::vector<std::thread> callers;
  for (Result<void>& outcome : outcomes) {
    callers.emplace_back([&contract, &outcome] { outcome = contract.check(); });
  }
  for (std::thread& caller : callers) caller.join();
  outcomes.push_back(contract.check());

  const Error expected{"tessoradb Runtime OpenOptionsV1 layout mismatch: client 128, native 129",
                       18, 0, 0};
  for (const Result<void>& outcome : outcomes) {
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), expected);
  }
  EXPECT_EQ(MisreportedSizes::open_options_calls, 1);
  // Nothing after the first mismatch is asked.
  EXPECT_EQ(MisreportedSizes::attachment_options_calls, 0);
}

TEST(LayoutContract, ALaterRecordIsNamedWithBothSizes) {
  RuntimeApi api;
  // The other entries keep their defaults and match, so the walk reaches this last record and
  // reports 64 against 72.
  api.duckdb_query_metrics_size = [] { return std::uint32_t{72}; };
  LayoutContract contract(api);
  const Result<void> outcome = contract.check();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message,
            "tessoradb Runtime DuckDbQueryMetricsV1 layout mismatch: client 64, native 72");
}

}  // namespace
}  // namespace tessoradb::app::integrator::layout_contract_test
