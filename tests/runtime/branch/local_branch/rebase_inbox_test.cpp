// The rebase inbox: claiming and staging the remote pieces of a rebase within
// the budget, finishing the inbox into a durable rebase state, abandoning it,
// and reading its pieces back.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "commit_request_fixture.hpp"
#include "runtime/sync/rebase/piece_batch.hpp"

namespace tessoradb::runtime::test_local_branch {
namespace {

using Lines = std::vector<std::string>;

// Maps each page's bytes to the digest that names them, so a batch built here passes the name
// check of a stage. Tests that need a mismatch build their batch by hand.
RebasePieceBatch batch(std::initializer_list<std::uint32_t> seeds) {
  RebasePieceBatch pieces;
  for (std::uint32_t seed : seeds) pieces.emplace(page_digest(seed), page(seed));
  return pieces;
}

// Stands for a remote snapshot at revision 'w' with the given pieces in order. The defaults suit a
// resync on a branch without a base. A conflict must pass the branch's base and the identifier of
// its frozen prefix, or finishing refuses it.
RebaseState state_of(RebaseKind kind, std::vector<Digest> pieces,
                     std::optional<Digest> previous_base = std::nullopt,
                     std::optional<Digest> sync_identifier = std::nullopt,
                     std::string_view nonce = "nonce-1") {
  return rebase::make_rebase_state(kind, std::move(sync_identifier), std::move(previous_base),
                                   revision('w'), 7, std::move(pieces), {}, txn(nonce))
      .value();
}

// The stage group's name, spelled out from its canonical description.
std::string stage_group(std::uint64_t attempt, std::vector<Digest> evictions, const Digest& inbox,
                        std::uint64_t ordinal, std::vector<Digest> puts) {
  // Renders digests as a JSON array of quoted strings without spaces, since the name hashes the
  // exact text; an empty list gives "[]".
  const auto list = [](const std::vector<Digest>& digests) {
    std::string text = "[";
    for (std::size_t i = 0; i < digests.size(); ++i) {
      if (i > 0) text += ",";
      text += "\"" + std::string(digests[i].text()) + "\"";
    }
    return text + "]";
  };
  // Puts are sorted here, so callers may name them in any order. Evictions are hashed in the order
  // given, so a caller expecting several has to list them in the order the branch evicts.
  std::sort(puts.begin(), puts.end());
  const std::string description =
      "{\"attempt\":" + std::to_string(attempt) + ",\"evictions\":" + list(evictions) +
      ",\"identifier\":\"" + std::string(inbox.text()) +
      "\",\"ordinal\":" + std::to_string(ordinal) + ",\"puts\":" + list(puts) + "}";
  // The attempt is part of the hashed text. It matches the second number of the stored clock when
  // the stage is written: 0 on a new branch, 1 after one abandon. The same batch staged at a later
  // operation number thus gets another group name.
  return "rebase-piece:" + std::string(Digest::of(description).text());
}

// Runs the inbox operations against a branch over memory storage and checks three things after
// each: the groups the journal saw, the pieces stored, and the pieces protected from eviction.
class RebaseInboxTest : public MemoryBranchTest {
 protected:
  // Seeds a branch with no base and no commits whose store already holds the pages in `resident`,
  // then opens it. The budget is counted in pieces of 65536 bytes, so 3 means 196608. To start
  // over within a test, replace store_ before calling this again.
  std::unique_ptr<LocalBranch> fresh_branch(std::uint64_t budget_pieces = 64,
                                            std::vector<std::uint32_t> resident = {}) {
    seeder().branch(std::nullopt, {}, 0, 0, {}, std::move(resident));
    return open_ok(options(budget_pieces));
  }
  std::set<Digest> protected_of(const LocalBranch& branch) {
    return ok(Peer::protected_piece_digests(branch));
  }

