/*
 * A hash set of digests kept in two parts: a dense vector of the digests and a linear-probing
 * table of 64-bit slots that point into it. A slot holds the digest's position plus one in its low
 * half and the hash's upper bits as a tag in the other; zero means unused. Lookup, insertion and
 * removal all go through one probe, which ends only because growth keeps at least half the slots
 * empty. Iteration follows the vector, whose order changes when a digest is removed.
 */
#include "runtime/branch/local_branch/digest_set.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstring>
#include <utility>

#include "runtime/domain/linear_probing.hpp"

namespace tessoradb::runtime::local_branch {
namespace {

constexpr auto unused_digest_slot = [](std::uint64_t slot) noexcept { return slot == 0; };

}  // namespace

DigestSet::DigestSet(std::initializer_list<Digest> digests) {
  reserve(digests.size());
  for (const Digest& digest : digests) insert(digest);
}

DigestSet::DigestSet(const std::set<Digest>& digests) {
  reserve(digests.size());
  for (const Digest& digest : digests) insert(digest);
}

std::uint64_t DigestSet::hash_of(const Digest& digest) noexcept {
  // Real digests are uniform, but tests and corrupt inputs make digests
  // that share a prefix: every word takes part.
  const std::array<std::uint8_t, Digest::kByteLength> bytes = digest.bytes();
  std::array<std::uint64_t, 4> words;
  std::memcpy(words.data(), bytes.data(), sizeof words);
  std::uint64_t hash =
      words[0] ^ std::rotl(words[1], 17) ^ std::rotl(words[2], 31) ^ std::rotl(words[3], 47);
  hash *= 0x9e37'79b9'7f4a'7c15ULL;
  // Multiplication carries only upwards, so the low bits, which choose the slot, would miss the
  // influence of the high ones without this fold.
  return hash ^ (hash >> 29);
}

// Returns the slot that names the digest, or the empty slot where its run ends. The table must
// have slots: with none, `mask` would wrap to all ones and the first read would be out of range.
std::size_t DigestSet::probe(const Digest& digest, std::uint64_t hash) const noexcept {
  const std::size_t mask = slots_.size() - 1;
  const std::uint64_t tag = hash & ~kPositionMask;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    const std::uint64_t slot = slots_[at];
    if (slot == 0) return at;
    // The tag settles most mismatches without touching the digest vector; equal tags still need
    // the full comparison.
    if ((slot & ~kPositionMask) == tag && digests_[(slot & kPositionMask) - 1] == digest) {
      return at;
    }
  }
}

bool DigestSet::contains(const Digest& digest) const noexcept {
  if (digests_.empty()) return false;
  return slots_[probe(digest, hash_of(digest))] != 0;
}

bool DigestSet::insert(const Digest& digest) {
  // Room is made before probing, because growth rebuilds the table and would make a slot found
  // earlier meaningless.
  reserve(digests_.size() + 1);
  const std::uint64_t hash = hash_of(digest);
  const std::size_t at = probe(digest, hash);
  if (slots_[at] != 0) return false;
  digests_.push_back(digest);
  // After the push, the size is the new digest's position plus one, so no used slot can be zero.
  slots_[at] = (hash & ~kPositionMask) | digests_.size();
  return true;
}

bool DigestSet::erase(const Digest& digest) noexcept {
  if (digests_.empty()) return false;
  const std::size_t hole = probe(digest, hash_of(digest));
  if (slots_[hole] == 0) return false;
  const std::size_t position = (slots_[hole] & kPositionMask) - 1;
  // The callback reads digests through the slots' positions, so the vector must stay whole until
  // this returns.
  linear_probing::erase_at(slots_, hole, unused_digest_slot, [this](std::uint64_t slot) {
    return hash_of(digests_[(slot & kPositionMask) - 1]);
  });
  // The last digest fills the gap; its slot follows it.
  const std::size_t last = digests_.size() - 1;
  // Removing A from [A, B, C] points C's slot at position 0, copies C there and pops the end,
  // leaving [C, B]. When the removed digest was itself last, its slot is already gone and there is
  // nothing to redirect.
  if (position != last) {
    const Digest& moved = digests_[last];
    const std::size_t slot = probe(moved, hash_of(moved));
    slots_[slot] = (slots_[slot] & ~kPositionMask) | (position + 1);
    digests_[position] = moved;
  }
  digests_.pop_back();
  return true;
}

void DigestSet::reserve(std::size_t count) {
  if (count * 2 <= slots_.size()) return;
  // Positions must fit the low half of a slot.
  assert(count < kPositionMask);
  // Doubling keeps the table at most half full, and a power of two lets a mask replace the modulo.
  // Eight digests fit 16 slots; a ninth asks for 18 and gets 32.
  grow(std::bit_ceil(std::max<std::size_t>(count * 2, 16)));
  digests_.reserve(count);
}

void DigestSet::grow(std::size_t slot_count) {
  slots_.assign(slot_count, 0);
  for (std::size_t position = 0; position < digests_.size(); ++position) {
    const std::uint64_t hash = hash_of(digests_[position]);
    // The stored digests are distinct, so the first empty slot will do without comparing any.
    slots_[linear_probing::first_empty(slots_, hash, unused_digest_slot)] =
        (hash & ~kPositionMask) | (position + 1);
  }
}

void DigestSet::clear() noexcept {
  // Assigning new vectors gives the storage back, which `clear()` on them would not. Both go
  // together, since slots hold positions in the digest vector.
  digests_ = std::vector<Digest>();
  slots_ = std::vector<std::uint64_t>();
}

std::set<Digest> DigestSet::ordered() const {
  return std::set<Digest>(begin(), end());
}

bool operator==(const DigestSet& a, const DigestSet& b) noexcept {
  if (a.size() != b.size()) return false;
  // Neither set holds duplicates, so with equal sizes containment one way is enough.
  return std::all_of(a.begin(), a.end(), [&](const Digest& digest) { return b.contains(digest); });
}

#ifndef NDEBUG
void DigestSet::assert_invariants() const {
  assert(slots_.empty() || std::has_single_bit(slots_.size()));
  assert(digests_.size() * 2 <= slots_.size() || (digests_.empty() && slots_.empty()));
  std::vector<bool> named(digests_.size(), false);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = 0; at < slots_.size(); ++at) {
    if (slots_[at] == 0) continue;
    const std::size_t position = (slots_[at] & kPositionMask) - 1;
    assert(position < digests_.size() && !named[position]);
    named[position] = true;
    const std::uint64_t hash = hash_of(digests_[position]);
    assert((slots_[at] & ~kPositionMask) == (hash & ~kPositionMask));
    // No slot between a digest's home and its place may be empty, or a probe would stop early and
    // miss it.
    for (std::size_t run = hash & mask; run != at; run = (run + 1) & mask) {
      assert(slots_[run] != 0);
    }
  }
  assert(std::all_of(named.begin(), named.end(), [](bool seen) { return seen; }));
}
#endif

}  // namespace tessoradb::runtime::local_branch
