/*
 * Drives Exchange over a real bucket directory, over a host's callbacks backed by a memory store,
 * and over a fake runtime whose answers a test chooses. The first two show what an exchange
 * reports on an empty bucket and after closing. The fake is a table of functions over static
 * fields: a test sets the fields, calls the exchange and reads the counters to learn which calls
 * got through. It reaches results such as a zero handle, a failed close or a malformed outcome.
 */
#include "app/integrator/exchange.hpp"
#include "app/integrator/sync_objects.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "interface/forwarding_hosts.hpp"
#include "runtime/storage/memory_stores/memory_bucket_storage.hpp"
#include "support/scratch_directory.hpp"

namespace tessoradb::app::integrator::exchange_test {
namespace {

// The directory is created first, so the exchange opens on a bucket that exists.
std::string root_of(const std::filesystem::path& path) {
  std::filesystem::create_directories(path);
  return path.string();
}

TEST(ExchangeOverBucketDirectoryTest, AnEmptyBucketHasNoHeadAndNothingToMaintain) {
  test::ScratchDirectory scratch;
  auto exchange = Exchange::open_filesystem(root_of(scratch.path() / "bucket"), ExchangeOptions{});
  ASSERT_TRUE(exchange.has_value()) << exchange.error().message;
  EXPECT_NE(exchange->handle(), 0u);

  auto head = exchange->current_revision();
  ASSERT_TRUE(head.has_value()) << head.error().message;
  // An empty bucket is a success without a revision, not an error.
  EXPECT_EQ(*head, std::nullopt);
  auto current = exchange->ensure_current();
  EXPECT_TRUE(current.has_value()) << current.error().message;

  auto status = exchange->status();
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_FALSE(status->maintenance_pending);
  EXPECT_EQ(status->maintenance_failures, 0u);
  EXPECT_EQ(status->last_collection, std::nullopt);

  auto counters = exchange->bucket_counters();
  ASSERT_TRUE(counters.has_value()) << counters.error().message;
  EXPECT_EQ(counters->size, 136u);

  // Maintenance with nothing to do gives an empty optional, whereas the explicit collection below
  // returns a report even for an empty bucket.
  auto maintained = exchange->maintain();
  ASSERT_TRUE(maintained.has_value()) << maintained.error().message;
  EXPECT_EQ(*maintained, std::nullopt);

  auto collected = exchange->collect(1, false);
  ASSERT_TRUE(collected.has_value()) << collected.error().message;
  EXPECT_FALSE(collected->deferred);
  // No collection has run before on this bucket, so there is no earlier floor to report.
  EXPECT_EQ(collected->floor_before, std::nullopt);

  ASSERT_TRUE(exchange->close().has_value());
  // A handle of 0 marks the exchange as closed, which lets the next close succeed with nothing
  // left to do.
  EXPECT_EQ(exchange->handle(), 0u);
  EXPECT_TRUE(exchange->close().has_value()) << "closing twice succeeds without a call";
}

TEST(ExchangeOverBucketDirectoryTest, AClosedExchangeRefusesEveryMethodBeforeTheRuntime) {
  test::ScratchDirectory scratch;
  auto exchange = Exchange::open_filesystem(root_of(scratch.path() / "bucket"), ExchangeOptions{});
  ASSERT_TRUE(exchange.has_value()) << exchange.error().message;
  // This one stays open, so the rotation can be tried with the closed exchange first as the source
  // and then as the target.
  auto other = Exchange::open_filesystem(root_of(scratch.path() / "other"), ExchangeOptions{});
  ASSERT_TRUE(other.has_value()) << other.error().message;
  ASSERT_TRUE(exchange->close().has_value());

  const std::string closed = "tessoradb Runtime exchange is closed";
  EXPECT_EQ(exchange->ensure_current().error().message, closed);
  EXPECT_EQ(exchange->current_revision().error().message, closed);
  EXPECT_EQ(exchange->bucket_counters().error().message, closed);
  EXPECT_EQ(exchange->status().error().message, closed);
  EXPECT_EQ(exchange->maintain().error().message, closed);
  EXPECT_EQ(exchange->collect(1, true).error().message, closed);
  EXPECT_EQ(exchange->collect(0, true).error().message, "keep_last must be positive")
      << "keep_last is checked before the handle";
  // The content of the key does not matter here, because both rotations are refused for the closed
  // exchange.
  const auto key = KeyRotationOptions::create(Digest{1});
  EXPECT_EQ(exchange->rotate_encryption_key(*other, key).error().message, closed);
  EXPECT_EQ(other->rotate_encryption_key(*exchange, key).error().message, closed)
      << "a closed target is refused as well";
  EXPECT_EQ(exchange->require_open().error().code, 18);
}

TEST(ExchangeOverBucketDirectoryTest, TheRuntimeRefusesWhatTheClientPassesThrough) {
  test::ScratchDirectory scratch;
  ExchangeOptions options;
  // The client hands this value on unchecked. The refusal is the runtime's, so the test asks for
  // some message and does not fix its wording.
  options.read_concurrency = 0;
  auto refused = Exchange::open_filesystem(root_of(scratch.path() / "bucket"), options);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, 18);
  EXPECT_FALSE(refused.error().message.empty());
}

TEST(ExchangeOverHostBucketTest, TheHostsCallbacksServeTheExchange) {
  // The host and its table are declared before the exchange. Locals are destroyed in reverse
  // order, so the callbacks outlive the exchange that calls them.
  interface::test_hosts::BucketHost host(std::make_shared<runtime::MemoryBucketStorage>());
  const auto table = host.table();
  auto exchange = Exchange::open_with_bucket(table, ExchangeOptions{});
  ASSERT_TRUE(exchange.has_value()) << exchange.error().message;
  auto head = exchange->current_revision();
  ASSERT_TRUE(head.has_value()) << head.error().message;
  EXPECT_EQ(*head, std::nullopt);
  auto counters = exchange->bucket_counters();
  ASSERT_TRUE(counters.has_value()) << counters.error().message;
  // Read after the exchange's own counters with no bucket call in between, so both sides describe
  // the same moment.
  const auto values = host.inner().counters().values();
  // Compares raw memory from gets onwards. This relies on the record's counters lying next to each
  // other in the order that values() uses, so moving a field would break the check.
  EXPECT_EQ(std::memcmp(&counters->gets, values.data(), sizeof(values)), 0)
      << "the counters come from the host's own store";
  EXPECT_TRUE(host.every_call_marked());
  EXPECT_TRUE(exchange->close().has_value());
}

// --- A runtime that returns what the real one never does.

struct FakeRuntime {
  // The functions in api() capture nothing, so static fields are the only state they share with a
  // test.
  static inline std::atomic<int> opens{0};
  static inline std::uint64_t open_handle = 0;
  static inline int close_status = 0;
  static inline int release_status = 0;
  static inline std::atomic<int> closes{0};
  static inline std::atomic<int> releases{0};
  // Edits the report the fake is about to return. It must hold a function, because calling an
  // empty std::function throws.
  static inline std::function<void(TessoraDbRuntimeCollectionReportV1&)> report;
  static inline std::uint32_t outcome_kind = 0;
  static inline std::uint64_t outcome_token = 0;
  static inline std::uint32_t seen_policy_kind = 0;
  static inline std::atomic<int> executions{0};
  static inline std::atomic<std::uint64_t> released_outcome{0};

