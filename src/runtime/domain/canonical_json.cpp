#include "runtime/domain/canonical_json.hpp"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>

#include "runtime/domain/message_format.hpp"
#include "runtime/domain/utf8.hpp"

namespace tessoradb::runtime {

namespace {

// The check's own refusal texts; the parser's are beside it (json_parser.cpp).
constexpr std::string_view kNotUtf8 = "input is not UTF-8";
constexpr std::string_view kTrailingInput = "trailing input";

std::unexpected<CanonicalJsonError> refuse_json(std::string_view text) {
  return std::unexpected(CanonicalJsonError{CanonicalJsonError::InvalidJson{text}});
}

// The writer emits bytes into a sink: appending to a buffer, counting them
// (to size a fresh buffer once), or comparing them with bytes that claim to
// be canonical, so the reader's check needs no second buffer.
struct AppendSink {
  std::vector<std::uint8_t>& out;

  void put(std::uint8_t byte) { out.push_back(byte); }
  void put(const std::uint8_t* bytes, std::size_t count) {
    out.insert(out.end(), bytes, bytes + count);
  }
  // A string that needs no escape, quotes included, in one growth of the
  // buffer: records list thousands of short ids.
  void put_quoted(const std::uint8_t* bytes, std::size_t count) {
    const std::size_t start = out.size();
    out.resize(start + count + 2);
    std::uint8_t* at = out.data() + start;
    at[0] = '"';
    std::memcpy(at + 1, bytes, count);
    at[count + 1] = '"';
  }
};

struct CountSink {
  std::size_t count = 0;

  void put(std::uint8_t) noexcept { ++count; }
  void put(const std::uint8_t*, std::size_t n) noexcept { count += n; }
};

struct CompareSink {
  std::span<const std::uint8_t> expected;
  std::size_t position = 0;
  bool equal = true;

