// Commits that answer before their flush: the writers' tickets, one flush
// shared by the writers waiting together, a held flush that stops neither
// appends nor reads, a failed flush failing every ticket, and crashes
// between append, ticket and flush.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/storage/filesystem_local_store/filesystem_local_storage.hpp"
#include "runtime/storage/local_codec.hpp"
#include "support/fault_injecting_file_system.hpp"
#include "support/power_cut_file_system.hpp"
#include "support/storage_test_helpers.hpp"

namespace tessoradb::runtime {
namespace {

using test::bytes_of;
using test::Fault;
using test::FaultInjectingFileSystem;
using test::FaultOp;
using test::group_id;
using test::local_name;

constexpr std::uint64_t kNoCompaction = std::uint64_t{1} << 62;
const platform::Path kRoot = "/local";

std::vector<LocalOperation> put(std::string_view name, std::string_view value) {
  std::vector<LocalOperation> ops;
  ops.push_back(LocalOperation::put(local_name(name), bytes_of(value)));
  return ops;
}

std::size_t container_syncs(const FaultInjectingFileSystem& faults) {
  return faults.calls(FaultOp::Sync, std::string(local_codec::kContainerFileName));
}

// Holds the container's flushes once armed, until released.
class FlushGate {
 public:
  explicit FlushGate(FaultInjectingFileSystem& faults) {
    faults.before_every_call([this](FaultOp op, const platform::Path& path) -> std::optional<int> {
      if (op != FaultOp::Sync || !path.native().ends_with(local_codec::kContainerFileName)) {
        return std::nullopt;
      }
      std::unique_lock lock(mutex_);
      if (!armed_) return std::nullopt;
      ++held_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !armed_; });
      return std::nullopt;
    });
  }
  void arm() {
    const std::lock_guard lock(mutex_);
    armed_ = true;
  }
  void wait_until_held() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return held_ > 0; });
  }
  void release() {
    const std::lock_guard lock(mutex_);
    armed_ = false;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  int held_ = 0;
};

std::unique_ptr<FilesystemLocalStorage> open_over_root(std::shared_ptr<platform::FileSystem> fs,
                                                       const platform::Path& root) {
  auto store = FilesystemLocalStorage::open_with_threshold(std::move(fs), root, kNoCompaction);
  EXPECT_TRUE(store.has_value()) << store.error().debug_string();
  return store ? std::move(*store) : nullptr;
}

std::unique_ptr<FilesystemLocalStorage> open_over(std::shared_ptr<platform::FileSystem> fs) {
  return open_over_root(std::move(fs), kRoot);
}

TEST(LocalStoreGroupFlush, AHeldFlushStopsNeitherTheNextAppendNorReads) {
  const auto faults = std::make_shared<FaultInjectingFileSystem>(
      std::make_shared<test::PowerCutFileSystem>());
  // Made before the store, so that it outlives the store's closing flush.
  FlushGate gate(*faults);
  auto store = open_over(faults);
  ASSERT_NE(store, nullptr);
  const std::size_t syncs_at_open = container_syncs(*faults);

  ASSERT_EQ(store->commit_unflushed(group_id("g1"), put("a", "one")), Result<bool>(true));
  const FlushTicket first = store->flush_ticket();
  EXPECT_TRUE(first.pending());
  gate.arm();
  std::atomic<bool> first_durable{false};
  std::thread waiter([&] {
    EXPECT_TRUE(first.wait().has_value());
    first_durable = true;
  });
  gate.wait_until_held();

  // The owner goes on while the flush is held: it appends, reads both
  // groups, and lists; the first writer has not been answered.
  ASSERT_EQ(store->commit_unflushed(group_id("g2"), put("b", "two")), Result<bool>(true));
  EXPECT_EQ(store->read(local_name("a")), Result<Bytes>(bytes_of("one")));
  EXPECT_EQ(store->read(local_name("b")), Result<Bytes>(bytes_of("two")));
  const FlushTicket second = store->flush_ticket();
  EXPECT_FALSE(first_durable.load());

  gate.release();
  waiter.join();
  EXPECT_TRUE(first_durable.load());
  // The second record was written after the held flush began: it needs a
  // flush of its own.
  EXPECT_TRUE(second.wait().has_value());
  EXPECT_EQ(container_syncs(*faults) - syncs_at_open, 2u);
  EXPECT_FALSE(store->flush_ticket().pending());
}

