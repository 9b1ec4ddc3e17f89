// A branch's whole life over the file store, reopened after every step:
// commits, a frozen publication that loses, the staged winner, the rebase
// onto it, one replay completed and one set aside.
#include <gtest/gtest.h>

#include "rebase_fixture.hpp"
#include "runtime/storage/filesystem_local_store/filesystem_local_storage.hpp"
#include "support/scratch_directory.hpp"

namespace tessoradb::runtime::test_local_branch {
namespace {

// Runs the branch over a real directory. The fixture keeps only that directory between steps, so
// whatever a reopened branch knows must have been read back from disk.
class RebaseFileStoreTest : public ::testing::Test {
 protected:
  // Closes the branch (if any) and opens the directory again.
  std::unique_ptr<LocalBranch> reopen(std::unique_ptr<LocalBranch> branch = nullptr) {
    // The old branch is closed before the directory is opened again, so two stores never work on
    // the same files at once.
    if (branch) {
      EXPECT_TRUE(branch->close().has_value());
    }
    auto store = FilesystemLocalStorage::open_with_threshold(
        scratch_ / "local", FilesystemLocalStorage::kDefaultCompactionThreshold);
    EXPECT_TRUE(store.has_value()) << store.error().debug_string();
    // Returning null lets the test's own assertion stop it, and avoids moving from a result that
    // holds no store.
    if (!store) return nullptr;
    auto opened = LocalBranch::open(std::move(*store), options());
    EXPECT_TRUE(opened.has_value()) << opened.error().debug_string();
    return opened ? std::move(*opened) : nullptr;
  }

  // Being a fixture member, the directory outlives the branch held in the test body.
  test::ScratchDirectory scratch_;
};

TEST_F(RebaseFileStoreTest, CommitsFreezeStageRebaseReplayAndQuarantineSurviveEveryReopen) {
  auto branch = reopen();
  ASSERT_TRUE(branch);
  for (std::uint32_t k = 0; k < 3; ++k) {
    const std::string id = "t" + std::to_string(k);
    // All three commits write page 0 of a one-page image, with contents 10, 11 and 12.
    ASSERT_EQ(branch->append_commit(request(id, 1, {{0, k + 10}})), true);
  }
  branch = reopen(std::move(branch));
  ASSERT_TRUE(branch);
  ASSERT_EQ(ok(branch->pending_commit_count()), 3u);

  const SharedFrozenPrefix frozen = ok(branch->freeze_prefix());
  ASSERT_NE(frozen, nullptr);
  branch = reopen(std::move(branch));
  ASSERT_TRUE(branch);
  // The pointed-to values are compared, because the reopened branch builds its own object from the
  // stored job.
  ASSERT_EQ(*ok(branch->frozen_prefix()), *frozen);

  // The publication lost to 'w', which already holds t1.
  const RebaseState state =
      rebase_onto(RebaseKind::Conflict, frozen->identifier, {30, 31},
                  {remote_recipe("t1"), remote_recipe("w-own")}, "nonce-1", std::nullopt);
  // Nothing is staged for this job yet. The same question returns the full state once the stage is
  // finished and reopened.
  ASSERT_EQ(ok(branch->inspect_conflict(frozen->identifier, std::nullopt)), std::nullopt);
  // The store holds neither remote piece, so both are claimed for fetching.
  ASSERT_EQ(ok(branch->claim_rebase_piece_batch(state.identifier, page_digests({30, 31}))).size(),
            2u);
  ASSERT_EQ(branch->stage_rebase_piece_batch(
                state.identifier, 0, {{page_digest(30), page(30)}, {page_digest(31), page(31)}}),
            true);
  // The stage is finished only after both pieces are in, so the begin finds the whole remote image
  // locally.
  ASSERT_EQ(branch->finish_rebase_stage(state), true);
  branch = reopen(std::move(branch));
  ASSERT_TRUE(branch);
  ASSERT_EQ(ok(branch->inspect_conflict(frozen->identifier, std::nullopt)), state);

  const LocalBranch::BegunRebase begun = ok(branch->begin_rebase(state));
  EXPECT_EQ(texts(begun.replay), (std::vector<std::string>{"t0", "t2"}));
  branch = reopen(std::move(branch));
  ASSERT_TRUE(branch);
  EXPECT_EQ(ok(branch->base_revision()), revision('w'));
  EXPECT_EQ(*ok(branch->current_piece_digests()), page_digests({30, 31}));
  // The begin changes nothing in the state but its phase.
  EXPECT_EQ(ok(branch->rebase_state()), rebase::with_rebase_phase(state, RebasePhase::Replaying));
  EXPECT_EQ(ok(branch->replay_queue()),
            (std::vector<ReplayItem>{{recipe("t0"), 0}, {recipe("t2"), 2}}));
  EXPECT_TRUE(ok(branch->pending_commits()).empty());

  ASSERT_EQ(branch->append_commit(request("t0", 2, {{1, 40}})), true);
  // Appending the commit does not take t0 off the queue. This second step does, and it returns the
  // id that was completed.
  ASSERT_EQ(ok(branch->complete_replay_commit()).text(), "t0");
  branch = reopen(std::move(branch));
  ASSERT_TRUE(branch);
  EXPECT_EQ(ok(branch->replay_queue()), (std::vector<ReplayItem>{{recipe("t2"), 2}}));

  // t2 is the last queued item, so setting it aside also ends the rebase.
  TDB_ASSERT_OK(branch->quarantine_replay("ReplayMismatch", "diverged", 19));
  branch = reopen(std::move(branch));
  ASSERT_TRUE(branch);
  EXPECT_EQ(ok(branch->rebase_state()), std::nullopt);
  EXPECT_TRUE(ok(branch->replay_queue()).empty());
  ASSERT_EQ(ok(branch->quarantines()).size(), 1u);
  EXPECT_EQ(ok(branch->quarantines())[0].transaction_id(), "t2");
  const std::vector<LocalCommit> outbox = ok(branch->pending_commits());
  ASSERT_EQ(outbox.size(), 1u);
  EXPECT_EQ(outbox[0].transaction_id().text(), "t0");
  // The remote base is {30, 31}, and the replayed t0 wrote 40 to page 1, which gives {30, 40}. The
  // quarantined t2 leaves no trace in the image.
  EXPECT_EQ(*ok(branch->current_piece_digests()),
            (std::vector<Digest>{page_digest(30), page_digest(40)}));
  // The quarantined transaction's id stays reserved.
  TDB_ASSERT_ERROR(branch->append_commit(request("t2", 2, {{1, 41}})), ErrorKind::IdentityCollision,
                   TessoraDbRuntimeError::identity_collision("t2").message());
}

}  // namespace
}  // namespace tessoradb::runtime::test_local_branch
