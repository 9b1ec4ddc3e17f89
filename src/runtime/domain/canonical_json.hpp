// Canonical JSON: the one byte form of every record stored as JSON, and the
// strict reader that accepts nothing else.
//
// Values are null, UTF-8 strings, signed 64-bit integers, arrays and objects
// (no floats, no booleans). The writer emits no whitespace, members in
// ascending order of their names' UTF-8 bytes, integers without leading zeros
// and only the short escapes it needs; `decode_canonical_json` accepts input
// only when writing the value it parsed gives back exactly the same bytes, so
// each value has exactly one accepted encoding and content digests are stable.
// Pure: no state, no I/O, no threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tessoradb::runtime {

class WireValue;
struct WireMember;

// The members of an object, unique and ordered by name. Names compare as
// unsigned bytes, so a name sorts before every longer name it prefixes.
class WireObject {
 public:
  using const_iterator = std::vector<WireMember>::const_iterator;

  // The special members and the accessors below are defined once
  // `WireMember` is complete: the two types contain each other through
  // `WireValue`, and some compilers need the element type of a vector
  // complete wherever its members are instantiated.
  WireObject();
  WireObject(const WireObject&);
  WireObject(WireObject&&) noexcept;
  WireObject& operator=(const WireObject&);
  WireObject& operator=(WireObject&&) noexcept;
  ~WireObject();

  // Builds an object from members in any order; when a name repeats, the
  // member given last wins.
  static WireObject from_members(std::vector<WireMember> members);

  // The value of the member with this name, or nullptr.
  const WireValue* find(std::string_view name) const noexcept;
  bool contains(std::string_view name) const noexcept { return find(name) != nullptr; }

  std::size_t size() const noexcept;
  bool empty() const noexcept;
  const_iterator begin() const noexcept;
  const_iterator end() const noexcept;
  std::span<const WireMember> members() const noexcept;

  bool operator==(const WireObject& other) const;

 private:
  friend class JsonParser;
  explicit WireObject(std::vector<WireMember> sorted_unique_members);

  // Invariant: names strictly ascending (hence unique).
  std::vector<WireMember> members_;
};

// A canonical-JSON value. Immutable once built; copies are deep.
class WireValue {
 public:
  struct Null {
    bool operator==(const Null&) const = default;
  };
  // Owned text, always valid UTF-8 (U+0000 allowed).
  using String = std::string;
  using Integer = std::int64_t;
  using Array = std::vector<WireValue>;
  using Object = WireObject;
  using Member = WireMember;

  // The variant's ordinal, in the order of the alternatives.
  enum class Kind : std::uint8_t { Null = 0, String = 1, Integer = 2, Array = 3, Object = 4 };

  using Variant = std::variant<Null, String, Integer, Array, Object>;

  WireValue() noexcept = default;
  explicit WireValue(Null) noexcept {}
  explicit WireValue(Integer integer) noexcept : value_(integer) {}
  explicit WireValue(Array array) noexcept : value_(std::move(array)) {}
  explicit WireValue(Object object) noexcept : value_(std::move(object)) {}

  static WireValue null() noexcept { return WireValue(); }
  static WireValue integer(Integer integer) noexcept { return WireValue(integer); }
  // The text must be valid UTF-8: the writer copies non-ASCII bytes as they
  // are, and the reader would refuse anything else.
  static WireValue string(std::string_view text);
  static WireValue string(const char* text) { return string(std::string_view(text)); }
  static WireValue string(std::string&& text);
  static WireValue array(Array elements) noexcept { return WireValue(std::move(elements)); }
  static WireValue empty_object() noexcept { return WireValue(Object()); }

  // An object from (name, value) pairs in any order; a later pair replaces
  // an earlier one of the same name:
  //   WireValue::object({{"format", WireValue::integer(2)}, {"items", ...}})
  template <std::size_t N>
  static WireValue object(std::pair<std::string_view, WireValue> (&&pairs)[N]);
  static WireValue object(std::vector<std::pair<std::string, WireValue>> pairs);

  Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
  const Variant& variant() const noexcept { return value_; }

  bool is_null() const noexcept { return std::holds_alternative<Null>(value_); }
  const String* as_string() const noexcept { return std::get_if<String>(&value_); }
  std::optional<Integer> as_integer() const noexcept {
    if (const Integer* integer = std::get_if<Integer>(&value_)) return *integer;
    return std::nullopt;
  }
  const Array* as_array() const noexcept { return std::get_if<Array>(&value_); }
  const Object* as_object() const noexcept { return std::get_if<Object>(&value_); }

  // Structural: same variant and equal contents, members compared in order.
  bool operator==(const WireValue& other) const;

 private:
  explicit WireValue(std::in_place_type_t<String>, std::string&& text) noexcept
      : value_(std::in_place_type<String>, std::move(text)) {}

  Variant value_;
};