TEST(LocalStoreGroupFlush, WritersWaitingTogetherShareOneFlush) {
  const auto faults = std::make_shared<FaultInjectingFileSystem>(
      std::make_shared<test::PowerCutFileSystem>());
  auto store = open_over(faults);
  ASSERT_NE(store, nullptr);
  const std::size_t syncs_at_open = container_syncs(*faults);
  const std::uint64_t counted_at_open = store->counters().syncs;

  std::vector<FlushTicket> tickets;
  for (const char* id : {"g1", "g2", "g3"}) {
    ASSERT_EQ(store->commit_unflushed(group_id(id), put(id, id)), Result<bool>(true));
    tickets.push_back(store->flush_ticket());
  }
  std::vector<std::thread> writers;
  for (const FlushTicket& ticket : tickets) {
    writers.emplace_back([&ticket] { EXPECT_TRUE(ticket.wait().has_value()); });
  }
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(container_syncs(*faults) - syncs_at_open, 1u);
  EXPECT_EQ(store->counters().syncs - counted_at_open, 1u);

  // A durable commit flushes only when something waits for a flush.
  ASSERT_EQ(store->commit(group_id("g1"), put("g1", "g1")), Result<bool>(false));
  EXPECT_EQ(container_syncs(*faults) - syncs_at_open, 1u);
  ASSERT_EQ(store->commit(group_id("g4"), put("g4", "g4")), Result<bool>(true));
  EXPECT_EQ(container_syncs(*faults) - syncs_at_open, 2u);
}

TEST(LocalStoreGroupFlush, AFailedFlushFailsEveryWaitingAndLaterTicketAndPoisons) {
  const auto faults = std::make_shared<FaultInjectingFileSystem>(
      std::make_shared<test::PowerCutFileSystem>());
  auto store = open_over(faults);
  ASSERT_NE(store, nullptr);
  faults->inject(
      Fault::on(FaultOp::Sync, std::string(local_codec::kContainerFileName)).with_errno(EIO));

  ASSERT_EQ(store->commit_unflushed(group_id("g1"), put("a", "one")), Result<bool>(true));
  const FlushTicket first = store->flush_ticket();
  ASSERT_EQ(store->commit_unflushed(group_id("g2"), put("b", "two")), Result<bool>(true));
  const FlushTicket second = store->flush_ticket();
  std::vector<Result<void>> answers(2);
  std::thread one([&] { answers[0] = first.wait(); });
  std::thread two([&] { answers[1] = second.wait(); });
  one.join();
  two.join();
  for (const Result<void>& answer : answers) {
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind(), ErrorKind::StorageUnavailable);
    EXPECT_TRUE(answer.error().message().starts_with("local storage failed during group commit: "))
        << answer.error().message();
  }
  // Never retried: the flush is not tried again, and nothing is written.
  EXPECT_FALSE(second.wait().has_value());
  const auto refused = store->commit(group_id("g3"), put("c", "three"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "local storage must be reopened after failure");
  EXPECT_FALSE(store->read(local_name("a")).has_value());
  EXPECT_FALSE(store->flush_ticket().wait().has_value());
  EXPECT_TRUE(store->close().has_value());
}

