/*
 * Turns raw log bytes into checked headers and frames. A caller parses the header first, because
 * its salts, word order and stored checksum are what each frame is then tested against. The
 * checksum is a chain: the header's pair goes in as the running value for frame 0, and the pair
 * each parsed frame returns goes in for the next one, so strict parsing has to follow log order.
 * Nothing here keeps state between calls.
 */
#include "runtime/capture/wal_format.hpp"

#include <algorithm>
#include <cassert>

namespace tessoradb::runtime {
namespace {

// Neither reader checks bounds, so the caller must guarantee four bytes from the offset. Bytes 01
// 02 03 04 give 0x04030201 here. Each byte is widened before its shift, since a promoted signed
// int could not hold 0x80 or more shifted by 24.
std::uint32_t read_little_endian_u32(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  return static_cast<std::uint32_t>(bytes[offset]) |
         static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[offset + 2]) << 16 |
         static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

}  // namespace

Result<WalValidation> parse_wal_validation(std::string_view text) {
  if (text == "trust-sqlite") return WalValidation::TrustSqlite;
  if (text == "strict") return WalValidation::Strict;
  return fail(ErrorKind::ContractViolation, "wal_validation must be 'trust-sqlite' or 'strict'");
}

std::uint32_t read_big_endian_u32(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  return static_cast<std::uint32_t>(bytes[offset]) << 24 |
         static_cast<std::uint32_t>(bytes[offset + 1]) << 16 |
         static_cast<std::uint32_t>(bytes[offset + 2]) << 8 |
         static_cast<std::uint32_t>(bytes[offset + 3]);
}

WalChecksum wal_checksum(std::span<const std::uint8_t> bytes, bool big_endian, WalChecksum seed) {
  // Without asserts, the loops below would silently ignore a tail shorter than 8 bytes.
  assert(bytes.size() % 8 == 0);
  std::uint32_t s1 = seed.first;
  std::uint32_t s2 = seed.second;
  if (big_endian) {
    for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
      // The second sum uses the first one just updated, so the order matters. From seed (0, 0),
      // words 1, 2, 3, 4 give (1, 3) and then (7, 14).
      s1 += read_big_endian_u32(bytes, at) + s2;
      s2 += read_big_endian_u32(bytes, at + 4) + s1;
    }
  } else {
    for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
      s1 += read_little_endian_u32(bytes, at) + s2;
      s2 += read_little_endian_u32(bytes, at + 4) + s1;
    }
  }
  return {s1, s2};
}

Result<std::uint64_t> wal_frame_offset(std::uint64_t index) {
  std::uint64_t offset = 0;
  // Frame 2 starts at 2 × 65,560 + 32 = 131,152. A huge index fails here instead of wrapping round
  // to a plausible small offset.
  if (__builtin_mul_overflow(index, kWalFrameSize, &offset) ||
      __builtin_add_overflow(offset, kWalHeaderSize, &offset)) {
    return fail(ErrorKind::ContractViolation, "WAL frame offset overflowed");
  }
  return offset;
}

Result<WalHeader> parse_wal_header(std::span<const std::uint8_t> wal, bool strict) {
  if (wal.size() < kWalHeaderSize) {
    return fail(ErrorKind::ContractViolation, "WAL header is incomplete");
  }
  const std::uint32_t magic = read_big_endian_u32(wal, 0);
  if (magic != kWalMagicLittleEndian && magic != kWalMagicBigEndian) {
    return fail(ErrorKind::ContractViolation, "WAL header has an unrecognized magic number");
  }
  if (read_big_endian_u32(wal, 4) != kWalFormatVersion) {
    return fail(ErrorKind::ContractViolation, "WAL header has an unsupported format version");
  }
  if (read_big_endian_u32(wal, 8) != kWalPageSize) {
    return fail(ErrorKind::ContractViolation, "WAL header does not use 65,536-byte pages");
  }
  WalHeader header;
  std::copy_n(wal.begin(), kWalHeaderSize, header.bytes.begin());
  header.big_endian = magic == kWalMagicBigEndian;
  header.salt_1 = read_big_endian_u32(wal, 16);
  header.salt_2 = read_big_endian_u32(wal, 20);
  // Stored checksums are big-endian whatever the magic says; the magic only selects how the summed
  // words are read.
  header.checksum = {read_big_endian_u32(wal, 24), read_big_endian_u32(wal, 28)};
  if (strict && wal_checksum(wal.first(24), header.big_endian, {}) != header.checksum) {
    return fail(ErrorKind::ContractViolation, "WAL header checksum is invalid");
  }
  return header;
}

Result<WalFrame> parse_wal_frame(std::span<const std::uint8_t> frame, const WalHeader& header,
                                 WalChecksum running, bool strict) {
  assert(frame.size() == kWalFrameSize);
  WalFrame parsed;
  parsed.page_number = read_big_endian_u32(frame, 0);
  parsed.commit_size = read_big_endian_u32(frame, 4);
  // Callers subtract 1 to get a page index, which would wrap for page 0.
  if (parsed.page_number == 0) {
    return fail(ErrorKind::ContractViolation, "WAL frame page number must be positive");
  }
  if (read_big_endian_u32(frame, 8) != header.salt_1 ||
      read_big_endian_u32(frame, 12) != header.salt_2) {
    return fail(ErrorKind::ContractViolation, "WAL frame salts do not match its header");
  }
  parsed.checksum = {read_big_endian_u32(frame, 16), read_big_endian_u32(frame, 20)};
  // This is a view, so the frame's bytes must outlive the parsed result.
  parsed.page = frame.subspan(kWalFrameHeaderSize);
  if (strict) {
    // Two chained calls skip bytes 8 to 24, the salts and the stored pair itself. Both lengths, 8
    // and 65,536, satisfy the multiple-of-8 rule.
    WalChecksum computed = wal_checksum(frame.first(8), header.big_endian, running);
    computed = wal_checksum(parsed.page, header.big_endian, computed);
    if (computed != parsed.checksum) {
      return fail(ErrorKind::ContractViolation, "WAL frame checksum is invalid");
    }
  }
  return parsed;
}

}  // namespace tessoradb::runtime
