// `ResidentPieces`: which pieces the local store holds for the branch, in the
// order they are evicted in, and which of them were found to hash to their
// name since open. Bookkeeping only, no I/O: the branch plans from it, writes
// one group, and only then reports here what the store applied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"

namespace tessoradb::runtime::local_branch {

class ResidentPieces {
 public:
  // `first_number` is the order number the first piece gets; each open
  // starts at 0 (tests start near the top to reach saturation).
  explicit ResidentPieces(std::uint64_t first_number = 0) noexcept : next_(first_number) {}

  bool contains(const Digest& digest) const { return order_.contains(digest); }
  std::size_t size() const noexcept { return order_.size(); }
  // Resident and found to hash to its name since open.
  bool verified(const Digest& digest) const { return verified_.contains(digest); }
  // The resident pieces, digest order.
  std::set<Digest> digests() const;

  // Stored now: resident, verified and the most recently used.
  void add(const Digest& digest);
  // Read through the cache: the most recently used. Only for resident pieces.
  void touch(const Digest& digest);
  // Deleted, or found gone: neither resident nor verified.
  void forget(const Digest& digest);
  void forget(std::span<const Digest> digests);
  // Checked against its name: trusted until open or `unverify`.
  void mark_verified(const Digest& digest);
  void unverify(const Digest& digest);

  // The resident pieces with the incoming ones not yet resident, as bytes.
  // internal_failure when the count or the bytes overflow.
  Result<std::uint64_t> prospective_bytes(const std::set<Digest>& incoming) const;
  // The oldest unprotected pieces to delete (least recently used first, then
  // digest text) so that these pieces and `incoming` fit `budget_bytes`:
  // empty when they fit already, none when the unprotected pieces do not
  // suffice. An incoming piece already resident counts once. The failures of
  // `prospective_bytes`.
  Result<std::optional<std::vector<Digest>>> plan_evictions(const std::set<Digest>& incoming,
                                                            const std::set<Digest>& protected_set,
                                                            std::uint64_t budget_bytes) const;

#ifndef NDEBUG
  void assert_invariants() const;
#endif

 private:
  std::uint64_t take_number() noexcept;

  // Invariant: `order_` and `by_age_` hold the same (digest, number) pairs,
  // and every verified digest is a key of `order_`. A piece's number is the
  // value of `next_` when it was last stored or read through the cache;
  // numbers are never stored.
  std::map<Digest, std::uint64_t> order_;
  // Eviction order: oldest use first, then digest text.
  std::set<std::pair<std::uint64_t, Digest>> by_age_;
  std::set<Digest> verified_;
  // Saturates at 2^64 - 1; equal numbers then fall back to digest text.
  std::uint64_t next_;
};

}  // namespace tessoradb::runtime::local_branch
