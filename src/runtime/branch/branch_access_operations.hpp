// The branch operations that branch access runs on behalf of captures, the
// connection runtime and the sparse reader, where they are more than one
// `LocalBranch` method: each takes the branch as `call` or `read` lends it.
// Every one refuses a closed branch with storage_unavailable.
#pragma once

#include <concepts>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "runtime/branch/branch_access.hpp"
#include "runtime/branch/local_branch/local_branch.hpp"
#include "runtime/branch/manifest.hpp"
#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"

namespace tessoradb::runtime {

// The base a missing page is fetched against.
struct PinnedBase {
  Digest revision;
  // One digest per page of the base, in page order, shared with the
  // branch (never null).
  FrozenManifest piece_digests;
};

// What a statement's prefetch bracket learns of the branch at its end.
struct ResidentBase {
  Digest revision;
  std::set<Digest> resident_piece_digests;

  bool operator==(const ResidentBase&) const = default;
};

// The same with the stamp the branch gave that residency: a reader that
// remembers the stamp it last heard asks again only when it changed.
struct StampedResidentBase {
  ResidentBase base;
  std::uint64_t stamp = 0;

  bool operator==(const StampedResidentBase&) const = default;
};

// The prefetch subsystem's installs of fetched pieces into the branch: one
// for a batch prefetched in the background, one for pages fetched on
// demand. An installer carries its batch and the cache generation it was
// fetched for; on the branch it caches the pieces without evicting anything
// (`cache_base_pieces` with evict false) when that generation is still
// current, and drops the batch otherwise. It refuses a closed branch.
template <class Installer>
concept PrefetchInstaller = requires(Installer& installer, LocalBranch& branch) {
  typename Installer::Report;
  { installer.install_prefetch_batch(branch) } -> std::same_as<Result<typename Installer::Report>>;
  {
    installer.install_prefetch_demand_batch(branch)
    } -> std::same_as<Result<typename Installer::Report>>;
};

namespace branch_access {

// For a sparse demand read, before fetching a page: the base and its
// pieces. integrity_error when the branch has no base.
Result<PinnedBase> pinned_base(const LocalBranch& branch);

// At the end of a statement's prefetch access: the base and those of its
// pieces held locally, or none when their stamp is still `known_stamp`
// (0 is never a stamp). internal_failure when the branch has no base.
Result<std::optional<StampedResidentBase>> resident_base(const LocalBranch& branch,
                                                         std::uint64_t known_stamp);

// A WAL capture attaching: drops the previous session's "vfs/wal" and
// "vfs/wal-cursor"; whether any existed.
Result<bool> reset_wal_auxiliaries(LocalBranch& branch);

// A rollback capture attaching: drops a leftover "vfs/rollback-journal";
// whether there was one.
Result<bool> discard_rollback_journal(LocalBranch& branch);

// The branch status as a session reports it: while a rebase replays, local
// transactions still waiting in the replay queue and absent from the outbox
// are pending too, so each such item adds one to the pending-commit count.
Result<BranchStatus> session_status(const LocalBranch& branch);

// Runs an installer's background or demand install through `access`.
template <PrefetchInstaller Installer>
Result<typename Installer::Report> install_prefetch_batch(BranchAccess& access,
                                                          Installer installer) {
  return access.call([installer = std::move(installer)](LocalBranch& branch) mutable {
    return installer.install_prefetch_batch(branch);
  });
}
template <PrefetchInstaller Installer>
Result<typename Installer::Report> install_prefetch_demand_batch(BranchAccess& access,
                                                                 Installer installer) {
  return access.call([installer = std::move(installer)](LocalBranch& branch) mutable {
    return installer.install_prefetch_demand_batch(branch);
  });
}

}  // namespace branch_access
}  // namespace tessoradb::runtime
