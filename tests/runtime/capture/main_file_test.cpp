// The main database file as SQLite sees it: a view of the branch's pieces
// that lags the branch until checkpoints copy committed page versions in,
// read in whole pages or any span, truncated only to committed sizes and
// reset to the branch's image once a checkpoint has emptied the log.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <set>
#include <thread>
#include <vector>

#include "support/test_support.hpp"
#include "wal_capture_fixture.hpp"

namespace tessoradb::runtime::test_capture {
namespace {

class MainFileTest : public WalCaptureTest {
 protected:
  // Copies page versions into the main file in one checkpoint bracket:
  // each (page index, page seed).
  Result<void> checkpoint(WalCapture& capture,
                          std::initializer_list<std::pair<std::uint64_t, std::uint32_t>> writes) {
    if (auto begun = capture.begin_checkpoint(); !begun) return begun;
    for (const auto& [index, seed] : writes) {
      if (auto written = capture.main_write(index * kPage, page(seed)); !written) {
        (void)capture.end(false);
        return written;
      }
    }
    if (auto synced = capture.main_sync(); !synced) return synced;
    return capture.end(true);
  }

  // Keeps the database owner busy with a job of the test's until
  // `release`: what waits for the owner meanwhile shows as not served.
  class BusyOwner {
   public:
    explicit BusyOwner(MainFileTest& test)
        : job_(std::async(std::launch::async, [this, &test] {
            (void)test.on_branch([this](LocalBranch&) -> Result<bool> {
              busy_.count_down();
              release_.wait();
              return true;
            });
          })) {
      busy_.wait();
    }
    BusyOwner(const BusyOwner&) = delete;
    BusyOwner& operator=(const BusyOwner&) = delete;
    ~BusyOwner() { release(); }
    void release() {
      if (!job_.valid()) return;
      release_.count_down();
      job_.get();
    }

