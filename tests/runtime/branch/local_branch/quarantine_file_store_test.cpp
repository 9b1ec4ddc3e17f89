// Quarantine state over the file store: what one session sets aside, clears
// and retires is what the next session reads back from the files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "quarantine_fixture.hpp"
#include "runtime/storage/filesystem_local_store/filesystem_local_storage.hpp"
#include "support/scratch_directory.hpp"

namespace tessoradb::runtime::test_local_branch {
namespace {

// Runs one replay quarantine through several sessions over the same scratch directory, each
// opening the branch anew and closing it before the next opens. The first creates the branch and
// then writes a two-item replay straight into the store; later sessions quarantine both items,
// clear and retire them, and check that nothing is left. Since each session starts from what the
// files hold, every check made right after an open is a check of what was stored.
class QuarantineFileStoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<LocalStorage> file_store() {
    auto store = FilesystemLocalStorage::open_with_threshold(
        scratch_ / "local", FilesystemLocalStorage::kDefaultCompactionThreshold);
    EXPECT_TRUE(store.has_value()) << store.error().debug_string();
    return store ? std::move(*store) : nullptr;
  }
  std::unique_ptr<LocalBranch> open_branch() {
    auto branch = LocalBranch::open(file_store(), options());
    EXPECT_TRUE(branch.has_value()) << branch.error().debug_string();
    return branch ? std::move(*branch) : nullptr;
  }

  test::ScratchDirectory scratch_;
};

TEST_F(QuarantineFileStoreTest, QuarantinesClearsAndRetirementsSurviveReopening) {
  const RebaseState state = replaying_state(revision('r'));
  const std::vector<ReplayItem> queue{replay_item("t1", 0), replay_item("t2", 1)};
  std::optional<QuarantineRecord> first;
  {
    auto created = open_branch();
    ASSERT_TRUE(created);
    // The branch must exist first, because the records committed below hold no identity. It is
    // closed before the same directory is opened as a bare store.
    TDB_ASSERT_OK(created->close());
    auto store = file_store();
    ASSERT_TRUE(store);
    std::vector<LocalOperation> records = replay_records(state, queue);
    // The queue ends at sequence 1, so the next commit is 2, past both queued commits.
    records.push_back(Seeder::clock(queue_end(queue), 0));
    EXPECT_EQ(store->commit(test::group_id("seed-replay"), records), true);
    TDB_ASSERT_OK(store->close());
  }
  {
    auto branch = open_branch();
    ASSERT_TRUE(branch);
    EXPECT_EQ(ok(branch->replay_queue()), queue);
    first.emplace(ok(branch->quarantine_replay("ReplayMismatch", "diverged", -3)));
    ASSERT_EQ(ok(branch->quarantine_replay("ReplayNoWrite", "no write", {})).sequence, 1u);
    TDB_ASSERT_OK(branch->close());
  }
  {
    auto branch = open_branch();
    ASSERT_TRUE(branch);
    const auto records = ok(branch->quarantines());
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], first);
    EXPECT_EQ(Peer::tombstones(*branch).size(), 2u);
    // Two calls emptied the two-item queue, and that ended the rebase as well.
    EXPECT_EQ(ok(branch->rebase_state()), std::nullopt);
    EXPECT_EQ(branch->clear_quarantines(), 2u);
    // Clearing removed the records but left both tombstones. They retire here because their
    // horizon is not 'q', the one revision still retained.
    EXPECT_EQ(branch->retire_quarantine_tombstones({revision('q')}), 2u);
    TDB_ASSERT_OK(branch->close());
  }
  {
    auto branch = open_branch();
    ASSERT_TRUE(branch);
    EXPECT_TRUE(ok(branch->quarantines()).empty());
    EXPECT_TRUE(Peer::tombstones(*branch).empty());
    EXPECT_EQ(Peer::next_quarantine_sequence(*branch), 0u)
        << "with nothing left, numbering starts over";
  }
}

}  // namespace
}  // namespace tessoradb::runtime::test_local_branch
