// `ResidentPieces`: which pieces the local store holds for the branch, in the
// order they are evicted in, and which of them were found to hash to their
// name since open. Bookkeeping only, no I/O: the branch plans from it, writes
// one group, and only then reports here what the store applied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/branch/local_branch/digest_set.hpp"
#include "runtime/domain/bytes.hpp"
#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"

namespace tessoradb::runtime::local_branch {

// Where the pieces of a change go.
struct PagePlan {
  // Pieces not yet resident, digest order.
  std::vector<Digest> store;
  // Unprotected resident pieces to delete in the same group, oldest first.
  std::vector<Digest> evict;
};

class ResidentPieces {
 public:
  // `first_number` is the order number the first piece gets; each open
  // starts at 0 (tests start near the top to reach saturation).
  explicit ResidentPieces(std::uint64_t first_number = 0) noexcept;

  bool contains(const Digest& digest) const { return order_.contains(digest); }
  std::size_t size() const noexcept { return order_.size(); }
  // Resident and found to hash to its name since open.
  bool verified(const Digest& digest) const {
    const auto entry = order_.find(digest);
    return entry != order_.end() && entry->second.verified;
  }
  // The resident pieces, digest order.
  std::set<Digest> digests() const;
  // Each resident piece, in no particular order.
  template <class Visit>
  void for_each(Visit&& visit) const {
    for (const auto& entry : order_) visit(entry.first);
  }

  // The resident pieces among `base` (one digest per page, never null),
  // digest order, and a stamp that changes whenever they or the base list
  // do, never to a value used before in this process: equal stamps, equal
  // sets. Never 0. Asking about a base list other than the last one asked
  // about walks it once; from then on `add` and `forget` keep the answer.
  const std::set<Digest>& base_resident(const std::shared_ptr<const std::vector<Digest>>& base) const;
  std::uint64_t base_resident_stamp(const std::shared_ptr<const std::vector<Digest>>& base) const;
  // The stamp `base_resident_stamp(base)` would answer when `base` is the
  // list last asked about, without asking; 0 otherwise.
  std::uint64_t watched_stamp(const std::shared_ptr<const std::vector<Digest>>& base) const noexcept {
    return base != nullptr && watch_.base == base ? watch_.stamp : 0;
  }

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
  // suffice. An incoming piece already resident counts once. `leaving` are
  // resident pieces the same group deletes anyway (distinct, none incoming):
  // they count for nothing and are never chosen. The failures of
  // `prospective_bytes`.
  Result<std::optional<std::vector<Digest>>> plan_evictions(
      const std::set<Digest>& incoming, const DigestSet& protected_set, std::uint64_t budget_bytes,
      std::span<const Digest> leaving = {}) const;
  // The budget half of planning a change's pieces (its pieces already held
  // are the branch's to check): the ones to store, and the evictions that
  // make room for them. write_capacity_exceeded when `protected_after` (what
  // stays protected once the change is made) or the change itself cannot
  // fit `budget_bytes`.
  Result<PagePlan> plan_pages(const std::map<Digest, std::span<const std::uint8_t>>& pieces,
                              const DigestSet& protected_after, std::uint64_t budget_bytes,
                              std::span<const Digest> leaving = {}) const;

#ifndef NDEBUG
  void assert_invariants() const;
#endif

 private:
  std::uint64_t take_number() noexcept;

  // A resident piece's order number and whether it was verified, in one
  // entry: a commit stores its piece with one search of the tree, not two.
  struct Entry {
    std::uint64_t number = 0;
    bool verified = false;
  };
  // Invariant: `order_` and `by_age_` hold the same (digest, number) pairs.
  // A piece's number is the value of `next_` when it was last stored or read
  // through the cache; numbers are never stored.
  // Hashed: searched by every commit and read, never walked in digest order
  // except to answer `digests`.
  std::unordered_map<Digest, Entry> order_;
  // Eviction order: oldest use first, then digest text.
  std::set<std::pair<std::uint64_t, Digest>> by_age_;
  // Saturates at 2^64 - 1; equal numbers then fall back to digest text.
  std::uint64_t next_;
  // The base last asked about and its resident pieces: a cache that a
  // question fills (so mutable), which a sparse session reads after every
  // writing statement. Kept as pieces come and go, it costs nothing that
  // grows with the pieces of unpublished commits.
  // Invariant: `distinct` is the base's digests, sorted and unique, and
  // `resident` exactly those of them that are keys of `order_` (both empty
  // before the first question).
  struct BaseWatch {
    std::shared_ptr<const std::vector<Digest>> base;
    std::vector<Digest> distinct;
    std::set<Digest> resident;
    std::uint64_t stamp = 0;
  };
  void watch(const std::shared_ptr<const std::vector<Digest>>& base) const;
  mutable BaseWatch watch_;
};

}  // namespace tessoradb::runtime::local_branch
