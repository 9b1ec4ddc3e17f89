/*
 * Counts, for each piece digest, the pages whose content in the image differs from the base at the
 * same index, and works out how a commit would move those counts. `changes_of` turns a commit into
 * one net change per digest; `released_by` reads the result against the counts without altering
 * them, and `apply` carries it out. Both must see the image as it was before the commit, since the
 * old piece of each page is looked up there.
 */
#include "runtime/branch/local_branch/live_pieces.hpp"

#include <algorithm>
#include <cassert>

namespace tessoradb::runtime::local_branch {
namespace {

// The comparison is by page position: a digest that the base holds at another index still counts
// as different here.
bool differs_from_base(std::span<const Digest> base, std::uint64_t index, const Digest& digest) {
  return index >= base.size() || base[index] != digest;
}

}  // namespace

void LivePieces::rebuild(std::span<const Digest> base, std::span<const Digest> image) {
  counts_.clear();
  for (std::uint64_t index = 0; index < image.size(); ++index) {
    if (differs_from_base(base, index, image[index])) ++counts_[image[index]];
  }
}

LivePieces::Changes LivePieces::changes_of(std::span<const Digest> base,
                                           std::span<const Digest> image,
                                           std::span<const AfterImage> after_images,
                                           std::uint64_t piece_count) {
  Changes changes;
  // Room for an old and a new piece per after image; pages cut off by a shrinking commit come on
  // top and may make the vector grow.
  changes.reserve(2 * after_images.size());
  // Pages cut off by a shrinking commit; its after images all lie below the
  // new count.
  for (std::uint64_t index = piece_count; index < image.size(); ++index) {
    if (differs_from_base(base, index, image[index])) changes.emplace_back(image[index], -1);
  }
  for (const AfterImage& after : after_images) {
    // A page the commit adds lies past the image's end and has no earlier piece to give up.
    if (after.index < image.size() && differs_from_base(base, after.index, image[after.index])) {
      changes.emplace_back(image[after.index], -1);
    }
    if (differs_from_base(base, after.index, after.digest)) changes.emplace_back(after.digest, 1);
  }
  std::sort(changes.begin(), changes.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  // Equal digests are now neighbours and fold into the entry at `kept - 1`. For example (A,-1),
  // (A,+1), (B,-1) becomes (A,0), (B,-1) with `kept` at 2. The zero entry stays, and both callers
  // pass over it.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (kept > 0 && changes[kept - 1].first == changes[i].first) {
      changes[kept - 1].second += changes[i].second;
    } else {
      changes[kept++] = changes[i];
    }
  }
  changes.erase(changes.begin() + static_cast<std::ptrdiff_t>(kept), changes.end());
  return changes;
}

std::vector<Digest> LivePieces::released_by(std::span<const Digest> base,
                                            std::span<const Digest> image,
                                            std::span<const AfterImage> after_images,
                                            std::uint64_t piece_count) const {
  std::vector<Digest> released;
  for (const auto& [digest, change] : changes_of(base, image, after_images, piece_count)) {
    if (change >= 0) continue;
    const auto found = counts_.find(digest);
    assert(found != counts_.end() && found->second >= static_cast<std::uint64_t>(-change));
    // Released only when the commit takes away every page still counted: with a count of 3 and a
    // change of -2 one page still names the piece, so it is kept.
    if (found != counts_.end() && found->second == static_cast<std::uint64_t>(-change)) {
      released.push_back(digest);
    }
  }
  return released;
}

void LivePieces::apply(std::span<const Digest> base, std::span<const Digest> image,
                       std::span<const AfterImage> after_images, std::uint64_t piece_count) {
  for (const auto& [digest, change] : changes_of(base, image, after_images, piece_count)) {
    if (change == 0) continue;
    if (change > 0) {
      counts_[digest] += static_cast<std::uint64_t>(change);
      continue;
    }
    const auto found = counts_.find(digest);
    assert(found != counts_.end() && found->second >= static_cast<std::uint64_t>(-change));
    if (found == counts_.end()) continue;
    // Capped at the count, because the unsigned subtraction would otherwise wrap to a huge value
    // where asserts are compiled out.
    found->second -= std::min(found->second, static_cast<std::uint64_t>(-change));
    // An entry left at zero would make `contains` and `size` report a piece that no page names.
    if (found->second == 0) counts_.erase(found);
  }
}

}  // namespace tessoradb::runtime::local_branch
