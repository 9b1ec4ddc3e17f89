/*
 * Works out in memory which quarantine records and tombstones are to go, and drops them once the
 * caller reports back. The planning methods are const and return copies, so a plan stays intact
 * while its group is written and can then be handed to the matching forget method. Loading takes
 * the records before the tombstones, because the next sequence is derived from both. Records stay
 * in ascending sequence order, so the oldest are cut from the front of the vector.
 */
#include "runtime/branch/local_branch/quarantine_ledger.hpp"

#include <algorithm>
#include <cassert>
#include <limits>
#include <optional>
#include <utility>

#include "runtime/branch/branch_errors.hpp"

namespace tessoradb::runtime::local_branch {

void QuarantineLedger::adopt_loaded_records(std::vector<QuarantineRecord> records) {
  records_ = std::move(records);
}

Result<void> QuarantineLedger::adopt_loaded_tombstones(QuarantineTombstones tombstones) {
  // Tombstones keep their sequence after their record is gone, so the next
  // sequence lies beyond both.
  std::optional<std::uint64_t> largest;
  for (const QuarantineRecord& record : records_) {
    largest = std::max(largest.value_or(0), record.sequence);
  }
  for (const auto& [key, tombstone] : tombstones) {
    largest = std::max(largest.value_or(0), tombstone.sequence);
  }
  if (largest == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(branch::quarantine_sequence_overflowed(ErrorKind::Integrity));
  }
  // An empty `largest` means no sequence is in use and numbering starts at 0, while a single entry
  // with sequence 0 gives 1.
  next_sequence_ = largest ? *largest + 1 : 0;
  tombstones_ = std::move(tombstones);
  return {};
}

std::vector<QuarantineRecord> QuarantineLedger::deletions_for_one_more() const {
  if (diagnostic_limit_ == 0) return records_;
  // With the new record there are `size + 1`; those beyond the limit go.
  const std::size_t after = records_.size() + 1;
  // The comparison keeps the unsigned subtraction from wrapping. With a limit of 3, three held
  // records give 4 - 3 = 1 deletion, and two give none.
  const std::size_t excess = after > diagnostic_limit_ ? after - diagnostic_limit_ : 0;
  return {records_.begin(), records_.begin() + static_cast<std::ptrdiff_t>(excess)};
}

void QuarantineLedger::adopt_quarantine(QuarantineRecord record, QuarantineTombstone tombstone) {
  assert(record.sequence == next_sequence_ &&
         next_sequence_ != std::numeric_limits<std::uint64_t>::max());
  // Planned again before the new record is added, so it names the same records `quarantine_replay`
  // deleted in its group, provided the ledger has not changed in between.
  const std::vector<QuarantineRecord> dropped = deletions_for_one_more();
  forget_records(dropped);
  if (diagnostic_limit_ != 0) records_.push_back(std::move(record));
  // The key is copied out first, since the tombstone is moved into the map on the next line.
  std::string key(tombstone.transaction_id.text());
  tombstones_.insert_or_assign(std::move(key), std::move(tombstone));
  ++next_sequence_;
}

std::vector<QuarantineRecord> QuarantineLedger::plan_trim() const {
  // Also keeps the subtraction below from wrapping. Five records under a limit of 2 give an excess
  // of 3, the three oldest.
  if (diagnostic_limit_ >= records_.size()) return {};
  const auto excess = static_cast<std::ptrdiff_t>(records_.size() - diagnostic_limit_);
  return {records_.begin(), records_.begin() + excess};
}

std::vector<QuarantineTombstone> QuarantineLedger::plan_retirement(
    const std::set<Digest>& retained) const {
  std::vector<QuarantineTombstone> retired;
  for (const auto& [key, tombstone] : tombstones_) {
    if (!retained.contains(tombstone.horizon_revision)) retired.push_back(tombstone);
  }
  return retired;
}

void QuarantineLedger::forget_records(std::span<const QuarantineRecord> records) {
  // Sequences are unique among the records, so they alone identify what to erase.
  std::set<std::uint64_t> sequences;
  for (const QuarantineRecord& record : records) sequences.insert(record.sequence);
  std::erase_if(records_, [&](const QuarantineRecord& record) {
    return sequences.contains(record.sequence);
  });
}

void QuarantineLedger::forget_tombstones(std::span<const QuarantineTombstone> tombstones) {
  for (const QuarantineTombstone& tombstone : tombstones) {
    const auto entry = tombstones_.find(tombstone.transaction_id.text());
    // The whole tombstone must match, so one that has since replaced it under the same transaction
    // id stays.
    if (entry != tombstones_.end() && entry->second == tombstone) tombstones_.erase(entry);
  }
}

#ifndef NDEBUG
void QuarantineLedger::assert_invariants() const {
  for (std::size_t i = 0; i < records_.size(); ++i) {
    assert(records_[i].sequence < next_sequence_);
    assert(i == 0 || records_[i - 1].sequence < records_[i].sequence);
  }
  for (const auto& [key, tombstone] : tombstones_) {
    assert(key == tombstone.transaction_id.text());
    assert(tombstone.sequence < next_sequence_);
    (void)key;
  }
}
#endif

}  // namespace tessoradb::runtime::local_branch
