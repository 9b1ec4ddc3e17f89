/*
 * Reads canonical JSON piece by piece from a byte span, advancing one shared position. A caller
 * alternates `literal`, for member names and separators, with the value readers, in the order in
 * which the record was written. A refusal by `literal` or `skip_composite` leaves the position
 * where it was, but `string` and the integer readers may stop partway. After a refusal from those,
 * another reading cannot be tried at the same place with the same cursor.
 */
#include "runtime/domain/wire_records/canonical_cursor.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "runtime/domain/utf8.hpp"

namespace tessoradb::runtime::wire_records {
namespace {

bool is_digit(std::uint8_t byte) noexcept {
  return byte >= '0' && byte <= '9';
}

// A lowercase hexadecimal digit's value, or -1: the writer never emits
// uppercase digits.
int lower_hex(std::uint8_t byte) noexcept {
  if (byte >= '0' && byte <= '9') return byte - '0';
  if (byte >= 'a' && byte <= 'f') return byte - 'a' + 10;
  return -1;
}

// The control characters the writer escapes by a letter; the others take
// "\u00xx".
bool has_short_escape(std::uint8_t byte) noexcept {
  return byte == 0x08 || byte == 0x09 || byte == 0x0A || byte == 0x0C || byte == 0x0D;
}

}  // namespace

bool CanonicalCursor::literal(std::string_view text) noexcept {
  // The position never passes the end, so this subtraction cannot wrap.
  if (input_.size() - position_ < text.size()) return false;
  if (!std::equal(text.begin(), text.end(), input_.begin() + static_cast<std::ptrdiff_t>(position_),
                  [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; })) {
    return false;
  }
  position_ += text.size();
  return true;
}

// Walks over runs of plain bytes and copies nothing until an escape appears. For `"a\nb"`, the run
// `a` goes into `scratch`, the newline is appended, and `b` follows when the closing quote is met.
// The first escape overwrites `scratch`, so a view from an earlier call with the same `scratch`
// must be used or copied before then.
std::optional<std::string_view> CanonicalCursor::string(std::string& scratch) {
  if (at_end() || input_[position_] != '"') return std::nullopt;
  ++position_;
  const std::size_t start = position_;
  // Set at the first escape: from there on the text is built in `scratch`.
  bool unescaped = false;
  std::size_t run = start;
  const auto flush_run = [&] {
    if (unescaped) {
      scratch.append(reinterpret_cast<const char*>(input_.data() + run), position_ - run);
    }
  };
  while (true) {
    while (position_ < input_.size()) {
      const std::uint8_t byte = input_[position_];
      if (byte < 0x20 || byte >= 0x80 || byte == '"' || byte == '\\') break;
      ++position_;
    }
    if (at_end()) return std::nullopt;
    const std::uint8_t byte = input_[position_];
    if (byte == '"') {
      flush_run();
      ++position_;
      if (unescaped) return std::string_view(scratch);
      return std::string_view(reinterpret_cast<const char*>(input_.data() + start),
                              position_ - 1 - start);
    }
    // A multi-byte sequence is checked whole and stays part of the current run, so its bytes are
    // later copied unchanged. Length 0 means that no valid sequence starts here.
    if (byte >= 0x80) {
      const std::size_t length = utf8_sequence_length(input_.subspan(position_));
      if (length == 0) return std::nullopt;
      position_ += length;
      continue;
    }
    if (byte != '\\') return std::nullopt;  // an unescaped control

    // The flush must come before `unescaped` is set. At the first escape it does nothing and the
    // `assign` copies the text so far; in the other order that first run would be added twice.
    flush_run();
    if (!unescaped) {
      unescaped = true;
      scratch.assign(reinterpret_cast<const char*>(input_.data() + start), position_ - start);
    }
    if (input_.size() - position_ < 2) return std::nullopt;
    const std::uint8_t letter = input_[position_ + 1];
    position_ += 2;
    switch (letter) {
      case '"': scratch.push_back('"'); break;
      case '\\': scratch.push_back('\\'); break;
      case 'b': scratch.push_back('\b'); break;
      case 't': scratch.push_back('\t'); break;
      case 'n': scratch.push_back('\n'); break;
      case 'f': scratch.push_back('\f'); break;
      case 'r': scratch.push_back('\r'); break;
      case 'u': {
        // Only a control without a short escape is written this way.
        if (input_.size() - position_ < 4 || input_[position_] != '0' ||
            input_[position_ + 1] != '0') {
          return std::nullopt;
        }
        const int high = lower_hex(input_[position_ + 2]);
        const int low = lower_hex(input_[position_ + 3]);
        if (high < 0 || high > 1 || low < 0) return std::nullopt;
        const auto control = static_cast<std::uint8_t>(high << 4 | low);
        if (has_short_escape(control)) return std::nullopt;
        scratch.push_back(static_cast<char>(control));
        position_ += 4;
        break;
      }
      default: return std::nullopt;  // "\/" and anything the writer never emits
    }
    // The next run starts after the escape, which keeps the escape's own bytes out of the copied
    // text.
    run = position_;
  }
}

std::optional<std::int64_t> CanonicalCursor::integer() noexcept {
  const bool negative = literal("-");
  if (at_end()) return std::nullopt;
  const std::size_t digits_start = position_;
  if (input_[position_] == '0') {
    if (negative) return std::nullopt;  // "-0" is written "0"
    ++position_;
  } else {
    while (position_ < input_.size() && is_digit(input_[position_])) ++position_;
  }
  const std::size_t digit_count = position_ - digits_start;
  // Nineteen digits are at most 10^19 - 1, which is below 2^64, so the sum below cannot wrap
  // before its range is checked.
  if (digit_count == 0 || digit_count > 19) return std::nullopt;
  // Whatever follows is the caller's separator; a digit, fraction or
  // exponent here is never canonical.
  if (!at_end()) {
    const std::uint8_t next = input_[position_];
    if (is_digit(next) || next == '.' || next == 'e' || next == 'E') return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  for (std::size_t i = digits_start; i < position_; ++i) {
    magnitude = magnitude * 10 + (input_[i] - '0');
  }
  constexpr auto kMaxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // A negative number may reach one further: 9223372036854775808 is refused as a positive value
  // but accepted after a minus sign, as the smallest 64-bit integer.
  if (magnitude > kMaxPositive + (negative ? 1 : 0)) return std::nullopt;
  if (!negative) return static_cast<std::int64_t>(magnitude);
  // Negated as unsigned, because 2^63 has no positive signed form to negate; the conversion then
  // wraps to the right negative value.
  return static_cast<std::int64_t>(std::uint64_t{0} - magnitude);
}

std::optional<std::uint64_t> CanonicalCursor::nonnegative() noexcept {
  // The sign is refused before `integer` runs, so the cast below never sees a negative value.
  if (at_end() || input_[position_] == '-') return std::nullopt;
  const auto value = integer();
  if (!value) return std::nullopt;
  return static_cast<std::uint64_t>(*value);
}

std::optional<std::span<const std::uint8_t>> CanonicalCursor::skip_composite() noexcept {
  if (at_end()) return std::nullopt;
  const std::uint8_t first = input_[position_];
  if (first != '[' && first != '"') return std::nullopt;
  const std::size_t start = position_;
  const std::uint8_t* const data = input_.data();
  const std::size_t size = input_.size();
  std::size_t at = position_;
  std::size_t depth = 0;
  // A leading string leaves `depth` at 0 and ends the loop after one pass, while an array runs
  // until its own bracket closes. In `["a]",[1]]` the bracket inside the quotes is stepped over
  // with its string, and the depth goes 1, 2, 1, 0.
  do {
    const std::uint8_t byte = data[at];
    if (byte == '"') {
      // To the closing quote; memchr runs far faster than a byte loop over
      // the long texts a transaction's statements make.
      ++at;
      while (true) {
        const void* quote = std::memchr(data + at, '"', size - at);
        if (quote == nullptr) return std::nullopt;
        const std::size_t end = static_cast<std::size_t>(static_cast<const std::uint8_t*>(quote) - data);
        // The quote is escaped when an odd number of backslashes precede it.
        std::size_t slashes = 0;
        while (end - slashes > at && data[end - slashes - 1] == '\\') ++slashes;
        // Continues after this quote whether or not it closes the string. One backslash before it,
        // as in `\"`, means the search goes on; two, as in `\\"`, are an escaped backslash, so the
        // quote closes the string.
        at = end + 1;
        if (slashes % 2 == 0) break;
      }
    } else {
      if (byte == '[' || byte == '{') {
        ++depth;
      } else if (byte == ']' || byte == '}') {
        if (depth == 0) return std::nullopt;
        --depth;
      }
      ++at;
    }
  } while (depth > 0 && at < size);
  // The input ended inside an open bracket. `position_` has not been touched yet, so the cursor
  // stays in front of the value.
  if (depth > 0) return std::nullopt;
  position_ = at;
  return input_.subspan(start, at - start);
}

}  // namespace tessoradb::runtime::wire_records
