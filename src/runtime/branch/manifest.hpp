// The live image of a branch's database: which piece makes up each 65,536-byte
// page, as the published base with every accepted local commit applied on
// top. `ManifestState` changes commit by commit; readers that need the image
// for longer than one call take a frozen snapshot, a shared immutable copy
// that later commits never disturb.
//
// A state has one user at a time (the thread that owns the branch). Frozen
// snapshots may be read from any thread for as long as their holders wish.
// Freezing is the hot path: without a commit since the last freeze it costs
// one reference-count increment; applying a commit costs one step per after
// image and per page added or removed, whatever the database size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/domain/local_commit.hpp"

namespace tessoradb::runtime {

// One digest per page, page order; its length is the piece count.
using FrozenManifest = std::shared_ptr<const std::vector<Digest>>;

// What applying and freezing have cost since construction (or the last
// reset): the work the branch can report.
struct ManifestCounters {
  std::uint64_t commits_applied = 0;
  std::uint64_t after_images_applied = 0;
  // Sum over applied commits of |piece_count - previous_piece_count|.
  std::uint64_t pieces_resized = 0;
  // Freezes that had to copy the list, and the digests they copied.
  std::uint64_t snapshots_copied = 0;
  std::uint64_t digests_copied = 0;

  bool operator==(const ManifestCounters&) const = default;
};

class ManifestState {
 public:
  // The image of exactly these digests, already frozen, counters at zero.
  explicit ManifestState(std::vector<Digest> piece_digests);

  // The validated copy of a commit that may be applied to this image:
  // integrity_error (`commit::kInvalidCommitPattern`) when the commit breaks
  // its constructor's rules, then when it does not start from this image's
  // size. Changes nothing.
  Result<LocalCommit> validate(const LocalCommit& commit) const;
  // The checks of `validate`, without the copy.
  Result<void> check(const LocalCommit& commit) const;

  // Validates, then resizes the image to the commit's piece count and writes
  // its after images. On failure nothing changes.
  Result<void> apply(const LocalCommit& commit);
  // The same for a commit without its recipe, by its parts.
  Result<void> apply(std::uint64_t previous_piece_count, std::uint64_t piece_count,
                     std::span<const AfterImage> after_images);

  // The current image. Repeated calls without an apply in between return
  // the same snapshot.
  FrozenManifest freeze();

  std::uint64_t piece_count() const noexcept { return piece_digests_.size(); }
  // The current image without a snapshot: a view valid until the next apply.
  std::span<const Digest> piece_digests() const noexcept { return piece_digests_; }
  const ManifestCounters& counters() const noexcept { return counters_; }
  void reset_counters() noexcept { counters_ = {}; }

 private:
  std::vector<Digest> piece_digests_;
  // Invariant: when present, equal to piece_digests_.
  FrozenManifest frozen_;
  ManifestCounters counters_;

  // Resizes and writes a commit already checked against this image.
  void write(std::uint64_t piece_count, std::span<const AfterImage> after_images);
  // The chain's own check, after the commit's.
  Result<void> check_chain(std::uint64_t previous_piece_count) const;
};

namespace manifest {

// The image after one commit over these digests, or the apply failure.
Result<FrozenManifest> apply_commit_manifest(std::vector<Digest> piece_digests,
                                             const LocalCommit& commit);

// The image after the first `count` commits over the base, applied in order,
// or the first apply failure unchanged. With `count` 0, the base itself.
// internal_failure when there are fewer commits than asked for.
Result<FrozenManifest> materialize_prefix(std::vector<Digest> base_piece_digests,
                                          std::span<const LocalCommit> commits, std::size_t count);

}  // namespace manifest
}  // namespace tessoradb::runtime
