// Finding the one transaction a WAL sync commits: the scan over the
// in-memory log that tells frames this bracket wrote from frames that were
// there before, and the position up to which commits have been captured.
//
// A transaction qualifies only when it starts right after what was captured
// or already present (complete transactions the bracket did not write are
// skipped), every one of its frames was written in the bracket, it ends with
// exactly one commit frame, and nothing written in the bracket follows it
// but byte-identical padding copies of that commit frame or complete frames
// that belong to no commit.
//
// Pure: no state, no I/O.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "runtime/capture/wal_format.hpp"
#include "runtime/domain/bytes.hpp"
#include "runtime/domain/error.hpp"

namespace tessoradb::runtime {

// The position up to which WAL commits have been captured.
struct WalBookmark {
  // The header exactly as it stood when the commit was captured.
  WalHeaderBytes header{};
  // Frames through the captured commit frame.
  std::uint64_t frame_count = 0;
  // After the last frame the capturing scan examined.
  WalChecksum checksum;

  bool operator==(const WalBookmark&) const = default;
};

// The byte ranges [start, end) of the log written in one bracket, sorted and
// merged so that no two overlap or touch.
class WalWrittenRanges {
 public:
  // A write that starts inside the header forgets everything written
  // before: the frames after it belong to a new log generation.
  void add(std::uint64_t start, std::uint64_t end);
  void clear() noexcept { ranges_.clear(); }
  bool empty() const noexcept { return ranges_.empty(); }
  // Whether some range overlaps [start, end).
  bool overlaps(std::uint64_t start, std::uint64_t end) const noexcept;
  // Whether some range ends after `offset`.
  bool any_end_after(std::uint64_t offset) const noexcept {
    return !ranges_.empty() && ranges_.back().second > offset;
  }
  const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges() const noexcept {
    return ranges_;
  }

 private:
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges_;
};

// The newly committed transaction a scan found.
struct WalScan {
  WalHeaderBytes header{};
  // Frames through the commit frame.
  std::uint64_t frame_count = 0;
  // After the last frame read.
  WalChecksum checksum;
  // Page index to the last image of that page in the transaction; only pages
  // below the page count. Views of the scanned log: valid while its bytes
  // stay where and as they are.
  std::map<std::uint64_t, std::span<const std::uint8_t>> pages;
  // Where each of those images stands in the log (the offset of its bytes,
  // past the frame header), in the same order.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> page_offsets;
  // The commit frame's database size in pages.
  std::uint64_t page_count = 0;
  // Just past the commit frame and its padding frames.
  std::uint64_t scanned_end = 0;
  std::uint64_t padding_frames = 0;
};

// Scans `wal` for the transaction the bracket that wrote `written` commits,
// resuming at `bookmark` (and past its padding, up to `scanned_end`) when the
// header is still the bookmark's. None when no qualifying transaction is
// complete. Refusals (contract_violation unless noted): the header's; a
// written frame's own refusal (an unwritten frame that does not parse ends
// the scan instead); a sync that ends in a newly written partial frame; a
// new transaction after an uncommitted stale frame, or holding an unwritten
// frame; more than one candidate transaction in one sync; bytes after the
// commit frame; offsets, ends or counts that overflow (the padding count's
// as internal_failure).
Result<std::optional<WalScan>> scan_committed_transaction(
    std::span<const std::uint8_t> wal, const std::optional<WalBookmark>& bookmark,
    std::uint64_t scanned_end, const WalWrittenRanges& written, bool strict);

}  // namespace tessoradb::runtime
