// Rebase preparation against a real branch and a bucket history published by
// hand: which pieces are claimed and fetched, how a staged rebase resumes,
// and that every failure once staging began leaves no inbox behind.
#include "runtime/sync/rebase/rebase_preparation.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/branch/local_branch/local_branch_fixture.hpp"
#include "runtime/domain/wire_records/object_keys.hpp"
#include "runtime/sync/rebase/recipe_digest.hpp"
#include "support/domain_values.hpp"
#include "support/revision_chain.hpp"
#include "support/scripted_bucket.hpp"

namespace tessoradb::runtime::test_local_branch {
namespace {

using test::BucketOperation;
using test::RevisionChain;

// Each read succeeds with an empty optional, so a piece that is not there counts as an answer and
// not as an error.
class NoPieces final : public PreparedPieceSource {
 public:
  Result<std::optional<std::vector<std::uint8_t>>> read_piece(const Digest&) override {
    return std::optional<std::vector<std::uint8_t>>();
  }
};

// The branch's own answers, with room to change one or fail one.
class InterceptingPort final : public RebaseLocalPort {
 public:
  explicit InterceptingPort(LocalBranch& branch) : branch_(branch) {}

  // Runs when the branch's own claim succeeded and is given that answer, so a test can add to it.
  // A failed claim is passed on untouched.
  std::function<Result<std::vector<Digest>>(std::vector<Digest>)> claim_answer;
  std::optional<TessoraDbRuntimeError> abandon_failure;
  // The outer optional says whether to override at all and the inner one is the answer given, so
  // an override can also say that nothing is staged.
  std::optional<std::optional<RebaseState>> conflict_answer;
  // Sizes as requested, noted before the branch is asked, so they show the full request even where
  // the branch answers with fewer pieces.
  std::vector<std::size_t> claim_sizes;
  std::vector<std::uint64_t> staged_ordinals;
  int abandons = 0;

  Result<std::optional<RebaseState>> inspect_conflict(const Digest& sync,
                                                      const std::optional<Digest>& base) override {
    if (conflict_answer) return *conflict_answer;
    return branch_.inspect_conflict(sync, base);
  }
  Result<ResyncInspection> inspect_resync() override { return branch_.inspect_resync(); }
  Result<std::uint64_t> retire_quarantine_tombstones(const std::set<Digest>& retained) override {
    return branch_.retire_quarantine_tombstones(retained);
  }
  Result<std::vector<Digest>> claim_rebase_piece_batch(const Digest& identifier,
                                                       std::vector<Digest> wanted) override {
    claim_sizes.push_back(wanted.size());
    auto answer = branch_.claim_rebase_piece_batch(identifier, wanted);
    if (answer && claim_answer) return claim_answer(std::move(*answer));
    return answer;
  }
  Result<bool> stage_rebase_piece_batch(const Digest& identifier, std::uint64_t ordinal,
                                        RebasePieceBatch pieces) override {
    staged_ordinals.push_back(ordinal);
    return branch_.stage_rebase_piece_batch(identifier, ordinal, std::move(pieces));
  }
  Result<bool> abandon_rebase_stage(const Digest& identifier) override {
    ++abandons;
    // The real drop goes first even when a failure is to be reported. In the other order the inbox
    // would stay, and the staging failure test could not expect an empty rebase state after its
    // last row.
    auto dropped = branch_.abandon_rebase_stage(identifier);
    if (abandon_failure) return std::unexpected(*abandon_failure);
    return dropped;
  }
  Result<bool> finish_rebase_stage(RebaseState state) override {
    return branch_.finish_rebase_stage(std::move(state));
  }

