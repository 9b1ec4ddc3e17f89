#include "runtime/storage/filesystem_local_store/packed_names.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "runtime/domain/lower_hex.hpp"

namespace tessoradb::runtime::local_index::packed_names {

// A coded name: the length it shares with the base's start, the length it
// shares with the base's end, and the length of the middle between them (all
// unsigned LEB128), then the middle as pieces. Each piece is a header byte and
// its bytes:
// - 1 to 127: that many characters as they are;
// - the top bit and a count of 1 to 127: hex digits two to a byte;
// - 0, then a count of 1 to 255 pairs: pairs of hex digits that spell the
//   character code of a hex digit ("61" for 'a', "30" for '0'), each pair
//   held as that digit's value, two pairs to a byte. An outbox name spells
//   its transaction id so: 64 characters kept in 18 bytes rather than 33.
//
// A sequence name (outbox, prepared, replay and quarantine records: after
// its last '/', 20 decimal digits, '-', 64 characters spelling 32 hex
// digits, then an end) coded against a base of the same start and end has a
// fixed form instead: the byte 0xff, the difference of its number from the
// base's (zigzag LEB128) and the 32 digits as 16 bytes. A pending commit's
// outbox name, a million of which an offline database keeps, then costs
// about 19 bytes rather than 26. The shared length that starts the general
// form never codes to a first byte of 0xff (it is shortened by one instead).
namespace {

constexpr std::uint8_t kPackedPiece = 0x80;
constexpr std::uint8_t kSpelledPiece = 0x00;
constexpr std::size_t kPieceCharacters = 127;
// Two to a byte, so a packed piece ends on a whole byte.
constexpr std::size_t kPackedPieceCharacters = 126;
constexpr std::size_t kSpelledPiecePairs = 255;
// Shorter runs of hex digits cost more packed (a header on each side) than
// they save.
constexpr std::size_t kShortestPackedRun = 6;
// A spelled piece costs two header bytes: under four pairs it saves nothing
// over packing them.
constexpr std::size_t kShortestSpelledRun = 4;

bool is_hex(char c) noexcept {
  return lower_hex::digit_value(c) >= 0;
}

// The value of the hex digit whose character code the pair at `pair`
// spells, or -1: "30" to "39" spell '0' to '9', "61" to "66" 'a' to 'f'.
// Asked 64 times of every outbox name an open codes, so it tests the two
// forms directly rather than reading three hex digits.
int spelled_value(const char* pair) noexcept {
  const char low = pair[1];
  if (pair[0] == '3') return low >= '0' && low <= '9' ? low - '0' : -1;
  if (pair[0] == '6') return low >= '1' && low <= '6' ? low - '1' + 10 : -1;
  return -1;
}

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

// `pairs` is an even number of characters, every pair spelling a hex digit.
void append_spelled(std::string& out, std::string_view pairs) {
  while (!pairs.empty()) {
    const std::size_t count = std::min(pairs.size() / 2, kSpelledPiecePairs);
    out.push_back(static_cast<char>(kSpelledPiece));
    out.push_back(static_cast<char>(count));
    for (std::size_t i = 0; i < count; i += 2) {
      const int high = spelled_value(pairs.data() + 2 * i);
      const int low = i + 1 < count ? spelled_value(pairs.data() + 2 * i + 2) : 0;
      out.push_back(static_cast<char>(high << 4 | low));
    }
    pairs.remove_prefix(2 * count);
  }
}

// The characters a piece stands for and the bytes it takes after its
// header (a spelled piece's count byte included).
struct PieceSize {
  std::size_t characters;
  std::size_t bytes;
};

PieceSize piece_size(const char* header) noexcept {
  const auto kind = static_cast<std::uint8_t>(*header);
  if (kind == kSpelledPiece) {
    const std::size_t pairs = static_cast<std::uint8_t>(header[1]);
    return {2 * pairs, 1 + (pairs + 1) / 2};
  }
  const std::size_t count = kind & 0x7f;
  return {count, (kind & kPackedPiece) != 0 ? (count + 1) / 2 : count};
}

// Writes the characters of a packed piece of `count` to `out`.
void unpack(const char* bytes, std::size_t count, char* out) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    const auto byte = static_cast<std::uint8_t>(bytes[i / 2]);
    out[i] = lower_hex::kDigits[i % 2 == 0 ? byte >> 4 : byte & 15];
  }
}

