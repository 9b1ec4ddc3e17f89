#include "app/sdk/runtime_options.hpp"

#include <gtest/gtest.h>

#include <variant>

namespace tessoradb::app {
namespace {

TEST(RuntimeOptions, DatabaseOptionsBecomeTheSessionsOptions) {
  OpenOptions options;
  options.local_budget_bytes = 500'000'000;
  options.minimum_local_budget_bytes = 20'000'000;
  options.local_compaction_bytes = 1'000'000;
  options.encryption_key = std::array<std::uint8_t, 32>{7, 8, 9};
  options.sync_policy = SyncPolicy::automatic_with(1, 2, 3, 4, 5).value();
  options.connection.checkpoint = CheckpointPolicy::automatic_with(10, 20).value();

  const integrator::SessionOptions session = runtime_options(options, /*has_remote=*/false);
  EXPECT_EQ(session.local_budget_bytes, 500'000'000u);
  EXPECT_EQ(session.minimum_local_budget_bytes, 20'000'000u);
  EXPECT_EQ(session.local_compaction_bytes, 1'000'000u);
  EXPECT_FALSE(session.quarantine_diagnostics_limit);
  EXPECT_EQ(session.engine_profile, integrator::EngineProfile::WalExclusiveV1);
  EXPECT_EQ(session.encryption_key, options.encryption_key);
  EXPECT_EQ(session.sync_policy, options.sync_policy.client_policy());
  EXPECT_EQ(session.checkpoint, (integrator::CheckpointPolicy{10, 20}));
  EXPECT_FALSE(session.database_path);

  options.connection.checkpoint = CheckpointPolicy::disabled();
  EXPECT_FALSE(runtime_options(options, false).checkpoint);
  EXPECT_FALSE(runtime_connect_options(options.connection, true).checkpoint);
}

TEST(RuntimeOptions, PrefetchNeedsARemoteAndAnEnabledPolicy) {
  const struct {
    bool has_remote;
    PrefetchPolicy policy;
    bool prefetch;
  } rows[] = {
      {false, PrefetchPolicy(), false},
      {false, PrefetchPolicy::automatic_with(1, 2).value(), false},
      {true, PrefetchPolicy::disabled(), false},
      {true, PrefetchPolicy::automatic_with(1'000, 2'000).value(), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.has_remote << " " << row.policy.enabled());
    OpenOptions options;
    options.connection.prefetch = row.policy;
    const auto session = runtime_options(options, row.has_remote);
    const auto connect = runtime_connect_options(options.connection, row.has_remote);
    ASSERT_EQ(session.prefetch.has_value(), row.prefetch);
    ASSERT_EQ(connect.prefetch.has_value(), row.prefetch);
    if (!row.prefetch) continue;
    const integrator::PrefetchSettings& settings = *session.prefetch;
    EXPECT_EQ(settings.background_target_bytes, 1'000u);
    EXPECT_EQ(settings.memory_budget_bytes, 2'000u);
    const auto* adaptive =
        std::get_if<integrator::AdaptiveConcurrencyPolicy>(&settings.concurrency);
    ASSERT_NE(adaptive, nullptr);
    EXPECT_EQ(adaptive->start, 16u);
    EXPECT_EQ(adaptive->minimum, 1u);
    EXPECT_EQ(adaptive->middle, 16u);
    EXPECT_EQ(adaptive->maximum, 128u);
    EXPECT_EQ(adaptive->window, 8u);
    EXPECT_EQ(settings.absolute_concurrency, 128u);
    EXPECT_EQ(settings.pending_page_maximum, 4'096u);
    EXPECT_EQ(settings.trace_readahead, 8u);
    EXPECT_EQ(settings.trace_statements, 128u);
    EXPECT_EQ(settings.trace_pages, 2'048u);
    EXPECT_TRUE(settings.statement_trace_enabled);
    EXPECT_TRUE(settings.background_enabled);
    EXPECT_TRUE(adaptive->validate());
  }
}

}  // namespace
}  // namespace tessoradb::app
