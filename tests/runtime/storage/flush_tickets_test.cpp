// The group flusher's room reserved past the last record: made by the
// thread that flushed, after the flush, on the file in place, only as far as
// asked and only once half of it has been used.
#include "runtime/storage/flush_tickets.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/storage/storage_errors.hpp"

namespace tessoradb::runtime {
namespace {

using platform::IoResult;

// A file that keeps nothing and records its flushes and reservations.
class RecordingFile final : public platform::File {
 public:
  explicit RecordingFile(std::string name) : name_(std::move(name)) {}

  IoResult<std::size_t> read_at(std::uint64_t, std::span<std::uint8_t>) override { return 0; }
  IoResult<void> write_at(std::uint64_t, std::span<const std::uint8_t>) override { return {}; }
  IoResult<void> write_gathered_at(std::uint64_t,
                                   std::span<const std::span<const std::uint8_t>>) override {
    return {};
  }
  IoResult<platform::Metadata> metadata() override { return platform::Metadata{}; }
  IoResult<void> truncate(std::uint64_t) override { return {}; }
  IoResult<void> sync() override {
    note(name_ + " sync");
    return {};
  }
  IoResult<void> close() override { return {}; }
  void reserve(std::uint64_t offset, std::uint64_t length) noexcept override {
    note(name_ + " reserve " + std::to_string(offset) + "+" + std::to_string(length));
  }

  std::vector<std::string> take() {
    const std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }

 private:
  void note(std::string call) {
    const std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  std::string name_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

std::shared_ptr<GroupFlusher> flusher_over(platform::File& file) {
  auto flusher = std::make_shared<GroupFlusher>(
      [](const platform::IoError&) { return storage::local_closed(); });
  flusher->attach(&file);
  return flusher;
}

// Appends a record ending at `end` and waits for its flush.
void commit_ending_at(const std::shared_ptr<GroupFlusher>& flusher, std::uint64_t end) {
  const FlushTicket ticket = flusher->issue(flusher, end);
  ASSERT_TRUE(ticket.wait().has_value());
}

TEST(GroupFlusherReserve, AFlushReservesAChunkPastTheLastRecordOnceHalfTheLastIsUsed) {
  RecordingFile file("a");
  const auto flusher = flusher_over(file);
  flusher->reserve_ahead(1000);
  using Calls = std::vector<std::string>;
  struct Step {
    std::uint64_t end;
    Calls calls;
  };
  // Each step: a record ending there, then its flush.
  const Step steps[] = {
      {100, {"a sync", "a reserve 100+1000"}},
      // 700 of the 1000 still reserved: nothing.
      {400, {"a sync"}},
      // Exactly half left: still nothing.
      {600, {"a sync"}},
      // Less than half: from the reserved end to 1000 past the record.
      {601, {"a sync", "a reserve 1100+501"}},
      // A record past everything reserved starts from its own end.
      {5000, {"a sync", "a reserve 5000+1000"}},
  };
  for (const Step& step : steps) {
    commit_ending_at(flusher, step.end);
    EXPECT_EQ(file.take(), step.calls) << "record ending at " << step.end;
  }
}

TEST(GroupFlusherReserve, NothingIsReservedUnlessAskedNorOnAFileReplaced) {
  RecordingFile old_file("old");
  RecordingFile new_file("new");
  const auto flusher = flusher_over(old_file);
  commit_ending_at(flusher, 100);
  EXPECT_EQ(old_file.take(), std::vector<std::string>{"old sync"});

  flusher->reserve_ahead(1000);
  commit_ending_at(flusher, 200);
  EXPECT_EQ(old_file.take(), (std::vector<std::string>{"old sync", "old reserve 200+1000"}));

  // A compaction put a shorter file in place: its room is reserved from its
  // own records' end, the old file's reservation is not taken for its.
  flusher->hold().replaced(&new_file);
  commit_ending_at(flusher, 50);
  EXPECT_TRUE(old_file.take().empty());
  EXPECT_EQ(new_file.take(), (std::vector<std::string>{"new sync", "new reserve 50+1000"}));

  // A record issued without its end (a store that does not say) reserves
  // nothing past what is known.
  flusher->hold().replaced(&old_file);
  const FlushTicket ticket = flusher->issue(flusher);
  ASSERT_TRUE(ticket.wait().has_value());
  EXPECT_EQ(old_file.take(), std::vector<std::string>{"old sync"});
}

}  // namespace
}  // namespace tessoradb::runtime
