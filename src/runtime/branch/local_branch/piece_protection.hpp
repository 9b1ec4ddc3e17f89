// `PieceProtection`: which page versions something unpublished can still
// read, so that no group deletes them, and which ones lost their last reader
// outside a group that could delete them.
//
// What can still read a page version, and so what is protected: the live
// image where it differs from the base (`LivePieces`); a frozen prefix's
// image, which may end before commits that rewrote its pages while it
// publishes; the prepared commit; a rebase's remote pieces and a staged
// inbox; the pages the WAL view serves that the image no longer names;
// the versions kept at round boundaries (`KeptBoundaries`), so that a
// backlog can be published a bounded prefix at a time.
// Replay re-executes recipes, quarantine keeps recipes, recovery rebuilds
// the image from outbox records and the live pieces alone, and a snapshot
// reads through the WAL view: none reads an after image a later commit
// superseded, so such a piece is neither protected nor counted, and the
// group that supersedes it deletes it.
//
// Bookkeeping only, no I/O: the branch plans from it, writes one group, and
// only then reports here what the store applied. The readers are the
// branch's own state, lent for each question as `ProtectionSources`.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "runtime/branch/commit/frozen_prefix.hpp"
#include "runtime/branch/local_branch/digest_set.hpp"
#include "runtime/branch/local_branch/live_pieces.hpp"
#include "runtime/branch/local_branch/piece_protection_boundaries.hpp"
#include "runtime/branch/local_branch/resident_pieces.hpp"
#include "runtime/branch/local_branch/wal_view.hpp"
#include "runtime/branch/manifest.hpp"
#include "runtime/domain/domain.hpp"
#include "runtime/domain/local_commit.hpp"
#include "runtime/sync/rebase/rebase_state.hpp"

namespace tessoradb::runtime::local_branch {

// The branch's state that reads page versions, by reference, for one call.
struct ProtectionSources {
  // Never null.
  const FrozenManifest& base;
  // The current image: the base with every outbox commit applied.
  const ManifestState& image;
  const SharedFrozenPrefix& frozen;
  const std::optional<LocalCommit>& prepared;
  const std::optional<RebaseState>& rebase;
  // The pieces of a rebase inbox being staged.
  const std::set<Digest>& staged;
  const std::optional<WalView>& view;
};

class PieceProtection {
 public:
  // The pieces a commit about to be applied releases: those it stops
  // naming that nothing else needs (they leave the protected set once it
  // applies), and, of those and the earlier release candidates, the ones its
  // group deletes.
  struct Supersession {
    std::vector<Digest> unprotected;
    std::vector<Digest> evict;
  };

  // --- The protected set and the live pieces

  const DigestSet& pieces() const noexcept { return protected_; }
  bool protects(const Digest& digest) const { return protected_.contains(digest); }
  std::size_t size() const noexcept { return protected_.size(); }
  // The set itself, for one attempt that grows or shrinks it in place and
  // gives back what it changed unless its group applies
  // (`TemporaryProtection`, `TemporaryRelease`).
  DigestSet& for_attempt() noexcept { return protected_; }
  const LivePieces& live() const noexcept { return live_; }
  const KeptBoundaries& boundaries() const noexcept { return boundaries_; }

  // --- What needs a piece (the caches these keep change no answer)

  // Whether `base` names `digest` at any page: such a piece is the base's
  // cache, kept by the budget's rules.
  bool in_base(const Digest& digest, const FrozenManifest& base) const;
  // The frozen image's pieces where it differs from `base`.
  const DigestSet& frozen_local(const SharedFrozenPrefix& frozen, const FrozenManifest& base) const;
  // The protected pieces besides the live image's: the frozen image's that
  // differ from the base, the prepared commit's (`with_prepared`), the
  // rebase's remote pieces, the boundaries' and `staging`.
  DigestSet besides_live(const ProtectionSources& sources, const std::set<Digest>& staging,
                         bool with_prepared) const;
  // The protected pieces with `staging` as the staged rebase pieces,
  // leaving out the WAL view's share.
  DigestSet with_staging(const ProtectionSources& sources, const std::set<Digest>& staging) const;
  // The same with the WAL view's share: the whole protected set.
  DigestSet with_view(const ProtectionSources& sources, const std::set<Digest>& staging) const;
  // Whether anything but the live image and the WAL view needs `digest`.
  bool needed_besides_image(const ProtectionSources& sources, const Digest& digest) const;
  // The pages the WAL view would serve against the image `commit` makes.
  std::set<Digest> served_after(const ProtectionSources& sources, const LocalCommit& commit) const;

