// Write-ahead-log bytes as SQLite writes them, for feeding a WAL capture: a
// header and frames of 65,536-byte pages with SQLite's running checksums, in
// either byte order. The checksum is computed here independently of the
// capture's own code, byte by byte.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "runtime/domain/bytes.hpp"

namespace tessoradb::runtime::test_capture {

inline constexpr std::uint64_t kPage = 65'536;
inline constexpr std::uint64_t kFrame = kPage + 24;

inline std::uint64_t frame_offset(std::uint64_t index) {
  return 32 + index * kFrame;
}

class WalFrameBuilder {
 public:
  explicit WalFrameBuilder(bool big_endian = false, std::uint32_t salt_1 = 0x01020304,
                           std::uint32_t salt_2 = 0x0a0b0c0d)
      : big_endian_(big_endian), salt_1_(salt_1), salt_2_(salt_2) {
    header_ = make_header();
  }

  // The 32 header bytes; the running checksum restarts from its checksum.
  const Bytes& header() const { return header_; }

  // Starts a new log generation: new salts, a new header, the running
  // checksum from it.
  void restart(std::uint32_t salt_1, std::uint32_t salt_2) {
    salt_1_ = salt_1;
    salt_2_ = salt_2;
    ++checkpoint_sequence_;
    header_ = make_header();
  }

  // The next frame: page number (index + 1), commit size (0 for a frame
  // that is not a commit), the page bytes. Advances the running checksum.
  Bytes frame(std::uint32_t page_number, std::uint32_t commit_size, const Bytes& page) {
    Bytes bytes(24 + page.size());
    put(bytes, 0, page_number);
    put(bytes, 4, commit_size);
    put(bytes, 8, salt_1_);
    put(bytes, 12, salt_2_);
    std::copy(page.begin(), page.end(), bytes.begin() + 24);
    checksum(bytes.data(), 8);
    checksum(bytes.data() + 24, page.size());
    put(bytes, 16, s1_);
    put(bytes, 20, s2_);
    return bytes;
  }

  // Frames of one transaction: each (page number, page); the last is the
  // commit frame with `commit_size`.
  Bytes transaction(const std::vector<std::pair<std::uint32_t, Bytes>>& pages,
                    std::uint32_t commit_size) {
    Bytes bytes;
    for (std::size_t i = 0; i < pages.size(); ++i) {
      Bytes one = frame(pages[i].first, i + 1 == pages.size() ? commit_size : 0, pages[i].second);
      bytes.insert(bytes.end(), one.begin(), one.end());
    }
    return bytes;
  }

  std::pair<std::uint32_t, std::uint32_t> running() const { return {s1_, s2_}; }
  void set_running(std::pair<std::uint32_t, std::uint32_t> running) {
    s1_ = running.first;
    s2_ = running.second;
  }

 private:
  static void put(Bytes& bytes, std::size_t at, std::uint32_t value) {
    bytes[at] = static_cast<std::uint8_t>(value >> 24);
    bytes[at + 1] = static_cast<std::uint8_t>(value >> 16);
    bytes[at + 2] = static_cast<std::uint8_t>(value >> 8);
    bytes[at + 3] = static_cast<std::uint8_t>(value);
  }

  std::uint32_t word(const std::uint8_t* p) const {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const int shift = big_endian_ ? 8 * (3 - i) : 8 * i;
      value |= static_cast<std::uint32_t>(p[i]) << shift;
    }
    return value;
  }

  void checksum(const std::uint8_t* p, std::size_t length) {
    for (std::size_t at = 0; at < length; at += 8) {
      s1_ += word(p + at) + s2_;
      s2_ += word(p + at + 4) + s1_;
    }
  }

  Bytes make_header() {
    Bytes bytes(32);
    put(bytes, 0, big_endian_ ? 0x377f0683 : 0x377f0682);
    put(bytes, 4, 3'007'000);
    put(bytes, 8, 65'536);
    put(bytes, 12, checkpoint_sequence_);
    put(bytes, 16, salt_1_);
    put(bytes, 20, salt_2_);
    s1_ = 0;
    s2_ = 0;
    checksum(bytes.data(), 24);
    put(bytes, 24, s1_);
    put(bytes, 28, s2_);
    return bytes;
  }

  bool big_endian_;
  std::uint32_t salt_1_;
  std::uint32_t salt_2_;
  std::uint32_t checkpoint_sequence_ = 0;
  std::uint32_t s1_ = 0;
  std::uint32_t s2_ = 0;
  Bytes header_;
};

// `a` followed by `b`.
inline Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace tessoradb::runtime::test_capture
