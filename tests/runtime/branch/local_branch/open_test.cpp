// Opening a branch over the in-memory store: creation, the identity check,
// loading and checking the base, clock and outbox, verifying the pieces and
// bringing them within the budget.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "local_branch_fixture.hpp"
#include "runtime/branch/local_branch/branch_rules.hpp"
#include "runtime/domain/wire/hashing.hpp"

namespace tessoradb::runtime::test_local_branch {
namespace {

using Lines = std::vector<std::string>;

// Checks what opening a branch creates, loads, removes or refuses, over an in-memory store. The
// tests put records straight into the store through seeder(), which leaves no group in journal_,
// so the groups seen there were written by the open itself. A store without branch records gets an
// initialisation group. A seeded one has its metadata decoded, its outbox replayed over the base
// and its pieces verified, and pieces it need not keep may be deleted. Where table rows seed their
// own records, store_ is replaced before each row; journal_ stays, so its counters are reset by
// hand.
class OpenTest : public MemoryBranchTest {};

TEST_F(OpenTest, AFreshStoreGetsOneInitialisationGroupAndAPristineBranch) {
  auto branch = open();
  TDB_ASSERT_OK(branch);

  // The four records travel in one group. Written one by one, a failure between them would leave
  // the incomplete metadata that a later open refuses.
  ASSERT_EQ(journal_->group_ids(), Lines{"branch-init-v1"});
  EXPECT_EQ(journal_->groups[0].operation_lines(),
            (Lines{"put branch/identity", "put branch/base", "put branch/clock",
                   "put branch/quarantine-tombstones-v1"}));
  EXPECT_EQ(stored("branch/quarantine-tombstones-v1"), test::bytes_of("1"));
  EXPECT_EQ(stored_clock(), (BranchClock{0, 0}));
  // A branch that was never published has no revision and no base pages; the decoder refuses base
  // pages without a revision.
  EXPECT_EQ(branch_state::decode_base(*stored("branch/base")), (BranchBase{std::nullopt, {}}));
  EXPECT_EQ(branch_state::decode_identity(*stored("branch/identity")),
            (BranchIdentity{client(), std::nullopt, SqliteEngineProfile::WalExclusiveV1}));

  EXPECT_EQ((*branch)->pristine(), true);
  EXPECT_EQ((*branch)->current_piece_count(), 0u);
  EXPECT_EQ((*branch)->client_id(), "client-a");
  EXPECT_EQ((*branch)->engine_profile(), SqliteEngineProfile::WalExclusiveV1);
  EXPECT_EQ(Peer::manifest_counters(**branch), ManifestCounters{});
  TDB_ASSERT_OK((*branch)->close());

  // Clearing drops the initialisation group of the first open, so whatever is listed afterwards
  // comes from the second.
  journal_->clear();
  auto again = open();
  TDB_ASSERT_OK(again);
  EXPECT_TRUE(journal_->groups.empty()) << "a second open writes nothing";
}

TEST_F(OpenTest, TheEncryptionKeyIsKeptInMemoryAndOnlyItsIdentityIsStored) {
  const auto secret = key(7);
  auto branch = open(options(64, SqliteEngineProfile::RollbackV1, secret));
  TDB_ASSERT_OK(branch);
  EXPECT_EQ(ok((*branch)->encryption_key()), std::optional(secret));
  auto identity = branch_state::decode_identity(*stored("branch/identity"));
  ASSERT_TRUE(identity.has_value());
  ASSERT_TRUE(identity->encryption_key_id.has_value());
  // The stored ID is computed from the key, and later opens compare this ID with the one computed
  // from the key they are given.
  EXPECT_EQ(identity->encryption_key_id->text(), wire::encryption_key_id(secret));
}

TEST_F(OpenTest, AnotherIdentityIsRefusedNamingTheFirstFieldThatDiffers) {
  const auto stored_key = key(1);
  // Creates the identity that the rows are checked against: client-a, key(1) and the exclusive WAL
  // profile.
  ASSERT_TRUE(open(options(64, SqliteEngineProfile::WalExclusiveV1, stored_key)).has_value());
  const std::string stored_id = wire::encryption_key_id(stored_key);
  const std::string other_id = wire::encryption_key_id(key(2));

  struct Row {
    const char* what;
    BranchOpenOptions opened;
    std::string field, expected, found;
  };
  // The last two rows differ in more than one field and so fix the order of the checks: client_id,
  // then encryption_key_id, then engine_profile. A missing key is reported as "none".
  const Row rows[] = {
      {"client", options(64, SqliteEngineProfile::WalExclusiveV1, stored_key, "client-b"),
       "client_id", "client-b", "client-a"},
      {"no key", options(64, SqliteEngineProfile::WalExclusiveV1), "encryption_key_id", "none",
       stored_id},
      {"other key", options(64, SqliteEngineProfile::WalExclusiveV1, key(2)), "encryption_key_id",
       other_id, stored_id},
      {"profile", options(64, SqliteEngineProfile::RollbackV1, stored_key), "engine_profile",
       "rollback-v1", "wal-exclusive-v1"},
      {"all three", options(64, SqliteEngineProfile::RollbackV1, std::nullopt, "client-b"),
       "client_id", "client-b", "client-a"},
      {"key and profile", options(64, SqliteEngineProfile::RollbackV1), "encryption_key_id", "none",
       stored_id},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    journal_->clear();
    journal_->closes = 0;
    auto refused = open(row.opened);
    ASSERT_FALSE(refused.has_value());
    // `expected` is what the caller asked for and `found` is what the store holds. The first check
    // compares the whole error value, the next one its text.
    EXPECT_EQ(refused.error(),
              TessoraDbRuntimeError::identity_refused(row.field, row.expected, row.found));
    EXPECT_EQ(refused.error().message(), "durable identity mismatch for " + row.field +
                                             ": expected " + row.expected + ", found " + row.found);
    EXPECT_TRUE(journal_->groups.empty());
    EXPECT_EQ(journal_->closes, 1u) << "a failed open closes its store";
  }
}

TEST_F(OpenTest, AStoredKeyIdentityIsRequiredWhenTheBranchWasCreatedWithoutOne) {
  ASSERT_TRUE(open().has_value());
  auto refused = open(options(64, SqliteEngineProfile::WalExclusiveV1, key(3)));
  ASSERT_FALSE(refused.has_value());
  // Here "none" is on the found side: a branch created without a key cannot take one on at a later
  // open.
  EXPECT_EQ(refused.error(), TessoraDbRuntimeError::identity_refused(
                                 "encryption_key_id", wire::encryption_key_id(key(3)), "none"));
}

TEST_F(OpenTest, CapturerRecordsAloneDoNotMakeABranchButBranchRecordsDo) {
  // The record lies outside "branch/", so the store still counts as new. Initialisation has to
  // leave the record in place, which the last check of this half confirms.
  seeder().group({Seeder::put("vfs/wal", test::bytes_of("w"))});
  auto branch = open();
  TDB_ASSERT_OK(branch);
  EXPECT_EQ(journal_->group_ids(), Lines{"branch-init-v1"});
  EXPECT_EQ((*branch)->auxiliary_exists(name("vfs/wal")), true);

  store_ = std::make_shared<MemoryLocalStorage>();
  // A clock without an identity is a branch record, so the store is not new. Initialising it would
  // write over the state of a branch that already exists.
  seeder().group({Seeder::clock(0, 0)});
  journal_->clear();
  TDB_ASSERT_ERROR(open(), ErrorKind::Integrity, "branch state exists without durable identity");
  EXPECT_TRUE(journal_->groups.empty());
}

TEST_F(OpenTest, TheBudgetIsCheckedBeforeTheStoreIsTouched) {
  BranchOpenOptions below = options();
  below.local_budget_bytes = 99;
  below.minimum_local_budget_bytes = 100;
  TDB_ASSERT_ERROR(open(below), ErrorKind::BudgetRefused, "budget 99 is below minimum 100");
  // Neither a read nor a listing has happened, so the refusal rests on the options alone. The
  // store is still closed.
  EXPECT_EQ(journal_->reads + journal_->lists, 0u);
  EXPECT_TRUE(journal_->groups.empty());
  EXPECT_EQ(journal_->closes, 1u);

  BranchOpenOptions equal = options();
  // The minimum itself is allowed; 99 against 100 fails because it is below.
  equal.local_budget_bytes = equal.minimum_local_budget_bytes;
  TDB_ASSERT_OK(open(equal));
}

TEST_F(OpenTest, AnInitialisationGroupTheStoreAlreadyHoldsIsRefused) {
  // The store remembers "branch-init-v1" although its records are gone.
  ASSERT_TRUE(open().has_value());
  // With all four records gone the store looks new, so the open tries to initialise it again under
  // the same group ID.
  seeder().group({LocalOperation::remove(name("branch/identity")),
                  LocalOperation::remove(name("branch/base")),
                  LocalOperation::remove(name("branch/clock")),
                  LocalOperation::remove(name("branch/quarantine-tombstones-v1"))});
  journal_->clear();
  // The store skips a group ID it has already applied, so nothing was written. Taking that answer
  // as success would return a branch with no records behind it.
  TDB_ASSERT_ERROR(open(), ErrorKind::Integrity,
                   "branch initialization receipt has no visible state");
  EXPECT_EQ(last_group().outcome, test::RecordedGroup::Outcome::AlreadyApplied);
}

TEST_F(OpenTest, AFailedInitialisationClosesTheStoreAndReturnsTheStoresError) {
  journal_->fail_next(ErrorKind::StorageFull, "disk full");
  TDB_ASSERT_ERROR(open(), ErrorKind::StorageFull, "disk full");
  EXPECT_EQ(journal_->closes, 1u);
  journal_->clear();
  // The failed group left nothing behind, so the second open finds an empty store and writes the
  // same group again.
  TDB_ASSERT_OK(open());
  EXPECT_EQ(journal_->group_ids(), Lines{"branch-init-v1"});
}

TEST_F(OpenTest, DamagedOrMissingMetadataIsRefused) {
  struct Row {
    const char* what;
    std::vector<LocalOperation> records;
    ErrorKind kind;
    std::string message;
  };
  // Each row leaves out or damages the record its label points to, and for bad contents the
  // message begins with the record's name. The unpublished base is well-formed JSON and fails on
  // the combination of a null revision and a piece digest. In the two limit rows the counter
  // already equals 9223372036854775807, which is 2^63 - 1, so no further step is possible.
  const Row rows[] = {
      {"no base",
       {Seeder::identity(), Seeder::clock(0, 0), Seeder::marker()},
       ErrorKind::Integrity,
       "branch metadata is incomplete"},
      {"no clock",
       {Seeder::identity(), Seeder::base(std::nullopt, {}), Seeder::marker()},
       ErrorKind::Integrity,
       "branch metadata is incomplete"},
      {"identity not a record",
       {Seeder::put("branch/identity", test::bytes_of("{}")), Seeder::base(std::nullopt, {}),
        Seeder::clock(0, 0)},
       ErrorKind::Integrity,
       "branch/identity: invalid wire record: branch identity has an invalid object shape"},
      {"unpublished base with pieces",
       {Seeder::identity(),
        Seeder::put("branch/base", test::bytes_of("{\"format\":1,\"piece_digests\":[\"" +
                                                  std::string(64, 'a') + "\"],\"revision\":null}")),
        Seeder::clock(0, 0), Seeder::marker()},
       ErrorKind::Integrity,
       "branch/base: invalid wire record: an unpublished fresh branch cannot have base pieces"},
      {"clock of another format",
       {Seeder::identity(), Seeder::base(std::nullopt, {}),
        Seeder::put("branch/clock",
                    test::bytes_of("{\"format\":2,\"next_commit\":0,\"next_operation\":0}")),
        Seeder::marker()},
       ErrorKind::Integrity,
       "branch/clock: invalid wire record: branch clock format is unsupported"},
      // The first commit, or the first maintenance change, could never be
      // written.
      {"next commit at the wire limit",
       {Seeder::identity(), Seeder::base(std::nullopt, {}),
        Seeder::clock(local_branch::kCounterLimit, 0), Seeder::marker()},
       ErrorKind::Integrity,
       "branch/clock: next_commit is at its limit 9223372036854775807"},
      {"next operation at the wire limit",
       {Seeder::identity(), Seeder::base(std::nullopt, {}),
        Seeder::clock(0, local_branch::kCounterLimit), Seeder::marker()},
       ErrorKind::Integrity,
       "branch/clock: next_operation is at its limit 9223372036854775807"},
      {"truncated clock",
       {Seeder::identity(), Seeder::base(std::nullopt, {}),
        Seeder::put("branch/clock", test::bytes_of("{\"format\":1,\"next_commit\":0")),
        Seeder::marker()},
       ErrorKind::Integrity,
       "branch/clock: invalid wire JSON: unexpected end of input"},
      {"piece under a bad name",
       {Seeder::identity(), Seeder::base(std::nullopt, {}), Seeder::clock(0, 0), Seeder::marker(),
        Seeder::put("branch/pieces/abc", page(1))},
       ErrorKind::Integrity,
       "invalid wire record: invalid local piece name: branch/pieces/abc"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    store_ = std::make_shared<MemoryLocalStorage>();
    seeder().group(row.records);
    // journal_ is shared by the rows, so without the reset the count would include the closes of
    // the rows before.
    journal_->closes = 0;
    TDB_ASSERT_ERROR(open(), row.kind, row.message);
    EXPECT_EQ(journal_->closes, 1u);
  }
}

TEST_F(OpenTest, TheOutboxIsLoadedInSequenceOrderAndReplayedOverTheBase) {
  // Sequences need not start at 0 once earlier commits were published.
  const LocalCommit first = page_commit(5, "t1", 2, 3, {{0, 10}, {2, 11}});
  // The arguments are the sequence, the transaction ID, the page counts before and after, and the
  // pages by seed. The base {1, 2} becomes {10, 2, 11} with the first commit. The second sets page
  // 1 to seed 12 and cuts page 2, which leaves {10, 12}.
  const LocalCommit second = page_commit(6, "t2", 3, 2, {{1, 12}});
  // The last outbox sequence is 6, so the clock has to give 7 as the next commit.
  seeder().branch(revision('r'), page_digests({1, 2}), 7, 3, {first, second}, {10, 11, 12});

  auto branch = open_ok();
  EXPECT_EQ(branch->pending_commits(), (std::vector<LocalCommit>{first, second}));
  EXPECT_EQ(branch->current_piece_count(), 2u);
  EXPECT_EQ(*branch->current_piece_digests().value(), page_digests({10, 12}));
  // Replaying the outbox is not counted as work of this session.
  const ManifestCounters counters = ok(Peer::manifest_counters(*branch));
  EXPECT_EQ(counters.commits_applied, 0u);
  EXPECT_EQ(counters.after_images_applied, 0u);
  EXPECT_EQ(counters.pieces_resized, 0u);
  // Commits waiting in the outbox are enough to make the branch not pristine, even though this
  // session has changed nothing.
  EXPECT_EQ(branch->pristine(), false);
  // Only the pieces the image names are protected: the page the second
  // commit cut off is not, and the open lets it go.
  EXPECT_EQ(Peer::protected_piece_digests(*branch),
            (std::set<Digest>{page_digest(10), page_digest(12)}));
  EXPECT_EQ(branch->resident_piece_digests(),
            (std::set<Digest>{page_digest(10), page_digest(12)}));
  // Seed 11 is gone from the store itself, not just from the branch's list of resident pieces.
  EXPECT_FALSE(piece_stored(page_digest(11)));
}

TEST_F(OpenTest, AnInconsistentOutboxIsRefused) {
  // c0 and c1 form a sound chain, and the others break one rule each. c2 skips a sequence when it
  // follows c0, `again` reuses the ID t0, and `chain_break` claims 5 pages before it where c0 left
  // 1.
  const LocalCommit c0 = page_commit(0, "t0", 0, 1, {{0, 10}});
  const LocalCommit c1 = page_commit(1, "t1", 1, 1, {{0, 11}});
  const LocalCommit c2 = page_commit(2, "t2", 1, 1, {{0, 12}});
  const LocalCommit again = page_commit(1, "t0", 1, 1, {{0, 11}});
  const LocalCommit chain_break = page_commit(1, "t1", 5, 1, {{0, 11}});
  struct Row {
    const char* what;
    std::vector<LocalCommit> commits;
    std::uint64_t next_commit;
    std::vector<LocalOperation> extra;
    std::string message;
  };
  // An outbox that ends at sequence 1 needs a clock of exactly 2, so 1 is behind and 3 is ahead.
  // The gap row uses 3, which is right for its last sequence 2, so the gap is its one fault. The
  // row with differing name and contents puts its second record through `extra`, because its name
  // says t9 while its contents say t1.
  const Row rows[] = {
      {"gap", {c0, c2}, 3, {}, "outbox commit sequence contains a gap"},
      {"repeated transaction", {c0, again}, 2, {}, "outbox repeats a transaction ID"},
      {"clock behind", {c0, c1}, 1, {}, "outbox sequence disagrees with the durable clock"},
      {"clock ahead", {c0, c1}, 3, {}, "outbox sequence disagrees with the durable clock"},
      {"name and contents differ",
       {c0},
       2,
       {LocalOperation::put(branch_state::transaction_record_name(
                                "branch/outbox/", 1, *TransactionId::parse(std::string_view("t9"))),
                            commit::encode_local_commit(c1).value())},
       "outbox record name disagrees with its contents"},
      {"bad record name",
       {},
       0,
       {Seeder::put("branch/outbox/1.json", test::bytes_of("{}"))},
       "invalid wire record: invalid outbox record name: branch/outbox/1.json"},
      {"previous piece count breaks the chain",
       {c0, chain_break},
       2,
       {},
       "local commit previous piece count breaks the chain"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    store_ = std::make_shared<MemoryLocalStorage>();
    // The pieces 10, 11 and 12 are stored for every row, so a missing piece cannot be the cause of
    // a refusal.
    seeder().branch(std::nullopt, {}, row.next_commit, 0, row.commits, {10, 11, 12});
    if (!row.extra.empty()) seeder().group(row.extra);
    TDB_ASSERT_ERROR(open(), ErrorKind::Integrity, row.message);
  }
}

// Outbox records are decoded a batch at a time on several threads: among
// damaged records the first in sequence order is the one reported, wherever
// the batches fall, and a long outbox that holds none loads whole.
TEST_F(OpenTest, TheFirstDamagedOutboxRecordIsReportedWhereverTheBatchesFall) {
  // Every commit rewrites page 0 with the same seed, so one stored piece serves them all. The
  // previous count is 0 for the first commit and 1 for the rest, which keeps the chain sound.
  const auto commit_at = [](std::uint64_t sequence) {
    return page_commit(sequence, "t" + std::to_string(sequence), sequence == 0 ? 0 : 1, 1,
                       {{0, 10}});
  };
  // Builds the name a sound record of that sequence would have, so the fault lies in the contents
  // alone.
  const auto damaged_name = [](std::uint64_t sequence) {
    return branch_state::transaction_record_name(
        "branch/outbox/", sequence,
        *TransactionId::parse(std::string_view("t" + std::to_string(sequence))));
  };
  constexpr std::uint64_t kCommits = 2200;
  // The damaged pairs start at 0, 2047, 2048 and 2049. kCommits lies past the last sequence, 2199,
  // so that round leaves no record out and tests a clean load.
  for (const std::uint64_t bad : {std::uint64_t{0}, std::uint64_t{2047}, std::uint64_t{2048},
                                  std::uint64_t{2049}, kCommits}) {
    SCOPED_TRACE(bad);
    store_ = std::make_shared<MemoryLocalStorage>();
    std::vector<LocalCommit> commits;
    for (std::uint64_t sequence = 0; sequence < kCommits; ++sequence) {
      // The two sequences left out here are put back below as damaged records, so no name is
      // missing from the sequence.
      if (sequence != bad && sequence != bad + 1) commits.push_back(commit_at(sequence));
    }
    seeder().branch(std::nullopt, {}, kCommits, 0, commits, {10});
    if (bad == kCommits) {
      auto branch = open_ok();
      // Stops the test if the open failed, since the next lines use the pointer.
      ASSERT_NE(branch, nullptr);
      EXPECT_EQ(ok(branch->pending_commits()).size(), kCommits);
      EXPECT_EQ(ok(branch->pending_commits()).back(), commit_at(kCommits - 1));
      continue;
    }
    // Two damaged records in a row, each refused for its own reason.
    seeder().group({LocalOperation::put(damaged_name(bad), test::bytes_of("{}")),
                    LocalOperation::put(damaged_name(bad + 1), test::bytes_of("[]"))});
    auto refused = open();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), ErrorKind::Integrity);
    const std::string message(refused.error().message());
    // Both records are damaged, and the later one may be decoded first on another thread. The
    // message must name the earlier record and leave out the later one.
    EXPECT_NE(message.find(damaged_name(bad).text()), std::string::npos) << message;
    EXPECT_EQ(message.find(damaged_name(bad + 1).text()), std::string::npos) << message;
  }
}

TEST_F(OpenTest, AnEmptyOutboxAcceptsAnyClock) {
  // With no outbox record there is no sequence to hold the clock against, so a next commit of 40
  // is accepted. Once all commits are published, a branch is in this state.
  seeder().branch(std::nullopt, {}, 40, 12, {}, {});
  TDB_ASSERT_OK(open());
}

TEST_F(OpenTest, EveryStoredPieceIsVerifiedAndProtectedPiecesMustBeHeld) {
  // A piece whose bytes do not hash to its name.
  seeder().branch(std::nullopt, {}, 0, 0, {}, {});
  // The bytes of seed 2 are stored under the name of seed 1: the length is right, so the digest
  // has to be checked.
  seeder().group({LocalOperation::put(branch_state::piece_name(page_digest(1)), page(2))});
  TDB_ASSERT_ERROR(open(), ErrorKind::Integrity,
                   "local piece bytes disagree with name: " + std::string(page_digest(1).text()));

  // A piece of the wrong length.
  store_ = std::make_shared<MemoryLocalStorage>();
  seeder().branch(std::nullopt, {}, 0, 0, {}, {});
  Bytes short_page = page(1);
  // One byte too few is reported with the same message as a wrong digest.
  short_page.pop_back();
  seeder().group({LocalOperation::put(branch_state::piece_name(page_digest(1)), short_page)});
  TDB_ASSERT_ERROR(open(), ErrorKind::Integrity,
                   "local piece bytes disagree with name: " + std::string(page_digest(1).text()));

  // Among many pieces (verified a batch at a time), the first failing one in
  // name order is the one reported, wherever the batches fall.
  for (const std::uint32_t good : {0u, 127u, 128u, 129u, 300u}) {
    SCOPED_TRACE(good);
    store_ = std::make_shared<MemoryLocalStorage>();
    seeder().branch(std::nullopt, {}, 0, 0, {}, {});
    std::vector<LocalOperation> puts;
    // These sound pieces vary how many pieces there are and where the two faulty ones fall among
    // them in name order.
    for (std::uint32_t seed = 1; seed <= good; ++seed) {
      puts.push_back(LocalOperation::put(branch_state::piece_name(page_digest(seed)), page(seed)));
    }
    // Pieces 5001 and 5002 are both stored with foreign bytes. Which of them comes first depends
    // on their digests and not on their seeds, so the expected one is worked out here.
    const Digest first_bad = std::min(page_digest(5001), page_digest(5002));
    puts.push_back(LocalOperation::put(branch_state::piece_name(page_digest(5001)), page(1)));
    puts.push_back(LocalOperation::put(branch_state::piece_name(page_digest(5002)), page(2)));
    seeder().group(puts);
    TDB_ASSERT_ERROR(open(), ErrorKind::Integrity,
                     "local piece bytes disagree with name: " + std::string(first_bad.text()));
  }

  // An outbox commit whose pieces are not all held: the first missing one
  // in digest order is reported, whichever the protected set meets first.
  const LocalCommit commit =
      page_commit(0, "t1", 0, 6, {{0, 10}, {1, 11}, {2, 12}, {3, 13}, {4, 14}, {5, 15}});
  // Each list gives the pieces that are stored, out of the six the commit needs. With {10, 12, 14}
  // the seeds 11, 13 and 15 are missing; the empty list leaves all six missing.
  const std::vector<std::vector<std::uint32_t>> held_cases = {
      {11, 12, 13, 14, 15}, {10, 12, 14}, {15}, {}};
  for (const std::vector<std::uint32_t>& held : held_cases) {
    std::optional<Digest> first_missing;
    for (std::uint32_t seed = 10; seed <= 15; ++seed) {
      if (std::find(held.begin(), held.end(), seed) != held.end()) continue;
      // Keeps the smallest digest among the missing seeds, because the order of the seeds is not
      // the order of the digests.
      if (!first_missing || page_digest(seed) < *first_missing) first_missing = page_digest(seed);
    }
    // No list holds all six seeds, so first_missing has a value in each round.
    SCOPED_TRACE(first_missing->text());
    store_ = std::make_shared<MemoryLocalStorage>();
    seeder().branch(std::nullopt, {}, 1, 0, {commit}, held);
    TDB_ASSERT_ERROR(open(), ErrorKind::Integrity,
                     "unpublished commit piece is missing: " + std::string(first_missing->text()));
  }
}

TEST_F(OpenTest, UnpublishedPiecesMustFitTheBudget) {
  const LocalCommit commit = page_commit(0, "t1", 0, 3, {{0, 10}, {1, 11}, {2, 12}});
  seeder().branch(std::nullopt, {}, 1, 0, {commit}, {10, 11, 12});
  // The three pieces take 3 * 65536 = 196608 bytes, exactly the budget, so this open passes. It
  // also evicts nothing, so the next open meets the same store.
  TDB_ASSERT_OK(open(options(3)));
  // All three pieces belong to an unpublished commit, so none may be evicted to make room. The
  // kind is BudgetRefused here, whereas an append over the budget gives WriteCapacityExceeded.
  TDB_ASSERT_ERROR(open(options(2)), ErrorKind::BudgetRefused,
                   "unpublished pieces require 196608 bytes, above budget 131072");
}

TEST_F(OpenTest, ResidentPiecesBeyondTheBudgetAreEvictedOldestFirstInOneGroup) {
  // At open, pieces are numbered in name order, so the unprotected pieces
  // with the smallest digest texts go first.
  const std::vector<std::uint32_t> seeds{1, 2, 3, 4, 5, 6};
  std::vector<Digest> by_text;
  for (std::uint32_t seed : seeds) by_text.push_back(page_digest(seed));
  std::sort(by_text.begin(), by_text.end());
  // This piece would be the first to go by order. Letting the commit use it shows that protection
  // comes before age.
  const Digest kept_by_commit = by_text[0];
  std::uint32_t protected_seed = 0;
  // page_commit takes seeds and not digests, so the seed behind the chosen digest is looked up.
  // The digest came from this same list, so one is found.
  for (std::uint32_t seed : seeds) {
    if (page_digest(seed) == kept_by_commit) protected_seed = seed;
  }
  const LocalCommit commit = page_commit(0, "t1", 0, 1, {{0, protected_seed}});
  seeder().branch(std::nullopt, {}, 1, 4, {commit}, seeds);

  auto branch = open(options(3));
  TDB_ASSERT_OK(branch);
  // The clock was seeded with next operation 4, which gives the group its ID. The same group moves
  // that counter to 5 and leaves the commit counter at 1.
  ASSERT_EQ(journal_->group_ids(), Lines{"branch-op-4"});
  // Six pieces against a budget of three means that three must go. by_text[0] is protected, so the
  // next three in order are deleted and 0, 4 and 5 stay.
  const Lines expected{"delete " + branch_state::piece_name(by_text[1]).str(),
                       "delete " + branch_state::piece_name(by_text[2]).str(),
                       "delete " + branch_state::piece_name(by_text[3]).str(), "put branch/clock"};
  EXPECT_EQ(journal_->groups[0].operation_lines(), expected);
  EXPECT_EQ(stored_clock(), (BranchClock{1, 5}));
  EXPECT_EQ((*branch)->resident_piece_digests(),
            (std::set<Digest>{by_text[0], by_text[4], by_text[5]}));
  EXPECT_FALSE(piece_stored(by_text[1]));
  TDB_ASSERT_OK((*branch)->close());

  journal_->clear();
  TDB_ASSERT_OK(open(options(3)));
  EXPECT_TRUE(journal_->groups.empty()) << "the pieces fit now";
}

TEST_F(OpenTest, AnOpenTimeEvictionTheStoreAlreadyHoldsIsRefused) {
  // Two pieces that no commit needs, opened with a budget of one, force an eviction group.
  seeder().branch(std::nullopt, {}, 0, 0, {}, {1, 2});
  // The store will claim to have applied that group before, although both pieces are still there.
  // Accepting the claim would leave the branch believing a piece was gone that the store still
  // holds.
  journal_->report_already_applied = true;
  TDB_ASSERT_ERROR(open(options(1)), ErrorKind::Integrity,
                   "branch eviction receipt has no visible state");
}

}  // namespace
}  // namespace tessoradb::runtime::test_local_branch
