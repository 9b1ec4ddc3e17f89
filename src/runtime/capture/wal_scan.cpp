/*
 * Finds the one transaction that a set of written byte ranges added to the log, and returns the
 * latest image of each page it touched. The ranges are merged as they are added, then the scan
 * asks for every frame it parses before the commit whether it overlaps one. The scan resumes from
 * a bookmark if the header still matches, passes over older transactions, stops at the first
 * commit frame that was written, and then examines what follows it. No value means no complete new
 * transaction was found; an error means the written bytes do not form exactly one.
 */
#include "runtime/capture/wal_scan.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tessoradb::runtime {
namespace {

// Where frame `index` starts, and whether all of it lies within the log.
struct FrameAt {
  std::uint64_t offset = 0;
  bool complete = false;
};

// Only computes positions, so an index past the log is not an error. In a log of 131,152 bytes
// frame 1 ends exactly at the end and is complete, while frame 2 is not.
Result<FrameAt> frame_at(std::span<const std::uint8_t> wal, std::uint64_t index) {
  auto offset = wal_frame_offset(index);
  if (!offset) return std::unexpected(std::move(offset.error()));
  std::uint64_t end = 0;
  if (__builtin_add_overflow(*offset, kWalFrameSize, &end)) {
    return fail(ErrorKind::ContractViolation, "WAL frame end overflowed");
  }
  return FrameAt{*offset, end <= wal.size()};
}

Result<std::uint64_t> next_frame(std::uint64_t index) {
  if (index == UINT64_MAX) return fail(ErrorKind::ContractViolation, "WAL frame count overflowed");
  return index + 1;
}

// Compares header, salts, checksum and page together. Both frames must lie wholly inside the log,
// as memcmp checks no bounds.
bool same_frame(std::span<const std::uint8_t> wal, std::uint64_t a, std::uint64_t b) {
  return std::memcmp(wal.data() + a, wal.data() + b, kWalFrameSize) == 0;
}

}  // namespace

void WalWrittenRanges::add(std::uint64_t start, std::uint64_t end) {
  // A write that touches the 32-byte header starts the log anew, so ranges noted earlier describe
  // bytes of the former log.
  if (start < kWalHeaderSize) ranges_.clear();
  // Ranges are disjoint and sorted, so the new one lands at one place and
  // swallows the neighbours it overlaps or touches.
  auto first =
      std::lower_bound(ranges_.begin(), ranges_.end(), start,
                       [](const auto& range, std::uint64_t at) { return range.second < at; });
  auto last = first;
  // Touching ranges merge as well: with [32, 100) and [200, 300) present, adding [100, 200) leaves
  // the single range [32, 300).
  while (last != ranges_.end() && last->first <= end) {
    start = std::min(start, last->first);
    end = std::max(end, last->second);
    ++last;
  }
  first = ranges_.erase(first, last);
  ranges_.insert(first, {start, end});
}

bool WalWrittenRanges::overlaps(std::uint64_t start, std::uint64_t end) const noexcept {
  // The first range ending after `start` is the only candidate.
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), start,
                             [](std::uint64_t at, const auto& range) { return at < range.second; });
  // Ranges are half-open, so [32, 100) does not overlap a frame starting at 100.
  return it != ranges_.end() && it->first < end;
}

