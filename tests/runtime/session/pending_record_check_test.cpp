// The background check of the pending records an open took on trust, as a
// session runs it: a long record is decoded beside the database owner, so
// the owner's calls go on meanwhile, and damage is still found and
// reported through the branch's status.
#include "runtime/session/pending_record_check.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/branch/local_branch/commit_request_fixture.hpp"
#include "runtime/session/session_spawn.hpp"
#include "support/recording_local_storage.hpp"
#include "support/scratch_directory.hpp"

namespace tessoradb::runtime {
namespace {

using test_local_branch::OutboxBranchTest;
using test_local_branch::txn;

// The hook's hold: the helper reports it arrived, then waits for leave.
struct Hold {
  std::promise<void> arrived;
  std::shared_future<void> leave;
  int entries = 0;
};
Hold* hold = nullptr;

// Touches `hold` only before it reports: a test may end once it left.
void hold_decode() {
  const std::shared_future<void> leave = hold->leave;
  ++hold->entries;
  hold->arrived.set_value();
  if (leave.valid()) leave.wait();
}

// A store whose own records an open took on trust: its check takes three
// shares and then names a damaged record, as a container's check would.
class TrustingStore final : public LocalStorage {
 public:
  explicit TrustingStore(std::shared_ptr<LocalStorage> inner) : inner_(std::move(inner)) {}
  Result<Bytes> read(const LocalName& name) override { return inner_->read(name); }
  Result<std::vector<LocalName>> list(const LocalPrefix& prefix) override {
    return inner_->list(prefix);
  }
  Result<bool> commit(const GroupId& group, std::span<const LocalOperation> operations) override {
    return inner_->commit(group, operations);
  }
  Result<void> close() override { return inner_->close(); }
  LocalCounterSnapshot counters() const override { return inner_->counters(); }
  Result<bool> check_stored_records(std::uint64_t most) override {
    EXPECT_GT(most, 0u);
    return ++shares_ >= 3;
  }
  std::optional<std::string> stored_damage() const override {
    if (shares_ < 3) return std::nullopt;
    return "local container record at offset 4096 is damaged";
  }

 private:
  std::shared_ptr<LocalStorage> inner_;
  std::atomic<int> shares_{0};
};

class PendingRecordCheckTest : public OutboxBranchTest {
 protected:
  ~PendingRecordCheckTest() override {
    testing_hooks::before_pending_record_decode.store(nullptr);
  }

  // A closed branch of three pending commits whose second record now holds
  // `garbage`: the reopen takes the outbox from its checkpoint.
  void damage_second_record(std::size_t garbage) {
    auto branch = branch_with(3);
    ASSERT_TRUE(branch->close().has_value());
    seeder().group({LocalOperation::put(record_name(), Bytes(garbage, '{'))});
  }
  static LocalName record_name() {
    return branch_state::transaction_record_name(branch_state::kOutboxPrefix, 1, txn("t1"));
  }

  Result<SpawnedSession> spawn(std::unique_ptr<LocalStorage> store = nullptr) {
    if (!store) store = std::make_unique<test::RecordingLocalStorage>(store_, journal_);
    return spawn_captured(
        DirectoryStoreOpener{scratch_.path() / "local", test_local_branch::options(64),
                             FilesystemLocalStorage::kDefaultCompactionThreshold,
                             std::move(store)},
        SqliteConfig{(scratch_.path() / "app.db").string(), {}},
        SqliteEngineProfile::WalExclusiveV1, *platform::FileSystem::os());
  }

  // The damage the status reports once the check has handed back every
  // batch; a fence after each look lets the owner run what was queued.
  static std::optional<std::string> reported_damage(const OwnerClient<LocalBranch>& client) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      auto status = client.call([](LocalBranch& branch) { return branch.status(); });
      if (!status) return std::nullopt;
      if (status->damaged_pending_record) return status->damaged_pending_record;
      auto fence = client.submit_fence();
      if (fence) static_cast<void>(std::move(*fence).wait());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
  }

  test::ScratchDirectory scratch_;
};

TEST_F(PendingRecordCheckTest, ALongDamagedRecordIsDecodedBesideTheOwnerWhoseCallsGoOn) {
  damage_second_record(256 * 1024);
  Hold held;
  std::promise<void> leave;
  held.leave = leave.get_future().share();
  hold = &held;
  testing_hooks::before_pending_record_decode.store(&hold_decode);

  auto session = spawn();
  ASSERT_TRUE(session) << session.error().debug_string();
  const OwnerClient<LocalBranch>& client = session->branch_owner.client();
  // The helper holds the long record undecoded; the owner answers at once.
  ASSERT_EQ(held.arrived.get_future().wait_for(std::chrono::seconds(60)),
            std::future_status::ready);
  EXPECT_EQ(client.call([](LocalBranch& branch) { return branch.pending_commit_count(); }),
            Result<std::uint64_t>(3u));
  auto before = client.call([](LocalBranch& branch) { return branch.status(); });
  ASSERT_TRUE(before);
  EXPECT_EQ(before->damaged_pending_record, std::nullopt);

  leave.set_value();
  const std::optional<std::string> report = reported_damage(client);
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(report->starts_with(record_name().str() + ": ")) << *report;
  EXPECT_EQ(held.entries, 1);
}

TEST_F(PendingRecordCheckTest, AShortDamagedRecordIsCheckedOnTheOwnerAndReported) {
  damage_second_record(2);
  Hold held;
  hold = &held;
  testing_hooks::before_pending_record_decode.store(&hold_decode);

  auto session = spawn();
  ASSERT_TRUE(session) << session.error().debug_string();
  const std::optional<std::string> report = reported_damage(session->branch_owner.client());
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(report->starts_with(record_name().str() + ": ")) << *report;
  EXPECT_EQ(held.entries, 0);
}

TEST_F(PendingRecordCheckTest, ASessionClosedWhileALongRecordIsDecodedDoesNotWaitForIt) {
  damage_second_record(256 * 1024);
  Hold held;
  std::promise<void> leave;
  held.leave = leave.get_future().share();
  hold = &held;
  testing_hooks::before_pending_record_decode.store(&hold_decode);

  {
    auto session = spawn();
    ASSERT_TRUE(session) << session.error().debug_string();
    ASSERT_EQ(held.arrived.get_future().wait_for(std::chrono::seconds(60)),
              std::future_status::ready);
    // Closed with the helper still held: the close cannot be waiting for it.
    EXPECT_TRUE(session->branch_owner.inner()->close().has_value());
  }
  // The helper's outcome is refused by the stopped owner and dropped.
  leave.set_value();
}

TEST_F(PendingRecordCheckTest, TheStoresOwnTrustedRecordsAreCheckedAfterThePendingOnes) {
  // Every pending record intact: once the outbox's are checked, the store's
  // own records follow, a share per idle turn, and their damage is reported.
  auto branch = branch_with(3);
  ASSERT_TRUE(branch->close().has_value());
  auto session = spawn(std::make_unique<TrustingStore>(store_));
  ASSERT_TRUE(session) << session.error().debug_string();
  EXPECT_EQ(reported_damage(session->branch_owner.client()),
            std::optional<std::string>("local container record at offset 4096 is damaged"));
}

}  // namespace
}  // namespace tessoradb::runtime