// Writes the `2 * pairs` characters of a spelled piece to `out`.
void unspell(const char* bytes, std::size_t pairs, char* out) noexcept {
  for (std::size_t i = 0; i < pairs; ++i) {
    const auto byte = static_cast<std::uint8_t>(bytes[i / 2]);
    const auto code =
        static_cast<std::uint8_t>(lower_hex::kDigits[i % 2 == 0 ? byte >> 4 : byte & 15]);
    out[2 * i] = lower_hex::kDigits[code >> 4];
    out[2 * i + 1] = lower_hex::kDigits[code & 15];
  }
}

// Writes the characters of the piece at `header` to `out`.
void expand(const char* header, const PieceSize& size, char* out) noexcept {
  const auto kind = static_cast<std::uint8_t>(*header);
  if (kind == kSpelledPiece) {
    unspell(header + 2, size.characters / 2, out);
  } else if ((kind & kPackedPiece) != 0) {
    unpack(header + 1, size.characters, out);
  } else {
    std::memcpy(out, header + 1, size.characters);
  }
}

// Codes a run of hex digits, whose raw characters before it from
// `raw_from` are not yet written: spelled stretches as such, the digits
// between them packed when long enough, else left raw. Returns where the
// characters not yet written now start.
std::size_t append_hex_run(std::string& out, std::string_view rest, std::size_t raw_from,
                           std::size_t at, std::size_t end) {
  std::size_t between = at;  // the first digit not yet coded
  const auto code_between = [&](std::size_t until) {
    if (until - between >= kShortestPackedRun) {
      append_raw(out, rest.substr(raw_from, between - raw_from));
      append_packed(out, rest.substr(between, until - between));
      raw_from = until;
    }
  };
  for (std::size_t p = at; p + 2 * kShortestSpelledRun <= end;) {
    std::size_t q = p;
    while (q + 2 <= end && spelled_value(rest.data() + q) >= 0) q += 2;
    if (q - p < 2 * kShortestSpelledRun) {
      ++p;
      continue;
    }
    code_between(p);
    append_raw(out, rest.substr(raw_from, p - raw_from));
    append_spelled(out, rest.substr(p, q - p));
    raw_from = between = p = q;
  }
  code_between(end);
  return raw_from;
}

constexpr std::uint8_t kSequenceForm = 0xff;
// After the last '/': the number's digits, '-' and the spelled digits.
constexpr std::size_t kSequenceDigits = 20;
constexpr std::size_t kSpelledIdCharacters = 64;
constexpr std::size_t kSequenceMiddle = kSequenceDigits + 1 + kSpelledIdCharacters;

std::size_t middle_start(std::string_view name) noexcept {
  const void* slash = ::memrchr(name.data(), '/', name.size());
  return slash == nullptr
             ? 0
             : static_cast<std::size_t>(static_cast<const char*>(slash) - name.data()) + 1;
}

