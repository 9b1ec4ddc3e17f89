// What the fuzz targets share: the input as a byte span, the check that
// turns a broken property into a crash libFuzzer reports, and the fixed page
// and key the piece seeds and the piece target agree on.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/domain/wire/hashing.hpp"
#include "runtime/domain/wire/page_compression.hpp"

namespace tessoradb::fuzz {

inline std::span<const std::uint8_t> input(const std::uint8_t* data, std::size_t size) {
  return size == 0 ? std::span<const std::uint8_t>() : std::span(data, size);
}

// Aborts with `property` named, so that libFuzzer saves the input.
inline void check(bool holds, std::string_view property) {
  if (holds) return;
  std::fprintf(stderr, "fuzz property broken: %.*s\n", static_cast<int>(property.size()),
               property.data());
  std::abort();
}

// A canonical format: what a decoder accepted must encode to the very bytes
// it was read from.
template <class Encoded>
void check_reencodes(std::span<const std::uint8_t> bytes, const Encoded& encoded,
                     std::string_view format) {
  check(encoded.has_value(), std::string(format) + ": an accepted value must encode");
  check(std::vector<std::uint8_t>(bytes.begin(), bytes.end()) == *encoded,
        std::string(format) + ": an accepted value must re-encode to its own bytes");
}

// The page every piece seed carries, so that the piece target can name it.
inline const std::vector<std::uint8_t>& seed_page() {
  static const std::vector<std::uint8_t> page = [] {
    std::vector<std::uint8_t> bytes(runtime::wire::kPageBytes, 0);
    for (std::size_t i = 0; i < 4096; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
    return bytes;
  }();
  return page;
}

inline const std::string& seed_page_name() {
  static const std::string name = runtime::wire::sha256_hex(seed_page());
  return name;
}

inline const std::array<std::uint8_t, 32>& seed_key() {
  static const std::array<std::uint8_t, 32> key = [] {
    std::array<std::uint8_t, 32> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0xa0 + i);
    return bytes;
  }();
  return key;
}

}  // namespace tessoradb::fuzz
