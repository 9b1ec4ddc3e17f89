// The scan that finds the one transaction a WAL sync commits: where it
// starts, which frames qualify, padding, and what it refuses.
#include "runtime/capture/wal_scan.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "runtime/branch/local_branch/local_branch_fixture.hpp"
#include "support/test_support.hpp"
#include "wal_frame_builder.hpp"

namespace tessoradb::runtime::test_capture {
namespace {

using test_local_branch::kPiece;
using test_local_branch::page;

// A log being written in one bracket: bytes appended are recorded as
// written, as the capture records them.
struct Log {
  Bytes bytes;
  // Half-open byte ranges into `bytes`. The scan uses them to tell frames of this bracket from
  // frames that were already in the log.
  WalWrittenRanges written;

  // Passing false for `mark_written` puts bytes in the log that the bracket did not write, such as
  // frames left by earlier transactions. The start offset is taken before the insert, so the
  // recorded range covers exactly the appended bytes.
  void append(const Bytes& more, bool mark_written = true) {
    const std::uint64_t start = bytes.size();
    bytes.insert(bytes.end(), more.begin(), more.end());
    if (mark_written) written.add(start, bytes.size());
  }
  // The result has three outcomes to tell apart: an error when the log is refused, an empty
  // optional when there is no transaction to commit, and a scan otherwise. Tests therefore check
  // `has_value()` twice.
  Result<std::optional<WalScan>> scan(const std::optional<WalBookmark>& bookmark = std::nullopt,
                                      std::uint64_t scanned_end = 0, bool strict = false) const {
    return scan_committed_transaction(bytes, bookmark, scanned_end, written, strict);
  }
};

// Spans have no equality operator, so the page images are copied into owned bytes that can be
// compared by content.
std::map<std::uint64_t, Bytes> copies(
    const std::map<std::uint64_t, std::span<const std::uint8_t>>& pages) {
  std::map<std::uint64_t, Bytes> copied;
  for (const auto& [index, bytes] : pages) copied.emplace(index, Bytes(bytes.begin(), bytes.end()));
  return copied;
}

// The bookmark stops at the commit frame and carries no padding. A caller that wants to skip
// padding passes the earlier scan's `scanned_end` beside it.
WalBookmark bookmark_of(const WalScan& scan) {
  return WalBookmark{scan.header, scan.frame_count, scan.checksum};
}

TEST(WalWrittenRangesTest, MergesOverlappingAndTouchingRangesAndForgetsAtTheHeader) {
  WalWrittenRanges ranges;
  ranges.add(100, 200);
  ranges.add(300, 400);
  ranges.add(200, 250);  // touches the first
  ranges.add(390, 500);  // overlaps the second
  EXPECT_EQ(ranges.ranges(),
            (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{100, 250}, {300, 500}}));
  // Ends are exclusive: 249 is the last byte of the first range, while 250 to 300 is exactly the
  // gap between the two.
  EXPECT_TRUE(ranges.overlaps(249, 260));
  EXPECT_FALSE(ranges.overlaps(250, 300));
  EXPECT_TRUE(ranges.any_end_after(499));
  EXPECT_FALSE(ranges.any_end_after(500));
  // This range bridges the gap and reaches below the first range, so everything collapses into
  // one, from min(50, 100) to max(320, 500).
  ranges.add(50, 320);
  EXPECT_EQ(ranges.ranges(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{50, 500}}));
  // A write at offset 0 starts the log over, so the earlier range 50 to 500 is dropped even though
  // it does not touch the new one.
  ranges.add(0, 32);
  EXPECT_EQ(ranges.ranges(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 32}}));
}