  void put(std::uint8_t byte) noexcept {
    equal = equal && position < expected.size() && expected[position] == byte;
    ++position;
  }
  void put(const std::uint8_t* bytes, std::size_t n) noexcept {
    equal = equal && n <= expected.size() - std::min(position, expected.size()) &&
            std::equal(bytes, bytes + n, expected.begin() + static_cast<std::ptrdiff_t>(position));
    position += n;
  }
  bool matches_all() const noexcept { return equal && position == expected.size(); }
};

template <class Sink>
void put_text(Sink& sink, std::string_view text) {
  sink.put(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

bool needs_escape(std::uint8_t byte) noexcept {
  return byte < 0x20 || byte == '"' || byte == '\\';
}

// Whether any of the eight bytes of `word` needs an escape. Each test is the
// exact "some byte is below n" word test for n <= 128; a byte at or above
// 0x80 never counts.
bool word_needs_escape(std::uint64_t word) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const auto below = [](std::uint64_t v, std::uint64_t n) { return (v - kOnes * n) & ~v & kHigh; };
  return (below(word, 0x20) | below(word ^ (kOnes * '"'), 1) | below(word ^ (kOnes * '\\'), 1)) !=
         0;
}

// The position of the first byte at or after `from` that needs an escape,
// or `size`. Texts are mostly plain, so they are scanned a word at a time.
std::size_t next_to_escape(const std::uint8_t* data, std::size_t from, std::size_t size) noexcept {
  std::size_t i = from;
  for (; size - i >= sizeof(std::uint64_t); i += sizeof(std::uint64_t)) {
    std::uint64_t word;
    std::memcpy(&word, data + i, sizeof word);
    if (word_needs_escape(word)) break;
  }
  for (; i < size; ++i) {
    if (needs_escape(data[i])) return i;
  }
  return size;
}

// The position of the first byte at or after `from` that needs an escape or
// starts a multi-byte sequence, or `size`.
std::size_t next_to_escape_or_check(const std::uint8_t* data, std::size_t from,
                                    std::size_t size) noexcept {
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::size_t i = from;
  for (; size - i >= sizeof(std::uint64_t); i += sizeof(std::uint64_t)) {
    std::uint64_t word;
    std::memcpy(&word, data + i, sizeof word);
    if ((word & kHigh) != 0 || word_needs_escape(word)) break;
  }
  for (; i < size; ++i) {
    if (data[i] >= 0x80 || needs_escape(data[i])) return i;
  }
  return size;
}

template <class Sink>
void put_escape(std::uint8_t byte, Sink& sink) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (byte) {
    case '"': put_text(sink, "\\\""); break;
    case '\\': put_text(sink, "\\\\"); break;
    case 0x08: put_text(sink, "\\b"); break;
    case 0x09: put_text(sink, "\\t"); break;
    case 0x0A: put_text(sink, "\\n"); break;
    case 0x0C: put_text(sink, "\\f"); break;
    case 0x0D: put_text(sink, "\\r"); break;
    default: {
      const char escape[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
      put_text(sink, std::string_view(escape, sizeof escape));
    }
  }
}

// `write_string_to` that also checks the text is UTF-8 in the same pass;
// false at the first byte that does not begin a valid sequence.
template <class Sink>
bool write_checked_string_to(std::string_view text, Sink& sink) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::span<const std::uint8_t> bytes(data, text.size());
  sink.put('"');
  std::size_t run = 0;
  for (;;) {
    const std::size_t at = next_to_escape_or_check(data, run, text.size());
    sink.put(data + run, at - run);
    if (at == text.size()) break;
    const std::uint8_t byte = data[at];
    if (byte < 0x80) {
      put_escape(byte, sink);
      run = at + 1;
      continue;
    }
    const std::size_t length = utf8_sequence_length(bytes.subspan(at));
    if (length == 0) return false;
    sink.put(data + at, length);
    run = at + length;
  }
  sink.put('"');
  return true;
}

template <class Sink>
void write_string_to(std::string_view text, Sink& sink) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
  // Runs that need no escape go out in one step. Escapes concern ASCII only,
  // so multi-byte sequences pass through whole.
  std::size_t run = 0;
  if constexpr (requires { sink.put_quoted(data, text.size()); }) {
    if (next_to_escape(data, 0, text.size()) == text.size()) {
      sink.put_quoted(data, text.size());
      return;
    }
  }
  sink.put('"');
  for (;;) {
    const std::size_t at = next_to_escape(data, run, text.size());
    sink.put(data + run, at - run);
    if (at == text.size()) break;
    put_escape(data[at], sink);
    run = at + 1;
  }
  sink.put('"');
}

template <class Sink>
void write_integer_to(std::int64_t value, Sink& sink) {
  // The magnitude as unsigned, so that the most negative value has one too.
  std::uint64_t magnitude = value < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(value)
                                      : static_cast<std::uint64_t>(value);
  std::uint8_t digits[20];
  std::uint8_t* const end = digits + sizeof digits;
  std::uint8_t* first = end;
  do {
    *--first = static_cast<std::uint8_t>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) sink.put('-');
  sink.put(first, static_cast<std::size_t>(end - first));
}

// Overloaded call operators for std::visit.
template <class... Callables>
struct Overloaded : Callables... {
  using Callables::operator()...;
};

template <class Sink>
void write_value_to(const WireValue& value, Sink& sink) {
  std::visit(Overloaded{
                 [&](const WireValue::Null&) { put_text(sink, "null"); },
                 [&](const WireValue::String& text) { write_string_to(text, sink); },
                 [&](const WireValue::Integer& integer) { write_integer_to(integer, sink); },
                 [&](const WireValue::Array& elements) {
                   sink.put('[');
                   bool first = true;
                   for (const WireValue& element : elements) {
                     if (!first) sink.put(',');
                     first = false;
                     write_value_to(element, sink);
                   }
                   sink.put(']');
                 },
                 [&](const WireValue::Object& object) {
                   sink.put('{');
                   bool first = true;
                   for (const WireMember& member : object) {
                     if (!first) sink.put(',');
                     first = false;
                     write_string_to(member.name, sink);
                     sink.put(':');
                     write_value_to(member.value, sink);
                   }
                   sink.put('}');
                 },
             },
             value.variant());
}

}  // namespace