// A container held in memory has the room past its last record reserved by
// the flushes, on the thread that waits for them while the owner appends the
// next group, and nothing else changes: its size is its records' end, and it
// reopens with every group and no tail to cut.
TEST(LocalStoreGroupFlush, AContainerInMemoryIsReservedAheadYetReopensAsWritten) {
  std::error_code error;
  if (!std::filesystem::is_directory("/dev/shm", error)) GTEST_SKIP() << "no /dev/shm";
  const platform::Path root =
      std::filesystem::path("/dev/shm") / ("tdb-reserved-" + std::to_string(::getpid()));
  const platform::Path container = root / local_codec::kContainerFileName;
  const auto os = platform::FileSystem::os();
  const Bytes value(70'000, 0x5a);
  const auto allocated = [&container] {
    struct stat status {};
    EXPECT_EQ(::stat(container.c_str(), &status), 0);
    return static_cast<std::uint64_t>(status.st_blocks) * 512;
  };
  std::uint64_t size = 0;
  {
    auto store = open_over_root(os, root);
    ASSERT_NE(store, nullptr);
    std::thread waiter;
    // Past half of the reservation several times.
    for (int g = 0; g < 20; ++g) {
      std::vector<LocalOperation> ops;
      ops.push_back(LocalOperation::put(local_name("k" + std::to_string(g)), value));
      ASSERT_EQ(store->commit_unflushed(group_id("g" + std::to_string(g)), ops),
                Result<bool>(true));
      size = std::filesystem::file_size(container);
      const FlushTicket ticket = store->flush_ticket();
      if (waiter.joinable()) waiter.join();
      waiter = std::thread([&allocated, ticket, size, g] {
        ASSERT_TRUE(ticket.wait().has_value());
        EXPECT_GE(allocated(), size + FilesystemLocalStorage::kReservedAhead / 2)
            << "room reserved past the record of g" << g;
      });
    }
    waiter.join();
  }
  auto reopened = open_over_root(os, root);
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(reopened->counters().tail_recoveries, 0u);
  for (int g = 0; g < 20; ++g) {
    EXPECT_EQ(reopened->read(local_name("k" + std::to_string(g))), Result<Bytes>(value));
  }
  EXPECT_EQ(std::filesystem::file_size(container), size);
  reopened.reset();
  std::filesystem::remove_all(root, error);
}

// Whatever call a crash stops the store at, between writing a record,
// taking its ticket and flushing it, every group whose ticket answered is
// there after the power cut, once; the others at most once.
TEST(LocalStoreGroupFlush, ACrashBetweenAppendTicketAndFlushLosesNoAnsweredGroup) {
  bool reached_the_end = false;
  for (std::size_t kill_at = 1; !reached_the_end && kill_at < 100; ++kill_at) {
    SCOPED_TRACE(kill_at);
    const auto power = std::make_shared<test::PowerCutFileSystem>();
    const auto faults = std::make_shared<FaultInjectingFileSystem>(power);
    std::vector<bool> answered(4, false);
    {
      auto store = open_over(faults);
      ASSERT_NE(store, nullptr);
      auto calls = std::make_shared<std::atomic<std::size_t>>(0);
      faults->before_every_call([calls, kill_at](FaultOp, const platform::Path&) {
        return ++*calls >= kill_at ? std::optional<int>(EIO) : std::nullopt;
      });
      // Two writers sharing a flush, then two waiting one by one.
      // A ticket is taken only for a group the store applied.
      const bool wrote0 = store->commit_unflushed(group_id("g0"), put("k0", "v0")).has_value();
      const FlushTicket t0 = store->flush_ticket();
      const bool wrote1 = store->commit_unflushed(group_id("g1"), put("k1", "v1")).has_value();
      const FlushTicket t1 = store->flush_ticket();
      answered[1] = wrote1 && t1.wait().has_value();
      answered[0] = wrote0 && t0.wait().has_value();
      for (std::size_t g = 2; g < 4; ++g) {
        const std::string id = "g" + std::to_string(g);
        if (!store->commit_unflushed(group_id(id), put("k" + std::to_string(g), id))) continue;
        answered[g] = store->flush_ticket().wait().has_value();
      }
      reached_the_end = calls->load() < kill_at;
    }
    power->cut_power();
    auto reopened = FilesystemLocalStorage::open_with_threshold(power, kRoot, kNoCompaction);
    ASSERT_TRUE(reopened.has_value()) << reopened.error().debug_string();
    for (std::size_t g = 0; g < 4; ++g) {
      const std::string id = "g" + std::to_string(g);
      const std::string name = "k" + std::to_string(g);
      const Result<Bytes> value = (*reopened)->read(local_name(name));
      if (answered[g]) {
        EXPECT_TRUE(value.has_value()) << id << " was answered durable";
      }
      if (value) {
        EXPECT_EQ((*reopened)->commit(group_id(id), put(name, g == 0 ? "v0" : g == 1 ? "v1" : id)),
                  Result<bool>(false));
      }
    }
  }
  EXPECT_TRUE(reached_the_end);
}

}  // namespace
}  // namespace tessoradb::runtime