  // Claiming, staging and abandoning need just an identifier, so arbitrary digests do here.
  // Finishing takes a whole state, and there the inbox must carry that state's own identifier.
  const Digest inbox_a = revision('A');
  const Digest inbox_b = revision('B');
};

// The set form of page digests, for comparison with the resident and protected sets, where order
// and duplicates do not matter.
std::set<Digest> digests_of(std::initializer_list<std::uint32_t> seeds) {
  std::set<Digest> digests;
  for (std::uint32_t seed : seeds) digests.insert(page_digest(seed));
  return digests;
}

TEST_F(RebaseInboxTest, AClaimProtectsWhatIsHeldAndAnswersWhatIsStillToFetch) {
  auto branch = fresh_branch(64, {1, 2});
  // Pages 3 and 4 are wanted twice and 1 and 2 are already resident, so the answer is 3 and 4,
  // once each. The missing two are not protected yet; that comes when they are staged.
  const std::vector<Digest> wanted = page_digests({3, 1, 3, 4, 2, 4});
  EXPECT_EQ(ok(branch->claim_rebase_piece_batch(inbox_a, wanted)), page_digests({3, 4}));
  EXPECT_EQ(protected_of(*branch), digests_of({1, 2}));
  EXPECT_TRUE(journal_->groups.empty()) << "a claim writes nothing";

  // An empty claim opens the inbox; a later claim of the same inbox adds.
  EXPECT_EQ(ok(branch->claim_rebase_piece_batch(inbox_a, {})), std::vector<Digest>{});
  EXPECT_EQ(protected_of(*branch), digests_of({1, 2}));

  // A claim for another inbox replaces this one: the pieces only the old
  // one read are deleted in a group of their own; so are the new one's when
  // it is abandoned.
  const std::vector<Digest> one = page_digests({2});
  // Page 2 is held, so the new inbox has nothing to fetch. Page 1 was read by the old inbox alone
  // and goes, while 2 passes to the new one without being rewritten.
  EXPECT_EQ(ok(branch->claim_rebase_piece_batch(inbox_b, one)), std::vector<Digest>{});
  EXPECT_EQ(protected_of(*branch), digests_of({2}));
  EXPECT_EQ(last_group().operation_lines(), (Lines{piece_line("delete", 1), "put branch/clock"}));
  EXPECT_EQ(ok(branch->resident_piece_digests()), digests_of({2}));
  // The replaced inbox is no longer open, so abandoning it answers false and writes nothing; the
  // later abandon of inbox_b is the one that drops page 2.
  EXPECT_EQ(branch->abandon_rebase_stage(inbox_a), false);
  EXPECT_EQ(branch->abandon_rebase_stage(inbox_b), true);
  EXPECT_EQ(last_group().operation_lines(), (Lines{piece_line("delete", 2), "put branch/clock"}));
  EXPECT_TRUE(protected_of(*branch).empty());
  EXPECT_TRUE(ok(branch->resident_piece_digests()).empty());
  // The replacement and the abandon each took one operation number, hence 2. The first number
  // stays 0 because no commit was appended.
  EXPECT_EQ(stored_clock(), (BranchClock{0, 2}));
}

TEST_F(RebaseInboxTest, TheInboxMayFillTheBudgetExactlyAndNotOnePieceMore) {
  auto branch = fresh_branch(3, {1, 2});
  // Pages 1 and 2 are resident and join the inbox beside the new page 3. That makes 3 * 65536 =
  // 196608 bytes, exactly the budget, so nothing has to be evicted.
  EXPECT_EQ(branch->stage_rebase_piece_batch(inbox_a, 0, batch({1, 2, 3})), true);
  EXPECT_EQ(protected_of(*branch), digests_of({1, 2, 3}));
  journal_->clear();
  // A fourth piece needs 4 * 65536 = 262144 bytes. The three held pieces are protected by the
  // inbox, so eviction cannot make room, and the refusal must come before anything is written or
  // recorded.
  TDB_ASSERT_ERROR(branch->stage_rebase_piece_batch(inbox_a, 1, batch({4})),
                   ErrorKind::WriteCapacityExceeded,
                   "rebase inbox requires 262144 bytes, above budget 196608");
  EXPECT_TRUE(journal_->groups.empty());
  EXPECT_EQ(protected_of(*branch), digests_of({1, 2, 3}));

  // An outbox piece counts against the inbox as well.
  store_ = std::make_shared<MemoryLocalStorage>();
  branch = fresh_branch(2, {1, 2});
  EXPECT_EQ(branch->append_commit(request("t1", 1, {{0, 1}})), true);
  const std::vector<Digest> both = page_digests({1, 2});
  // Page 1 is read by both the commit and the inbox but is counted once, so pages 1 and 2 fill the
  // budget of two pieces exactly.
  EXPECT_EQ(ok(branch->claim_rebase_piece_batch(inbox_a, both)), std::vector<Digest>{});
  // With page 9 named by the WAL view, the same two wanted pages now come to three pieces: 3 *
  // 65536 = 196608 bytes against 131072. The claim is refused although both wanted pages are
  // resident.
  branch->set_wal_view(WalView{std::nullopt, page_digest(9)});
  TDB_ASSERT_ERROR(branch->claim_rebase_piece_batch(inbox_b, both),
                   ErrorKind::WriteCapacityExceeded,
                   "rebase inbox requires 196608 bytes, above budget 131072");
}

TEST_F(RebaseInboxTest, AStageWritesNewPiecesAndEvictionsInOneNamedGroup) {
  // Resident pieces are numbered in digest order on open, so cached[0] is the oldest and the first
  // to be evicted. Sorting the seeds makes the victim predictable.
  const auto cached = by_digest_text({8, 9});
  auto branch = fresh_branch(3, cached);
  // Two cached and two new pieces make four against a budget of three, so one cached piece has to
  // go and cached[1] may stay.
  EXPECT_EQ(branch->stage_rebase_piece_batch(inbox_a, 5, batch({1, 2})), true);
  ASSERT_EQ(journal_->groups.size(), 1u);
  const auto fresh = by_digest_text({1, 2});
  EXPECT_EQ(last_group().group_id,
            stage_group(0, {page_digest(cached[0])}, inbox_a, 5, page_digests({1, 2})));
  // Deletions come before puts, and puts follow digest order. There is no clock line, which is why
  // the stored clock below is still zero.
  EXPECT_EQ(last_group().operation_lines(),
            (Lines{piece_line("delete", cached[0]), piece_line("put", fresh[0]),
                   piece_line("put", fresh[1])}));
  EXPECT_EQ(stored_clock(), (BranchClock{0, 0})) << "a stage takes no operation number";
  EXPECT_EQ(ok(branch->resident_piece_digests()), digests_of({cached[1], 1, 2}));
  EXPECT_EQ(protected_of(*branch), digests_of({1, 2}));

  // Pieces already held are only recorded.
  journal_->clear();
  // False means that no group was written, not that the batch was refused: cached[1] was an
  // ordinary resident before and is protected by the inbox afterwards.
  EXPECT_EQ(branch->stage_rebase_piece_batch(inbox_a, 6, batch({1, cached[1]})), false);
  EXPECT_TRUE(journal_->groups.empty());
  EXPECT_EQ(protected_of(*branch), digests_of({1, 2, cached[1]}));
}

TEST_F(RebaseInboxTest, AStoredPieceNotYetCheckedIsReadBackBeforeItCounts) {
  auto branch = fresh_branch(64, {1});
  const Bytes good = page(1);
  // A cut copy fails even the length check of a piece trusted since open.
  Bytes bad = good;
  bad.pop_back();
  seeder().group({LocalOperation::put(branch_state::piece_name(page_digest(1)), bad)});
  // This failed read is a needed step: it is what makes the branch check the stored copy again in
  // the stage that follows.
  TDB_ASSERT_ERROR(Peer::read_digest(*branch, page_digest(1)), ErrorKind::Integrity,
                   "local piece bytes disagree with name: " + std::string(page_digest(1).text()));
  // No longer trusted, the stored copy is checked and refused ...
  TDB_ASSERT_ERROR(branch->stage_rebase_piece_batch(inbox_a, 0, batch({1})), ErrorKind::Integrity,
                   "local piece bytes disagree with name: " + std::string(page_digest(1).text()));
  EXPECT_TRUE(protected_of(*branch).empty());
  // ... and accepted once it holds again.
  seeder().group({LocalOperation::put(branch_state::piece_name(page_digest(1)), good)});
  journal_->clear();
  EXPECT_EQ(branch->stage_rebase_piece_batch(inbox_a, 0, batch({1})), false);
  EXPECT_TRUE(journal_->groups.empty());
  EXPECT_EQ(protected_of(*branch), digests_of({1}));
  EXPECT_EQ(ok(branch->claim_rebase_piece_batch(inbox_a, page_digests({1}))),
            std::vector<Digest>{});
}

TEST_F(RebaseInboxTest, StageRefusalsChangeNothing) {
  auto branch = fresh_branch();
  RebasePieceBatch wrong_name;
  wrong_name.emplace(page_digest(1), page(2));
  RebasePieceBatch wrong_size;
  // The name is the true digest of these ten bytes, so a digest comparison alone would accept
  // them; the row shows that the length is checked too.
  wrong_size.emplace(Digest::of(Bytes(10, 0)), Bytes(10, 0));
  struct Row {
    const char* what;
    RebasePieceBatch pieces;
    std::uint64_t ordinal;
    ErrorKind kind;
    std::string message;
  };
  // The ordinal row uses 2^63, one above the largest signed 64-bit value. Its batch is valid, so
  // the ordinal alone causes the refusal.
  Row rows[] = {
      {"empty batch", {}, 0, ErrorKind::ContractViolation, "rebase piece batch must be non-empty"},
      {"bytes of another page", std::move(wrong_name), 0, ErrorKind::Integrity,
       "rebase piece bytes disagree with their name"},
      {"short page", std::move(wrong_size), 0, ErrorKind::Integrity,
       "rebase piece bytes disagree with their name"},
      {"ordinal beyond the wire range", batch({1}),
       std::uint64_t{std::numeric_limits<std::int64_t>::max()} + 1, ErrorKind::ContractViolation,
       "rebase batch ordinal exceeds the signed 64-bit wire range"},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.what);
    TDB_ASSERT_ERROR(branch->stage_rebase_piece_batch(inbox_a, row.ordinal, std::move(row.pieces)),
                     row.kind, row.message);
  }
  EXPECT_TRUE(journal_->groups.empty());
  EXPECT_TRUE(ok(branch->resident_piece_digests()).empty());
  EXPECT_TRUE(protected_of(*branch).empty());
  EXPECT_EQ(branch->abandon_rebase_stage(inbox_a), false) << "no inbox was opened";

