// An appender that outruns the compaction copy does not make the container
// grow with it: the records appended since the freeze are not carried into
// the new container once they outweigh the frozen state, and the copy
// follows them itself, leaving the commit that installs it a few at most. Nothing is lost or applied twice on the way.
#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "runtime/storage/filesystem_local_store/copy_gate.hpp"
#include "runtime/storage/filesystem_local_store/compaction_thread.hpp"
#include "runtime/storage/filesystem_local_store/local_store_fixture.hpp"
#include "runtime/storage/local_codec.hpp"
#include "support/fault_injecting_file_system.hpp"
#include "support/power_cut_file_system.hpp"
#include "support/storage_test_helpers.hpp"
#include "support/test_support.hpp"

namespace tessoradb::runtime {
namespace {

namespace fs = std::filesystem;
using test::CopyGate;
using test::FaultInjectingFileSystem;
using test::FaultOp;
using test::group_id;
using test::local_name;

using Puts = std::vector<LocalOperation>;

// Commits one group at a time, keeping each for a repeat.
struct Writer {
  FilesystemLocalStorage& store;
  std::vector<std::string> ids;
  std::vector<Puts> groups;

  void put(const std::string& name, std::size_t size, char fill) {
    commit({LocalOperation::put(local_name(name), Bytes(size, static_cast<std::uint8_t>(fill)))});
  }
  // Six names of `value_size` live behind "junk", eight times that: the
  // state whose removal of "junk" starts a copy.
  void put_six_behind_junk(std::size_t value_size) {
    put("junk", 8 * value_size, 'j');
    for (int n = 0; n < 6; ++n) put("v" + std::to_string(n), value_size, 'a');
  }
  // The n-th overwrite cycling over the six names, as
  // `expect_cycled_values` expects them.
  void put_cycled(int n, std::size_t value_size) {
    put("v" + std::to_string(n % 6), value_size, static_cast<char>('b' + n % 20));
  }
  // Leaves the container mostly dead after a put of `name` the size of
  // the live state: the commit that starts a copy.
  void remove(const std::string& name) { commit({LocalOperation::remove(local_name(name))}); }
  void commit(Puts ops) {
    const std::string id = "p" + std::to_string(ids.size());
    ASSERT_EQ(store.commit(group_id(id), ops), Result<bool>(true)) << id;
    ids.push_back(id);
    groups.push_back(std::move(ops));
  }
};

void expect_every_group_known(FilesystemLocalStorage& store, const std::vector<std::string>& ids,
                              const std::vector<Puts>& groups) {
  for (std::size_t g = 0; g < ids.size(); ++g) {
    EXPECT_EQ(store.commit(group_id(ids[g]), groups[g]), Result<bool>(false)) << ids[g];
  }
}

// The six names as `puts` overwrites cycling over them left them (the n-th
// filled with 'b' + n % 20), "junk" gone, and every group the writer made
// still known.
void expect_cycled_values(FilesystemLocalStorage& opened, const Writer& writer, int puts,
                          std::size_t value_size) {
  for (int k = 0; k < 6; ++k) {
    const int last = k + 6 * ((puts - 1 - k) / 6);
    EXPECT_EQ(opened.read(local_name("v" + std::to_string(k))),
              Result<Bytes>(Bytes(value_size, static_cast<std::uint8_t>('b' + last % 20))));
  }
  EXPECT_FALSE(opened.read(local_name("junk")).has_value());
  expect_every_group_known(opened, writer.ids, writer.groups);
}

// Waits until the copy has caught up with the appends and waits for a
// commit to install it.
void wait_for_copy_to_catch_up(const FilesystemLocalStorage& store) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!store.compaction_caught_up()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Keeps a `Hold` alive on a thread of its own until released, or for 20 s
// at most should a commit wait for what it holds, so that a fault fails the
// test instead of hanging it.
template <class Hold>
class HeldOnAThread {
 public:
  HeldOnAThread()
      : thread_([this] {
          const Hold hold;
          std::unique_lock lock(mutex_);
          holding_ = true;
          changed_.notify_all();
          if (!changed_.wait_for(lock, std::chrono::seconds(20), [this] { return done_; })) {
            released_by_timeout_ = true;
          }
        }) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return holding_; });
  }
  ~HeldOnAThread() { (void)release(); }
  HeldOnAThread(const HeldOnAThread&) = delete;
  HeldOnAThread& operator=(const HeldOnAThread&) = delete;

  // Lets go; whether it had let go by itself already.
  bool release() {
    if (!thread_.joinable()) return released_by_timeout_;
    {
      const std::lock_guard lock(mutex_);
      done_ = true;
      changed_.notify_all();
    }
    thread_.join();
    return released_by_timeout_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;
  bool done_ = false;
  bool released_by_timeout_ = false;
  std::thread thread_;
};

// The puts that overwrite the six names in turn until one installs the
// first copy: the largest container before that install, and the container
// it installed.
struct FirstInstall {
  int puts = 0;
  std::uint64_t largest = 0;
  std::uint64_t installed = 0;
};

FirstInstall put_until_first_install(FilesystemLocalStorage& store, Writer& writer, int most,
                                     std::size_t value_size) {
  FirstInstall first;
  for (; first.puts < most && store.counters().compactions == 0; ++first.puts) {
    writer.put_cycled(first.puts, value_size);
    if (store.counters().compactions == 0) {
      first.largest = std::max(first.largest, store.container_end());
    }
  }
  first.installed = store.container_end();
  return first;
}

// Before the install the container grew at most the megabyte a copy may
// fall behind past the frozen end (and the record that reached it); the
// installed one holds the six live values and at most that megabyte.
void expect_first_install_bounded(std::uint64_t frozen, const FirstInstall& first,
                                  std::size_t value_size) {
  constexpr std::uint64_t kAllowance = std::uint64_t{1} << 20;
  EXPECT_LE(first.largest, frozen + kAllowance + value_size + (4u << 10));
  EXPECT_LE(first.installed, 6 * value_size + kAllowance + 2 * value_size + (8u << 10));
}

using BoundedCompaction = FaultyLocalStoreTest;

TEST_F(BoundedCompaction, AppendsThatOutgrowTheFrozenStateAreNotCarriedIntoTheNewContainer) {
  // Six names of 8 KiB live; while the copy is held, forty overwrites land,
  // five times the live state. The installed container holds the live
  // state, not those forty records behind it.
  constexpr std::size_t kValue = 8 << 10;
  auto store = open_faulty(1);
  Writer writer{*store, {}, {}};
  writer.put_six_behind_junk(kValue);
  std::optional<CopyGate> gate(std::in_place, *faults_);
  writer.remove("junk");
  gate->wait_until_held();
  for (int n = 0; n < 40; ++n) writer.put("v" + std::to_string(n % 6), kValue, 'c');
  gate->release_all();
  ASSERT_EQ(store->finish_compaction(), Result<bool>(true));
  faults_->clear();
  gate.reset();

  const std::uint64_t live = 6 * kValue;
  EXPECT_LE(store->container_end(), live + (std::uint64_t{4} << 10))
      << "the container holds the live state and the receipts alone";
  EXPECT_EQ(store->counters().compactions, 1u);
  EXPECT_FALSE(fs::exists(root() / local_codec::kCompactionFileName));
  const auto expect_state = [&](FilesystemLocalStorage& opened) {
    for (int n = 0; n < 6; ++n) {
      EXPECT_EQ(opened.read(local_name("v" + std::to_string(n))),
                Result<Bytes>(Bytes(kValue, 'c')));
    }
    expect_every_group_known(opened, writer.ids, writer.groups);
  };
  expect_state(*store);
  reopen_cleanly(store);
  expect_state(*store);
}

