/*
 * Carries out each step of a rebase's local side on a port made just for that step. Every override
 * hands a lambda to `leased_step`, which takes the lease, borrows the runtime, builds the port and
 * calls the lambda. The object holds only the session's number, so whatever must last from one
 * step to the next has to live in the session itself.
 */
#include "interface/leased_rebase_port.hpp"

#include <utility>

#include "interface/session_slots.hpp"
#include "runtime/session/session_rebase_port.hpp"

namespace tessoradb::interface {

namespace leased_rebase_port_file {
namespace {

using SessionPort = runtime::SessionRebasePort<runtime::SqliteSessionState>;

// `step(port)` on the session's own port, under a lease held for it alone.
template <class Step>
auto leased_step(std::uint64_t session, Step&& step)
    -> decltype(step(std::declval<SessionPort&>())) {
  // Declared first and so destroyed last: the lease outlives both the port and the step's call,
  // and ends only once the result has been made.
  auto lease = lease_session(session, LeaseWait::Wait);
  if (!lease) return std::unexpected(std::move(lease.error()));
  auto held = lease->runtime_mut();
  if (!held) return std::unexpected(std::move(held.error()));
  // The port works on a borrowed runtime, so neither it nor a reference into it may leave this
  // function through the step's result.
  SessionPort port(borrow_runtime(**held));
  return std::forward<Step>(step)(port);
}

}  // namespace
}  // namespace leased_rebase_port_file

using leased_rebase_port_file::leased_step;
using leased_rebase_port_file::SessionPort;

runtime::Result<std::optional<runtime::RebaseState>> LeasedRebasePort::inspect_conflict(
    const runtime::Digest& sync_identifier, const std::optional<runtime::Digest>& base) {
  // Capturing by reference is enough here and in the other overrides, since the step runs before
  // `leased_step` returns and is not stored.
  return leased_step(session_,
                     [&](SessionPort& port) { return port.inspect_conflict(sync_identifier, base); });
}

runtime::Result<runtime::ResyncInspection> LeasedRebasePort::inspect_resync() {
  return leased_step(session_, [](SessionPort& port) { return port.inspect_resync(); });
}

runtime::Result<std::uint64_t> LeasedRebasePort::retire_quarantine_tombstones(
    const std::set<runtime::Digest>& retained_revisions) {
  return leased_step(session_, [&](SessionPort& port) {
    return port.retire_quarantine_tombstones(retained_revisions);
  });
}

runtime::Result<std::vector<runtime::Digest>> LeasedRebasePort::claim_rebase_piece_batch(
    const runtime::Digest& identifier, std::vector<runtime::Digest> wanted) {
  return leased_step(session_, [&](SessionPort& port) {
    // Moving out of the captured argument relies on the step being called at most once; a second
    // call would pass on an emptied vector.
    return port.claim_rebase_piece_batch(identifier, std::move(wanted));
  });
}

runtime::Result<bool> LeasedRebasePort::stage_rebase_piece_batch(
    const runtime::Digest& identifier, std::uint64_t ordinal, runtime::RebasePieceBatch pieces) {
  return leased_step(session_, [&](SessionPort& port) {
    return port.stage_rebase_piece_batch(identifier, ordinal, std::move(pieces));
  });
}

runtime::Result<bool> LeasedRebasePort::abandon_rebase_stage(const runtime::Digest& identifier) {
  return leased_step(session_,
                     [&](SessionPort& port) { return port.abandon_rebase_stage(identifier); });
}

runtime::Result<bool> LeasedRebasePort::finish_rebase_stage(runtime::RebaseState state) {
  return leased_step(session_, [&](SessionPort& port) {
    return port.finish_rebase_stage(std::move(state));
  });
}

}  // namespace tessoradb::interface
