// The reader rules every canonical-JSON record codec shares: exact member
// sets, typed field readers with uniform refusal texts, the format-number
// rule, and the value builders writers use. Each reader takes a label that
// names the field in its refusal, so that one reader's refusals read alike
// for every record; every refusal is `WireError::InvalidRecord` unless
// stated.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "runtime/domain/canonical_json.hpp"
#include "runtime/domain/domain.hpp"
#include "runtime/domain/wire/wire_error.hpp"

namespace tessoradb::runtime::wire_records {

// `InvalidRecord` with a fixed text.
WireError invalid(std::string_view text);

// Parses the bytes with the strict canonical reader.
WireResult<WireValue> parse(std::span<const std::uint8_t> bytes);

// The object, when its member names are exactly `names`.
// "{} must be an object", "{} has an invalid object shape".
WireResult<const WireObject*> exact_object(const WireValue& value,
                                           std::initializer_list<std::string_view> names,
                                           std::string_view label);

// The member of an object whose member names `exact_object` has already
// checked, so that it is there.
const WireValue& member(const WireObject& object, std::string_view name);

// The member of that name. "missing {}".
WireResult<const WireValue*> field(const WireObject& object, std::string_view name,
                                   std::string_view label);

// "{} must be a string".
WireResult<std::string_view> string(const WireValue& value, std::string_view label);
// "{} must be a string", "{} must be a non-empty string".
WireResult<std::string_view> nonempty_string(const WireValue& value, std::string_view label);
// "{} must be an array".
WireResult<const WireValue::Array*> array(const WireValue& value, std::string_view label);
// "{} must be a non-negative integer".
WireResult<std::uint64_t> nonnegative(const WireValue& value, std::string_view label);
// "{} must be a string", "{} is not a lowercase SHA-256 digest".
WireResult<Digest> digest(const WireValue& value, std::string_view label);
// Null, or what `digest` accepts.
WireResult<std::optional<Digest>> optional_digest(const WireValue& value, std::string_view label);

// Reads every element of a list with one reader; the first failing element
// ends the read with its refusal.
template <class Reader>
auto read_elements(const WireValue::Array& elements, std::string_view label, Reader reader)
    -> WireResult<std::vector<
        typename std::invoke_result_t<Reader, const WireValue&, std::string_view>::value_type>> {
  using Element =
      typename std::invoke_result_t<Reader, const WireValue&, std::string_view>::value_type;
  std::vector<Element> out;
  out.reserve(elements.size());
  for (const WireValue& element : elements) {
    auto read = reader(element, label);
    if (!read) return std::unexpected(std::move(read.error()));
    out.push_back(std::move(*read));
  }
  return out;
}

// A list of digest texts.
WireResult<std::vector<Digest>> digest_list(const WireValue::Array& elements,
                                            std::string_view label);

// The "format" member of chunks, manifests and ancestry proofs: it must be
// an integer, and an integer other than `supported` is `UnsupportedFormat`
// carrying it.
WireResult<void> require_format(const WireObject& object, std::int64_t supported);

// --- Value builders for writers.

WireValue digest_value(const Digest& digest);
WireValue optional_digest_value(const std::optional<Digest>& digest);
WireValue digest_list_value(std::span<const Digest> digests);
// An integer value of an unsigned count. "{} exceeds the signed 64-bit wire
// range" above 2^63 - 1.
WireResult<WireValue> wire_integer(std::uint64_t value, std::string_view label);

}  // namespace tessoradb::runtime::wire_records
