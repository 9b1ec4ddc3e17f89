/*
 * Pins the validation rules, defaults and refusal texts of the options an application opens a
 * database with. Most tests run a table of values through a validating function, and refusal()
 * turns each result into an optional message: none for an accepted value, the exact text for a
 * refused one. Rows that break several rules at once fix the order in which the rules are checked.
 * The other tests cover default values, how options compare and print, and how a library path is
 * resolved.
 */
#include "app/sdk/application_options.hpp"

#include "app/sdk/sync_result.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessoradb::app {
namespace {

// One day in milliseconds: 24 * 60 * 60 * 1000 = 86,400,000. It is the largest accepted value for
// the sync timers and for the connection timeout.
constexpr std::uint64_t kDay = 86'400'000;

// The refusal's message, or none when the value was accepted.
template <class T>
std::optional<std::string> refusal(const Result<T>& result) {
  if (result) return std::nullopt;
  // These two checks run for every refused value, so the tables compare only messages. A mismatch
  // is recorded as a failure, but the message is still returned.
  EXPECT_EQ(result.error().code, "invalid_argument");
  EXPECT_EQ(result.error().error_class, 0);
  return result.error().message;
}

TEST(ApplicationOptions, SyncTimersTable) {
  const std::optional<std::string> range =
      "sync timers must be from 1 through 86400000 milliseconds";
  const std::optional<std::string> idle =
      "idle_pull_interval_ms must be at least active_pull_interval_ms";
  const std::optional<std::string> retry = "retry_max_ms must be at least retry_initial_ms";
  // The fields stand in the argument order of automatic_with: debounce, active, idle, initial
  // retry, maximum retry. The last row breaks both order rules, 199 < 200 and 249 < 250, and must
  // report the idle one, which is therefore checked first.
  const struct {
    std::uint64_t debounce, active, idle, initial, max;
    std::optional<std::string> refused;
  } rows[] = {
      {1, 1, 1, 1, 1, std::nullopt},
      {kDay, kDay, kDay, kDay, kDay, std::nullopt},
      {30, 200, 200, 250, 250, std::nullopt},
      // The debounce is bound by its range alone.
      {kDay, 1, 1, 1, 1, std::nullopt},
      {0, 200, 1000, 250, 30000, range},
      {30, 200, 1000, 250, kDay + 1, range},
      // The range is checked before the order rules, which also fail here.
      {30, 200, 100, 0, 30000, range},
      {30, kDay + 1, 1, 250, 30000, range},
      {30, 200, 199, 250, 30000, idle},
      {30, 200, 1000, 250, 249, retry},
      {30, 200, 199, 250, 249, idle},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.debounce << " " << row.active << " " << row.idle << " "
                                    << row.initial << " " << row.max);
    auto policy =
        SyncPolicy::automatic_with(row.debounce, row.active, row.idle, row.initial, row.max);
    EXPECT_EQ(refusal(policy), row.refused);
    // A refused row holds no policy, so the checks on the stored timers must be skipped.
    if (!policy) {
      EXPECT_EQ(policy.error().hint, "Correct the timer values and retry.");
      continue;
    }
    EXPECT_TRUE(policy->is_automatic());
    // Accepted timers must arrive unchanged, not rounded or clamped: the row 30, 200, 200, 250,
    // 250 is read back field by field from the client policy.
    const integrator::SyncPolicy& client = policy->client_policy();
    EXPECT_EQ(client.outbound_debounce_ms, row.debounce);
    EXPECT_EQ(client.active_pull_interval_ms, row.active);
    EXPECT_EQ(client.idle_pull_interval_ms, row.idle);
    EXPECT_EQ(client.retry_initial_ms, row.initial);
    EXPECT_EQ(client.retry_max_ms, row.max);
  }
}

TEST(ApplicationOptions, ManualSyncKeepsTheDefaultTimers) {
  const SyncPolicy manual = SyncPolicy::manual();
  EXPECT_FALSE(manual.is_automatic());
  // Starts from the default policy and changes the mode alone, so comparing whole structs shows
  // that manual mode leaves every timer at its default.
  integrator::SyncPolicy expected;
  expected.mode = integrator::SyncMode::Manual;
  EXPECT_EQ(manual.client_policy(), expected);
  EXPECT_TRUE(SyncPolicy().is_automatic());
  EXPECT_EQ(SyncPolicy().client_policy(), integrator::SyncPolicy{});
}