  // The largest ordinal on the wire is fine.
  EXPECT_EQ(branch->stage_rebase_piece_batch(
                inbox_a, std::uint64_t{std::numeric_limits<std::int64_t>::max()}, batch({1})),
            true);
}

TEST_F(RebaseInboxTest, FinishingRecordsTheStateAndItsPiecesStayProtected) {
  auto branch = fresh_branch(64, {1});
  // Page 1 appears twice in the snapshot, as a database with two equal pages would have it. The
  // inbox needs one copy, and with page 1 resident the claim asks for page 2 alone.
  const RebaseState state = state_of(RebaseKind::Resync, page_digests({1, 2, 1}));
  const std::vector<Digest> wanted = state.remote_piece_digests;
  EXPECT_EQ(ok(branch->claim_rebase_piece_batch(state.identifier, wanted)), page_digests({2}));
  TDB_ASSERT_ERROR(branch->finish_rebase_stage(state), ErrorKind::Integrity,
                   "rebase inbox staging is incomplete");
  EXPECT_EQ(branch->stage_rebase_piece_batch(state.identifier, 0, batch({2})), true);
  journal_->clear();

  EXPECT_EQ(branch->finish_rebase_stage(state), true);
  ASSERT_EQ(journal_->groups.size(), 1u);
  // Finishing takes operation number 0, which ends the group's name, and the clock moves to 1 in
  // the same group as the state. The pieces were written by earlier stages and are not put again.
  EXPECT_EQ(last_group().group_id,
            "rebase-stage:" + std::string(state.identifier.text()) + ":branch-op-0");
  EXPECT_EQ(last_group().operation_lines(),
            (Lines{"put branch/rebase/state.json", "put branch/clock"}));
  EXPECT_EQ(*stored("branch/rebase/state.json"), rebase::encode_rebase_state(state).value());
  EXPECT_EQ(stored_clock(), (BranchClock{0, 1}));
  EXPECT_EQ(ok(branch->status()).rebase_phase, "staged");
  EXPECT_EQ(protected_of(*branch), digests_of({1, 2}));

  journal_->clear();
  // Finishing again with the same state answers false and writes nothing, so a caller that lost
  // the first reply can repeat it.
  EXPECT_EQ(branch->finish_rebase_stage(state), false);
  EXPECT_EQ(branch->abandon_rebase_stage(state.identifier), false) << "durable now";
  EXPECT_TRUE(journal_->groups.empty());
  EXPECT_EQ(protected_of(*branch), digests_of({1, 2}));

  // A claim of the same inbox still works; another inbox is refused.
  EXPECT_EQ(ok(branch->claim_rebase_piece_batch(state.identifier, wanted)), std::vector<Digest>{});
  // Once a state is durable its inbox can no longer be replaced by a claim, unlike one still being
  // staged. Even an empty claim for another identifier is refused.
  const RebaseState other = state_of(RebaseKind::Resync, {}, std::nullopt, std::nullopt, "n2");
  const char* staged = "another rebase inbox is already staged";
  TDB_ASSERT_ERROR(branch->claim_rebase_piece_batch(other.identifier, {}),
                   ErrorKind::ContractViolation, staged);
  TDB_ASSERT_ERROR(branch->stage_rebase_piece_batch(other.identifier, 0, batch({3})),
                   ErrorKind::ContractViolation, staged);
  TDB_ASSERT_ERROR(branch->finish_rebase_stage(other), ErrorKind::ContractViolation, staged);
}

TEST_F(RebaseInboxTest, FinishRefusesAStateThatDoesNotFitTheBranch) {
  seeder().branch(revision('r'), page_digests({1}), 1, 0, {page_commit(0, "t0", 1, 1, {{0, 5}})},
                  {5});
  auto branch = open_ok();
  const SharedFrozenPrefix frozen = ok(branch->freeze_prefix());
  const RebaseState conflict =
      state_of(RebaseKind::Conflict, {}, revision('r'), frozen->identifier);
  // The epoch is changed after the identifier was derived from it, so the two no longer agree.
  RebaseState forged = conflict;
  forged.remote_epoch = 8;

  struct Row {
    const char* what;
    RebaseState state;
    ErrorKind kind;
    std::string message;
  };
  const char* disagrees = "rebase inbox disagrees with the frozen sync job";
  // Each row fails at a different depth: first the identifier against its inputs, then the state
  // against the branch and its frozen job, last the inbox. The final row uses the fitting state
  // and so gets as far as the inbox check.
  Row rows[] = {
      {"identifier of other inputs", forged, ErrorKind::ContractViolation,
       "invalid wire record: rebase identifier disagrees with its immutable inputs"},
      {"another sync job", state_of(RebaseKind::Conflict, {}, revision('r'), revision('j')),
       ErrorKind::ContractViolation, disagrees},
      {"another previous base",
       state_of(RebaseKind::Conflict, {}, revision('q'), frozen->identifier),
       ErrorKind::ContractViolation, disagrees},
      {"no previous base", state_of(RebaseKind::Resync, {}), ErrorKind::ContractViolation,
       disagrees},
      {"replaying already", rebase::with_rebase_phase(conflict, RebasePhase::Replaying).value(),
       ErrorKind::ContractViolation, disagrees},
      {"no inbox opened", conflict, ErrorKind::Integrity, "rebase inbox staging is incomplete"},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.what);
    TDB_ASSERT_ERROR(branch->finish_rebase_stage(row.state), row.kind, row.message);
  }
  // The state fits the branch, but the open inbox carries another identifier. Claiming under the
  // state's own identifier replaces that inbox, and with no pieces to fetch the stage can finish
  // at once. Even an empty snapshot needs this claim first.
  TDB_ASSERT_OK(branch->claim_rebase_piece_batch(revision('B'), {}));
  TDB_ASSERT_ERROR(branch->finish_rebase_stage(conflict), ErrorKind::ContractViolation,
                   "rebase pieces belong to another inbox");
  TDB_ASSERT_OK(branch->claim_rebase_piece_batch(conflict.identifier, {}));
  EXPECT_EQ(branch->finish_rebase_stage(conflict), true);

