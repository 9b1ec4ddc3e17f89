/*
 * Follows unpublished commits one by one and collects the page versions each takes away from the
 * newest boundary's image. One scan, `superseded`, finds them for both the dry run `kept_by` and
 * the recording `apply`, so the two agree when given the same state. Only the newest boundary
 * gains versions; its page flags start afresh whenever `apply` opens the next one. Boundaries
 * leave from the front or all together, and the per-version counts follow each change. `rebuild`
 * replays the outbox through the same `apply`.
 */
#include "runtime/branch/local_branch/piece_protection_boundaries.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

namespace tessoradb::runtime::local_branch {

std::vector<std::uint64_t> KeptBoundaries::ends() const {
  std::vector<std::uint64_t> ends;
  ends.reserve(boundaries_.size());
  for (const Boundary& boundary : boundaries_) ends.push_back(boundary.end);
  return ends;
}

// Leaves out the boundary ending exactly at `end`, the same cut `publish_through` makes: with ends
// 4, 8 and 12, an `end` of 8 yields only the versions of 12.
DigestSet KeptBoundaries::kept_after(std::uint64_t end) const {
  DigestSet kept;
  for (const Boundary& boundary : boundaries_) {
    if (boundary.end <= end) continue;
    for (const Digest& digest : boundary.kept) kept.insert(digest);
  }
  return kept;
}

// `image` must be the pages before the commit, since the version being replaced is read from it.
// The third argument to `keep` tells whether the base names that version at the same page.
template <class Keep>
void KeptBoundaries::superseded(std::span<const Digest> base, std::span<const Digest> image,
                                std::span<const AfterImage> after_images,
                                std::uint64_t piece_count, Keep&& keep) const {
  if (boundaries_.empty()) return;
  // Pages at or past the boundary's end did not exist there; a page not
  // touched since the boundary still holds its version, so it is in the
  // image (a truncation touches every page it cuts).
  const std::uint64_t pages = boundaries_.back().piece_count;
  const auto consider = [&](std::uint64_t index, const Digest* next) {
    if (index >= pages || touched_[index]) return;
    const Digest& version = image[index];
    // A rewrite with the same digest supersedes nothing, so the page stays untouched and a later
    // real change still counts.
    if (next != nullptr && *next == version) return;
    keep(index, version, index < base.size() && base[index] == version);
  };
  for (const AfterImage& after : after_images) consider(after.index, &after.digest);
  // Pages cut off have no after image: going from 10 pages to 7 takes pages 7, 8 and 9 here.
  for (std::uint64_t index = piece_count; index < image.size(); ++index) {
    consider(index, nullptr);
  }
}

// Changes no state. A digest appears twice when two superseded pages share it.
std::vector<Digest> KeptBoundaries::kept_by(std::span<const Digest> base,
                                            std::span<const Digest> image,
                                            std::span<const AfterImage> after_images,
                                            std::uint64_t piece_count) const {
  std::vector<Digest> kept;
  superseded(base, image, after_images, piece_count,
             [&](std::uint64_t, const Digest& version, bool in_base) {
               if (!in_base) kept.push_back(version);
             });
  return kept;
}

void KeptBoundaries::apply(std::span<const Digest> base, std::span<const Digest> image,
                           std::uint64_t sequence, std::span<const AfterImage> after_images,
                           std::uint64_t piece_count) {
  if (interval_ == 0) return;
  std::vector<std::uint64_t> touched;
  superseded(base, image, after_images, piece_count,
             [&](std::uint64_t index, const Digest& version, bool in_base) {
               touched.push_back(index);
               // The page is flagged even when its version is the base's and not kept. Otherwise,
               // if commit 5 replaced base version A by B and commit 6 replaced B by C, B would be
               // kept for boundary 4, whose image never held it.
               if (in_base) return;
               boundaries_.back().kept.push_back(version);
               ++counts_[version];
             });
  for (const std::uint64_t index : touched) touched_[index] = true;
  // Runs after the versions are recorded, because the commit that completes a boundary still
  // supersedes pages of the previous one. With interval 4, the commit at sequence 7 first adds to
  // boundary 4, then opens boundary 8.
  if ((sequence + 1) % interval_ == 0) {
    boundaries_.push_back(Boundary{.end = sequence + 1, .piece_count = piece_count, .kept = {}});
    touched_.assign(piece_count, false);
  }
}

void KeptBoundaries::set_interval(std::uint64_t interval) noexcept {
  interval_ = interval;
  clear();
}

// Needs at least one boundary. Only the front can go alone: earlier images rely on versions kept
// by later boundaries, never the reverse. A version named by several entries stays counted until
// its last entry goes.
void KeptBoundaries::drop_front() {
  for (const Digest& digest : boundaries_.front().kept) {
    const auto found = counts_.find(digest);
    assert(found != counts_.end() && found->second > 0);
    if (found != counts_.end() && --found->second == 0) counts_.erase(found);
  }
  boundaries_.pop_front();
  if (boundaries_.empty()) touched_ = {};
}

void KeptBoundaries::publish_through(std::uint64_t first_pending) {
  while (!boundaries_.empty() && boundaries_.front().end <= first_pending) drop_front();
}

void KeptBoundaries::clear() noexcept {
  boundaries_.clear();
  touched_ = {};
  counts_.clear();
}

void KeptBoundaries::rebuild(std::span<const Digest> base, const Outbox& outbox,
                             const ResidentPieces& resident) {
  clear();
  if (interval_ == 0) return;
  std::vector<Digest> image(base.begin(), base.end());
  for (std::size_t position = 0; position < outbox.size(); ++position) {
    const PendingCommit commit = outbox[position];
    apply(base, image, commit.sequence(), commit.after_images(), commit.piece_count());
    // Cuts truncated pages and makes room for appended ones before the after images are written by
    // index. `apply` has to come first, as it reads the image the commit replaces.
    image.resize(commit.piece_count(), Digest::from_bytes(std::array<std::uint8_t, 32>{}));
    for (const AfterImage& after : commit.after_images()) image[after.index] = after.digest;
  }
  // The last boundary whose versions are not all resident, and every one
  // before it, whose images run through it, go.
  std::size_t whole_from = 0;
  // Searching from the newest end finds the last broken boundary at once. With ends 4, 8 and 12
  // and a piece of 8 not resident, `whole_from` becomes 2, so 4 and 8 go and 12 stays.
  for (std::size_t at = boundaries_.size(); at > 0; --at) {
    const std::vector<Digest>& kept = boundaries_[at - 1].kept;
    if (std::ranges::any_of(kept, [&](const Digest& d) { return !resident.contains(d); })) {
      whole_from = at;
      break;
    }
  }
  for (std::size_t dropped = 0; dropped < whole_from; ++dropped) drop_front();
}

#ifndef NDEBUG
void KeptBoundaries::assert_invariants() const {
  std::unordered_map<Digest, std::uint32_t> counted;
  std::uint64_t last = 0;
  for (const Boundary& boundary : boundaries_) {
    assert(interval_ != 0 && boundary.end % interval_ == 0 && boundary.end > last);
    last = boundary.end;
    for (const Digest& digest : boundary.kept) ++counted[digest];
  }
  // Also catches a count left at zero, since the recount holds only versions some entry names.
  assert(counted == counts_);
  assert(boundaries_.empty() || touched_.size() == boundaries_.back().piece_count);
}
#endif

}  // namespace tessoradb::runtime::local_branch
