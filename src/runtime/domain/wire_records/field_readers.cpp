/*
 * Reads typed values out of parsed canonical JSON and builds such values for writers, passing each
 * refusal back as a `WireError` that the caller must test. A decoder starts with `parse`, checks
 * the member names with `exact_object`, and hands single members to the typed readers. Pointers
 * and string views that come back point into the `WireValue` tree, so the tree must outlive them,
 * while digests and integers are values of their own.
 */
#include "runtime/domain/wire_records/field_readers.hpp"

#include <cassert>
#include <limits>

#include "runtime/domain/message_format.hpp"
#include "runtime/domain/wire/wire_json.hpp"

namespace tessoradb::runtime::wire_records {
namespace {

std::unexpected<WireError> refuse(std::string_view pattern, std::string_view label) {
  return std::unexpected(WireError::invalid_record(format_message(pattern, label)));
}

}  // namespace

WireError invalid(std::string_view text) {
  return WireError::invalid_record(std::string(text));
}

WireResult<WireValue> parse(std::span<const std::uint8_t> bytes) {
  return wire::decode_canonical_json(bytes);
}

WireResult<const WireObject*> exact_object(const WireValue& value,
                                           std::initializer_list<std::string_view> names,
                                           std::string_view label) {
  const WireObject* object = value.as_object();
  if (object == nullptr) return refuse("{} must be an object", label);
  // Equal counts plus the presence of every name rule out an extra member, so extras need no
  // search of their own. This holds only if `names` has no repeats: {"a", "a"} would accept an
  // object with members a and b.
  if (object->size() != names.size()) return refuse("{} has an invalid object shape", label);
  for (std::string_view name : names) {
    if (!object->contains(name)) return refuse("{} has an invalid object shape", label);
  }
  return object;
}

const WireValue& member(const WireObject& object, std::string_view name) {
  const WireValue* value = object.find(name);
  // The assert vanishes under NDEBUG and a missing name would then dereference null. Where
  // `exact_object` has not run with this name, use `field`, which refuses instead.
  assert(value != nullptr);
  return *value;
}

WireResult<const WireValue*> field(const WireObject& object, std::string_view name,
                                   std::string_view label) {
  const WireValue* member = object.find(name);
  if (member == nullptr) return refuse("missing {}", label);
  return member;
}

WireResult<std::string_view> string(const WireValue& value, std::string_view label) {
  const std::string* text = value.as_string();
  if (text == nullptr) return refuse("{} must be a string", label);
  return std::string_view(*text);
}

WireResult<std::string_view> nonempty_string(const WireValue& value, std::string_view label) {
  auto text = string(value, label);
  // Testing `text` first lets the "must be a string" refusal pass through unchanged; only a real
  // but empty string gets the second text.
  if (text && text->empty()) return refuse("{} must be a non-empty string", label);
  return text;
}

WireResult<const WireValue::Array*> array(const WireValue& value, std::string_view label) {
  const WireValue::Array* elements = value.as_array();
  if (elements == nullptr) return refuse("{} must be an array", label);
  return elements;
}

WireResult<std::uint64_t> nonnegative(const WireValue& value, std::string_view label) {
  const auto integer = value.as_integer();
  // The empty case is tested before the sign, since dereferencing an empty result is undefined.
  // Zero passes, and past this line the cast to unsigned keeps the value exactly.
  if (!integer || *integer < 0) return refuse("{} must be a non-negative integer", label);
  return static_cast<std::uint64_t>(*integer);
}

WireResult<Digest> digest(const WireValue& value, std::string_view label) {
  auto text = string(value, label);
  if (!text) return std::unexpected(std::move(text.error()));
  auto parsed = Digest::parse(*text);
  // The parser's own error is dropped for one that carries the label, so the refusal tells which
  // field was wrong.
  if (!parsed) return refuse("{} is not a lowercase SHA-256 digest", label);
  return std::move(*parsed);
}

WireResult<std::optional<Digest>> optional_digest(const WireValue& value, std::string_view label) {
  // Null is a success holding an empty optional, which callers must keep apart from a failed
  // result: the outer layer tells whether the read worked, the inner one whether a digest was
  // there.
  if (value.is_null()) return std::optional<Digest>();
  auto parsed = digest(value, label);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return std::optional<Digest>(std::move(*parsed));
}

WireResult<std::vector<Digest>> digest_list(const WireValue::Array& elements,
                                            std::string_view label) {
  return read_elements(elements, label, digest);
}

WireResult<void> require_format(const WireObject& object, std::int64_t supported) {
  const WireValue* format = object.find("format");
  // An absent member and one of another type both end up as an empty number, so they share one
  // refusal.
  const auto number = format == nullptr ? std::nullopt : format->as_integer();
  if (!number) return std::unexpected(invalid("wire format version must be an integer"));
  if (*number != supported) {
    // A negative version is carried as its two's-complement bits; no
    // supported reader ever matches it.
    return std::unexpected(WireError::unsupported_format(static_cast<std::uint64_t>(*number)));
  }
  return {};
}

WireValue digest_value(const Digest& digest) {
  return WireValue::string(digest.text());
}

WireValue optional_digest_value(const std::optional<Digest>& digest) {
  // A missing digest is written as null and the member is not dropped, so the object keeps the
  // member count that `exact_object` compares.
  return digest ? digest_value(*digest) : WireValue::null();
}

WireValue digest_list_value(std::span<const Digest> digests) {
  WireValue::Array elements;
  elements.reserve(digests.size());
  for (const Digest& digest : digests) elements.push_back(digest_value(digest));
  return WireValue::array(std::move(elements));
}

WireResult<WireValue> wire_integer(std::uint64_t value, std::string_view label) {
  // The comparison is made unsigned, before the cast, because a cast value could already have
  // turned negative. 9223372036854775807 passes; 9223372036854775808 is refused.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return refuse("{} exceeds the signed 64-bit wire range", label);
  }
  return WireValue::integer(static_cast<std::int64_t>(value));
}

}  // namespace tessoradb::runtime::wire_records