  static void reset() {
    opens = 0;
    // Not zero, so the exchange accepts it, and easy to recognise when a test checks that the
    // handle was kept.
    open_handle = 41;
    close_status = 0;
    release_status = 0;
    closes = 0;
    releases = 0;
    // Leaves the record as the client passed it in, which reads as no report available.
    report = [](TessoraDbRuntimeCollectionReportV1&) {};
    outcome_kind = 0;
    outcome_token = 0;
    seen_policy_kind = 0;
    executions = 0;
    released_outcome = 0;
  }

  // Replaces the entries these tests go through. The rest keep whatever RuntimeApi sets by
  // default.
  static RuntimeApi api() {
    RuntimeApi api;
    api.exchange_open_filesystem = [](const TessoraDbRuntimeExchangeOptionsV1*,
                                      const TessoraDbRuntimeBytesV1*, std::uint64_t* out,
                                      TessoraDbRuntimeErrorV1*) -> std::int32_t {
      ++opens;
      *out = open_handle;
      return 0;
    };
    api.exchange_close = [](std::uint64_t, TessoraDbRuntimeErrorV1* error) -> std::int32_t {
      ++closes;
      // The code is written into the error record as well as returned, so the exchange can report
      // it to the caller.
      if (close_status != 0) error->code = close_status;
      return close_status;
    };
    api.exchange_release = [](std::uint64_t, TessoraDbRuntimeErrorV1* error) -> std::int32_t {
      ++releases;
      if (release_status != 0) error->code = release_status;
      return release_status;
    };
    api.exchange_collect = [](std::uint64_t, std::uint64_t, std::uint32_t,
                              TessoraDbRuntimeCollectionReportV1* out, std::uint32_t,
                              TessoraDbRuntimeErrorV1*) -> std::int32_t {
      report(*out);
      return 0;
    };
    api.exchange_maintain_report = [](std::uint64_t, TessoraDbRuntimeCollectionReportV1* out,
                                      std::uint32_t, TessoraDbRuntimeErrorV1*) -> std::int32_t {
      report(*out);
      return 0;
    };
    api.exchange_execute_with_uploads = [](std::uint64_t, std::uint64_t,
                                           const TessoraDbRuntimeUploadOptionsV1* uploads,
                                           TessoraDbRuntimeSyncOutcomeV1* out, std::uint32_t,
                                           TessoraDbRuntimeErrorV1*) -> std::int32_t {
      ++executions;
      // Upload options may be null, which is recorded as kind 0.
      seen_policy_kind = uploads == nullptr ? 0 : uploads->kind;
      // Size and version are filled in properly, so an outcome can be refused only for its kind or
      // its token.
      out->size = sizeof(*out);
      out->version = 1;
      out->kind = outcome_kind;
      out->outcome = outcome_token;
      return 0;
    };
    // The fake's prepared syncs are no runtime's: releasing them touches nothing.
    api.prepared_release = [](std::uint64_t, TessoraDbRuntimeErrorV1*) -> std::int32_t {
      return 0;
    };
    api.outcome_release = [](std::uint64_t token, TessoraDbRuntimeErrorV1*) -> std::int32_t {
      // Keeps the token, so a test can tell which outcome was given back.
      released_outcome = token;
      return 0;
    };
    return api;
  }
};

// Resets the fake before each test. Its fields are static, so without this the statuses and counts
// of one test would carry over into the next.
class ExchangeOverFakeRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { FakeRuntime::reset(); }
  const RuntimeApi api_ = FakeRuntime::api();
};

