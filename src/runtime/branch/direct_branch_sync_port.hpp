// `DirectBranchSyncPort`: the local side of a sync for code that holds a
// `LocalBranch` itself, without a session: prepare and apply forward to the
// branch. `BranchPieceSource` lets a prepared sync read the branch's
// resident pieces, either from a branch held directly (it serialises its
// reads, and the caller must not use the branch elsewhere while an exchange
// reads through it) or through the session's database owner.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "runtime/branch/local_branch/local_branch.hpp"
#include "runtime/domain/prepared_piece_source.hpp"
#include "runtime/owner/branch_owner.hpp"
#include "runtime/sync/local_sync_port.hpp"

namespace tessoradb::runtime {

class BranchPieceSource final : public PreparedPieceSource {
 public:
  // Borrows the branch for the source's lifetime.
  explicit BranchPieceSource(LocalBranch& branch) : form_(&branch) {}
  // Reads through the database owner `owner` submits to, one job per piece
  // on its client lane, passing no admission gate: the source may be used
  // while the session runs ordinary calls. The client keeps the owner's
  // queue alive, not the owner: once it has shut down, reads fail with
  // `owner::closed()`.
  explicit BranchPieceSource(BranchOwnerClient<LocalBranch> owner) : form_(std::move(owner)) {}

  // None when the piece is not resident; the branch's read failures. On the
  // database owner's own thread `owner::recursive_entry()`.
  Result<std::optional<std::vector<std::uint8_t>>> read_piece(const Digest& digest) override;

 private:
  std::mutex mutex_;  // serialises the direct form
  std::variant<LocalBranch*, BranchOwnerClient<LocalBranch>> form_;
};

class DirectBranchSyncPort final : public LocalSyncPort {
 public:
  // Borrows the branch for the port's lifetime; prepared syncs read their
  // pieces through `piece_source`.
  DirectBranchSyncPort(LocalBranch& branch, std::shared_ptr<PreparedPieceSource> piece_source)
      : branch_(branch), piece_source_(std::move(piece_source)) {}

  // `LocalBranch::prepare_sync_with_piece_source`, unchanged.
  Result<std::optional<PreparedSync>> prepare_sync(std::optional<std::uint64_t> count) override;
  // `publication::apply` on the branch.
  Result<bool> apply_sync(const PublishedSync& published) override;

 private:
  LocalBranch& branch_;
  std::shared_ptr<PreparedPieceSource> piece_source_;
};

}  // namespace tessoradb::runtime
