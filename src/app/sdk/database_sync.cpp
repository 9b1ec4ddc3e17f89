#include "app/sdk/database_sync.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include "app/sdk/database.hpp"
#include "app/sdk/error_translation.hpp"
#include "app/sdk/sdk_errors.hpp"

namespace tessoradb::app {

namespace {

constexpr std::string_view kResumeStep = "automatic synchronization resume";

// Runs `work` with the session's automatic sync paused through its driver
// slot and resumes it afterwards, whatever the work came to. A result the
// work produced is returned even when resuming fails: by then the
// publication or the pull is applied, and the driver slot has already dealt
// with the failure (a dead driver is replaced, at once or by the next wake;
// one the runtime can no longer control is left to the close). A failed
// work keeps its error, extended by a failed resume. An exception escaping
// the work is rethrown only after resuming.
template <class T, class Work>
Result<T> run_paused(integrator::AutoSyncDriverSlot& driver, std::uint64_t session, Work&& work) {
  if (auto paused = driver.pause(session); !paused) {
    return std::unexpected(translate(std::move(paused.error())));
  }
  std::optional<Result<T>> outcome;
  std::exception_ptr escaped;
  try {
    outcome.emplace(work());
  } catch (...) {
    escaped = std::current_exception();
  }
  auto resumed = driver.resume(session);
  if (escaped) std::rethrow_exception(escaped);
  if (!*outcome && !resumed) {
    attach_cleanup_failure(outcome->error(), kResumeStep, translate(std::move(resumed.error())));
  }
  return std::move(*outcome);
}

template <typename T>
Result<T> client_outcome(integrator::Result<T> result) {
  if (!result) return std::unexpected(translate(std::move(result.error())));
  return std::move(*result);
}

Result<void> client_outcome(integrator::Result<void> result) {
  if (!result) return std::unexpected(translate(std::move(result.error())));
  return {};
}

// Moves each quarantined record's transaction id out; the rest is dropped.
std::vector<std::string> quarantined_ids(std::vector<integrator::QuarantineRecord>& records) {
  std::vector<std::string> ids;
  ids.reserve(records.size());
  for (auto& record : records) ids.push_back(std::move(record.transaction_id));
  return ids;
}

// A collector killed in the middle of a collection leaves the head in its
// cleaning tenure, and every sync defers to it until someone ends it. A sync
// that meets one ends it as the Remote's recovery does: the runtime reopens
// the head only while the bucket's collector lock is free, so never under a
// collector that still runs, and two clients recovering at once take turns
// on that lock. A busy lock looks the same whether a live collector holds it
// for its whole run or another client for its one swap, so the head is
// probed over a short grace before the deferral stands: another client's
// recovery ends within it, a live collection rarely does.
constexpr std::array<std::chrono::milliseconds, 9> kTenureProbePauses = {
    std::chrono::milliseconds(0),  std::chrono::milliseconds(1),  std::chrono::milliseconds(2),
    std::chrono::milliseconds(4),  std::chrono::milliseconds(8),  std::chrono::milliseconds(16),
    std::chrono::milliseconds(32), std::chrono::milliseconds(64), std::chrono::milliseconds(128)};
constexpr std::string_view kRecoveryStep = "abandoned collection recovery";

// Runs `work`, and once more after the head left the cleaning tenure it
// deferred to. Without `keep_last` (a bucket that cannot tell a live
// collector from a dead one) every deferral stands.
template <class T, class Work>
Result<T> past_abandoned_collection(const integrator::Exchange& exchange,
                                    std::optional<std::uint64_t> keep_last, Work&& work) {
  Result<T> outcome = work();
  if (outcome || !keep_last || !is_cleaning_tenure_deferral(outcome.error())) return outcome;
  for (const std::chrono::milliseconds pause : kTenureProbePauses) {
    std::this_thread::sleep_for(pause);
    if (auto recovered = exchange.collect(*keep_last, true); !recovered) {
      attach_cleanup_failure(outcome.error(), kRecoveryStep,
                             translate(std::move(recovered.error())));
      return outcome;
    }
    auto current = exchange.ensure_current();
    if (current) return work();
    TessoraDBError still = translate(std::move(current.error()));
    if (!is_cleaning_tenure_deferral(still)) return std::unexpected(std::move(still));
  }
  return outcome;
}

// Runs a step in the caller's thread as it is; for a caller that already
// holds whatever keeps the owner's other calls out.
struct UnguardedSteps {
  template <class Step>
  auto operator()(Step&& step) const {
    return std::forward<Step>(step)();
  }
};

// How a sync runs its local steps. `local` wraps each step; `beside_reads`
// wraps the freeze and the apply of a publication, which the runtime runs
// beside the session's reads (they change only the branch's record of
// synchronisation) while holding its commits back, and the apply of a
// rebase, whose reads pass until its switch.
template <class Local, class BesideReads>
struct SyncSteps {
  Local local;
  BesideReads beside_reads;
};

// Freezes the pending commits, offers them to the bucket and applies what
// it published. Only the freeze and the apply are local; each runs
// through `steps.beside_reads`, and the bucket is talked to outside it.
// With nothing frozen the exchange is brought up to date with the bucket
// instead. With `pending`, the commits pending once the freeze is made are
// counted there, in the same step (left at 0 when that count fails).
template <class Steps>
Result<std::optional<integrator::PublicationOutcome>> publish(integrator::Session& session,
                                                              const integrator::Exchange& exchange,
                                                              Steps& steps,
                                                              std::uint64_t* pending = nullptr) {
  auto prepared = steps.beside_reads([&] {
    auto frozen = client_outcome(session.prepare_sync(std::nullopt));
    if (pending != nullptr && frozen && *frozen) {
      if (auto status = client_outcome(session.branch_status())) {
        *pending = status->pending_commit_count;
      }
    }
    return frozen;
  });
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  if (!*prepared) {
    if (auto current = client_outcome(exchange.ensure_current()); !current) {
      return std::unexpected(std::move(current.error()));
    }
    return std::optional<integrator::PublicationOutcome>{};
  }
  auto outcome = client_outcome(exchange.exchange_with_uploads(**prepared, std::nullopt));
  // Owned by no operation: released whatever the exchange did; a conflict
  // is then resolved by a resync.
  auto released = client_outcome((*prepared)->release());
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (!released) return std::unexpected(std::move(released.error()));
  if (outcome->published) {
    auto applied = steps.beside_reads([&] { return client_outcome(session.apply_sync(*outcome)); });
    if (!applied) return std::unexpected(std::move(applied.error()));
    // The runtime's outcome keeps the round's whole plan (every recipe and
    // the revision's bytes) for as long as the token lives; the caller reads
    // only the fields copied out of it, and would otherwise hold it while
    // the next round of a backlog is frozen and uploaded. A release that
    // fails keeps the token for the destructor to try again.
    static_cast<void>(outcome->release());
  }
  return std::optional<integrator::PublicationOutcome>(std::move(*outcome));
}

// `publish`, round after round while the commits pending at its first
// freeze last: the runtime freezes a long backlog a bounded round at a
// time, each its own revision, so that no publication holds every recipe of
// months of offline work at once. Commits made once the sync is under way
// are left to the next one, as they always were. Answers the last round's
// outcome; a round that fails or loses ends the sync with what the earlier
// rounds published applied.
template <class Steps>
Result<std::optional<integrator::PublicationOutcome>> publish_rounds(
    integrator::Session& session, const integrator::Exchange& exchange, Steps& steps) {
  std::uint64_t left = 0;
  auto outcome = publish(session, exchange, steps, &left);
  while (outcome && *outcome && (*outcome)->published) {
    left -= std::min(left, (*outcome)->transaction_count);
    if (left == 0) break;
    auto next = publish(session, exchange, steps);
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) break;
    outcome = std::move(next);
  }
  return outcome;
}

// Applies a rebase and releases it whatever the apply did; the apply's
// failure comes first, then the release's.
template <class Local>
Result<integrator::RebaseResult> apply_and_release(integrator::Session& session,
                                                   integrator::PreparedRebase& rebase,
                                                   Local& local) {
  auto result = local([&] { return client_outcome(session.apply_rebase(rebase)); });
  auto released = client_outcome(rebase.release());
  if (!result) return result;
  if (!released) return std::unexpected(std::move(released.error()));
  return result;
}

// Stages a rebase onto the bucket's head, then applies it through `local`.
// The staging reads the bucket outside any step: the runtime leases the
// session for each of its local steps alone, and commits made meanwhile are
// replayed onto the head.
template <class Local>
Result<integrator::RebaseResult> resync(integrator::Session& session,
                                        const integrator::Exchange& exchange, Local& local) {
  auto prepared = client_outcome(session.prepare_resync(exchange));
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return apply_and_release(session, *prepared, local);
}

template <class Steps>
Result<SyncResult> sync_work(integrator::Session& session, const integrator::Exchange& exchange,
                             Steps&& steps) {
  auto& local = steps.local;
  auto outcome = publish_rounds(session, exchange, steps);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (*outcome) {
    const integrator::PublicationOutcome& publication = **outcome;
    if (publication.kind == 1) {
      if (!publication.revision) return std::unexpected(errors::sync_omitted_revision(false));
      return SyncResult{SyncResult::Published{*publication.revision}};
    }
    return SyncResult{SyncResult::Conflict{publication.reason, publication.remote_revision}};
  }

  auto branch = local([&] { return client_outcome(session.branch_status()); });
  if (!branch) return std::unexpected(std::move(branch.error()));
  const std::optional<Revision> base = branch->base_revision;
  auto head = client_outcome(exchange.current_revision());
  if (!head) return std::unexpected(std::move(head.error()));
  if (!*head || **head == base) return SyncResult{SyncResult::UpToDate{base}};

  auto rebase = resync(session, exchange, steps.beside_reads);
  if (!rebase) return std::unexpected(std::move(rebase.error()));
  return SyncResult{SyncResult::Pulled{std::move(rebase->second_transaction_ids),
                                       quarantined_ids(rebase->quarantined), rebase->revision}};
}

// The runtime's refusal of a resync onto a bucket without a retained head.
constexpr std::string_view kNoRetainedHeadForResync =
    "remote history has no retained head for resync";

// The apply runs through `beside_reads`: the runtime lets reads through
// until its switch.
template <class Local, class BesideReads>
Result<ConflictResolution> resolution_work(integrator::Session& session,
                                           const integrator::Exchange& exchange, Local&& local,
                                           BesideReads&& beside_reads) {
  auto prepared = local([&] { return client_outcome(session.recover_prepared_rebase()); });
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  // A recovered rebase is released when it goes out of scope, applied or not.
  auto rebase = *prepared ? beside_reads([&] {
    return client_outcome(session.apply_rebase(**prepared));
  })
                          : resync(session, exchange, beside_reads);
  if (!rebase && !*prepared && rebase.error().message == kNoRetainedHeadForResync) {
    // A bucket nothing was ever published to cannot have won a publication:
    // a database that rests on no revision has no conflict there, and its
    // next synchronisation publishes. Retired history is another matter.
    auto branch = local([&] { return client_outcome(session.branch_status()); });
    if (branch && !branch->base_revision) {
      return std::unexpected(errors::no_conflict_to_resolve(std::move(rebase.error().message)));
    }
  }
  if (!rebase) return std::unexpected(std::move(rebase.error()));
  return ConflictResolution{std::move(rebase->first_transaction_ids),
                            std::move(rebase->second_transaction_ids),
                            quarantined_ids(rebase->quarantined),
                            std::move(rebase->third_transaction_ids), rebase->revision};
}

}  // namespace