TEST(WalScanTest, FirstTransactionCollectsTheLastImageOfEachPageBelowTheCommitSize) {
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict" : "trust-sqlite");
    WalFrameBuilder wal(strict);
    Log log;
    log.append(wal.header());
    // Page 1 twice, page 2, and page 4 which the commit size (3) cuts off.
    log.append(wal.transaction({{1, page(1)}, {2, page(2)}, {4, page(4)}, {1, page(5)}}, 3));
    auto scan = log.scan(std::nullopt, 0, strict);
    ASSERT_TRUE(scan.has_value()) << scan.error().debug_string();
    ASSERT_TRUE(scan->has_value());
    EXPECT_EQ((*scan)->frame_count, 4u);
    // This is the database size stated by the commit frame, not the number of pages collected,
    // which is two here.
    EXPECT_EQ((*scan)->page_count, 3u);
    EXPECT_EQ((*scan)->scanned_end, frame_offset(4));
    EXPECT_EQ((*scan)->padding_frames, 0u);
    EXPECT_EQ((*scan)->checksum, (WalChecksum{wal.running().first, wal.running().second}));
    // Keys are zero-based, so page 1 has index 0. Its later image, page(5), replaces page(1), and
    // page 4 is left out because it lies beyond the size of 3.
    EXPECT_EQ(copies((*scan)->pages), (std::map<std::uint64_t, Bytes>{{0, page(5)}, {1, page(2)}}));
  }
}

TEST(WalScanTest, ASecondTransactionResumesAfterTheBookmarkAndItsPadding) {
  WalFrameBuilder wal;
  Log log;
  log.append(wal.header());
  const Bytes commit = wal.transaction({{1, page(1)}}, 1);
  log.append(commit);
  log.append(commit);  // two padding copies of the commit frame
  log.append(commit);
  auto first = log.scan();
  ASSERT_TRUE(first.has_value() && first->has_value());
  // The padding copies are left out of `frame_count` but included in `scanned_end`, which lies
  // after three frames.
  EXPECT_EQ((*first)->frame_count, 1u);
  EXPECT_EQ((*first)->padding_frames, 2u);
  EXPECT_EQ((*first)->scanned_end, frame_offset(3));

  // The next bracket writes after the padding; frames before it are old.
  log.written.clear();
  log.append(wal.transaction({{2, page(2)}}, 2));
  auto second = log.scan(bookmark_of(**first), (*first)->scanned_end);
  ASSERT_TRUE(second.has_value()) << second.error().debug_string();
  ASSERT_TRUE(second->has_value());
  // Frames are counted from the start of the log, padding included: one commit, two copies and the
  // new frame make four.
  EXPECT_EQ((*second)->frame_count, 4u);
  // Page 1 belongs to the transaction before the bookmark, so it is not collected again.
  EXPECT_EQ(copies((*second)->pages), (std::map<std::uint64_t, Bytes>{{1, page(2)}}));
  EXPECT_EQ((*second)->page_count, 2u);

  // Without the scanned end the padding copies are recognised as such.
  auto again = log.scan(bookmark_of(**first), 0);
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ((*again)->frame_count, 4u);
}

TEST(WalScanTest, WithoutABookmarkEarlierTransactionsNotWrittenInTheBracketAreSkipped) {
  WalFrameBuilder wal;
  Log log;
  log.append(wal.header(), false);
  log.append(wal.transaction({{1, page(1)}, {2, page(2)}}, 2), false);
  log.append(wal.transaction({{3, page(3)}}, 3));
  auto scan = log.scan();
  ASSERT_TRUE(scan.has_value()) << scan.error().debug_string();
  ASSERT_TRUE(scan->has_value());
  // The two skipped frames still count towards the position in the log, but their pages are not
  // returned.
  EXPECT_EQ((*scan)->frame_count, 3u);
  EXPECT_EQ(copies((*scan)->pages), (std::map<std::uint64_t, Bytes>{{2, page(3)}}));
}

TEST(WalScanTest, NoTransactionWhenNothingCompleteWasWritten) {
  WalFrameBuilder wal;
  Log log;
  log.append(wal.header());
  auto header_only = log.scan();
  ASSERT_TRUE(header_only.has_value());
  EXPECT_FALSE(header_only->has_value());
  // A commit size of 0 marks a frame that does not end a transaction.
  log.append(wal.frame(1, 0, page(1)));
  auto no_commit = log.scan();
  ASSERT_TRUE(no_commit.has_value());
  EXPECT_FALSE(no_commit->has_value()) << "the sync decides that frames without commit are wrong";
}

