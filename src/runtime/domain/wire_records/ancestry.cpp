/*
 * Builds, hashes, encodes, decodes and searches ancestry proofs. `AncestryProof::build` checks the
 * revision list and takes its root from `ancestry_root`. Decoding ends in the same `build`, so a
 * stored root is compared with a recomputed one and never adopted as it stands. The hashes cover
 * canonical JSON arrays that open with a label, so a change to a label, an array's shape or the
 * folding order gives different roots, and proofs already stored would no longer decode.
 */
#include "runtime/domain/wire_records/ancestry.hpp"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <limits>
#include <unordered_set>
#include <utility>

#include "runtime/domain/canonical_json.hpp"
#include "runtime/domain/wire_records/field_readers.hpp"

namespace tessoradb::runtime {
namespace {

bool all_distinct(const std::vector<Digest>& digests) {
  std::unordered_set<Digest> seen;
  seen.reserve(digests.size());
  for (const Digest& digest : digests) {
    if (!seen.insert(digest).second) return false;
  }
  return true;
}

}  // namespace

AncestryProof::AncestryProof(std::vector<Digest> revisions, Digest root,
                             std::optional<Digest> predecessor)
    : revisions_(std::move(revisions)),
      root_(std::move(root)),
      predecessor_(std::move(predecessor)) {
  assert(!revisions_.empty());
}

WireResult<AncestryProof> AncestryProof::build(std::optional<Digest> predecessor,
                                               std::vector<Digest> revisions) {
  // An empty list counts as distinct, so emptiness needs its own test, and it has to be refused
  // before the constructor asserts it.
  if (revisions.empty() || !all_distinct(revisions)) {
    return std::unexpected(
        wire_records::invalid("ancestry proof revisions must be non-empty and unique"));
  }
  if (predecessor &&
      std::find(revisions.begin(), revisions.end(), *predecessor) != revisions.end()) {
    return std::unexpected(wire_records::invalid("ancestry predecessor repeats a proof revision"));
  }
  // Computed while `revisions` is still intact, since the return below moves the list into the
  // proof.
  auto root = wire_records::ancestry_root(revisions);
  if (!root) return std::unexpected(std::move(root.error()));
  return AncestryProof(std::move(revisions), std::move(*root), std::move(predecessor));
}

namespace wire_records {
namespace {

constexpr std::int64_t kProofFormat = 2;

Digest tree_hash(const WireValue& value) {
  return Digest::of(canonical_json(value));
}

Digest leaf(const Digest& revision) {
  return tree_hash(
      WireValue::array({WireValue::string(kAncestryLeafLabel), digest_value(revision)}));
}

// The order of the two children is part of the hash: swapping them gives another array and so
// another digest.
Digest node(const Digest& older, const Digest& newer) {
  return tree_hash(WireValue::array(
      {WireValue::string(kAncestryNodeLabel), digest_value(older), digest_value(newer)}));
}

// A perfect subtree over 2^height consecutive revisions, reduced to its hash.
struct Peak {
  std::size_t height;
  Digest digest;
};

}  // namespace

WireResult<Digest> ancestry_root(std::span<const Digest> revisions) {
  if (revisions.empty()) return std::unexpected(invalid("ancestry proof cannot be empty"));
  // One peak per set bit of the count so far, tallest (oldest) at the bottom.
  std::vector<Peak> peaks;
  for (const Digest& revision : revisions) {
    Digest carry = leaf(revision);
    std::size_t height = 0;
    // Equal heights merge and carry upward, as when adding one to a binary counter. For five
    // revisions a to e: a is pushed at height 0; b merges with it into height 1; c is pushed at 0;
    // d merges with c into height 1 and then with ab into height 2; e is pushed at 0. The peaks
    // left have heights 2 and 0, the set bits of 5 (binary 101).
    while (!peaks.empty() && peaks.back().height == height) {
      // The peak on the stack covers earlier revisions than the carry, so it goes in as the older
      // child.
      carry = node(peaks.back().digest, carry);
      peaks.pop_back();
      ++height;
    }
    peaks.push_back({height, std::move(carry)});
  }
  // A list in memory never approaches 2^63 entries.
  assert(revisions.size() <= static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max()));
  WireValue::Array peak_values;
  peak_values.reserve(peaks.size());
  for (const Peak& peak : peaks) peak_values.push_back(digest_value(peak.digest));
  // The peaks' heights are not hashed themselves, but the count fixes them: its set bits say how
  // tall each peak is.
  return tree_hash(
      WireValue::array({WireValue::string(kAncestryFrontierLabel),
                        WireValue::integer(static_cast<std::int64_t>(revisions.size())),
                        WireValue::array(std::move(peak_values))}));
}

std::vector<std::uint8_t> encode_ancestry_proof(const AncestryProof& proof) {
  return canonical_json(WireValue::object({
      {"format", WireValue::integer(kProofFormat)},
      {"predecessor", optional_digest_value(proof.predecessor())},
      {"revisions", digest_list_value(proof.revisions())},
      {"root", digest_value(proof.root())},
  }));
}

WireResult<AncestryProof> decode_ancestry_proof(std::span<const std::uint8_t> bytes) {
  auto value = parse(bytes);
  if (!value) return std::unexpected(std::move(value.error()));
  // The format comes before the member set, so a proof of a later format is
  // reported as unsupported whatever members it carries.
  if (const WireObject* members = value->as_object(); members && members->contains("format")) {
    if (auto format = require_format(*members, kProofFormat); !format) {
      return std::unexpected(std::move(format.error()));
    }
  }
  auto object =
      exact_object(*value, {"format", "predecessor", "revisions", "root"}, "ancestry proof");
  if (!object) return std::unexpected(std::move(object.error()));
  const WireObject& members = **object;

  // The members are dereferenced without a test from here on, because `exact_object` has already
  // refused an object that lacks one of them.
  auto predecessor = optional_digest(*members.find("predecessor"), "ancestry predecessor");
  if (!predecessor) return std::unexpected(std::move(predecessor.error()));
  auto elements = array(*members.find("revisions"), "ancestry revisions");
  if (!elements) return std::unexpected(std::move(elements.error()));
  auto revisions = digest_list(**elements, "ancestry revision");
  if (!revisions) return std::unexpected(std::move(revisions.error()));
  auto stored_root = digest(*members.find("root"), "ancestry root");
  if (!stored_root) return std::unexpected(std::move(stored_root.error()));

  // Going through `build` gives a decoded proof the same invariants as a fresh one: repeated
  // revisions and a predecessor inside the list are refused here too.
  auto proof = AncestryProof::build(std::move(*predecessor), std::move(*revisions));
  if (!proof) return std::unexpected(std::move(proof.error()));
  if (proof->root() != *stored_root) {
    return std::unexpected(invalid("ancestry proof root is inconsistent"));
  }
  return proof;
}

std::optional<std::vector<Digest>> select_ancestry_interval(const AncestryProof& proof,
                                                            const Digest& head,
                                                            const std::optional<Digest>& floor) {
  const std::vector<Digest>& revisions = proof.revisions();
  if (revisions.empty() || revisions.back() != head) return std::nullopt;
  if (floor) {
    // Revisions are unique, so there is at most one match. With revisions a, b, c and head c,
    // floor b gives b, c and floor c gives just c. A floor equal to the predecessor gives nothing,
    // because the predecessor is not in the list.
    const auto start = std::find(revisions.begin(), revisions.end(), *floor);
    if (start == revisions.end()) return std::nullopt;
    return std::vector<Digest>(start, revisions.end());
  }
  // Without a floor the whole history is retained, which the proof shows
  // only when it starts at the bucket's first revision.
  if (proof.predecessor()) return std::nullopt;
  return revisions;
}

}  // namespace wire_records
}  // namespace tessoradb::runtime