// --- Values -----------------------------------------------------------------

WireObject::WireObject(std::vector<WireMember> sorted_unique_members)
    : members_(std::move(sorted_unique_members)) {
  assert(std::adjacent_find(members_.begin(), members_.end(),
                            [](const WireMember& a, const WireMember& b) {
                              return !(a.name < b.name);
                            }) == members_.end());
}

WireObject WireObject::from_members(std::vector<WireMember> members) {
  std::stable_sort(members.begin(), members.end(),
                   [](const WireMember& a, const WireMember& b) { return a.name < b.name; });
  // Of each run of equal names keep the last, which the stable sort left last.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i].name == members[i + 1].name) continue;
    if (kept != i) members[kept] = std::move(members[i]);
    ++kept;
  }
  members.erase(members.begin() + static_cast<std::ptrdiff_t>(kept), members.end());
  return WireObject(std::move(members));
}

const WireValue* WireObject::find(std::string_view name) const noexcept {
  const auto found = std::lower_bound(
      members_.begin(), members_.end(), name,
      [](const WireMember& member, std::string_view key) { return member.name < key; });
  if (found == members_.end() || found->name != name) return nullptr;
  return &found->value;
}

bool WireObject::operator==(const WireObject& other) const {
  return members_ == other.members_;
}

WireValue WireValue::string(std::string_view text) {
  return string(std::string(text));
}

WireValue WireValue::string(std::string&& text) {
  assert(is_valid_utf8(std::string_view(text)));
  return WireValue(std::in_place_type<String>, std::move(text));
}

WireValue WireValue::object(std::vector<std::pair<std::string, WireValue>> pairs) {
  std::vector<WireMember> members;
  members.reserve(pairs.size());
  for (auto& [name, value] : pairs) members.push_back({std::move(name), std::move(value)});
  return WireValue(WireObject::from_members(std::move(members)));
}

bool WireValue::operator==(const WireValue& other) const {
  return value_ == other.value_;
}

std::string CanonicalJsonError::message() const {
  if (const auto* invalid_json = get<InvalidJson>()) {
    return format_message(kInvalidJsonPattern, invalid_json->text);
  }
  if (const auto* duplicate = get<DuplicateKey>()) {
    return format_message(kDuplicateKeyPattern, duplicate->name);
  }
  return std::string(kNonCanonicalText);
}

// --- Writing ----------------------------------------------------------------

void write_canonical(const WireValue& value, std::vector<std::uint8_t>& out) {
  AppendSink sink{out};
  write_value_to(value, sink);
}

std::vector<std::uint8_t> canonical_json(const WireValue& value) {
  // Sizing first costs one more walk but spares the copies of a growing
  // buffer, which dominate for large records.
  CountSink counter;
  write_value_to(value, counter);
  std::vector<std::uint8_t> out;
  out.reserve(counter.count);
  write_canonical(value, out);
  assert(out.size() == counter.count);
  return out;
}

void write_json_string(std::string_view text, std::vector<std::uint8_t>& out) {
  AppendSink sink{out};
  write_string_to(text, sink);
}

bool write_json_string_if_utf8(std::string_view text, std::vector<std::uint8_t>& out) {
  AppendSink sink{out};
  return write_checked_string_to(text, sink);
}

// --- Checking what was read -------------------------------------------------

std::expected<WireValue, CanonicalJsonError> decode_canonical_json(
    std::span<const std::uint8_t> bytes) {
  if (!is_valid_utf8(bytes)) return refuse_json(kNotUtf8);
  JsonParser parser(bytes);
  auto value = parser.parse_value(0);
  if (!value) return value;
  if (!parser.at_end()) return refuse_json(kTrailingInput);
  // The input is canonical exactly when writing its value reproduces it.
  CompareSink rewritten{bytes};
  write_value_to(*value, rewritten);
  if (!rewritten.matches_all()) {
    return std::unexpected(CanonicalJsonError{CanonicalJsonError::NonCanonicalJson{}});
  }
  return value;
}

}  // namespace tessoradb::runtime
