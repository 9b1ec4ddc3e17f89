// Small helpers for the storage tests: validated names from literals, byte
// strings, and whole-file reads and writes that bypass the stores.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/domain/domain.hpp"
#include "support/test_support.hpp"

namespace tessoradb::test {

// The value a literal parses to; a literal that does not parse fails the
// test.
template <class T>
T parsed_literal(std::string_view text) {
  auto parsed = T::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return *parsed;
}

inline runtime::LocalName local_name(std::string_view text) {
  return parsed_literal<runtime::LocalName>(text);
}
inline runtime::LocalPrefix local_prefix(std::string_view text) {
  return parsed_literal<runtime::LocalPrefix>(text);
}
inline runtime::GroupId group_id(std::string_view text) {
  return parsed_literal<runtime::GroupId>(text);
}
inline runtime::BucketKey bucket_key(std::string_view text) {
  return parsed_literal<runtime::BucketKey>(text);
}
inline runtime::BucketPrefix bucket_prefix(std::string_view text) {
  return parsed_literal<runtime::BucketPrefix>(text);
}

// Read in one call: a byte-wise stream read of a file of many megabytes
// dominates the tests that damage one, above all under the sanitizers.
inline std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

inline void write_file_bytes(const std::filesystem::path& path,
                             const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

}  // namespace tessoradb::test
