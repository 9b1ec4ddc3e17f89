// The quarantine bookkeeping on its own: which diagnostic records a limit
// drops, which tombstones retire, and the sequence the next one takes.
#include "runtime/branch/local_branch/quarantine_ledger.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "quarantine_fixture.hpp"
#include "support/domain_values.hpp"
#include "support/test_support.hpp"

namespace tessoradb::runtime::local_branch {
namespace {

using test::digest_of_char;
using test::tid;
using test_local_branch::quarantine_record;

// Checks the ledger in memory, without a branch or store. The ledger is filled by adopting loaded
// records and then tombstones, which fixes the next sequence; planning calls then name what should
// go, and adopt or forget calls make the change. The tests compare plans with the state after
// them, and check that sequences and transaction ids stay reserved after the diagnostic records
// are dropped.
std::vector<std::uint64_t> sequences(const std::vector<QuarantineRecord>& records) {
  std::vector<std::uint64_t> out;
  for (const QuarantineRecord& record : records) out.push_back(record.sequence);
  return out;
}

QuarantineTombstone tombstone(std::string_view id, std::uint64_t sequence, char horizon) {
  return {tid(id), sequence, digest_of_char(horizon)};
}

// `count` records with sequences 0..count-1 and no tombstones.
QuarantineLedger ledger(std::uint64_t limit, std::uint64_t count) {
  QuarantineLedger ledger(limit);
  std::vector<QuarantineRecord> records;
  for (std::uint64_t i = 0; i < count; ++i) {
    records.push_back(quarantine_record("t" + std::to_string(i), i));
  }
  ledger.adopt_loaded_records(std::move(records));
  EXPECT_TRUE(ledger.adopt_loaded_tombstones({}).has_value());
  return ledger;
}

// Both plans are taken from the same untouched ledger, so the drops for one more include those of
// the trim. With limit 2 and 0..3 held, the trim names 0 and 1; making room for a new record also
// names 2, leaving 3 and the new 4.
TEST(QuarantineLedger, TheLimitDropsTheOldestRecords) {
  struct Row {
    std::uint64_t limit;
    std::uint64_t held;
    std::vector<std::uint64_t> trimmed;         // at open
    std::vector<std::uint64_t> one_more_drops;  // when another is set aside
    std::vector<std::uint64_t> kept_after;      // once it was
  };
  const Row rows[] = {
      {3, 0, {}, {}, {0}},
      {3, 2, {}, {}, {0, 1, 2}},
      {3, 3, {}, {0}, {1, 2, 3}},
      {2, 4, {0, 1}, {0, 1, 2}, {3, 4}},
      {1, 1, {}, {0}, {1}},
      // Nothing is kept with a limit of 0, the new record included.
      {0, 2, {0, 1}, {0, 1}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "limit " << row.limit << ", held " << row.held);
    QuarantineLedger pieces = ledger(row.limit, row.held);
    EXPECT_EQ(sequences(pieces.plan_trim()), row.trimmed);
    EXPECT_EQ(sequences(pieces.deletions_for_one_more()), row.one_more_drops);
    // Adopting drops the surplus records itself; no trim is applied beforehand.
    pieces.adopt_quarantine(quarantine_record("new", row.held), tombstone("new", row.held, 'a'));
    EXPECT_EQ(sequences(pieces.records()), row.kept_after);
    // The tombstone reserves the id, so this holds even with limit 0, where the record itself is
    // not kept.
    EXPECT_TRUE(pieces.reserves("new"));
    EXPECT_EQ(pieces.next_sequence(), row.held + 1);
#ifndef NDEBUG
    pieces.assert_invariants();
#endif
  }
}

TEST(QuarantineLedger, TheNextSequenceLiesBeyondRecordsAndTombstones) {
  QuarantineLedger ledger(8);
  ledger.adopt_loaded_records({quarantine_record("a", 2)});
  QuarantineTombstones tombstones;
  tombstones.emplace("b", tombstone("b", 7, 'a'));
  TDB_ASSERT_OK(ledger.adopt_loaded_tombstones(tombstones));
  // The tombstone's 7 outranks the record's 2, so the next sequence is 7 + 1.
  EXPECT_EQ(ledger.next_sequence(), 8u);

  QuarantineLedger empty(8);
  empty.adopt_loaded_records({});
  TDB_ASSERT_OK(empty.adopt_loaded_tombstones({}));
  EXPECT_EQ(empty.next_sequence(), 0u);

  QuarantineLedger full(8);
  full.adopt_loaded_records({});
  QuarantineTombstones last;
  // The largest 64-bit value has no successor, so no next sequence could be given out after it.
  last.emplace("c", tombstone("c", std::numeric_limits<std::uint64_t>::max(), 'a'));
  TDB_ASSERT_ERROR(full.adopt_loaded_tombstones(last), ErrorKind::Integrity,
                   "quarantine sequence overflowed");
  EXPECT_TRUE(full.tombstones().empty()) << "a refused load changes nothing";
}

TEST(QuarantineLedger, TombstonesRetireWhenTheirHorizonIsNoLongerRetained) {
  QuarantineLedger ledger(8);
  ledger.adopt_loaded_records({});
  QuarantineTombstones tombstones;
  tombstones.emplace("a", tombstone("a", 0, 'a'));
  tombstones.emplace("b", tombstone("b", 1, 'b'));
  tombstones.emplace("c", tombstone("c", 2, 'a'));
  TDB_ASSERT_OK(ledger.adopt_loaded_tombstones(tombstones));

  // Only horizon 'b' is retained, so "a" and "c", both with horizon 'a', are due. The plan changes
  // nothing, which is why the next one still finds all three.
  const std::vector<QuarantineTombstone> retired = ledger.plan_retirement({digest_of_char('b')});
  EXPECT_EQ(retired,
            (std::vector<QuarantineTombstone>{tombstone("a", 0, 'a'), tombstone("c", 2, 'a')}));
  EXPECT_EQ(ledger.plan_retirement({}).size(), 3u) << "an empty history retains nothing";
  // A tombstone replaced since the plan was made stays.
  const std::vector<QuarantineTombstone> stale{tombstone("b", 1, 'c')};
  // The held tombstone "b" has horizon 'b' while this one has 'c'. A match on the id alone would
  // wrongly remove it and free the id.
  ledger.forget_tombstones(stale);
  ledger.forget_tombstones(retired);
  EXPECT_FALSE(ledger.reserves("a"));
  EXPECT_TRUE(ledger.reserves("b"));
  // Sequence 2 went with "c", yet the next stays 3 while the ledger lives, so a retired number is
  // not handed out twice.
  EXPECT_EQ(ledger.next_sequence(), 3u) << "retiring keeps the sequences used";
}

}  // namespace
}  // namespace tessoradb::runtime::local_branch
