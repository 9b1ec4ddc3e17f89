/*
 * Runs one automatic synchronization cycle for the session behind a token and reports how it
 * ended. A cycle first settles a publication the session already holds, then tries to prepare and
 * publish local work, and turns to the remote head only when nothing was prepared. The slot is
 * entered anew for each short step and the exchange is used between those steps, so other calls
 * may change the session in between. Only the pull takes a lease, because its checks, preparation
 * and application must see one undisturbed session.
 */
#include "interface/auto_sync_cycle.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "interface/borrowed_ports.hpp"
#include "interface/exchange_handles.hpp"
#include "interface/interface_errors.hpp"
#include "interface/session_slots.hpp"
#include "runtime/session/local_sync_bracket.hpp"
#include "runtime/session/session_rebase_apply.hpp"
#include "runtime/session/session_rebase_port.hpp"
#include "runtime/session/session_sync_port.hpp"
#include "runtime/sync/rebase/rebase_preparation.hpp"

namespace tessoradb::interface {

using runtime::BranchStatus;
using runtime::Result;
using runtime::SqliteSession;
namespace completion = runtime::auto_sync;

namespace {

// A frozen identifier counts as pending even with zero pending commits, so either one alone is
// enough to hold back a pull.
bool changes_pending(const BranchStatus& status) {
  return status.pending_commits != 0 || status.frozen_identifier.has_value();
}

// Both transaction lists start empty and a pull fills them afterwards. The initializers are
// positional, so they must follow the field order of the struct.
AutoSyncCycleOutcome ended(runtime::AutoSyncCompletion completion,
                           std::optional<runtime::Digest> revision) {
  return AutoSyncCycleOutcome{{}, {}, std::move(completion), std::move(revision)};
}

// Needs a status read after the publication was recorded, since its base becomes the outcome's
// revision. Two commits still pending give Published{true}, none give Published{false}; a frozen
// identifier does not affect the flag.
AutoSyncCycleOutcome published_from(const BranchStatus& status) {
  return ended(completion::Published{status.pending_commits != 0}, status.base_revision);
}

// The bound exchange of an open, bound, non-pinned session.
Result<std::shared_ptr<AbiExchange>> bound_exchange(AbiSession& session) {
  // The guard lasts until the return, so all the checks below look at one state of the slot. The
  // returned shared pointer keeps the exchange object alive afterwards but not open, which is why
  // on_exchange tests for a closed one on each use.
  auto held = lock_for_observation(session);
  if (!held) return std::unexpected(std::move(held.error()));
  const SessionSlot& slot = held->slot();
  if (slot.closed) return std::unexpected(session_closed());
  if (slot.exact_revision) {
    return runtime::fail(runtime::ErrorKind::ReadOnlyRevision,
                         "automatic synchronization is unavailable for an exact-revision session");
  }
  if (!slot.attachment || !slot.attachment->exchange()) {
    return runtime::fail(runtime::ErrorKind::ContractViolation,
                         "automatic synchronization requires a bound exchange");
  }
  return slot.attachment->exchange();
}

// Runs `operation(context)` under the exchange's lifecycle lock.
template <class Operation>
auto on_exchange(AbiExchange& exchange, Operation&& operation)
    -> decltype(operation(std::declval<runtime::ExchangeContext&>())) {
  // The guard stays in scope while the operation runs, so the context reference must not be kept
  // beyond it. A null context means the exchange was closed.
  auto guard = exchange.lock_lifecycle();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto& context = exchange.context(*guard);
  if (!context) return std::unexpected(exchange_closed());
  return std::forward<Operation>(operation)(*context);
}

// Only a snapshot: the slot is free again on return, so a decision that must still hold later has
// to be checked again under a lease.
Result<BranchStatus> branch_status(AbiSession& session) {
  return run_in_slot(session, LeaseWait::Refuse,
                     [](SqliteSession& held) { return held.status(); });
}

// Nothing to publish: compare the remote head with the base, and follow it
// when only the remote moved.
Result<AutoSyncCycleOutcome> follow_remote(std::uint64_t token, AbiSession& session,
                                           AbiExchange& exchange) {
  auto status = branch_status(session);
  if (!status) return std::unexpected(std::move(status.error()));
  auto head = on_exchange(exchange, [](runtime::ExchangeContext& context) {
    return context.current_head_revision();
  });
  if (!head) return std::unexpected(std::move(head.error()));
  // An exchange without a head has nothing to pull and counts as unchanged. Past this test the
  // inner optional is known to hold a revision, which the double dereferences below rely on.
  if (!*head || *head == status->base_revision) {
    return ended(completion::Unchanged{}, status->base_revision);
  }
  if (changes_pending(*status)) return pending_conflict(**head);

  auto preparer = on_exchange(exchange, [&](runtime::ExchangeContext&) {
    return runtime::RebasePreparer::with_platform_transfers(exchange.bucket(),
                                                            exchange.read_concurrency());
  });
  if (!preparer) return std::unexpected(std::move(preparer.error()));

  // From here to the applied rebase no other call runs on the session.
  auto lease = lease_session(token);
  if (!lease) return std::unexpected(std::move(lease.error()));
  auto runtime = lease->runtime_mut();
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  SqliteSession& held = **runtime;

  // The first status was read before the lease, so another call may have committed or moved the
  // base since. With base A and head B, a pull to B in the meantime shows up here as base B, and
  // the cycle ends unchanged instead of pulling again.
  auto leased_status = held.status();
  if (!leased_status) return std::unexpected(std::move(leased_status.error()));
  if (leased_status->base_revision == *head) {
    return ended(completion::Unchanged{}, leased_status->base_revision);
  }
  if (changes_pending(*leased_status)) return pending_conflict(**head);

  runtime::SessionRebasePort<runtime::SqliteSessionState> port(borrow_runtime(held));
  auto prepared = preparer->prepare_resync(port);
  if (!prepared) {
    // Retired history ends the cycle with a retryable completion rather than an error, and without
    // a revision because none was reached. Other preparation failures are returned as errors.
    if (prepared.error().kind() == runtime::ErrorKind::HistoryRetired) {
      return ended(completion::Retryable{prepared.error().message(), prepared.error().kind()},
                   std::nullopt);
    }
    return std::unexpected(std::move(prepared.error()));
  }
  // Checked once more after the preparation and directly before the apply, so that a rebase is not
  // applied over pending changes. The conflict names the revision the preparation found, which may
  // be later than the head read above.
  auto before_apply = held.status();
  if (!before_apply) return std::unexpected(std::move(before_apply.error()));
  if (changes_pending(*before_apply)) return pending_conflict(prepared->state().remote_revision);

  runtime::SessionRebaseApplyPort apply(borrow_runtime(held));
  auto rebased = apply.apply_rebase(*prepared);
  if (!rebased) return std::unexpected(std::move(rebased.error()));
  AutoSyncCycleOutcome pulled = ended(completion::Pulled{}, rebased->base_revision);
  pulled.replayed = std::move(rebased->replayed);
  pulled.quarantined.reserve(rebased->quarantined.size());
  for (const auto& record : rebased->quarantined) {
    pulled.quarantined.push_back(record.transaction_id());
  }
  return pulled;
}

}  // namespace

// Failures of a step come back as errors, while a conflict or retired history is a normal outcome
// with its own completion.
Result<AutoSyncCycleOutcome> run_auto_sync_cycle(std::uint64_t token) {
  auto entry = lookup_session(token);
  if (!entry) return std::unexpected(std::move(entry.error()));
  AbiSession& session = **entry;
  auto exchange = bound_exchange(session);
  if (!exchange) return std::unexpected(std::move(exchange.error()));

  auto held_recorded = run_in_slot(session, LeaseWait::Refuse, [](SqliteSession& held) {
    return runtime::record_held_publication(held);
  });
  if (!held_recorded) return std::unexpected(std::move(held_recorded.error()));
  // A publication recorded here ends the cycle at once. Local commits still waiting are not
  // prepared now; they only set the flag in the published completion.
  if (*held_recorded) {
    auto status = branch_status(session);
    if (!status) return std::unexpected(std::move(status.error()));
    return published_from(*status);
  }

  auto prepared = run_in_slot(session, LeaseWait::Refuse, [](SqliteSession& held) {
    return borrowed_sync_port(held)
        .prepare_sync(std::nullopt);
  });
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  if (!*prepared) return follow_remote(token, session, **exchange);

  // The slot is free during the exchange, so the session may gain commits meanwhile; the status
  // read after the apply then reports them as pending.
  auto outcome = on_exchange(**exchange, [&](runtime::ExchangeContext& context) {
    return context.exchange(**prepared);
  });
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  // Nothing is applied to the session on a conflict. The remote revision is optional, and its text
  // is given only when it is present.
  if (const auto* conflict = std::get_if<runtime::SyncConflict>(&*outcome)) {
    return ended(
        completion::Conflict{conflict->reason,
                             conflict->remote_revision
                                 ? std::optional<std::string>(conflict->remote_revision->text())
                                 : std::nullopt},
        conflict->remote_revision);
  }
  const auto& published = std::get<runtime::PublishedSync>(*outcome);
  auto applied = run_in_slot(session, LeaseWait::Refuse, [&](SqliteSession& held) {
    return borrowed_sync_port(held)
        .apply_sync(published);
  });
  if (!applied) return std::unexpected(std::move(applied.error()));
  auto status = branch_status(session);
  if (!status) return std::unexpected(std::move(status.error()));
  return published_from(*status);
}

}  // namespace tessoradb::interface
