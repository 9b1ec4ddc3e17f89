// Group commits of the file store: one GRP1 record appended and flushed;
// once the container is large and mostly stale, a compaction copy starts
// beside it and follows the appends, and a later commit installs the
// caught-up copy first.
#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "runtime/domain/checked_arithmetic.hpp"
#include "runtime/domain/wire/hashing.hpp"
#include "runtime/platform/unwinding.hpp"
#include "runtime/storage/filesystem_local_store/chunked_read.hpp"
#include "runtime/storage/filesystem_local_store/filesystem_local_storage.hpp"
#include "runtime/storage/filesystem_local_store/fingerprint_beside.hpp"
#include "runtime/storage/filesystem_local_store/storage_error.hpp"
#include "runtime/storage/deferred_store_flushes.hpp"
#include "runtime/storage/group_receipts.hpp"

namespace tessoradb::runtime {
namespace {

using local_store::storage_error;
using platform::IoError;

// Marks the store poisoned when an exception leaves the scope: past the first
// file access, memory and file may disagree after any abnormal exit.
class PoisonOnUnwind {
 public:
  explicit PoisonOnUnwind(bool& poisoned) noexcept : poisoned_(poisoned) {}
  ~PoisonOnUnwind() {
    if (unwinding_.unwinding()) poisoned_ = true;
  }
  PoisonOnUnwind(const PoisonOnUnwind&) = delete;
  PoisonOnUnwind& operator=(const PoisonOnUnwind&) = delete;

 private:
  bool& poisoned_;
  platform::UnwindDetector unwinding_;
};

// Keeps the sizes a compaction adds up from overflowing; not a tuning.
constexpr std::uint64_t kLargestCompactedSize = std::uint64_t{1} << 63;
// Below the threshold, dead bytes past both this and the live state compact
// the container too, as a WAL checkpoint keeps its log near a fixed size: a
// database that rewrites the same pages would otherwise hold as many dead
// page versions as the threshold has room for. Not chosen by a benchmark: a
// quarter of the default threshold, so that a store whose live state is a
// few megabytes carries at most that many dead bytes, while a copy (one
// flush of the live state) starts at most once per 64 MiB written.
constexpr std::uint64_t kDeadBytesBound = std::uint64_t{64} << 20;
// How far the receipt hasher may be behind while a compaction copy runs and
// still take a group: a batch in hand and one being collected. Not chosen by
// a benchmark: what a freeze may then leave the copy to hash itself is a
// millisecond's worth.
constexpr std::uint64_t kMostQueuedBesideCopy = 2 * local_store::ReceiptHasher::kBatchBytes;
// Gives the payload's buffer back to the store when the commit is done with
// it, whatever way it leaves, unless it is larger than is worth holding
// between commits.
class SparePayload {
 public:
  // Not chosen by a benchmark: set by reasoning, to serve the group of a
  // commit of a few dozen 64 KiB pages (branch_append_bench's
  // AppendCommit/16 writes about 1 MiB) while bounding what an idle store
  // keeps.
  static constexpr std::size_t kLimit = std::size_t{4} << 20;
  SparePayload(local_codec::GroupPayload& payload, Bytes& spare) noexcept
      : payload_(payload), spare_(spare) {}
  ~SparePayload() {
    Bytes buffer = std::move(payload_).take_buffer();
    if (buffer.capacity() <= kLimit) spare_ = std::move(buffer);
  }
  SparePayload(const SparePayload&) = delete;
  SparePayload& operator=(const SparePayload&) = delete;

