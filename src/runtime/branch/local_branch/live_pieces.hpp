// `LivePieces`: the pieces the current image names where it differs from the
// base, each with the number of pages that name it. These are the only
// after images of unpublished commits that the image itself still needs: a
// page a later commit rewrote no longer names its earlier piece, and a page
// written back to the base's content names a piece the remote holds.
// Bookkeeping only, no I/O: the branch asks what a commit would release,
// writes one group, and only then applies the commit here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "runtime/domain/domain.hpp"
#include "runtime/domain/local_commit.hpp"

namespace tessoradb::runtime::local_branch {

class LivePieces {
 public:
  // Counts the pages of `image` that differ from `base` (every page beyond
  // the base's end does).
  void rebuild(std::span<const Digest> base, std::span<const Digest> image);

  bool contains(const Digest& digest) const { return counts_.contains(digest); }
  std::size_t size() const noexcept { return counts_.size(); }
  template <class Visit>
  void for_each(Visit&& visit) const {
    for (const auto& entry : counts_) visit(entry.first);
  }

  // The pieces a commit of `after_images` that leaves `piece_count` pages
  // would stop naming, applied to `image` over `base`: those whose count
  // would fall to zero. Digest order, each once. The commit must be valid
  // for the image (ascending indexes, one image per page it grows by).
  std::vector<Digest> released_by(std::span<const Digest> base, std::span<const Digest> image,
                                  std::span<const AfterImage> after_images,
                                  std::uint64_t piece_count) const;
  // Takes the same commit in, once its group applied.
  void apply(std::span<const Digest> base, std::span<const Digest> image,
             std::span<const AfterImage> after_images, std::uint64_t piece_count);

 private:
  // Each named piece with the change of its count, merged, digest order.
  using Changes = std::vector<std::pair<Digest, std::int64_t>>;
  static Changes changes_of(std::span<const Digest> base, std::span<const Digest> image,
                            std::span<const AfterImage> after_images, std::uint64_t piece_count);

  // Invariant: every count is at least 1.
  std::unordered_map<Digest, std::uint64_t> counts_;
};

}  // namespace tessoradb::runtime::local_branch
