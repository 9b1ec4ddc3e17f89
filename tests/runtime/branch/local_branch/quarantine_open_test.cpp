// Opening over quarantine records and tombstones: loading and checking them,
// the one-time tombstone migration of an older branch, and the trim to the
// limit.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quarantine_fixture.hpp"

namespace tessoradb::runtime::test_local_branch {
namespace {

using Lines = std::vector<std::string>;

// Each test seeds a store with raw records, opens a branch over it and checks both the loaded
// state and the groups the open wrote. An open loads and checks everything first, then writes the
// missing tombstones together with the marker, and last trims records over the limit. The journal
// is cleared between seeding and opening where a test counts groups, and a new memory store is put
// in place wherever a case must start from nothing.
class QuarantineOpenTest : public QuarantineTest {};

TEST_F(QuarantineOpenTest, RecordsAndTombstonesLoadWithTheSequenceAfterBoth) {
  const QuarantineRecord a = quarantine_record("a", 2);
  const QuarantineRecord b = quarantine_record("b", 7, "ReplayNoWrite");
  // "z" lost its record long ago; its tombstone still holds sequence 12.
  seed(std::nullopt, {b, a},
       {tombstone("a", 2, revision('r')), tombstone("b", 7, revision('r')),
        tombstone("z", 12, revision('q'))});
  auto branch = open_ok();
  ASSERT_TRUE(branch);
  // Seeded as b, a, they come back in ascending sequence.
  EXPECT_EQ(ok(branch->quarantines()), (std::vector<QuarantineRecord>{a, b}));
  EXPECT_EQ(Peer::tombstones(*branch).back(), tombstone("z", 12, revision('q')));
  // The tombstone of "z" holds the highest sequence, 12, although the highest record is 7.
  // Counting from records alone would give 8 and later run into 12 again.
  EXPECT_EQ(Peer::next_quarantine_sequence(*branch), 13u);
  EXPECT_EQ(ok(branch->status()).quarantine_tombstone_count, 3u);
  EXPECT_TRUE(ok(branch->pristine())) << "quarantines do not make a branch unpristine";

  store_ = std::make_shared<MemoryLocalStorage>();
  seed(std::nullopt, {}, {});
  auto empty = open_ok();
  ASSERT_TRUE(empty);
  EXPECT_EQ(Peer::next_quarantine_sequence(*empty), 0u);
}

TEST_F(QuarantineOpenTest, InconsistentRecordsRefuseTheOpen) {
  const QuarantineRecord t1 = quarantine_record("t1", 3);
  // This is 2^63 - 1, or 9223372036854775807, the number the last two messages spell out.
  constexpr std::uint64_t kLimit = (std::uint64_t{1} << 63) - 1;
  struct Row {
    const char* what;
    std::vector<LocalOperation> records;
    std::string message;
  };
  // Each row adds its records to an otherwise valid branch, so its message can come only from
  // them. The rows cover names that do not parse, bytes that do not decode, names that disagree
  // with their contents, a sequence used twice, a bad marker and sequences with no successor.
  const Row rows[] = {
      {"record name",
       {Seeder::put("branch/quarantine/x.json", test::bytes_of("{}"))},
       "invalid wire record: invalid quarantine record name: branch/quarantine/x.json"},
      {"record bytes",
       {Seeder::put(quarantine_name("t1", 3), test::bytes_of("{}"))},
       quarantine_name("t1", 3) +
           ": invalid wire record: quarantine record has an invalid object shape"},
      {"record under another sequence",
       {Seeder::put(quarantine_name("t1", 4), rebase::encode_quarantine(t1).value())},
       "quarantine record name disagrees with its contents"},
      {"record under another transaction",
       {Seeder::put(quarantine_name("t2", 3), rebase::encode_quarantine(t1).value())},
       "quarantine record name disagrees with its contents"},
      {"repeated sequence",
       {put_quarantine(t1), put_quarantine(quarantine_record("t2", 3))},
       "quarantine repeats a sequence"},
      {"tombstone name",
       {Seeder::put("branch/quarantine-tombstone/7431", test::bytes_of("{}"))},
       "invalid wire record: invalid quarantine tombstone name: branch/quarantine-tombstone/7431"},
      {"tombstone bytes",
       {Seeder::put(tombstone_name("t1"), test::bytes_of("[]"))},
       tombstone_name("t1") + ": invalid wire record: quarantine tombstone must be an object"},
      {"tombstone under another transaction",
       {Seeder::put(
           tombstone_name("t2"),
           branch_state::encode_quarantine_tombstone(tombstone("t1", 3, revision('r'))).value())},
       "quarantine tombstone name disagrees with its contents"},
      {"marker with a line break",
       {Seeder::put("branch/quarantine-tombstones-v1", test::bytes_of("1\n"))},
       "quarantine tombstone marker is invalid"},
      {"empty marker",
       {Seeder::put("branch/quarantine-tombstones-v1", {})},
       "quarantine tombstone marker is invalid"},
      // No quarantine could follow a sequence at the wire limit.
      {"record sequence at the limit",
       {put_quarantine(quarantine_record("t1", kLimit))},
       quarantine_name("t1", kLimit) + ": sequence 9223372036854775807 is at its limit"},
      {"tombstone sequence at the limit",
       {put_tombstone(tombstone("t1", kLimit, revision('r')))},
       tombstone_name("t1") + ": sequence 9223372036854775807 is at its limit"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    store_ = std::make_shared<MemoryLocalStorage>();
    // The seed has a base and the marker, so no migration is due. The two marker rows then
    // overwrite that marker under the same name.
    seed(revision('r'), {}, {});
    seeder().group(row.records);
    journal_->clear();
    // Read after the clear, so that the check below counts only the close made by the refused
    // open.
    const std::size_t closes = journal_->closes;
    TDB_ASSERT_ERROR(open(), ErrorKind::Integrity, row.message);
    EXPECT_TRUE(journal_->groups.empty());
    EXPECT_EQ(journal_->closes, closes + 1) << "a refused open closes its store";
  }
}

// The seeded clock has next operation 8, which names the group branch-op-8 and leaves 9 stored.
// Tombstones, marker and clock share that group, so the marker cannot be stored without the
// tombstones it vouches for. The new tombstone for t1 takes the base revision 'r' as its horizon.
TEST_F(QuarantineOpenTest, AnOlderBranchGetsItsTombstonesOnceInOneGroup) {
  // t2 already has a tombstone against another revision; it keeps it.
  seed(revision('r'), {quarantine_record("t1", 0), quarantine_record("t2", 3)},
       {tombstone("t2", 3, revision('x'))}, /*migrated=*/false, {0, 8});
  auto branch = open();
  TDB_ASSERT_OK(branch);
  ASSERT_EQ(journal_->group_ids(), Lines{"branch-op-8"});
  EXPECT_EQ(last_group().operation_lines(),
            (Lines{"put " + tombstone_name("t1"), "put " + tombstone_name("t2"),
                   "put branch/quarantine-tombstones-v1", "put branch/clock"}));
  EXPECT_EQ(stored("branch/quarantine-tombstones-v1"), test::bytes_of("1"));
  EXPECT_EQ(stored_clock(), (BranchClock{0, 9}));
  const std::vector<QuarantineTombstone> expected{tombstone("t1", 0, revision('r')),
                                                  tombstone("t2", 3, revision('x'))};
  EXPECT_EQ(Peer::tombstones(**branch), expected);
  TDB_ASSERT_OK((*branch)->close());

  journal_->clear();
  auto again = open();
  TDB_ASSERT_OK(again);
  EXPECT_TRUE(journal_->groups.empty()) << "the second open only reads the marker";
  EXPECT_EQ(Peer::tombstones(**again), expected);
}

// A tombstone needs a horizon, and the migration takes it from the base. Without records there is
// nothing to date, so a branch without a base just gets its marker; with one record and no base
// the open is refused before it writes.
TEST_F(QuarantineOpenTest, TheMigrationNeedsABaseOnlyWhenThereIsHistory) {
  seed(std::nullopt, {}, {}, /*migrated=*/false);
  TDB_ASSERT_OK(open());
  ASSERT_EQ(journal_->group_ids(), Lines{"branch-op-0"});
  EXPECT_EQ(last_group().operation_lines(),
            (Lines{"put branch/quarantine-tombstones-v1", "put branch/clock"}));

  store_ = std::make_shared<MemoryLocalStorage>();
  seed(std::nullopt, {quarantine_record("t1", 0)}, {}, /*migrated=*/false);
  journal_->clear();
  TDB_ASSERT_ERROR(open(), ErrorKind::Integrity, "quarantine history has no remote base");
  EXPECT_TRUE(journal_->groups.empty());

  store_ = std::make_shared<MemoryLocalStorage>();
  seed(revision('r'), {quarantine_record("t1", 0)}, {}, /*migrated=*/false);
  // The commit now reports the group as applied earlier, although the open found no marker. The
  // two contradict each other, so the open fails instead of going on with tombstones it cannot
  // see.
  journal_->report_already_applied = true;
  TDB_ASSERT_ERROR(open(), ErrorKind::Integrity,
                   "quarantine tombstone migration has no visible state");
}

TEST_F(QuarantineOpenTest, TheMigrationAndTheTrimWaitUntilEveryCheckHasPassed) {
  // Both are due (no marker, four records over a limit of two); a later
  // check refuses the open, which must then have written neither.
  const ReplayItem queued = replay_item("t9", 0);
  const Recipe queued_recipes[] = {queued.recipe};
  struct Row {
    const char* what;
    std::vector<LocalOperation> damage;
    ErrorKind kind;
    std::string message;
    std::uint64_t budget_pieces = 64;
  };
  // The first row stores the bytes of page 2 under the digest of page 1. The second has a queue
  // record but no rebase state. The third has one unpublished piece of 65536 bytes against a
  // budget of 0; its clock counts past commit 0 and keeps operation 5.
  const Row rows[] = {
      {"piece bytes",
       {LocalOperation::put(branch_state::piece_name(page_digest(1)), page(2))},
       ErrorKind::Integrity,
       "local piece bytes disagree with name: " + std::string(page_digest(1).text())},
      {"queue without state",
       {Seeder::put(queue_name(queued), wire_records::encode_recipes(queued_recipes).value())},
       ErrorKind::Integrity,
       "replay queue exists without rebase state"},
      {"unpublished pieces over budget",
       {Seeder::clock(1, 5), Seeder::outbox(page_commit(0, "t8", 0, 1, {{0, 1}})),
        Seeder::piece(1)},
       ErrorKind::BudgetRefused,
       "unpublished pieces require 65536 bytes, above budget 0",
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    store_ = std::make_shared<MemoryLocalStorage>();
    seed(revision('r'),
         {quarantine_record("t0", 0), quarantine_record("t1", 1), quarantine_record("t2", 2),
          quarantine_record("t3", 3)},
         {}, /*migrated=*/false, {0, 5});
    seeder().group(row.damage);
    // Taken after the damage is added, so that the comparison at the end shows only what the open
    // changed.
    const auto before = store_contents();
    journal_->clear();
    BranchOpenOptions opts = limited(2);
    // The minimum goes down to 0 as well, so that the last row is really measured against a budget
    // of 0.
    opts.minimum_local_budget_bytes = 0;
    opts.local_budget_bytes = row.budget_pieces * kPiece;
    TDB_ASSERT_ERROR(open(opts), row.kind, row.message);
    EXPECT_TRUE(journal_->applied_group_ids().empty());
    EXPECT_EQ(store_contents(), before);
  }
}

TEST_F(QuarantineOpenTest, RecordsBeyondTheLimitAreTrimmedAfterTheMigration) {
  seed(revision('r'),
       {quarantine_record("t0", 0), quarantine_record("t1", 1), quarantine_record("t2", 2),
        quarantine_record("t3", 3)},
       {}, /*migrated=*/false, {0, 5});
  auto branch = open(limited(2));
  TDB_ASSERT_OK(branch);
  // The migration takes operation 5 and the trim operation 6, as separate groups. All four records
  // therefore have their tombstones before the two oldest are deleted, and their ids stay
  // reserved.
  ASSERT_EQ(journal_->group_ids(), (Lines{"branch-op-5", "branch-op-6"}));
  EXPECT_EQ(journal_->groups[1].operation_lines(),
            (Lines{"delete " + quarantine_name("t0", 0), "delete " + quarantine_name("t1", 1),
                   "put branch/clock"}));
  const auto kept = ok((*branch)->quarantines());
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept.front().sequence, 2u);
  EXPECT_EQ(Peer::tombstones(**branch).size(), 4u) << "trimming keeps every tombstone";
  // The highest sequence is still 3, so the trim does not move the next one.
  EXPECT_EQ(Peer::next_quarantine_sequence(**branch), 4u);
  TDB_ASSERT_OK((*branch)->close());

  journal_->clear();
  TDB_ASSERT_OK(open(limited(2)));
  // The marker is present and two records fit a limit of two, so neither step has anything to
  // write.
  EXPECT_TRUE(journal_->groups.empty());
}

}  // namespace
}  // namespace tessoradb::runtime::test_local_branch
