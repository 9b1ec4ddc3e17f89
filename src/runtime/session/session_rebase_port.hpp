// `SessionRebasePort`: the local side of rebase preparation served by an
// open session. Each operation copies or takes its arguments, establishes
// the local synchronisation bracket (local_sync_bracket.hpp), refuses an
// exact-revision session, and runs exactly one job on the database owner,
// whose reply is its result; the bracket lets the session's reads pass. The
// two inspections first finish a replay left unfinished
// (replay_resumption.hpp), closing the bracket to reads for it; the staging
// operations never do. Each
// call holds the barrier only for itself: ordinary calls of the session may
// run between two calls, and the rebase inbox lives in the branch meanwhile.
// The calling thread blocks throughout; owner threads of the session are
// refused before any wait.
//
// Failures, in order: the bracket's; `session::exact_revision_publication`;
// the resumption's (the inspections); the database owner's
// (`owner::recursive_entry`, `owner::closed`, `owner::stopped_before_reply`);
// the branch's own refusals unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "runtime/domain/error.hpp"
#include "runtime/session/local_sync_bracket.hpp"
#include "runtime/session/replay_resumption.hpp"
#include "runtime/session/session_errors.hpp"
#include "runtime/session/session_runtime.hpp"
#include "runtime/sync/rebase/rebase_local_port.hpp"

namespace tessoradb::runtime {

template <QuiescentOwnedState Connection>
class SessionRebasePort final : public RebaseLocalPort {
 public:
  using Session = TessoraDbSessionRuntime<Connection>;

  explicit SessionRebasePort(std::shared_ptr<Session> session) : session_(std::move(session)) {}

  Result<std::optional<RebaseState>> inspect_conflict(const Digest& sync_identifier,
                                                      const std::optional<Digest>& base) override {
    return run(true, [sync_identifier, base](LocalBranch& branch) {
      return branch.inspect_conflict(sync_identifier, base);
    });
  }
  Result<ResyncInspection> inspect_resync() override {
    return run(true, [](LocalBranch& branch) { return branch.inspect_resync(); });
  }
  Result<std::uint64_t> retire_quarantine_tombstones(
      const std::set<Digest>& retained_revisions) override {
    return run(false, [retained = retained_revisions](LocalBranch& branch) {
      return branch.retire_quarantine_tombstones(retained);
    });
  }
  Result<std::vector<Digest>> claim_rebase_piece_batch(const Digest& identifier,
                                                       std::vector<Digest> wanted) override {
    return run(false, [identifier, wanted = std::move(wanted)](LocalBranch& branch) mutable {
      return branch.claim_rebase_piece_batch(identifier, std::move(wanted));
    });
  }
  Result<bool> stage_rebase_piece_batch(const Digest& identifier, std::uint64_t ordinal,
                                        RebasePieceBatch pieces) override {
    return run(false,
               [identifier, ordinal, pieces = std::move(pieces)](LocalBranch& branch) mutable {
                 return branch.stage_rebase_piece_batch(identifier, ordinal, std::move(pieces));
               });
  }
  Result<bool> abandon_rebase_stage(const Digest& identifier) override {
    return run(false, [identifier](LocalBranch& branch) {
      return branch.abandon_rebase_stage(identifier);
    });
  }
  Result<bool> finish_rebase_stage(RebaseState state) override {
    return run(false, [state = std::move(state)](LocalBranch& branch) mutable {
      return branch.finish_rebase_stage(std::move(state));
    });
  }

  const std::shared_ptr<Session>& session() const noexcept { return session_; }

 private:
  // The bracket, the exact-revision refusal, the resumption when asked for,
  // then `operation` as one job on the database owner.
  template <class Operation>
  auto run(bool resume, Operation operation)
      -> decltype(std::declval<Session&>().branch_client().call(std::move(operation))) {
    // The inbox, its pieces and the staged state are the branch's record of
    // synchronisation alone, beside the pages the session reads: reads go on
    // while they are written. A replay to finish first reopens connections,
    // and has the session to itself.
    auto guard = begin_local_operation_with_publication(*session_, nullptr, BracketReads::Pass);
    if (!guard) return std::unexpected(std::move(guard.error()));
    if (session_->exact_revision()) {
      return std::unexpected(session::exact_revision_publication());
    }
    if (resume) {
      if (auto resumed = resume_active_replay(*session_, guard->connections(),
                                              [&guard] { guard->stop_reads_passing(); });
          !resumed) {
        return std::unexpected(std::move(resumed.error()));
      }
    }
    return session_->branch_client().call(std::move(operation));
  }

  std::shared_ptr<Session> session_;
};

}  // namespace tessoradb::runtime