   private:
    std::latch busy_{1};
    std::latch release_{1};
    std::future<void> job_;
  };
};

TEST_F(MainFileTest, AFreshDatabaseIsEmptyAndReadsAsZeros) {
  auto capture = attach();
  EXPECT_EQ(ok(capture->main_file_size()), 0u);
  EXPECT_EQ(ok(capture->main_read(0, kPage)), Bytes(kPage, 0));
  EXPECT_EQ(ok(capture->main_read(5 * kPage + 3, 10)), Bytes(10, 0));
}

TEST_F(MainFileTest, CheckpointsMoveCommittedPagesIntoTheViewWhichServesAnySpan) {
  auto capture = attach();
  WalFrameBuilder wal;
  TDB_ASSERT_OK(commit(*capture, wal, "t1", {{1, 1}, {2, 2}}, 2));
  EXPECT_EQ(ok(capture->main_file_size()), 0u) << "the view lags until a checkpoint";

  TDB_ASSERT_OK(checkpoint(*capture, {{0, 1}, {1, 2}}));
  EXPECT_EQ(capture->status().verified_pages, 2u);
  EXPECT_EQ(ok(capture->main_file_size()), 2 * kPage);
  EXPECT_EQ(ok(capture->main_read(0, kPage)), page(1));
  EXPECT_EQ(ok(capture->main_read(kPage, kPage)), page(2));
  const Bytes one = page(1);
  const Bytes two = page(2);
  Bytes spanning(one.end() - 36, one.end());
  spanning.insert(spanning.end(), two.begin(), two.begin() + 64);
  EXPECT_EQ(ok(capture->main_read(65'500, 100)), spanning);
  Bytes tail(two.end() - 10, two.end());
  tail.resize(30, 0);
  EXPECT_EQ(ok(capture->main_read(2 * kPage - 10, 30)), tail) << "past the end reads zeros";
  EXPECT_EQ(ok(capture->main_read(2 * kPage, kPage)), Bytes(kPage, 0));
}

TEST_F(MainFileTest, CheckpointWritesAcceptOnlyCommittedPageVersions) {
  auto capture = attach();
  WalFrameBuilder wal;
  TDB_ASSERT_OK(capture->begin_checkpoint());
  TDB_ASSERT_ERROR(capture->main_write(0, page(1)), ErrorKind::ContractViolation,
                   "checkpoint main write has no committed WAL frame");
  TDB_ASSERT_OK(capture->end(false));

  TDB_ASSERT_OK(commit(*capture, wal, "t1", {{1, 1}}, 1));
  TDB_ASSERT_OK(commit(*capture, wal, "t2", {{1, 3}}, 1));
  TDB_ASSERT_OK(capture->begin());
  TDB_ASSERT_ERROR(capture->main_write(0, page(1)), ErrorKind::ContractViolation,
                   "main-file checkpoint traffic requires a checkpoint bracket");
  TDB_ASSERT_ERROR(capture->main_truncate(0), ErrorKind::ContractViolation,
                   "main-file checkpoint traffic requires a checkpoint bracket");
  TDB_ASSERT_OK(capture->end(false));

  TDB_ASSERT_OK(capture->begin_checkpoint());
  TDB_ASSERT_ERROR(capture->main_write(100, page(1)), ErrorKind::ContractViolation,
                   "main xWrite offset is not page aligned");
  TDB_ASSERT_ERROR(capture->main_write(0, Bytes(4096, 1)), ErrorKind::ContractViolation,
                   "main xWrite must replace exactly one complete page");
  TDB_ASSERT_ERROR(capture->main_write(0, page(2)), ErrorKind::ContractViolation,
                   "checkpoint bytes are not a committed WAL page version");
  TDB_ASSERT_ERROR(capture->main_write(kPage, page(1)), ErrorKind::ContractViolation,
                   "checkpoint bytes are not a committed WAL page version");
  TDB_ASSERT_ERROR(capture->wal_write(frame_offset(2), Bytes(10, 1)), ErrorKind::ContractViolation,
                   "checkpoint bracket cannot append WAL frames");
  EXPECT_EQ(capture->status().verified_pages, 0u);
  EXPECT_EQ(ok(capture->main_file_size()), 0u) << "refusals change nothing";
  // The older committed version is a committed version too.
  TDB_ASSERT_OK(capture->main_write(0, page(1)));
  TDB_ASSERT_OK(capture->end(true));
  EXPECT_EQ(ok(capture->main_read(0, kPage)), page(1));
  EXPECT_EQ(branch_image(), test_local_branch::page_digests({3})) << "the branch never moves";
}

TEST_F(MainFileTest, TruncationOnlyToACommittedSize) {
  auto capture = attach();
  WalFrameBuilder wal;
  TDB_ASSERT_OK(commit(*capture, wal, "t1", {{1, 1}, {2, 2}, {3, 3}}, 3));
  TDB_ASSERT_OK(commit(*capture, wal, "t2", {{1, 4}}, 1));
  TDB_ASSERT_OK(checkpoint(*capture, {{0, 1}, {1, 2}, {2, 3}}));
  EXPECT_EQ(ok(capture->main_file_size()), 3 * kPage);

  TDB_ASSERT_OK(capture->begin_checkpoint());
  TDB_ASSERT_ERROR(capture->main_truncate(kPage + 1), ErrorKind::ContractViolation,
                   "main xTruncate size is not page aligned");
  TDB_ASSERT_ERROR(capture->main_truncate(2 * kPage), ErrorKind::ContractViolation,
                   "checkpoint cannot change the committed main-file size");
  TDB_ASSERT_OK(capture->main_truncate(kPage));
  TDB_ASSERT_OK(capture->main_write(0, page(4)));
  TDB_ASSERT_OK(capture->end(true));
  EXPECT_EQ(ok(capture->main_file_size()), kPage);
  EXPECT_EQ(ok(capture->main_read(0, 2 * kPage)), test_capture::concat(page(4), Bytes(kPage, 0)));
}

TEST_F(MainFileTest, ACheckpointThatEmptiesTheLogResetsTheViewToTheBranchsImage) {
  auto capture = attach();
  WalFrameBuilder wal;
  TDB_ASSERT_OK(commit(*capture, wal, "t1", {{1, 1}, {2, 2}}, 2));
  TDB_ASSERT_OK(capture->begin_checkpoint());
  TDB_ASSERT_OK(capture->main_write(0, page(1)));
  TDB_ASSERT_OK(capture->wal_truncate(0));
  EXPECT_EQ(capture->status().transaction_id, std::nullopt) << "checkpoints take no identity";
  TDB_ASSERT_OK(capture->end(true));
  EXPECT_EQ(capture->status().wal_length, 0u);
  EXPECT_EQ(ok(capture->main_file_size()), 2 * kPage) << "the branch's image, not the one write";
  EXPECT_EQ(ok(capture->main_read(kPage, kPage)), page(2));

  // The committed versions were forgotten with the old log.
  TDB_ASSERT_OK(capture->begin_checkpoint());
  TDB_ASSERT_ERROR(capture->main_write(kPage, page(2)), ErrorKind::ContractViolation,
                   "checkpoint main write has no committed WAL frame");
  TDB_ASSERT_OK(capture->end(false));
  // The next generation starts from the new view.
  WalFrameBuilder next(false, 5, 6);
  TDB_ASSERT_OK(commit(*capture, next, "t2", {{3, 3}}, 3));
  TDB_ASSERT_OK(checkpoint(*capture, {{2, 3}}));
  EXPECT_EQ(ok(capture->main_read(0, 3 * kPage)),
            test_capture::concat(test_capture::concat(page(1), page(2)), page(3)));
}

// SQLite's checkpoint reads each version out of the log just before writing
// it to the main file. What it writes is checked against the version it read
// and, should they differ, against every committed version; a restarted log
// writes over the older generation's frames, whose versions go with them.
TEST_F(MainFileTest, ACheckpointWritesOnlyCommittedVersionsOfTheLogAsItStands) {
  auto capture = attach();
  WalFrameBuilder wal;
  const std::uint64_t first_frame = frame_offset(0) + 24;
  const std::uint64_t second_frame = frame_offset(1) + 24;
  const std::string refused = "checkpoint bytes are not a committed WAL page version";
  TDB_ASSERT_OK(commit(*capture, wal, "t1", {{1, 1}, {2, 2}}, 2));

  TDB_ASSERT_OK(capture->begin_checkpoint());
  const Bytes read = ok(capture->wal_read(first_frame, kPage));
  EXPECT_EQ(read, page(1));
  TDB_ASSERT_OK(capture->main_write(0, read));
  EXPECT_EQ(ok(capture->wal_read(second_frame, kPage)), page(2));
  TDB_ASSERT_ERROR(capture->main_write(kPage, page(1)), ErrorKind::ContractViolation, refused);
  // The version just read, at another page.
  TDB_ASSERT_ERROR(capture->main_write(0, page(2)), ErrorKind::ContractViolation, refused);
  TDB_ASSERT_OK(capture->main_write(kPage, page(2)));
  TDB_ASSERT_OK(capture->end(true));
  EXPECT_EQ(capture->status().verified_pages, 2u);

  wal.restart(7, 8);
  TDB_ASSERT_OK(capture->arm_transaction_id(txn("t2")));
  TDB_ASSERT_OK(capture->begin());
  TDB_ASSERT_OK(capture->record(statement()));
  TDB_ASSERT_OK(capture->wal_write(0, wal.header()));
  TDB_ASSERT_OK(capture->wal_write(frame_offset(0), frames(wal, {{1, 7}}, 2)));
  TDB_ASSERT_OK(capture->wal_sync());
  TDB_ASSERT_OK(capture->end(true));

  TDB_ASSERT_OK(capture->begin_checkpoint());
  EXPECT_EQ(ok(capture->wal_read(first_frame, kPage)), page(7));
  // The older generation's version.
  TDB_ASSERT_ERROR(capture->main_write(0, page(1)), ErrorKind::ContractViolation, refused);
  TDB_ASSERT_OK(capture->main_write(0, page(7)));
  TDB_ASSERT_OK(capture->end(true));
  EXPECT_EQ(ok(capture->main_read(0, 2 * kPage)), test_capture::concat(page(7), page(2)));
}

// A checkpoint runs beside the other connection's writer (SQLite falls back
// to a passive one when it cannot have the writer's lock), so a commit may
// supersede a version while the checkpoint is putting it into the main file.
// From the write on the main file serves it, whether it was already
// superseded (page 1) or still the branch's image (page 2): the branch must
// keep both, during the checkpoint and after it.
TEST_F(MainFileTest, VersionsACheckpointWritesAreKeptWhileCommitsSupersedeThem) {
  auto checkpointer = attach();
  auto writer = attach();
  WalFrameBuilder wal;
  TDB_ASSERT_OK(commit(*writer, wal, "t1", {{1, 1}, {2, 2}}, 2));
  TDB_ASSERT_OK(commit(*writer, wal, "t2", {{1, 3}}, 2));

  TDB_ASSERT_OK(checkpointer->begin_checkpoint());
  TDB_ASSERT_OK(checkpointer->main_write(0, page(1)));
  TDB_ASSERT_OK(checkpointer->main_write(kPage, page(2)));
  const Bytes served = test_capture::concat(page(1), page(2));
  TDB_ASSERT_OK(commit(*writer, wal, "t3", {{2, 4}}, 2));
  TDB_ASSERT_OK(commit(*writer, wal, "t4", {{1, 5}, {2, 6}}, 2));
  EXPECT_EQ(ok(writer->main_read(0, 2 * kPage)), served) << "during the checkpoint";
  TDB_ASSERT_OK(checkpointer->end(true));
  TDB_ASSERT_OK(commit(*writer, wal, "t5", {{1, 7}, {2, 8}}, 2));
  EXPECT_EQ(ok(writer->main_read(0, 2 * kPage)), served) << "after the checkpoint";
  EXPECT_TRUE(protected_pieces().contains(page_digest(2)));
}

// A page once read is served again without the database owner, so a reader
// never queues behind a commit's append there.
TEST_F(MainFileTest, APageReadBeforeIsServedWhileTheOwnerIsBusy) {
  auto writer = attach();
  auto reader = attach();
  WalFrameBuilder wal;
  TDB_ASSERT_OK(commit(*writer, wal, "t1", {{1, 1}, {2, 2}}, 2));
  TDB_ASSERT_OK(checkpoint(*writer, {{0, 1}, {1, 2}}));
  EXPECT_EQ(ok(reader->main_read(0, kPage)), page(1));

  BusyOwner owner(*this);
  auto read = std::async(std::launch::async, [&] { return reader->main_read(0, kPage); });
  const bool served = read.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  owner.release();
  EXPECT_TRUE(served) << "the read waited for the owner";
  EXPECT_EQ(ok(read.get()), page(1));
}

// A checkpoint that empties the log asks the branch for its image; readers
// of the view do not wait for that answer, so not for whatever the
// database owner is busy with.
TEST_F(MainFileTest, ReadsGoOnWhileACheckpointThatEmptiedTheLogAsksTheBranch) {
  auto writer = attach();
  auto reader = attach();
  WalFrameBuilder wal;
  TDB_ASSERT_OK(commit(*writer, wal, "t1", {{1, 1}, {2, 2}}, 2));
  TDB_ASSERT_OK(checkpoint(*writer, {{0, 1}, {1, 2}}));
  EXPECT_EQ(ok(reader->main_read(0, 2 * kPage)), test_capture::concat(page(1), page(2)));
  TDB_ASSERT_OK(commit(*writer, wal, "t2", {{1, 3}}, 2));
  TDB_ASSERT_OK(writer->begin_checkpoint());
  TDB_ASSERT_OK(writer->main_write(0, page(3)));
  TDB_ASSERT_OK(writer->wal_truncate(0));

  BusyOwner owner(*this);
  auto ended = std::async(std::launch::async, [&] { return writer->end(true); });
  // Time for the end to reach the branch; had it not, the read passes
  // whatever the end holds.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto read = std::async(std::launch::async, [&] { return reader->main_read(kPage, kPage); });
  const bool served = read.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  owner.release();
  TDB_ASSERT_OK(ended.get());
  EXPECT_TRUE(served) << "the read waited for the branch's answer to the checkpoint";
  EXPECT_EQ(ok(read.get()), page(2));
  EXPECT_EQ(writer->status().wal_length, 0u);
  EXPECT_EQ(ok(reader->main_read(0, 2 * kPage)), test_capture::concat(page(3), page(2)))
      << "the view is the branch's image";
}

// Readers take the view's digests under its lock and a digest names one page
// image, so a page kept from before a checkpoint is never served after it
// moved another version in; and reads racing commits and checkpoints see
// whole committed versions only, and do not fail for the race.
TEST_F(MainFileTest, ReadsRacingCheckpointsServeOnlyTheViewsWholePages) {
  auto writer = attach();
  auto reader = attach();
  WalFrameBuilder wal;
  TDB_ASSERT_OK(commit(*writer, wal, "t1", {{1, 1}, {2, 2}}, 2));
  TDB_ASSERT_OK(checkpoint(*writer, {{0, 1}, {1, 2}}));
  EXPECT_EQ(ok(reader->main_read(0, 2 * kPage)), test_capture::concat(page(1), page(2)));
  TDB_ASSERT_OK(commit(*writer, wal, "t2", {{1, 3}}, 2));
  TDB_ASSERT_OK(checkpoint(*writer, {{0, 3}}));
  EXPECT_EQ(ok(reader->main_read(0, 2 * kPage)), test_capture::concat(page(3), page(2)))
      << "the kept version of page 1 is not the view's any more";

  // Page 1 takes odd seeds, page 2 even ones, one more each round.
  constexpr std::uint32_t kRounds = 40;
  std::vector<std::set<Digest>> versions(2);
  versions[0].insert(Digest::of(Bytes(kPage, 0)));
  versions[1].insert(Digest::of(Bytes(kPage, 0)));
  for (std::uint32_t seed = 1; seed <= 2 * kRounds + 4; ++seed) {
    versions[(seed + 1) % 2].insert(page_digest(seed));
  }
  std::atomic<bool> done = false;
  std::atomic<std::uint64_t> wrong = 0;
  std::atomic<std::uint64_t> reads = 0;
  std::atomic<std::uint64_t> attempts = 0;
  std::atomic<std::uint64_t> failed = 0;
  auto read_until_done = [&](WalCapture* own) {
    while (!done.load()) {
      ++attempts;
      // Without SQLite's read marks, which keep a checkpoint from moving a
      // page a reader takes from the main file, the branch may let go of a
      // version between the lookup and the read: the read then takes the
      // version the view names by then, and never fails for it.
      auto both = own->main_read(0, 2 * kPage);
      if (!both) {
        ++failed;
        continue;
      }
      if (both->size() != 2 * kPage) {
        ++wrong;
        continue;
      }
      for (std::size_t half = 0; half < 2; ++half) {
        const std::span<const std::uint8_t> bytes(both->data() + half * kPage, kPage);
        if (!versions[half].contains(Digest::of(bytes))) ++wrong;
      }
      ++reads;
    }
  };
  std::vector<std::unique_ptr<WalCapture>> own_captures;
  for (int i = 0; i < 2; ++i) own_captures.push_back(attach());
  std::vector<std::thread> readers;
  for (auto& own : own_captures) readers.emplace_back(read_until_done, own.get());
  while (reads.load() == 0 && attempts.load() < 1'000) std::this_thread::yield();
  for (std::uint32_t round = 0; round < kRounds; ++round) {
    const std::uint32_t odd = 2 * round + 5;
    const std::uint32_t even = 2 * round + 6;
    const std::string id = "r" + std::to_string(round);
    auto committed = commit(*writer, wal, id, {{1, odd}, {2, even}}, 2);
    if (committed) committed = checkpoint(*writer, {{0, odd}, {1, even}});
    EXPECT_TRUE(committed) << committed.error().debug_string();
    if (!committed) break;
  }
  done = true;
  for (auto& thread : readers) thread.join();
  EXPECT_EQ(wrong.load(), 0u) << "of " << reads.load() << " reads";
  EXPECT_EQ(failed.load(), 0u) << "of " << attempts.load() << " reads";
  EXPECT_GT(reads.load(), 0u);
  EXPECT_EQ(ok(reader->main_read(0, 2 * kPage)),
            test_capture::concat(page(2 * kRounds + 3), page(2 * kRounds + 4)));
}

TEST_F(MainFileTest, ExactRevisionCapturesRefuseEveryWritePath) {
  auto capture = attach();
  capture->set_exact_revision(true);
  const std::string refused = "exact-revision session cannot write the main database";
  TDB_ASSERT_ERROR(capture->begin_checkpoint(), ErrorKind::ReadOnlyRevision, refused);
  TDB_ASSERT_OK(capture->begin());
  TDB_ASSERT_ERROR(capture->wal_write(0, Bytes(32, 0)), ErrorKind::ReadOnlyRevision, refused);
  TDB_ASSERT_ERROR(capture->wal_truncate(0), ErrorKind::ReadOnlyRevision, refused);
  TDB_ASSERT_ERROR(capture->wal_sync(), ErrorKind::ReadOnlyRevision, refused);
  TDB_ASSERT_ERROR(capture->main_write(0, page(1)), ErrorKind::ReadOnlyRevision, refused);
  TDB_ASSERT_OK(capture->end(true));
  EXPECT_EQ(ok(capture->main_read(0, 10)), Bytes(10, 0)) << "reads need no write access";
}

}  // namespace
}  // namespace tessoradb::runtime::test_capture
