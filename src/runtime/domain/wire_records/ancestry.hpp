// Ancestry proofs: the retained history as one path of revision digests,
// oldest first and ending with the revision the proof belongs to, bound to a
// root any reader can recompute. The root folds the revisions like a binary
// counter into perfect subtrees ("peaks") and hashes the count with the peak
// list, so appending a revision only touches the newest peaks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "runtime/domain/domain.hpp"
#include "runtime/domain/wire/wire_error.hpp"

namespace tessoradb::runtime {

class AncestryProof {
 public:
  // Refusals: empty or repeated revisions; a predecessor that is one of
  // them.
  static WireResult<AncestryProof> build(std::optional<Digest> predecessor,
                                         std::vector<Digest> revisions);

  // Oldest first; the last is the revision the proof belongs to.
  const std::vector<Digest>& revisions() const noexcept { return revisions_; }
  const Digest& root() const noexcept { return root_; }
  // The revision before the first listed one; none when the list starts at
  // the bucket's first revision.
  const std::optional<Digest>& predecessor() const noexcept { return predecessor_; }

  bool operator==(const AncestryProof&) const = default;

 private:
  AncestryProof(std::vector<Digest> revisions, Digest root, std::optional<Digest> predecessor);

  // Invariants: `revisions_` non-empty and free of repeats; `root_` is their
  // `ancestry_root`; `predecessor_` is none of them.
  std::vector<Digest> revisions_;
  Digest root_;
  std::optional<Digest> predecessor_;
};

namespace wire_records {

// The texts hashed first in each tree array; they keep leaves, nodes and the
// frontier from ever colliding with one another.
inline constexpr std::string_view kAncestryLeafLabel = "tessoradb-ancestry-leaf-v1";
inline constexpr std::string_view kAncestryNodeLabel = "tessoradb-ancestry-node-v1";
inline constexpr std::string_view kAncestryFrontierLabel = "tessoradb-ancestry-frontier-v1";

// The root of the revisions, in list order; an empty list is refused.
WireResult<Digest> ancestry_root(std::span<const Digest> revisions);

// {"format":2,"predecessor":digest or null,"revisions":[...],"root":digest}.
std::vector<std::uint8_t> encode_ancestry_proof(const AncestryProof& proof);

// Refusals: the canonical reader's; for an object with a "format" member,
// `require_format`'s before its member set is looked at; not an object of
// exactly its members; the digest reader's for the predecessor, each
// revision and the root; revisions that are not an array; those of
// `AncestryProof::build`; a root the revisions do not give.
WireResult<AncestryProof> decode_ancestry_proof(std::span<const std::uint8_t> bytes);

// The retained revisions between `floor` and `head`, floor first and head
// last; without a floor, the whole list when it reaches back to the bucket's
// first revision. Nothing when the proof does not end at `head`, does not
// hold the floor, or (without a floor) has a predecessor.
std::optional<std::vector<Digest>> select_ancestry_interval(const AncestryProof& proof,
                                                            const Digest& head,
                                                            const std::optional<Digest>& floor);

}  // namespace wire_records
}  // namespace tessoradb::runtime
