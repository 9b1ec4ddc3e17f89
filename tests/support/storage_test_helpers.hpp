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

inline runtime::LocalName local_name(std::string_view text) {
  auto parsed = runtime::LocalName::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return *parsed;
}

inline runtime::LocalPrefix local_prefix(std::string_view text) {
  auto parsed = runtime::LocalPrefix::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return *parsed;
}

inline runtime::GroupId group_id(std::string_view text) {
  auto parsed = runtime::GroupId::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return *parsed;
}

inline runtime::BucketKey bucket_key(std::string_view text) {
  auto parsed = runtime::BucketKey::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return *parsed;
}

inline runtime::BucketPrefix bucket_prefix(std::string_view text) {
  auto parsed = runtime::BucketPrefix::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return *parsed;
}

inline std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void write_file_bytes(const std::filesystem::path& path,
                             const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

}  // namespace tessoradb::test
