// Snapshots through C over a revision published through the SDK: where
// their directories come from and go, and how they keep their remote open.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <string>

#include "app/abi/abi_test_support.hpp"
#include "app/sdk/database.hpp"
#include "app/sdk/remote.hpp"
#include "support/scratch_directory.hpp"
#include "tessoradb/tessoradb.h"

namespace tessoradb::app::abi_test {
namespace {

namespace fs = std::filesystem;

// Opens snapshots of one published revision through the C functions and follows the directory, the
// handle and the remote through open, close and release. SetUp publishes into a fresh bucket
// through the SDK, keeps the revision's 32 bytes in revision_ and opens remote_ over that bucket.
// The helpers open and close wrap the C calls and drain the error record, so the tests compare
// return codes and copied text. A test has to close its snapshots before it releases them, and
// before TearDown closes the remote, which refuses while one is open.
class SnapshotExports : public ::testing::Test {
 protected:
  void SetUp() override {
    bucket_ = (dir_.path() / "bucket").string();
    fs::create_directories(bucket_);
    // A fatal assertion inside the helper returns from the helper alone. The macro makes SetUp
    // stop as well, so no remote is opened over a half-published bucket.
    ASSERT_NO_FATAL_FAILURE(publish_through_sdk(bucket_, dir_.path() / "writer",
                                                {"CREATE TABLE t(v)", "INSERT INTO t VALUES (1)"},
                                                revision_));
    remote_ = directory_remote(bucket_);
    ASSERT_NE(remote_, 0u);
  }

  void TearDown() override { close_remote(remote_); }

  // 0 and the handle, or 1 and the error.
  int open(const fs::path& path, std::uint64_t& snapshot, ReportedError* reported = nullptr,
           const std::array<std::uint8_t, 32>* revision = nullptr) {
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    const std::string text = path.string();
    // Without a revision argument this opens the one SetUp published; the unretained case passes
    // its own 32 bytes instead.
    const int rc =
        tessoradb_open_revision_v1(text_slice(text), (revision ? *revision : revision_).data(),
                                   remote_, nullptr, &snapshot, &error);
    // Taken on success and on failure, and also when the caller gave no place for it, so nothing
    // the record holds is stranded when it goes out of scope.
    ReportedError taken = take_reported(error);
    if (reported != nullptr) *reported = taken;
    return rc;
  }

  int close(std::uint64_t snapshot) {
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    const int rc = tessoradb_snapshot_close_v1(snapshot, &error);
    tessoradb_error_release_v1(&error);
    return rc;
  }

  // Uses EXPECT so that the text still comes back to the caller: a remote that did close would
  // fail both this check and the caller's comparison of the message.
  ReportedError close_remote_refusal() {
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    EXPECT_EQ(tessoradb_remote_close_v1(remote_, &error), 1);
    return take_reported(error);
  }

