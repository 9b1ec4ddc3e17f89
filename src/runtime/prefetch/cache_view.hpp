// What a selection policy may see of the bound cache generation, for the
// length of one call: the revision, its manifest, the digests held locally,
// the pages already pending and the hot-page hints. `PageObservation` is one
// page the running statement read.
#pragma once

#include <cstdint>
#include <set>
#include <span>

#include "runtime/domain/domain.hpp"
#include "runtime/prefetch/statement_hint.hpp"

namespace tessoradb::runtime {

// Borrowed: valid only while the generation it was made from is unchanged,
// which holds for the one policy call it is given to.
class CacheView {
 public:
  CacheView(const Digest& revision, std::span<const Digest> pieces,
            const std::set<Digest>& resident, const std::set<std::uint64_t>& pending,
            std::span<const std::uint64_t> hints) noexcept
      : revision_(&revision),
        pieces_(pieces),
        resident_(&resident),
        pending_(&pending),
        hints_(hints) {}

  const Digest& revision() const noexcept { return *revision_; }
  // The digest of each page of the revision, by page index.
  std::span<const Digest> pieces() const noexcept { return pieces_; }
  std::uint64_t page_count() const noexcept { return pieces_.size(); }
  const std::set<Digest>& resident() const noexcept { return *resident_; }
  const std::set<std::uint64_t>& pending() const noexcept { return *pending_; }
  // Strictly ascending, each below the page count.
  std::span<const std::uint64_t> hints() const noexcept { return hints_; }

  // The page is in range and its digest is held locally; pages sharing a
  // digest are resident together.
  bool is_resident(std::uint64_t index) const {
    return index < pieces_.size() && resident_->contains(pieces_[index]);
  }
  // A request or a ready piece of this generation holds the page.
  bool is_pending(std::uint64_t index) const { return pending_->contains(index); }

 private:
  const Digest* revision_;
  std::span<const Digest> pieces_;
  const std::set<Digest>* resident_;
  const std::set<std::uint64_t>* pending_;
  std::span<const std::uint64_t> hints_;
};

struct PageObservation {
  Digest revision;
  std::uint64_t index = 0;
  // The statement in progress, borrowed for the call; null when none runs.
  const StatementHint* statement = nullptr;
  // Read on demand (every page the native runtime reports is).
  bool demand = true;
};

}  // namespace tessoradb::runtime
