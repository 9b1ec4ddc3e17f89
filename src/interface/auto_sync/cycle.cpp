#include "interface/auto_sync/cycle.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "interface/borrowed_ports.hpp"
#include "interface/call_admission.hpp"
#include "interface/exchange_handles.hpp"
#include "interface/flushed_sync_step.hpp"
#include "interface/interface_errors.hpp"
#include "interface/sync_step_rebase_port.hpp"
#include "interface/sessions.hpp"
#include "runtime/session/local_sync_bracket.hpp"
#include "runtime/session/session_rebase_apply.hpp"
#include "runtime/session/session_sync_port.hpp"
#include "runtime/storage/bucket_storage.hpp"
#include "runtime/sync/rebase/rebase_preparation.hpp"
#include "runtime/remote/remote_errors.hpp"
#include "runtime/sync/rebase/replay_runner.hpp"

namespace tessoradb::interface {

using runtime::BranchStatus;
using runtime::Result;
using runtime::SqliteSession;
namespace completion = runtime::auto_sync;

namespace {

bool changes_pending(const BranchStatus& status) {
  return status.pending_commits != 0 || status.frozen_identifier.has_value();
}

AutoSyncCycleOutcome ended(runtime::AutoSyncCompletion completion,
                           std::optional<runtime::Digest> revision) {
  return AutoSyncCycleOutcome{{}, {}, std::move(completion), std::move(revision)};
}

AutoSyncCycleOutcome published_from(const BranchStatus& status) {
  return ended(completion::Published{status.pending_commits != 0}, status.base_revision);
}

// The bound exchange of an open, bound, non-pinned session.
Result<std::shared_ptr<AbiExchange>> bound_exchange(AbiSession& session) {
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
  auto guard = exchange.lock_lifecycle();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto& context = exchange.context(*guard);
  if (!context) return std::unexpected(exchange_closed());
  return std::forward<Operation>(operation)(*context);
}

// The status is read through the database owner, which may be busy for a
// while (another commit's append, a compaction): read with the slot mutex
// let go, so that no call on the session waits for the owner meanwhile.
Result<BranchStatus> branch_status(const std::shared_ptr<AbiSession>& session) {
  if (auto hook = testing_hooks::before_cycle_branch_status.load(std::memory_order_acquire)) {
    hook();
  }
  return run_counted_in_slot(session, SlotWait::Refuse,
                             [](SqliteSession& held) { return held.status(); });
}

// A preparer over the exchange's bucket, made under its lifecycle lock.
Result<runtime::RebasePreparer> rebase_preparer(AbiExchange& exchange) {
  return on_exchange(exchange,
                     [&](runtime::ExchangeContext& context) -> Result<runtime::RebasePreparer> {
    auto preparer = runtime::RebasePreparer::with_platform_transfers(exchange.bucket(),
                                                                     exchange.read_concurrency());
    if (!preparer) return std::unexpected(std::move(preparer.error()));
    return preparer->with_history_cache_holder(exchange.preparation_history())
        .with_batch_reader(context.batch_reader());
  });
}

// Runs `apply(runtime)` as a local step of synchronisation (`in_sync_step`),
// waiting for a lease or another step as the cycle's lease once did, but
// with the slot let go while it runs: the runtime's bracket then lets the
// session's reads go on while the rebase is begun, made durable and
// replayed apart, and holds every call back only for the switch. A lease
// instead kept every call of the session, reads included, waiting for the
// whole apply.
template <class Apply>
Result<AutoSyncCycleOutcome> in_apply_step(AbiSession& session, Apply&& apply) {
  return in_sync_step(session, std::forward<Apply>(apply), SlotWait::Wait);
}

// Applies a prepared rebase through the session's runtime: completion
// pulled, with the transactions replayed and those set aside.
Result<AutoSyncCycleOutcome> apply_pulled(SqliteSession& held, runtime::PreparedRebase& prepared) {
  runtime::SessionRebaseApplyPort apply(borrow_runtime(held));
  auto rebased = apply.apply_rebase(prepared);
  if (!rebased) return std::unexpected(std::move(rebased.error()));
  AutoSyncCycleOutcome pulled = ended(completion::Pulled{}, rebased->base_revision);
  pulled.replayed = std::move(rebased->replayed);
  pulled.quarantined.reserve(rebased->quarantined.size());
  for (const auto& record : rebased->quarantined) {
    pulled.quarantined.emplace_back(record.transaction_id());
  }
  return pulled;
}

// Nothing to publish: compare the remote head with the base, and follow it
// when only the remote moved.
Result<AutoSyncCycleOutcome> follow_remote(std::uint64_t token,
                                           const std::shared_ptr<AbiSession>& session,
                                           AbiExchange& exchange) {
  auto status = branch_status(session);
  if (!status) return std::unexpected(std::move(status.error()));
  auto head = on_exchange(exchange, [](runtime::ExchangeContext& context) {
    return context.current_head_revision();
  });
  if (!head) return std::unexpected(std::move(head.error()));
  if (!*head || *head == status->base_revision) {
    return ended(completion::Unchanged{}, status->base_revision);
  }
  if (changes_pending(*status)) return pending_conflict(**head);

  auto preparer = rebase_preparer(exchange);
  if (!preparer) return std::unexpected(std::move(preparer.error()));

  // Staged one local step at a time, each passed by the session's reads: the
  // session's calls go on while the bucket is read.
  auto preparing = begin_rebase_preparation(token);
  if (!preparing) return std::unexpected(std::move(preparing.error()));
  SyncStepRebasePort port(token);
  auto prepared = preparer->prepare_resync(port);
  if (!prepared) {
    if (prepared.error().kind() == runtime::ErrorKind::HistoryRetired) {
      return ended(completion::Retryable{prepared.error().message(), prepared.error().kind()},
                   std::nullopt);
    }
    return std::unexpected(std::move(prepared.error()));
  }

  // From here to the applied rebase, all local, one step of the session's
  // synchronisation. Commits the host made while the bucket was read, or
  // makes before the rebase's bracket holds writes back, are replayed onto
  // the pulled head, as they would have run on it had they waited for the
  // pull; a publication begun meanwhile (never by this session's own calls
  // while the preparation lasts) is left to its own outcome.
  return in_apply_step(*session, [&](SqliteSession& held) -> Result<AutoSyncCycleOutcome> {
    auto before_apply = held.status();
    if (!before_apply) return std::unexpected(std::move(before_apply.error()));
    if (prepared->already_current() || before_apply->base_revision == *head) {
      return ended(completion::Unchanged{}, before_apply->base_revision);
    }
    if (before_apply->frozen_identifier) {
      return pending_conflict(prepared->state().remote_revision);
    }
    return apply_pulled(held, *prepared);
  });
}

// A publication that lost, as the cycle reports it.
AutoSyncCycleOutcome lost_publication(const runtime::SyncConflict& conflict) {
  return ended(
      completion::Conflict{conflict.reason,
                           conflict.remote_revision
                               ? std::optional<std::string>(conflict.remote_revision->text())
                               : std::nullopt},
      conflict.remote_revision);
}

// The prefix of a session that never synchronised, made only of what its
// first attach committed by itself (the profile settings of an empty
// database): nothing the host wrote.
bool only_bootstrap(const runtime::PreparedSync& prepared) {
  const auto& commits = prepared.snapshot().commits;
  return !prepared.base_revision() && !commits.empty() &&
         std::ranges::all_of(commits, [](const runtime::LocalCommit& commit) {
           return runtime::replay_runner::owned_profile_recipe(commit.recipe());
         });
}

// Such a prefix lost to another client's head: no conflict of the host's,
// so the cycle rebases onto that head itself, where the settings are met
// without a commit, and the session comes to read the remote by itself.
// Should the host have committed before the rebase begins, the conflict is
// the host's after all; commits made while the bucket is read are replayed.
Result<AutoSyncCycleOutcome> rebase_bootstrap(std::uint64_t token,
                                              const std::shared_ptr<AbiSession>& session,
                                              AbiExchange& exchange,
                                              const runtime::PreparedSync& prepared,
                                              const runtime::SyncConflict& conflict) {
  auto only_the_prefix = [&](SqliteSession& held) -> Result<bool> {
    auto status = held.status();
    if (!status) return std::unexpected(std::move(status.error()));
    return status->pending_commits == prepared.snapshot().commits.size();
  };
  auto unchanged = run_counted_in_slot(session, SlotWait::Refuse, only_the_prefix);
  if (!unchanged) return std::unexpected(std::move(unchanged.error()));
  if (!*unchanged) return lost_publication(conflict);

  auto preparer = rebase_preparer(exchange);
  if (!preparer) return std::unexpected(std::move(preparer.error()));
  // Staged as a resync is, one local step at a time.
  auto preparing = begin_rebase_preparation(token);
  if (!preparing) return std::unexpected(std::move(preparing.error()));
  SyncStepRebasePort port(token);
  auto rebase = preparer->prepare_rebase(port, prepared, conflict);
  if (!rebase) {
    // As for a resync: the head moved on under a collection, so try again.
    if (rebase.error().kind() == runtime::ErrorKind::HistoryRetired) {
      return ended(completion::Retryable{rebase.error().message(), rebase.error().kind()},
                   std::nullopt);
    }
    return std::unexpected(std::move(rebase.error()));
  }

  // Commits the host made while the bucket was read are replayed onto the
  // pulled head after the prefix, as for a resync.
  return in_apply_step(*session,
                       [&](SqliteSession& held) { return apply_pulled(held, *rebase); });
}

Result<AutoSyncCycleOutcome> run_cycle_once(std::uint64_t token) {
  auto entry = lookup_session(token);
  if (!entry) return std::unexpected(std::move(entry.error()));
  AbiSession& session = **entry;
  auto exchange = bound_exchange(session);
  if (!exchange) return std::unexpected(std::move(exchange.error()));

  // Each step that moves what a host's preparation stages against is
  // refused busy while one is under way, as the preparation's lease refused
  // it when the lease spanned the whole preparation.
  // The local steps run with the slot let go: the session's connection
  // calls are admitted meanwhile, and the runtime's bracket lets their
  // reads go on while it writes the branch.
  // Recorded under the step, flushed after it let go.
  auto held_recorded = in_sync_step_flushed_after(
      session, [](SqliteSession& held) { return runtime::record_held_publication(held); });
  if (!held_recorded) return std::unexpected(std::move(held_recorded.error()));
  if (*held_recorded) {
    auto status = branch_status(*entry);
    if (!status) return std::unexpected(std::move(status.error()));
    return published_from(*status);
  }

  auto prepared = in_sync_step_flushed_after(session, [](SqliteSession& held) {
    return borrowed_sync_port(held).prepare_sync(std::nullopt);
  });
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  if (!*prepared) return follow_remote(token, *entry, **exchange);

  auto outcome = on_exchange(**exchange, [&](runtime::ExchangeContext& context) {
    return context.exchange(**prepared);
  });
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (const auto* conflict = std::get_if<runtime::SyncConflict>(&*outcome)) {
    if (conflict->remote_revision && only_bootstrap(**prepared)) {
      return rebase_bootstrap(token, *entry, **exchange, **prepared, *conflict);
    }
    return lost_publication(*conflict);
  }
  const auto& published = std::get<runtime::PublishedSync>(*outcome);
  auto applied = in_sync_step_flushed_after(
      session, [&](SqliteSession& held) { return borrowed_sync_port(held).apply_sync(published); });
  if (!applied) return std::unexpected(std::move(applied.error()));
  // The published prefix is freed by the database owner once idle, not by
  // this cycle (what its acknowledgement let go of, the sync port frees).
  session.database_owner.retire(std::move(*outcome));
  session.database_owner.retire(std::move(**prepared));
  auto status = branch_status(*entry);
  if (!status) return std::unexpected(std::move(status.error()));
  return published_from(*status);
}


// The deferrals a cleaning tenure gives: met directly, or through the
// exchange's scheduled maintenance.
bool defers_to_cleaning(const runtime::TessoraDbRuntimeError& error) {
  if (error.kind() != runtime::ErrorKind::SyncDeferred) return false;
  return error.message() == runtime::remote::head_cleaning().message() ||
         error.message() == "scheduled retention maintenance was deferred";
}

// A collector killed half-way leaves the head in its cleaning tenure, and
// every cycle of every client would defer to it until a host called the
// recovery. Where the bucket's liveness lock tells a live collector from a
// dead one, the cycle ends the tenure as that call does: the collector
// reopens the head only while the lock is free, by a swap of the exact
// cleaning bytes, so a live collection is never cut short and two clients
// recovering at once end it once. Where the bucket cannot lock, the
// deferral stands: ending a tenure blindly could reopen the head under a
// collector that is still deleting. True when a recovery ran.
Result<bool> ended_abandoned_tenure(std::uint64_t token) {
  auto entry = lookup_session(token);
  if (!entry) return std::unexpected(std::move(entry.error()));
  auto exchange = bound_exchange(**entry);
  if (!exchange) return std::unexpected(std::move(exchange.error()));
  {
    auto probe = (*exchange)->bucket()->try_lock_collector_liveness();
    if (!probe) return std::unexpected(std::move(probe.error()));
    // Busy: the collector is alive, or another client is recovering.
    if (!std::holds_alternative<std::unique_ptr<runtime::CollectorLivenessLock>>(*probe)) {
      return false;
    }
  }
  // Recovery mode never collects, so any positive count serves.
  auto report = on_exchange(**exchange, [](runtime::ExchangeContext& context) {
    return context.collect(1, true);
  });
  if (!report) return std::unexpected(std::move(report.error()));
  return true;
}

}  // namespace

Result<AutoSyncCycleOutcome> run_auto_sync_cycle(std::uint64_t token) {
  auto outcome = run_cycle_once(token);
  if (outcome || !defers_to_cleaning(outcome.error())) return outcome;
  auto recovered = ended_abandoned_tenure(token);
  // The deferral is what the cycle met; a failed recovery leaves it standing.
  if (!recovered || !*recovered) return outcome;
  return run_cycle_once(token);
}

}  // namespace tessoradb::interface
