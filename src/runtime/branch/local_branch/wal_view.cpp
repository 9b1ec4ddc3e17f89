/*
 * Finds the pieces the log still serves but an image no longer names at the same page. The first
 * function compares with an existing image, the second with the one a commit would produce. Both
 * return a set, so a piece served at several pages appears once.
 */
#include "runtime/branch/local_branch/wal_view.hpp"

namespace tessoradb::runtime::local_branch {

std::set<Digest> wal_view_diff_against(const std::optional<WalView>& view,
                                       std::span<const Digest> image) {
  std::set<Digest> served;
  if (!view) return served;
  for (std::size_t index = 0; index < view->size(); ++index) {
    const std::optional<Digest>& entry = (*view)[index];
    if (!entry) continue;
    // With view {A, none, C} and image {A, B}, page 0 agrees, page 1 is skipped and page 2 lies
    // past the end, giving {C}.
    if (index >= image.size() || image[index] != *entry) served.insert(*entry);
  }
  return served;
}

std::set<Digest> wal_view_diff_after_commit(const std::optional<WalView>& view,
                                            std::span<const Digest> image,
                                            std::span<const AfterImage> after_images,
                                            std::uint64_t piece_count) {
  std::set<Digest> served;
  if (!view) return served;
  // This cursor only moves forward, so after-images out of index order would be missed.
  auto next_image = after_images.begin();
  for (std::size_t index = 0; index < view->size(); ++index) {
    const std::optional<Digest>& entry = (*view)[index];
    if (!entry) continue;
    // The commit cuts this page off, so its piece counts even if `image` names it here.
    if (index >= piece_count) {
      served.insert(*entry);
      continue;
    }
    while (next_image != after_images.end() && next_image->index < index) ++next_image;
    const Digest* after = nullptr;
    if (next_image != after_images.end() && next_image->index == index) {
      after = &next_image->digest;
    } else if (index < image.size()) {
      after = &image[index];
    }
    // A valid commit names every page it grows by; a page it names nowhere
    // is one the image lacks.
    if (after == nullptr || *after != *entry) served.insert(*entry);
  }
  return served;
}

}  // namespace tessoradb::runtime::local_branch