TEST_F(BoundedCompaction, TheCopyFollowsTheAppendsItselfAndTheInstallingCommitCopiesNoneOfThem) {
  // Eight names of 768 KiB live (6 MiB). The copy is held at its snapshot's
  // flush, and again at its first round's, while three such records land
  // each time: more than a commit copies into it. The copy follows them on
  // its own thread, flushing each round; the commit that installs it then
  // writes nothing into the compaction file and flushes nothing of it.
  constexpr std::size_t kValue = 768 << 10;
  auto store = open_faulty(1);
  Writer writer{*store, {}, {}};
  writer.put("junk", 10 * kValue, 'j');
  for (int n = 0; n < 8; ++n) writer.put("v" + std::to_string(n), kValue, 'a');
  // The first flush of the compaction file is the snapshot's, the second
  // the first round's.
  std::optional<CopyGate> gate(std::in_place, *faults_, FaultOp::Sync,
                               std::vector<std::size_t>{1, 2});
  writer.remove("junk");
  gate->wait_until_held(1);
  for (int n = 0; n < 3; ++n) writer.put("w" + std::to_string(n), kValue, 'c');
  gate->release(1);
  gate->wait_until_held(2);
  for (int n = 0; n < 3; ++n) writer.put("w" + std::to_string(n), kValue, 'd');
  gate->release_all();
  wait_for_copy_to_catch_up(*store);
  const Bytes before = test::file_bytes(container());
  const std::size_t syncs = faults_->calls(FaultOp::Sync, kCompactionFile);
  const std::size_t writes = faults_->calls(FaultOp::Write, kCompactionFile);
  EXPECT_EQ(syncs, 3u) << "the snapshot and two rounds, each flushed by the copy";

  writer.put("small", 100, '0');
  EXPECT_EQ(store->counters().compactions, 1u) << "the first commit after the copy installs it";
  EXPECT_EQ(faults_->calls(FaultOp::Sync, kCompactionFile), syncs);
  EXPECT_EQ(faults_->calls(FaultOp::Write, kCompactionFile), writes);
  faults_->clear();
  gate.reset();
  EXPECT_FALSE(fs::exists(root() / local_codec::kCompactionFileName));

  const auto expect_state = [&](FilesystemLocalStorage& opened) {
    for (int n = 0; n < 8; ++n) {
      const Result<Bytes> value = opened.read(local_name("v" + std::to_string(n)));
      ASSERT_TRUE(value.has_value());
      EXPECT_EQ(value->size(), kValue);
    }
    for (int n = 0; n < 3; ++n) {
      EXPECT_EQ(opened.read(local_name("w" + std::to_string(n))),
                Result<Bytes>(Bytes(kValue, 'd')));
    }
    EXPECT_EQ(opened.read(local_name("small")), Result<Bytes>(Bytes(100, '0')));
    expect_every_group_known(opened, writer.ids, writer.groups);
  };
  expect_state(*store);
  EXPECT_LT(store->container_end(), before.size());
  reopen_cleanly(store);
  expect_state(*store);
}

// Who touched the first copy's file: the copy's thread (its flushes) or
// the store's owner (its writes and flushes). A commit that installs may
// start the next copy, whose thread flushes a file of its own.
class CompactionFileCalls {
 public:
  explicit CompactionFileCalls(FaultInjectingFileSystem& faults)
      : faults_(faults), state_(std::make_shared<State>()) {
    const pid_t owner = ::gettid();
    faults.before_every_call(
        [state = state_, owner](FaultOp op, const platform::Path& path) -> std::optional<int> {
          if (!path.native().ends_with(test::kCompactionFile)) return std::nullopt;
          const std::lock_guard lock(state->mutex);
          if (::gettid() == owner) {
            state->owner_writes += op == FaultOp::Write ? 1 : 0;
            state->owner_syncs += op == FaultOp::Sync ? 1 : 0;
          } else if (op == FaultOp::Open) {
            ++state->thread_opens;
          } else if (state->thread_opens == 1) {
            state->thread_syncs += op == FaultOp::Sync ? 1 : 0;
          }
          return std::nullopt;
        });
  }
  ~CompactionFileCalls() { faults_.before_every_call({}); }
  CompactionFileCalls(const CompactionFileCalls&) = delete;
  CompactionFileCalls& operator=(const CompactionFileCalls&) = delete;

  std::size_t thread_syncs() const { return read(&State::thread_syncs); }
  std::size_t owner_writes() const { return read(&State::owner_writes); }
  std::size_t owner_syncs() const { return read(&State::owner_syncs); }
  void wait_for_thread_syncs(std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (thread_syncs() < count) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the copy's thread flushes";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  struct State {
    std::mutex mutex;
    std::size_t thread_opens = 0;
    std::size_t thread_syncs = 0;
    std::size_t owner_writes = 0;
    std::size_t owner_syncs = 0;
  };
  std::size_t read(std::size_t State::*count) const {
    const std::lock_guard lock(state_->mutex);
    return (*state_).*count;
  }
  FaultInjectingFileSystem& faults_;
  std::shared_ptr<State> state_;
};

TEST_F(BoundedCompaction, ACopyARecordBehindIsSentOnByACommitAndTheNextInstallsItByARename) {
  // The copy parks a record behind: one lands while it flushes its
  // snapshot. The next commit does not install it, which would copy that
  // record into it and flush it, and flush the directory, all before its
  // own flush; nor does it copy that record and its own into the copy: it
  // sends the copy on, and the copy's thread copies and flushes them while
  // the commit waits for its own flush. The commit after that installs the
  // copy by a rename alone, and its record waits for the directory flush
  // beside its own: the flush of the directory is held until the container
  // is flushed, which an install that flushed the directory before writing
  // the record would never see.
  constexpr std::size_t kValue = 8 << 10;
  auto store = open_faulty(1);
  Writer writer{*store, {}, {}};
  writer.put_six_behind_junk(kValue);
  std::optional<CopyGate> gate(std::in_place, *faults_, FaultOp::Sync, std::vector<std::size_t>{1});
  writer.remove("junk");
  gate->wait_until_held();
  writer.put("t1", 100, '1');
  gate->release_all();
  wait_for_copy_to_catch_up(*store);
  gate.reset();

  const std::size_t writes = faults_->calls(FaultOp::Write, kCompactionFile);
  const std::size_t syncs = faults_->calls(FaultOp::Sync, kCompactionFile);
  std::optional<CompactionFileCalls> calls(std::in_place, *faults_);
  writer.put("t2", 100, '2');
  EXPECT_EQ(store->counters().compactions, 0u) << "a copy a record behind is not installed";
  wait_for_copy_to_catch_up(*store);
  EXPECT_EQ(calls->owner_writes(), 0u) << "the commit copied nothing into the copy";
  calls.reset();
  EXPECT_GT(faults_->calls(FaultOp::Write, kCompactionFile), writes)
      << "its thread copied both records";
  EXPECT_EQ(faults_->calls(FaultOp::Sync, kCompactionFile), syncs + 1)
      << "and flushed them before it parked";

  struct Flushes {
    std::mutex mutex;
    std::condition_variable changed;
    bool container_flushed = false;
    bool directory_waited_out = false;
  };
  auto flushes = std::make_shared<Flushes>();
  faults_->before_every_call(
      [flushes](FaultOp op, const platform::Path& path) -> std::optional<int> {
        std::unique_lock lock(flushes->mutex);
        if (op == FaultOp::Sync && path.native().ends_with(local_codec::kContainerFileName)) {
          flushes->container_flushed = true;
          flushes->changed.notify_all();
        } else if (op == FaultOp::SyncDirectory) {
          // Bounded only so that a fault fails the case instead of hanging it.
          flushes->directory_waited_out = !flushes->changed.wait_for(
              lock, std::chrono::seconds(20), [&] { return flushes->container_flushed; });
        }
        return std::nullopt;
      });
  const std::size_t directory_flushes = faults_->calls(FaultOp::SyncDirectory);
  const std::size_t settled_writes = faults_->calls(FaultOp::Write, kCompactionFile);
  const std::size_t settled_syncs = faults_->calls(FaultOp::Sync, kCompactionFile);
  writer.put("t3", 100, '3');
  faults_->before_every_call({});
  EXPECT_EQ(store->counters().compactions, 1u);
  EXPECT_EQ(faults_->calls(FaultOp::Write, kCompactionFile), settled_writes);
  EXPECT_EQ(faults_->calls(FaultOp::Sync, kCompactionFile), settled_syncs);
  EXPECT_EQ(faults_->calls(FaultOp::SyncDirectory), directory_flushes + 1);
  {
    const std::lock_guard lock(flushes->mutex);
    EXPECT_FALSE(flushes->directory_waited_out)
        << "the directory was flushed before the commit's record was";
  }
  EXPECT_FALSE(fs::exists(root() / local_codec::kCompactionFileName));

  const auto expect_state = [&](FilesystemLocalStorage& opened) {
    for (const char n : {'1', '2', '3'}) {
      EXPECT_EQ(opened.read(local_name(std::string("t") + n)), Result<Bytes>(Bytes(100, n)));
    }
    EXPECT_FALSE(opened.read(local_name("junk")).has_value());
    expect_every_group_known(opened, writer.ids, writer.groups);
  };
  expect_state(*store);
  reopen_cleanly(store);
  expect_state(*store);
}