 private:
  local_codec::GroupPayload& payload_;
  Bytes& spare_;
};

// How far past a record the container grows when an append reaches its end.
// A flush that changes the size costs a file-system journal commit, about
// half as much again as one that overwrites in place; a chunk spreads that
// over the appends it holds, bounds what recovery reads of a crashed
// store's tail, and bounds the one slower flush that writes it.
constexpr std::size_t kGrowthChunk = std::size_t{1} << 20;

// The largest record whose append grows the container ahead. Each byte of
// zeros is written again by the append that overwrites it, so growing ahead
// doubles the bytes flushed, whatever the chunk; in return it spares the
// journal commit of every append the chunk holds but the one that writes it.
// That pays for small appends only: a record of at most an eighth of the
// chunk spares at least seven commits for one chunk written. A larger record
// is written once, extending the file by itself; zeros follow again once
// small appends do. Chosen with local_store_bench's GroupCommit beside its
// raw append bound, on disk: 1 MiB groups, each writing a chunk of zeros as
// well, ran at 0.69-0.99x the bound (bytes_over_bound 2.0), and at
// 0.90-1.0x (1.0) once written alone; 1 KiB and 64 KiB groups still grow
// ahead, at 0.9-1.2x. Between those the eighth rests on the reasoning above.
constexpr std::size_t kLargestGrowingRecord = kGrowthChunk / 8;

std::span<const std::uint8_t> growth_zeros() noexcept {
  // Never written: it stays in zero-filled memory the kernel shares.
  static std::uint8_t zeros[kGrowthChunk];
  return {zeros, kGrowthChunk};
}

}  // namespace

Result<bool> FilesystemLocalStorage::commit(const GroupId& group,
                                            std::span<const LocalOperation> operations) {
  auto applied = apply_group(group, operations);
  if (!applied || DeferredStoreFlushes::active()) return applied;
  // A repeated group may still wait for its flush, as may groups before
  // it; one flush covers them all.
  const local_store::StepClock clock(compaction_steps_.own_flush);
  if (auto durable = flusher_->latest(flusher_).wait(); !durable) {
    poisoned_ = true;
    return std::unexpected(std::move(durable.error()));
  }
  return applied;
}

Result<bool> FilesystemLocalStorage::commit_unflushed(const GroupId& group,
                                                      std::span<const LocalOperation> operations) {
  return apply_group(group, operations);
}

LocalCounterSnapshot FilesystemLocalStorage::counters() const {
  LocalCounterSnapshot counters = counters_;
  counters.syncs += flusher_->flushes();
  return counters;
}

Result<bool> FilesystemLocalStorage::apply_group(const GroupId& group,
                                                 std::span<const LocalOperation> operations) {
  if (auto usable = refuse_unusable(); !usable) return std::unexpected(usable.error());
  opened_digests_ = {};
  compaction_steps_ = {};
  auto encoded = group_receipts::encode(group, operations, counters_, std::move(spare_payload_));
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  const local_codec::GroupPayload& payload = *encoded;
  const SparePayload spare(*encoded, spare_payload_);
  // Before anything reads the index or the receipts: installing moves them.
  // A commit that would take the container past what the compaction allows
  // it completes the compaction first; the commits before it give a copy
  // that is behind a short while each. Where the record still fits under
  // the cap, the first such commit, and any while the copy is far behind,
  // lends the copy a bounded share instead and leaves the install to a
  // later one, the rest to the copy's thread.
  bool catch_up_copy = false;
  if (compaction_.active()) {
    const std::uint64_t record = std::min<std::uint64_t>(payload.size(), kLargestCompactedSize) +
                                 local_codec::kRecordHeaderSize;
    // Measured against the smaller of the state before and after this group:
    // a put that shrinks a value lowers the bound at once, and the container
    // that holds the group must be within it.
    const std::uint64_t live = std::min(snapshot_size_, snapshot_size_after(group, operations));
    const bool past_bound = past_container_bound(record, live);
    catch_up_copy = past_bound && install_waits_past_bound(record, live);
    caught_up_past_bound_ = caught_up_past_bound_ || catch_up_copy;
    platform::IoResult<void> advanced;
    if (catch_up_copy) {
      lend_to_compaction(record);
    } else {
      pace_compaction(record, live);
      if (past_bound) {
        advanced = complete_compaction();
      } else if (compaction_.parked()) {
        advanced = advance_compaction(false);
      }
    }
    if (!advanced && poisoned_) {
      return std::unexpected(storage_error(advanced.error(), "group commit"));
    }
  }
  // A flush that failed while the compaction was installed.
  if (auto usable = refuse_unusable(); !usable) return std::unexpected(usable.error());
  if (auto receipt = receipts_.find(group); receipt != receipts_.end()) {
    return group_receipts::repeated(group, receipt->second == group_receipts::fingerprint(payload),
                                    counters_);
  }
  if (auto unhashed = unhashed_receipts_.find(group); unhashed != unhashed_receipts_.end()) {
    auto same = stored_payload_equals(unhashed->second, payload);
    if (!same) {
      poisoned_ = true;
      return std::unexpected(storage_error(same.error(), "group commit"));
    }
    return group_receipts::repeated(group, *same, counters_);
  }

  auto projection = local_index::project_operations(index_, operations);
  if (!projection) return fail(ErrorKind::InternalFailure, "local projected value size overflowed");
  // The touched entries are found once, for the size and for the index
  // update after writing.
  const local_index::Located located = local_index::locate_touched(index_, *projection);
  auto new_snapshot_size = local_index::projected_snapshot_size(
      snapshot_size_, index_, group.text().size(), *projection, located,
      [](const std::optional<local_index::ProjectedParts>& outcome) {
        return outcome ? std::optional<std::uint64_t>(outcome->total) : std::nullopt;
      });
  if (!new_snapshot_size) {
    return std::unexpected(local_store::snapshot_accounting_overflowed());
  }

  // Nothing has been written yet; from here on every failure poisons.
  PoisonOnUnwind poison_on_unwind(poisoned_);
  auto poison = [this](const IoError& error, std::string_view operation) {
    poisoned_ = true;
    return std::unexpected(storage_error(error, operation));
  };

  auto length = container_->size();
  if (!length) return poison(length.error(), "inspect container for group commit");
  if (*length != allocated_) {
    return poison(IoError::other("local container size changed outside the store"),
                  "inspect container for group commit");
  }
  const std::uint64_t offset = end_;
  const auto candidate_size =
      checked_add<std::uint64_t>(offset, local_codec::kRecordHeaderSize + payload.size());
  if (!candidate_size) {
    return poison(IoError::other("local container size overflowed"),
                  "inspect container for group commit");
  }

  bool compact = false;
  if (*candidate_size >= threshold_ || *candidate_size > kDeadBytesBound) {
    const auto compacted_size =
        checked_add<std::uint64_t>(*new_snapshot_size, local_codec::kSnapshotContainerOverhead);
    if (!compacted_size) {
      return poison(local_store::snapshot_size_overflowed(), "inspect container for group commit");
    }
    const std::uint64_t dead =
        *candidate_size > *compacted_size ? *candidate_size - *compacted_size : 0;
    // Compacting at least halves the file, so compactions stay rare as it
    // grows.
    const bool past_threshold = *candidate_size >= threshold_ && dead >= *compacted_size;
    const bool dead_dominates = dead > *compacted_size && dead > kDeadBytesBound;
    compact = *compacted_size < kLargestCompactedSize && (past_threshold || dead_dominates);
  }

  // A payload too large for the hasher's queue is hashed beside its write.
  std::optional<local_store::FingerprintBeside> beside;
  if (payload.size() > local_store::ReceiptHasher::kMostQueuedBytes) beside.emplace(payload);
  if (auto appended = [&] {
        const local_store::StepClock clock(compaction_steps_.own_append);
        return append_group(operations, *projection, located, group, payload, offset,
                            zeros_limit(*new_snapshot_size));
      }();
      !appended) {
    return std::unexpected(appended.error());
  }
  unhashed_receipts_.emplace(group,
                             local_index::Extent{.offset = offset + local_codec::kRecordHeaderSize,
                                                 .length = payload.size()});
  note_recent_group(group);
  last_record_offset_ = offset;
  // The compaction takes the fingerprint from the hasher, or from the
  // container when the hasher did not take or finish it. A group appended
  // while a copy is in flight is needed only by the next copy, so the
  // hasher takes it too, but only while at most two batches' worth wait
  // there; past that, or with the hasher full, the commit takes its own: an
  // appender faster than the hashing would otherwise leave every later copy
  // more to hash itself before it can write its receipts (a copy hashes
  // what the hasher has not started), and outrun each one. A payload larger
  // than the hasher's queue was hashed beside its write.
  const std::uint64_t most_queued =
      compaction_.active() ? kMostQueuedBesideCopy : local_store::ReceiptHasher::kMostQueuedBytes;
  if (beside || finished_copy_ || !receipt_hasher_.submit(group, payload, most_queued)) {
    const local_store::StepClock clock(compaction_steps_.fingerprint);
    const Digest digest = beside ? beside->take() : group_receipts::fingerprint(payload);
    const auto bytes = digest.bytes();
    wire::Sha256 raw;
    std::copy(bytes.begin(), bytes.end(), raw.begin());
    owner_fingerprints_.emplace_back(group, raw);
  }

  group_receipts::count_applied(operations, counters_);
  snapshot_size_ = *new_snapshot_size;
  assert_invariants();
  if (catch_up_copy || compaction_.parked()) follow_compaction();
  // The state now includes the group, so the copy holds it too.
  if (compact) start_compaction();
  return true;
}

std::uint64_t FilesystemLocalStorage::snapshot_size_after(
    const GroupId& group, std::span<const LocalOperation> operations) const {
  auto projection = local_index::project_operations(index_, operations);
  if (!projection) return snapshot_size_;
  const local_index::Located located = local_index::locate_touched(index_, *projection);
  const auto size = local_index::projected_snapshot_size(
      snapshot_size_, index_, group.text().size(), *projection, located,
      [](const std::optional<local_index::ProjectedParts>& outcome) {
        return outcome ? std::optional<std::uint64_t>(outcome->total) : std::nullopt;
      });
  return size ? *size : snapshot_size_;
}

std::uint64_t FilesystemLocalStorage::zeros_limit(std::uint64_t snapshot_size) const noexcept {
  // Zeros written ahead are part of the file: they may not take it past
  // three times its live state plus the threshold, which compaction keeps
  // the records within. Near that, records are written alone.
  constexpr std::uint64_t kLargest = std::uint64_t{1} << 61;
  const std::uint64_t compacted =
      std::min(snapshot_size, kLargest) + local_codec::kSnapshotContainerOverhead;
  return 3 * compacted + std::min(threshold_, kLargest);
}

Result<void> FilesystemLocalStorage::append_group(std::span<const LocalOperation> operations,
                                                  const local_index::Projection& projection,
                                                  const local_index::Located& located,
                                                  const GroupId& group,
                                                  const local_codec::GroupPayload& payload,
                                                  std::uint64_t offset, std::uint64_t zeros_limit) {
  auto poison = [this](const IoError& error) {
    // A partly written record is cut off by the next open's recovery.
    poisoned_ = true;
    return std::unexpected(storage_error(error, "group commit"));
  };
  local_codec::Crc32 crc;
  payload.for_each_run([&crc](std::span<const std::uint8_t> run) {
    crc.update(run);
    return true;
  });
  const auto header =
      local_codec::record_header(local_codec::kGroupTag, payload.size(), crc.value());
  // The size was checked when the group was projected.
  const std::uint64_t record_end = offset + local_codec::kRecordHeaderSize + payload.size();
  std::uint64_t allocated = std::max(allocated_, record_end);
  if (payload.has_encoded_parts()) {
    // Text encoded a slice at a time is written as it comes. Such a record
    // holds a large value, so it never grows the container ahead.
    if (auto written = write_encoded_record(header, payload, offset); !written) {
      return poison(written.error());
    }
  } else if (auto written = write_record(header, payload, offset, record_end, zeros_limit,
                                         allocated);
             !written) {
    return poison(written.error());
  }
  if (allocated > zeros_limit && allocated > record_end) {
    // Zeros written ahead for a larger live state than the group leaves:
    // those past what it allows are cut, as the next open would cut them.
    // Left in place when the cut fails: they hold no record.
    const std::uint64_t kept = std::max(record_end, zeros_limit);
    if (container_->truncate(kept)) allocated = kept;
  }
  // Flushed for the group's ticket: by the first writer that waits, for
  // every record written until then. The compaction copy may follow it
  // before: a copy is installed only once everything is flushed.
  end_ = record_end;
  allocated_ = allocated;
  appended_end_.store(record_end, std::memory_order_release);
  (void)flusher_->issue(flusher_, record_end);

  const std::uint64_t payload_offset = offset + local_codec::kRecordHeaderSize;
  if (local_index::apply_written_projection(index_, projection, operations, group.text().size(),
                                            payload_offset, located)) {
    return {};
  }
  const auto values = local_index::group_value_extents(group.text().size(), operations,
                                                       payload_offset, payload.size());
  auto projected = local_index::project_written(index_, operations, values);
  // The same sums were checked when the group was projected before writing.
  assert(projected.has_value());
  if (!projected) {
    poisoned_ = true;
    return fail(ErrorKind::InternalFailure, "local projected value size overflowed");
  }
  // The outcomes name the projection's names in its order, so the entries
  // found for it still apply.
  local_index::apply_projected_index(index_, std::move(*projected), located);
  return {};
}

platform::IoResult<void> FilesystemLocalStorage::write_record(
    const std::array<std::uint8_t, local_codec::kRecordHeaderSize>& header,
    const local_codec::GroupPayload& payload, std::uint64_t offset, std::uint64_t record_end,
    std::uint64_t zeros_limit, std::uint64_t& allocated) {
  std::vector<std::span<const std::uint8_t>> record;
  record.reserve(2 + payload.parts().size());
  record.emplace_back(header);
  for (const ValuePart& part : payload.parts()) record.push_back(part.bytes);
  const bool grow = record_end > allocated_ && grows_ahead_ &&
                    local_codec::kRecordHeaderSize + payload.size() <= kLargestGrowingRecord &&
                    record_end <= zeros_limit && zeros_limit - record_end >= kGrowthChunk;
  if (grow) {
    // The zeros ride with the record in its write and its flush, so the
    // appends that later overwrite them flush no size change.
    record.emplace_back(growth_zeros());
    allocated = record_end + kGrowthChunk;
  }
  if (auto written = container_->write_gathered_at(offset, record); !written) {
    if (!grow || !written.error().is_storage_full()) return written;
    // Room for the record but not for the zeros must not refuse the group:
    // it is written alone, and whatever part of the zeros went out is cut.
    record.pop_back();
    if (auto alone = container_->write_gathered_at(offset, record); !alone) return alone;
    if (auto cut = container_->truncate(record_end); !cut) return cut;
    allocated = record_end;
  }
  return {};
}

platform::IoResult<void> FilesystemLocalStorage::write_encoded_record(
    const std::array<std::uint8_t, local_codec::kRecordHeaderSize>& header,
    const local_codec::GroupPayload& payload, std::uint64_t offset) {
  // Plain runs are gathered up to the next slice of text, which is written
  // with them before the slice's buffer is filled again.
  std::vector<std::span<const std::uint8_t>> pending{std::span<const std::uint8_t>(header)};
  std::uint64_t at = offset;
  std::uint64_t pending_bytes = header.size();
  platform::IoResult<void> outcome;
  const auto write_pending = [&]() {
    outcome = container_->write_gathered_at(at, pending);
    at += pending_bytes;
    pending.clear();
    pending_bytes = 0;
    return outcome.has_value();
  };
  EncodedSlices slices;
  for (const ValuePart& part : payload.parts()) {
    if (!part.base64) {
      pending.push_back(part.bytes);
      pending_bytes += part.bytes.size();
      continue;
    }
    const bool written = runtime::for_each_run(
        std::span<const ValuePart>(&part, 1), slices, [&](std::span<const std::uint8_t> run) {
          pending.push_back(run);
          pending_bytes += run.size();
          return write_pending();
        });
    if (!written) return outcome;
  }
  if (!pending.empty() && !write_pending()) return outcome;
  return {};
}

platform::IoResult<bool> FilesystemLocalStorage::stored_payload_equals(
    const local_index::Extent& extent, const local_codec::GroupPayload& payload) {
  if (extent.length != payload.size()) return false;
  std::vector<std::uint8_t> buffer;
  std::uint64_t at = extent.offset;
  platform::IoResult<bool> same = true;
  payload.for_each_run([&](std::span<const std::uint8_t> run) {
    std::size_t compared = 0;
    same = local_store::read_in_chunks(*container_, at, run.size(), buffer,
                                       [&](std::span<const std::uint8_t> piece) {
                                         const bool equal = std::memcmp(run.data() + compared,
                                                                        piece.data(),
                                                                        piece.size()) == 0;
                                         compared += piece.size();
                                         return equal;
                                       });
    at += run.size();
    return same.has_value() && *same;
  });
  return same;
}

}  // namespace tessoradb::runtime
