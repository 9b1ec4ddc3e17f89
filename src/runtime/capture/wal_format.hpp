// SQLite's write-ahead-log format as the WAL capture reads it, restricted to
// 65,536-byte pages.
//
// Header, 32 bytes, every field a big-endian u32:
//   0 magic        0x377f0682 (checksums over little-endian words) or
//                  0x377f0683 (checksums over big-endian words)
//   4 version      3007000
//   8 page size    65536
//  12 checkpoint sequence (not checked)
//  16 salt-1, 20 salt-2    copied into every frame
//  24 checksum-1, 28 checksum-2    over header bytes 0..24, seeded (0, 0)
//
// Frame i starts at 32 + i × 65,560: a 24-byte header, then the page.
//   0 page number  positive; the page's index is page number - 1
//   4 commit size  database size in pages after a commit frame; 0 otherwise
//   8 salt-1, 12 salt-2    equal to the header's
//  16 checksum-1, 20 checksum-2    running checksum after this frame: over
//                  frame header bytes 0..8 and the page, seeded with the
//                  checksum before the frame (the header's for frame 0)
//
// Pure: no state, no I/O.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "runtime/domain/error.hpp"

namespace tessoradb::runtime {

inline constexpr std::uint64_t kWalHeaderSize = 32;
inline constexpr std::uint64_t kWalFrameHeaderSize = 24;
inline constexpr std::uint64_t kWalPageSize = 65'536;
inline constexpr std::uint64_t kWalFrameSize = kWalFrameHeaderSize + kWalPageSize;
inline constexpr std::uint32_t kWalMagicLittleEndian = 0x377f0682;
inline constexpr std::uint32_t kWalMagicBigEndian = 0x377f0683;
inline constexpr std::uint32_t kWalFormatVersion = 3'007'000;

using WalHeaderBytes = std::array<std::uint8_t, kWalHeaderSize>;

// A running checksum: the pair SQLite stores after the header and after each
// frame.
struct WalChecksum {
  std::uint32_t first = 0;
  std::uint32_t second = 0;

  bool operator==(const WalChecksum&) const = default;
};

// How much of the log the capture checks itself rather than trusting SQLite.
enum class WalValidation : std::uint8_t {
  // Magic, version, page size, frame salts, page numbers, frame structure.
  TrustSqlite = 0,
  // All of that, plus the header's and every read frame's checksum.
  Strict = 1,
};

// The connection option's text: exactly "trust-sqlite" or "strict";
// otherwise contract_violation.
Result<WalValidation> parse_wal_validation(std::string_view text);

std::uint32_t read_big_endian_u32(std::span<const std::uint8_t> bytes, std::uint64_t offset);

// SQLite's WAL checksum of `bytes` (a multiple of 8 long) from `seed`: words
// in pairs (x0, x1), s1 += x0 + s2, then s2 += x1 + s1, modulo 2^32.
WalChecksum wal_checksum(std::span<const std::uint8_t> bytes, bool big_endian, WalChecksum seed);

// The offset of frame `index`: contract_violation beyond 64 bits.
Result<std::uint64_t> wal_frame_offset(std::uint64_t index);

// A checked header.
struct WalHeader {
  WalHeaderBytes bytes{};
  bool big_endian = false;
  std::uint32_t salt_1 = 0;
  std::uint32_t salt_2 = 0;
  // The stored checksum, which seeds frame 0.
  WalChecksum checksum;
};

// Reads the header at the start of `wal`. contract_violation, first one
// wins: an incomplete header, another magic number, another format
// version, a page size other than 65,536 bytes, and with `strict` a wrong
// checksum.
Result<WalHeader> parse_wal_header(std::span<const std::uint8_t> wal, bool strict);

// One frame as read: the page is a view into the frame's bytes.
struct WalFrame {
  std::span<const std::uint8_t> page;
  // The stored pair, which becomes the running checksum in both modes.
  WalChecksum checksum;
  std::uint32_t page_number = 0;
  std::uint32_t commit_size = 0;
};

// Reads one frame of exactly 65,560 bytes. contract_violation, first one
// wins: page number 0, salts other than the header's, and with `strict` a
// checksum from `running` that differs from the stored one.
Result<WalFrame> parse_wal_frame(std::span<const std::uint8_t> frame, const WalHeader& header,
                                 WalChecksum running, bool strict);

}  // namespace tessoradb::runtime