TEST_F(BoundedCompaction, ACommitPastTheBoundUnderTheCapLeavesTheRestToTheCopyAndTheNextRenames) {
  // Six names of 128 KiB live and a threshold of a megabyte: the container
  // may grow a megabyte past the freeze beside a copy, and the cap, three
  // times the live state plus the threshold, leaves room for a few records
  // more. The copy's thread flushes its snapshot, then starts no round, as
  // a thread a loaded machine gives no core. The commits past half of the
  // bound copy bounded shares of the records into it; the one past the
  // bound appends its record and leaves what the copy has left, its own
  // record among them, to the thread, and flushes none of it nor installs
  // anything; once the thread has copied and flushed them, the next commit
  // installs the copy by a rename alone. At every step the container stays
  // under the cap, and nothing is lost.
  constexpr std::size_t kValue = 128 << 10;
  constexpr std::uint64_t kThreshold = 1 << 20;
  auto store = open_faulty(kThreshold);
  Writer writer{*store, {}, {}};
  writer.put_six_behind_junk(kValue);
  std::optional<CompactionFileCalls> calls(std::in_place, *faults_);
  std::optional<HeldOnAThread<local_store::testing::HoldCompactionRounds>> held(std::in_place);
  writer.remove("junk");
  const std::uint64_t frozen = store->container_end();
  calls->wait_for_thread_syncs(1);
  const auto within_cap = [&](int n) {
    EXPECT_LE(fs::file_size(container()), 3 * store->compacted_size() + kThreshold) << n;
  };
  int puts = 0;
  for (; store->container_end() <= frozen + kThreshold; ++puts) {
    ASSERT_LT(puts, 12);
    writer.put_cycled(puts, kValue);
    within_cap(puts);
  }
  EXPECT_EQ(store->counters().compactions, 0u) << "the commit past the bound installs nothing";
  EXPECT_GT(calls->owner_writes(), 0u) << "they lent the copy a hand";
  EXPECT_EQ(calls->owner_syncs(), 0u) << "and left the flush to the copy's thread";
  EXPECT_FALSE(held->release()) << "no commit waited for the held thread";
  held.reset();
  wait_for_copy_to_catch_up(*store);
  EXPECT_EQ(calls->thread_syncs(), 2u) << "the snapshot, then the records after it";

  const std::size_t writes = calls->owner_writes();
  const std::size_t directory_flushes = faults_->calls(FaultOp::SyncDirectory);
  const std::uint64_t before_install = store->container_end();
  writer.put_cycled(puts++, kValue);
  within_cap(puts);
  EXPECT_EQ(store->counters().compactions, 1u);
  EXPECT_LT(store->container_end(), before_install);
  EXPECT_EQ(calls->owner_writes(), writes) << "the install copied nothing";
  EXPECT_EQ(calls->owner_syncs(), 0u);
  EXPECT_EQ(faults_->calls(FaultOp::SyncDirectory), directory_flushes + 1);
  calls.reset();
  // The installed container carries the overwrites since the freeze, and
  // may have started the next copy.
  ASSERT_TRUE(store->finish_compaction().has_value());
  EXPECT_FALSE(fs::exists(root() / local_codec::kCompactionFileName));
  expect_cycled_values(*store, writer, puts, kValue);
  reopen_cleanly(store);
  expect_cycled_values(*store, writer, puts, kValue);
}

TEST_F(BoundedCompaction, TheCommitAfterACatchUpPastTheBoundInstallsACopyItsThreadLeftUnflushed) {
  // As above, but the copy's thread stays held: the next commit does not
  // catch the copy up again, as commits faster than the thread flushes
  // would go on doing while the container grew towards the cap; it takes
  // the copy over, flushes it itself and installs it. The container never
  // passes the cap, and nothing is lost.
  constexpr std::size_t kValue = 128 << 10;
  constexpr std::uint64_t kThreshold = 1 << 20;
  auto store = open_faulty(kThreshold);
  Writer writer{*store, {}, {}};
  writer.put_six_behind_junk(kValue);
  std::optional<CompactionFileCalls> calls(std::in_place, *faults_);
  std::optional<HeldOnAThread<local_store::testing::HoldCompactionRounds>> held(std::in_place);
  writer.remove("junk");
  const std::uint64_t frozen = store->container_end();
  calls->wait_for_thread_syncs(1);
  std::uint64_t largest = 0;
  int puts = 0;
  for (; store->counters().compactions == 0; ++puts) {
    ASSERT_LT(puts, 20);
    writer.put_cycled(puts, kValue);
    EXPECT_LE(fs::file_size(container()), 3 * store->compacted_size() + kThreshold) << puts;
    if (store->counters().compactions == 0) largest = store->container_end();
  }
  EXPECT_FALSE(held->release()) << "no commit waited for the held thread";
  held.reset();
  EXPECT_GT(largest, frozen + kThreshold) << "a commit went on past the bound";
  EXPECT_LE(largest, frozen + kThreshold + kValue + (1u << 10))
      << "and the next one installed";
  EXPECT_EQ(calls->owner_syncs(), 1u) << "the commit at the cap flushed the copy";
  EXPECT_EQ(calls->thread_syncs(), 1u);
  calls.reset();
  ASSERT_TRUE(store->finish_compaction().has_value());
  EXPECT_FALSE(fs::exists(root() / local_codec::kCompactionFileName));
  expect_cycled_values(*store, writer, puts, kValue);
  reopen_cleanly(store);
  expect_cycled_values(*store, writer, puts, kValue);
}

