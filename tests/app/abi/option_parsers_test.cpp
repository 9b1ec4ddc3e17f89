/*
 * Checks how the C option records become the SDK's option values: which records are accepted, what
 * an accepted one turns into, and how a malformed one is refused. The tests start from a record
 * filled by its init function, change a few fields and hand it to a parser, whose result holds
 * either the options or an error. The table-driven tests build fresh records for each row, so one
 * row's change cannot reach the next. A refusal must match its exact message and error class 0.
 * Limits that the SDK enforces itself are not checked here, so such values have to come through
 * unchanged.
 */
#include "app/abi/option_parsers.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "app/sdk/sync_result.hpp"
#include "tessoradb/tessoradb.h"

namespace tessoradb::app::abi {
namespace {

// The struct is declared without an initialiser, so the init call is what gives its fields defined
// values. Tests then change just the fields they are about.
TessoraDbOpenOptionsV1 initial_open_options() {
  TessoraDbOpenOptionsV1 options;
  tessoradb_open_options_init_v1(&options);
  return options;
}

// What the host's hook saw: the user data and the outcome of each record.
struct HookCalls {
  // One entry per hook call, in call order. The test compares the whole vector, so a repeated call
  // fails it as well as a missing one.
  std::vector<std::uint32_t> outcomes;
};

// Matches the C signature of on_sync; user_data must point to a HookCalls that is still alive when
// the hook runs.
void record_sync(void* user_data, TessoraDbSyncResultV1* result) {
  // The outcome is copied out first, because the record must not be read once it has been
  // released.
  static_cast<HookCalls*>(user_data)->outcomes.push_back(result->outcome);
  tessoradb_sync_result_release_v1(result);
}

TEST(ApplicationOptionParsers, DefaultsAreTheInitRecordsAndTheNullPointers) {
  // A null record is a valid argument that stands for the defaults, not an error.
  auto from_null = parse_open_options(nullptr);
  ASSERT_TRUE(from_null);
  auto options = initial_open_options();
  auto from_init = parse_open_options(&options);
  ASSERT_TRUE(from_init);
  // Comparing with a default-constructed OpenOptions ties the C init function to the C++ member
  // defaults: a default changed on one side alone fails here.
  EXPECT_EQ(*from_init, OpenOptions{});
  EXPECT_EQ(*from_null, OpenOptions{});
  EXPECT_EQ(from_init->on_sync, nullptr);

  TessoraDbRemoteOptionsV1 remote;
  tessoradb_remote_options_init_v1(&remote);
  EXPECT_EQ(parse_remote_options(&remote).value(), RemoteOptions{});
  EXPECT_EQ(parse_remote_options(nullptr).value(), RemoteOptions{});
}

TEST(ApplicationOptionParsers, OpenOptionsCarryTheirFlaggedFieldsAndTheHook) {
  auto options = initial_open_options();
  HookCalls calls;
  // The named bits mark the key, the client ID and the engine as given. Without its bit an
  // optional field stays empty, or is refused if it holds data.
  options.flags = TESSORADB_OPEN_ENCRYPTION_KEY_V1 | TESSORADB_OPEN_CLIENT_ID_V1 |
                  TESSORADB_OPEN_ANALYTICAL_ENGINE_V1 | 4;
  // Slice lengths leave out the terminator: "client-7" is 8 bytes and "libduckdb.so" is 12.
  options.client_id = {reinterpret_cast<const std::uint8_t*>("client-7"), 8};
  options.analytical_engine = {reinterpret_cast<const std::uint8_t*>("libduckdb.so"), 12};
  options.on_sync = record_sync;
  // The parsed hook keeps this pointer, so calls has to outlive the hook call below.
  options.on_sync_user_data = &calls;
  options.local_budget_bytes = 1;  // the SDK's to refuse, at open
  auto parsed = parse_open_options(&options);
  ASSERT_TRUE(parsed) << parsed.error().message;
  ASSERT_TRUE(parsed->encryption_key);
  EXPECT_EQ((*parsed->encryption_key)[0], 0);  // an all-zero key is a key
  EXPECT_EQ(parsed->client_id, std::optional<std::string>("client-7"));
  EXPECT_EQ(parsed->analytical_engine, std::optional<std::string>("libduckdb.so"));
  EXPECT_EQ(parsed->local_budget_bytes, 1u);
  // The parsed hook combines the C function with its user data. Called with a C++ SyncResult, it
  // must build the C record and reach record_sync with &calls.
  ASSERT_NE(parsed->on_sync, nullptr);
  (*parsed->on_sync)(SyncResult{SyncResult::Published{}});
  EXPECT_EQ(calls.outcomes, std::vector<std::uint32_t>{TESSORADB_SYNC_PUBLISHED_V1});

  // A flag clear with a pointer but no length is accepted.
  options = initial_open_options();
  options.client_id = {reinterpret_cast<const std::uint8_t*>("x"), 0};
  parsed = parse_open_options(&options);
  ASSERT_TRUE(parsed);
  // With the flag clear the parser yields no client ID at all, rather than one of zero length.
  EXPECT_FALSE(parsed->client_id);
}

TEST(ApplicationOptionParsers, OlderOpenOptionsLayoutsTakeTheDefaultsOfTheirMissingTail) {
  // Sizes are matched exactly, not as a range: 192 and 208 are accepted here, while 200, which
  // lies between them, is refused in the test of malformed records.
  for (std::uint32_t size : {192u, 208u, 224u}) {
    SCOPED_TRACE(size);
    // Whatever lies beyond the record's size is not read.
    TessoraDbOpenOptionsV1 options;
    // The fill makes a read past size visible, since those bytes would turn up as garbage
    // pointers, lengths or flags instead of defaults.
    std::memset(&options, 0xEE, sizeof(options));
    TessoraDbOpenOptionsV1 initial = initial_open_options();
    // Just the first size bytes become valid. With size 192, everything from byte 192 on is still
    // 0xEE.
    std::memcpy(&options, &initial, size);
    // Set after the copy, which would otherwise bring back the values of the init function.
    options.size = size;
    options.flags = TESSORADB_OPEN_ANALYTICAL_ENGINE_V1;
    auto parsed = parse_open_options(&options);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(parsed->analytical_engine, std::optional<std::string>(""));
    EXPECT_EQ(parsed->on_sync, nullptr);
  }
}

TEST(ApplicationOptionParsers, OpenOptionsRefuseMalformedRecords) {
  // One malformed record: change edits an initialised record in place, and refusal is the full
  // text the parser must answer.
  struct Row {
    const char* label;
    std::function<void(TessoraDbOpenOptionsV1&)> change;
    const char* refusal;
  };
  // Data without its flag is refused rather than dropped, so a host that forgot the encryption-key
  // flag learns of it instead of opening without its key. For a slice the length decides: length 3
  // with null data still counts as data.
  const Row rows[] = {
      {"size 200", [](auto& o) { o.size = 200; }, "open options has the wrong structure size"},
      {"flag 16", [](auto& o) { o.flags = 16; }, "open options contain unknown flags"},
      {"key without its flag", [](auto& o) { o.encryption_key[5] = 1; },
       "encryption key bytes require the encryption-key flag"},
      {"client ID without its flag",
       [](auto& o) {
         // The same slice as in the next row. With the flag clear the missing flag is reported;
         // with it set, the null pointer is.
         o.client_id = {nullptr, 3};
       },
       "client ID bytes require the client-ID flag"},
      {"client ID with null data",
       [](auto& o) {
         o.flags = 2;
         o.client_id = {nullptr, 3};
       },
       "client ID data is null for a nonempty slice"},
      {"engine without its flag", [](auto& o) { o.analytical_engine.length = 1; },
       "analytical engine bytes require the analytical-engine flag"},
      {"engine not UTF-8",
       [](auto& o) {
         // The byte 0xFF cannot occur in UTF-8, so a single one is enough to fail the text check.
         o.flags = 8;
         o.analytical_engine = {reinterpret_cast<const std::uint8_t*>("\xFF"), 1};
       },
       "analytical engine is not valid UTF-8"},
      {"embedded sync policy", [](auto& o) { o.sync_policy.mode = 3; },
       "sync policy mode is invalid"},
      {"embedded connection options", [](auto& o) { o.connection.size = 63; },
       "connection options has the wrong structure size"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto options = initial_open_options();
    row.change(options);
    auto parsed = parse_open_options(&options);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message, row.refusal);
    EXPECT_EQ(parsed.error().code, "invalid_argument");
    EXPECT_EQ(parsed.error().error_class, 0);
  }
}

TEST(ApplicationOptionParsers, PoliciesAcceptTheirBoundsAndRefuseBeyond) {
  struct Row {
    const char* label;
    // Takes both records so that one table covers both parsers. A row edits one of them and leaves
    // the other as initialised.
    std::function<void(TessoraDbSyncPolicyV1&, TessoraDbConnectionOptionsV1&)> change;
    const char* refusal;  // null: accepted
  };
  // The timeout bound is tested from both sides: 24 * 60 * 60 * 1000 = 86,400,000 ms is accepted
  // and one more is refused. Other rows show that a disabled feature switches off the checks on
  // its own settings.
  const Row rows[] = {
      {"manual with zero timers",
       [](auto& s, auto&) {
         // Mode 2 is manual, where no timer is used, so all five may be zero.
         s.mode = 2;
         s.outbound_debounce_ms = s.active_pull_interval_ms = s.idle_pull_interval_ms = 0;
         s.retry_initial_ms = s.retry_max_ms = 0;
       },
       nullptr},
      {"idle below active", [](auto& s, auto&) { s.idle_pull_interval_ms = 100; },
       "idle_pull_interval_ms must be at least active_pull_interval_ms"},
      {"sync mode 0", [](auto& s, auto&) { s.mode = 0; }, "sync policy mode is invalid"},
      {"sync size 47", [](auto& s, auto&) { s.size = 47; },
       "sync policy has the wrong structure size"},
      {"timeout one day", [](auto&, auto& c) { c.timeout_ms = 86'400'000; }, nullptr},
      {"timeout one day and a millisecond", [](auto&, auto& c) { c.timeout_ms = 86'400'001; },
       "connection timeout or result limit is outside the supported bounds"},
      {"maximum_rows 0", [](auto&, auto& c) { c.maximum_rows = 0; },
       "connection timeout or result limit is outside the supported bounds"},
      {"prefetch disabled with a zero budget",
       [](auto&, auto& c) {
         // Mode 2 disables prefetching and the zero budget no longer matters. The next row keeps
         // the initial mode, and there the same budget is refused.
         c.prefetch_mode = 2;
         c.memory_budget_bytes = 0;
       },
       nullptr},
      {"prefetch automatic with a zero budget", [](auto&, auto& c) { c.memory_budget_bytes = 0; },
       "prefetch memory budget must be positive"},
      {"prefetch mode 3", [](auto&, auto& c) { c.prefetch_mode = 3; },
       "prefetch policy mode is invalid"},
      {"checkpoints disabled with garbage limits",
       [](auto&, auto& c) {
         // A forced limit of 1 below a soft limit of 9 passes because checkpoints are disabled.
         // The next row breaks the same rule with the initial mode and is refused.
         c.checkpoint_mode = 2;
         c.soft_limit_bytes = 9;
         c.forced_limit_bytes = 1;
       },
       nullptr},
      {"forced below soft", [](auto&, auto& c) { c.forced_limit_bytes = c.soft_limit_bytes - 1; },
       "checkpoint limits must be positive and forced must not be below soft"},
      {"checkpoint mode 0", [](auto&, auto& c) { c.checkpoint_mode = 0; },
       "checkpoint policy mode is invalid"},
      {"connection reserved", [](auto&, auto& c) { c.reserved = 1; },
       "connection options reserved field must be zero"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    TessoraDbSyncPolicyV1 sync;
    tessoradb_sync_policy_init_v1(&sync);
    TessoraDbConnectionOptionsV1 connection;
    tessoradb_connection_options_init_v1(&connection);
    row.change(sync, connection);
    // Both are parsed for every row, so an accepted row also requires the untouched record to
    // parse.
    auto parsed_sync = parse_sync_policy(sync);
    auto parsed_connection = parse_connection_options_value(connection);
    if (row.refusal == nullptr) {
      EXPECT_TRUE(parsed_sync);
      EXPECT_TRUE(parsed_connection);
      continue;
    }
    // Takes the sync policy's error if it has one, otherwise the connection's. A row edits one
    // record, so one refusal at most is expected.
    const auto& error = !parsed_sync ? parsed_sync.error() : parsed_connection.error();
    ASSERT_TRUE(!parsed_sync || !parsed_connection);
    EXPECT_EQ(error.message, row.refusal);
    EXPECT_EQ(error.code, "invalid_argument");
    EXPECT_EQ(error.error_class, 0);
  }

  TessoraDbSyncPolicyV1 manual;
  tessoradb_sync_policy_init_v1(&manual);
  manual.mode = 2;
  manual.retry_max_ms = 0;
  // Manual policies must compare equal whatever timers the host left in them: here retry_max_ms is
  // 0 and the others keep their initial values.
  EXPECT_EQ(parse_sync_policy(manual).value(), SyncPolicy::manual());
  TessoraDbConnectionOptionsV1 disabled;
  tessoradb_connection_options_init_v1(&disabled);
  disabled.prefetch_mode = 2;
  // The table above shows that mode 2 is accepted; this shows that it really turns prefetching off
  // in the parsed value.
  EXPECT_FALSE(parse_connection_options_value(disabled).value().prefetch.enabled());
}

TEST(ApplicationOptionParsers, RemoteOptionsReadTheirRetentionOnlyUnderItsFlag) {
  TessoraDbRemoteOptionsV1 options;
  tessoradb_remote_options_init_v1(&options);
  // The garbage covers the retention record's own size field too, so parsing succeeds only if the
  // parser leaves that record alone while the flag is clear.
  std::memset(&options.retention, 0xEE, sizeof(options.retention));
  options.flags = 0;
  options.read_concurrency = 0;  // the SDK's to refuse
  auto parsed = parse_remote_options(&options);
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(parsed->retention, RetentionPolicy::unbounded());
  EXPECT_EQ(parsed->read_concurrency, 0u);

  struct Row {
    const char* label;
    std::uint32_t flags;
    // The sizes are what the records claim, not what they occupy; 40 and 24 are the accepted
    // values.
    std::uint32_t size;
    std::uint32_t retention_size;
    std::uint32_t reserved;
    std::uint64_t keep_last;
    std::uint64_t collect_at;
    const char* refusal;  // null: accepted
  };
  // 1 and 2 is the smallest pair that passes. 10 and 10 fails because equal is not greater, and 0
  // and 5 because keep_last is not positive.
  const Row rows[] = {
      {"retention 1 and 2", 1, 40, 24, 0, 1, 2, nullptr},
      {"retention 10 and 10", 1, 40, 24, 0, 10, 10,
       "retention keep_last must be positive and collect_at must be greater"},
      {"retention 0 and 5", 1, 40, 24, 0, 0, 5,
       "retention keep_last must be positive and collect_at must be greater"},
      {"retention reserved", 1, 40, 24, 1, 1, 2, "retention policy reserved field must be zero"},
      {"retention size 25", 1, 40, 25, 0, 1, 2, "retention policy has the wrong structure size"},
      {"flag 2", 2, 40, 24, 0, 1, 2, "remote options contain unknown flags"},
      {"size 39", 1, 39, 24, 0, 1, 2, "remote options has the wrong structure size"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    TessoraDbRemoteOptionsV1 record;
    tessoradb_remote_options_init_v1(&record);
    record.flags = row.flags;
    record.size = row.size;
    record.retention.size = row.retention_size;
    record.retention.reserved = row.reserved;
    record.retention.keep_last = row.keep_last;
    record.retention.collect_at = row.collect_at;
    auto result = parse_remote_options(&record);
    if (row.refusal == nullptr) {
      ASSERT_TRUE(result) << result.error().message;
      // The parsed policy must equal the one the C++ factory builds from the same two numbers.
      EXPECT_EQ(result->retention, RetentionPolicy::bounded(row.keep_last, row.collect_at).value());
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, row.refusal);
      EXPECT_EQ(result.error().error_class, 0);
    }
  }
}

}  // namespace
}  // namespace tessoradb::app::abi
