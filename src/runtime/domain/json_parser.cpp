// The strict forward reader of canonical JSON, `JsonParser`; the check that
// what it read is canonical is in canonical_json.cpp.
#include <algorithm>
#include <cstdint>
#include <set>
#include <string>

#include "runtime/domain/canonical_json.hpp"
#include "runtime/domain/utf8.hpp"

namespace tessoradb::runtime {

namespace {

// The parser's fixed refusal texts.
constexpr std::string_view kUnexpectedEnd = "unexpected end of input";
constexpr std::string_view kDepthExceeded = "JSON nesting exceeds the depth limit";
constexpr std::string_view kInvalidArraySeparator = "invalid array separator";
constexpr std::string_view kKeyNotString = "object key is not a string";
constexpr std::string_view kUnexpectedToken = "unexpected token";
constexpr std::string_view kInvalidObjectSeparator = "invalid object separator";
constexpr std::string_view kBooleans = "booleans are not wire values";
constexpr std::string_view kUnexpectedValue = "unexpected value";
constexpr std::string_view kInvalidInteger = "invalid integer";
constexpr std::string_view kFloats = "floats are not wire values";
constexpr std::string_view kIntegerRange = "integer is outside signed 64-bit range";
constexpr std::string_view kInvalidUnicodeEscape = "invalid Unicode escape";
constexpr std::string_view kInvalidUnicodeScalar = "invalid Unicode scalar";
constexpr std::string_view kInvalidEscape = "invalid string escape";
constexpr std::string_view kUnescapedControl = "unescaped control character";

// Builds every refusal that starts in this parser except a repeated name, which carries the name
// itself.
std::unexpected<CanonicalJsonError> invalid(std::string_view text) {
  return std::unexpected(CanonicalJsonError{CanonicalJsonError::InvalidJson{text}});
}

bool is_digit(std::uint8_t byte) noexcept {
  return byte >= '0' && byte <= '9';
}

// Value of a hexadecimal digit of either case, or -1.
int hex_value(std::uint8_t byte) noexcept {
  if (byte >= '0' && byte <= '9') return byte - '0';
  if (byte >= 'a' && byte <= 'f') return byte - 'a' + 10;
  if (byte >= 'A' && byte <= 'F') return byte - 'A' + 10;
  return -1;
}

// Orders member indices by the names they refer to; also compares an index
// with a bare name, so a name can be looked up before it is stored.
struct MemberNameOrder {
  using is_transparent = void;
  // Refers to the vector rather than to its elements, so the stored indices stay good when
  // `push_back` moves the members. The vector must outlive the index and keep its order while the
  // index is in use.
  const std::vector<WireMember>* members;

