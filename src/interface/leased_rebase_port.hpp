// The local side of a rebase or resync preparation, for a session in the
// slot: each step of the port leases the session for itself alone (waiting
// for another thread's lease to end) and runs on the leased runtime's own
// port, so the bucket reads between two steps run with nothing leased and
// the session's calls go on meanwhile. The caller holds the session's
// `RebasePreparation` from the first step to the last, which keeps other
// preparations out; the branch keeps the inbox between steps, as it does for
// any preparation.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "runtime/domain/error.hpp"
#include "runtime/sync/rebase/rebase_local_port.hpp"

namespace tessoradb::interface {

class LeasedRebasePort final : public runtime::RebaseLocalPort {
 public:
  explicit LeasedRebasePort(std::uint64_t session) : session_(session) {}

  // Each: the lease's refusals (the session closed, released, or leased by
  // this very thread), then the session port's own.
  runtime::Result<std::optional<runtime::RebaseState>> inspect_conflict(
      const runtime::Digest& sync_identifier,
      const std::optional<runtime::Digest>& base) override;
  runtime::Result<runtime::ResyncInspection> inspect_resync() override;
  runtime::Result<std::uint64_t> retire_quarantine_tombstones(
      const std::set<runtime::Digest>& retained_revisions) override;
  runtime::Result<std::vector<runtime::Digest>> claim_rebase_piece_batch(
      const runtime::Digest& identifier, std::vector<runtime::Digest> wanted) override;
  runtime::Result<bool> stage_rebase_piece_batch(const runtime::Digest& identifier,
                                                 std::uint64_t ordinal,
                                                 runtime::RebasePieceBatch pieces) override;
  runtime::Result<bool> abandon_rebase_stage(const runtime::Digest& identifier) override;
  runtime::Result<bool> finish_rebase_stage(runtime::RebaseState state) override;

 private:
  std::uint64_t session_;
};

}  // namespace tessoradb::interface
