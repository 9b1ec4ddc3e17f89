// The file store's side of the saved index: taking it at open, writing it
// at close (or after a long scan), and checking later, a share at a time,
// the records an open took from it without reading them.
//
// Why nothing acknowledged can be lost or silently used: the saved index is
// written only over records already flushed, and trusted only while the
// container still holds the records it remembers at the offsets it names;
// the records after it are recovered as before, so a torn last append is
// still cut and nothing before it is. What the open no longer does is read
// the covered records' bytes for their checksums: that moves here. Until
// the check reaches a record, its values are trusted as a value read after
// a full open is (damage at rest after an open is never seen by a read
// either); once it finds a record damaged, every read of a value in it is
// refused with an integrity error and no compaction starts, since a copy
// would seal the damaged bytes under a fresh checksum. A compaction waits
// for the check to finish first.
#include <algorithm>
#include <string>

#include "runtime/domain/checked_arithmetic.hpp"
#include "runtime/storage/filesystem_local_store/chunked_read.hpp"
#include "runtime/storage/filesystem_local_store/container_scan.hpp"
#include "runtime/storage/filesystem_local_store/filesystem_local_storage.hpp"
#include "runtime/storage/filesystem_local_store/storage_error.hpp"

namespace tessoradb::runtime {

void FilesystemLocalStorage::adopt_saved_index(local_store::LoadedIndex loaded) {
  index_ = std::move(loaded.state.index);
  receipts_ = std::move(loaded.state.receipts);
  unhashed_receipts_ = std::move(loaded.state.unhashed);
  recent_groups_ = std::move(loaded.state.recent_groups);
  ordered_groups_ = loaded.state.ordered_groups;
  snapshot_size_ = loaded.state.snapshot_size;
  saved_index_end_ = loaded.anchor.covered_end;
  trusted_end_ = loaded.anchor.covered_end;
  checked_end_ = local_codec::kHeaderSize;
}

platform::IoResult<void> FilesystemLocalStorage::save_index() {
  // After a compaction the last record is not known until the next append.
  if (end_ < local_store::saved_index_floor()) return {};
  if (end_ > local_codec::kHeaderSize && last_record_offset_ == 0) return {};
  auto anchor = local_store::anchor_of(*container_, end_, last_record_offset_);
  if (!anchor) return std::unexpected(std::move(anchor.error()));
  const local_store::SavedIndexView view{.index = index_,
                                         .receipts = receipts_,
                                         .unhashed = unhashed_receipts_,
                                         .recent_groups = recent_groups_,
                                         .ordered_groups = ordered_groups_,
                                         .snapshot_size = snapshot_size_,
                                         .digests = opened_digests_};
  auto written = local_store::write_saved_index(*file_system_, root_, *anchor, view);
  if (written) saved_index_end_ = end_;
  return written;
}

void FilesystemLocalStorage::save_index_at_close() noexcept {
  // A tail this short costs the next open less than writing the index anew.
  constexpr std::uint64_t kResavedTail = std::uint64_t{4} << 20;
  if (!container_ || poisoned_ || flusher_->failed() || damage_) return;
  if (saved_index_end_ != 0 && end_ < saved_index_end_ + kResavedTail) return;
  try {
    (void)save_index();
  } catch (...) {
    // Short of memory: the next open scans instead.
  }
}

bool FilesystemLocalStorage::in_damaged_record(
    const local_index::IndexedValue& value) const noexcept {
  for (const local_index::Extent& extent : value.extents) {
    for (const local_index::Extent& damaged : damaged_) {
      if (extent.offset < damaged.offset + damaged.length &&
          damaged.offset < extent.offset + extent.length) {
        return true;
      }
    }
  }
  return false;
}

Result<bool> FilesystemLocalStorage::check_stored_records(std::uint64_t most) {
  if (auto usable = refuse_unusable(); !usable) return std::unexpected(usable.error());
  const auto failed = [this](const platform::IoError& error) {
    poisoned_ = true;
    return std::unexpected(local_store::storage_error(error, "read"));
  };
  const auto found_damage = [this](std::uint64_t from, std::uint64_t to) {
    damaged_.push_back({.offset = from, .length = to - from});
    if (!damage_) damage_ = "local container record at offset " + std::to_string(from) + " is damaged";
  };
  std::vector<std::uint8_t> chunk;
  while (checked_end_ < trusted_end_) {
    if (!checking_) {
      std::array<std::uint8_t, local_codec::kRecordHeaderSize> header{};
      if (trusted_end_ - checked_end_ < header.size()) {
        found_damage(checked_end_, trusted_end_);
        checked_end_ = trusted_end_;
        break;
      }
      if (auto got = container_->read_exact(checked_end_, header); !got) return failed(got.error());
      const local_store::RecordHeader record = local_store::read_record_header(header);
      const std::uint64_t length = record.payload_length;
      const auto end = checked_add(checked_end_ + local_codec::kRecordHeaderSize, length);
      if ((!record.is_group && !record.is_snapshot) || (record.is_group && length == 0) || !end ||
          *end > trusted_end_) {
        // Without its header no later record can be found: the rest is
        // damaged as a whole.
        found_damage(checked_end_, trusted_end_);
        checked_end_ = trusted_end_;
        break;
      }
      checking_ = RecordCheck{.payload_offset = checked_end_ + local_codec::kRecordHeaderSize,
                              .payload_length = length,
                              .expected_crc = record.crc,
                              .done = 0,
                              .crc = {}};
    }
    RecordCheck& record = *checking_;
    const std::uint64_t step = std::min(most, record.payload_length - record.done);
    auto read = local_store::read_in_chunks(*container_, record.payload_offset + record.done,
                                            step, chunk, [&](std::span<const std::uint8_t> piece) {
                                              record.crc.update(piece);
                                              return true;
                                            });
    if (!read) return failed(read.error());
    record.done += step;
    most -= step;
    if (record.done < record.payload_length) return false;
    const std::uint64_t record_end = record.payload_offset + record.payload_length;
    if (record.crc.value() != record.expected_crc) {
      found_damage(record.payload_offset - local_codec::kRecordHeaderSize, record_end);
    }
    checked_end_ = record_end;
    checking_.reset();
    if (most == 0 && checked_end_ < trusted_end_) return false;
  }
  return true;
}

bool FilesystemLocalStorage::complete_stored_check() noexcept {
  try {
    auto done = check_stored_records(UINT64_MAX);
    return done && *done && !damage_;
  } catch (...) {
    return false;
  }
}

}  // namespace tessoradb::runtime
