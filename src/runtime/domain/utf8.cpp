/*
 * Checks, repairs, decodes and encodes UTF-8. One helper measures how much of a well-formed
 * sequence starts at a position, and validation, both repairs and decoding rest on it, so they
 * agree on what is well formed. Validation skips ASCII by words and calls the helper only at a
 * byte with its high bit set. Encoding works apart from the helper and trusts its caller to pass a
 * valid scalar.
 */
#include "runtime/domain/utf8.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace tessoradb::runtime {

namespace {

// How many bytes of a well-formed sequence start at `bytes[0]`, counting only
// those present: `complete` says whether the whole sequence is there. A byte
// that cannot lead one gives 0.
struct SequenceStart {
  std::size_t matched = 0;
  bool complete = false;
};

SequenceStart sequence_start(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.empty()) return {};
  const std::uint8_t lead = bytes[0];
  if (lead < 0x80) return {1, true};
  std::size_t length = 0;
  std::uint8_t low = 0x80;  // bounds of the second byte (RFC 3629 table)
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead == 0xE0) {
    // With E0 a second byte below A0 would spell a value under U+0800, which has a shorter form;
    // the F0 bound below does the same for values under U+10000.
    length = 3, low = 0xA0;
  } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
    length = 3;
  } else if (lead == 0xED) {
    length = 3, high = 0x9F;  // no surrogates
  } else if (lead == 0xF0) {
    length = 4, low = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    length = 4;
  } else if (lead == 0xF4) {
    length = 4, high = 0x8F;  // nothing above U+10FFFF
  } else {
    return {};
  }
  // The lead counts even when the second byte is out of bounds. E2 82 41 gives 2 matched of 3 and
  // is incomplete, while E0 80 80 stops at 1. Only the second byte has narrowed bounds; later ones
  // take the full 80 to BF.
  std::size_t matched = 1;
  if (bytes.size() > 1 && bytes[1] >= low && bytes[1] <= high) {
    matched = 2;
    while (matched < length && matched < bytes.size() && bytes[matched] >= 0x80 &&
           bytes[matched] <= 0xBF) {
      ++matched;
    }
  }
  return {matched, matched == length};
}

}  // namespace

std::size_t utf8_sequence_length(std::span<const std::uint8_t> bytes) noexcept {
  const SequenceStart start = sequence_start(bytes);
  return start.complete ? start.matched : 0;
}

bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept {
  std::size_t at = 0;
  while (at < bytes.size()) {
    // ASCII runs are the common case in records and SQL text, and every
    // statement crosses this check several times: skip them a word at a time.
    while (bytes.size() - at >= sizeof(std::uint64_t)) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + at, sizeof word);
      // A set high bit in any of the eight bytes means the word is not all ASCII. The mask is the
      // same in every byte, so byte order does not matter.
      if ((word & 0x8080808080808080ULL) != 0) break;
      at += sizeof word;
    }
    if (at == bytes.size()) break;
    // A tail shorter than a word: the text's last word, overlapping bytes
    // already found valid, settles an ASCII tail at once.
    if (bytes.size() - at < sizeof(std::uint64_t) && bytes.size() >= sizeof(std::uint64_t)) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + bytes.size() - sizeof word, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) break;
    }
    if (bytes[at] < 0x80) {
      ++at;
      continue;
    }
    const std::size_t length = utf8_sequence_length(bytes.subspan(at));
    if (length == 0) return false;
    at += length;
  }
  return true;
}

bool is_valid_utf8(std::string_view text) noexcept {
  return is_valid_utf8(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string not_utf8_text(std::string_view what) {
  std::string text(what);
  text += " is not UTF-8";
  return text;
}

std::string repaired_utf8(std::string text) {
  if (is_valid_utf8(std::string_view(text))) return text;
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  std::string out;
  // One bad byte becomes the three bytes of U+FFFD, so two spare bytes cover a single damaged byte
  // without growing.
  out.reserve(text.size() + 2);
  bool in_bad_run = false;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t length = utf8_sequence_length(bytes.subspan(at));
    if (length == 0) {
      // The flag lasts until a valid sequence is copied, so FF FF gives one U+FFFD here but two in
      // `lossy_utf8`.
      if (!in_bad_run) out += "\xEF\xBF\xBD";
      in_bad_run = true;
      ++at;
      continue;
    }
    in_bad_run = false;
    out.append(text, at, length);
    at += length;
  }
  return out;
}

std::string lossy_utf8(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const SequenceStart start = sequence_start(bytes.subspan(at));
    if (start.complete) {
      out.append(reinterpret_cast<const char*>(bytes.data() + at), start.matched);
    } else {
      out += "\xEF\xBF\xBD";
    }
    // Skips the whole partial sequence that the one U+FFFD stands for. A byte that cannot lead
    // matches 0, and must still advance by one or the loop would never end.
    at += start.matched == 0 ? 1 : start.matched;
  }
  return out;
}

std::pair<char32_t, std::size_t> decode_utf8_at(std::string_view text, std::size_t at) noexcept {
  const std::span<const std::uint8_t> rest(reinterpret_cast<const std::uint8_t*>(text.data()) + at,
                                           text.size() - at);
  const std::size_t length = utf8_sequence_length(rest);
  if (length == 0) return {0xFFFD, 1};
  // Masks indexed by sequence length, keeping the lead's payload bits. E2 82 AC has length 3: the
  // lead gives 2, the next byte makes 0x82, and the last makes 0x20AC.
  constexpr std::array<std::uint8_t, 5> kLeadBits{0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t point = rest[0] & kLeadBits[length];
  for (std::size_t k = 1; k < length; ++k) point = (point << 6) | (rest[k] & 0x3F);
  return {point, length};
}

// Each threshold picks the shortest form, as validation requires: U+00E9 becomes C3 A9.
void append_utf8(std::string& out, char32_t point) {
  if (point < 0x80) {
    out.push_back(static_cast<char>(point));
  } else if (point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (point >> 6)));
    out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
  } else if (point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
  }
}

}  // namespace tessoradb::runtime
