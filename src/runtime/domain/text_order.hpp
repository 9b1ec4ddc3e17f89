// Ordering many short texts by their bytes. A string_view comparison calls
// memcmp for every pair; random identifiers almost always differ in their
// first eight bytes, so those are compared as one integer first and the
// texts only when they tie. The order is exactly the texts' byte order.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace tessoradb::runtime {

// The first eight bytes of `text` as a big-endian integer, zero past its
// end: a smaller key means a smaller text; equal keys decide nothing.
inline std::uint64_t text_order_key(std::string_view text) noexcept {
  std::uint64_t key = 0;
  std::memcpy(&key, text.data(), std::min<std::size_t>(text.size(), sizeof key));
  if constexpr (std::endian::native == std::endian::little) key = std::byteswap(key);
  return key;
}

namespace text_order_detail {

struct Keyed {
  std::uint64_t key;
  std::size_t position;
};

// From this many texts on, the keys are ordered by a radix sort: random
// keys defeat a comparison sort's branch prediction, while each radix pass
// moves every entry once, whatever the keys.
inline constexpr std::size_t kRadixFrom = 256;

// Stable: entries of equal keys keep their relative order.
inline void radix_sort_by_key(std::vector<Keyed>& keyed) {
  std::vector<Keyed> spare(keyed.size());
  for (unsigned shift = 0; shift < 64; shift += 8) {
    std::array<std::size_t, 256> starts{};
    for (const Keyed& entry : keyed) ++starts[(entry.key >> shift) & 0xff];
    // A byte all keys share orders nothing.
    if (std::ranges::find(starts, keyed.size()) != starts.end()) continue;
    std::size_t at = 0;
    for (std::size_t& start : starts) at += std::exchange(start, at);
    for (const Keyed& entry : keyed) spare[starts[(entry.key >> shift) & 0xff]++] = entry;
    keyed.swap(spare);
  }
}

// Each key is computed once and sorted beside its position, so most
// comparisons touch neither the texts nor their memory.
template <class Text>
std::vector<Keyed> keyed_order(std::span<const Text> texts) {
  std::vector<Keyed> keyed;
  keyed.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    keyed.push_back({text_order_key(texts[i]), i});
  }
  const auto by_text = [&texts](const Keyed& a, const Keyed& b) {
    return std::string_view(texts[a.position]) < std::string_view(texts[b.position]);
  };
  if (keyed.size() < kRadixFrom) {
    std::ranges::sort(keyed, [&by_text](const Keyed& a, const Keyed& b) {
      if (a.key != b.key) return a.key < b.key;
      return by_text(a, b);
    });
    return keyed;
  }
  radix_sort_by_key(keyed);
  // Only entries of one key are left to order, by their texts.
  for (auto run = keyed.begin(); run != keyed.end();) {
    const auto end = std::ranges::find_if(
        run + 1, keyed.end(), [key = run->key](const Keyed& entry) { return entry.key != key; });
    if (end - run > 1) std::sort(run, end, by_text);
    run = end;
  }
  return keyed;
}

inline std::vector<std::size_t> positions(const std::vector<Keyed>& keyed) {
  std::vector<std::size_t> order;
  order.reserve(keyed.size());
  for (const Keyed& entry : keyed) order.push_back(entry.position);
  return order;
}

}  // namespace text_order_detail

// The positions of `texts` in their byte order (equal texts in any order).
template <class Text>
std::vector<std::size_t> text_order(std::span<const Text> texts) {
  return text_order_detail::positions(text_order_detail::keyed_order(texts));
}

// The same when no two texts are equal; none otherwise. Neighbours with
// different keys differ, so only ties are compared as texts.
template <class Text>
std::optional<std::vector<std::size_t>> distinct_text_order(std::span<const Text> texts) {
  const auto keyed = text_order_detail::keyed_order(texts);
  for (std::size_t i = 1; i < keyed.size(); ++i) {
    if (keyed[i - 1].key == keyed[i].key &&
        std::string_view(texts[keyed[i - 1].position]) ==
            std::string_view(texts[keyed[i].position])) {
      return std::nullopt;
    }
  }
  return text_order_detail::positions(keyed);
}

}  // namespace tessoradb::runtime
