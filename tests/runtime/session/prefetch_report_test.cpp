/*
 * Checks what configured_prefetch_status reports from options alone: each case starts from the
 * default options, sets the target and perhaps drops the background policy, then compares the
 * whole status with a default one in which just the cap and the state are set.
 */
#include "runtime/session/connection_owner/prefetch_report.hpp"

#include <gtest/gtest.h>

#include <memory>


namespace tessoradb::runtime {
namespace {

TEST(ConfiguredPrefetchStatus, ReportsOnlyTheTargetAndIdleWhenBackgroundCouldRun) {
  struct Case {
    std::uint64_t target;
    bool background_policy;
    BackgroundState state;
  };
  // Idle needs both a nonzero target and a background policy. The first case lacks the target and
  // the third lacks the policy, so both expect NoPolicy.
  for (const Case& c : {Case{0, true, BackgroundState::NoPolicy},
                        Case{1 << 20, true, BackgroundState::Idle},
                        Case{1 << 20, false, BackgroundState::NoPolicy}}) {
    SCOPED_TRACE(c.target);
    PrefetchOptions::Parts parts = PrefetchOptions::defaults().into_parts();
    if (!c.background_policy) parts.background_policy.reset();
    const PrefetchOptions options =
        PrefetchOptions::create(std::move(parts.statement_policy), std::move(parts.background_policy),
                                std::move(parts.concurrency_policy), c.target,
                                parts.memory_budget_bytes, parts.concurrency,
                                parts.pending_page_maximum)
            .value();
    PrefetchStatus expected;
    expected.background_cap_bytes = c.target;
    expected.state = c.state;
    EXPECT_EQ(configured_prefetch_status(options), expected);
  }
}

}  // namespace
}  // namespace tessoradb::runtime
