/*
 * Wraps each branch operation in a closure and hands it to `BranchAccess`, which lends it the
 * `LocalBranch` to work on. `call` lends a mutable branch and `read` a const one, so an
 * operation's choice between them follows from what the branch method needs. Closures own their
 * arguments by move or by value, so none refers back to the caller's frame. Results and errors
 * come back through the same `Result`.
 */
#include "runtime/branch/branch_catalogue.hpp"

#include <span>
#include <utility>

#include "runtime/branch/branch_access_operations.hpp"

namespace tessoradb::runtime::branch_catalogue {

Result<bool> append_wal_commit(BranchAccess& access, CommitRequest request) {
  // Overwrites whatever profile the caller set, so a request cannot reach the outbox under the
  // wrong capture kind.
  request.profile = CaptureProfile::Wal;
  // The closure must be mutable: captures are const otherwise, and the inner move would quietly
  // turn into a copy of the whole request.
  return access.call([request = std::move(request)](LocalBranch& branch) mutable {
    return branch.append_commit(std::move(request));
  });
}

Result<bool> prepare_rollback_commit(BranchAccess& access, CommitRequest request) {
  // Forced for the same reason as in append_wal_commit; the two differ in the profile and in going
  // to the prepared slot instead of the outbox.
  request.profile = CaptureProfile::Rollback;
  return access.call([request = std::move(request)](LocalBranch& branch) mutable {
    return branch.prepare_commit(std::move(request));
  });
}

Result<LocalCommit> promote_prepared(BranchAccess& access, TransactionId transaction_id) {
  return access.call([transaction_id = std::move(transaction_id)](LocalBranch& branch) {
    // The empty span means that no auxiliary names accompany the promotion. The id is passed as a
    // const lvalue, so this closure needs no `mutable`.
    return branch.promote_prepared(transaction_id, std::span<const LocalName>());
  });
}

Result<bool> abort_prepared(BranchAccess& access, TransactionId transaction_id) {
  return access.call([transaction_id = std::move(transaction_id)](LocalBranch& branch) {
    // No auxiliary names go with the abort either.
    return branch.abort_prepared(transaction_id, std::span<const LocalName>());
  });
}

Result<std::vector<LocalCommit>> pending_commits(const BranchAccess& access) {
  return access.read([](const LocalBranch& branch) { return branch.pending_commits(); });
}

Result<std::optional<LocalCommit>> prepared_commit(const BranchAccess& access) {
  return access.read([](const LocalBranch& branch) { return branch.prepared_commit(); });
}

// Goes through `call` although it only returns bytes, because the closure takes the branch as
// mutable; piece_count below gets by with `read`.
Result<Bytes> read_piece(BranchAccess& access, std::uint64_t index) {
  return access.call([index](LocalBranch& branch) { return branch.read_piece(index); });
}

Result<Bytes> read_manifest_piece(BranchAccess& access, std::uint64_t index, Digest digest) {
  return access.call([index, digest = std::move(digest)](LocalBranch& branch) {
    return branch.read_manifest_piece(index, digest);
  });
}

Result<FrozenManifest> piece_digests(BranchAccess& access) {
  return access.call([](LocalBranch& branch) { return branch.current_piece_digests(); });
}

Result<std::uint64_t> piece_count(const BranchAccess& access) {
  return access.read([](const LocalBranch& branch) { return branch.current_piece_count(); });
}

Result<void> publish_wal_view(BranchAccess& access, WalView view) {
  // The return type is spelled out because `return {}` gives the compiler nothing to deduce
  // `Result<void>` from.
  return access.call([view = std::move(view)](LocalBranch& branch) mutable -> Result<void> {
    branch.set_wal_view(std::move(view));
    return {};
  });
}

Result<void> withdraw_wal_view(BranchAccess& access) {
  return access.call([](LocalBranch& branch) -> Result<void> {
    // An empty optional clears the view that publish_wal_view set; both use the same setter, so
    // the later call wins.
    branch.set_wal_view(std::nullopt);
    return {};
  });
}

Result<SqliteEngineProfile> engine_profile(const BranchAccess& access) {
  return access.read([](const LocalBranch& branch) { return branch.engine_profile(); });
}

Result<bool> remove_legacy_wal_records(BranchAccess& access) {
  // The function already has the shape `call` expects, a mutable branch in and a `Result` out, so
  // it is passed without a closure.
  return access.call(branch_access::reset_wal_auxiliaries);
}

Result<void> remove_legacy_rollback_journal(BranchAccess& access) {
  return access.call([](LocalBranch& branch) -> Result<void> {
    // The flag saying whether a journal existed is dropped here: absent and deleted both count as
    // success, and only an error is passed on.
    auto removed = branch_access::discard_rollback_journal(branch);
    if (!removed) return std::unexpected(std::move(removed.error()));
    return {};
  });
}

Result<SparseBranchState> sparse_branch_state(const BranchAccess& access) {
  return access.read([](const LocalBranch& branch) { return SparseBranchState::read(branch); });
}

Result<PinnedBase> pinned_base(const BranchAccess& access) {
  // The qualification matters: an unqualified `pinned_base` would find the function being defined
  // here, which takes a `BranchAccess`.
  return access.read([](const LocalBranch& branch) { return branch_access::pinned_base(branch); });
}

Result<bool> cache_base_piece(BranchAccess& access, std::uint64_t index, Bytes bytes) {
  return access.call([index, bytes = std::move(bytes)](LocalBranch& branch) mutable {
    return branch.cache_base_piece(index, std::move(bytes));
  });
}

Result<std::optional<StampedResidentBase>> resident_base(const BranchAccess& access,
                                                         std::uint64_t known_stamp) {
  return access.read([known_stamp](const LocalBranch& branch) {
    return branch_access::resident_base(branch, known_stamp);
  });
}

Result<std::uint64_t> pending_commit_count(const BranchAccess& access) {
  return access.read([](const LocalBranch& branch) { return branch.pending_commit_count(); });
}

Result<bool> has_pending_transaction(const BranchAccess& access, TransactionId transaction_id) {
  return access.read([transaction_id = std::move(transaction_id)](const LocalBranch& branch) {
    return branch.has_pending_transaction(transaction_id);
  });
}

Result<BranchStatus> branch_status(const BranchAccess& access) {
  return access.read([](const LocalBranch& branch) { return branch.status(); });
}

// Differs from branch_status in two ways: it counts replay items missing from the outbox, and it
// goes through `read_here_when_idle` instead of `read`.
Result<BranchStatus> session_branch_status(const BranchAccess& access) {
  // A host polling the status wakes no owner between two commits' appends.
  return access.read_here_when_idle(branch_access::session_status);
}

Result<std::uint64_t> clear_quarantines(BranchAccess& access) {
  return access.call([](LocalBranch& branch) { return branch.clear_quarantines(); });
}

Result<bool> pristine(const BranchAccess& access) {
  return access.read([](const LocalBranch& branch) { return branch.pristine(); });
}

}  // namespace tessoradb::runtime::branch_catalogue
