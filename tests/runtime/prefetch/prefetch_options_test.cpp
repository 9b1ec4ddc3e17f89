// Prefetch options: the three limits refused in their order (policies
// dropped), the defaults, and whole pages of the memory budget.
#include "runtime/prefetch/prefetch_options.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "runtime/prefetch/sequential_background_policy.hpp"
#include "runtime/prefetch/trace_statement_policy.hpp"
#include "support/test_support.hpp"

namespace tessoradb::runtime {
namespace prefetch_options_test {

// Notices being dropped, so a refusal can be seen to release the policies.
class WatchedPolicy final : public BackgroundFetchPolicy {
 public:
  explicit WatchedPolicy(bool* dropped) : dropped_(dropped) {}
  // The flag is written through a raw pointer, so the bool must outlive the policy and anything
  // that owns it.
  ~WatchedPolicy() override { *dropped_ = true; }
  Result<void> observe(const PageObservation&) override { return {}; }
  Result<std::vector<std::uint64_t>> propose(const CacheView&, std::uint64_t) override {
    return std::vector<std::uint64_t>{};
  }
  Result<void> reset() override { return {}; }

 private:
  bool* dropped_;
};

// Taking the value directly means a limit the fixed policy refuses breaks the test here, before
// any prefetch option is looked at.
std::unique_ptr<ConcurrencyPolicy> fixed(std::uint64_t limit) {
  return std::make_unique<FixedConcurrencyPolicy>(FixedConcurrencyPolicy::create(limit).value());
}

TEST(PrefetchOptions, LimitsAreCheckedMemoryThenConcurrencyThenPending) {
  struct Case {
    std::uint64_t memory;
    std::size_t concurrency;
    std::size_t pending;
    const char* message;  // nullptr: accepted
    std::uint64_t memory_pages;
  };
  // Several rows break more than one limit, and the message shows which check wins: with 0, 0, 0
  // it is memory, with concurrency 257 and pending 0 it is concurrency. The others sit on the
  // edges: one page is 65,536 bytes, concurrency runs from 1 to 256, pending pages from 1 to
  // 65,536.
  const Case cases[] = {
      {65'535, 128, 4096, "prefetch memory budget must contain at least one page", 0},
      {0, 0, 0, "prefetch memory budget must contain at least one page", 0},
      {65'535, 0, 4096, "prefetch memory budget must contain at least one page", 0},
      {65'536, 0, 4096, "absolute prefetch concurrency is outside safe bounds", 0},
      {65'536, 257, 0, "absolute prefetch concurrency is outside safe bounds", 0},
      {65'536, 1, 0, "pending-page maximum is outside safe bounds", 0},
      {65'536, 256, 65'537, "pending-page maximum is outside safe bounds", 0},
      {65'536, 1, 1, nullptr, 1},
      {131'071, 256, 65'536, nullptr, 1},
      {131'072, 128, 4096, nullptr, 2},
      {UINT64_MAX, 128, 4096, nullptr, UINT64_MAX / 65'536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.memory << " " << c.concurrency << " " << c.pending);
    // Declared before the options and anew for each row: locals are destroyed in reverse order, so
    // the policy's destructor still finds the flag alive when an accepted row ends.
    bool dropped = false;
    auto options = PrefetchOptions::create(nullptr, std::make_unique<WatchedPolicy>(&dropped),
                                           fixed(4), 7, c.memory, c.concurrency, c.pending);
    if (c.message) {
      TDB_ASSERT_ERROR(options, ErrorKind::ContractViolation, c.message);
      // The error result is still in scope here, so a set flag proves that a refusal does not keep
      // the policy inside it.
      EXPECT_TRUE(dropped);
      continue;
    }
    ASSERT_TRUE(options.has_value());
    EXPECT_FALSE(dropped);
    // The budget is divided by the page size and rounded down: 131,071 bytes give 1 page, 131,072
    // give 2. The UINT64_MAX row would expose a rounding that adds before it divides and
    // overflows.
    EXPECT_EQ(options->memory_pages(), c.memory_pages);
    EXPECT_EQ(options->background_target_bytes(), 7u);
    EXPECT_FALSE(options->has_statement_policy());
    EXPECT_TRUE(options->has_background_policy());
  }
}

TEST(PrefetchOptions, RefusesAMissingConcurrencyPolicy) {
  // The limits are all acceptable here, which leaves the null concurrency policy as the one reason
  // to refuse. The two null selection policies are allowed, as the next test shows.
  TDB_ASSERT_ERROR(PrefetchOptions::create(nullptr, nullptr, nullptr, 0, 65'536, 1, 1),
                   ErrorKind::ContractViolation, "prefetch concurrency policy is absent");
}

TEST(PrefetchOptions, WithoutSelectionPoliciesOnlyDemandIsServed) {
  auto options = PrefetchOptions::create(nullptr, nullptr, fixed(1), 0, 65'536, 1, 1);
  ASSERT_TRUE(options.has_value());
  // Taking the parts consumes the options, so the getters have to be read before this call.
  auto parts = std::move(*options).into_parts();
  EXPECT_EQ(parts.statement_policy, nullptr);
  EXPECT_EQ(parts.background_policy, nullptr);
  EXPECT_NE(parts.concurrency_policy, nullptr);
}

TEST(PrefetchOptions, DefaultsAreTheDocumentedOnes) {
  PrefetchOptions options = PrefetchOptions::defaults();
  EXPECT_EQ(options.background_target_bytes(), 0u);
  EXPECT_EQ(options.memory_budget_bytes(), 67'108'864u);
  EXPECT_EQ(options.memory_pages(), 1024u);
  EXPECT_EQ(options.concurrency(), 128u);
  EXPECT_EQ(options.pending_page_maximum(), 4096u);

  auto parts = std::move(options).into_parts();
  // The adaptive policy starts at 16.
  ASSERT_NE(parts.concurrency_policy, nullptr);
  EXPECT_EQ(parts.concurrency_policy->start().value(), 16u);
  // The cast gives null for a policy of another type as well as for an absent one, so this checks
  // the concrete default class.
  EXPECT_NE(dynamic_cast<SequentialBackgroundFetchPolicy*>(parts.background_policy.get()), nullptr);
  auto* trace = dynamic_cast<TraceStatementPrefetchPolicy*>(parts.statement_policy.get());
  ASSERT_NE(trace, nullptr);
}

}  // namespace prefetch_options_test
}  // namespace tessoradb::runtime
