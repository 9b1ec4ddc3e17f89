// `DirectBranchRebasePort`: rebase preparation and application for code that
// holds a `LocalBranch` itself, without a session. The local side forwards
// to the branch; applying installs the rebase and leaves the replay queue to
// the caller, who completes each item on the branch. The remote reader a
// prepared rebase carries moves into the caller's slot, so that the caller
// goes on reading the remote revision it now stands on.
#pragma once

#include <optional>
#include <set>
#include <vector>

#include "runtime/branch/local_branch/local_branch.hpp"
#include "runtime/remote/remote_reader.hpp"
#include "runtime/sync/rebase/rebase_local_port.hpp"
#include "runtime/sync/rebase/rebase_orchestration.hpp"

namespace tessoradb::runtime {

class DirectBranchRebasePort final : public RebaseLocalPort, public RebaseApplyPort {
 public:
  // Borrows both for the port's lifetime.
  DirectBranchRebasePort(LocalBranch& branch, std::optional<RemoteReader>& remote_reader)
      : branch_(branch), remote_reader_(remote_reader) {}

  // --- RebaseLocalPort: the branch's answers, unchanged.
  Result<std::optional<RebaseState>> inspect_conflict(const Digest& sync_identifier,
                                                      const std::optional<Digest>& base) override;
  Result<ResyncInspection> inspect_resync() override;
  Result<std::uint64_t> retire_quarantine_tombstones(
      const std::set<Digest>& retained_revisions) override;
  Result<std::vector<Digest>> claim_rebase_piece_batch(const Digest& identifier,
                                                       std::vector<Digest> wanted) override;
  Result<bool> stage_rebase_piece_batch(const Digest& identifier, std::uint64_t ordinal,
                                        RebasePieceBatch pieces) override;
  Result<bool> abandon_rebase_stage(const Digest& identifier) override;
  Result<bool> finish_rebase_stage(RebaseState state) override;

  // --- RebaseApplyPort
  // The branch's durable staged rebase as `PreparedRebase::recovered` makes
  // it (whose refusals pass unchanged); none without one, or while it
  // replays.
  Result<std::optional<PreparedRebase>> recover_prepared_rebase() override;
  // An already-current rebase writes nothing and reports the outbox as
  // pending, on the branch's base (the rebase's revision when it has
  // none). Otherwise begins the rebase on the branch (its refusals pass
  // unchanged, and nothing else happens), moves the prepared rebase's
  // reader, if any, into the caller's slot, and reports the commits the
  // remote already held and the replay queue as pending, on the rebase's
  // revision. No replay runs here.
  Result<RebaseResult> apply_rebase(PreparedRebase& prepared) override;

 private:
  LocalBranch& branch_;
  std::optional<RemoteReader>& remote_reader_;
};

}  // namespace tessoradb::runtime