TEST_F(BoundedCompaction, AStateThatShrinksBesideACopyKeepsTheContainerWithinItsBound) {
  // Six names of 128 KiB live behind 1.5 MiB of junk, a threshold of a
  // megabyte: the copy freezes the state at about 2.4 MiB, and cannot
  // finish (its thread writes no snapshot). The six values then shrink to
  // 16 KiB, so that three times the live state plus the threshold falls
  // below where the state was frozen. After every commit the container
  // stays within that, however far the copy has come: the commit that
  // would pass it installs the copy.
  constexpr std::size_t kValue = 128 << 10;
  constexpr std::uint64_t kThreshold = std::uint64_t{1} << 20;
  auto store = open_faulty(kThreshold);
  Writer writer{*store, {}, {}};
  writer.put("junk", 12 * kValue, 'j');
  for (int n = 0; n < 6; ++n) writer.put("v" + std::to_string(n), kValue, 'a');
  std::optional<HeldOnAThread<local_store::testing::HoldCompactionSnapshots>> held(std::in_place);
  writer.remove("junk");
  ASSERT_TRUE(store->compaction_in_flight());
  const auto expect_within_bound = [&](const std::string& after) {
    EXPECT_LE(fs::file_size(container()), 3 * store->compacted_size() + kThreshold) << after;
  };
  expect_within_bound("the freeze");
  for (int n = 0; n < 24; ++n) {
    writer.put("v" + std::to_string(n % 6), 16 << 10, static_cast<char>('b' + n));
    expect_within_bound("put " + std::to_string(n));
  }
  EXPECT_FALSE(held->release()) << "no commit waited for the held thread";
  held.reset();
  ASSERT_TRUE(store->finish_compaction().has_value());
  EXPECT_GE(store->counters().compactions, 1u);
  const auto expect_state = [&](FilesystemLocalStorage& opened) {
    for (int k = 0; k < 6; ++k) {
      EXPECT_EQ(opened.read(local_name("v" + std::to_string(k))),
                Result<Bytes>(Bytes(16 << 10, static_cast<std::uint8_t>('b' + 18 + k))));
    }
    EXPECT_FALSE(opened.read(local_name("junk")).has_value());
    expect_every_group_known(opened, writer.ids, writer.groups);
  };
  expect_state(*store);
  store.reset();
  store = open_store();
  expect_state(*store);
}

TEST_F(BoundedCompaction, ACommitPastTheBoundWaitsForAStalledCopyAndInstallsIt) {
  // Six names of 64 KiB live; the copy is held at its snapshot's flush, as a
  // stalled disk or a starved thread would hold it, while forty overwrites
  // land: 2.5 MiB against the megabyte a compaction lets the container grow
  // by. The commits past half of that give the copy a while each and go on;
  // the one that would pass the bound waits for the copy and installs it, so
  // the container never carries the forty records, nor the new one more than
  // the megabyte of them, and nothing is lost.
  constexpr std::size_t kValue = 64 << 10;
  auto store = open_faulty(1);
  Writer writer{*store, {}, {}};
  writer.put_six_behind_junk(kValue);
  std::optional<CopyGate> gate(std::in_place, *faults_, FaultOp::Sync, std::vector<std::size_t>{1});
  writer.remove("junk");
  const std::uint64_t frozen = store->container_end();
  gate->wait_until_held();
  // The completing commit waits for the held copy to end.
  std::thread releaser([&gate] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    gate->release_all();
  });
  // The largest container before the first install, and the first one
  // installed, with the record of the commit that installed it.
  std::uint64_t largest = 0;
  std::uint64_t installed = 0;
  for (int n = 0; n < 40; ++n) {
    writer.put_cycled(n, kValue);
    if (store->counters().compactions == 0) {
      largest = std::max(largest, store->container_end());
    } else if (installed == 0) {
      installed = store->container_end();
    }
  }
  releaser.join();
  ASSERT_EQ(store->finish_compaction().has_value(), true);
  faults_->clear();
  gate.reset();

  constexpr std::uint64_t kAllowance = std::uint64_t{1} << 20;
  EXPECT_LE(largest, frozen + kAllowance + kValue + (4u << 10));
  ASSERT_GE(store->counters().compactions, 1u);
  if (installed != 0) {
    EXPECT_LE(installed, 6 * kValue + kAllowance + 2 * kValue + (8u << 10));
  }
  EXPECT_FALSE(fs::exists(root() / local_codec::kCompactionFileName));
  expect_cycled_values(*store, writer, 40, kValue);
  reopen_cleanly(store);
  expect_cycled_values(*store, writer, 40, kValue);
}

