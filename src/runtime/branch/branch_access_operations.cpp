/*
 * Answers the compound questions that one `LocalBranch` call cannot: what base to fetch against,
 * which base pieces are resident, and what a session counts as pending. Each function borrows the
 * branch for one call, keeps no state between calls, and hands the first failing step's error back
 * unchanged. The two auxiliary deletions are the only writes.
 */
#include "runtime/branch/branch_access_operations.hpp"

#include <array>
#include <set>
#include <string_view>

#include <span>

namespace tessoradb::runtime::branch_access {
namespace {

LocalName auxiliary(std::string_view text) {
  // The capture's own fixed names, always portable.
  return LocalName::parse(text).value();
}

}  // namespace

Result<PinnedBase> pinned_base(const LocalBranch& branch) {
  auto revision = branch.base_revision();
  if (!revision) return std::unexpected(std::move(revision.error()));
  // The outer test catches a failed read, this one a successful read that found no base.
  if (!*revision) {
    return fail(ErrorKind::Integrity, "missing local page has no pinned remote base");
  }
  auto pieces = branch.shared_base_piece_digests();
  if (!pieces) return std::unexpected(std::move(pieces.error()));
  return PinnedBase{std::move(**revision), std::move(*pieces)};
}

Result<std::optional<StampedResidentBase>> resident_base(const LocalBranch& branch,
                                                         std::uint64_t known_stamp) {
  auto revision = branch.base_revision();
  if (!revision) return std::unexpected(std::move(revision.error()));
  if (!*revision) {
    return fail(ErrorKind::InternalFailure, "bound prefetch statement has no local base");
  }
  auto stamp = branch.resident_base_stamp();
  if (!stamp) return std::unexpected(std::move(stamp.error()));
  // Compared before the digest set is fetched, so an unchanged residency costs no set. The base
  // check comes earlier still, so a branch without a base is an error even when the stamps match.
  if (*stamp == known_stamp) return std::nullopt;
  auto resident = branch.resident_base_piece_digests();
  if (!resident) return std::unexpected(std::move(resident.error()));
  return StampedResidentBase{ResidentBase{std::move(**revision), std::move(*resident)}, *stamp};
}

Result<bool> reset_wal_auxiliaries(LocalBranch& branch) {
  const std::array names{auxiliary("vfs/wal"), auxiliary("vfs/wal-cursor")};
  return branch.delete_auxiliary(names);
}

Result<bool> discard_rollback_journal(LocalBranch& branch) {
  const LocalName journal = auxiliary("vfs/rollback-journal");
  auto exists = branch.auxiliary_exists(journal);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return false;
  // The span covers the one local name, which outlives the call.
  return branch.delete_auxiliary(std::span(&journal, 1));
}

Result<BranchStatus> session_status(const LocalBranch& branch) {
  auto status = branch.status();
  // A failed status leaves here too, as its own error.
  if (!status || status->replay_queue_length == 0) return status;
  auto queue = branch.replay_queue();
  if (!queue) return std::unexpected(std::move(queue.error()));
  for (const auto& item : *queue) {
    // A text that is no transaction id names no outbox commit.
    const auto id = TransactionId::parse(item.recipe.transaction_id());
    bool in_outbox = false;
    if (id) {
      auto pending = branch.has_pending_transaction(*id);
      if (!pending) return std::unexpected(std::move(pending.error()));
      in_outbox = *pending;
    }
    // With pending_commits at 2 and three queued items, one of them in the outbox, the result is
    // 4.
    if (!in_outbox) ++status->pending_commits;
  }
  return status;
}

}  // namespace tessoradb::runtime::branch_access