  // Without a frozen job only a resync fits.
  store_ = std::make_shared<MemoryLocalStorage>();
  seeder().branch(revision('r'), page_digests({1}), 0, 0, {}, {});
  branch = open_ok();
  TDB_ASSERT_OK(branch->claim_rebase_piece_batch(conflict.identifier, {}));
  TDB_ASSERT_ERROR(branch->finish_rebase_stage(conflict), ErrorKind::ContractViolation, disagrees);
  const RebaseState resync = state_of(RebaseKind::Resync, {}, revision('r'));
  TDB_ASSERT_OK(branch->claim_rebase_piece_batch(resync.identifier, {}));
  EXPECT_EQ(branch->finish_rebase_stage(resync), true);
}

TEST_F(RebaseInboxTest, ReceiptsWithoutTheirStateAreReportedAndMemoryStays) {
  auto branch = fresh_branch();
  const RebaseState state = state_of(RebaseKind::Resync, page_digests({1}));
  // The journal now answers that a group was applied before, though nothing was stored. The branch
  // must look for the bytes or the marker itself instead of relying on the receipt.
  journal_->report_already_applied = true;
  TDB_ASSERT_ERROR(branch->stage_rebase_piece_batch(state.identifier, 0, batch({1})),
                   ErrorKind::Integrity, "rebase piece receipt has no visible bytes");
  EXPECT_TRUE(ok(branch->resident_piece_digests()).empty());
  EXPECT_TRUE(protected_of(*branch).empty());

  journal_->report_already_applied = false;
  EXPECT_EQ(branch->stage_rebase_piece_batch(state.identifier, 0, batch({1})), true);
  journal_->report_already_applied = true;
  TDB_ASSERT_ERROR(branch->finish_rebase_stage(state), ErrorKind::Integrity,
                   "rebase stage receipt has no visible marker");
  EXPECT_EQ(ok(branch->status()).rebase_phase, std::nullopt);
  journal_->report_already_applied = false;
  EXPECT_EQ(branch->abandon_rebase_stage(state.identifier), true) << "still staging";
}

