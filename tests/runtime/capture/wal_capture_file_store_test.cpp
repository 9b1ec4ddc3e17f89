// A standalone WAL capture over a branch on the file store: a captured
// commit survives closing and reopening, and a capture opened afterwards
// views the branch's image.
#include <gtest/gtest.h>

#include "runtime/storage/filesystem_local_store/filesystem_local_storage.hpp"
#include "support/scratch_directory.hpp"
#include "support/test_support.hpp"
#include "wal_capture_fixture.hpp"

namespace tessoradb::runtime::test_capture {
namespace {

// Does not derive from `WalCaptureTest`: each capture here owns its branch directly, with no owner
// or shared database between them. Only that class's public static `commit` is borrowed.
class WalCaptureFileStoreTest : public ::testing::Test {
 protected:
  // Each call opens the same directory, so a later call sees what an earlier one stored. Whatever
  // held the store before must be closed first, since the store is locked while open. Returns null
  // after recording a failure.
  std::unique_ptr<LocalBranch> open_branch() {
    auto store = FilesystemLocalStorage::open_with_threshold(
        scratch_ / "local", FilesystemLocalStorage::kDefaultCompactionThreshold);
    EXPECT_TRUE(store.has_value()) << store.error().debug_string();
    if (!store) return nullptr;
    auto branch = LocalBranch::open(std::move(*store), test_local_branch::options());
    EXPECT_TRUE(branch.has_value()) << branch.error().debug_string();
    return branch ? std::move(*branch) : nullptr;
  }
  std::unique_ptr<WalCapture> open_capture() {
    auto capture = WalCapture::open(open_branch(), WalValidation::Strict);
    EXPECT_TRUE(capture.has_value()) << capture.error().debug_string();
    return capture ? std::move(*capture) : nullptr;
  }

  test::ScratchDirectory scratch_;
};

TEST_F(WalCaptureFileStoreTest, ACapturedCommitSurvivesReopeningAndANewCaptureViewsIt) {
  {
    auto capture = open_capture();
    ASSERT_TRUE(capture);
    WalFrameBuilder wal(true);
    // t1 stores seeds 1 and 2 in pages 1 and 2, then t2 overwrites page 2 with seed 3, leaving the
    // image {1, 3} that the checks below expect.
    TDB_ASSERT_OK(WalCaptureTest::commit(*capture, wal, "t1", {{1, 1}, {2, 2}}, 2));
    TDB_ASSERT_OK(WalCaptureTest::commit(*capture, wal, "t2", {{2, 3}}, 2));
    // Closing the capture closes the branch it owns: the store's lock is
    // free again for the reopen.
    TDB_ASSERT_OK(capture->close());
  }
  {
    // Reads the branch without a capture, so the commits are seen in the store itself. The block
    // ends its life before the next open needs the lock.
    auto branch = open_branch();
    ASSERT_TRUE(branch);
    const std::vector<LocalCommit> commits = ok(branch->pending_commits());
    ASSERT_EQ(commits.size(), 2u);
    EXPECT_EQ(commits[0].transaction_id().str(), "t1");
    EXPECT_EQ(commits[1].transaction_id().str(), "t2");
    EXPECT_EQ(*ok(branch->current_piece_digests()), test_local_branch::page_digests({1, 3}));
  }
  auto capture = open_capture();
  ASSERT_TRUE(capture);
  EXPECT_EQ(ok(capture->main_file_size()), 2 * kPage);
  EXPECT_EQ(ok(capture->main_read(0, 2 * kPage)), concat(page(1), page(3)));
  // The log does not come back with the branch: both commits are already in the main-file image,
  // and the new capture starts with an empty log.
  EXPECT_EQ(capture->status().wal_length, 0u);
}

TEST_F(WalCaptureFileStoreTest, AStandaloneCaptureRefusesAClosedOrRollbackBranch) {
  auto closed = open_branch();
  ASSERT_TRUE(closed);
  TDB_ASSERT_OK(closed->close());
  TDB_ASSERT_ERROR(WalCapture::open(std::move(closed), WalValidation::TrustSqlite),
                   ErrorKind::StorageUnavailable, "local branch is closed");

  // Built by hand because `open_branch` fixes the options. The branch itself opens without error,
  // so the refusal comes from `WalCapture::open` checking the engine profile.
  auto store = FilesystemLocalStorage::open_with_threshold(
      scratch_ / "rollback", FilesystemLocalStorage::kDefaultCompactionThreshold);
  ASSERT_TRUE(store.has_value());
  auto rollback = LocalBranch::open(
      std::move(*store), test_local_branch::options(64, SqliteEngineProfile::RollbackV1));
  ASSERT_TRUE(rollback.has_value());
  TDB_ASSERT_ERROR(WalCapture::open(std::move(*rollback), WalValidation::TrustSqlite),
                   ErrorKind::ContractViolation,
                   "WAL capture requires the wal-exclusive-v1 engine profile");
}

}  // namespace
}  // namespace tessoradb::runtime::test_capture