TEST(WalScanTest, Refusals) {
  struct Case {
    const char* name;
    // Runs after the header has been appended and marked as written, so each case adds just the
    // frames that provoke its refusal.
    std::function<void(Log&, WalFrameBuilder&)> write;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"partial frame",
       [](Log& log, WalFrameBuilder& wal) {
         Bytes frame = wal.frame(1, 0, page(1));
         frame.resize(1000);
         log.append(frame);
       },
       "WAL sync ends with a newly written partial frame"},
      {"bytes after the commit",
       [](Log& log, WalFrameBuilder& wal) {
         log.append(wal.transaction({{1, page(1)}}, 1));
         // These 100 bytes are also less than a frame, but because they follow a commit they get a
         // different message from the partial frame above.
         log.append(Bytes(100, 7));
       },
       "WAL sync ends with bytes after its commit frame"},
      {"two commits",
       [](Log& log, WalFrameBuilder& wal) {
         log.append(wal.transaction({{1, page(1)}}, 1));
         // Unlike a padding copy, which repeats the commit frame before it, this is a different
         // commit in the same bracket.
         log.append(wal.transaction({{2, page(2)}}, 2));
       },
       "one WAL sync contains more than one candidate transaction"},
      {"written after stale",
       [](Log& log, WalFrameBuilder& wal) {
         log.append(wal.frame(1, 0, page(1)), false);
         log.append(wal.frame(2, 2, page(2)));
       },
       "new WAL transaction follows an uncommitted stale frame"},
      {"unwritten after written",
       [](Log& log, WalFrameBuilder& wal) {
         log.append(wal.frame(1, 0, page(1)));
         log.append(wal.frame(2, 2, page(2)), false);
       },
       "new WAL transaction contains an unwritten frame"},
      {"written frame with bad salt",
       [](Log& log, WalFrameBuilder& wal) {
         Bytes frame = wal.frame(1, 1, page(1));
         // Byte 9 falls in the salt fields of the frame header (bytes 8 to 15). The scan below
         // runs with `strict` false, so salts are checked in that mode too.
         frame[9] ^= 1;
         log.append(frame);
       },
       "WAL frame salts do not match its header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WalFrameBuilder wal;
    Log log;
    log.append(wal.header());
    c.write(log, wal);
    TDB_ASSERT_ERROR(log.scan(), ErrorKind::ContractViolation, c.message);
  }
}

TEST(WalScanTest, StrictModeRefusesAFlippedByteThatTrustSqliteAccepts) {
  WalFrameBuilder wal;
  Log log;
  log.append(wal.header());
  Bytes frames = wal.transaction({{1, page(1)}}, 1);
  // Skips the 24-byte frame header to hit page content, leaving the salts and commit size intact
  // so that just the checksum can reveal the change.
  frames[24 + 4000] ^= 0x01;
  log.append(frames);
  TDB_ASSERT_ERROR(log.scan(std::nullopt, 0, true), ErrorKind::ContractViolation,
                   "WAL frame checksum is invalid");
  auto trusted = log.scan(std::nullopt, 0, false);
  ASSERT_TRUE(trusted.has_value() && trusted->has_value());
}

TEST(WalScanTest, AnUnwrittenFrameThatDoesNotParseEndsTheScanQuietly) {
  WalFrameBuilder wal;
  Log log;
  log.append(wal.header());
  const Bytes commit = wal.transaction({{1, page(1)}}, 1);
  log.append(commit);
  auto first = log.scan();
  ASSERT_TRUE(first.has_value() && first->has_value());
  // A stale frame of an older generation after the capture, not written in
  // the next bracket.
  WalFrameBuilder old(false, 99, 98);
  log.written.clear();
  // The frame has a non-zero commit size, yet it is not taken for a transaction. Being unwritten
  // is what makes the mismatch harmless: a written frame with wrong salts is an error, as in the
  // refusals above.
  log.append(old.frame(5, 5, page(5)), false);
  auto next = log.scan(bookmark_of(**first), (*first)->scanned_end);
  ASSERT_TRUE(next.has_value()) << next.error().debug_string();
  EXPECT_FALSE(next->has_value());
}

}  // namespace
}  // namespace tessoradb::runtime::test_capture