TEST_F(RebaseInboxTest, AStageRepeatedAfterAFailedCommitAndAReopenFindsItsPieces) {
  for (const bool landed : {true, false}) {
    SCOPED_TRACE(landed ? "group landed" : "group lost");
    store_ = std::make_shared<MemoryLocalStorage>();
    auto branch = fresh_branch();
    // The caller sees the same error in both rounds; `landed` decides whether the group reached
    // the store all the same.
    journal_->fail_next(ErrorKind::StorageUnavailable, "lost reply", landed);
    TDB_ASSERT_ERROR(branch->stage_rebase_piece_batch(inbox_a, 0, batch({1, 2})),
                     ErrorKind::StorageUnavailable, "lost reply");
    EXPECT_TRUE(protected_of(*branch).empty()) << "memory waits for applied";
    TDB_ASSERT_OK(branch->close());

    branch = open_ok();
    // If the group landed, the reopened branch finds both pieces resident and merely records them,
    // so the answer is false. If it was lost, they are written now and the answer is true.
    EXPECT_EQ(branch->stage_rebase_piece_batch(inbox_a, 0, batch({1, 2})), !landed);
    EXPECT_EQ(protected_of(*branch), digests_of({1, 2}));
  }
}

TEST_F(RebaseInboxTest, ReadingServesOnlyThePiecesOfTheDurableInbox) {
  auto branch = fresh_branch();
  const RebaseState state = state_of(RebaseKind::Resync, page_digests({1, 2}));
  TDB_ASSERT_ERROR(Peer::read_rebase_piece(*branch, revision('w'), 0, page_digest(1)),
                   ErrorKind::ContractViolation, "no durable rebase inbox is active");
  EXPECT_EQ(branch->stage_rebase_piece_batch(state.identifier, 0, batch({1, 2})), true);
  EXPECT_EQ(branch->finish_rebase_stage(state), true);

  // The index is a position in the state's piece list: index 1 is page 2.
  EXPECT_EQ(ok(Peer::read_rebase_piece(*branch, revision('w'), 1, page_digest(2))), page(2));
  struct Row {
    const char* what;
    Digest revision;
    std::uint64_t index;
    Digest digest;
    std::string message;
  };
  // The last row asks for a piece that is in the snapshot but at index 1, so membership is not
  // enough: the digest must match the one at the given index. The list has two entries, which
  // makes 2 the first index outside.
  const Row rows[] = {
      {"another revision", revision('v'), 0, page_digest(1),
       "piece request is not for the rebase revision"},
      {"index at the end", revision('w'), 2, page_digest(1),
       "piece index is outside the rebase snapshot"},
      {"another digest", revision('w'), 0, page_digest(2),
       "piece digest disagrees with the rebase snapshot"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TDB_ASSERT_ERROR(Peer::read_rebase_piece(*branch, row.revision, row.index, row.digest),
                     ErrorKind::ContractViolation, row.message);
  }
}

TEST_F(RebaseInboxTest, EveryInboxOperationRefusesAClosedBranch) {
  auto branch = fresh_branch();
  TDB_ASSERT_OK(branch->close());
  const char* closed = "local branch is closed";
  TDB_ASSERT_ERROR(branch->claim_rebase_piece_batch(inbox_a, {}), ErrorKind::StorageUnavailable,
                   closed);
  TDB_ASSERT_ERROR(branch->stage_rebase_piece_batch(inbox_a, 0, batch({1})),
                   ErrorKind::StorageUnavailable, closed);
  TDB_ASSERT_ERROR(branch->finish_rebase_stage(state_of(RebaseKind::Resync, {})),
                   ErrorKind::StorageUnavailable, closed);
  // On an open branch this abandon would answer false and the read below would report that no
  // durable inbox is active. The closed check must therefore come first.
  TDB_ASSERT_ERROR(branch->abandon_rebase_stage(inbox_a), ErrorKind::StorageUnavailable, closed);
  TDB_ASSERT_ERROR(Peer::read_rebase_piece(*branch, revision('w'), 0, page_digest(1)),
                   ErrorKind::StorageUnavailable, closed);
}

// A batch staged, lost to a reopen (which cannot tell staged pieces from
// any others), evicted by an append and staged again at the same operation
// number describes the very group already written: the same name, the same
// operations. It must still be written.
TEST_F(RebaseInboxTest, TheSameBatchStagedAgainAfterItsPiecesWereEvictedIsWrittenAgain) {
  // p sorts before e before f: open numbers resident pieces in that order.
  const auto seeds = by_digest_text({21, 31, 32});
  const std::uint32_t p = seeds[0], e = seeds[1], f = seeds[2];
  // With a budget of two and e the oldest resident, staging p evicts e. The final stage of this
  // test arrives at this same description while the operation number is still 0.
  const std::string first = stage_group(0, {page_digest(e)}, inbox_a, 0, {page_digest(p)});

  auto branch = fresh_branch(2, {e, f});
  EXPECT_EQ(branch->stage_rebase_piece_batch(inbox_a, 0, batch({p})), true);
  EXPECT_EQ(last_group().group_id, first);
  // Page e comes back and f goes, since p is protected by the inbox. The store now holds p and e,
  // and the reopen numbers p as the older.
  EXPECT_EQ(branch->stage_rebase_piece_batch(inbox_a, 1, batch({e})), true);
  EXPECT_EQ(last_group().operation_lines()[0], piece_line("delete", f));
  TDB_ASSERT_OK(branch->close());
  branch = open_ok(options(2));
  // The append evicts p, the oldest piece nothing protects any more.
  EXPECT_EQ(branch->append_commit(request("t1", 1, {{0, 40}})), true);
  EXPECT_EQ(last_group().operation_lines()[0], piece_line("delete", p));
  EXPECT_EQ(stored_clock(), (BranchClock{1, 0}));
  journal_->clear();

  EXPECT_EQ(branch->stage_rebase_piece_batch(inbox_a, 0, batch({p})), true);
  const std::string second = stage_group(1, {page_digest(e)}, inbox_a, 0, {page_digest(p)});
  // The branch first submits the old name, which the journal already knows, so it is not applied
  // and p is still absent. It then takes operation number 0 in a group of its own and writes the
  // batch under attempt 1. Without the new number the name would stay the same and p would not be
  // stored.
  EXPECT_EQ(journal_->group_ids(), (std::vector<std::string>{first, "branch-op-0", second}));
  EXPECT_EQ(journal_->applied_group_ids(), (std::vector<std::string>{"branch-op-0", second}));
  EXPECT_EQ(stored_clock(), (BranchClock{1, 1}));
  EXPECT_TRUE(piece_stored(page_digest(p)));
  EXPECT_FALSE(piece_stored(page_digest(e)));
  EXPECT_EQ(ok(branch->resident_piece_digests()), digests_of({p, 40}));
  EXPECT_EQ(protected_of(*branch), digests_of({p, 40}));
}

// An inbox abandoned or replaced by another deletes the pieces only it read
// in the group that drops it, at a fresh operation number, so the same batch
// staged again later is simply written anew. Pieces something else reads
// (the image, the new inbox) stay.
TEST_F(RebaseInboxTest, AnAbandonedOrReplacedInboxDeletesThePiecesOnlyItRead) {
  const auto seeds = by_digest_text({21, 31, 32});
  const std::uint32_t p = seeds[0], e = seeds[1], f = seeds[2];
  struct Row {
    const char* what;
    // Takes the branch by reference to its owner and ends inbox_a in one of three ways. The
    // expectations after it are the same for each row.
    std::function<void(std::unique_ptr<LocalBranch>&)> drop_inbox;
  };
  const Row rows[] = {
      {"abandoned", [&](auto& branch) { EXPECT_EQ(branch->abandon_rebase_stage(inbox_a), true); }},
      {"replaced by another inbox",
       [&](auto& branch) { TDB_ASSERT_OK(branch->claim_rebase_piece_batch(inbox_b, {})); }},
      {"replaced by another inbox's stage",
       [&](auto& branch) {
         // False because f is already resident. The group that deletes inbox_a's pieces is written
         // all the same, so this answer speaks of the new batch alone.
         EXPECT_EQ(branch->stage_rebase_piece_batch(inbox_b, 0, batch({f})), false);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    store_ = std::make_shared<MemoryLocalStorage>();
    auto branch = fresh_branch(3, {});
    // The commit makes f resident and keeps it protected through the outbox, so f must survive the
    // end of an inbox that also read it.
    EXPECT_EQ(branch->append_commit(request("t1", 1, {{0, f}})), true);
    EXPECT_EQ(branch->stage_rebase_piece_batch(inbox_a, 0, batch({p, e, f})), true);
    journal_->clear();

    row.drop_inbox(branch);
    EXPECT_EQ(journal_->applied_group_ids(), (std::vector<std::string>{"branch-op-0"}));
    EXPECT_EQ(last_group().operation_lines(),
              (Lines{piece_line("delete", p), piece_line("delete", e), "put branch/clock"}));
    EXPECT_EQ(stored_clock(), (BranchClock{1, 1}));
    EXPECT_EQ(ok(branch->resident_piece_digests()), digests_of({f}));
    EXPECT_EQ(protected_of(*branch), digests_of({f}));
    journal_->clear();

    EXPECT_EQ(branch->stage_rebase_piece_batch(inbox_a, 0, batch({p})), true);
    // Dropping the inbox moved the operation number to 1, so the attempt is 1. Pages f and p fit
    // the budget of three, hence no evictions.
    EXPECT_EQ(journal_->group_ids(),
              (std::vector<std::string>{stage_group(1, {}, inbox_a, 0, {page_digest(p)})}));
    EXPECT_TRUE(piece_stored(page_digest(p)));
  }
}

// The deletion and the end of the inbox are one group: a process that dies
// before it lands reopens with the staged pieces as unprotected residents
// (the inbox lived in memory only), one that dies after without them; both
// open with the outbox whole and stage the batch again.
TEST_F(RebaseInboxTest, AnAbandonInterruptedBeforeOrAfterItsGroupLosesNothing) {
  for (const bool landed : {false, true}) {
    SCOPED_TRACE(landed ? "after the group" : "before the group");
    store_ = std::make_shared<MemoryLocalStorage>();
    auto branch = fresh_branch();
    EXPECT_EQ(branch->append_commit(request("t1", 1, {{0, 40}})), true);
    EXPECT_EQ(branch->stage_rebase_piece_batch(inbox_a, 0, batch({1, 2})), true);
    journal_->fail_next(ErrorKind::StorageUnavailable, "power cut", landed);
    EXPECT_FALSE(branch->abandon_rebase_stage(inbox_a).has_value());
    // Destroying the branch without close() stands for the process dying; what the next open sees
    // comes from the store alone.
    branch.reset();

    EXPECT_EQ(piece_stored(page_digest(1)), !landed);
    EXPECT_EQ(piece_stored(page_digest(2)), !landed);
    branch = open_ok();
    ASSERT_NE(branch, nullptr);
    EXPECT_EQ(ok(branch->pending_commits()).size(), 1u);
    EXPECT_EQ(ok(branch->read_piece(0)), page(40));
    EXPECT_EQ(protected_of(*branch), digests_of({40}));
    // If the deletion landed, both pages must be fetched again. Otherwise they are still resident
    // and the claim protects them, so the stage below has nothing to write and answers false.
    EXPECT_EQ(ok(branch->claim_rebase_piece_batch(inbox_a, page_digests({1, 2}))),
              landed ? page_digests({1, 2}) : std::vector<Digest>{});
    EXPECT_EQ(branch->stage_rebase_piece_batch(inbox_a, 0, batch({1, 2})), landed);
    EXPECT_EQ(protected_of(*branch), digests_of({1, 2, 40}));
  }
}

}  // namespace
}  // namespace tessoradb::runtime::test_local_branch
