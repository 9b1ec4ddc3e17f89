// The background check of the pending records an open took on trust, as a
// session runs it: a long record is decoded beside the database owner, so
// the owner's calls go on meanwhile, and damage is still found and
// reported through the branch's status.
#include "runtime/session/pending_record_check.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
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
  Result<ValueSlice> read_slice(const LocalName& name, std::uint64_t offset,
                                std::size_t most) override {
    return inner_->read_slice(name, offset, most);
  }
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

// What the owner did while a long record was read, in order: each slice
// turn that left more to read, and a call made once the first was read.
// The first turn waits for the call to be queued, so the call comes before
// the next turn only if calls are let in between slices.
struct OwnerLog {
  std::shared_future<void> call_queued;
  std::promise<void> first_slice;
  std::vector<std::string> events;
};
OwnerLog* owner_log = nullptr;

void log_slice() {
  owner_log->events.emplace_back("slice");
  if (owner_log->events.size() > 1) return;
  owner_log->first_slice.set_value();
  owner_log->call_queued.wait();
}

// The steps the owner read of a long record, and the count a call found
// when it was answered. The first step waits for the call to be queued.
struct StepLog {
  std::shared_future<void> call_queued;
  std::promise<void> first_step;
  int steps = 0;
  int turns_ended = 0;
};
StepLog* step_log = nullptr;

void log_step() {
  if (++step_log->steps > 1) return;
  step_log->first_step.set_value();
  step_log->call_queued.wait();
}

void log_turn_end() { ++step_log->turns_ended; }

class PendingRecordCheckTest : public OutboxBranchTest {
 protected:
  ~PendingRecordCheckTest() override {
    testing_hooks::before_pending_record_decode.store(nullptr);
    testing_hooks::after_pending_record_slice.store(nullptr);
    testing_hooks::after_pending_record_step.store(nullptr);
  }

  // A closed branch of three pending commits whose second one's recipe is
  // 2.5 MiB of SQL text (three slices); `damage` is written over the record's byte
  // at `at` (none: the record stays intact).
  void long_second_record(std::optional<std::size_t> at, char damage = '"') {
    seeder().branch(test_local_branch::revision('r'), test_local_branch::page_digests({1, 2}), 0,
                    0, {}, {});
    auto branch = open_ok(test_local_branch::options(64));
    append(*branch, 0);
    CommitRequest long_one = test_local_branch::request("t1", 2, {{1, 11}});
    long_one.recipe =
        *Recipe::create("t1", {{"SELECT '" + std::string(std::size_t{5} << 19, 'x') + "'", {}}});
    EXPECT_EQ(branch->append_commit(std::move(long_one)), true);
    append(*branch, 2);
    ASSERT_TRUE(branch->close().has_value());
    if (!at) return;
    Bytes bytes = store_->read(record_name()).value();
    ASSERT_LT(*at, bytes.size());
    ASSERT_EQ(bytes[*at], 'x');
    bytes[*at] = static_cast<std::uint8_t>(damage);
    seeder().group({LocalOperation::put(record_name(), std::move(bytes))});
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

  // Opens `long_second_record(damaged_at)` over a store whose own check
  // then reports `kStoresDamage`; answers the damage reported first, once
  // the owner's log shows a call answered between the record's slices.
  std::string check_long_record(std::optional<std::size_t> damaged_at) {
    long_second_record(damaged_at);
    std::promise<void> queued;
    OwnerLog log{queued.get_future().share(), {}, {}};
    std::future<void> first_slice = log.first_slice.get_future();
    owner_log = &log;
    testing_hooks::after_pending_record_slice.store(&log_slice);
    auto session = spawn(std::make_unique<TrustingStore>(store_));
    EXPECT_TRUE(session) << session.error().debug_string();
    if (!session) return {};
    const OwnerClient<LocalBranch>& client = session->branch_owner.client();
    EXPECT_EQ(first_slice.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto call = client.submit([](LocalBranch& branch) -> Result<void> {
      owner_log->events.emplace_back("call of " +
                                     std::to_string(branch.pending_commit_count().value_or(0)));
      return {};
    });
    queued.set_value();
    EXPECT_TRUE(call.has_value());
    if (call) static_cast<void>(std::move(*call).wait());
    const std::optional<std::string> report = reported_damage(client);
    // The status calls that look for the report end turns early too, so
    // how many slices follow the call is theirs to decide; at least one does.
    EXPECT_GE(log.events.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(log.events.begin(),
                                       log.events.begin() + std::min<std::size_t>(2, log.events.size())),
              (std::vector<std::string>{"slice", "call of 3"}));
    if (log.events.size() > 2) {
      EXPECT_TRUE(std::all_of(log.events.begin() + 2, log.events.end(),
                              [](const std::string& event) { return event == "slice"; }));
    }
    EXPECT_TRUE(session->branch_owner.inner()->close().has_value());
    return report.value_or("");
  }
  static constexpr std::string_view kStoresDamage =
      "local container record at offset 4096 is damaged";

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

// A record of three slices: the owner reads one per turn and answers a
// call after the first; the whole record is then decoded and checked, so
// damage inside one slice is found and an intact record is not taken for
// damaged. The store's own check, which follows the outbox's only when
// that found nothing, tells the intact case apart.
TEST_F(PendingRecordCheckTest, ALongRecordIsReadASliceAtATimeWithCallsInBetween) {
  EXPECT_EQ(check_long_record(std::nullopt), kStoresDamage);
}

TEST_F(PendingRecordCheckTest, DamageInsideOneSliceOfALongRecordIsReportedByItsName) {
  const std::string report = check_long_record(std::size_t{3} << 19);
  EXPECT_TRUE(report.starts_with(record_name().str() + ": ")) << report;
}

// A call queued while a turn reads a long record is answered after the
// step under way, not after the turn's whole share (sixteen steps): a query
// that reads page after page through the owner waits a step at each.
TEST_F(PendingRecordCheckTest, ACallQueuedDuringATurnIsAnsweredAfterTheStepUnderWay) {
  long_second_record(std::nullopt);
  std::promise<void> queued;
  StepLog log{queued.get_future().share(), {}, 0, 0};
  std::future<void> first_step = log.first_step.get_future();
  step_log = &log;
  testing_hooks::after_pending_record_step.store(&log_step);
  testing_hooks::after_pending_record_slice.store(&log_turn_end);
  auto session = spawn(std::make_unique<TrustingStore>(store_));
  ASSERT_TRUE(session) << session.error().debug_string();
  const OwnerClient<LocalBranch>& client = session->branch_owner.client();
  ASSERT_EQ(first_step.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto call = client.submit([](LocalBranch&) -> Result<std::pair<int, int>> {
    return std::pair{step_log->steps, step_log->turns_ended};
  });
  queued.set_value();
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(std::move(*call).wait(), (Result<std::pair<int, int>>(std::pair{1, 1})));
  // The record is still read whole, and found intact: the store's own
  // check, which comes only after it, reports.
  EXPECT_EQ(reported_damage(client), std::optional<std::string>(kStoresDamage));
  EXPECT_EQ(log.steps, 40);
  EXPECT_TRUE(session->branch_owner.inner()->close().has_value());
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