  std::string_view name(std::size_t index) const { return (*members)[index].name; }
  bool operator()(std::size_t a, std::size_t b) const { return name(a) < name(b); }
  bool operator()(std::size_t a, std::string_view b) const { return name(a) < b; }
  bool operator()(std::string_view a, std::size_t b) const { return a < name(b); }
};

}  // namespace

// Picks the reader from the next byte and, on success, leaves `position_` just past the value. No
// whitespace is skipped anywhere, so a space before a value is refused as unexpected. What follows
// the value is for the caller to judge.
std::expected<WireValue, CanonicalJsonError> JsonParser::parse_value(std::size_t depth) {
  if (at_end()) return invalid(kUnexpectedEnd);
  switch (input_[position_]) {
    case '[':
      // Tested before descending, which bounds the recursion through `parse_array` and
      // `parse_object`. Counting the outermost value as depth 0, a container at `kDepthLimit - 1`
      // is still read and one directly inside it is refused, while a scalar there passes.
      if (depth >= kDepthLimit) return invalid(kDepthExceeded);
      return parse_array(depth);
    case '{':
      if (depth >= kDepthLimit) return invalid(kDepthExceeded);
      return parse_object(depth);
    case 't':
    case 'f': return invalid(kBooleans);
    case 'n': {
      static constexpr std::string_view kNull = "null";
      // The remaining length is tested first, so that the comparison cannot run past the input. A
      // cut-off "nul" is therefore an unexpected token, not an unexpected end.
      if (input_.size() - position_ < kNull.size() ||
          !std::equal(kNull.begin(), kNull.end(),
                      input_.begin() + static_cast<std::ptrdiff_t>(position_))) {
        return invalid(kUnexpectedToken);
      }
      position_ += kNull.size();
      return WireValue::null();
    }
    case '"': {
      auto text = parse_string();
      if (!text) return std::unexpected(std::move(text.error()));
      return WireValue::string(std::move(*text));
    }
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': return parse_integer();
    default: return invalid(kUnexpectedValue);
  }
}

// Expects `position_` on the opening bracket. After a comma the loop goes straight back to
// `parse_value`, which refuses a closing bracket, so "[1,]" fails.
std::expected<WireValue, CanonicalJsonError> JsonParser::parse_array(std::size_t depth) {
  ++position_;  // "["
  if (at_end()) return invalid(kUnexpectedEnd);
  WireValue::Array elements;
  if (input_[position_] == ']') {
    ++position_;
    return WireValue::array(std::move(elements));
  }
  while (true) {
    auto element = parse_value(depth + 1);
    if (!element) return element;
    elements.push_back(std::move(*element));
    if (at_end()) return invalid(kUnexpectedEnd);
    const std::uint8_t separator = input_[position_];
    if (separator == ',') {
      ++position_;
    } else if (separator == ']') {
      ++position_;
      return WireValue::array(std::move(elements));
    } else {
      return invalid(kInvalidArraySeparator);
    }
  }
}

// Expects `position_` on the opening brace. Members may come in any order but are handed on sorted
// by name, and a repeated name fails wherever its first use stands.
std::expected<WireValue, CanonicalJsonError> JsonParser::parse_object(std::size_t depth) {
  ++position_;  // "{"
  if (at_end()) return invalid(kUnexpectedEnd);
  std::vector<WireMember> members;
  if (input_[position_] == '}') {
    ++position_;
    return WireValue(WireObject(std::move(members)));
  }
  // Canonical input lists members in ascending order, where comparing each
  // name with the previous one settles both order and uniqueness. Only input
  // out of order pays for an index, which keeps duplicate detection
  // logarithmic however the members are arranged.
  std::optional<std::set<std::size_t, MemberNameOrder>> index;
  while (true) {
    // Needs no end check: both ways into the loop body, past the opening brace and past a comma,
    // have just made sure a byte is left. A closing brace after a comma is refused here.
    if (input_[position_] != '"') return invalid(kKeyNotString);
    auto name = parse_string();
    if (!name) return std::unexpected(std::move(name.error()));
    if (at_end()) return invalid(kUnexpectedEnd);
    if (input_[position_] != ':') return invalid(kUnexpectedToken);
    ++position_;
    auto value = parse_value(depth + 1);
    if (!value) return value;

    // Without an index the stored names are strictly ascending, so a name above the last one is
    // new. For the names a, c, b: c passes, then b is below c, the index is built over 0 and 1,
    // the lookup misses, and b is stored as member 2.
    if (!index && !members.empty() && !(members.back().name < *name)) {
      if (members.back().name == *name) {
        return std::unexpected(
            CanonicalJsonError{CanonicalJsonError::DuplicateKey{std::move(*name)}});
      }
      index.emplace(MemberNameOrder{&members});
      // The names so far are ascending, so each index belongs at the end and the hint spares a
      // search.
      for (std::size_t i = 0; i < members.size(); ++i) index->insert(index->end(), i);
    }
    if (index && index->contains(std::string_view(*name))) {
      return std::unexpected(
          CanonicalJsonError{CanonicalJsonError::DuplicateKey{std::move(*name)}});
    }
    // The member goes in before its index, because the comparator reads the name through
    // `members`.
    members.push_back({std::move(*name), std::move(*value)});
    if (index) index->insert(members.size() - 1);

    if (at_end()) return invalid(kUnexpectedEnd);
    const std::uint8_t separator = input_[position_];
    if (separator == ',') {
      ++position_;
      if (at_end()) return invalid(kUnexpectedEnd);
    } else if (separator == '}') {
      ++position_;
      break;
    } else {
      return invalid(kInvalidObjectSeparator);
    }
  }
  if (index) {
    // Sorting moves names to other positions, which would break the order the index relies on, so
    // it is dropped first. Names are unique by now, so an unstable sort gives just one result.
    index.reset();
    std::sort(members.begin(), members.end(),
              [](const WireMember& a, const WireMember& b) { return a.name < b.name; });
  }
  return WireValue(WireObject(std::move(members)));
}

// Expects a minus sign or a digit at `position_`. "-0" is read as plain 0, since the sign is not
// kept apart from the value.
std::expected<WireValue, CanonicalJsonError> JsonParser::parse_integer() {
  const bool negative = input_[position_] == '-';
  if (negative) {
    ++position_;
    if (at_end()) return invalid(kUnexpectedEnd);
  }
  const std::size_t digits_start = position_;
  const std::uint8_t lead = input_[position_];
  if (lead == '0') {
    // A leading zero is a whole number; digits after it are left to the caller.
    ++position_;
  } else if (is_digit(lead)) {
    while (!at_end() && is_digit(input_[position_])) ++position_;
  } else {
    return invalid(kInvalidInteger);
  }
  if (!at_end()) {
    const std::uint8_t next = input_[position_];
    // Without this test the 1 of "1.5" or "1e3" would be returned as a whole integer and the rest
    // left for the caller to stumble on.
    if (next == '.' || next == 'e' || next == 'E') return invalid(kFloats);
  }
  // 19 digits always fit in 64 unsigned bits; more never fit in 63.
  const std::size_t digit_count = position_ - digits_start;
  // The sign is not counted, and a leading zero ends the number at one digit, so the count
  // reflects the true magnitude. It also keeps the sum below from overflowing.
  if (digit_count > 19) return invalid(kIntegerRange);
  std::uint64_t magnitude = 0;
  for (std::size_t i = digits_start; i < position_; ++i) {
    magnitude = magnitude * 10 + (input_[i] - '0');
  }
  constexpr std::uint64_t kMaxPositive = 0x7FFF'FFFF'FFFF'FFFFu;
  // The negative side reaches one further: -9223372036854775808 passes, while 9223372036854775808
  // is refused.
  if (magnitude > kMaxPositive + (negative ? 1 : 0)) return invalid(kIntegerRange);
  if (!negative) return WireValue::integer(static_cast<std::int64_t>(magnitude));
  // Negate in unsigned arithmetic, so that 2^63 becomes the most negative value.
  return WireValue::integer(static_cast<std::int64_t>(std::uint64_t{0} - magnitude));
}

// Returns the decoded text and leaves `position_` past the closing quote. Object names and string
// values both come through here, so the same rules hold for them.
std::expected<std::string, CanonicalJsonError> JsonParser::parse_string() {
  if (at_end()) return invalid(kUnexpectedEnd);
  if (input_[position_] != '"') return invalid(kUnexpectedToken);
  ++position_;
  std::string text;
  while (true) {
    // Take runs of plain ASCII in one step.
    std::size_t run_end = position_;
    while (run_end < input_.size()) {
      const std::uint8_t byte = input_[run_end];
      // Stops at each byte that needs a decision of its own: a control character, the start of a
      // longer UTF-8 sequence, a quote or a backslash. The run may be empty, as between two
      // escapes.
      if (byte < 0x20 || byte >= 0x80 || byte == '"' || byte == '\\') break;
      ++run_end;
    }
    text.append(reinterpret_cast<const char*>(input_.data() + position_), run_end - position_);
    position_ = run_end;

    if (at_end()) return invalid(kUnexpectedEnd);
    const std::uint8_t byte = input_[position_];
    if (byte == '"') {
      ++position_;
      return text;
    }
    if (byte == '\\') {
      if (auto escaped = parse_escape(text); !escaped)
        return std::unexpected(std::move(escaped.error()));
    } else if (byte < 0x20) {
      return invalid(kUnescapedControl);
    } else {
      // Only bytes from 0x80 up get here. A length of 0 means no well-formed sequence starts at
      // this byte; otherwise the whole sequence is copied unchanged and skipped, so the next run
      // never starts inside a character.
      const std::size_t length = utf8_sequence_length(input_.subspan(position_));
      if (length == 0) return invalid(kNotUtf8);
      text.append(reinterpret_cast<const char*>(input_.data() + position_), length);
      position_ += length;
    }
  }
}

// Expects `position_` on the backslash, appends the one character meant to `text`, and leaves
// `position_` after the escape. On failure `text` keeps what it had, and the caller drops it with
// the error.
std::expected<void, CanonicalJsonError> JsonParser::parse_escape(std::string& text) {
  ++position_;  // the backslash
  if (at_end()) return invalid(kUnexpectedEnd);
  const std::uint8_t letter = input_[position_++];
  switch (letter) {
    case '"':
    case '\\':
    case '/': text.push_back(static_cast<char>(letter)); return {};
    case 'b': text.push_back('\b'); return {};
    case 'f': text.push_back('\f'); return {};
    case 'n': text.push_back('\n'); return {};
    case 'r': text.push_back('\r'); return {};
    case 't': text.push_back('\t'); return {};
    case 'u': {
      std::uint32_t unit = 0;
      for (int i = 0; i < 4; ++i) {
        if (at_end()) return invalid(kUnexpectedEnd);
        const int digit = hex_value(input_[position_]);
        if (digit < 0) return invalid(kInvalidUnicodeEscape);
        // The first digit is the highest: 00e9 builds up as 0, 0, 0xE, 0xE9, which is then
        // appended as the two bytes C3 A9.
        unit = unit << 4 | static_cast<std::uint32_t>(digit);
        ++position_;
      }
      // Surrogate pairs are never combined: characters beyond U+FFFF are
      // written as raw UTF-8, so an escaped half can never be canonical.
      if (unit >= 0xD800 && unit <= 0xDFFF) return invalid(kInvalidUnicodeScalar);
      append_utf8(text, static_cast<char32_t>(unit));
      return {};
    }
    // The letters are case-sensitive, so an upper-case N or U ends here.
    default: return invalid(kInvalidEscape);
  }
}

}  // namespace tessoradb::runtime
