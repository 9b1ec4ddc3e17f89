#include "interface/sync_step_rebase_port.hpp"

#include <string>
#include <utility>

#include "interface/interface_errors.hpp"
#include "interface/lib/storage_callback.hpp"
#include "interface/sessions.hpp"
#include "interface/slot.hpp"
#include "interface/transaction_patience.hpp"
#include "runtime/session/session_rebase_port.hpp"

namespace tessoradb::interface {

namespace sync_step_rebase_port_file {
namespace {

using SessionPort = runtime::SessionRebasePort<runtime::SqliteSessionState>;

// `step(port)` on the session's own port, as a step of synchronisation: the
// slot entered waiting for another thread's lease (refused for this
// thread's own calls and inside a storage callback), then let go while the
// step runs, so that the session's reads are admitted and the runtime's
// bracket lets them pass while the branch is written.
template <class Step>
auto run_as_sync_step(std::uint64_t token, Step&& step)
    -> decltype(step(std::declval<SessionPort&>())) {
  auto entry = lookup_session(token);
  if (!entry) return std::unexpected(std::move(entry.error()));
  AbiSession& session = **entry;
  // A step run from a storage callback would wait for the owner thread the
  // callback runs on.
  if (storage_callback_active()) {
    return std::unexpected(contract(std::string(kActiveLocalOperation)));
  }
  auto held = enter_slot(session, SlotWait::Wait);
  if (!held) return std::unexpected(std::move(held.error()));
  // The step's bracket would wait for this thread's own calls to end.
  if (holds_admitted_calls(session)) {
    return std::unexpected(contract("recursive Runtime Interface entry is refused"));
  }
  return run_with_slot_let_go(session, std::move(*held), [&](runtime::SqliteSession& runtime) {
    const StepTransactionPatience patience(session, runtime);
    SessionPort port(borrow_runtime(runtime));
    return std::forward<Step>(step)(port);
  });
}

}  // namespace
}  // namespace sync_step_rebase_port_file

using sync_step_rebase_port_file::run_as_sync_step;
using sync_step_rebase_port_file::SessionPort;

runtime::Result<std::optional<runtime::RebaseState>> SyncStepRebasePort::inspect_conflict(
    const runtime::Digest& sync_identifier, const std::optional<runtime::Digest>& base) {
  return run_as_sync_step(session_,
                     [&](SessionPort& port) { return port.inspect_conflict(sync_identifier, base); });
}

runtime::Result<runtime::ResyncInspection> SyncStepRebasePort::inspect_resync() {
  return run_as_sync_step(session_, [](SessionPort& port) { return port.inspect_resync(); });
}

runtime::Result<std::uint64_t> SyncStepRebasePort::retire_quarantine_tombstones(
    const std::set<runtime::Digest>& retained_revisions) {
  return run_as_sync_step(session_, [&](SessionPort& port) {
    return port.retire_quarantine_tombstones(retained_revisions);
  });
}

runtime::Result<std::vector<runtime::Digest>> SyncStepRebasePort::claim_rebase_piece_batch(
    const runtime::Digest& identifier, std::vector<runtime::Digest> wanted) {
  return run_as_sync_step(session_, [&](SessionPort& port) {
    return port.claim_rebase_piece_batch(identifier, std::move(wanted));
  });
}

runtime::Result<bool> SyncStepRebasePort::stage_rebase_piece_batch(
    const runtime::Digest& identifier, std::uint64_t ordinal, runtime::RebasePieceBatch pieces) {
  return run_as_sync_step(session_, [&](SessionPort& port) {
    return port.stage_rebase_piece_batch(identifier, ordinal, std::move(pieces));
  });
}

runtime::Result<bool> SyncStepRebasePort::abandon_rebase_stage(const runtime::Digest& identifier) {
  return run_as_sync_step(session_,
                     [&](SessionPort& port) { return port.abandon_rebase_stage(identifier); });
}

runtime::Result<bool> SyncStepRebasePort::finish_rebase_stage(runtime::RebaseState state) {
  return run_as_sync_step(session_, [&](SessionPort& port) {
    return port.finish_rebase_stage(std::move(state));
  });
}

}  // namespace tessoradb::interface
