/*
 * Checks how the client turns its option structs into the flat records the runtime takes, and
 * which settings it turns down before that. Two tests build prefetch records from the same valid
 * settings, changing a field or two to reach the adaptive fields or a refusal. A third opens
 * sessions through a runtime table whose open entry counts its calls, so a refusal can be seen to
 * happen before the runtime is reached. The last compares the open record built from near-default
 * options with one that has a budget, another engine profile and a key.
 */
#include "app/integrator/session_options.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "app/integrator/session.hpp"
#include "support/scratch_directory.hpp"

namespace tessoradb::app::integrator::session_options_test {
namespace {

// A consistent set that the record builder accepts as it stands; the tests copy it and break or
// swap one part. The numbers differ from one another, so a value copied into the wrong record
// field shows up.
PrefetchSettings traced_settings() {
  PrefetchSettings settings;
  settings.concurrency = FixedConcurrencyPolicy{8};
  settings.background_target_bytes = 1 << 20;
  settings.memory_budget_bytes = 4 << 20;
  settings.absolute_concurrency = 32;
  settings.pending_page_maximum = 256;
  settings.trace_readahead = 4;
  settings.trace_statements = 16;
  settings.trace_pages = 64;
  settings.statement_trace_enabled = true;
  settings.background_enabled = true;
  return settings;
}

TEST(PrefetchOptionsRecord, CarriesTheSettingsTheRuntimeReads) {
  auto record = prefetch_options_record(traced_settings());
  ASSERT_TRUE(record.has_value()) << record.error().message;
  EXPECT_EQ(record->size, 80u);
  EXPECT_EQ(record->version, 1u);
  EXPECT_EQ(record->flags, 0b011u);
  EXPECT_EQ(record->kind, 1u);
  EXPECT_EQ(record->fixed_limit, 8u);
  EXPECT_EQ(record->background_target_bytes, 1u << 20);
  EXPECT_EQ(record->memory_budget_bytes, 4u << 20);
  EXPECT_EQ(record->concurrency, 32u);
  EXPECT_EQ(record->pending_page_maximum, 256u);
  EXPECT_EQ(record->trace_read_ahead, 4u);
  EXPECT_EQ(record->trace_remembered_statements, 16u);
  EXPECT_EQ(record->trace_pages_per_trace, 64u);

  // Without the trace its settings are not sent; an adaptive policy takes the
  // adaptive fields, and its start sets the third flag.
  PrefetchSettings adaptive = traced_settings();
  adaptive.statement_trace_enabled = false;
  // The braces give the start first, then minimum, middle, maximum and sample window: 6 ends up in
  // adaptive_starting_limit and 2 in adaptive_minimum.
  adaptive.concurrency = AdaptiveConcurrencyPolicy{6, 2, 8, 16, 32};
  auto adaptive_record = prefetch_options_record(adaptive);
  ASSERT_TRUE(adaptive_record.has_value()) << adaptive_record.error().message;
  // Against 0b011 above, the lowest bit has gone and the third is set; the middle one stays, as
  // background prefetch is still enabled.
  EXPECT_EQ(adaptive_record->flags, 0b110u);
  EXPECT_EQ(adaptive_record->kind, 2u);
  EXPECT_EQ(adaptive_record->fixed_limit, 0u);
  EXPECT_EQ(adaptive_record->adaptive_minimum, 2u);
  EXPECT_EQ(adaptive_record->adaptive_middle, 8u);
  EXPECT_EQ(adaptive_record->adaptive_maximum, 16u);
  EXPECT_EQ(adaptive_record->adaptive_sample_window, 32u);
  EXPECT_EQ(adaptive_record->adaptive_starting_limit, 6u);
  EXPECT_EQ(adaptive_record->trace_read_ahead, 0u);
  EXPECT_EQ(adaptive_record->trace_pages_per_trace, 0u);
}

TEST(PrefetchOptionsRecord, RefusesSettingsThatContradictThemselves) {
  struct Case {
    const char* name;
    PrefetchSettings settings;
    std::string message;
  };
  PrefetchSettings disabled_with_target = traced_settings();
  // The target stays at 1 << 20 from traced_settings(), and that leftover is what makes the
  // disabled setting a contradiction.
  disabled_with_target.background_enabled = false;
  PrefetchSettings fixed_zero = traced_settings();
  fixed_zero.concurrency = FixedConcurrencyPolicy{0};
  PrefetchSettings adaptive_zero = traced_settings();
  // No start is given, so the zero minimum is the only value out of range.
  adaptive_zero.concurrency = AdaptiveConcurrencyPolicy{std::nullopt, 0, 8, 16, 32};
  const Case cases[] = {
      {"disabled background with a target", disabled_with_target,
       "disabled background prefetch has a nonzero target"},
      {"fixed limit 0", fixed_zero, "fixed concurrency limit must be positive"},
      {"adaptive minimum 0", adaptive_zero, "adaptive concurrency settings must be positive"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    auto record = prefetch_options_record(row.settings);
    ASSERT_FALSE(record.has_value());
    EXPECT_EQ(record.error().message, row.message);
    EXPECT_EQ(record.error().code, 18);
  }
}

// The runtime table holds plain function pointers, which is why the counter is static. It goes up
// before the call is forwarded, so an open that the runtime turns down is counted too.
struct CountingOpen {
  static inline RuntimeApi api;
  static inline int opens = 0;
  static std::int32_t open(const TessoraDbRuntimeOpenOptionsV1* options,
                           const TessoraDbRuntimeAttachmentOptionsV1* attachment,
                           std::uint64_t* session, TessoraDbRuntimeErrorV1* error) {
    ++opens;
    return tessoradb_runtime_session_open_configured_v1(options, attachment, session, error);
  }
};

TEST(SessionOpenOptions, RefusedOptionsNeverReachTheRuntime) {
  CountingOpen::api = native_runtime_api();
  CountingOpen::api.session_open_configured = &CountingOpen::open;
  CountingOpen::opens = 0;
  test::ScratchDirectory scratch;
  struct Case {
    const char* name;
    SessionOptions options;
    std::string message;
  };
  SessionOptions with_prefetch;
  // These settings pass prefetch_options_record() on their own, so the refusal comes from the kind
  // of session and not from the values.
  with_prefetch.prefetch = traced_settings();
  SessionOptions with_bad_policy;
  with_bad_policy.sync_policy.outbound_debounce_ms = 0;
  SessionOptions with_bad_checkpoint;
  // Soft limit 67108864 bytes, forced limit 33554432: the forced one lies below.
  with_bad_checkpoint.checkpoint = CheckpointPolicy{64u << 20, 32u << 20};
  const Case cases[] = {
      {"prefetch on a local session", with_prefetch, "prefetch requires a sparse session"},
      {"sync policy", with_bad_policy,
       "sync outbound debounce must be between 1 and 86400000 milliseconds"},
      {"checkpoint policy", with_bad_checkpoint,
       "forced checkpoint threshold must not be below the soft limit"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    auto session = Session::open(scratch.path(), "client-a", row.options, CountingOpen::api);
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error().message, row.message);
  }
  EXPECT_EQ(CountingOpen::opens, 0);
}

TEST(SessionOpenOptions, OpenRecordTakesDefaultsAndTheKey) {
  SessionOptions options;
  options.engine_profile = EngineProfile::RollbackV1;
  const std::string root = "/tmp/root";
  const std::string identity = "client-a";
  auto plain = open_options_record(options, root, identity, "");
  EXPECT_EQ(plain.size, 128u);
  EXPECT_EQ(plain.root_length, root.size());
  // An empty path is sent as a null pointer with length 0, not as a pointer to an empty string.
  EXPECT_EQ(plain.database_path_data, nullptr);
  EXPECT_EQ(plain.database_path_length, 0u);
  EXPECT_EQ(plain.local_budget_bytes, 1'073'741'824u);
  EXPECT_EQ(plain.minimum_local_budget_bytes, 10'485'760u);
  EXPECT_EQ(plain.branch_parameter, 100u);
  EXPECT_EQ(plain.local_compaction_bytes, 268'435'456u);
  EXPECT_EQ(plain.engine_profile, 1u);
  EXPECT_EQ(plain.flags, 0u);

  // Far below the minimum of 10485760 seen above, yet the record carries 5 unchanged: building it
  // does not clamp the budget.
  options.local_budget_bytes = 5;
  options.engine_profile = EngineProfile::WalExclusiveV1;
  options.encryption_key.emplace();
  options.encryption_key->fill(0x5A);
  auto keyed = open_options_record(options, root, identity, "db.sqlite");
  EXPECT_EQ(keyed.local_budget_bytes, 5u);
  EXPECT_EQ(keyed.engine_profile, 2u);
  EXPECT_EQ(keyed.flags, 1u);
  EXPECT_EQ(keyed.encryption_key[0], 0x5A);
  // Looking at index 31 as well as 0 catches a copy that stops after the first bytes.
  EXPECT_EQ(keyed.encryption_key[31], 0x5A);
  EXPECT_EQ(keyed.database_path_length, 9u);
}

}  // namespace
}  // namespace tessoradb::app::integrator::session_options_test
