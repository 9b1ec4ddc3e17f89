// The named operations that captures, the connection runtime and the session
// run on a branch through `BranchAccess`: one function per operation, so that
// what crosses to the database owner is fixed here and nowhere else.
//
// Arguments are moved into the operation and released once it has run or
// was refused; the caller keeps no copy. Replies are copies of what the
// branch holds, never references into it, except the digest snapshot, which
// the branch's manifest shares immutably with its readers.
//
// Besides each operation's own errors (the branch method's, the closed
// branch's storage_unavailable first), the shared form adds the owner's
// refusals described on `BranchAccess`.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "runtime/branch/branch_access.hpp"
#include "runtime/branch/branch_access_operations.hpp"
#include "runtime/branch/local_branch/after_images.hpp"
#include "runtime/branch/local_branch/branch_status.hpp"
#include "runtime/branch/local_branch/wal_view.hpp"
#include "runtime/branch/manifest.hpp"
#include "runtime/branch/sparse_branch_state.hpp"
#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/domain/local_commit.hpp"

namespace tessoradb::runtime::branch_catalogue {

// --- Commit path of the captures

// A WAL commit into the outbox (the request's profile becomes WAL). True
// when appended, false when the outbox already held it identically.
Result<bool> append_wal_commit(BranchAccess& access, CommitRequest request);
// A rollback commit into the prepared slot (profile rollback). True when
// prepared, false when already prepared with the same content.
Result<bool> prepare_rollback_commit(BranchAccess& access, CommitRequest request);
// The prepared commit into the outbox; the promoted commit.
Result<LocalCommit> promote_prepared(BranchAccess& access, TransactionId transaction_id);
// Whether a prepared commit was removed.
Result<bool> abort_prepared(BranchAccess& access, TransactionId transaction_id);
// A copy of the outbox, in outbox order.
Result<std::vector<LocalCommit>> pending_commits(const BranchAccess& access);
// A copy of the prepared commit; none when nothing is prepared.
Result<std::optional<LocalCommit>> prepared_commit(const BranchAccess& access);

// --- Pages, digest snapshot and WAL view

Result<Bytes> read_piece(BranchAccess& access, std::uint64_t index);
// The page's piece, which must be the one named by `digest`.
Result<Bytes> read_manifest_piece(BranchAccess& access, std::uint64_t index, Digest digest);
// The current image, one digest per page, shared with the branch.
Result<FrozenManifest> piece_digests(BranchAccess& access);
Result<std::uint64_t> piece_count(const BranchAccess& access);
// Publishing and withdrawing the view never fail on the branch, closed or
// not; only the owner's refusals reach the caller.
Result<void> publish_wal_view(BranchAccess& access, WalView view);
Result<void> withdraw_wal_view(BranchAccess& access);

// --- Binding a capture to the branch

Result<SqliteEngineProfile> engine_profile(const BranchAccess& access);
// Drops "vfs/wal" and "vfs/wal-cursor"; whether any existed.
Result<bool> remove_legacy_wal_records(BranchAccess& access);
// Drops a leftover "vfs/rollback-journal", writing nothing when absent.
Result<void> remove_legacy_rollback_journal(BranchAccess& access);

// --- Sparse reads

// What a sparse reader binds to: base, resident pieces, budget.
Result<SparseBranchState> sparse_branch_state(const BranchAccess& access);
// The base a missing page is fetched against; its piece list is the one the
// branch shares. integrity_error without a base.
Result<PinnedBase> pinned_base(const BranchAccess& access);
// Caches a piece fetched from the pinned base (evicting others when the
// budget asks for room): whether page `index` is now among the pieces held.
Result<bool> cache_base_piece(BranchAccess& access, std::uint64_t index, Bytes bytes);
// The base and those of its pieces held locally, at the end of a prefetch
// statement; none while their stamp is still `known_stamp`.
// internal_failure without a base.
Result<std::optional<StampedResidentBase>> resident_base(const BranchAccess& access,
                                                         std::uint64_t known_stamp);

// --- Connection and session runtime

Result<std::uint64_t> pending_commit_count(const BranchAccess& access);
// Whether the outbox holds exactly this transaction (a prefix is not it).
Result<bool> has_pending_transaction(const BranchAccess& access, TransactionId transaction_id);
// The branch's status as it is (a connection's status call).
Result<BranchStatus> branch_status(const BranchAccess& access);
// The status with replay items missing from the outbox counted as pending
// (the session's status call).
Result<BranchStatus> session_branch_status(const BranchAccess& access);
// How many quarantine records were cleared.
Result<std::uint64_t> clear_quarantines(BranchAccess& access);
// No base, outbox, prepared commit, frozen prefix, rebase or replay queue.
Result<bool> pristine(const BranchAccess& access);

}  // namespace tessoradb::runtime::branch_catalogue
