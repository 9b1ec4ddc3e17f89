// `DigestSet`: a set of piece digests held in two flat arrays, for the
// protected pieces, which every append grows by a few and every publication
// rebuilds from what is still unpublished.
//
// A node per digest made each rebuild free as many blocks as the outbox had
// pieces, on the thread that acknowledges a publication; here a rebuild frees
// two blocks whatever the count. The set is unordered: `ordered` gives digest
// order where an answer depends on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <set>
#include <vector>

#include "runtime/domain/domain.hpp"

namespace tessoradb::runtime::local_branch {

class DigestSet {
 public:
  DigestSet() = default;
  DigestSet(std::initializer_list<Digest> digests);
  // For callers that hold an ordered set (tests, planning by hand).
  DigestSet(const std::set<Digest>& digests);  // NOLINT(google-explicit-constructor)

  bool contains(const Digest& digest) const noexcept;
  // True when `digest` was not there before.
  bool insert(const Digest& digest);
  template <class Iterator>
  void insert(Iterator first, Iterator last) {
    for (; first != last; ++first) insert(*first);
  }
  // True when `digest` was there.
  bool erase(const Digest& digest) noexcept;
  // Room for `count` digests without growing.
  void reserve(std::size_t count);
  // Gives both arrays back.
  void clear() noexcept;

  std::size_t size() const noexcept { return digests_.size(); }
  bool empty() const noexcept { return digests_.empty(); }

  // The digests in no particular order.
  const Digest* begin() const noexcept { return digests_.data(); }
  const Digest* end() const noexcept { return digests_.data() + digests_.size(); }

  // The digests in ascending order.
  std::set<Digest> ordered() const;

  // Same members, whatever order they were added in.
  friend bool operator==(const DigestSet& a, const DigestSet& b) noexcept;

#ifndef NDEBUG
  void assert_invariants() const;
#endif

 private:
  // A slot holds the position of its digest in `digests_` plus one (zero:
  // empty) in its low half, and the high half of the digest's hash, so that
  // a probe compares digests only when the halves agree.
  static constexpr std::uint64_t kPositionMask = 0xffff'ffffULL;

  static std::uint64_t hash_of(const Digest& digest) noexcept;
  // The slot holding `digest`, or the empty slot where its probe ends.
  std::size_t probe(const Digest& digest, std::uint64_t hash) const noexcept;
  void grow(std::size_t slot_count);

  // Invariants: `slots_` is empty or a power of two in size, at most half
  // full; each digest of `digests_` appears once, and exactly one slot
  // names each position; every slot lies in the probe run from its hash's
  // home slot (no empty slot between).
  std::vector<Digest> digests_;
  std::vector<std::uint64_t> slots_;
};

}  // namespace tessoradb::runtime::local_branch
