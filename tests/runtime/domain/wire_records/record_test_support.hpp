// Helpers for the record codec tests: readable digests, canonical texts of
// values and of hand-written records, and the check that a codec refused
// with a given `InvalidRecord` text.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/domain/canonical_json.hpp"
#include "runtime/domain/domain.hpp"
#include "runtime/domain/wire/wire_error.hpp"
#include "runtime/domain/wire/wire_error_printer.hpp"
#include "runtime/domain/wire_records/field_readers.hpp"
#include "support/domain_values.hpp"
#include "support/test_support.hpp"

namespace tessoradb::runtime::test_records {

using test::digest_of_char;

using test::text_of;

// The canonical text of a value.
inline std::string json_of(const WireValue& value) {
  return text_of(canonical_json(value));
}

// The value of a canonical text, which must parse.
inline WireValue parsed(std::string_view json) {
  auto value = wire_records::parse(test::bytes_of(json));
  EXPECT_TRUE(value.has_value()) << json;
  return value ? std::move(*value) : WireValue();
}

// A JSON string of a text that needs no escapes.
inline std::string json_string(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

// A record as its members' raw JSON texts; `std::map` orders the names by
// their bytes, as canonical JSON does.
using Members = std::map<std::string, std::string>;

inline std::string record_text(const Members& members) {
  std::string out = "{";
  for (const auto& [name, value] : members) {
    if (out.size() > 1) out += ",";
    out += json_string(name) + ":" + value;
  }
  return out + "}";
}

// The `index`th of many distinct digests, for lists of any length.
inline Digest numbered_digest(std::size_t index) {
  return Digest::of("piece-" + std::to_string(index));
}

template <class T>
void expect_invalid_record(const WireResult<T>& result, std::string_view text) {
  ASSERT_FALSE(result.has_value()) << "expected refusal: " << text;
  EXPECT_EQ(result.error(), WireError::invalid_record(std::string(text)))
      << result.error().debug_string();
}

}  // namespace tessoradb::runtime::test_records