struct WireMember {
  std::string name;
  WireValue value;

  bool operator==(const WireMember&) const = default;
};

inline WireObject::WireObject() = default;
inline WireObject::WireObject(const WireObject&) = default;
inline WireObject::WireObject(WireObject&&) noexcept = default;
inline WireObject& WireObject::operator=(const WireObject&) = default;
inline WireObject& WireObject::operator=(WireObject&&) noexcept = default;
inline WireObject::~WireObject() = default;
inline std::size_t WireObject::size() const noexcept {
  return members_.size();
}
inline bool WireObject::empty() const noexcept {
  return members_.empty();
}
inline WireObject::const_iterator WireObject::begin() const noexcept {
  return members_.begin();
}
inline WireObject::const_iterator WireObject::end() const noexcept {
  return members_.end();
}
inline std::span<const WireMember> WireObject::members() const noexcept {
  return members_;
}

template <std::size_t N>
WireValue WireValue::object(std::pair<std::string_view, WireValue> (&&pairs)[N]) {
  std::vector<WireMember> members;
  members.reserve(N);
  for (auto& [name, value] : pairs) members.push_back({std::string(name), std::move(value)});
  return WireValue(WireObject::from_members(std::move(members)));
}

// Why bytes were refused by the canonical reader.
struct CanonicalJsonError {
  // The input is not JSON this reader accepts; `text` is one of the reader's
  // fixed texts, saying what it met.
  struct InvalidJson {
    std::string_view text;
    bool operator==(const InvalidJson&) const = default;
  };
  // An object names the same member twice.
  struct DuplicateKey {
    std::string name;
    bool operator==(const DuplicateKey&) const = default;
  };
  // The input parses, but is not the canonical encoding of its value.
  struct NonCanonicalJson {
    bool operator==(const NonCanonicalJson&) const = default;
  };

  std::variant<InvalidJson, DuplicateKey, NonCanonicalJson> value;

  // The display patterns of the three refusals; the wire codec's errors of
  // the same variants show the same texts.
  static constexpr std::string_view kInvalidJsonPattern = "invalid wire JSON: {}";
  static constexpr std::string_view kDuplicateKeyPattern = "duplicate JSON key: {}";
  static constexpr std::string_view kNonCanonicalText = "wire JSON is not canonical";

  template <class T>
  const T* get() const noexcept {
    return std::get_if<T>(&value);
  }
  // The refusal's pattern, filled with its text or member name.
  std::string message() const;

  bool operator==(const CanonicalJsonError&) const = default;
};

// Appends the canonical encoding of `value` to `out`.
void write_canonical(const WireValue& value, std::vector<std::uint8_t>& out);
// The canonical encoding of `value`.
std::vector<std::uint8_t> canonical_json(const WireValue& value);
// Appends `text` (valid UTF-8) as one quoted string: `"` and `\` escaped,
// U+0008, U+0009, U+000A, U+000C and U+000D as their short escapes, other
// controls as "\u00xx" with lowercase digits, everything else unchanged.
void write_json_string(std::string_view text, std::vector<std::uint8_t>& out);
// `write_json_string` for a text not yet known to be UTF-8, checked in the
// same pass: false, with part of the text appended, when it is not UTF-8.
bool write_json_string_if_utf8(std::string_view text, std::vector<std::uint8_t>& out);

// The value that `bytes` encode, when they are exactly its canonical encoding.
std::expected<WireValue, CanonicalJsonError> decode_canonical_json(
    std::span<const std::uint8_t> bytes);

// A strict forward reader over borrowed bytes. It never skips whitespace and
// never looks back; containers nest at most `kDepthLimit` deep, which bounds
// its recursion whatever the input. It accepts members in any order and
// escapes the writer would not use; `decode_canonical_json` refuses those.
class JsonParser {
 public:
  static constexpr std::size_t kDepthLimit = 128;

  explicit JsonParser(std::span<const std::uint8_t> input) noexcept : input_(input) {}

  // Parses one value at the position, at nesting `depth` (0 for the
  // outermost value), and leaves the position just after it.
  std::expected<WireValue, CanonicalJsonError> parse_value(std::size_t depth);
  // Parses one quoted string at the position; fails only with InvalidJson.
  std::expected<std::string, CanonicalJsonError> parse_string();

  std::size_t position() const noexcept { return position_; }
  bool at_end() const noexcept { return position_ == input_.size(); }

 private:
  std::expected<WireValue, CanonicalJsonError> parse_array(std::size_t depth);
  std::expected<WireValue, CanonicalJsonError> parse_object(std::size_t depth);
  std::expected<WireValue, CanonicalJsonError> parse_integer();
  std::expected<void, CanonicalJsonError> parse_escape(std::string& text);

  std::span<const std::uint8_t> input_;
  std::size_t position_ = 0;  // only moves forward
};

}  // namespace tessoradb::runtime