// The number of the 20 digits at `digits`, none past 2^64 - 1.
std::optional<std::uint64_t> sequence_number(const char* digits) noexcept {
  std::uint64_t number = 0;
  for (std::size_t i = 0; i < kSequenceDigits; ++i) {
    const char c = digits[i];
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (number > (UINT64_MAX - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
  }
  return number;
}

// The shape of `name` when it is a sequence name (`sequence` false else);
// its id's 16 bytes then in `id`.
BaseShape sequence_shape(std::string_view name, std::array<char, 16>& id) noexcept {
  const std::size_t at = middle_start(name);
  if (name.size() - at < kSequenceMiddle) return {};
  const auto number = sequence_number(name.data() + at);
  if (!number || name[at + kSequenceDigits] != '-') return {};
  const char* spelled = name.data() + at + kSequenceDigits + 1;
  for (std::size_t i = 0; i < kSpelledIdCharacters; i += 4) {
    const int high = spelled_value(spelled + i);
    const int low = spelled_value(spelled + i + 2);
    if (high < 0 || low < 0) return {};
    id[i / 4] = static_cast<char>(high << 4 | low);
  }
  return {.middle_at = at, .number = *number, .sequence = true};
}

// Appends `name` in the sequence form when it and `base` both have the shape
// and share what lies on either side of the middle.
bool append_sequence(std::string& out, std::string_view base, const BaseShape& base_shape,
                     std::string_view name) {
  if (!base_shape.sequence || name == base) return false;  // three bytes in the general form
  std::array<char, 16> id;
  const BaseShape own = sequence_shape(name, id);
  if (!own.sequence || base_shape.middle_at != own.middle_at ||
      base.substr(own.middle_at + kSequenceMiddle) !=
          name.substr(own.middle_at + kSequenceMiddle) ||
      base.substr(0, own.middle_at) != name.substr(0, own.middle_at)) {
    return false;
  }
  const std::uint64_t difference = own.number - base_shape.number;
  const std::uint64_t zigzag =
      (difference << 1) ^ static_cast<std::uint64_t>(static_cast<std::int64_t>(difference) >> 63);
  out.push_back(static_cast<char>(kSequenceForm));
  append_varint(out, zigzag);
  out.append(id.data(), id.size());
  return true;
}

// Writes the number and '-' of the sequence-form name at `at` (past its
// form byte), coded against a base of `shape`, to `out`; returns where its
// id's bytes start.
const char* sequence_number_text(const BaseShape& shape, const char* at, char* out) noexcept {
  const std::uint64_t zigzag = read_varint(at);
  const std::uint64_t difference = (zigzag >> 1) ^ (~(zigzag & 1) + 1);
  std::uint64_t number = shape.number + difference;
  for (std::size_t i = kSequenceDigits; i-- > 0;) {
    out[i] = static_cast<char>('0' + number % 10);
    number /= 10;
  }
  out[kSequenceDigits] = '-';
  return at;
}

// Writes the 64 characters that spell the id's 16 bytes at `id`.
void spell_id(const char* id, char* out) noexcept {
  for (std::size_t i = 0; i < kSpelledIdCharacters / 4; ++i) {
    const auto byte = static_cast<std::uint8_t>(id[i]);
    for (const unsigned digit : {static_cast<unsigned>(byte >> 4U), byte & 15U}) {
      const auto code = static_cast<std::uint8_t>(lower_hex::kDigits[digit]);
      *out++ = lower_hex::kDigits[code >> 4];
      *out++ = lower_hex::kDigits[code & 15];
    }
  }
}

bool sequence_form(const char* at) noexcept {
  return static_cast<std::uint8_t>(*at) == kSequenceForm;
}

}  // namespace

BaseShape shape_of(std::string_view base) noexcept {
  std::array<char, 16> id;
  return sequence_shape(base, id);
}

void append(std::string& out, std::string_view base, std::string_view name) {
  append(out, base, shape_of(base), name);
}

void decode(std::string_view base, const char* at, std::string& out) {
  decode(base, shape_of(base), at, out);
}

int compare(std::string_view base, const char* at, std::string_view key) noexcept {
  return compare(base, shape_of(base), at, key);
}

void append(std::string& out, std::string_view base, const BaseShape& shape,
            std::string_view name) {
  if (append_sequence(out, base, shape, name)) return;
  std::size_t shared = static_cast<std::size_t>(
      std::mismatch(base.begin(), base.end(), name.begin(), name.end()).first - base.begin());
  // Its first byte would read as the sequence form's.
  if (shared >= 0x80 && (shared & 0x7f) == 0x7f) --shared;
  // The end both share, never splitting a run of hex digits (a digit it
  // took would leave the run before it one shorter, and often odd).
  const std::size_t most = std::min(base.size(), name.size()) - shared;
  std::size_t suffix = 0;
  while (suffix < most && base[base.size() - 1 - suffix] == name[name.size() - 1 - suffix]) {
    ++suffix;
  }
  while (suffix > 0 && is_hex(name[name.size() - suffix])) --suffix;
  const std::string_view rest = name.substr(shared, name.size() - shared - suffix);
  append_varint(out, shared);
  append_varint(out, suffix);
  append_varint(out, rest.size());
  std::size_t raw_from = 0;
  for (std::size_t at = 0; at < rest.size();) {
    if (!is_hex(rest[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < rest.size() && is_hex(rest[end])) ++end;
    raw_from = append_hex_run(out, rest, raw_from, at, end);
    at = end;
  }
  append_raw(out, rest.substr(raw_from));
}

std::size_t coded_size(const char* at) noexcept {
  const char* const start = at;
  if (sequence_form(at)) {
    ++at;
    (void)read_varint(at);
    return static_cast<std::size_t>(at - start) + kSpelledIdCharacters / 4;
  }
  (void)read_varint(at);
  (void)read_varint(at);
  std::size_t left = read_varint(at);
  while (left != 0) {
    const PieceSize size = piece_size(at);
    at += 1 + size.bytes;
    left -= size.characters;
  }
  return static_cast<std::size_t>(at - start);
}

void decode(std::string_view base, const BaseShape& shape, const char* at, std::string& out) {
  if (sequence_form(at)) {
    out.assign(base);
    char* middle = out.data() + shape.middle_at;
    spell_id(sequence_number_text(shape, at + 1, middle), middle + kSequenceDigits + 1);
    return;
  }
  const std::size_t shared = read_varint(at);
  const std::size_t suffix = read_varint(at);
  std::size_t left = read_varint(at);
  out.assign(base.substr(0, shared));
  out.resize(shared + left + suffix);
  char* write = out.data() + shared;
  while (left != 0) {
    const PieceSize size = piece_size(at);
    expand(at, size, write);
    at += 1 + size.bytes;
    write += size.characters;
    left -= size.characters;
  }
  std::memcpy(write, base.data() + base.size() - suffix, suffix);
}

int compare(std::string_view base, const BaseShape& shape, const char* at,
            std::string_view key) noexcept {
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
  if (sequence_form(at)) {
    // The base's start and end around a middle of its own, its id spelled
    // only when the number does not decide (a search mostly meets names of
    // other numbers).
    const std::size_t middle_at = shape.middle_at;
    if (const int order = step(base.data(), middle_at); order != 0) return order;
    char middle[kSequenceMiddle];
    const char* id = sequence_number_text(shape, at + 1, middle);
    if (const int order = step(middle, kSequenceDigits + 1); order != 0) return order;
    spell_id(id, middle);
    if (const int order = step(middle, kSpelledIdCharacters); order != 0) return order;
    const std::string_view end = base.substr(middle_at + kSequenceMiddle);
    if (const int order = step(end.data(), end.size()); order != 0) return order;
    return done == key.size() ? 0 : -1;
  }
  const std::size_t shared = read_varint(at);
  const std::size_t suffix = read_varint(at);
  std::size_t left = read_varint(at);
  if (const int order = step(base.data(), shared); order != 0) return order;
  // A spelled piece of the most pairs is the longest.
  char expanded[2 * kSpelledPiecePairs];
  while (left != 0) {
    const PieceSize size = piece_size(at);
    const auto kind = static_cast<std::uint8_t>(*at);
    const bool raw = kind != kSpelledPiece && (kind & kPackedPiece) == 0;
    const char* characters = at + 1;  // a raw piece compares in place
    if (!raw) {
      expand(at, size, expanded);
      characters = expanded;
    }
    if (const int order = step(characters, size.characters); order != 0) return order;
    at += 1 + size.bytes;
    left -= size.characters;
  }
  if (const int order = step(base.data() + base.size() - suffix, suffix); order != 0) {
    return order;
  }
  return done == key.size() ? 0 : -1;
}

}  // namespace tessoradb::runtime::local_index::packed_names
