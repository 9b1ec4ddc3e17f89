// The runtime's operations: each takes the coordination lock, checks the
// runtime is usable, calls the coordinator, and queues the transfers it
// returns only after releasing the lock.
#include <algorithm>
#include <stdexcept>
#include <utility>
#include <variant>

#include "runtime/prefetch/prefetch_errors.hpp"
#include "runtime/prefetch/prefetch_native.hpp"
#include "runtime/prefetch/prefetch_native/native_state.hpp"

namespace tessoradb::runtime {
namespace prefetch_native {

// The terminal failure is looked at before `closed`, so a runtime that failed and was then closed
// still reports the failure. It is copied out, not moved, so later callers get the same error.
Result<void> State::check() const {
  if (terminal) return fail(*terminal);
  if (closed) return fail(prefetch::native_runtime_closed());
  return {};
}

// Turns poisoning into an error and otherwise hands the held lock to the caller. Code that must
// act even on a poisoned lock, such as `close`, takes `mutex().lock()` directly.
Result<Guard> Shared::lock() {
  Guard guard = mutex_.lock();
  if (guard.poisoned()) return fail(prefetch::native_lock_poisoned());
  return guard;
}

// The guard is not read; it makes the caller show that it holds a lock while the counter that
// `wait` compares is changed.
void Shared::notify_all(const Guard&) {
  ++notifications_;
  changed_.notify_all();
}

// Sleeps until the counter moves past the value read here under the lock, so a notification cannot
// slip in between the caller's own check and the sleep. With `seen` at 7, a spurious wakeup still
// finds 7 and sleeps on; 8 ends the wait. True only means that something was notified, so callers
// must look at the state again. False means the lock was poisoned.
bool Shared::wait(Guard& guard) {
  const std::uint64_t seen = notifications_;
  guard.wait(changed_, [&] { return notifications_ != seen || mutex_.is_poisoned(); });
  return !mutex_.is_poisoned();
}

// Takes the lock itself, so callers release theirs first. The first failure is kept and later ones
// are dropped, but waiters are woken either way.
void Shared::record_terminal(TessoraDbRuntimeError error) {
  Guard guard = mutex_.lock();
  if (guard.poisoned()) return;
  if (!state_.terminal) state_.terminal = std::move(error);
  notify_all(guard);
}

// Gives up one waiter's claim on a token; the coordination lock must be held. With two waiters the
// count goes from 2 to 1 and the result stays for the other; from 1 to 0 both entries go, and
// `Pool::perform` then drops a result that arrives later. An unknown token is ignored.
void stop_awaiting(State& state, RequestToken token) {
  auto waiting = state.awaiting.find(token);
  if (waiting == state.awaiting.end()) return;
  if (--waiting->second > 0) return;
  state.awaiting.erase(waiting);
  state.completed.erase(token);
}

namespace {

// Must run without the coordination lock, which `record_terminal` takes. A failed submission ends
// the whole runtime, not just this call, because the coordinator has already handed out transfers
// that may never be reported back.
Result<void> submit_or_record(Shared& shared, Pool& pool, PreparedTransfers transfers,
                              std::uint64_t limit) {
  auto submitted = pool.submit(std::move(transfers), limit);
  if (!submitted) shared.record_terminal(submitted.error());
  return submitted;
}

// A guarded coordinator call whose transfers are queued after the lock is
// released.
template <class Call>
Result<void> dispatching(Shared& shared, Pool& pool, Call&& call) {
  PreparedTransfers transfers;
  std::uint64_t limit = 1;
  {
    auto guard = shared.lock();
    if (!guard) return fail(std::move(guard.error()));
    State& state = shared.state(*guard);
    // An unusable runtime returns here, before the coordinator is touched or anything is queued.
    if (auto usable = state.check(); !usable) return usable;
    auto result = std::forward<Call>(call)(state.coordinator);
    if (!result) return fail(std::move(result.error()));
    transfers = std::move(*result);
    // Read under the same lock and after the call, so it reflects what the call changed. The pool
    // uses it as the number of workers to grow to.
    limit = state.coordinator.scheduler().limit();
  }
  return submit_or_record(shared, pool, std::move(transfers), limit);
}

// A guarded coordinator call that creates no work but may end a wait.
template <class Call>
Result<void> notifying(Shared& shared, Call&& call) {
  auto guard = shared.lock();
  if (!guard) return fail(std::move(guard.error()));
  State& state = shared.state(*guard);
  if (auto usable = state.check(); !usable) return usable;
  auto result = std::forward<Call>(call)(state.coordinator);
  // Waiters are woken only on success; on failure the error goes to the caller alone.
  if (result) shared.notify_all(*guard);
  return result;
}

}  // namespace
}  // namespace prefetch_native

using prefetch_native::Guard;
using prefetch_native::Pool;
using prefetch_native::Shared;
using prefetch_native::State;

Result<NativePrefetchRuntime> NativePrefetchRuntime::with_installer(
    const RemoteReader& reader, PrefetchOptions options, std::uint64_t runtime_id,
    std::shared_ptr<PrefetchInstallSubmitter> installer) {
  return with_clock(reader, std::move(options), runtime_id, std::move(installer),
                    std::make_shared<PlatformMonotonicClock>());
}

Result<NativePrefetchRuntime> NativePrefetchRuntime::with_clock(
    const RemoteReader& reader, PrefetchOptions options, std::uint64_t runtime_id,
    std::shared_ptr<PrefetchInstallSubmitter> installer,
    std::shared_ptr<const MonotonicClock> clock) {
  auto coordinator = PrefetchCoordinator::create(std::move(options));
  if (!coordinator) return fail(std::move(coordinator.error()));
  // Read now because the coordinator is moved into `Shared` on the next line.
  const std::uint64_t limit = coordinator->scheduler().limit();
  auto shared = std::make_shared<Shared>(std::move(*coordinator));
  auto pool = std::make_shared<Pool>(reader.bucket(), reader.encryption_key(), shared,
                                     std::move(clock), std::move(installer), runtime_id);
  // Workers start here so that a pool without a single thread fails construction instead of the
  // first request. If at least one thread starts, the pool carries on with fewer than `limit`.
  if (auto started = pool->ensure_workers(std::max<std::uint64_t>(limit, 1)); !started) {
    {
      Guard guard = shared->mutex().lock();
      if (!guard.poisoned()) {
        State& state = shared->state(guard);
        state.closed = true;
        state.coordinator.close();
      }
    }
    (void)pool->shutdown();
    // The caller gets the reason the start failed; the outcome of the shutdown is dropped.
    return fail(std::move(started.error()));
  }
  return NativePrefetchRuntime(std::move(shared), std::move(pool));
}

NativePrefetchRuntime::NativePrefetchRuntime(std::shared_ptr<Shared> shared,
                                             std::shared_ptr<Pool> pool)
    : shared_(std::move(shared)), pool_(std::move(pool)) {}

NativePrefetchRuntime::NativePrefetchRuntime(NativePrefetchRuntime&&) noexcept = default;

NativePrefetchRuntime::~NativePrefetchRuntime() {
  // A moved-from runtime has a null pool and nothing to close. After an explicit `close` this
  // second call is harmless, since both the state and the pool remember that they are closed.
  if (pool_) (void)close();
}

std::uint64_t NativePrefetchRuntime::runtime_id() const noexcept {
  return pool_->runtime_id();
}

Result<void> NativePrefetchRuntime::begin_statement(StatementHint hint) const {
  // Capturing by reference is sound here and below: the call runs before `dispatching` returns.
  return prefetch_native::dispatching(*shared_, *pool_, [&](PrefetchCoordinator& coordinator) {
    return coordinator.begin_statement(hint);
  });
}

Result<void> NativePrefetchRuntime::end_statement(std::optional<ResidentBase> residency,
                                                  std::uint64_t residency_stamp) const {
  return prefetch_native::notifying(*shared_, [&](PrefetchCoordinator& coordinator) {
    return coordinator.end_statement(std::move(residency), residency_stamp);
  });
}

Result<void> NativePrefetchRuntime::bind_generation(PinnedRevisionRead pinned,
                                                    std::set<Digest> resident,
                                                    std::uint64_t local_budget) const {
  return prefetch_native::dispatching(*shared_, *pool_, [&](PrefetchCoordinator& coordinator) {
    return coordinator.bind_generation(std::move(pinned), std::move(resident), local_budget);
  });
}

Result<void> NativePrefetchRuntime::fail_resolution() const {
  // The coordinator call yields no result, so success is supplied to fit `notifying`.
  return prefetch_native::notifying(*shared_, [](PrefetchCoordinator& coordinator) {
    coordinator.fail_resolution();
    return Result<void>{};
  });
}

Result<void> NativePrefetchRuntime::observe_success(std::uint64_t page_index) const {
  return prefetch_native::dispatching(*shared_, *pool_, [&](PrefetchCoordinator& coordinator) {
    return coordinator.observe_page(page_index, true);
  });
}

Result<void> NativePrefetchRuntime::observe_demanded(std::uint64_t page_index,
                                                     bool speculated) const {
  // Takes the coordination lock, so `demand` and `await_demand` call it only after releasing
  // theirs.
  return prefetch_native::dispatching(*shared_, *pool_, [&](PrefetchCoordinator& coordinator) {
    return coordinator.observe_demanded_page(page_index, speculated);
  });
}

void NativePrefetchRuntime::record_terminal_failure(TessoraDbRuntimeError error) const {
  shared_->record_terminal(std::move(error));
}

Result<void> NativePrefetchRuntime::enter_foreground() const {
  return prefetch_native::notifying(*shared_, [](PrefetchCoordinator& coordinator) {
    coordinator.enter_foreground();
    return Result<void>{};
  });
}

Result<void> NativePrefetchRuntime::leave_foreground() const {
  // Unlike entering, leaving can release transfers, so it goes through `dispatching`.
  return prefetch_native::dispatching(*shared_, *pool_, [](PrefetchCoordinator& coordinator) {
    return coordinator.leave_foreground();
  });
}

Result<void> NativePrefetchRuntime::apply_demand_install(PrefetchInstallReport report,
                                                         bool foreground_exit_deferred) const {
  return prefetch_native::dispatching(*shared_, *pool_, [&](PrefetchCoordinator& coordinator) {
    return coordinator.apply_demand_install(report, foreground_exit_deferred);
  });
}

// Asks the coordinator again on each turn until it answers with bytes or with a request to wait
// for. Only the wait answer loops; the other two return.
Result<Bytes> NativePrefetchRuntime::demand(RemoteReader& reader, std::uint64_t page_index,
                                            const Digest& digest) const {
  for (;;) {
    auto guard = shared_->lock();
    if (!guard) return fail(std::move(guard.error()));
    State& state = shared_->state(*guard);
    if (auto usable = state.check(); !usable) return fail(std::move(usable.error()));
    auto outcome = state.coordinator.demand(page_index, digest);
    if (!outcome) return fail(std::move(outcome.error()));

    if (auto* ready = std::get_if<DemandOutcome::Ready>(&outcome->value)) {
      // `ready` points into the local `outcome`, so it stays valid without the lock, which
      // `observe_demanded` needs to take again.
      guard->unlock();
      if (auto observed = observe_demanded(page_index, true); !observed) {
        return fail(std::move(observed.error()));
      }
      return std::move(ready->bytes);
    }

    if (std::holds_alternative<DemandOutcome::Wait>(outcome->value)) {
      // No request can be made now: let the work in flight move on, then ask
      // the coordinator again.
      shared_->notify_all(*guard);
      if (!shared_->wait(*guard)) return fail(prefetch::native_lock_poisoned());
      if (auto usable = state.check(); !usable) return fail(std::move(usable.error()));
      continue;
    }

    auto& dispatch = std::get<DemandOutcome::Dispatch>(outcome->value);
    const RequestToken token = dispatch.token;
    // Counted before the lock is released: a worker keeps a demand's result only while its token
    // is in `awaiting`, so a read that finished before `await_demand` took the lock would
    // otherwise be lost. Callers sharing a token raise the same count.
    ++state.awaiting[token];
    const std::uint64_t limit = state.coordinator.scheduler().limit();
    guard->unlock();
    if (auto submitted = prefetch_native::submit_or_record(*shared_, *pool_,
                                                           std::move(dispatch.transfers), limit);
        !submitted) {
      // Withdraws the claim made above. On a poisoned lock the state is left alone, and the
      // submission error is returned either way.
      if (auto relocked = shared_->lock()) {
        prefetch_native::stop_awaiting(shared_->state(*relocked), token);
      }
      return fail(std::move(submitted.error()));
    }
    // A demand that joined an existing request counts as speculated; one that made a new request
    // does not.
    return await_demand(reader, page_index, token, dispatch.read, dispatch.join != DemandJoin::New);
  }
}

// Expects the caller to have counted itself in `awaiting` for this token. Each way out under a
// healthy lock gives that claim back through `stop_awaiting`.
Result<Bytes> NativePrefetchRuntime::await_demand(RemoteReader& reader, std::uint64_t page_index,
                                                  RequestToken token, const PreparedPieceRead& read,
                                                  bool speculated) const {
  std::optional<Result<Bytes>> result;
  {
    auto guard = shared_->lock();
    if (!guard) return fail(std::move(guard.error()));
    State& state = shared_->state(*guard);
    for (;;) {
      // Looked up before `check`, so a result that has arrived is delivered even if a terminal
      // failure was recorded meanwhile. After `close`, which clears the results, the waiter finds
      // none and gets the closed error.
      if (auto found = state.completed.find(token); found != state.completed.end()) {
        const auto waiting = state.awaiting.find(token);
        const bool last = waiting == state.awaiting.end() || waiting->second == 1;
        // With two waiters the first sees a count of 2 and copies; the second sees 1 and may move,
        // as nobody else will read the entry.
        result = last ? std::move(found->second) : found->second;
        prefetch_native::stop_awaiting(state, token);
        break;
      }
      if (auto usable = state.check(); !usable) {
        prefetch_native::stop_awaiting(state, token);
        return fail(std::move(usable.error()));
      }
      if (!shared_->wait(*guard)) return fail(prefetch::native_lock_poisoned());
    }
  }
  // Errors are handled after the lock is released, so `raise_missing_piece` does not hold up
  // workers or other callers.
  if (!*result) {
    if (result->error().kind() == ErrorKind::Missing) {
      return fail(reader.raise_missing_piece(read, std::move(result->error())));
    }
    return fail(std::move(result->error()));
  }
  // The bytes are returned only if this succeeds; a failure here replaces a good read.
  if (auto observed = observe_demanded(page_index, speculated); !observed) {
    return fail(std::move(observed.error()));
  }
  return std::move(**result);
}

Result<void> NativePrefetchRuntime::fail_demand_install() const {
  auto guard = shared_->lock();
  if (!guard) return fail(std::move(guard.error()));
  State& state = shared_->state(*guard);
  // `check` is not used, so the coordinator is still told after a terminal failure. On a closed
  // runtime this does nothing and succeeds.
  if (!state.closed) {
    state.coordinator.fail_demand_install();
    shared_->notify_all(*guard);
  }
  return {};
}

Result<std::optional<PrefetchInstallGeneration>> NativePrefetchRuntime::install_generation()
    const {
  auto guard = shared_->lock();
  if (!guard) return fail(std::move(guard.error()));
  const State& state = shared_->state(*guard);
  // No generation is a normal answer, not an error, when the runtime is closed or has no
  // installer.
  if (state.closed || !pool_->has_installer()) return std::nullopt;
  return state.coordinator.current_install_generation(pool_->runtime_id());
}

Result<bool> NativePrefetchRuntime::pinned_holds(std::uint64_t page_index,
                                                 const Digest& digest) const {
  auto guard = shared_->lock();
  if (!guard) return fail(std::move(guard.error()));
  // Like `status` and `residency_stamp`, this skips `check` and so still answers after a close or
  // a terminal failure.
  return shared_->state(*guard).coordinator.pinned_holds(page_index, digest);
}

Result<PrefetchStatus> NativePrefetchRuntime::status() const {
  auto guard = shared_->lock();
  if (!guard) return fail(std::move(guard.error()));
  return shared_->state(*guard).coordinator.status();
}

Result<std::uint64_t> NativePrefetchRuntime::residency_stamp() const {
  auto guard = shared_->lock();
  if (!guard) return fail(std::move(guard.error()));
  return shared_->state(*guard).coordinator.residency_stamp();
}

Result<void> NativePrefetchRuntime::close() const {
  // A poisoned lock leaves the state alone, but never the workers running:
  // they are shut down and joined all the same, and the poisoning reported.
  Result<void> locked;
  {
    Guard guard = shared_->mutex().lock();
    if (guard.poisoned()) {
      locked = fail(prefetch::native_lock_poisoned());
    } else if (State& state = shared_->state(guard); !state.closed) {
      state.closed = true;
      state.coordinator.close();
      // Waiters woken below find no result and leave with the closed error, each removing its own
      // `awaiting` claim.
      state.completed.clear();
    }
    shared_->notify_all(guard);
  }
  // Runs without the coordination lock: shutdown joins the workers, and a worker finishing a
  // transfer needs that lock to report it. Holding it here would deadlock.
  Result<void> shut = pool_->shutdown();
  if (!locked) return locked;
  return shut;
}

void NativePrefetchRuntime::poison_coordination_lock_for_testing() const {
  try {
    // The throw below leaves this scope with the lock still held, so the guard is released by
    // unwinding.
    Guard guard = shared_->mutex().lock();
    throw std::runtime_error("holder of the coordination lock failed");
  } catch (const std::runtime_error&) {
  }
}

}  // namespace tessoradb::runtime
