// Remotes over real bucket directories: option checks in their order, the
// borrower count that holds a close back, status, explicit and recovering
// collection, and re-encryption into a second bucket.
#include "app/sdk/remote.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>

#include "app/integrator/sync_objects.hpp"
#include "support/scratch_directory.hpp"
#include "support/session_root.hpp"

namespace tessoradb::app {
namespace {

// A local session that publishes through a Remote's exchange, driven through
// the runtime's exports as a foreign host would.
class Publisher {
 public:
  Publisher(const std::filesystem::path& base, const std::string& name) : root_(base, name, name) {
    EXPECT_EQ(tessoradb_runtime_session_open_v1(&root_.record, &handle_, nullptr), 0);
  }
  ~Publisher() {
    tessoradb_runtime_session_close_v1(handle_, nullptr);
    tessoradb_runtime_session_release_v1(handle_, nullptr);
  }
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Runs `sql` and publishes it; the new head.
  integrator::Digest publish(const Remote& remote, const std::string& sql) {
    const TessoraDbRuntimeBytesV1 text{reinterpret_cast<const std::uint8_t*>(sql.data()),
                                       sql.size()};
    const TessoraDbRuntimeBytesV1 none{nullptr, 0};
    TessoraDbRuntimeBufferV1 rows{};
    EXPECT_EQ(tessoradb_runtime_session_execute_v1(handle_, &text, &none, &rows, nullptr), 0);
    tessoradb_runtime_buffer_release_v1(rows.token, nullptr);
    std::uint64_t token = 0;
    EXPECT_EQ(tessoradb_runtime_session_prepare_sync_v1(handle_, UINT64_MAX, &token, nullptr), 0);
    integrator::PreparedSync prepared(integrator::native_runtime_api(), token, handle_);
    auto exchange = remote.require_open();
    EXPECT_TRUE(exchange.has_value());
    if (!exchange) return {};
    auto outcome = (*exchange)->exchange(prepared);
    EXPECT_TRUE(outcome.has_value() && outcome->published);
    return outcome && outcome->revision ? *outcome->revision : integrator::Digest{};
  }

 private:
  test::SessionRoot root_;
  std::uint64_t handle_ = 0;
};

class RemoteTest : public ::testing::Test {
 protected:
  std::string bucket(const std::string& name) { return (scratch_ / name).string(); }

  Remote open(const std::string& name, RemoteOptions options = {}) {
    auto remote = Remote::from_directory_with_options(bucket(name), options);
    EXPECT_TRUE(remote.has_value()) << remote.error().message;
    return std::move(*remote);
  }

  test::ScratchDirectory scratch_;
};

TEST_F(RemoteTest, OptionsAreCheckedPathFirstThenConcurrencyBounds) {
  struct Case {
    std::uint32_t read;
    std::uint32_t write;
    bool accepted;
  };
  const Case cases[] = {{0, 16, false},   {257, 16, false}, {32, 0, false},
                        {32, 129, false}, {1, 1, true},     {256, 128, true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.read) + "/" + std::to_string(c.write));
    RemoteOptions options;
    options.read_concurrency = c.read;
    options.write_concurrency = c.write;
    auto remote = Remote::from_directory_with_options(bucket("b" + std::to_string(n++)), options);
    ASSERT_EQ(remote.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(remote.error().message, "remote concurrency is outside the supported bounds");
      EXPECT_EQ(remote.error().code, "invalid_argument");
    }

    auto empty = Remote::from_directory_with_options("", options);
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().message, "remote directory path is empty");
  }
}

TEST_F(RemoteTest, CloseWaitsForEveryBorrowerAndMayBeRepeated) {
  auto remote = open("bucket");
  auto borrowed = remote.shared_runtime();
  ASSERT_TRUE(borrowed.has_value());

  auto refused = remote.close();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "remote still has open databases or snapshots");
  EXPECT_EQ(refused.error().code, "invalid_state");
  auto usable = remote.status();
  ASSERT_TRUE(usable.has_value()) << "a refused close leaves the Remote usable";
  EXPECT_FALSE(usable->closed);

  borrowed->reset();
  ASSERT_TRUE(remote.close().has_value());
  ASSERT_TRUE(remote.close().has_value());

  auto status = remote.status();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, (RemoteStatus{std::nullopt, 0, false, true}));
  for (const auto& error :
       {remote.shared_runtime().error(), remote.require_open().error(),
        remote.recover_abandoned_collection().error(), remote.collect(RetentionPolicy()).error()}) {
    EXPECT_EQ(error.code, "remote_closed");
  }
  // The policy is checked before the Remote's state.
  auto unbounded = remote.collect(RetentionPolicy::unbounded());
  ASSERT_FALSE(unbounded.has_value());
  EXPECT_EQ(unbounded.error().message, "collect needs a bounded retention policy");
}