 private:
  // Borrowed, not owned: the branch has to outlive the port.
  LocalBranch& branch_;
};

// A lost publication of `job`, or of the job named by `identifier` on `base`.
SyncConflict conflict_of(const PreparedSync& job) {
  return publication::conflict(job, std::nullopt, "remote head is not the prepared base");
}
// Takes identifier and base separately, so a test can let one match the job while the other does
// not.
SyncConflict conflict_for(Digest identifier, std::optional<Digest> base) {
  return SyncConflict{std::move(identifier), std::move(base), std::nullopt, std::nullopt,
                      "remote head is not the prepared base"};
}

test::ChainOptions pages(std::size_t count) {
  test::ChainOptions options;
  options.pages = count;
  return options;
}

class RebasePreparationTest : public MemoryBranchTest {
 protected:
  // The chain writes to inner_ directly while the preparer reads through bucket_, so publishing by
  // hand bypasses the wrapper's call counts and scripted failures.
  explicit RebasePreparationTest(test::ChainOptions chain_options = {})
      : bucket_(std::make_shared<test::ScriptedBucket>(inner_)), chain_(inner_, chain_options) {}

  // Revision 0 as the branch's base, with its page 0 held locally (every
  // revision of the chain shares it) and one local commit over page 1.
  std::unique_ptr<LocalBranch> branch_on_first_revision() {
    // Publishing comes first because revision(0) and pieces(0) are read right after it. A test
    // that publishes again later gets revision 1, a remote winner over this base.
    chain_.publish();
    std::vector<LocalOperation> operations{Seeder::identity(),
                                           Seeder::base(chain_.revision(0), chain_.pieces(0)),
                                           Seeder::clock(1, 0), Seeder::marker()};
    // Stored under the digest that the revision lists for page 0. This is how a later claim finds
    // the piece held and leaves it out of its answer.
    operations.push_back(LocalOperation::put(branch_state::piece_name(chain_.pieces(0)[0]),
                                             RevisionChain::page(0, 0)));
    // The commit points page 1 at piece 5, which the operation after it stores in the same group.
    operations.push_back(Seeder::outbox(
        page_commit(0, "local-1", chain_.pieces(0).size(), chain_.pieces(0).size(), {{1, 5}})));
    operations.push_back(Seeder::piece(5));
    seeder().group(std::move(operations));
    return open_ok();
  }

  // Freezing also changes the branch: the frozen prefix stays there, and the already-current test
  // relies on that even though it discards the job.
  PreparedSync frozen_job(LocalBranch& branch) {
    auto job =
        ok(branch.prepare_sync_with_piece_source(std::nullopt, std::make_shared<NoPieces>()));
    EXPECT_TRUE(job.has_value());
    return std::move(*job);
  }

  // The nonce is an input of each new rebase state, so a fixed one makes the result repeatable. A
  // test can replace it by calling with_nonce_source again.
  RebasePreparer preparer(std::uint64_t concurrency = 4) {
    return RebasePreparer::with_platform_transfers(bucket_, concurrency)
        .value()
        .with_nonce_source([] { return Result<TransactionId>(test::tid("nonce-1")); });
  }

  std::uint64_t piece_reads(const Digest& digest) const {
    return bucket_->calls(BucketOperation::Get, wire_records::piece_key(digest)->text());
  }