Result<SyncResult> synchronize(integrator::Session& session, const integrator::Exchange& exchange) {
  return run_paused<SyncResult>(session.auto_sync_driver, session.handle, [&] {
    return sync_work(session, exchange, SyncSteps<UnguardedSteps, UnguardedSteps>{});
  });
}

Result<ConflictResolution> resolve_conflict(integrator::Session& session,
                                            const integrator::Exchange& exchange) {
  return run_paused<ConflictResolution>(session.auto_sync_driver, session.handle, [&] {
    return resolution_work(session, exchange, UnguardedSteps{}, UnguardedSteps{});
  });
}

template <class T, class Work>
Result<T> Database::paused_for_sync(Work&& work) {
  if (auto refused = operations_.refuse_own_sync_hook(); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  // The slot outlives the session's close, which may come meanwhile.
  return run_paused<T>(*driver_slot_, session_handle_, std::forward<Work>(work));
}

Result<void> Database::with_automatic_sync_paused(const std::function<Result<void>()>& work) {
  return paused_for_sync<void>(work);
}

Result<void> Database::admit_sync_operation(const TessoraDBError& without_remote) {
  auto guard = operations_.lock_open();
  if (!guard) return std::unexpected(std::move(guard.error()));
  if (!remote_) return std::unexpected(without_remote);
  return operations_.settle();
}

void Database::ready_first_reader() {
  // A read that finds no idle connection opens one, and an open waits for a
  // sync's step under way: the first read through the handle of a database
  // that opened empty would wait out the whole replay of a resolution.
  // Asked only while none is open: the branch's status is a call on the
  // database owner, which a sync must not wait for before its first step.
  if (!readers_.none_open() || !operations_.reads_elsewhere()) return;
  auto branch = session_->branch_status();
  if (branch && branch->piece_count != 0) readers_.open_idle();
}

template <class Step>
auto Database::local_sync_step(Step&& step) -> decltype(step()) {
  auto guard = operations_.lock_open();
  if (!guard) return std::unexpected(std::move(guard.error()));
  // A transaction handle released while the bucket was talked to is rolled
  // back first, as at the start of the sync.
  if (auto settled = operations_.settle(); !settled) {
    return std::unexpected(std::move(settled.error()));
  }
  return std::forward<Step>(step)();
}

template <class Step>
auto Database::sync_step_beside_reads(Step&& step) -> decltype(step()) {
  // The checks are a local step that does nothing; the step itself runs
  // without the operation lock. The close waits for the sync's turn, so the
  // session stays open without it. A transaction open on the database's
  // connections is waited for by the runtime within the busy timeout, and
  // the calls that end it must not wait for this lock meanwhile: held
  // across the step, it kept the commit of a transaction on this handle
  // out until the step gave up.
  if (auto checked = local_sync_step([] { return Result<void>(); }); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return std::forward<Step>(step)();
}

// Paused before the sync's turn is taken and resumed after it is let go.
// The turn is held for the whole work, so a second sync or resolution, or
// a close, waits for it; the operation lock only for each local step's
// checks, so the database's own calls go on while the bucket is talked to
// and the runtime alone decides which of them a local step lets pass.
Result<SyncResult> Database::sync() {
  return paused_for_sync<SyncResult>([&]() -> Result<SyncResult> {
    const std::lock_guard turn(sync_turn_);
    if (auto admitted = admit_sync_operation(errors::remote_required_for_sync()); !admitted) {
      return std::unexpected(std::move(admitted.error()));
    }
    ready_first_reader();
    auto beside_reads = [this](auto&& step) { return sync_step_beside_reads(step); };
    SyncSteps<decltype(beside_reads), decltype(beside_reads)> steps{beside_reads, beside_reads};
    return past_abandoned_collection<SyncResult>(*remote_, abandoned_collection_keep_last_, [&] {
      return sync_work(*session_, *remote_, steps);
    });
  });
}

Result<ConflictResolution> Database::resolve_conflict() {
  return paused_for_sync<ConflictResolution>([&]() -> Result<ConflictResolution> {
    const std::lock_guard turn(sync_turn_);
    if (auto admitted = admit_sync_operation(errors::remote_required_for_conflict_resolution());
        !admitted) {
      return std::unexpected(std::move(admitted.error()));
    }
    ready_first_reader();
    auto beside_reads = [this](auto&& step) { return sync_step_beside_reads(step); };
    return past_abandoned_collection<ConflictResolution>(
        *remote_, abandoned_collection_keep_last_,
        [&] { return resolution_work(*session_, *remote_, beside_reads, beside_reads); });
  });
}

Result<DatabaseStatus> Database::set_sync_policy(const SyncPolicy& policy) {
  bool stop_pending = false;
  auto installed = install_sync_policy(policy, stop_pending);
  if (!stop_pending) return installed;
  auto stopped = finish_sync_policy();
  if (!installed) return installed;
  if (!stopped) return std::unexpected(std::move(stopped.error()));
  return status_after_stop(std::move(*installed));
}

DatabaseStatus Database::status_after_stop(DatabaseStatus installed) {
  auto settled = status();
  return settled ? std::move(*settled) : std::move(installed);
}

Result<DatabaseStatus> Database::install_sync_policy(const SyncPolicy& policy,
                                                     bool& stop_pending) {
  stop_pending = false;
  auto guard = operations_.lock_open();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto installed = session_->install_sync_policy(policy.client_policy());
  if (!installed) return std::unexpected(translate(std::move(installed.error())));
  stop_pending = installed->stop_pending;
  std::shared_lock runtime(runtime_mutex_);
  return read_status();
}

Result<void> Database::finish_sync_policy() {
  // The slot outlives the session's close, which may have come meanwhile.
  if (auto stopped = driver_slot_->finish_stop(session_handle_); !stopped) {
    return std::unexpected(translate(std::move(stopped.error())));
  }
  return {};
}

Result<std::uint64_t> Database::clear_quarantine_records() {
  auto guard = operations_.lock_open();
  if (!guard) return std::unexpected(std::move(guard.error()));
  return client_outcome(session_->clear_quarantines());
}

}  // namespace tessoradb::app
