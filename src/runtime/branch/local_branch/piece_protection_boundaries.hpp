// `KeptBoundaries`: the page versions of round boundaries, kept while
// commits pile up unpublished, so that a long backlog can be published a
// bounded prefix at a time instead of as one revision that holds every
// recipe at once.
//
// A boundary is the image after the commit whose sequence + 1 is a multiple
// of the interval. A later commit that rewrites (or truncates) one of its
// pages would otherwise release that version, and a prefix ending there
// could no longer be frozen. Each boundary keeps the versions of its pages
// that the commits up to the next boundary superseded; a page left alone
// until the next boundary is that boundary's, so the chain of boundaries
// keeps every boundary image whole. Versions the base names are the
// remote's and are never kept.
//
// Nothing is stored: the kept versions are ordinary resident pieces, and
// the boundaries are recomputed from the outbox at each open. A build
// that does not know them releases the pieces as superseded. What they cost
// on disk is the pages rewritten between two boundaries, once per boundary
// (a few pieces per boundary for appends, up to the database's rewritten
// pages for scattered updates); they are released when a publication
// passes the boundary, when a rebase takes the outbox, or all at once when
// they would keep a commit out of the budget.
//
// Bookkeeping only, no I/O: `PieceProtection` asks what a commit would keep
// before its group and applies it after.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <unordered_map>
#include <vector>

#include "runtime/branch/local_branch/digest_set.hpp"
#include "runtime/branch/local_branch/outbox.hpp"
#include "runtime/branch/local_branch/resident_pieces.hpp"
#include "runtime/domain/domain.hpp"
#include "runtime/domain/local_commit.hpp"

namespace tessoradb::runtime::local_branch {

class KeptBoundaries {
 public:
  // --- What is kept

  // 0: no boundary is kept.
  std::uint64_t interval() const noexcept { return interval_; }
  bool keeps(const Digest& digest) const { return counts_.contains(digest); }
  // Distinct versions kept.
  std::size_t size() const noexcept { return counts_.size(); }
  template <class Visit>
  void for_each(Visit&& visit) const {
    for (const auto& entry : counts_) visit(entry.first);
  }
  // The sequence after each kept boundary's last commit, ascending: the
  // ends of the prefixes whose images are whole.
  std::vector<std::uint64_t> ends() const;
  // The versions kept by the boundaries that end after `end`.
  DigestSet kept_after(std::uint64_t end) const;

  // --- A commit at `sequence` writing `after_images` and leaving
  // `piece_count` pages, over `image` (its pages before it) and `base`

  // The versions it would start keeping.
  std::vector<Digest> kept_by(std::span<const Digest> base, std::span<const Digest> image,
                              std::span<const AfterImage> after_images,
                              std::uint64_t piece_count) const;
  // Takes it in once its group applied (before the image moves on).
  void apply(std::span<const Digest> base, std::span<const Digest> image, std::uint64_t sequence,
             std::span<const AfterImage> after_images, std::uint64_t piece_count);

  // --- Changes of the whole

  // Keeps none from here on with 0; the boundaries are recomputed.
  void set_interval(std::uint64_t interval) noexcept;
  // The boundaries that a publication ending before `first_pending` passed
  // are gone.
  void publish_through(std::uint64_t first_pending);
  void clear() noexcept;
  // Recomputes the boundaries of `outbox` over `base` (an open), keeping
  // only those whose versions are all resident: a store written without
  // them released what later commits superseded. A boundary whose chain is
  // broken takes the earlier ones with it.
  void rebuild(std::span<const Digest> base, const Outbox& outbox, const ResidentPieces& resident);

#ifndef NDEBUG
  void assert_invariants() const;
#endif

 private:
  struct Boundary {
    std::uint64_t end = 0;
    std::uint64_t piece_count = 0;
    // The versions of its pages that later commits superseded, one per
    // page (two pages may name one version).
    std::vector<Digest> kept;
  };

  // Calls `keep(index, version)` for each page of the last boundary that
  // the commit supersedes for the first time.
  template <class Keep>
  void superseded(std::span<const Digest> base, std::span<const Digest> image,
                  std::span<const AfterImage> after_images, std::uint64_t piece_count,
                  Keep&& keep) const;
  void drop_front();

  // Sequences between two boundaries (`publication_round_commits`).
  std::uint64_t interval_ = 0;
  // Ascending by end.
  std::deque<Boundary> boundaries_;
  // The last boundary's pages that some commit after it rewrote already.
  std::vector<bool> touched_;
  // Every kept version with the number of entries of `kept` that name it.
  std::unordered_map<Digest, std::uint32_t> counts_;
};

}  // namespace tessoradb::runtime::local_branch