  // Members are initialized in the order they are declared, and both bucket_ and chain_ are built
  // from this one, so it has to stay ahead of them.
  std::shared_ptr<MemoryBucketStorage> inner_ = std::make_shared<MemoryBucketStorage>();
  std::shared_ptr<test::ScriptedBucket> bucket_;
  RevisionChain chain_;
};

TEST_F(RebasePreparationTest,
       AConflictStagesOnlyTheWinnersPiecesNotHeldAndResumesWithoutTheBucket) {
  auto branch = branch_on_first_revision();
  const PreparedSync job = frozen_job(*branch);
  // Published after the job was frozen on revision 0, so the remote head is no longer the job's
  // base and the job has lost.
  const Digest winner = chain_.publish("remote-1");
  bucket_->reset_counts();

  InterceptingPort port(*branch);
  const SyncConflict conflict = conflict_of(job);
  const PreparedRebase prepared = ok(preparer().prepare_rebase(port, job, conflict));

  const RebaseState& state = prepared.state();
  EXPECT_EQ(state.kind, RebaseKind::Conflict);
  EXPECT_EQ(state.phase, RebasePhase::Staged);
  EXPECT_EQ(state.sync_identifier, job.identifier());
  EXPECT_EQ(state.previous_base, chain_.revision(0));
  EXPECT_EQ(state.remote_revision, winner);
  EXPECT_EQ(state.remote_epoch, chain_.head().epoch);
  // The state lists the winner's pieces in full, the held page 0 included. Skipping a fetch does
  // not shorten this list.
  EXPECT_EQ(state.remote_piece_digests, chain_.pieces(1));
  // A conflict carries the recipes published after the job's base, so the one of revision 0 is
  // absent. A resync goes back through the whole retained history instead.
  ASSERT_EQ(state.remote_recipes.size(), 1u);
  EXPECT_EQ(state.remote_recipes[0].transaction_id.text(), "remote-1");
  EXPECT_FALSE(prepared.already_current());
  EXPECT_TRUE(prepared.has_remote_reader());
  EXPECT_EQ(ok(branch->rebase_state()), state);

  // Page 0 is held; the two changed pages are fetched once each.
  EXPECT_EQ(piece_reads(chain_.pieces(1)[0]), 0u);
  EXPECT_EQ(piece_reads(chain_.pieces(1)[1]), 1u);
  EXPECT_EQ(piece_reads(chain_.pieces(1)[2]), 1u);
  // All three pieces are asked for; the branch's answer leaves out page 0, and the other two
  // travel in one batch with ordinal 0.
  EXPECT_EQ(port.claim_sizes, std::vector<std::size_t>{3});
  EXPECT_EQ(port.staged_ordinals, std::vector<std::uint64_t>{0});

  // The staged state survives: the same job resumes it, bucket untouched.
  bucket_->reset_counts();
  // A newly made state would carry nonce-2 and differ, so equality shows that the stored nonce-1
  // state came back. The reader is supplied without a single bucket call.
  const PreparedRebase resumed =
      ok(preparer()
             .with_nonce_source([] { return Result<TransactionId>(test::tid("nonce-2")); })
             .prepare_rebase(port, job, conflict));
  EXPECT_EQ(resumed, prepared);
  EXPECT_TRUE(resumed.has_remote_reader());
  EXPECT_EQ(bucket_->total_calls(), 0u);
}

TEST_F(RebasePreparationTest, RefusesWhatItCannotPrepareBeforeStaging) {
  auto branch = branch_on_first_revision();
  const PreparedSync job = frozen_job(*branch);
  chain_.publish();
  bucket_->reset_counts();
  InterceptingPort port(*branch);
  const SyncConflict conflict = conflict_of(job);

  // A conflict of another job: nothing is asked of the port or the bucket.
  TDB_ASSERT_ERROR(
      preparer().prepare_rebase(port, job, conflict_for(job.identifier(), std::nullopt)),
      ErrorKind::ContractViolation, "conflict is not for the prepared sync job");
  // The call above had the right identifier but no base; this one has the right base and a foreign
  // identifier. Either mismatch alone is enough for a refusal.
  TDB_ASSERT_ERROR(
      preparer().prepare_rebase(port, job, conflict_for(chain_.revision(0), job.base_revision())),
      ErrorKind::ContractViolation, "conflict is not for the prepared sync job");
  EXPECT_EQ(bucket_->total_calls(), 0u);
  EXPECT_TRUE(port.claim_sizes.empty());

  // A staged state of another rebase is not resumed.
  const RebaseState resync =
      rebase::make_rebase_state(RebaseKind::Resync, std::nullopt, chain_.revision(0),
                                chain_.revision(1), 1, {}, {}, test::tid("nonce-9"))
          .value();
  // This state is a resync without a sync identifier, so it cannot belong to the job, and the
  // preparer neither continues nor replaces it.
  port.conflict_answer = std::optional<RebaseState>(resync);
  TDB_ASSERT_ERROR(preparer().prepare_rebase(port, job, conflict), ErrorKind::ContractViolation,
                   "another remote winner is already staged");
  // Hands the inspection back to the branch, which has nothing staged. Left in place, the override
  // would keep prepare_rebase from reaching the head check below.
  port.conflict_answer.reset();

  // A head under collection defers; no head at all cannot be rebased onto.
  Head cleaning = chain_.head();
  cleaning.state = HeadState::Cleaning;
  chain_.set_head(cleaning);
  TDB_ASSERT_ERROR(preparer().prepare_rebase(port, job, conflict), ErrorKind::SyncDeferred,
                   "remote head is in a cleaning tenure");
  TDB_ASSERT_ERROR(preparer().prepare_resync(port), ErrorKind::SyncDeferred,
                   "remote head is in a cleaning tenure");
  // Both deferrals come before any claim, so there is no inbox to clean up and the branch holds no
  // rebase state.
  EXPECT_TRUE(port.claim_sizes.empty());
  EXPECT_EQ(ok(branch->rebase_state()), std::nullopt);

  // The first values outside the accepted range at either end. They are refused when the preparer
  // is built, not at the first read.
  for (std::uint64_t concurrency : {0u, 257u}) {
    TDB_ASSERT_ERROR(RebasePreparer::with_platform_transfers(bucket_, concurrency),
                     ErrorKind::ContractViolation,
                     "immutable read concurrency must be between 1 and 256");
  }
}

TEST_F(RebasePreparationTest, AnEmptyBucketHasNothingToRebaseOnto) {
  // Nothing is published here, so the bucket has no head, and the branch has no base either. The
  // same absence is reported in two ways: a conflict presupposes a winner, so its lack breaks the
  // contract, while a resync finds no history to move to.
  seeder().branch(std::nullopt, {}, 1, 0, {page_commit(0, "local-1", 0, 1, {{0, 5}})}, {5});
  auto branch = open_ok();
  const PreparedSync job = frozen_job(*branch);
  InterceptingPort port(*branch);
  TDB_ASSERT_ERROR(
      preparer().prepare_rebase(port, job, conflict_for(job.identifier(), std::nullopt)),
      ErrorKind::ContractViolation, "conflict resolution requires a remote head");
  TDB_ASSERT_ERROR(preparer().prepare_resync(port), ErrorKind::HistoryRetired,
                   "remote history has no retained head for resync");
}

// A branch resting on a revision the bucket no longer has (its history
// removed, or another, empty bucket in its place): nobody can have published
// over it, and both preparations say what happened instead.
TEST_F(RebasePreparationTest, ABucketThatLostTheBaseSaysSo) {
  const Digest base = digest_of(Bytes{'g', 'o', 'n', 'e'});
  seeder().branch(base, {}, 1, 0, {page_commit(0, "local-1", 0, 1, {{0, 5}})}, {5});
  auto branch = open_ok();
  const PreparedSync job = frozen_job(*branch);
  InterceptingPort port(*branch);
  const std::string message = "remote bucket no longer holds base revision " + base.text();
  TDB_ASSERT_ERROR(preparer().prepare_rebase(port, job, conflict_for(job.identifier(), base)),
                   ErrorKind::Missing, message);
  TDB_ASSERT_ERROR(preparer().prepare_resync(port), ErrorKind::Missing, message);
  // Neither refusal touches local work: the commit is still pending and the base has not moved.
  EXPECT_EQ(ok(branch->pending_commit_count()), 1u);
  EXPECT_EQ(ok(branch->base_revision()), base);
}

TEST_F(RebasePreparationTest, EveryStagingFailureDropsTheInbox) {
  struct Case {
    const char* name;
    // Called inside the loop, not while the table is built. Some rows look up chain_.pieces(1),
    // which has no revision behind it until the publish() below, so they capture this and read it
    // late.
    std::function<void(InterceptingPort&, test::ScriptedBucket&)> arrange;
    ErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases{
      {"a claim answers a piece that was not asked for",
       [](InterceptingPort& port, test::ScriptedBucket&) {
         // Adds a digest that the remote head does not list to the branch's real answer. The
         // preparer needs an index in the snapshot for each claimed piece and finds none for this
         // one.
         port.claim_answer = [](std::vector<Digest> answer) {
           answer.push_back(page_digest(99));
           return Result<std::vector<Digest>>(std::move(answer));
         };
       },
       ErrorKind::InternalFailure, "claimed rebase piece has no snapshot index"},
      {"a piece cannot be read",
       [this](InterceptingPort&, test::ScriptedBucket& bucket) {
         // Page 2 differs from what the branch holds, so it is sure to be fetched. A failure set
         // on the held page 0 would not be met.
         bucket.fail_call(BucketOperation::Get, 1,
                          TessoraDbRuntimeError(ErrorKind::Unavailable, "bucket is offline"),
                          wire_records::piece_key(chain_.pieces(1)[2]).value());
       },
       ErrorKind::Unavailable, "bucket is offline"},
      {"dropping the inbox fails too",
       [this](InterceptingPort& port, test::ScriptedBucket& bucket) {
         bucket.fail_call(BucketOperation::Get, 1,
                          TessoraDbRuntimeError(ErrorKind::Unavailable, "bucket is offline"),
                          wire_records::piece_key(chain_.pieces(1)[1]).value());
         // The read fails first and the cleanup second. The first error keeps its kind, and the
         // cleanup's text is appended to the message, so StorageFull survives as words alone.
         port.abandon_failure = TessoraDbRuntimeError(ErrorKind::StorageFull, "disk is full");
       },
       ErrorKind::Unavailable, "bucket is offline; rebase-stage cleanup also failed: disk is full"},
  };
  // One branch serves all the rows in turn, so a stage left behind by one row would carry over
  // into the next.
  auto branch = branch_on_first_revision();
  chain_.publish();
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    InterceptingPort port(*branch);
    row.arrange(port, *bucket_);
    auto prepared = preparer().prepare_resync(port);
    ASSERT_FALSE(prepared.has_value());
    EXPECT_EQ(prepared.error().kind(), row.kind);
    EXPECT_EQ(prepared.error().message(), row.message);
    EXPECT_TRUE(prepared.error().detail().is_none());
    // One drop for each failed preparation, and no retry when the drop itself reports a failure.
    EXPECT_EQ(port.abandons, 1);
    EXPECT_EQ(ok(branch->rebase_state()), std::nullopt);
  }
  // Nothing was left behind: the next preparation stages from scratch.
  InterceptingPort port(*branch);
  const PreparedRebase prepared = ok(preparer().prepare_resync(port));
  EXPECT_EQ(prepared.state().kind, RebaseKind::Resync);
  EXPECT_EQ(ok(branch->rebase_state()), prepared.state());
}

TEST_F(RebasePreparationTest, AResyncOntoTheLocalBaseIsAlreadyCurrentUnlessAPrefixIsFrozen) {
  auto branch = branch_on_first_revision();
  bucket_->reset_counts();
  InterceptingPort port(*branch);
  // The remote head is the local base and nothing is frozen, so there is nothing to stage. The
  // state comes back with empty lists and is not stored on the branch.
  const PreparedRebase current = ok(preparer().prepare_resync(port));
  EXPECT_TRUE(current.already_current());
  EXPECT_EQ(current.state().kind, RebaseKind::Resync);
  EXPECT_EQ(current.state().previous_base, chain_.revision(0));
  EXPECT_EQ(current.state().remote_revision, chain_.revision(0));
  EXPECT_TRUE(current.state().remote_piece_digests.empty());
  EXPECT_TRUE(current.state().remote_recipes.empty());
  EXPECT_TRUE(port.claim_sizes.empty());
  EXPECT_EQ(ok(branch->rebase_state()), std::nullopt);

  (void)frozen_job(*branch);
  // With a frozen prefix the same call stages in full, although the remote head has not moved.
  const PreparedRebase staged = ok(preparer().prepare_resync(port));
  EXPECT_FALSE(staged.already_current());
  EXPECT_EQ(staged.state().remote_piece_digests, chain_.pieces(0));
  EXPECT_EQ(ok(branch->rebase_state()), staged.state());
}

class WideRevisionTest : public RebasePreparationTest {
 protected:
  WideRevisionTest() : RebasePreparationTest(pages(40)) {}
};

TEST_F(WideRevisionTest, PiecesAreClaimedThirtyTwoAtATimeAndAResyncListsTheRetainedRecipes) {
  auto branch = branch_on_first_revision();
  chain_.publish("remote-1");
  chain_.publish("remote-2");
  InterceptingPort port(*branch);
  const PreparedRebase prepared = ok(preparer(3).prepare_resync(port));
  // Forty pieces split into 32 and 8, with ordinals counting up from 0. The concurrency of 3
  // bounds the reads and leaves the size of a claim alone.
  EXPECT_EQ(port.claim_sizes, (std::vector<std::size_t>{32, 8}));
  EXPECT_EQ(port.staged_ordinals, (std::vector<std::uint64_t>{0, 1}));
  // Every distinct piece of the head but the shared page 0, once.
  std::uint64_t fetched = 0;
  // Page 0 is already held, so 40 pieces leave 39 to fetch; a piece read twice would push the sum
  // higher.
  for (const Digest& digest : chain_.pieces(2)) fetched += piece_reads(digest);
  EXPECT_EQ(fetched, 39u);
  // The whole retained history, newest first.
  std::vector<std::string> recipes;
  for (const RemoteRecipeDigest& recipe : prepared.state().remote_recipes) {
    recipes.emplace_back(recipe.transaction_id.text());
  }
  // The recipe of revision 0 is listed too, although that revision is the branch's own base.
  EXPECT_EQ(recipes, (std::vector<std::string>{"remote-2", "remote-1", "tx-0"}));
}

class SinglePageTest : public RebasePreparationTest {
 protected:
  // With one page, a revision consists of nothing but the shared page 0, so a new winner brings no
  // piece that the branch lacks.
  SinglePageTest() : RebasePreparationTest(pages(1)) {}
};

TEST_F(SinglePageTest, AWinnerWhosePiecesAreAllHeldFetchesNothing) {
  chain_.publish();
  seeder().branch(chain_.revision(0), chain_.pieces(0), 0, 0, {}, {});
  seeder().group({LocalOperation::put(branch_state::piece_name(chain_.pieces(0)[0]),
                                      RevisionChain::page(0, 0))});
  auto branch = open_ok();
  chain_.publish();
  bucket_->reset_counts();
  InterceptingPort port(*branch);
  const PreparedRebase prepared = ok(preparer().prepare_resync(port));
  // The piece is still asked for, because the branch is what knows which pieces are held. Its
  // answer is empty, so no batch is staged, yet the finished state is recorded all the same.
  EXPECT_EQ(port.claim_sizes, std::vector<std::size_t>{1});
  EXPECT_TRUE(port.staged_ordinals.empty());
  EXPECT_EQ(piece_reads(chain_.pieces(1)[0]), 0u);
  EXPECT_EQ(ok(branch->rebase_state()), prepared.state());
}

TEST(PreparedRebaseReader, AClonedReaderSharesTheHistoryCacheAndLeavesTheOriginalInPlace) {
  const RebaseState state =
      rebase::make_rebase_state(RebaseKind::Resync, std::nullopt, std::nullopt, page_digest(1), 1,
                                {}, {}, test::tid("nonce-1"))
          .value();
  PreparedRebase prepared(state, test::memory_reader(), false);
  const std::optional<RemoteReader> clone = prepared.cloned_remote_reader();
  ASSERT_TRUE(clone.has_value());
  EXPECT_TRUE(prepared.has_remote_reader());
  // Taken after the clone, so a value here shows that cloning did not empty the slot as taking
  // does.
  const std::optional<RemoteReader> original = prepared.take_remote_reader();
  EXPECT_EQ(clone->history_cache(), original->history_cache());
  EXPECT_EQ(clone->bucket(), original->bucket());
  // Without a reader there is nothing to clone, and the result is an empty optional, not an error.
  EXPECT_EQ(PreparedRebase::recovered(state).value().cloned_remote_reader(), std::nullopt);
}

}  // namespace
}  // namespace tessoradb::runtime::test_local_branch