TEST_F(ExchangeOverFakeRuntimeTest, OpensRefuseABadRootAndAZeroHandle) {
  // Six letters and the byte 0xFF, which never occurs in UTF-8, make a length of 7.
  const std::string bad_root("bucket\xFF", 7);
  auto refused = Exchange::open_filesystem(bad_root, ExchangeOptions{}, api_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "bucket root must be valid UTF-8");
  EXPECT_EQ(FakeRuntime::opens, 0) << "the runtime is not called";

  // Zero is what a closed exchange holds, so a successful open that returns it cannot be told from
  // a closed one and is refused.
  FakeRuntime::open_handle = 0;
  auto zero = Exchange::open_filesystem("bucket", ExchangeOptions{}, api_);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message, "tessoradb Runtime returned a zero exchange handle");
  EXPECT_EQ(zero.error().code, 18);
}

TEST_F(ExchangeOverFakeRuntimeTest, CloseKeepsTheHandleUntilBothStepsSucceed) {
  auto exchange = Exchange::open_filesystem("bucket", ExchangeOptions{}, api_);
  ASSERT_TRUE(exchange.has_value()) << exchange.error().message;

  // First of three attempts. The close step fails, so the handle must stay and the release must
  // not be tried.
  FakeRuntime::close_status = 7;
  auto failed_close = exchange->close();
  ASSERT_FALSE(failed_close.has_value());
  EXPECT_EQ(failed_close.error().code, 7);
  EXPECT_EQ(exchange->handle(), 41u);
  EXPECT_EQ(FakeRuntime::releases, 0) << "no release after a failed close";

  FakeRuntime::close_status = 0;
  // Now the close step succeeds and the release fails. The handle is kept again, so a later call
  // can still finish the work.
  FakeRuntime::release_status = 18;
  auto failed_release = exchange->close();
  ASSERT_FALSE(failed_release.has_value());
  EXPECT_EQ(failed_release.error().code, 18);
  EXPECT_EQ(exchange->handle(), 41u);

  FakeRuntime::release_status = 0;
  EXPECT_TRUE(exchange->close().has_value());
  EXPECT_EQ(exchange->handle(), 0u);
  // Adding both counters means that one extra call of either kind would show in the last check.
  const int calls = FakeRuntime::closes + FakeRuntime::releases;
  EXPECT_TRUE(exchange->close().has_value());
  EXPECT_EQ(FakeRuntime::closes + FakeRuntime::releases, calls);
}