Result<std::optional<WalScan>> scan_committed_transaction(
    std::span<const std::uint8_t> wal, const std::optional<WalBookmark>& bookmark,
    std::uint64_t scanned_end, const WalWrittenRanges& written, bool strict) {
  auto header = parse_wal_header(wal, strict);
  if (!header) return std::unexpected(std::move(header.error()));
  WalChecksum running = header->checksum;

  // Where to start: after the captured commit (and its padding) while the
  // log is still the bookmark's generation, else at frame 0.
  std::uint64_t index = 0;
  std::optional<std::uint64_t> reference;
  // All 32 header bytes must match, salts included, so a restarted log is read from frame 0 with
  // the header's checksum as seed. The same happens when the log is now shorter than the
  // bookmarked commit.
  if (bookmark && bookmark->header == header->bytes) {
    auto committed_end = wal_frame_offset(bookmark->frame_count);
    if (!committed_end) return std::unexpected(std::move(committed_end.error()));
    if (*committed_end <= wal.size()) {
      index = bookmark->frame_count;
      running = bookmark->checksum;
      if (bookmark->frame_count > 0) reference = *committed_end - kWalFrameSize;
      // Resuming further on needs a frame boundary between the bookmarked commit and the log's
      // end. With three committed frames and a scanned end of 327,832, the scan starts at frame 5.
      // The first comparison also keeps the subtraction from wrapping.
      if (scanned_end >= *committed_end && scanned_end <= wal.size() &&
          (scanned_end - kWalHeaderSize) % kWalFrameSize == 0) {
        index = (scanned_end - kWalHeaderSize) / kWalFrameSize;
      }
    }
  }

  // Walk to the commit frame of the written transaction. Pages are kept as
  // the offsets of their latest image and copied once at the end.
  std::map<std::uint64_t, std::uint64_t> pages;
  bool previous_written = false;
  bool previous_unwritten = false;
  std::uint64_t commit_index = 0;
  std::uint64_t commit_offset = 0;
  std::uint64_t page_count = 0;
  for (;;) {
    auto at = frame_at(wal, index);
    if (!at) return std::unexpected(std::move(at.error()));
    const std::uint64_t offset = at->offset;
    if (!at->complete) {
      if (written.any_end_after(offset)) {
        return fail(ErrorKind::ContractViolation,
                    "WAL sync ends with a newly written partial frame");
      }
      return std::nullopt;
    }
    // A copy of the last commit frame is padding, and is skipped only between transactions. The
    // running checksum stays as it is: the copy repeats the commit's stored pair, so a strict
    // parse would not accept it as the next link in the chain.
    if (reference && pages.empty() && same_frame(wal, offset, *reference)) {
      auto next = next_frame(index);
      if (!next) return std::unexpected(std::move(next.error()));
      index = *next;
      continue;
    }
    const bool is_written = written.overlaps(offset, offset + kWalFrameSize);
    auto frame = parse_wal_frame(wal.subspan(offset, kWalFrameSize), *header, running, strict);
    if (!frame) {
      // An invalid frame that was not written is taken as the end of the usable log, such as
      // leftovers with other salts. An invalid frame that was written is an error.
      if (is_written) return std::unexpected(std::move(frame.error()));
      return std::nullopt;
    }
    // These two checks require a transaction's frames to be all written or all unwritten. Both
    // flags are false at its first frame, so a new transaction may differ from the one before it.
    if (is_written && previous_unwritten) {
      return fail(ErrorKind::ContractViolation,
                  "new WAL transaction follows an uncommitted stale frame");
    }
    if (!is_written && previous_written) {
      return fail(ErrorKind::ContractViolation, "new WAL transaction contains an unwritten frame");
    }
    // A later frame for the same page replaces the earlier offset. If frames 2 and 4 both hold
    // page 7, key 6 ends up at 262,296, the page inside frame 4.
    pages[std::uint64_t{frame->page_number} - 1] = offset + kWalFrameHeaderSize;
    running = frame->checksum;
    previous_written = is_written;
    previous_unwritten = !is_written;
    auto next = next_frame(index);
    if (!next) return std::unexpected(std::move(next.error()));
    if (frame->commit_size == 0) {
      index = *next;
      continue;
    }
    if (!is_written) {
      // A transaction that was in the log before the bracket.
      pages.clear();
      // Padding after this older commit is then recognised by the same comparison at the top of
      // the loop.
      reference = offset;
      previous_written = false;
      previous_unwritten = false;
      index = *next;
      continue;
    }
    commit_index = index;
    commit_offset = offset;
    page_count = frame->commit_size;
    break;
  }

  // After the commit frame: padding copies of it, frames of no commit, and
  // nothing else written in the bracket.
  std::uint64_t padding = 0;
  std::uint64_t examined_end = commit_index + 1;
  for (std::uint64_t j = commit_index + 1;;) {
    auto at = frame_at(wal, j);
    if (!at) return std::unexpected(std::move(at.error()));
    const std::uint64_t offset = at->offset;
    if (!at->complete) {
      if (written.any_end_after(offset)) {
        return fail(ErrorKind::ContractViolation,
                    "WAL sync ends with bytes after its commit frame");
      }
      break;
    }
    if (same_frame(wal, offset, commit_offset)) {
      if (padding == UINT64_MAX) {
        return fail(ErrorKind::InternalFailure, "WAL padding count overflowed");
      }
      ++padding;
      // Only padding moves this end forward. With the commit at frame 4 and copies at 5 and 6, it
      // reaches 7, so the scanned end becomes 458,952 while the frame count stays 5.
      auto examined = next_frame(examined_end);
      if (!examined) return std::unexpected(std::move(examined.error()));
      examined_end = *examined;
    } else {
      auto frame = parse_wal_frame(wal.subspan(offset, kWalFrameSize), *header, running, strict);
      // The first frame that does not parse ends the tail without failing the scan, because the
      // commit has already been found.
      if (!frame) break;
      if (frame->commit_size != 0) {
        return fail(ErrorKind::ContractViolation,
                    "one WAL sync contains more than one candidate transaction");
      }
      running = frame->checksum;
    }
    auto next = next_frame(j);
    if (!next) return std::unexpected(std::move(next.error()));
    j = *next;
  }

  auto scanned = wal_frame_offset(examined_end);
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  WalScan scan;
  scan.header = header->bytes;
  scan.frame_count = commit_index + 1;
  scan.checksum = running;
  scan.page_count = page_count;
  scan.scanned_end = *scanned;
  scan.padding_frames = padding;
  for (const auto& [page_index, offset] : pages) {
    // Pages beyond the committed database size are dropped. With a size of 10, page number 11 has
    // index 10 and is left out. The map is sorted, so everything after it is out of range too.
    if (page_index >= page_count) break;
    scan.pages.emplace_hint(scan.pages.end(), page_index, wal.subspan(offset, kWalPageSize));
    scan.page_offsets.emplace_back(page_index, offset);
  }
  return scan;
}

}  // namespace tessoradb::runtime