TEST_F(RemoteTest, ABorrowerKeepsTheExchangeOpenAfterTheRemoteIsDropped) {
  Publisher writer(scratch_.path(), "writer");
  RemoteReference kept;
  integrator::Digest head{};
  {
    auto remote = open("bucket");
    head = writer.publish(remote, "CREATE TABLE t(x)");
    auto borrowed = remote.shared_runtime();
    ASSERT_TRUE(borrowed.has_value());
    kept = *borrowed;
  }
  auto current = kept->current_revision();
  ASSERT_TRUE(current.has_value()) << current.error().message;
  EXPECT_EQ(*current, std::optional<integrator::Digest>(head));
}

TEST_F(RemoteTest, CollectionKeepsWhatThePolicySaysAndRecoveryTouchesOnlyAnAbandonedOne) {
  for (const bool unbounded : {false, true}) {
    SCOPED_TRACE(unbounded ? "unbounded" : "bounded");
    RemoteOptions options;
    if (unbounded) options.retention = RetentionPolicy::unbounded();
    auto remote = open(unbounded ? "unbounded" : "bounded", options);
    Publisher writer(scratch_.path(), unbounded ? "w-unbounded" : "w-bounded");
    writer.publish(remote, "CREATE TABLE t(x)");
    for (int i = 0; i < 12; ++i) {
      writer.publish(remote, "INSERT INTO t VALUES (" + std::to_string(i) + ")");
    }
    // Nothing was abandoned: recovery leaves the bucket as it is.
    auto recovered = remote.recover_abandoned_collection();
    ASSERT_TRUE(recovered.has_value()) << recovered.error().message;
    EXPECT_TRUE(recovered->deferred);
    EXPECT_EQ(recovered->floor_after, recovered->floor_before);

    auto policy = RetentionPolicy::bounded(2, 3);
    ASSERT_TRUE(policy.has_value());
    auto collected = remote.collect(*policy);
    ASSERT_TRUE(collected.has_value()) << collected.error().message;
    EXPECT_FALSE(collected->deferred);
    auto last = remote.status();
    ASSERT_TRUE(last.has_value()) << last.error().message;
    if (last->retained_count) {
      EXPECT_LE(*last->retained_count, 2u);
    }
    EXPECT_FALSE(last->closed);
  }
}

TEST_F(RemoteTest, ReencryptionNeedsTwoOpenDistinctRemotesAndIsIdempotent) {
  auto source = open("source");
  auto target = open("target");
  Publisher writer(scratch_.path(), "writer");
  const auto head = writer.publish(source, "CREATE TABLE t(x)");
  std::array<std::uint8_t, 32> key{};
  key.fill(0x5A);

  auto same = admin::reencrypt(source, source, key);
  ASSERT_FALSE(same.has_value());
  EXPECT_EQ(same.error().message, "source and target must be distinct Remote values");
  EXPECT_EQ(same.error().code, "invalid_argument");

  auto first = admin::reencrypt(source, target, key);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_TRUE(first->written);
  EXPECT_EQ(first->source_revision, head);
  auto again = admin::reencrypt(source, target, key);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_FALSE(again->written) << "the target already holds this rotation";
  EXPECT_EQ(again->target_revision, first->target_revision);

  ASSERT_TRUE(target.close().has_value());
  auto closed = admin::reencrypt(source, target, key);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message, "remote is closed");
  // Identity is still checked first, whatever the state.
  EXPECT_EQ(admin::reencrypt(target, target, key).error().message,
            "source and target must be distinct Remote values");
}

}  // namespace
}  // namespace tessoradb::app
