#include "runtime/domain/wire/base64.hpp"

#include <algorithm>
#include <array>

namespace tessoradb::runtime::wire {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kNotBase64 = 0xff;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kNotBase64);
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr std::array<std::uint8_t, 256> kDecode = make_decode_table();

WireError not_canonical() {
  return WireError::invalid_record("value is not canonical base64");
}

}  // namespace

namespace {

// Writes the text of `bytes` at `out`, which has room for all of it.
template <class Char>
void encode_standard_base64(std::span<const std::uint8_t> bytes, Char* out) {
  auto put = [&out](std::uint32_t symbol) { *out++ = static_cast<Char>(kAlphabet[symbol & 0x3f]); };
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    put(group >> 18);
    put(group >> 12);
    put(group >> 6);
    put(group);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t group = std::uint32_t{bytes[i]} << 16;
    put(group >> 18);
    put(group >> 12);
    *out++ = static_cast<Char>('=');
    *out++ = static_cast<Char>('=');
  } else if (rest == 2) {
    const std::uint32_t group =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    put(group >> 18);
    put(group >> 12);
    put(group >> 6);
    *out++ = static_cast<Char>('=');
  }
}

constexpr std::size_t encoded_length(std::size_t bytes) noexcept {
  return standard_base64_length(bytes);
}

}  // namespace

std::string standard_base64(std::span<const std::uint8_t> bytes) {
  std::string text(encoded_length(bytes.size()), '\0');
  encode_standard_base64(bytes, text.data());
  return text;
}

void write_standard_base64(std::span<const std::uint8_t> bytes, std::uint8_t* out) noexcept {
  encode_standard_base64(bytes, out);
}

void append_standard_base64(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out) {
  // A large text gets room for what usually follows it (a record's closing
  // fields) too, since growing past it would copy all of it; untouched room
  // costs no memory. A small one grows the buffer as appending would.
  constexpr std::size_t kFollowing = 64 * 1024;
  const std::size_t length = encoded_length(bytes.size());
  if (out.capacity() - out.size() < length) {
    const std::size_t needed = out.size() + length;
    out.reserve(length < kFollowing ? std::max(needed, 2 * out.capacity()) : needed + kFollowing);
  }
  // A slice at a time through a buffer that stays in cache: resizing first
  // would have the whole text zeroed only to be written over.
  constexpr std::size_t kSlice = 3 * 1024;
  std::uint8_t text[kSlice / 3 * 4];
  while (bytes.size() > kSlice) {
    encode_standard_base64(bytes.first(kSlice), text);
    out.insert(out.end(), text, text + sizeof text);
    bytes = bytes.subspan(kSlice);
  }
  encode_standard_base64(bytes, text);
  out.insert(out.end(), text, text + encoded_length(bytes.size()));
}

// Canonical means: whole groups of four; "=" only as the last one or two
// characters; and the bits that padding leaves over in the last symbol are
// zero. Those are exactly the texts that re-encode to themselves.
WireResult<std::vector<std::uint8_t>> decode_standard_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(not_canonical());
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;

  // Bounded by the text's own length, so the reservation is safe.
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3 - padding);
  const std::size_t data_symbols = text.size() - padding;
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_symbols; ++i) {
    const std::uint8_t value = kDecode[static_cast<unsigned char>(text[i])];
    if (value == kNotBase64) return std::unexpected(not_canonical());
    accumulator = (accumulator << 6) | value;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<std::uint8_t>(accumulator >> bits));
      accumulator &= (1u << bits) - 1;
    }
  }
  // One "=" leaves 2 unused bits, two leave 4; they must be zero.
  if (accumulator != 0) return std::unexpected(not_canonical());
  return bytes;
}

}  // namespace tessoradb::runtime::wire