TEST(ApplicationOptions, PolicyBoundsTable) {
  const std::optional<std::string> checkpoint =
      "checkpoint limits must be positive and forced must not be below soft";
  const std::optional<std::string> retention =
      "retention keep_last must be positive and collect_at must be greater";
  const std::optional<std::string> prefetch = "prefetch memory budget must be positive";
  // The rows mark where equality is allowed. Checkpoint 1, 1 passes because forced may equal soft,
  // while retention 5, 5 fails because collect_at must be strictly greater. For prefetch the first
  // value, the background target, may be 0, but the second, the memory budget, may not. The calls
  // run while the table is built, before the loop starts.
  const struct {
    std::string_view name;
    std::optional<std::string> refused;
    std::optional<std::string> expected;
    std::string_view hint;
  } rows[] = {
      {"checkpoint 1 1", refusal(CheckpointPolicy::automatic_with(1, 1)), std::nullopt, ""},
      {"checkpoint 0 5", refusal(CheckpointPolicy::automatic_with(0, 5)), checkpoint, ""},
      {"checkpoint 6 5", refusal(CheckpointPolicy::automatic_with(6, 5)), checkpoint, ""},
      {"retention 1 2", refusal(RetentionPolicy::bounded(1, 2)), std::nullopt, ""},
      {"retention 0 5", refusal(RetentionPolicy::bounded(0, 5)), retention, ""},
      {"retention 5 5", refusal(RetentionPolicy::bounded(5, 5)), retention, ""},
      {"retention 6 5", refusal(RetentionPolicy::bounded(6, 5)), retention, ""},
      {"prefetch 0 1", refusal(PrefetchPolicy::automatic_with(0, 1)), std::nullopt, ""},
      {"prefetch 5 0", refusal(PrefetchPolicy::automatic_with(5, 0)), prefetch, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.refused, row.expected);
  }
  // Hints are checked once for each policy type, on one refused value.
  EXPECT_EQ(CheckpointPolicy::automatic_with(0, 5).error().hint,
            "Correct the checkpoint limits and retry.");
  EXPECT_EQ(RetentionPolicy::bounded(0, 5).error().hint, "Correct the retention bounds and retry.");
  EXPECT_EQ(PrefetchPolicy::automatic_with(5, 0).error().hint,
            "Raise the memory budget and retry.");

  const auto bounded = RetentionPolicy::bounded(1, 2).value();
  EXPECT_EQ(bounded.bounds(), (RetentionPolicy::Bounds{1, 2}));
  // A default retention policy is bounded, keeping 10 and collecting at 20; only unbounded()
  // yields no bounds at all.
  EXPECT_EQ(RetentionPolicy().bounds(), (RetentionPolicy::Bounds{10, 20}));
  EXPECT_FALSE(RetentionPolicy::unbounded().bounds());
  const auto checkpoint_policy = CheckpointPolicy::automatic_with(1, 1).value();
  EXPECT_TRUE(checkpoint_policy.enabled());
  EXPECT_EQ(checkpoint_policy.forced_limit_bytes(), 1u);
  EXPECT_FALSE(CheckpointPolicy::disabled().enabled());
  EXPECT_FALSE(PrefetchPolicy::disabled().enabled());
}

