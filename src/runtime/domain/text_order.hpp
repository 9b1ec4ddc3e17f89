// Sorting many short texts in byte order. A string_view comparison calls
// memcmp for every pair; random identifiers almost always differ in their
// first eight bytes, so those are compared as one integer first and the
// texts only when they tie. The order is exactly the texts' byte order.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace tessoradb::runtime {

// The first eight bytes of `text` as a big-endian integer, zero past its
// end: a smaller key means a smaller text; equal keys decide nothing.
inline std::uint64_t text_order_key(std::string_view text) noexcept {
  std::uint64_t key = 0;
  std::memcpy(&key, text.data(), std::min<std::size_t>(text.size(), sizeof key));
  if constexpr (std::endian::native == std::endian::little) key = std::byteswap(key);
  return key;
}

inline void sort_texts(std::span<std::string_view> texts) {
  std::ranges::sort(texts, [](std::string_view a, std::string_view b) {
    const std::uint64_t key_a = text_order_key(a);
    const std::uint64_t key_b = text_order_key(b);
    if (key_a != key_b) return key_a < key_b;
    return a < b;
  });
}

}  // namespace tessoradb::runtime