TEST_F(BoundedCompaction, CommitsCopyForACopyWhoseThreadGetsNoCoreAndInstallItAtTheBound) {
  // As above, but the copy's thread, once its snapshot is flushed, starts no
  // round of following the appends, as a thread a loaded machine gives no
  // core. The commits past half of the megabyte copy the records into the
  // copy themselves, and the one at the bound takes the copy over and
  // installs it: no commit waits for the thread, and nothing is lost.
  constexpr std::size_t kValue = 64 << 10;
  constexpr int kPuts = 40;
  auto store = open_faulty(1);
  Writer writer{*store, {}, {}};
  writer.put_six_behind_junk(kValue);
  // Who wrote and flushed the first copy's file. The commit that installs
  // it may start the next copy, whose thread writes and flushes a snapshot
  // of its own.
  struct Calls {
    std::mutex mutex;
    std::size_t thread_opens = 0;
    std::size_t thread_syncs = 0;
    std::size_t owner_writes = 0;
  };
  const pid_t owner = ::gettid();
  auto calls = std::make_shared<Calls>();
  faults_->before_every_call(
      [calls, owner](FaultOp op, const platform::Path& path) -> std::optional<int> {
        if (!path.native().ends_with(test::kCompactionFile)) return std::nullopt;
        const std::lock_guard lock(calls->mutex);
        if (::gettid() == owner) {
          calls->owner_writes += op == FaultOp::Write ? 1 : 0;
        } else if (op == FaultOp::Open) {
          ++calls->thread_opens;
        } else if (calls->thread_opens == 1) {
          calls->thread_syncs += op == FaultOp::Sync ? 1 : 0;
        }
        return std::nullopt;
      });
  std::optional<HeldOnAThread<local_store::testing::HoldCompactionRounds>> held(std::in_place);
  writer.remove("junk");
  const std::uint64_t frozen = store->container_end();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    {
      const std::lock_guard lock(calls->mutex);
      if (calls->thread_syncs == 1) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the snapshot is flushed";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Until the first install: a later copy's thread is still held.
  const FirstInstall first = put_until_first_install(*store, writer, kPuts, kValue);
  EXPECT_FALSE(held->release()) << "no commit waited for the held thread";
  held.reset();
  ASSERT_EQ(store->counters().compactions, 1u);
  {
    const std::lock_guard lock(calls->mutex);
    EXPECT_EQ(calls->thread_syncs, 1u) << "the thread flushed its snapshot and nothing more";
    EXPECT_GT(calls->owner_writes, 0u);
  }
  expect_first_install_bounded(frozen, first, kValue);
  for (int n = first.puts; n < kPuts; ++n) {
    writer.put_cycled(n, kValue);
  }
  ASSERT_TRUE(store->finish_compaction().has_value());
  faults_->before_every_call({});
  EXPECT_FALSE(fs::exists(root() / local_codec::kCompactionFileName));
  expect_cycled_values(*store, writer, kPuts, kValue);
  reopen_cleanly(store);
  expect_cycled_values(*store, writer, kPuts, kValue);
}

TEST_F(BoundedCompaction, CommitsCopyATailLargerThanTheyLendInWholeRecordsForAHeldThread) {
  // As above, with records of 768 KiB: by the time a commit is paced, more
  // is left than one commit copies at once. The paced commits copy whole
  // records, a bounded share each, instead of leaving all of it to the
  // commit at the bound; nothing is lost and no record is split.
  constexpr std::size_t kValue = 768 << 10;
  constexpr int kPuts = 12;
  auto store = open_faulty(1);
  Writer writer{*store, {}, {}};
  writer.put_six_behind_junk(kValue);
  struct Calls {
    std::mutex mutex;
    std::size_t thread_syncs = 0;
    std::size_t owner_writes = 0;
  };
  const pid_t owner = ::gettid();
  auto calls = std::make_shared<Calls>();
  faults_->before_every_call(
      [calls, owner](FaultOp op, const platform::Path& path) -> std::optional<int> {
        if (!path.native().ends_with(test::kCompactionFile)) return std::nullopt;
        const std::lock_guard lock(calls->mutex);
        if (::gettid() == owner) {
          calls->owner_writes += op == FaultOp::Write ? 1 : 0;
        } else {
          calls->thread_syncs += op == FaultOp::Sync ? 1 : 0;
        }
        return std::nullopt;
      });
  const auto owner_writes = [&] {
    const std::lock_guard lock(calls->mutex);
    return calls->owner_writes;
  };
  std::optional<HeldOnAThread<local_store::testing::HoldCompactionRounds>> held(std::in_place);
  writer.remove("junk");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    {
      const std::lock_guard lock(calls->mutex);
      if (calls->thread_syncs == 1) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the snapshot is flushed";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The writes of the commits before the one that installs.
  std::size_t paced_writes = 0;
  int puts = 0;
  for (; puts < kPuts && store->counters().compactions == 0; ++puts) {
    writer.put_cycled(puts, kValue);
    if (store->counters().compactions == 0) paced_writes = owner_writes();
  }
  EXPECT_FALSE(held->release()) << "no commit waited for the held thread";
  held.reset();
  ASSERT_EQ(store->counters().compactions, 1u);
  EXPECT_GT(paced_writes, 0u) << "the paced commits copied part of the tail";
  for (; puts < kPuts; ++puts) writer.put_cycled(puts, kValue);
  ASSERT_TRUE(store->finish_compaction().has_value());
  faults_->before_every_call({});
  EXPECT_FALSE(fs::exists(root() / local_codec::kCompactionFileName));
  expect_cycled_values(*store, writer, kPuts, kValue);
  reopen_cleanly(store);
  expect_cycled_values(*store, writer, kPuts, kValue);
}

TEST_F(BoundedCompaction, CommitsWriteTheSnapshotOfACopyWhoseThreadGetsNoCoreAndInstallIt) {
  // As above, but the copy's thread gets no core before its snapshot either.
  // The commits past half of the megabyte write the snapshot themselves and
  // copy the records after it, and the one at the bound installs the copy:
  // no commit waits for the thread, which never touches the first copy's
  // file, and nothing is lost.
  constexpr std::size_t kValue = 64 << 10;
  constexpr int kPuts = 40;
  auto store = open_faulty(1);
  Writer writer{*store, {}, {}};
  writer.put_six_behind_junk(kValue);
  struct Calls {
    std::mutex mutex;
    std::size_t by_thread = 0;
    std::size_t owner_opens = 0;
  };
  const pid_t owner = ::gettid();
  auto calls = std::make_shared<Calls>();
  faults_->before_every_call(
      [calls, owner](FaultOp op, const platform::Path& path) -> std::optional<int> {
        if (!path.native().ends_with(test::kCompactionFile)) return std::nullopt;
        const std::lock_guard lock(calls->mutex);
        if (::gettid() != owner) {
          ++calls->by_thread;
        } else if (op == FaultOp::Open) {
          ++calls->owner_opens;
        }
        return std::nullopt;
      });
  std::optional<HeldOnAThread<local_store::testing::HoldCompactionSnapshots>> held(
      std::in_place);
  writer.remove("junk");
  const std::uint64_t frozen = store->container_end();
  const FirstInstall first = put_until_first_install(*store, writer, kPuts, kValue);
  {
    const std::lock_guard lock(calls->mutex);
    EXPECT_EQ(calls->by_thread, 0u) << "the held thread wrote nothing";
    EXPECT_EQ(calls->owner_opens, 1u);
  }
  EXPECT_FALSE(held->release()) << "no commit waited for the held thread";
  held.reset();
  ASSERT_EQ(store->counters().compactions, 1u);
  expect_first_install_bounded(frozen, first, kValue);
  for (int n = first.puts; n < kPuts; ++n) {
    writer.put_cycled(n, kValue);
  }
  ASSERT_TRUE(store->finish_compaction().has_value());
  faults_->before_every_call({});
  EXPECT_FALSE(fs::exists(root() / local_codec::kCompactionFileName));
  expect_cycled_values(*store, writer, kPuts, kValue);
  reopen_cleanly(store);
  expect_cycled_values(*store, writer, kPuts, kValue);
}

// The copy's thread held in the flush of its snapshot, as a slow disk
// would hold it, until the owner flushes the compaction file itself (or
// for 20 s at most, should a commit wait for the held flush): the owner's
// calls on the file meanwhile, and the errno the held flush answers.
class HeldSnapshotFlush {
 public:
  HeldSnapshotFlush(FaultInjectingFileSystem& faults, std::optional<int> answer)
      : faults_(faults), state_(std::make_shared<State>()) {
    const pid_t owner = ::gettid();
    faults.before_every_call([state = state_, owner, answer](
                                 FaultOp op, const platform::Path& path) -> std::optional<int> {
      if (!path.native().ends_with(test::kCompactionFile)) return std::nullopt;
      std::unique_lock lock(state->mutex);
      if (::gettid() == owner) {
        if (state->holding && op == FaultOp::Write) ++state->owner_writes;
        if (state->holding && op == FaultOp::Sync) {
          state->released = true;
          state->changed.notify_all();
        }
        return std::nullopt;
      }
      if (op != FaultOp::Sync || state->thread_syncs++ != 0) return std::nullopt;
      state->holding = true;
      state->changed.notify_all();
      if (!state->changed.wait_for(lock, std::chrono::seconds(20),
                                   [&] { return state->released; })) {
        state->timed_out = true;
      }
      state->holding = false;
      return answer;
    });
  }
  ~HeldSnapshotFlush() { faults_.before_every_call({}); }
  HeldSnapshotFlush(const HeldSnapshotFlush&) = delete;
  HeldSnapshotFlush& operator=(const HeldSnapshotFlush&) = delete;

  void wait_until_holding() {
    std::unique_lock lock(state_->mutex);
    ASSERT_TRUE(state_->changed.wait_for(lock, std::chrono::seconds(30), [&] {
      return state_->holding;
    }));
  }
  // The owner's writes to the file while the flush was held, and whether
  // the hold ended only by its timeout.
  std::size_t owner_writes() const {
    const std::lock_guard lock(state_->mutex);
    return state_->owner_writes;
  }
  bool timed_out() const {
    const std::lock_guard lock(state_->mutex);
    return state_->timed_out;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t thread_syncs = 0;
    std::size_t owner_writes = 0;
    bool holding = false;
    bool released = false;
    bool timed_out = false;
  };
  FaultInjectingFileSystem& faults_;
  std::shared_ptr<State> state_;
};

TEST_F(BoundedCompaction, CommitsGoOnWithACopyWhoseThreadIsFlushingAndInstallItAtTheBound) {
  // The thread flushes with the copy let go: while its snapshot's flush is
  // held, the commits past half of the megabyte copy the records into the
  // copy themselves, and the one at the bound takes it over, copies and
  // flushes the rest, and waits for the held flush only before it closes
  // the file. Nothing is lost.
  constexpr std::size_t kValue = 64 << 10;
  constexpr int kPuts = 40;
  auto store = open_faulty(1);
  Writer writer{*store, {}, {}};
  writer.put_six_behind_junk(kValue);
  std::optional<HeldSnapshotFlush> held(std::in_place, *faults_, std::nullopt);
  writer.remove("junk");
  const std::uint64_t frozen = store->container_end();
  held->wait_until_holding();
  const FirstInstall first = put_until_first_install(*store, writer, kPuts, kValue);
  EXPECT_FALSE(held->timed_out()) << "no commit waited for the held flush";
  EXPECT_GT(held->owner_writes(), 0u) << "the commits copied while the thread flushed";
  held.reset();
  ASSERT_EQ(store->counters().compactions, 1u);
  expect_first_install_bounded(frozen, first, kValue);
  for (int n = first.puts; n < kPuts; ++n) {
    writer.put_cycled(n, kValue);
  }
  ASSERT_TRUE(store->finish_compaction().has_value());
  EXPECT_FALSE(fs::exists(root() / local_codec::kCompactionFileName));
  expect_cycled_values(*store, writer, kPuts, kValue);
  reopen_cleanly(store);
  expect_cycled_values(*store, writer, kPuts, kValue);
}

TEST_F(BoundedCompaction, AFlushOfTheThreadThatFailsAfterItsCopyWasTakenOverDropsTheCopy) {
  // As above, but the held flush fails once the commit at the bound has
  // taken the copy over and flushed the file itself: a later flush may
  // answer success for bytes the failed one lost, so the copy is dropped
  // before it replaces the container, the commit is done, and the store
  // goes on; the next compaction, once the deferral has passed, installs.
  constexpr std::size_t kValue = 64 << 10;
  auto store = open_faulty(1);
  Writer writer{*store, {}, {}};
  writer.put_six_behind_junk(kValue);
  std::optional<HeldSnapshotFlush> held(std::in_place, *faults_, EIO);
  writer.remove("junk");
  held->wait_until_holding();
  int commits = 0;
  for (; commits < 40 && store->compaction_in_flight(); ++commits) {
    writer.put_cycled(commits, kValue);
  }
  EXPECT_FALSE(held->timed_out());
  held.reset();
  EXPECT_EQ(store->counters().compactions, 0u) << "the copy whose flush failed was not installed";
  EXPECT_FALSE(fs::exists(root() / local_codec::kCompactionFileName));
  for (int n = 0; store->counters().compactions == 0; ++n) {
    ASSERT_LT(n, 200);
    writer.put_cycled(commits, kValue);
    ++commits;
    ASSERT_TRUE(store->finish_compaction().has_value());
  }
  expect_cycled_values(*store, writer, commits, kValue);
  reopen_cleanly(store);
  expect_cycled_values(*store, writer, commits, kValue);
}

TEST_F(BoundedCompaction, ACopyThatFailsWhileACommitWaitsForItAtTheBoundLeavesTheCommitDone) {
  // As above, but the held flush of the copy fails once released: the commit
  // waiting for it at the bound still appends its group and answers, the
  // compaction file is gone, the store goes on, and the next compaction
  // (deferred by the failure) installs the state as it then is.
  constexpr std::size_t kValue = 64 << 10;
  auto store = open_faulty(1);
  Writer writer{*store, {}, {}};
  writer.put_six_behind_junk(kValue);
  std::optional<CopyGate> gate(std::in_place, *faults_, FaultOp::Sync, std::vector<std::size_t>{1});
  faults_->inject(test::Fault::on(FaultOp::Sync, test::kCompactionFile));
  writer.remove("junk");
  const std::uint64_t frozen = store->container_end();
  gate->wait_until_held();
  std::thread releaser([&gate] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    gate->release_all();
  });
  int commits = 0;
  for (; commits < 40 && store->container_end() < frozen + (std::uint64_t{3} << 20); ++commits) {
    writer.put_cycled(commits, kValue);
  }
  releaser.join();
  faults_->clear();
  gate.reset();
  // Past the deferral, a compaction starts and is installed.
  for (int n = 0; store->counters().compactions == 0; ++n) {
    ASSERT_LT(n, 200);
    writer.put_cycled(commits, kValue);
    ++commits;
    ASSERT_TRUE(store->finish_compaction().has_value());
  }
  EXPECT_FALSE(fs::exists(root() / local_codec::kCompactionFileName));
  expect_cycled_values(*store, writer, commits, kValue);
  reopen_cleanly(store);
  expect_cycled_values(*store, writer, commits, kValue);
}

TEST_F(BoundedCompaction,
       ZerosWrittenAheadKeepTheFileWithinThreeTimesItsLiveStatePlusTheThreshold) {
  // Small records on a disk grow the file a megabyte ahead of them; with a
  // live state of a few dozen kilobytes and a 64 KiB threshold, that alone
  // would hold the file at ten times what compaction keeps its records to.
  // Appends near the bound are written alone instead, and every group is
  // still there after reopening.
  constexpr std::uint64_t kThreshold = 64 << 10;
  auto store = open_faulty(kThreshold);
  Writer writer{*store, {}, {}};
  for (int n = 0; n < 60; ++n) {
    writer.put("v" + std::to_string(n % 4), 8 << 10, static_cast<char>('a' + n % 20));
    const std::uint64_t bound = 3 * store->compacted_size() + kThreshold;
    EXPECT_LE(fs::file_size(container()), bound) << n;
    ASSERT_TRUE(store->finish_compaction().has_value());
  }
  EXPECT_GE(store->counters().compactions, 1u);
  reopen_cleanly(store);
  for (int n = 56; n < 60; ++n) {
    EXPECT_EQ(store->read(local_name("v" + std::to_string(n % 4))),
              Result<Bytes>(Bytes(8 << 10, static_cast<std::uint8_t>('a' + n % 20))));
  }
  expect_every_group_known(*store, writer.ids, writer.groups);
}

TEST_F(BoundedCompaction, ZerosWrittenAheadForALargerLiveStateAreCutOnceItShrinks) {
  // A megabyte live lets a small record grow the file a megabyte ahead;
  // once the live state shrinks to a few kilobytes, the zeros past what it
  // allows go with the next append, even before a compaction installs
  // (the records alone are then what the file holds past the bound).
  constexpr std::uint64_t kThreshold = 64 << 10;
  auto store = open_faulty(kThreshold);
  Writer writer{*store, {}, {}};
  const auto zeros_within_bound = [&](const char* step) {
    const std::uint64_t bound = 3 * store->compacted_size() + kThreshold;
    EXPECT_LE(fs::file_size(container()), std::max(store->container_end(), bound)) << step;
  };
  writer.put("big", 1 << 20, 'b');
  writer.put("small", 8 << 10, 's');
  zeros_within_bound("small");
  const bool grew = fs::file_size(container()) > store->container_end();
  writer.remove("big");
  zeros_within_bound("big removed");
  writer.put("small", 4 << 10, 't');
  zeros_within_bound("small again");
  ASSERT_TRUE(store->finish_compaction().has_value());
  zeros_within_bound("compacted");
  reopen_cleanly(store);
  EXPECT_EQ(store->read(local_name("small")), Result<Bytes>(Bytes(4 << 10, 't')));
  EXPECT_FALSE(store->read(local_name("big")).has_value());
  expect_every_group_known(*store, writer.ids, writer.groups);
  // Where the file lives in memory nothing is written ahead, and there is
  // nothing to cut.
  if (!grew) GTEST_SKIP() << "no zeros are written ahead on this file system";
}

// A crash at every step of a compaction dropped for a fresh freeze, of the
// fresh copy and of its install finds every acknowledged group once.
//
// The values are sized so that the appends made while the copy is held
// outweigh twice the frozen state (which drops the copy) yet stay well
// inside the megabyte the container may grow by beside a copy: larger ones
// reach that bound, and the commit there installs the outgrown copy instead
// of freezing again (at 96 KiB the scenario never froze again). The run that
// reaches the end checks that it took the fresh freeze.
TEST(BoundedCompactionPowerCut, EveryStepOfAFreshFreezeAndOfTheCatchUpLosesNothing) {
  const platform::Path root = "/local";
  constexpr std::size_t kValue = 32 << 10;
  bool reached_the_end = false;
  for (std::size_t kill_at = 1; !reached_the_end && kill_at < 400; ++kill_at) {
    SCOPED_TRACE(kill_at);
    const auto power = std::make_shared<test::PowerCutFileSystem>();
    const auto faults = std::make_shared<FaultInjectingFileSystem>(power);
    std::vector<std::string> ids;
    std::vector<Puts> groups;
    std::vector<bool> acknowledged;
    {
      auto opened = FilesystemLocalStorage::open_with_threshold(faults, root, 1);
      ASSERT_TRUE(opened.has_value());
      auto& store = **opened;
      std::atomic<std::size_t> calls = 0;
      const auto put = [&](const std::string& name, std::size_t size, char fill) {
        const std::string id = "p" + std::to_string(ids.size());
        Puts ops{
            LocalOperation::put(local_name(name), Bytes(size, static_cast<std::uint8_t>(fill)))};
        acknowledged.push_back(store.commit(group_id(id), ops).has_value());
        ids.push_back(id);
        groups.push_back(std::move(ops));
      };
      put("junk", 5 * kValue, 'j');
      for (int n = 0; n < 4; ++n) put("v" + std::to_string(n), kValue, 'a');
      const std::size_t removals = faults->calls(FaultOp::RemoveFile, test::kCompactionFile);
      CopyGate gate(*faults, FaultOp::Sync, {1}, [&calls, kill_at]() -> std::optional<int> {
        return ++calls >= kill_at ? std::optional<int>(EIO) : std::nullopt;
      });
      // Starts the copy; held at its snapshot while the state is outgrown.
      {
        Puts ops{LocalOperation::remove(local_name("junk"))};
        const std::string id = "p" + std::to_string(ids.size());
        acknowledged.push_back(store.commit(group_id(id), ops).has_value());
        ids.push_back(id);
        groups.push_back(std::move(ops));
      }
      gate.wait_until_held(1);
      for (int n = 0; n < 10; ++n) put("v" + std::to_string(n % 4), kValue, 'c');
      gate.release_all();
      // The next commits drop the outgrown copy and freeze again; the fresh
      // copy is caught up and installed by them or by the finish.
      for (int n = 0; n < 2; ++n) put("w" + std::to_string(n), kValue, 'd');
      for (int n = 0; n < 3; ++n) put("small" + std::to_string(n), 10, 'e');
      (void)store.finish_compaction();
      put("after", 10, 'f');
      reached_the_end = calls.load() < kill_at;
      if (reached_the_end) {
        EXPECT_EQ(faults->calls(FaultOp::RemoveFile, test::kCompactionFile), removals + 1)
            << "the outgrown copy is dropped for a fresh freeze";
        EXPECT_EQ(faults->calls(FaultOp::ReplaceFile, test::kCompactionFile), 1u)
            << "the fresh copy alone is installed";
      }
      store.close();
      faults->clear();
    }
    power->cut_power();

    auto reopened = FilesystemLocalStorage::open_with_threshold(power, root, 1u << 30);
    ASSERT_TRUE(reopened.has_value()) << reopened.error().debug_string();
    auto& store = **reopened;
    for (std::size_t g = 0; g < ids.size(); ++g) {
      if (!acknowledged[g]) continue;
      EXPECT_EQ(store.commit(group_id(ids[g]), groups[g]), Result<bool>(false)) << ids[g];
    }
    // Applying every group in order now gives the end state.
    for (std::size_t g = 0; g < ids.size(); ++g) {
      ASSERT_TRUE(store.commit(group_id(ids[g]), groups[g]).has_value()) << ids[g];
    }
    for (int n = 0; n < 4; ++n) {
      EXPECT_EQ(store.read(local_name("v" + std::to_string(n))), Result<Bytes>(Bytes(kValue, 'c')));
    }
    EXPECT_EQ(store.read(local_name("w1")), Result<Bytes>(Bytes(kValue, 'd')));
    EXPECT_EQ(store.read(local_name("after")), Result<Bytes>(Bytes(10, 'f')));
  }
  EXPECT_TRUE(reached_the_end) << "the scenario must run to the end once no call fails";
}

// After a power cut: every acknowledged group of `groups` is found once,
// and every group applied again in order leaves each name its last put,
// "junk" removed.
void expect_acknowledged_once_then_end_state(const std::shared_ptr<platform::FileSystem>& files,
                                             const platform::Path& root,
                                             const std::vector<std::string>& ids,
                                             const std::vector<const Puts*>& groups,
                                             const std::vector<bool>& acknowledged) {
  auto reopened = FilesystemLocalStorage::open_with_threshold(files, root, 1u << 30);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().debug_string();
  auto& store = **reopened;
  for (std::size_t g = 0; g < ids.size(); ++g) {
    if (!acknowledged[g]) continue;
    EXPECT_EQ(store.commit(group_id(ids[g]), *groups[g]), Result<bool>(false)) << ids[g];
  }
  // Each name's value once every group is applied in order: its last put.
  // The acknowledged groups were just committed again, and found: each
  // such call compares the stored bytes, a fifth of a case's time.
  std::map<std::string, std::span<const std::uint8_t>> last;
  for (std::size_t g = 0; g < ids.size(); ++g) {
    if (!acknowledged[g]) {
      ASSERT_TRUE(store.commit(group_id(ids[g]), *groups[g]).has_value()) << ids[g];
    }
    const LocalOperation& op = groups[g]->front();
    if (op.kind() == LocalOperation::Kind::Put && op.name().text() != "junk") {
      last[std::string(op.name().text())] = op.value();
    }
  }
  for (const auto& [name, value] : last) {
    const Result<Bytes> read = store.read(local_name(name));
    ASSERT_TRUE(read.has_value()) << name;
    EXPECT_TRUE(std::ranges::equal(*read, value)) << name;
  }
  EXPECT_FALSE(store.read(local_name("junk")).has_value());
}

TEST(BoundedCompactionPowerCut, EveryStepOfASnapshotTheCommitsWriteAndInstallLosesNothing) {
  // The copy's thread gets no core before its snapshot, so the commits
  // write the snapshot, copy the records after it and install it. Every
  // call from the freeze on fails in turn, from the k-th on, before a power
  // cut: every acknowledged group is found once, and the groups applied
  // again in order give the end state.
  const platform::Path root = "/local";
  constexpr std::size_t kValue = 64 << 10;
  constexpr int kPuts = 40;
  // The groups, made once: each run commits a prefix of the puts that
  // follow the removal of "junk", then "after". Under ThreadSanitizer,
  // filling and copying their values at every kill point cost a quarter of
  // the case.
  const auto put_group = [](const std::string& name, char fill, std::size_t size) {
    Puts ops;
    ops.push_back(
        LocalOperation::put(local_name(name), Bytes(size, static_cast<std::uint8_t>(fill))));
    return ops;
  };
  std::vector<Puts> before_freeze;
  before_freeze.push_back(put_group("junk", 'j', 8 * kValue));
  for (int n = 0; n < 6; ++n) before_freeze.push_back(put_group("v" + std::to_string(n), 'a', kValue));
  Puts freeze;
  freeze.push_back(LocalOperation::remove(local_name("junk")));
  std::vector<Puts> overwrites;
  for (int n = 0; n < kPuts; ++n) {
    overwrites.push_back(
        put_group("v" + std::to_string(n % 6), static_cast<char>('b' + n), kValue));
  }
  const Puts after = put_group("after", 'z', kValue);

  bool reached_the_end = false;
  for (std::size_t kill_at = 1; !reached_the_end && kill_at < 1000; ++kill_at) {
    SCOPED_TRACE(kill_at);
    const auto power = std::make_shared<test::PowerCutFileSystem>();
    const auto faults = std::make_shared<FaultInjectingFileSystem>(power);
    std::vector<std::string> ids;
    std::vector<const Puts*> groups;
    std::vector<bool> acknowledged;
    {
      auto opened = FilesystemLocalStorage::open_with_threshold(faults, root, 1);
      ASSERT_TRUE(opened.has_value());
      auto& store = **opened;
      const auto commit = [&](const Puts& ops) {
        const std::string id = "p" + std::to_string(ids.size());
        acknowledged.push_back(store.commit(group_id(id), ops).has_value());
        ids.push_back(id);
        groups.push_back(&ops);
      };
      for (const Puts& ops : before_freeze) commit(ops);
      auto calls = std::make_shared<std::atomic<std::size_t>>(0);
      faults->before_every_call(
          [calls, kill_at](FaultOp, const platform::Path&) -> std::optional<int> {
            return ++*calls >= kill_at ? std::optional<int>(EIO) : std::nullopt;
          });
      {
        const HeldOnAThread<local_store::testing::HoldCompactionSnapshots> held;
        commit(freeze);
        for (int n = 0; n < kPuts && store.counters().compactions == 0; ++n) {
          commit(overwrites[static_cast<std::size_t>(n)]);
        }
      }
      (void)store.finish_compaction();
      commit(after);
      reached_the_end = calls->load() < kill_at;
      if (reached_the_end) {
        EXPECT_GE(store.counters().compactions, 1u);
      }
      store.close();
      faults->before_every_call({});
    }
    power->cut_power();

    expect_acknowledged_once_then_end_state(power, root, ids, groups, acknowledged);
  }
  EXPECT_TRUE(reached_the_end) << "the scenario must run to the end once no call fails";
}

TEST(BoundedCompactionPowerCut, EveryStepOfACatchUpPastTheBoundAndOfItsRenameLosesNothing) {
  // The copy's thread follows no appends until the container is past its
  // bound, so that a commit there appends, leaving what the copy has left
  // to the thread; then the thread is let go, and the next
  // commit installs the copy by a rename. Every call from the freeze on
  // fails in turn, from the k-th on, before a power cut: every
  // acknowledged group is found once, and the groups applied again in
  // order give the end state.
  const platform::Path root = "/local";
  constexpr std::size_t kValue = 128 << 10;
  constexpr std::uint64_t kThreshold = 1 << 20;
  constexpr int kPuts = 12;
  const auto put_group = [](const std::string& name, char fill, std::size_t size) {
    Puts ops;
    ops.push_back(
        LocalOperation::put(local_name(name), Bytes(size, static_cast<std::uint8_t>(fill))));
    return ops;
  };
  std::vector<Puts> before_freeze;
  before_freeze.push_back(put_group("junk", 'j', 8 * kValue));
  for (int n = 0; n < 6; ++n) before_freeze.push_back(put_group("v" + std::to_string(n), 'a', kValue));
  Puts freeze;
  freeze.push_back(LocalOperation::remove(local_name("junk")));
  std::vector<Puts> overwrites;
  for (int n = 0; n < kPuts; ++n) {
    overwrites.push_back(
        put_group("v" + std::to_string(n % 6), static_cast<char>('b' + n), kValue));
  }
  const Puts after = put_group("after", 'z', 100);

  bool reached_the_end = false;
  for (std::size_t kill_at = 1; !reached_the_end && kill_at < 1000; ++kill_at) {
    SCOPED_TRACE(kill_at);
    const auto power = std::make_shared<test::PowerCutFileSystem>();
    const auto faults = std::make_shared<FaultInjectingFileSystem>(power);
    std::vector<std::string> ids;
    std::vector<const Puts*> groups;
    std::vector<bool> acknowledged;
    {
      auto opened = FilesystemLocalStorage::open_with_threshold(faults, root, kThreshold);
      ASSERT_TRUE(opened.has_value());
      auto& store = **opened;
      const auto commit = [&](const Puts& ops) {
        const std::string id = "p" + std::to_string(ids.size());
        acknowledged.push_back(store.commit(group_id(id), ops).has_value());
        ids.push_back(id);
        groups.push_back(&ops);
      };
      for (const Puts& ops : before_freeze) commit(ops);
      auto calls = std::make_shared<std::atomic<std::size_t>>(0);
      faults->before_every_call(
          [calls, kill_at](FaultOp, const platform::Path&) -> std::optional<int> {
            return ++*calls >= kill_at ? std::optional<int>(EIO) : std::nullopt;
          });
      int put = 0;
      {
        const HeldOnAThread<local_store::testing::HoldCompactionRounds> held;
        commit(freeze);
        const std::uint64_t frozen = store.container_end();
        for (; put < kPuts && store.container_end() <= frozen + kThreshold; ++put) {
          commit(overwrites[static_cast<std::size_t>(put)]);
        }
      }
      // Let go, the thread flushes what the commits copied in and parks,
      // or parks with its failure.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (store.compaction_in_flight() && !store.compaction_caught_up()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      const bool parked_unfinished = store.compaction_in_flight();
      for (; put < kPuts; ++put) commit(overwrites[static_cast<std::size_t>(put)]);
      (void)store.finish_compaction();
      commit(after);
      reached_the_end = calls->load() < kill_at;
      if (reached_the_end) {
        EXPECT_TRUE(parked_unfinished) << "the catch-up left the install to a later commit";
        EXPECT_GE(store.counters().compactions, 1u);
      }
      store.close();
      faults->before_every_call({});
    }
    power->cut_power();

    expect_acknowledged_once_then_end_state(power, root, ids, groups, acknowledged);
  }
  EXPECT_TRUE(reached_the_end) << "the scenario must run to the end once no call fails";
}

}  // namespace
}  // namespace tessoradb::runtime
