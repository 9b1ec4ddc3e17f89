// Helpers shared by the test programs.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/domain/error.hpp"

namespace tessoradb::test {

// Bytes from a text, without its terminating NUL.
std::vector<std::uint8_t> bytes_of(std::string_view text);

// Bytes from a hexadecimal text; blanks are ignored ("02 01 ff").
std::vector<std::uint8_t> hex_bytes(std::string_view hex);

// The bytes as a text, for comparing with a written-out expectation.
inline std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace tessoradb::test

// Asserts that a Result holds a value, printing the error otherwise.
#define TDB_ASSERT_OK(expr)                                                     \
  do {                                                                          \
    const auto& tdb_result_ = (expr);                                           \
    ASSERT_TRUE(tdb_result_.has_value()) << tdb_result_.error().debug_string(); \
  } while (0)

// Asserts that a Result failed with the given kind and message.
#define TDB_ASSERT_ERROR(expr, expected_kind, expected_message)                                   \
  do {                                                                                            \
    const auto& tdb_result_ = (expr);                                                             \
    ASSERT_FALSE(tdb_result_.has_value());                                                        \
    EXPECT_EQ(tdb_result_.error().kind(), (expected_kind)) << tdb_result_.error().debug_string(); \
    EXPECT_EQ(tdb_result_.error().message(), (expected_message));                                 \
  } while (0)
