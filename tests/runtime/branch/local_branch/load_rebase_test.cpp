// Opening over rebase records: the states a rebase passes through come back
// exactly, and every combination a rebase never leaves refuses the open.
#include <gtest/gtest.h>

#include "quarantine_fixture.hpp"
#include "rebase_fixture.hpp"

namespace tessoradb::runtime::test_local_branch {
namespace {

// Stores are seeded with branch and rebase records, opened, and checked for either the exact
// rebase state and queue or an exact refusal. The seeded starting point is a replay in progress
// over an installed base, with one queued transaction; tests add, replace or remove records on top
// of it. One test instead stages a conflict through a live branch, closes it and opens it again.
// Refused opens must also leave the stored records untouched.
LocalOperation queue_record(std::uint64_t sequence, std::string_view name_id,
                            std::vector<Recipe> recipes) {
  // The name and the recipe list are passed separately, so a record can be built whose name says
  // t0 while its recipe belongs to t1.
  return LocalOperation::put(branch_state::replay_name(sequence, txn(name_id)),
                             wire_records::encode_recipes(recipes).value());
}
// The consistent form: the single recipe carries the same transaction ID as the record name.
LocalOperation queue_record(std::uint64_t sequence, std::string_view transaction_id) {
  return queue_record(sequence, transaction_id, {recipe(transaction_id)});
}
// The state lives under one fixed name, so a state record in a later group replaces the one seeded
// before it.
LocalOperation state_record(const RebaseState& state) {
  return Seeder::put(branch_state::kRebaseStateName, rebase::encode_rebase_state(state).value());
}
RebaseState replaying(RebaseState state) {
  return rebase::with_rebase_phase(state, RebasePhase::Replaying).value();
}

// The seed here is a state that opens successfully, so a refusal after further changes comes from
// those changes.
class LoadRebaseTest : public RebaseTest {
 protected:
  // A resync from 'r' onto 'w' (pages 30, 31).
  static RebaseState resync() { return rebase_onto(RebaseKind::Resync, std::nullopt, {30, 31}); }

