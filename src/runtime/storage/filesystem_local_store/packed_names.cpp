#include "runtime/storage/filesystem_local_store/packed_names.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "runtime/domain/lower_hex.hpp"

namespace tessoradb::runtime::local_index::packed_names {

// A coded name: the length it shares with the base and the length of the
// rest (both unsigned LEB128), then the rest as pieces, each a header byte
// (top bit: hex digits two to a byte; low bits: how many characters, 1 to
// 127) and its bytes.
namespace {

constexpr std::uint8_t kPackedPiece = 0x80;
constexpr std::size_t kPieceCharacters = 127;
// Two to a byte, so a packed piece ends on a whole byte.
constexpr std::size_t kPackedPieceCharacters = 126;
// Shorter runs of hex digits cost more packed (a header on each side) than
// they save.
constexpr std::size_t kShortestPackedRun = 6;

void append_varint(std::string& out, std::size_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

std::size_t read_varint(const char*& at) noexcept {
  std::size_t value = 0;
  for (unsigned shift = 0;; shift += 7) {
    const auto byte = static_cast<std::uint8_t>(*at++);
    value |= static_cast<std::size_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return value;
  }
}

void append_raw(std::string& out, std::string_view text) {
  while (!text.empty()) {
    const std::size_t count = std::min(text.size(), kPieceCharacters);
    out.push_back(static_cast<char>(count));
    out.append(text.substr(0, count));
    text.remove_prefix(count);
  }
}

void append_packed(std::string& out, std::string_view digits) {
  while (!digits.empty()) {
    const std::size_t count = std::min(digits.size(), kPackedPieceCharacters);
    out.push_back(static_cast<char>(kPackedPiece | count));
    for (std::size_t i = 0; i < count; i += 2) {
      const int high = lower_hex::digit_value(digits[i]);
      const int low = i + 1 < count ? lower_hex::digit_value(digits[i + 1]) : 0;
      out.push_back(static_cast<char>(high << 4 | low));
    }
    digits.remove_prefix(count);
  }
}

std::size_t piece_bytes(std::uint8_t header) noexcept {
  const std::size_t count = header & 0x7f;
  return (header & kPackedPiece) != 0 ? (count + 1) / 2 : count;
}

// Writes the characters of a packed piece of `count` to `out`.
void unpack(const char* bytes, std::size_t count, char* out) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    const auto byte = static_cast<std::uint8_t>(bytes[i / 2]);
    out[i] = lower_hex::kDigits[i % 2 == 0 ? byte >> 4 : byte & 15];
  }
}

}  // namespace

void append(std::string& out, std::string_view base, std::string_view name) {
  const std::size_t shared = static_cast<std::size_t>(
      std::mismatch(base.begin(), base.end(), name.begin(), name.end()).first - base.begin());
  const std::string_view rest = name.substr(shared);
  append_varint(out, shared);
  append_varint(out, rest.size());
  std::size_t raw_from = 0;
  for (std::size_t at = 0; at < rest.size();) {
    if (lower_hex::digit_value(rest[at]) < 0) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < rest.size() && lower_hex::digit_value(rest[end]) >= 0) ++end;
    if (end - at >= kShortestPackedRun) {
      append_raw(out, rest.substr(raw_from, at - raw_from));
      append_packed(out, rest.substr(at, end - at));
      raw_from = end;
    }
    at = end;
  }
  append_raw(out, rest.substr(raw_from));
}

std::size_t coded_size(const char* at) noexcept {
  const char* const start = at;
  (void)read_varint(at);
  std::size_t left = read_varint(at);
  while (left != 0) {
    const auto header = static_cast<std::uint8_t>(*at++);
    at += piece_bytes(header);
    left -= header & 0x7f;
  }
  return static_cast<std::size_t>(at - start);
}

void decode(std::string_view base, const char* at, std::string& out) {
  const std::size_t shared = read_varint(at);
  std::size_t left = read_varint(at);
  out.assign(base.substr(0, shared));
  out.resize(shared + left);
  char* write = out.data() + shared;
  while (left != 0) {
    const auto header = static_cast<std::uint8_t>(*at++);
    const std::size_t count = header & 0x7f;
    if ((header & kPackedPiece) != 0) {
      unpack(at, count, write);
    } else {
      std::memcpy(write, at, count);
    }
    at += piece_bytes(header);
    write += count;
    left -= count;
  }
}

int compare(std::string_view base, const char* at, std::string_view key) noexcept {
  const std::size_t shared = read_varint(at);
  std::size_t left = read_varint(at);
  // Compares the next `count` characters of the name with the key's from
  // `done` on; nonzero decides.
  std::size_t done = 0;
  const auto step = [&key, &done](const char* characters, std::size_t count) noexcept {
    const std::size_t common = std::min(count, key.size() - done);
    if (common == 0) return count == 0 ? 0 : 1;
    if (const int order = std::memcmp(characters, key.data() + done, common); order != 0) {
      return order;
    }
    done += common;
    return common < count ? 1 : 0;  // the key ended first
  };
  if (const int order = step(base.data(), shared); order != 0) return order;
  char unpacked[kPieceCharacters];
  while (left != 0) {
    const auto header = static_cast<std::uint8_t>(*at++);
    const std::size_t count = header & 0x7f;
    const char* characters = at;
    if ((header & kPackedPiece) != 0) {
      unpack(at, count, unpacked);
      characters = unpacked;
    }
    if (const int order = step(characters, count); order != 0) return order;
    at += piece_bytes(header);
    left -= count;
  }
  return done == key.size() ? 0 : -1;
}

}  // namespace tessoradb::runtime::local_index::packed_names