// The sizes are written out so that changing a default has to be done here too. In binary units
// the local budget is 1 GiB, its minimum 10 MiB, compaction 256 MiB, the prefetch budget 64 MiB,
// and the checkpoint limits 64 and 128 MiB.
TEST(ApplicationOptions, DefaultsAreTheDocumentedOnes) {
  const OpenOptions options;
  EXPECT_EQ(options.local_budget_bytes, 1'073'741'824u);
  EXPECT_EQ(options.minimum_local_budget_bytes, 10'485'760u);
  EXPECT_EQ(options.local_compaction_bytes, 268'435'456u);
  EXPECT_EQ(options.connection.timeout_ms, 5'000u);
  EXPECT_EQ(options.connection.maximum_rows, 1'000'000u);
  EXPECT_TRUE(options.connection.prefetch.enabled());
  EXPECT_EQ(options.connection.prefetch.background_target_bytes(), 0u);
  EXPECT_EQ(options.connection.prefetch.memory_budget_bytes(), 67'108'864u);
  EXPECT_TRUE(options.connection.checkpoint.enabled());
  EXPECT_EQ(options.connection.checkpoint.soft_limit_bytes(), 67'108'864u);
  EXPECT_EQ(options.connection.checkpoint.forced_limit_bytes(), 134'217'728u);
  // The defaults must pass the same validation as values set by the caller, otherwise opening with
  // untouched options would be refused.
  EXPECT_TRUE(options.validate());
  const RemoteOptions remote;
  EXPECT_EQ(remote.read_concurrency, 32u);
  EXPECT_EQ(remote.write_concurrency, 16u);
  EXPECT_TRUE(remote.validate());
}

TEST(ApplicationOptions, OpenOptionsTable) {
  const std::optional<std::string> bounds =
      "connection timeout or result limit is outside the supported bounds";
  const std::optional<std::string> budget =
      "local_budget_bytes must be at least minimum_local_budget_bytes";
  const std::optional<std::string> compaction = "local_compaction_bytes must be positive";
  // Limits are inclusive: a timeout of exactly one day passes, and so does a budget equal to its
  // minimum. A timeout of 0 is accepted too, so the "no rows" row fails on maximum_rows alone. In
  // "budget below minimum", 9 < 10 is reported although the compaction of 0 is also wrong.
  const struct {
    std::string_view name;
    std::uint64_t timeout_ms, maximum_rows, budget, minimum, compaction;
    std::optional<std::string> refused;
    std::string_view hint;
  } rows[] = {
      {"one day", kDay, 1, 100, 100, 1, std::nullopt, ""},
      {"over a day", kDay + 1, 10, 100, 10, 1, bounds,
       "Use a timeout up to one day and a positive maximum_rows."},
      {"no rows", 0, 0, 100, 10, 1, bounds,
       "Use a timeout up to one day and a positive maximum_rows."},
      // The connection is checked first, then the budget, then compaction.
      {"all wrong", kDay + 1, 0, 1, 10, 0, bounds,
       "Use a timeout up to one day and a positive maximum_rows."},
      {"budget below minimum", 0, 1, 9, 10, 0, budget,
       "Raise the local budget or lower the minimum and retry."},
      {"no compaction", 0, 1, 10, 10, 0, compaction, "Raise the compaction threshold and retry."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    OpenOptions options;
    options.connection.timeout_ms = row.timeout_ms;
    options.connection.maximum_rows = row.maximum_rows;
    options.local_budget_bytes = row.budget;
    options.minimum_local_budget_bytes = row.minimum;
    options.local_compaction_bytes = row.compaction;
    const auto checked = options.validate();
    EXPECT_EQ(refusal(checked), row.refused);
    if (!checked) {
      EXPECT_EQ(checked.error().hint, row.hint);
    }
    // The connection's own check is the first rule alone.
    EXPECT_EQ(options.connection.validate().has_value(),
              row.timeout_ms <= kDay && row.maximum_rows > 0);
  }
}

TEST(ApplicationOptions, RemoteConcurrencyTable) {
  // Each refused row has one value just outside its range, 0 or 257 for read and 0 or 129 for
  // write, with the other in range. Either side gives the same message and hint, which names both
  // ranges.
  const struct {
    std::uint32_t read, write;
    bool accepted;
  } rows[] = {
      {256, 128, true}, {1, 1, true},   {0, 16, false},
      {257, 16, false}, {32, 0, false}, {32, 129, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.read << " " << row.write);
    RemoteOptions options;
    options.read_concurrency = row.read;
    options.write_concurrency = row.write;
    const auto checked = options.validate();
    ASSERT_EQ(checked.has_value(), row.accepted);
    if (!checked) {
      EXPECT_EQ(checked.error().code, "invalid_argument");
      EXPECT_EQ(checked.error().message, "remote concurrency is outside the supported bounds");
      EXPECT_EQ(checked.error().hint,
                "Use read concurrency 1..=256 and write concurrency 1..=128.");
    }
  }
}

// Every call allocates a new hook, so two results behave alike but have different addresses.
std::shared_ptr<SyncHook> distinct_hook() {
  return std::make_shared<SyncHook>([](const SyncResult&) {});
}

TEST(ApplicationOptions, HookComparesByIdentityAndShowsOnlyAsAWord) {
  OpenOptions first;
  OpenOptions second;
  EXPECT_EQ(first, second);
  first.on_sync = distinct_hook();
  EXPECT_NE(first, second);
  second.on_sync = distinct_hook();
  EXPECT_NE(first, second) << "two hooks that behave alike are still two hooks";
  // Sharing the one pointer makes the options equal again, so the hook was the only difference.
  second.on_sync = first.on_sync;
  EXPECT_EQ(first, second);

  // The first key byte is 0x5A, which is 90 in decimal, the text searched for below. The client id
  // and the other fields must therefore not print a 90 either, or that check fails.
  first.encryption_key = std::array<std::uint8_t, 32>{0x5A};
  first.client_id = "node-1";
  const std::string shown = first.debug_form();
  EXPECT_NE(shown.find("on_sync: Some(hook)"), std::string::npos) << shown;
  EXPECT_NE(shown.find("client_id: Some(\"node-1\")"), std::string::npos) << shown;
  EXPECT_NE(shown.find("encryption_key: Some(<redacted>)"), std::string::npos) << shown;
  EXPECT_NE(shown.find("analytical_engine: None"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("90"), std::string::npos) << "no key byte is shown: " << shown;
}

TEST(ApplicationOptions, AnalyticalEnginePathsTable) {
  // The expected paths depend on the directory the test runs in, so nothing may change it between
  // here and the loop.
  const std::string cwd = std::filesystem::current_path().string();
  // A bare file name and an absolute path stay as given. A relative path containing a slash gets
  // the working directory put in front as plain text, so "./libduckdb.so" keeps its "./" in the
  // middle. The caller's own spelling is kept in given in each case.
  const struct {
    std::string given;
    std::string resolved;
  } rows[] = {
      {"libduckdb.so", "libduckdb.so"},
      {"/opt/duckdb/libduckdb.so", "/opt/duckdb/libduckdb.so"},
      {"lib/libduckdb.so", cwd + "/lib/libduckdb.so"},
      {"./libduckdb.so", cwd + "/./libduckdb.so"},
      {"", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.given);
    const AnalyticalEnginePath path = AnalyticalEnginePath::create(row.given);
    EXPECT_EQ(path.given, row.given);
    EXPECT_EQ(path.resolved, row.resolved);
  }
}

}  // namespace
}  // namespace tessoradb::app