  // --- What a change releases

  // Of `candidates`, each resident piece outside `protected_after` that the
  // base does not name, once.
  std::vector<Digest> releasable(std::span<const Digest> candidates,
                                 const DigestSet& protected_after, const ResidentPieces& resident,
                                 const FrozenManifest& base) const;
  Supersession plan_supersession(const ProtectionSources& sources, const LocalCommit& commit,
                                 const std::set<Digest>& served,
                                 const ResidentPieces& resident) const;
  // The prepared commit's pieces that nothing reads once it is dropped.
  std::vector<Digest> released_by_prepared(const ProtectionSources& sources,
                                           const ResidentPieces& resident) const;
  // The same for a prepared commit an open set aside, the set having been
  // recomputed without it.
  std::vector<Digest> released_by_set_aside(const LocalCommit& prepared,
                                            const ResidentPieces& resident,
                                            const FrozenManifest& base) const;
  // The local pieces a rebase onto `state` leaves nothing to read.
  std::vector<Digest> released_by_rebase(const ProtectionSources& sources, const RebaseState& state,
                                         const ResidentPieces& resident) const;

  // --- After a group applied

  // Recomputes the protected set. With `release`, what leaves it becomes a
  // release candidate: used where a superseded version loses its last
  // reader (a new WAL view, an abandoned prefix).
  void refresh(const ProtectionSources& sources, bool release = false);
  // Recomputes the set and hands the old one back, for the caller to free
  // when it is idle.
  DigestSet refresh_and_take_old(const ProtectionSources& sources);
  // Replaces the set by one planned for the change that applied.
  void replace(DigestSet protected_set) { protected_ = std::move(protected_set); }
  void protect(const Digest& digest) { protected_.insert(digest); }
  // The supersession's unprotected pieces leave the set and the candidates
  // are spent (its group deleted what it evicts).
  void adopt_supersession(const Supersession& supersession);
  // The live pieces follow a commit applied to `image` over `base`.
  void apply_commit(const FrozenManifest& base, const ManifestState& image,
                    const LocalCommit& commit);
  // Recounts the live pieces after the image or the base was replaced; the
  // boundaries of the old image go with it.
  void rebuild_live(const FrozenManifest& base, const ManifestState& image);
  // A publication made `base` the base: its digests as a set, the live
  // pieces counted against it; the candidates were deleted by its group,
  // which kept the boundaries after `first_pending` (the sequence of the
  // first commit left pending).
  void adopt_publication(const FrozenManifest& base, DigestSet base_set, LivePieces live,
                         std::uint64_t first_pending);

  // --- Round boundaries

  // Sequences between boundaries; 0 keeps none. Before the boundaries are
  // recomputed.
  void keep_boundaries_every(std::uint64_t interval) noexcept {
    boundaries_.set_interval(interval);
  }
  // The boundaries of `outbox` over `base`, recomputed at open from the
  // pieces `resident`; the set is refreshed after.
  void rebuild_boundaries(const FrozenManifest& base, const Outbox& outbox,
                          const ResidentPieces& resident);
  // Lets every boundary go (outside an attempt): what only they kept is a
  // release candidate. For a change that would not fit the budget beside
  // them.
  void drop_boundaries(const ProtectionSources& sources);
  // The same when the set with `incoming` more pieces would pass
  // `budget_bytes`: boundaries never keep a change out of the budget.
  void make_room(std::size_t incoming, std::uint64_t budget_bytes,
                 const ProtectionSources& sources);

#ifndef NDEBUG
  void assert_invariants() const;
#endif

 private:
  // Invariant: every live piece and every boundary's version is protected,
  // outside an attempt.
  DigestSet protected_;
  LivePieces live_;
  KeptBoundaries boundaries_;
  // Pieces that left the protected set outside a group that could delete
  // them (a new WAL view, an abandoned prefix); the next commit's group
  // deletes those still unneeded. May repeat, and may name pieces since
  // deleted or protected again.
  std::vector<Digest> release_candidates_;
  // Caches of `frozen_local` and `in_base`, each with what it was made from.
  mutable SharedFrozenPrefix frozen_local_of_;
  mutable DigestSet frozen_local_;
  mutable FrozenManifest base_set_of_;
  mutable DigestSet base_set_;
};

}  // namespace tessoradb::runtime::local_branch
