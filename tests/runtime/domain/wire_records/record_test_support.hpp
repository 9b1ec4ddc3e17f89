// Helpers for the record codec tests: readable digests and the check that a
// codec refused with a given `InvalidRecord` text.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/domain/domain.hpp"
#include "runtime/domain/wire/wire_error.hpp"
#include "runtime/domain/wire/wire_error_printer.hpp"
#include "support/domain_values.hpp"
#include "support/test_support.hpp"

namespace tessoradb::runtime::test_records {

using test::digest_of_char;

inline std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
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