  // A branch replaying t0 over the installed base 'w' (its clock past four
  // earlier commits), then `changes`.
  void seed_replaying(std::vector<LocalOperation> changes = {}) {
    // The clock's next commit is 4, so queue sequences 0 to 3 are acceptable and 4 is not. Both
    // pages of the base are stored as pieces, because the rebase needs them present.
    seeder().branch(revision('w'), page_digests({30, 31}), 4, 0, {}, {30, 31});
    seeder().group({state_record(replaying(resync())), queue_record(0, "t0")});
    // Applied as a later group, so these operations can overwrite or remove records of the first
    // two groups.
    if (!changes.empty()) seeder().group(std::move(changes));
  }
};

TEST_F(LoadRebaseTest, AnInterruptedReplayComesBackInSequenceOrder) {
  // Sequence 3 is written before 2, and 1 is absent: the queue must come back ordered by sequence,
  // and gaps are allowed.
  seed_replaying({queue_record(3, "t3"), queue_record(2, "t2")});
  auto branch = open_ok(options(2));
  EXPECT_EQ(ok(branch->rebase_state()), replaying(resync()));
  EXPECT_EQ(ok(branch->replay_queue()),
            (std::vector<ReplayItem>{{recipe("t0"), 0}, {recipe("t2"), 2}, {recipe("t3"), 3}}));
  EXPECT_TRUE(journal_->groups.empty());
  EXPECT_EQ(ok(Peer::protected_piece_digests(*branch)),
            (std::set<Digest>{page_digest(30), page_digest(31)}))
      << "the budget of two pieces holds exactly the rebase's pieces";
}

TEST_F(LoadRebaseTest, AStagedRebaseComesBackAndStillProtectsItsPieces) {
  auto branch = branch_with(1, 4);
  const RebaseState state = stage_conflict(*branch, {30, 31});
  TDB_ASSERT_OK(branch->close());

  auto reopened = open_ok(options(4));
  EXPECT_EQ(ok(reopened->rebase_state()), state);
  // A staged rebase has no queue records yet; the replay list containing t0 comes from
  // begin_rebase below.
  EXPECT_TRUE(ok(reopened->replay_queue()).empty());
  EXPECT_TRUE(ok(Peer::protected_piece_digests(*reopened)).contains(page_digest(31)));
  auto begun = reopened->begin_rebase(state);
  ASSERT_TRUE(begun.has_value()) << begun.error().debug_string();
  EXPECT_EQ(texts(begun->replay), (std::vector<std::string>{"t0"}));
}

TEST_F(LoadRebaseTest, EveryInconsistentCombinationRefusesTheOpen) {
  const std::string bad_queue_name = "branch/rebase/queue/0000000000000000000-7430.json";
  // Staged from 'w', the installed base, so in its row the leftover queue record is the only
  // disagreement. The row for another base does the reverse: it uses resync(), which starts from
  // 'r', and removes the queue. Both expect the same message, so each must isolate its own cause.
  const RebaseState staged_from_w =
      rebase_onto(RebaseKind::Resync, std::nullopt, {30, 31}, {}, "nonce-1", revision('w'));
  // Also staged from 'w', and its row removes the queue, leaving the absent frozen job as the
  // reason for refusal.
  const RebaseState conflict_from_w =
      rebase_onto(RebaseKind::Conflict, revision('j'), {30, 31}, {}, "nonce-1", revision('w'));
  // Replays committed after the clock's four earlier commits.
  const LocalCommit behind_head = page_commit(3, "t2", 2, 2, {{0, 40}});
  // Same transaction as the queue head, but with a DELETE where the queued recipe has an UPDATE.
  // Sequence 3 is below the clock's 4 and the page counts match the two-page base, so only the
  // recipe differs.
  const LocalCommit other_recipe =
      LocalCommit::create(3, txn("t0"), CaptureProfile::Wal, 2, 2,
                          *Recipe::create("t0", {{"DELETE FROM t", {}}}), {{0, page_digest(40)}})
          .value();
  struct Row {
    const char* what;
    // Laid over the seeded replay: a put under an existing name replaces that record, and a put
    // under a new name adds one.
    std::vector<LocalOperation> changes;
    std::string message;
  };
  // Repeated transaction stores t0 at sequence 1 beside the seeded t0 at 0, while repeated
  // sequence stores t1 at 0 beside it; the names differ, so both records exist at once. Rows with
  // undecodable bytes take the expected text from the decoder itself, so they follow its wording.
  // Rows that add an outbox commit also store page 40, so that a missing piece cannot be what
  // refuses the open.
  const Row rows[] = {
      {"queue without state",
       {LocalOperation::remove(name(branch_state::kRebaseStateName))},
       "replay queue exists without rebase state"},
      {"undecodable state",
       {Seeder::put(branch_state::kRebaseStateName, test::bytes_of("[]"))},
       "branch/rebase/state.json: " +
           rebase::decode_rebase_state(test::bytes_of("[]")).error().message()},
      {"queue name that does not parse",
       {Seeder::put(bad_queue_name, test::bytes_of("[]"))},
       "invalid wire record: invalid replay record name: " + bad_queue_name},
      {"undecodable recipe list",
       {LocalOperation::put(branch_state::replay_name(0, txn("t0")), test::bytes_of("{}"))},
       branch_state::replay_name(0, txn("t0")).str() + ": " +
           wire_records::decode_recipes(test::bytes_of("{}")).error().message()},
      {"two recipes in one record",
       {queue_record(0, "t0", {recipe("t0"), recipe("t1")})},
       "replay queue name disagrees with its recipe"},
      {"recipe of another transaction",
       {queue_record(0, "t0", {recipe("t1")})},
       "replay queue name disagrees with its recipe"},
      {"repeated transaction", {queue_record(1, "t0")}, "replay queue repeats a transaction ID"},
      {"repeated sequence", {queue_record(0, "t1")}, "replay queue repeats a sequence"},
      {"remote piece not stored",
       {LocalOperation::remove(branch_state::piece_name(page_digest(31)))},
       "rebase inbox is missing a remote piece"},
      {"replaying without a queue",
       {LocalOperation::remove(branch_state::replay_name(0, txn("t0")))},
       "active rebase disagrees with the installed base"},
      {"replaying over other pieces",
       {Seeder::base(revision('w'), page_digests({30}))},
       "active rebase disagrees with the installed base"},
      {"replaying over another revision",
       {Seeder::base(revision('x'), page_digests({30, 31}))},
       "active rebase disagrees with the installed base"},
      {"staged with a queue",
       {state_record(staged_from_w)},
       "staged rebase disagrees with the local branch"},
      {"staged from another base",
       {state_record(resync()), LocalOperation::remove(branch_state::replay_name(0, txn("t0")))},
       "staged rebase disagrees with the local branch"},
      {"queue sequence the clock has not reached",
       {queue_record(4, "t4")},
       branch_state::replay_name(4, txn("t4")).str() +
           ": replay sequence 4 is not below branch/clock next_commit 4"},
      {"outbox commit of a transaction behind the head",
       {queue_record(2, "t2"), Seeder::outbox(behind_head), Seeder::piece(40)},
       branch_state::outbox_name(behind_head).str() +
           ": outbox commit of a queued transaction that is not the replay head"},
      {"head's commit of another recipe",
       {Seeder::outbox(other_recipe), Seeder::piece(40)},
       branch_state::outbox_name(other_recipe).str() +
           ": outbox commit differs from its queued recipe"},
      {"staged conflict without its frozen job",
       {state_record(conflict_from_w),
        LocalOperation::remove(branch_state::replay_name(0, txn("t0")))},
       "staged rebase disagrees with the local branch"},
      {"tombstone of a queued transaction",
       {put_tombstone(tombstone("t0", 0, revision('w')))},
       branch_state::replay_name(0, txn("t0")).str() +
           ": queued transaction has quarantine tombstone " + tombstone_name("t0")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A fresh store for each row keeps one row's changes out of the next. It must be replaced
    // before seeding, since both the seeder and open() use store_.
    store_ = std::make_shared<MemoryLocalStorage>();
    seed_replaying(row.changes);
    // Taken after seeding and before the open, so it holds exactly what the refused open was
    // given.
    const auto before = store_contents();
    journal_->clear();
    // Plain open() is used because open_ok would fail the test on an error and clear the journal
    // that is checked next.
    TDB_ASSERT_ERROR(open(), ErrorKind::Integrity, row.message);
    // The seeder writes to the store directly, so a group found here could only come from the
    // open. The journal would show even a write that left the contents equal, which the comparison
    // below cannot.
    EXPECT_TRUE(journal_->groups.empty()) << "nothing is evicted or rewritten";
    EXPECT_EQ(store_contents(), before);
  }
}

}  // namespace
}  // namespace tessoradb::runtime::test_local_branch
