// The requested keys of one batched read, each distinct key once: what both
// the bounded batch executor and the read services fetch, and how every
// requested position finds its distinct key's result again.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/domain/bytes.hpp"
#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"

namespace tessoradb::runtime {

template <class Key>
struct NormalizedKeys {
  // The keys without repeats, in the order of their first occurrence.
  std::vector<Key> distinct;
  // One entry per requested key: the index of that key in `distinct`.
  std::vector<std::size_t> positions;
};

inline std::string_view read_key_text(const std::string& key) noexcept {
  return key;
}
inline std::string_view read_key_text(const BucketKey& key) noexcept {
  return key.text();
}

template <class Key>
NormalizedKeys<Key> normalize_keys(std::span<const Key> keys) {
  NormalizedKeys<Key> out;
  out.positions.reserve(keys.size());
  std::unordered_map<std::string_view, std::size_t> index;
  for (const Key& key : keys) {
    const auto [found, inserted] = index.try_emplace(read_key_text(key), out.distinct.size());
    if (inserted) out.distinct.push_back(key);
    out.positions.push_back(found->second);
  }
  return out;
}

// One result per requested position, copying the bytes of repeated keys.
// Precondition: one entry of `distinct_bytes` per distinct key.
inline std::vector<Bytes> spread_results(std::span<const std::size_t> positions,
                                         std::vector<Bytes> distinct_bytes) {
  std::vector<Bytes> out;
  out.reserve(positions.size());
  // The last request of each distinct key may take its bytes instead of a copy.
  std::vector<std::size_t> last(distinct_bytes.size(), 0);
  for (std::size_t at = 0; at < positions.size(); ++at) last[positions[at]] = at;
  for (std::size_t at = 0; at < positions.size(); ++at) {
    Bytes& bytes = distinct_bytes[positions[at]];
    out.push_back(last[positions[at]] == at ? std::move(bytes) : bytes);
  }
  return out;
}

}  // namespace tessoradb::runtime
