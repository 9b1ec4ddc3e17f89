// The saved index: what recovery learns from the container up to some record
// boundary, kept in a file of its own beside it, so that an open reads that
// file and scans only the records after the boundary instead of the whole
// container, whose size grows with the store's history.
//
// The file is a cache, never the truth: an open trusts it only when its own
// checksum holds and the container still holds, at the offsets it names, the
// very record headers it remembers (the first record's and the last covered
// one's, each with its payload's checksum). A compaction writes a new
// container whose first record differs; an append-only container keeps
// every record it had, so an index written before later appends stays valid
// and only the tail after it is scanned. Anything else (missing, short,
// damaged, written for another container) is ignored and the open scans the
// whole container as it always did. A build that does not know the file
// never reads it.
//
// File: "TESSORADB-LOCAL-INDEX" 0x00 0x01; covered end (u64); the first
// record's 16-byte header; the last covered record's offset (u64) and
// header; then, as LEB128 numbers, the snapshot size, the count of ordered
// groups and the counts of entries, receipts, unhashed receipts, recent
// groups and value digests; the entries ascending by name (bytes shared with
// the previous name, the rest's length and bytes, the extent count and each
// extent's offset and length); the receipts ascending by id (shared, rest,
// the 32 fingerprint bytes); the unhashed receipts ascending by id (shared,
// rest, offset, length); the recent groups oldest first (length, id); the
// digests ascending by offset (offset, length, 32 bytes); last the CRC-32 of
// every byte before it (u32). Fixed integers are big-endian.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "runtime/platform/file_system.hpp"
#include "runtime/storage/filesystem_local_store/container_scan.hpp"
#include "runtime/storage/filesystem_local_store/local_index.hpp"

namespace tessoradb::runtime::local_store {

inline constexpr std::string_view kSavedIndexFileName = "tessoradb_runtime-local-v1.index";
inline constexpr std::string_view kSavedIndexTempFileName = "tessoradb_runtime-local-v1.index.tmp";

using UnhashedReceipts = std::map<GroupId, local_index::Extent>;

// The records an index covers, as the container showed them when it was
// written.
struct SavedIndexAnchor {
  // A record boundary: every record before it is covered.
  std::uint64_t covered_end = local_codec::kHeaderSize;
  // The header of the record at the container's first record offset, and of
  // the last covered record at `last_offset`; zeros when nothing is covered.
  std::array<std::uint8_t, local_codec::kRecordHeaderSize> first_header{};
  std::uint64_t last_offset = 0;
  std::array<std::uint8_t, local_codec::kRecordHeaderSize> last_header{};
  bool operator==(const SavedIndexAnchor&) const = default;
};

// The store's state over the covered records, as recovery would rebuild it.
struct SavedIndexState {
  local_index::Index index;
  local_index::Receipts receipts;
  UnhashedReceipts unhashed;
  std::deque<GroupId> recent_groups;
  std::uint64_t ordered_groups = 0;
  std::uint64_t snapshot_size = 0;
  std::vector<ValueDigest> digests;
};

// The same, borrowed from a store for writing.
struct SavedIndexView {
  const local_index::Index& index;
  const local_index::Receipts& receipts;
  const UnhashedReceipts& unhashed;
  const std::deque<GroupId>& recent_groups;
  std::uint64_t ordered_groups;
  std::uint64_t snapshot_size;
  std::span<const ValueDigest> digests;
};

// The anchor of the records of `container` before `covered_end`, whose last
// record starts at `last_offset` (ignored when `covered_end` is the header's
// end).
platform::IoResult<SavedIndexAnchor> anchor_of(platform::File& container,
                                               std::uint64_t covered_end,
                                               std::uint64_t last_offset);

// Writes the index of `state` for the records `anchor` covers to the root's
// saved index: a temporary file, flushed, then renamed over it. The
// container's records it covers must already be durable. The directory is
// not flushed: whichever file a power cut leaves is checked at open.
platform::IoResult<void> write_saved_index(platform::FileSystem& file_system,
                                           const platform::Path& root,
                                           const SavedIndexAnchor& anchor,
                                           const SavedIndexView& state);

// The saved index of `root` when it is whole and still describes
// `container`, `container_length` bytes long; none when it is missing, stale
// or damaged. Only failures to read the container are returned: a saved
// index that cannot be read is simply not used.
struct LoadedIndex {
  SavedIndexAnchor anchor;
  SavedIndexState state;
};
platform::IoResult<std::optional<LoadedIndex>> load_saved_index(platform::FileSystem& file_system,
                                                                const platform::Path& root,
                                                                platform::File& container,
                                                                std::uint64_t container_length);

// Removes the saved index, if any (its absence is never an error).
void remove_saved_index(platform::FileSystem& file_system, const platform::Path& root) noexcept;

// A container shorter than this is scanned whole at every open, as it costs
// a few milliseconds, and no index is saved for it: the open then also
// checks every record it holds.
inline constexpr std::uint64_t kSavedIndexFloor = std::uint64_t{8} << 20;
// The floor in force (tests lower it).
std::uint64_t saved_index_floor() noexcept;

namespace testing {
// While one lives, stores save their index from `bytes` of container on.
class SavedIndexFloor {
 public:
  explicit SavedIndexFloor(std::uint64_t bytes) noexcept;
  ~SavedIndexFloor();
  SavedIndexFloor(const SavedIndexFloor&) = delete;
  SavedIndexFloor& operator=(const SavedIndexFloor&) = delete;

 private:
  std::uint64_t previous_;
};
}  // namespace testing

}  // namespace tessoradb::runtime::local_store
