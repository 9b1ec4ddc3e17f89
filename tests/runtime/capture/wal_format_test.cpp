// The WAL format as the capture reads it: SQLite's checksums in both byte
// orders, and the header and frame refusals in their order.
#include "runtime/capture/wal_format.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.hpp"
#include "wal_frame_builder.hpp"

namespace tessoradb::runtime::test_capture {
namespace {

// Fills a page with one value, then overwrites every 97th byte with the low byte of its index (0,
// 97, 194, then 291 as 35). Because 97 is odd, the marks fall on each of the eight byte positions
// of a checksum step, so swapped bytes or words change the sum.
Bytes page_of(std::uint8_t fill) {
  Bytes bytes(kPage, fill);
  for (std::size_t i = 0; i < bytes.size(); i += 97) bytes[i] = static_cast<std::uint8_t>(i);
  return bytes;
}

TEST(WalFormatTest, ChecksumsAgreeWithSqlitesAlgorithmInBothByteOrders) {
  for (bool big_endian : {false, true}) {
    SCOPED_TRACE(big_endian ? "big-endian" : "little-endian");
    WalFrameBuilder wal(big_endian);
    auto header = parse_wal_header(wal.header(), true);
    ASSERT_TRUE(header.has_value()) << header.error().debug_string();
    EXPECT_EQ(header->big_endian, big_endian);
    // The chain starts from the header's checksum, just as the builder's running pair carries on
    // from its header.
    WalChecksum running = header->checksum;
    for (std::uint32_t number : {1u, 2u, 7u}) {
      // Each call advances the builder's running checksum, so build a frame once per parse. Only
      // page 7, the last, is a commit frame.
      const Bytes frame =
          wal.frame(number, number == 7 ? 7 : 0, page_of(static_cast<std::uint8_t>(number)));
      auto parsed = parse_wal_frame(frame, *header, running, true);
      ASSERT_TRUE(parsed.has_value()) << parsed.error().debug_string();
      EXPECT_EQ(parsed->page_number, number);
      EXPECT_EQ(parsed->commit_size, number == 7 ? 7u : 0u);
      EXPECT_EQ(parsed->checksum, (WalChecksum{wal.running().first, wal.running().second}));
      EXPECT_TRUE(std::equal(parsed->page.begin(), parsed->page.end(),
                             page_of(static_cast<std::uint8_t>(number)).begin()));
      running = parsed->checksum;
    }
  }
}

TEST(WalFormatTest, HeaderRefusalsInOrder) {
  const Bytes good = WalFrameBuilder().header();
  struct Case {
    const char* name;
    std::size_t at;
    std::uint8_t value;
    bool strict;
    std::string message;
  };
  // Each case overwrites one byte of a valid header. The integers are stored high byte first, so
  // 0x10 at byte 10 turns the page size 0x00010000 into 0x00011000, or 69,632. A changed salt
  // shows only through the checksum, which covers the first 24 bytes.
  const Case cases[] = {
      {"magic", 3, 0x84, false, "WAL header has an unrecognized magic number"},
      {"version", 7, 0x00, false, "WAL header has an unsupported format version"},
      {"page size", 10, 0x10, false, "WAL header does not use 65,536-byte pages"},
      {"checksum, strict", 27, 0x00, true, "WAL header checksum is invalid"},
      {"salt, strict", 17, 0xee, true, "WAL header checksum is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = good;
    bytes[c.at] = c.value;
    TDB_ASSERT_ERROR(parse_wal_header(bytes, c.strict), ErrorKind::ContractViolation, c.message);
  }
  // Trust-sqlite does not look at the checksum.
  Bytes tampered = good;
  tampered[27] ^= 0xff;
  TDB_ASSERT_OK(parse_wal_header(tampered, false));
  // One byte short. Zero bytes hold no valid magic either, so this message shows that the length
  // is checked first.
  TDB_ASSERT_ERROR(parse_wal_header(Bytes(31), false), ErrorKind::ContractViolation,
                   "WAL header is incomplete");
}

TEST(WalFormatTest, FrameRefusalsInOrder) {
  WalFrameBuilder wal;
  const WalHeader header = parse_wal_header(wal.header(), true).value();
  // The only frame built here, so the builder's running pair remains this frame's checksum for the
  // comparison further down.
  const Bytes frame = wal.frame(3, 0, page_of(3));

  Bytes no_page = frame;
  no_page[3] = 0;
  no_page[8] ^= 1;  // a salt too: the page number is refused first
  TDB_ASSERT_ERROR(parse_wal_frame(no_page, header, header.checksum, false),
                   ErrorKind::ContractViolation, "WAL frame page number must be positive");

  Bytes wrong_salt = frame;
  // Low byte of the second salt. The frame checksum skips the salts, so they need a check of their
  // own, made here with strict off.
  wrong_salt[15] ^= 1;
  TDB_ASSERT_ERROR(parse_wal_frame(wrong_salt, header, header.checksum, false),
                   ErrorKind::ContractViolation, "WAL frame salts do not match its header");

  Bytes flipped = frame;
  // Byte 1000 of the page, past the 24-byte frame header; the stored checksum at bytes 16 to 23
  // stays intact.
  flipped[24 + 1000] ^= 0x40;
  TDB_ASSERT_ERROR(parse_wal_frame(flipped, header, header.checksum, true),
                   ErrorKind::ContractViolation, "WAL frame checksum is invalid");
  auto trusted = parse_wal_frame(flipped, header, header.checksum, false);
  ASSERT_TRUE(trusted.has_value());
  EXPECT_EQ(trusted->checksum, (WalChecksum{wal.running().first, wal.running().second}))
      << "the stored pair is the running checksum in both modes";
  // A frame is checked against the checksum before it, not from zero.
  TDB_ASSERT_ERROR(parse_wal_frame(frame, header, WalChecksum{}, true),
                   ErrorKind::ContractViolation, "WAL frame checksum is invalid");
}

TEST(WalFormatTest, ValidationOptionAndFrameOffsets) {
  EXPECT_EQ(parse_wal_validation("trust-sqlite"), WalValidation::TrustSqlite);
  EXPECT_EQ(parse_wal_validation("strict"), WalValidation::Strict);
  // Matching is exact: case, separator and trailing space all count.
  for (const char* text : {"Strict", "", "trust_sqlite", "strict "}) {
    TDB_ASSERT_ERROR(parse_wal_validation(text), ErrorKind::ContractViolation,
                     "wal_validation must be 'trust-sqlite' or 'strict'");
  }
  EXPECT_EQ(wal_frame_offset(0), 32u);
  // Each frame takes 65,536 + 24 bytes after the 32-byte header, so frame 2 starts at 131,152.
  EXPECT_EQ(wal_frame_offset(2), 32u + 2 * 65'560u);
  // The smallest index whose product with the frame size no longer fits in 64 bits.
  TDB_ASSERT_ERROR(wal_frame_offset(UINT64_MAX / 65'560 + 1), ErrorKind::ContractViolation,
                   "WAL frame offset overflowed");
}

}  // namespace
}  // namespace tessoradb::runtime::test_capture
