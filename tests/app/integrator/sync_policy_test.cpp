// The client's sync policy: its checks in their order, and the record the
// runtime receives.
#include "app/integrator/sync_policy.hpp"

#include <gtest/gtest.h>

namespace tessoradb::app::integrator {
namespace sync_policy_test {

// Pins down which sync policies are accepted and how a policy becomes the record for the runtime.
// Rows that need a change start from the default policy and alter it through a plain function
// pointer, so their lambdas can't capture anything. Each row passes through SyncPolicy::validate,
// which gives the policy back unchanged or fails with code 18 and the message of the first broken
// rule. The record test then uses a different value for each interval, so that two swapped fields
// would show.
SyncPolicy with(void (*change)(SyncPolicy&)) {
  SyncPolicy policy;
  change(policy);
  return policy;
}

TEST(SyncPolicyValidation, ChecksIntervalsInFieldOrderThenTheirRelations) {
  struct Row {
    const char* name;
    SyncPolicy policy;
    const char* message;  // null: accepted
  };
  // Both ends of the range are allowed: one day is 24 * 60 * 60 * 1000 = 86400000 ms and passes,
  // 86400001 fails. Relations may be equal too: idle 200 with the default active 200 passes, 100
  // fails, and a largest retry of 249 falls just below the default first retry of 250.
  const Row rows[] = {
      {"runtime defaults", SyncPolicy{}, nullptr},
      {"idle equal to active", with([](SyncPolicy& p) { p.idle_pull_interval_ms = 200; }), nullptr},
      {"every interval one day",
       SyncPolicy{86'400'000, 86'400'000, 86'400'000, 86'400'000, 86'400'000, SyncMode::Manual},
       nullptr},
      {"debounce 0", with([](SyncPolicy& p) { p.outbound_debounce_ms = 0; }),
       "sync outbound debounce must be between 1 and 86400000 milliseconds"},
      {"active past a day", with([](SyncPolicy& p) { p.active_pull_interval_ms = 86'400'001; }),
       "sync active pull interval must be between 1 and 86400000 milliseconds"},
      {"idle 0", with([](SyncPolicy& p) { p.idle_pull_interval_ms = 0; }),
       "sync idle pull interval must be between 1 and 86400000 milliseconds"},
      {"first retry 0", with([](SyncPolicy& p) { p.retry_initial_ms = 0; }),
       "sync initial retry interval must be between 1 and 86400000 milliseconds"},
      {"largest retry past a day", with([](SyncPolicy& p) { p.retry_max_ms = 86'400'001; }),
       "sync maximum retry interval must be between 1 and 86400000 milliseconds"},
      {"debounce checked before the largest retry", with([](SyncPolicy& p) {
         // Both values are out of range, so the message reveals which check runs first.
         p.outbound_debounce_ms = 0;
         p.retry_max_ms = 0;
       }),
       "sync outbound debounce must be between 1 and 86400000 milliseconds"},
      {"idle 100 below active 200", with([](SyncPolicy& p) { p.idle_pull_interval_ms = 100; }),
       "sync idle pull interval must be at least the active pull interval"},
      {"largest retry below the first", with([](SyncPolicy& p) { p.retry_max_ms = 249; }),
       "sync maximum retry interval must be at least the initial retry interval"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto valid = SyncPolicy::validate(row.policy);
    if (row.message == nullptr) {
      ASSERT_TRUE(valid) << valid.error().message;
      // An accepted policy comes back as it was given, with no value clamped or filled in.
      EXPECT_EQ(*valid, row.policy);
    } else {
      ASSERT_FALSE(valid);
      EXPECT_EQ(valid.error().message, row.message);
      EXPECT_EQ(valid.error().code, 18);
    }
  }
}

TEST(SyncPolicyValidation, RecordCarriesModePlusOneAndTheIntervalsInOrder) {
  const SyncPolicy policy{1, 2, 3, 4, 5, SyncMode::Manual};
  const auto record = sync_policy_record(policy);
  // A literal rather than sizeof, so that a change to the record's layout fails here.
  EXPECT_EQ(record.size, 56u);
  EXPECT_EQ(record.version, 1u);
  // The record's mode is the enum value plus one: Manual gives 2 and the default policy, checked
  // below, gives 1. That leaves 0 free to mean no valid mode.
  EXPECT_EQ(record.mode, 2u);
  EXPECT_EQ(record.reserved, 0u);
  EXPECT_EQ(record.outbound_debounce_ms, 1u);
  EXPECT_EQ(record.active_pull_interval_ms, 2u);
  EXPECT_EQ(record.idle_pull_interval_ms, 3u);
  EXPECT_EQ(record.retry_initial_ms, 4u);
  EXPECT_EQ(record.retry_max_ms, 5u);
  EXPECT_EQ(sync_policy_record(SyncPolicy{}).mode, 1u);
  EXPECT_EQ(policy.debug_form(),
            "SyncPolicy { mode: Manual, outbound_debounce_ms: 1, active_pull_interval_ms: 2, "
            "idle_pull_interval_ms: 3, retry_initial_ms: 4, retry_max_ms: 5 }");
}

}  // namespace sync_policy_test
}  // namespace tessoradb::app::integrator