TEST_F(ExchangeOverFakeRuntimeTest, MaintainMayFindNothingButCollectMustReport) {
  auto exchange = Exchange::open_filesystem("bucket", ExchangeOptions{}, api_);
  ASSERT_TRUE(exchange.has_value()) << exchange.error().message;
  // The default report leaves available at 0. Maintain reads that as nothing done, while collect
  // was asked for a report and treats the same record as an error.
  auto maintained = exchange->maintain();
  ASSERT_TRUE(maintained.has_value());
  EXPECT_EQ(*maintained, std::nullopt);
  auto collected = exchange->collect(3, false);
  ASSERT_FALSE(collected.has_value());
  EXPECT_EQ(collected.error().message,
            "tessoradb Runtime returned no report for explicit collection");

  // A count without the available flag contradicts itself, so this fails even for maintain, which
  // may otherwise come back empty.
  FakeRuntime::report = [](TessoraDbRuntimeCollectionReportV1& r) { r.deleted_objects = 2; };
  EXPECT_EQ(exchange->maintain().error().message,
            "tessoradb Runtime returned data for an unavailable collection report");
  FakeRuntime::report = [](TessoraDbRuntimeCollectionReportV1& r) {
    r.available = 1;
    r.deleted_objects = 2;
  };
  auto reported = exchange->collect(3, true);
  ASSERT_TRUE(reported.has_value()) << reported.error().message;
  // Index 2 holds the deleted objects.
  EXPECT_EQ(reported->counts[2], 2u);
}

// Serves only as a custom policy to pass along. The fake records the kind it is given and does not
// call the policy.
class FixedAnswer final : public CustomConcurrencyPolicy {
 public:
  Answer start() override { return 1; }
  Answer observe(std::uint64_t, TransferOutcome, bool) override { return 1; }
  Answer reset() override { return 1; }
};

TEST_F(ExchangeOverFakeRuntimeTest, AnOutcomeTheClientRefusesIsReleasedNotLeaked) {
  auto exchange = Exchange::open_filesystem("bucket", ExchangeOptions{}, api_);
  ASSERT_TRUE(exchange.has_value()) << exchange.error().message;
  // Token 5 and session 77 are made up. The fake ignores the token, and 77 reappears below as the
  // session of the outcome.
  PreparedSync prepared(api_, 5, 77);
  struct Case {
    std::uint32_t kind;
    std::uint64_t token;
  };
  // Kinds 0 and 3 lie on either side of the accepted ones and come with a usable token. The third
  // case has kind 1 but a zero token.
  for (const Case c : {Case{0, 9}, Case{3, 9}, Case{1, 0}}) {
    SCOPED_TRACE(c.kind);
    FakeRuntime::outcome_kind = c.kind;
    FakeRuntime::outcome_token = c.token;
    // Cleared in each round, because the first two cases share token 9 and a value left over would
    // satisfy the check.
    FakeRuntime::released_outcome = 0;
    auto outcome = exchange->exchange(prepared);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message, "tessoradb Runtime returned an invalid sync outcome");
    EXPECT_EQ(FakeRuntime::released_outcome.load(), c.token);
  }

  // Kind 2 is a valid outcome in which nothing was published, so it arrives as a result and not as
  // an error.
  FakeRuntime::outcome_kind = 2;
  FakeRuntime::outcome_token = 12;
  UploadOptions uploads;
  uploads.policy = std::make_shared<FixedAnswer>();
  auto conflict = exchange->exchange_with_uploads(prepared, uploads);
  ASSERT_TRUE(conflict.has_value()) << conflict.error().message;
  EXPECT_FALSE(conflict->published);
  EXPECT_EQ(conflict->session(), 77u) << "the outcome belongs to the preparing session";
  // A custom policy is passed to the runtime as kind 3.
  EXPECT_EQ(FakeRuntime::seen_policy_kind, 3u);

  const int before = FakeRuntime::executions;
  // One above the limit of 128. The execution count taken beforehand shows that the options are
  // checked before the runtime is called.
  uploads.max_pending = 129;
  EXPECT_EQ(exchange->exchange_with_uploads(prepared, uploads).error().message,
            "upload pending-object maximum must be between 1 and 128");
  EXPECT_EQ(FakeRuntime::executions, before) << "refused options never reach the runtime";
}

}  // namespace
}  // namespace tessoradb::app::integrator::exchange_test
