#include "runtime/domain/wire/base64.hpp"

#include <algorithm>
#include <array>

#include "runtime/domain/wire/vector_intrinsics.hpp"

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

// A large value's text is written 24 bytes to 32 symbols at a time in AVX2
// registers: one symbol a time, the encoding cost as much as everything else
// a large binding meets on its way into a commit record.
#define TDB_BASE64_TARGET __attribute__((target("avx2")))

// Each step reads 16 bytes at two places 12 apart, so it needs 28 bytes.
constexpr std::size_t kVectorStepBytes = 24;
constexpr std::size_t kVectorReadBytes = 28;

// The four 6-bit values of each 3-byte group, one per byte, in text order.
TDB_BASE64_TARGET inline __m256i six_bit_values(__m256i in) noexcept {
  // Each group's bytes b0 b1 b2 as the 32-bit word b1 b0 b2 b1 (low byte
  // first): its low half holds b0:b1, its high half b1:b2.
  const __m256i groups = _mm256_shuffle_epi8(
      in, _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                           1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10));
  // The first and third values moved to bits 0..5 of each half, the second
  // and fourth to bits 8..13.
  const __m256i first_third = _mm256_mulhi_epu16(
      _mm256_and_si256(groups, _mm256_set1_epi32(0x0fc0fc00)), _mm256_set1_epi32(0x04000040));
  const __m256i second_fourth = _mm256_mullo_epi16(
      _mm256_and_si256(groups, _mm256_set1_epi32(0x003f03f0)), _mm256_set1_epi32(0x01000010));
  return _mm256_or_si256(first_third, second_fourth);
}

// The alphabet's symbol of each 6-bit value: the value plus an offset that
// depends on its range (A-Z, a-z, 0-9, "+", "/").
TDB_BASE64_TARGET inline __m256i symbols(__m256i values) noexcept {
  const __m256i offsets =
      _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0,  //
                       65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  // 0 for 0..25, 1 for 26..51, 2..13 for 52..63.
  __m256i range = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
  range = _mm256_sub_epi8(range, _mm256_cmpgt_epi8(values, _mm256_set1_epi8(25)));
  return _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, range));
}

// Encodes whole steps of `bytes` while a step's reads stay inside them;
// returns the bytes encoded (a multiple of 24), whose text is at `out`.
TDB_BASE64_TARGET std::size_t encode_vector_steps(std::span<const std::uint8_t> bytes,
                                                  std::uint8_t* out) noexcept {
  const std::uint8_t* in = bytes.data();
  std::size_t done = 0;
  for (; done + kVectorReadBytes <= bytes.size(); done += kVectorStepBytes) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done + 12));
    const __m256i text = symbols(six_bit_values(_mm256_set_m128i(high, low)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), text);
    out += 32;
  }
  return done;
}

#undef TDB_BASE64_TARGET

bool vector_steps_available() noexcept {
  static const bool available = __builtin_cpu_supports("avx2");
  return available;
}

// Writes the text of `bytes` at `out`, which has room for all of it.
template <class Char>
void encode_standard_base64(std::span<const std::uint8_t> bytes, Char* out) {
  static_assert(sizeof(Char) == 1);
  auto put = [&out](std::uint32_t symbol) { *out++ = static_cast<Char>(kAlphabet[symbol & 0x3f]); };
  std::size_t i = 0;
  if (bytes.size() >= kVectorReadBytes && vector_steps_available()) {
    i = encode_vector_steps(bytes, reinterpret_cast<std::uint8_t*>(out));
    out += i / 3 * 4;
  }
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
