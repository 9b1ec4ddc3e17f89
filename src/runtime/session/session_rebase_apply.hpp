// `SessionRebaseApplyPort`: a staged rebase carried out on an open session.
// Under the local synchronisation bracket it begins the rebase in the
// branch (the new base installed and the unpublished commits queued for
// replay, one durable group commit) while the session's reads still pass
// (WAL profile), then switches: the session to itself, every live
// connection closed, the shared WAL state of the WAL profile reset onto
// the new image, the connections brought back with the new remote reader.
// In the WAL profile the queue is replayed before the switch, reads still
// passing, on a temporary connection over a WAL state of its own (see
// `WalDatabase::create_unpublished`): reads see the image before the
// rebase until the switch, and the image with every replayed commit after
// it. In the rollback profile, whose connections read the branch's image
// itself, it is replayed after the switch on the first attached writable
// connection, or on a temporary one when there is none. The calling thread
// blocks throughout; every connection job bypasses the gate, whose barrier
// the caller holds.
//
// What survives a failure of `apply_rebase`, by step:
//   bracket, exact revision, probe, begin: nothing changed (the begin's
//     group commit is all or nothing); no connection was closed.
//   the replay before the switch (WAL): the branch rebased, the replay
//     queue holding what is left; every connection closed and left
//     Suspended, to finish the replay on its next call.
//   closing: the branch rebased with its replay queued; every connection
//     closed and left Suspended, so that none reopens over the old WAL
//     state and each finishes the replay on its next call.
//   WAL reset (freezing the image, resetting, recording the view): the
//     branch rebased with its replay queued; every connection stays closed
//     (Detached), never reopened over a WAL state that was not reset.
//   bringing the connections back: every connection closed again and left
//     Suspended, so that its next call reopens SQLite and finishes the
//     replay (in the WAL profile the replay is finished already).
//   starting the temporary connection: the branch rebased, replay queued.
//   the replay: the connections are suspended; the replay's error.
// A rebase that was replayed is reported even when closing the temporary
// connection or installing the remote-reader template fails afterwards:
// the branch is rebased durably, and a retry could not begin it again.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "runtime/domain/error.hpp"
#include "runtime/session/session_connect.hpp"
#include "runtime/sync/rebase/rebase_orchestration.hpp"

namespace tessoradb::runtime {

class SessionRebaseApplyPort final : public RebaseApplyPort {
 public:
  explicit SessionRebaseApplyPort(std::shared_ptr<SqliteSession> session)
      : session_(std::move(session)) {}

  // The bracket's failures; `session::exact_revision_publication`; the
  // database owner's and the branch's; the staged state's validation.
  // None without a rebase or while it is replaying. Never resumes a replay.
  Result<std::optional<PreparedRebase>> recover_prepared_rebase() override;
  // The result of the replay; for a prepared rebase whose base is already
  // current, the branch's base and pending transactions with nothing
  // touched. After a successful application other than that, the prepared
  // rebase no longer holds its remote reader and the session's template is
  // the new reader (when there was one).
  Result<RebaseResult> apply_rebase(PreparedRebase& prepared) override;

  // Runs in `apply_rebase` once the rebase has begun durably, before the
  // replay and the switch: lets a test end the process there.
  void set_before_switch_for_testing(std::function<void()> hook) {
    before_switch_ = std::move(hook);
  }

 private:
  std::shared_ptr<SqliteSession> session_;
  std::function<void()> before_switch_;
};

}  // namespace tessoradb::runtime
