// An open that believed the outbox checkpoint lets go of the after images it
// keeps on disk: every reader still agrees with the records, damage is still
// reported, and a checkpoint written whole again (after a publication moved
// the base) reads them back from the stored pieces, or from the records
// where a piece no longer holds.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "branch_test_peer.hpp"
#include "commit_request_fixture.hpp"
#include "runtime/branch/local_branch/outbox_checkpoint.hpp"

namespace tessoradb::runtime::test_local_branch {
namespace {

// Ids of 32 lowercase hex digits, as a capture draws them: the entries that
// keep their one image beside them.
std::string hex_id(std::uint32_t k) {
  std::string text = "0123456789abcdef0123456789abcdef";
  for (std::size_t at = 0; at < 8; ++at) text[31 - at] = "0123456789abcdef"[(k >> (4 * at)) & 15];
  return text;
}

LocalName record_of(std::uint32_t k) {
  return branch_state::transaction_record_name(branch_state::kOutboxPrefix, k, txn(hex_id(k)));
}

const std::string kCheckpoint(branch_state::kOutboxCheckpointName);

class CheckpointedImagesTest : public OutboxBranchTest {
 protected:
  static BranchOpenOptions opts() {
    BranchOpenOptions made = options(64);
    // Boundaries every 500 commits, so that a publication can take a
    // prefix and leave the rest pending.
    made.publication_round_commits = 500;
    return made;
  }
  std::unique_ptr<LocalBranch> hex_branch_with(std::uint32_t commits) {
    seeder().branch(revision('r'), page_digests({1, 2}), 0, 0, {}, {});
    auto branch = open_ok(opts());
    for (std::uint32_t k = 0; k < commits; ++k) {
      EXPECT_EQ(branch->append_commit(request(hex_id(k), 2, {{k % 2, k + 10}})), true);
    }
    journal_->clear();
    return branch;
  }
  static std::vector<LocalCommit> bare(LocalBranch& branch) {
    std::vector<LocalCommit> made;
    for (const LocalCommit& commit : ok(branch.pending_commits())) {
      made.push_back(commit.without_recipe());
    }
    return made;
  }
  // The stored checkpoint and its segments in name order, decoded.
  std::vector<LocalCommit> chained() {
    std::vector<LocalCommit> held;
    std::vector<std::string> names{kCheckpoint};
    auto segments =
        store_->list(LocalPrefix::parse(branch_state::kOutboxCheckpointSegmentPrefix).value());
    for (const LocalName& each : segments.value()) names.push_back(each.str());
    for (const std::string& each : names) {
      auto piece = local_branch::decode_outbox_checkpoint(stored(each).value());
      EXPECT_TRUE(piece.has_value()) << each;
      if (!piece) return {};
      for (const LocalCommit& commit : piece->commits.commits()) held.push_back(commit);
    }
    return held;
  }
  void garble(std::uint32_t from, std::uint32_t end) {
    std::vector<LocalOperation> garbled;
    for (std::uint32_t k = from; k < end; ++k) {
      garbled.push_back(LocalOperation::put(record_of(k), Bytes{'{', 'x'}));
    }
    seeder().group(garbled);
  }
};

TEST_F(CheckpointedImagesTest, AnOpenLetsGoOfWhatTheCheckpointKeepsAndEveryReaderAgrees) {
  const local_branch::testing::CheckpointPieceCommits pieces(600);
  auto branch = hex_branch_with(1'300);
  const std::vector<LocalCommit> appended = ok(branch->pending_commits());
  const std::vector<Digest> image = *ok(branch->current_piece_digests());
  ASSERT_TRUE(branch->close().has_value());

  branch = open_ok(opts());
  // The whole chunk of 1,024 that the checkpoint covers; the next, not
  // whole, keeps its own.
  EXPECT_EQ(LocalBranchTestPeer::pending_images_let_go(*branch), 1'024u);
  EXPECT_EQ(*ok(branch->current_piece_digests()), image);
  EXPECT_EQ(ok(branch->pending_commits()), appended);
  // The check finds every record intact, then a garbled one among those
  // let go, by name.
  EXPECT_EQ(LocalBranchTestPeer::check_pending_records(*branch, 5'000), Result<bool>(true));
  EXPECT_EQ(ok(branch->status()).damaged_pending_record, std::nullopt);
  ASSERT_TRUE(branch->close().has_value());
  garble(5, 6);
  branch = open_ok(opts());
  EXPECT_EQ(LocalBranchTestPeer::pending_images_let_go(*branch), 1'024u);
  EXPECT_EQ(LocalBranchTestPeer::check_pending_records(*branch, 5'000), Result<bool>(true));
  const auto report = ok(branch->status()).damaged_pending_record;
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(report->starts_with(record_of(5).str() + ": ")) << *report;
}

// A publication moves the base, so the close writes the checkpoint whole
// again: every commit still pending with the digest its record holds.
TEST_F(CheckpointedImagesTest, AWholeCheckpointAfterAPublicationHoldsEveryImage) {
  struct Case {
    const char* what;
    // Done to the stored pieces between the open and the close.
    std::vector<LocalOperation> damage;
  };
  // The checkpoint holds commits 0 to 599, its segments 600 to 1,199 and
  // the rest; the publication takes 0 to 499.
  const local_branch::testing::CheckpointPieceCommits pieces(600);
  const std::vector<Case> cases = {
      {"the stored pieces intact", {}},
      {"a piece garbled: its commits from their records",
       {LocalOperation::put(local_branch::outbox_checkpoint_segment_name(600), Bytes{1, 2, 3})}},
      {"the checkpoint gone: its commits from their records",
       {LocalOperation::remove(name(kCheckpoint))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    store_ = std::make_shared<MemoryLocalStorage>();
    auto branch = hex_branch_with(1'300);
    const std::vector<LocalCommit> all = bare(*branch);
    ASSERT_TRUE(branch->close().has_value());
    branch = open_ok(opts());
    ASSERT_EQ(LocalBranchTestPeer::pending_images_let_go(*branch), 1'024u);
    if (!c.damage.empty()) seeder().group(c.damage);

    const SharedFrozenPrefix frozen = ok(branch->freeze_prefix());
    ASSERT_TRUE(frozen);
    ASSERT_EQ(frozen->snapshot.commits.size(), 500u);
    ASSERT_EQ(branch->acknowledge_frozen_prefix(*frozen, revision('s')), true);
    const std::vector<Digest> image = *ok(branch->current_piece_digests());
    ASSERT_TRUE(branch->close().has_value());
    EXPECT_EQ(chained(), std::vector<LocalCommit>(all.begin() + 500, all.end()));

    // The next open believes it, reading no record.
    garble(500, 1'300);
    branch = open_ok(opts());
    EXPECT_EQ(ok(branch->pending_commit_count()), 800u);
    EXPECT_EQ(*ok(branch->current_piece_digests()), image);
  }
}

}  // namespace
}  // namespace tessoradb::runtime::test_local_branch
