// `QuarantineLedger`: the replays the branch set aside for good. Each keeps a
// diagnostic record (what was lost and why; at most `diagnostic_limit` of
// them, the oldest dropped first) and a tombstone that reserves its
// transaction id until the remote revision it was set aside against leaves
// the retained history. Bookkeeping only, no I/O: the branch plans from it,
// writes one group, and only then reports here what the store applied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/branch/branch_state.hpp"
#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/sync/rebase/quarantine_record.hpp"

namespace tessoradb::runtime::local_branch {

// Keyed by transaction identifier text.
using QuarantineTombstones = std::map<std::string, QuarantineTombstone, std::less<>>;

class QuarantineLedger {
 public:
  explicit QuarantineLedger(std::uint64_t diagnostic_limit = 0) noexcept
      : diagnostic_limit_(diagnostic_limit) {}

  std::uint64_t diagnostic_limit() const noexcept { return diagnostic_limit_; }
  // Sequence order.
  const std::vector<QuarantineRecord>& records() const noexcept { return records_; }
  const QuarantineTombstones& tombstones() const noexcept { return tombstones_; }
  // Whether a tombstone keeps `transaction_id` from being used again.
  bool reserves(std::string_view transaction_id) const {
    return tombstones_.contains(transaction_id);
  }
  // One more than the largest sequence a record or tombstone uses.
  std::uint64_t next_sequence() const noexcept { return next_sequence_; }

  // Open: the records as loaded, in sequence order, then the tombstones.
  // Taking the tombstones fixes the next sequence:
  // `branch::quarantine_sequence_overflowed` (integrity_error) when
  // 2^64 - 1 is in use (nothing changes then).
  void adopt_loaded_records(std::vector<QuarantineRecord> records);
  Result<void> adopt_loaded_tombstones(QuarantineTombstones tombstones);

  // The records to delete when one more is set aside: those beyond the
  // limit, oldest first; with a limit of 0 every record, the new one not
  // being kept at all.
  std::vector<QuarantineRecord> deletions_for_one_more() const;
  // After the group applied: the record is kept (within the limit), its
  // tombstone reserves the transaction, and the next sequence follows it.
  void adopt_quarantine(QuarantineRecord record, QuarantineTombstone tombstone);

  // The oldest records beyond the limit.
  std::vector<QuarantineRecord> plan_trim() const;
  // The tombstones whose horizon revision is not retained.
  std::vector<QuarantineTombstone> plan_retirement(const std::set<Digest>& retained) const;
  // After the group that deleted them applied.
  void forget_records(std::span<const QuarantineRecord> records);
  void forget_tombstones(std::span<const QuarantineTombstone> tombstones);

#ifndef NDEBUG
  void assert_invariants() const;
#endif

 private:
  std::uint64_t diagnostic_limit_;
  // Invariant: sequences strictly ascending; every record and tombstone
  // sequence is below `next_sequence_`; each tombstone is keyed by its own
  // transaction id.
  std::vector<QuarantineRecord> records_;
  QuarantineTombstones tombstones_;
  // Not stored: derived at open.
  std::uint64_t next_sequence_ = 0;
};

}  // namespace tessoradb::runtime::local_branch
