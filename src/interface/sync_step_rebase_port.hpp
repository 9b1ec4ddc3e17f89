// The local side of a rebase or resync preparation, for a session in the
// slot: each step of the port enters the slot for itself alone (waiting for
// another thread's lease to end) and runs as a step of synchronisation,
// which lets the slot mutex go while it runs, on the session's own port,
// whose bracket lets the session's reads pass. So the bucket reads between two steps run with
// nothing held, and the session's reads go on during the steps too. The
// caller holds the session's `RebasePreparation` from the first step to the
// last, which keeps other preparations out; the branch keeps the inbox
// between steps, as it does for any preparation.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "runtime/domain/error.hpp"
#include "runtime/sync/rebase/rebase_local_port.hpp"

namespace tessoradb::interface {

class SyncStepRebasePort final : public runtime::RebaseLocalPort {
 public:
  explicit SyncStepRebasePort(std::uint64_t session) : session_(session) {}

  // Each: the slot's refusals (the session closed or released, leased by
  // this very thread, entered from this thread's own calls or a storage
  // callback), then the session port's own.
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
