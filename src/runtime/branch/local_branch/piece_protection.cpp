#include "runtime/branch/local_branch/piece_protection.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

#include "runtime/domain/page_size.hpp"

namespace tessoradb::runtime::local_branch {

bool PieceProtection::in_base(const Digest& digest, const FrozenManifest& base) const {
  if (base->empty()) return false;
  if (base_set_of_ != base) {
    base_set_.clear();
    base_set_.reserve(base->size());
    base_set_.insert(base->begin(), base->end());
    base_set_of_ = base;
  }
  return base_set_.contains(digest);
}

const DigestSet& PieceProtection::frozen_local(const SharedFrozenPrefix& frozen,
                                               const FrozenManifest& base) const {
  if (frozen_local_of_ != frozen) {
    frozen_local_.clear();
    if (frozen) {
      // The frozen image's pieces where it differs from the base on which
      // it was frozen (the branch's, until it is acknowledged).
      const std::vector<Digest>& image = frozen->snapshot.piece_digests;
      for (std::size_t index = 0; index < image.size(); ++index) {
        if (index >= base->size() || (*base)[index] != image[index]) {
          frozen_local_.insert(image[index]);
        }
      }
    }
    frozen_local_of_ = frozen;
  }
  return frozen_local_;
}

DigestSet PieceProtection::besides_live(const ProtectionSources& sources,
                                        const std::set<Digest>& staging, bool with_prepared) const {
  DigestSet needed = frozen_local(sources.frozen, sources.base);
  if (with_prepared && sources.prepared) {
    for (const AfterImage& image : sources.prepared->after_images()) needed.insert(image.digest);
  }
  if (sources.rebase) {
    needed.insert(sources.rebase->remote_piece_digests.begin(),
                  sources.rebase->remote_piece_digests.end());
  }
  needed.insert(staging.begin(), staging.end());
  boundaries_.for_each([&](const Digest& digest) { needed.insert(digest); });
  return needed;
}

DigestSet PieceProtection::with_staging(const ProtectionSources& sources,
                                        const std::set<Digest>& staging) const {
  DigestSet needed = besides_live(sources, staging, true);
  live_.for_each([&](const Digest& digest) { needed.insert(digest); });
  return needed;
}

DigestSet PieceProtection::with_view(const ProtectionSources& sources,
                                     const std::set<Digest>& staging) const {
  DigestSet needed = with_staging(sources, staging);
  for (const Digest& digest : wal_view_diff_against(sources.view, sources.image.piece_digests())) {
    needed.insert(digest);
  }
  return needed;
}

bool PieceProtection::needed_besides_image(const ProtectionSources& sources,
                                           const Digest& digest) const {
  if (frozen_local(sources.frozen, sources.base).contains(digest) ||
      sources.staged.contains(digest) || boundaries_.keeps(digest)) {
    return true;
  }
  if (sources.prepared) {
    for (const AfterImage& image : sources.prepared->after_images()) {
      if (image.digest == digest) return true;
    }
  }
  const std::optional<RebaseState>& rebase = sources.rebase;
  return rebase &&
         std::find(rebase->remote_piece_digests.begin(), rebase->remote_piece_digests.end(),
                   digest) != rebase->remote_piece_digests.end();
}

std::set<Digest> PieceProtection::served_after(const ProtectionSources& sources,
                                               const LocalCommit& commit) const {
  return wal_view_diff_after_commit(sources.view, sources.image.piece_digests(),
                                    commit.after_images(), commit.piece_count());
}

std::vector<Digest> PieceProtection::releasable(std::span<const Digest> candidates,
                                                const DigestSet& protected_after,
                                                const ResidentPieces& resident,
                                                const FrozenManifest& base) const {
  std::vector<Digest> released;
  DigestSet seen;
  for (const Digest& digest : candidates) {
    if (!resident.contains(digest) || protected_after.contains(digest) || in_base(digest, base)) {
      continue;
    }
    if (seen.insert(digest)) released.push_back(digest);
  }
  return released;
}

PieceProtection::Supersession PieceProtection::plan_supersession(
    const ProtectionSources& sources, const LocalCommit& commit, const std::set<Digest>& served,
    const ResidentPieces& resident) const {
  Supersession supersession;
  // The versions the last boundary keeps from this commit on stay.
  std::vector<Digest> kept = boundaries_.kept_by(
      *sources.base, sources.image.piece_digests(), commit.after_images(), commit.piece_count());
  std::sort(kept.begin(), kept.end());
  for (const Digest& digest : live_.released_by(*sources.base, sources.image.piece_digests(),
                                                commit.after_images(), commit.piece_count())) {
    if (served.contains(digest) || needed_besides_image(sources, digest)) continue;
    if (std::binary_search(kept.begin(), kept.end(), digest)) continue;
    supersession.unprotected.push_back(digest);
  }
  // What the group deletes must be outside the protected set it leaves:
  // the set as it stands, less what this commit releases (the commit's own
  // pieces are never released by it). The candidates run to every piece a
  // new WAL view or an abandoned prefix let go of, so each test is a set
  // lookup: a scan of the plan per candidate made the first commit after a
  // large release quadratic in it.
  DigestSet unprotected;
  unprotected.insert(supersession.unprotected.begin(), supersession.unprotected.end());
  DigestSet written;
  for (const AfterImage& image : commit.after_images()) written.insert(image.digest);
  DigestSet evicted;
  const auto consider = [&](const Digest& digest) {
    if (!resident.contains(digest) || in_base(digest, sources.base)) return;
    if (protected_.contains(digest) && !unprotected.contains(digest)) return;
    if (served.contains(digest) || written.contains(digest)) return;
    if (evicted.insert(digest)) supersession.evict.push_back(digest);
  };
  for (const Digest& digest : supersession.unprotected) consider(digest);
  for (const Digest& digest : release_candidates_) consider(digest);
  return supersession;
}

namespace {

std::vector<Digest> digests_written_by(const LocalCommit& commit) {
  std::vector<Digest> digests;
  digests.reserve(commit.after_images().size());
  for (const AfterImage& image : commit.after_images()) digests.push_back(image.digest);
  return digests;
}

}  // namespace

std::vector<Digest> PieceProtection::released_by_prepared(const ProtectionSources& sources,
                                                          const ResidentPieces& resident) const {
  if (!sources.prepared) return {};
  // What stays protected once the prepared commit is gone: its parts
  // besides it, the image's pieces and the pages the log serves against the
  // image, which the prepared commit never changed.
  DigestSet needed = besides_live(sources, sources.staged, false);
  live_.for_each([&](const Digest& digest) { needed.insert(digest); });
  for (const Digest& digest : wal_view_diff_against(sources.view, sources.image.piece_digests())) {
    needed.insert(digest);
  }
  return releasable(digests_written_by(*sources.prepared), needed, resident, sources.base);
}

std::vector<Digest> PieceProtection::released_by_set_aside(const LocalCommit& prepared,
                                                           const ResidentPieces& resident,
                                                           const FrozenManifest& base) const {
  return releasable(digests_written_by(prepared), protected_, resident, base);
}

std::vector<Digest> PieceProtection::released_by_rebase(const ProtectionSources& sources,
                                                        const RebaseState& state,
                                                        const ResidentPieces& resident) const {
  // After the rebase the image is the remote one, so nothing local is live;
  // the remote pieces are the new base's (cache by the budget's rules).
  DigestSet kept;
  kept.insert(state.remote_piece_digests.begin(), state.remote_piece_digests.end());
  for (const Digest& digest : wal_view_diff_against(sources.view, state.remote_piece_digests)) {
    kept.insert(digest);
  }
  std::vector<Digest> candidates;
  live_.for_each([&](const Digest& digest) { candidates.push_back(digest); });
  boundaries_.for_each([&](const Digest& digest) { candidates.push_back(digest); });
  const DigestSet& frozen = frozen_local(sources.frozen, sources.base);
  candidates.insert(candidates.end(), frozen.begin(), frozen.end());
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  std::vector<Digest> released;
  for (const Digest& digest : candidates) {
    if (resident.contains(digest) && !kept.contains(digest)) released.push_back(digest);
  }
  return released;
}

void PieceProtection::refresh(const ProtectionSources& sources, bool release) {
  DigestSet needed = with_view(sources, sources.staged);
  // What leaves the set here is deleted by the next commit's group, unless
  // something needs it again by then.
  if (release) {
    for (const Digest& digest : protected_) {
      if (!needed.contains(digest)) release_candidates_.push_back(digest);
    }
  }
  // Candidates pile up, repeats included, over the WAL views and abandons
  // between two commits; past this many they are sorted and their repeats
  // dropped, so views that keep changing without a commit cannot grow the
  // list without bound. Not a cap, and no benchmark chose it: it lies above
  // the pages most databases release at once, so a sort is rare, and below
  // the memory that would matter (2 MiB of digests).
  constexpr std::size_t kDedupeCandidatesPast = std::size_t{1} << 16;
  if (release_candidates_.size() > kDedupeCandidatesPast) {
    std::sort(release_candidates_.begin(), release_candidates_.end());
    release_candidates_.erase(std::unique(release_candidates_.begin(), release_candidates_.end()),
                              release_candidates_.end());
  }
  protected_ = std::move(needed);
}

DigestSet PieceProtection::refresh_and_take_old(const ProtectionSources& sources) {
  DigestSet old = std::move(protected_);
  protected_ = with_view(sources, sources.staged);
  return old;
}

void PieceProtection::adopt_supersession(const Supersession& supersession) {
  for (const Digest& digest : supersession.unprotected) protected_.erase(digest);
  release_candidates_.clear();
}

void PieceProtection::apply_commit(const FrozenManifest& base, const ManifestState& image,
                                   const LocalCommit& commit) {
  boundaries_.apply(*base, image.piece_digests(), commit.sequence(), commit.after_images(),
                    commit.piece_count());
  live_.apply(*base, image.piece_digests(), commit.after_images(), commit.piece_count());
}

void PieceProtection::rebuild_live(const FrozenManifest& base, const ManifestState& image) {
  live_.rebuild(*base, image.piece_digests());
  boundaries_.clear();
}

void PieceProtection::adopt_publication(const FrozenManifest& base, DigestSet base_set,
                                        LivePieces live, std::uint64_t first_pending) {
  base_set_ = std::move(base_set);
  base_set_of_ = base;
  live_ = std::move(live);
  boundaries_.publish_through(first_pending);
  release_candidates_.clear();
}

void PieceProtection::rebuild_boundaries(const FrozenManifest& base, const Outbox& outbox,
                                         const ResidentPieces& resident) {
  boundaries_.rebuild(*base, outbox, resident);
}

void PieceProtection::make_room(std::size_t incoming, std::uint64_t budget_bytes,
                                const ProtectionSources& sources) {
  if (boundaries_.size() == 0) return;
  const std::uint64_t fits = budget_bytes / kPageBytes;
  if (protected_.size() > fits || incoming > fits - protected_.size()) drop_boundaries(sources);
}

void PieceProtection::drop_boundaries(const ProtectionSources& sources) {
  if (boundaries_.size() == 0) return;
  boundaries_.clear();
  refresh(sources, true);
}

#ifndef NDEBUG
void PieceProtection::assert_invariants() const {
  protected_.assert_invariants();
  live_.for_each([&](const Digest& digest) {
    assert(protected_.contains(digest));
    (void)digest;
  });
  boundaries_.assert_invariants();
  boundaries_.for_each([&](const Digest& digest) {
    assert(protected_.contains(digest));
    (void)digest;
  });
}
#endif

}  // namespace tessoradb::runtime::local_branch
