#include "interface/sync_steps.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <utility>
#include <variant>

#include "interface/exchange_handles.hpp"
#include "interface/flushed_sync_step.hpp"
#include "interface/interface_errors.hpp"
#include "interface/sync_step_rebase_port.hpp"
#include "interface/sessions.hpp"
#include "interface/sync_records.hpp"
#include "interface/sync_registries.hpp"
#include "interface/transaction_patience.hpp"
#include "runtime/session/local_sync_bracket.hpp"
#include "runtime/session/session_connect.hpp"
#include "runtime/session/session_rebase_apply.hpp"
#include "runtime/session/session_sync_port.hpp"
#include "runtime/sync/rebase/rebase_preparation.hpp"

namespace tessoradb::interface {
namespace {

std::atomic<void (*)()> after_durable_apply{nullptr};

runtime::TessoraDbRuntimeError outcome_of_another_session() {
  return contract("sync outcome belongs to another session handle");
}

runtime::SessionSyncPort<runtime::SqliteSessionState> session_sync_port(
    runtime::SqliteSession& held) {
  return runtime::SessionSyncPort<runtime::SqliteSessionState>(borrow_runtime(held));
}

// What follows a durable apply that succeeded, with the slot let go. The
// branch has moved for good by then, so this is bookkeeping that never
// fails the call: a commit of the SQL initializer that could not be
// reported stays pending for the next call to report, and the scheduler is
// told through the entry already held.
void after_applied(AbiSession& session) {
  if (auto hook = after_durable_apply.load()) hook();
  resolve_auto_sync_conflict(session);
}

// Runs a durable apply as a synchronisation step (`in_sync_step`), with the
// slot mutex let go: the runtime's bracket decides what passes meanwhile
// (the session's reads, for an apply that changes only the branch's record
// of synchronisation; the calls that end a transaction the step waits for;
// nothing once a rebase switches the connections over). Being the host's
// own call, it waits for open transactions within the busy timeout.
// Given `flushes`, the scope the apply left its flush to, that flush is
// waited for with the slot let go, before the scheduler hears of the apply.
template <class Apply>
auto apply_in_sync_step(AbiSession& session, Apply&& apply,
                        runtime::DeferredFlushWait* flushes = nullptr)
    -> decltype(apply(std::declval<runtime::SqliteSession&>())) {
  runtime::Result<void> reported;
  auto result = in_sync_step_reporting(
      session, reported, [&](runtime::SqliteSession& held) -> decltype(apply(held)) {
        const StepTransactionPatience patience(session, held);
        return std::forward<Apply>(apply)(held);
      });
  if (!result) return result;
  if (flushes != nullptr) {
    if (auto durable = flushes->wait(); !durable) {
      return std::unexpected(std::move(durable.error()));
    }
  }
  after_applied(session);
  return result;
}

// A rebase preparation: the exchange locked for the whole of it, a preparer
// over the exchange's bucket, then the session's preparation begun;
// `prepare(preparer, port)` stages the rebase, each local step a step of
// synchronisation that the session's reads pass (the bucket is read with
// nothing held, so the session's calls go on), and the rebase is registered
// before the preparation ends. Then the preparer goes, then the exchange is let go.
template <class Prepare>
runtime::Result<std::uint64_t> staged_preparation(std::uint64_t session, std::uint64_t exchange,
                                                  Prepare&& prepare) {
  return with_open_exchange(
      exchange,
      [&](runtime::ExchangeContext& context,
          AbiExchange& entry) -> runtime::Result<std::uint64_t> {
        auto preparer = runtime::RebasePreparer::with_platform_transfers(
            entry.bucket(), entry.read_concurrency());
        if (!preparer) return std::unexpected(std::move(preparer.error()));
        *preparer = preparer->with_history_cache_holder(entry.preparation_history())
                        .with_batch_reader(context.batch_reader());
        auto preparing = begin_rebase_preparation(session);
        if (!preparing) return std::unexpected(std::move(preparing.error()));
        SyncStepRebasePort port(session);
        auto rebase = std::forward<Prepare>(prepare)(*preparer, port);
        if (!rebase) return std::unexpected(std::move(rebase.error()));
        return insert_rebase(session, std::move(*rebase));
      });
}

template <class Entry>
runtime::Result<void> release_from(Registry<Entry>& registry, std::uint64_t token) {
  if (token == 0) return {};
  auto removed = registry.remove(token);
  if (!removed) return std::unexpected(std::move(removed.error()));
  removed->reset();  // the last reference of a copy goes here, outside the lock
  return {};
}

// A prepared sync or a published outcome may hold the last reference to its
// frozen prefix, every commit of it built by the session's database owner:
// freeing thousands of them is the owner's to do while idle, not part of the
// host's release. Without the session they are freed here.
template <class Entry>
runtime::Result<void> release_to_owner(Registry<Entry>& registry, std::uint64_t token) {
  if (token == 0) return {};
  auto removed = registry.remove(token);
  if (!removed) return std::unexpected(std::move(removed.error()));
  std::shared_ptr<Entry> entry = std::move(*removed);
  auto session = lookup_session(entry->session);
  if (session) (*session)->database_owner.retire(std::move(entry));
  return {};
}

}  // namespace

runtime::Result<std::uint64_t> prepare_session_sync(std::uint64_t session,
                                                    std::uint64_t prefix_count) {
  const std::optional<std::uint64_t> count =
      prefix_count == kEveryPendingCommit ? std::nullopt : std::optional(prefix_count);
  auto owner = lookup_session(session);
  if (!owner) return std::unexpected(std::move(owner.error()));
  // Freezing changes only the branch's record of synchronisation: the
  // session's reads go on meanwhile, its commits wait for the step, which
  // waits for open transactions within the busy timeout.
  auto prepared = in_sync_step_flushed_after(**owner, [&](runtime::SqliteSession& held) {
    const StepTransactionPatience patience(**owner, held);
    return session_sync_port(held).prepare_sync(count);
  });
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  if (!*prepared) return std::uint64_t{0};
  return insert_prepared(session, std::move(**prepared));
}

runtime::Result<TessoraDbRuntimeSyncOutcomeV1> execute_prepared_sync(
    std::uint64_t exchange, std::uint64_t prepared, runtime::ImmutableBatchWriter* writer) {
  auto entry = lookup_prepared(prepared);
  if (!entry) return std::unexpected(std::move(entry.error()));
  auto outcome = with_open_exchange(
      exchange, [&](runtime::ExchangeContext& context, AbiExchange&) {
        return writer ? context.exchange_with_writer(entry->prepared, *writer)
                      : context.exchange(entry->prepared);
      });
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (const auto* conflict = std::get_if<runtime::SyncConflict>(&*outcome)) {
    // Seen before the outcome is registered, so a host that reads the
    // scheduler after this call finds the conflict. A session that cannot
    // be told fails the call: an outcome registered for it would report a
    // success the scheduler never learnt of.
    auto owner = lookup_session(entry->session);
    if (!owner) return std::unexpected(std::move(owner.error()));
    auto guard = (*owner)->auto_sync_mutex.lock();
    if (guard.poisoned()) return std::unexpected(auto_sync_state_poisoned());
    (*owner)->scheduler.observe_conflict(
        conflict->remote_revision ? std::optional<std::string>(conflict->remote_revision->text())
                                  : std::nullopt,
        conflict->reason);
  }
  if (std::holds_alternative<runtime::PublishedSync>(*outcome)) {
    // A published record lends no buffer, so it can be read before the
    // outcome moves into the registry, saving a copy of every published id.
    auto record = abi_outcome(0, *outcome);
    if (!record) return std::unexpected(std::move(record.error()));
    auto token = insert_outcome(entry->session, std::move(*outcome));
    if (!token) return std::unexpected(std::move(token.error()));
    record->outcome = *token;
    return record;
  }
  auto token = insert_outcome(entry->session, *outcome);
  if (!token) return std::unexpected(std::move(token.error()));
  auto record = abi_outcome(*token, *outcome);
  if (!record) {
    // Nothing is left behind for an outcome the host never hears of; a
    // registry that cannot let it go is the failure to report.
    auto removed = sync_outcomes().remove(*token);
    if (!removed && removed.error().kind() == runtime::ErrorKind::InternalFailure) {
      return std::unexpected(std::move(removed.error()));
    }
    return std::unexpected(std::move(record.error()));
  }
  return record;
}

runtime::Result<bool> apply_session_sync(std::uint64_t session, std::uint64_t outcome) {
  auto entry = lookup_outcome(outcome);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if ((*entry)->session != session) {
    return std::unexpected(outcome_of_another_session());
  }
  const auto* published = std::get_if<runtime::PublishedSync>(&(*entry)->outcome);
  if (published == nullptr) {
    return std::unexpected(contract("a conflict outcome cannot be applied"));
  }
  auto owner = lookup_session(session);
  if (!owner) return std::unexpected(std::move(owner.error()));
  // The acknowledgement counts once flushed, which is waited for with the
  // slot let go.
  runtime::DeferredFlushWait flushes;
  return apply_in_sync_step(
      **owner,
      [&](runtime::SqliteSession& held) { return session_sync_port(held).apply_sync(*published); },
      &flushes);
}

runtime::Result<std::uint64_t> prepare_session_rebase(std::uint64_t session,
                                                      std::uint64_t exchange,
                                                      std::uint64_t prepared,
                                                      std::uint64_t outcome) {
  auto job = lookup_prepared(prepared);
  if (!job) return std::unexpected(std::move(job.error()));
  if (job->session != session) {
    return std::unexpected(contract("prepared sync belongs to another session handle"));
  }
  auto lost = lookup_outcome(outcome);
  if (!lost) return std::unexpected(std::move(lost.error()));
  if ((*lost)->session != session) {
    return std::unexpected(outcome_of_another_session());
  }
  const auto* conflict = std::get_if<runtime::SyncConflict>(&(*lost)->outcome);
  if (conflict == nullptr) {
    return std::unexpected(contract("rebase preparation requires a conflict outcome"));
  }
  return staged_preparation(
      session, exchange, [&](runtime::RebasePreparer& preparer, runtime::RebaseLocalPort& port) {
        return preparer.prepare_rebase(port, job->prepared, *conflict);
      });
}

runtime::Result<std::uint64_t> prepare_session_resync(std::uint64_t session,
                                                      std::uint64_t exchange) {
  return staged_preparation(
      session, exchange, [](runtime::RebasePreparer& preparer, runtime::RebaseLocalPort& port) {
        return preparer.prepare_resync(port);
      });
}

runtime::Result<TessoraDbRuntimeRebaseResultV1> apply_session_rebase(std::uint64_t session,
                                                                     std::uint64_t rebase) {
  auto entry = lookup_rebase(rebase);
  if (!entry) return std::unexpected(std::move(entry.error()));
  RebaseEntry& staged = **entry;
  // Checked before the session handle is: another session's rebase is
  // refused whatever the handle names.
  if (staged.session != session) {
    return std::unexpected(contract("prepared rebase belongs to another session handle"));
  }
  // Held to the end, so two applies of one rebase run one after the other;
  // the registry's reference may go meanwhile, this call keeps its own.
  auto capability = staged.lock.lock();
  if (capability.poisoned()) {
    return runtime::fail(runtime::ErrorKind::InternalFailure,
                         "prepared-rebase capability lock is poisoned");
  }
  auto owner = lookup_session(session);
  if (!owner) return std::unexpected(std::move(owner.error()));
  auto applied = apply_in_sync_step(**owner, [&](runtime::SqliteSession& held) {
    return runtime::SessionRebaseApplyPort(borrow_runtime(held)).apply_rebase(staged.rebase);
  });
  if (!applied) return std::unexpected(std::move(applied.error()));
  return abi_rebase_result(*applied);
}

runtime::Result<std::uint64_t> recover_session_rebase(std::uint64_t session) {
  auto owner = lookup_session(session);
  if (!owner) return std::unexpected(std::move(owner.error()));
  // A step, not the slot held throughout: the bracket waits for open
  // transactions, and the calls that end them must be able to reach it.
  auto recovered = in_sync_step(**owner, [&](runtime::SqliteSession& held) {
    const StepTransactionPatience patience(**owner, held);
    return runtime::SessionRebaseApplyPort(borrow_runtime(held)).recover_prepared_rebase();
  });
  if (!recovered) return std::unexpected(std::move(recovered.error()));
  if (!*recovered) return std::uint64_t{0};
  return insert_rebase(session, std::move(**recovered));
}

runtime::Result<std::uint64_t> clear_session_quarantines(std::uint64_t session) {
  return with_idle_session(session, [](runtime::SqliteSession& held) {
    return runtime::clear_quarantines(held);
  });
}

runtime::Result<void> release_prepared(std::uint64_t token) {
  return release_to_owner(prepared_syncs(), token);
}
runtime::Result<void> release_outcome(std::uint64_t token) {
  return release_to_owner(sync_outcomes(), token);
}
runtime::Result<void> release_rebase(std::uint64_t token) {
  return release_from(prepared_rebases(), token);
}

namespace testing_hooks {
void set_after_durable_apply(void (*hook)()) { after_durable_apply.store(hook); }
}  // namespace testing_hooks

}  // namespace tessoradb::interface