  test::ScratchDirectory dir_;
  std::string bucket_;
  std::array<std::uint8_t, 32> revision_{};
  // 0 stands for no remote; SetUp treats a 0 from directory_remote as a failure.
  std::uint64_t remote_ = 0;
};

TEST_F(SnapshotExports, ANestedNewPathGoesAtCloseWhileItsParentsStay) {
  // Neither a nor b exists yet, so the open has to create three levels, and the close may remove
  // just the last of them.
  const fs::path path = dir_.path() / "a" / "b" / "snapshot";
  std::uint64_t snapshot = 0;
  ASSERT_EQ(open(path, snapshot), 0);
  EXPECT_TRUE(fs::is_directory(path));

  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  TessoraDbSnapshotStatusV1 status;
  ASSERT_EQ(tessoradb_snapshot_status_v1(snapshot, &status, sizeof status, &error), 0);
  EXPECT_EQ(status.closed, 0u);
  EXPECT_EQ(std::memcmp(status.revision, revision_.data(), 32), 0);
  // A multiple of 65536 passes and so does 0: this pins the unit of the figure, not its amount.
  EXPECT_EQ(status.resident_bytes % 65536, 0u);
  EXPECT_EQ(close_remote_refusal().message, "remote still has open databases or snapshots");
  // The refused release must leave the handle usable, since the close below still needs it.
  EXPECT_EQ(tessoradb_snapshot_release_v1(snapshot, &error), 1);
  EXPECT_EQ(take_reported(error).message, "snapshot must be closed before release");

  ASSERT_EQ(close(snapshot), 0);
  // A repeated close succeeds with nothing left to do. The handle outlives the close too: status
  // goes on giving the revision until the release.
  EXPECT_EQ(close(snapshot), 0);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::is_directory(path.parent_path()));
  ASSERT_EQ(tessoradb_snapshot_status_v1(snapshot, &status, sizeof status, &error), 0);
  EXPECT_EQ(status.closed, 1u);
  EXPECT_EQ(std::memcmp(status.revision, revision_.data(), 32), 0);
  EXPECT_EQ(tessoradb_snapshot_release_v1(snapshot, &error), 0);
  // Release does not repeat the way close does, because the first one gave up the handle.
  EXPECT_EQ(tessoradb_snapshot_release_v1(snapshot, &error), 1);
  EXPECT_EQ(take_reported(error).message, "snapshot handle is invalid or released");
}

// A held directory is refused as the caller's to settle: no retry succeeds
// while the first handle stays open.
TEST_F(SnapshotExports, AnExistingDirectoryStaysAndAHeldOneIsRefusedUntilItsHolderCloses) {
  const fs::path path = dir_.path() / "existing";
  fs::create_directories(path);
  std::uint64_t first = 0;
  ASSERT_EQ(open(path, first), 0);
  // Starts nonzero, so the 0 checked below must have been written by the failed open.
  std::uint64_t second = 77;
  ReportedError refused;
  ASSERT_EQ(open(path, second, &refused), 1);
  EXPECT_EQ(second, 0u);
  EXPECT_EQ(refused.message, "local directory is already open by another database or snapshot");
  EXPECT_EQ(refused.code, "invalid_state");
  EXPECT_EQ(refused.error_class, static_cast<std::uint32_t>(TESSORADB_ERROR_CLASS_CALLER_V1));
  EXPECT_TRUE(fs::is_directory(path));

  // Only the first counts: once it closes, the remote may close.
  ASSERT_EQ(close(first), 0);
  // The directory was there before the open, so the close leaves it, unlike the one an open had to
  // create.
  EXPECT_TRUE(fs::is_directory(path));
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  EXPECT_EQ(tessoradb_snapshot_release_v1(first, &error), 0);
}

TEST_F(SnapshotExports, AnUnretainedRevisionFailsAndRemovesTheDirectoryItMade) {
  const fs::path path = dir_.path() / "missing" / "snapshot";
  std::array<std::uint8_t, 32> unknown;
  // The array has no initialiser, so all 32 bytes must be set here before open reads them.
  unknown.fill(0x11);
  std::uint64_t snapshot = 77;
  ReportedError refused;
  ASSERT_EQ(open(path, snapshot, &refused, &unknown), 1);
  EXPECT_EQ(snapshot, 0u);
  // Asks that the failure is classified at all, and leaves open as what.
  EXPECT_NE(refused.error_class, 0u);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(SnapshotExports, TheRemoteClosesOnlyOnceEveryDatabaseAndSnapshotOverItHasClosed) {
  std::uint64_t one = 0;
  std::uint64_t two = 0;
  ASSERT_EQ(open(dir_.path() / "one", one), 0);
  ASSERT_EQ(open(dir_.path() / "two", two), 0);
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  std::uint64_t database = 0;
  const std::string path = (dir_.path() / "reader").string();
  // The database opens over the same remote_, which makes it the third holder beside the two
  // snapshots.
  ASSERT_EQ(tessoradb_open_v1(text_slice(path), remote_, nullptr, &database, &error), 0)
      << take_reported(error).message;

  // Holders go from three to two to one. The remote is asked before each close, so it must refuse
  // at three and at two.
  for (std::uint64_t snapshot : {one, two}) {
    EXPECT_EQ(close_remote_refusal().message, "remote still has open databases or snapshots");
    ASSERT_EQ(close(snapshot), 0);
    ASSERT_EQ(close(snapshot), 0);  // a second close gives nothing back twice
  }
  // Both snapshots are closed though not yet released, so the database alone is what keeps the
  // remote open here.
  EXPECT_EQ(close_remote_refusal().message, "remote still has open databases or snapshots");
  ASSERT_EQ(tessoradb_database_close_v1(database, &error), 0);
  EXPECT_EQ(tessoradb_database_release_v1(database, &error), 0);
  EXPECT_EQ(tessoradb_snapshot_release_v1(one, &error), 0);
  EXPECT_EQ(tessoradb_snapshot_release_v1(two, &error), 0);
}

}  // namespace
}  // namespace tessoradb::app::abi_test
