/*
 * Keeps a page-ordered digest list in step with a chain of local commits. A commit is checked
 * against its own rules and then against the current page count before `write` touches the list,
 * so a refused commit leaves the image as it was. `write` drops the cached snapshot and the next
 * `freeze` makes a new one, so several commits in a row cost a single copy. The functions in
 * `manifest` run the same steps on a temporary state and hand back its snapshot.
 */
#include "runtime/branch/manifest.hpp"

#include <cassert>
#include <utility>

#include "runtime/branch/commit/local_commit_record.hpp"
#include "runtime/domain/cache_hints.hpp"

namespace tessoradb::runtime {

// The snapshot is copied from the member, not from the moved-from parameter. That relies on
// `piece_digests_` being declared before `frozen_`, since members are initialized in declaration
// order.
ManifestState::ManifestState(std::vector<Digest> piece_digests)
    : piece_digests_(std::move(piece_digests)),
      frozen_(std::make_shared<const std::vector<Digest>>(piece_digests_)) {}

Result<void> ManifestState::check(const LocalCommit& commit) const {
  // A pending commit that let go of its recipe had it checked when made.
  auto checked =
      commit.holds_recipe()
          ? LocalCommit::check(commit.transaction_id(), commit.previous_piece_count(),
                               commit.piece_count(), commit.recipe(), commit.after_images())
          : LocalCommit::check(commit.previous_piece_count(), commit.piece_count(),
                               commit.after_images());
  if (!checked) {
    // The original error kind is replaced by an integrity error; its message alone is carried on.
    return fail(ErrorKind::Integrity, commit::kInvalidCommitPattern, checked.error().message());
  }
  return check_chain(commit.previous_piece_count());
}

Result<void> ManifestState::check_chain(std::uint64_t previous_piece_count) const {
  // With 5 pages in the image, a commit that starts from 4 or 6 is refused even if it is well
  // formed by itself.
  if (previous_piece_count != piece_count()) {
    return fail(ErrorKind::Integrity, "local commit previous piece count breaks the chain");
  }
  return {};
}

Result<LocalCommit> ManifestState::validate(const LocalCommit& commit) const {
  if (auto checked = check(commit); !checked) return std::unexpected(std::move(checked.error()));
  return commit;
}

Result<void> ManifestState::apply(const LocalCommit& commit) {
  if (auto checked = check(commit); !checked) return checked;
  write(commit.piece_count(), commit.after_images());
  return {};
}

Result<void> ManifestState::apply(std::uint64_t previous_piece_count, std::uint64_t piece_count,
                                  std::span<const AfterImage> after_images) {
  if (auto checked = LocalCommit::check(previous_piece_count, piece_count, after_images);
      !checked) {
    return fail(ErrorKind::Integrity, commit::kInvalidCommitPattern, checked.error().message());
  }
  if (auto chained = check_chain(previous_piece_count); !chained) return chained;
  write(piece_count, after_images);
  return {};
}

void ManifestState::write(std::uint64_t new_count, std::span<const AfterImage> images) {
  const std::uint64_t old_count = piece_count();
  // Validation leaves nothing below that can fail: indexes ascend and lie
  // below the new count, and a growth has one image per new page.
  if (new_count < old_count) {
    // Shrinking comes first so that the loop below compares indexes with the new size. Going from
    // 5 pages to 3 drops entries 3 and 4.
    piece_digests_.erase(piece_digests_.begin() + static_cast<std::ptrdiff_t>(new_count),
                         piece_digests_.end());
  }
  for (const AfterImage& image : images) {
    // Growing from 3 pages to 5 with images at 1, 3 and 4 overwrites entry 1, then appends 3 and
    // 4, each index being equal to the size at that moment.
    if (image.index < piece_digests_.size()) {
      piece_digests_[image.index] = image.digest;
    } else {
      assert(image.index == piece_digests_.size());
      piece_digests_.push_back(image.digest);
    }
  }
  assert(piece_digests_.size() == new_count);

  // This releases the state's own reference; snapshots already handed out keep their list alive
  // and unchanged.
  frozen_.reset();
  counters_.commits_applied += 1;
  counters_.after_images_applied += images.size();
  counters_.pieces_resized += new_count > old_count ? new_count - old_count : old_count - new_count;
}

FrozenManifest ManifestState::freeze() {
  if (!frozen_) {
    frozen_ = std::make_shared<const std::vector<Digest>>(piece_digests_);
    // The snapshot made by the constructor is not counted, so a first freeze without an apply
    // leaves both counters at zero.
    counters_.snapshots_copied += 1;
    counters_.digests_copied += piece_digests_.size();
  }
  assert(*frozen_ == piece_digests_);
  return frozen_;
}

namespace manifest {

Result<FrozenManifest> apply_commit_manifest(std::vector<Digest> piece_digests,
                                             const LocalCommit& commit) {
  ManifestState state(std::move(piece_digests));
  if (auto applied = state.apply(commit); !applied) {
    return std::unexpected(std::move(applied.error()));
  }
  return state.freeze();
}

Result<FrozenManifest> materialize_prefix(std::vector<Digest> base_piece_digests,
                                          std::span<const LocalCommit> commits, std::size_t count) {
  // `first` has undefined behaviour for a count beyond the span, so the count is checked before it
  // is used.
  if (count > commits.size()) {
    return fail(ErrorKind::InternalFailure, "prefix of {} commits exceeds the {} commits given",
                count, commits.size());
  }
  ManifestState state(std::move(base_piece_digests));
  const std::span<const LocalCommit> replayed = commits.first(count);
  for (std::size_t i = 0; i < replayed.size(); ++i) {
    // Each commit's body and after images lie wherever capture put them.
    warm_ahead(replayed, i, &LocalCommit::warm);
    // A failure discards the temporary state together with the commits already replayed into it.
    if (auto applied = state.apply(replayed[i]); !applied) {
      return std::unexpected(std::move(applied.error()));
    }
  }
  return state.freeze();
}

}  // namespace manifest
}  // namespace tessoradb::runtime
