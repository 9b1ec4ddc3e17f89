// The local synchronisation bracket: the frame of every operation that
// changes a session's synchronisation state in its branch (preparing and
// applying a sync, the rebase steps, clearing quarantines). Establishing it
// excludes every other call of the session (the admission barrier), drains
// each live connection's owner (a fence behind its queued maintenance),
// proves each connection quiescent (autocommit, no capture bracket open)
// and applies the held publication. The operation then works on the branch
// through the database owner while the guard lives.
//
// A connection inside a transaction is waited for, up to the session's
// transaction patience (`TessoraDbSessionRuntime::transaction_patience`):
// its calls pass the barrier meanwhile so that it can end the transaction,
// and every other call waits behind the step. Once the patience has run
// out it is refused as it always was.
//
// Owner threads of the session are refused before any wait: the barrier
// refuses them (`owner::recursive_entry`), since an owner thread waiting
// for the barrier would wait for a call it is serving itself.
//
// The registry lock is held only while the connections are collected, the
// held-publication lock only while the slot is read or written; all waiting
// happens on the calling thread with neither held.
#pragma once

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/branch/local_branch/local_branch.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/owner/connection_owner.hpp"
#include "runtime/owner/owned_state.hpp"
#include "runtime/owner/owner_errors.hpp"
#include "runtime/owner/session_admission.hpp"
#include "runtime/session/session_errors.hpp"
#include "runtime/storage/flush_tickets.hpp"
#include "runtime/session/session_runtime.hpp"
#include "runtime/sync/publication_outcome.hpp"

namespace tessoradb::runtime {

// A connection owner's state that can tell whether it is quiescent.
template <class Connection>
concept QuiescentOwnedState = ClosableOwnedState<Connection> && requires(Connection& connection) {
  { connection.require_quiescent() } -> std::same_as<Result<void>>;
};

// An established bracket. Ending it drops the connections, then the
// barrier, which lets the session's waiting calls in again.
template <QuiescentOwnedState Connection>
class LocalSyncGuard {
 public:
  using ConnectionOwner = ConnectionOwnerInner<Connection>;

  LocalSyncGuard(SessionBarrier barrier, std::vector<std::shared_ptr<ConnectionOwner>> connections,
                 std::optional<PublishedSync> held_applied, FlushTicket held_flush = {})
      : barrier_(std::move(barrier)),
        connections_(std::move(connections)),
        held_applied_(std::move(held_applied)),
        held_flush_(std::move(held_flush)) {}
  LocalSyncGuard(LocalSyncGuard&&) noexcept = default;
  LocalSyncGuard& operator=(LocalSyncGuard&&) = delete;
  LocalSyncGuard(const LocalSyncGuard&) = delete;
  LocalSyncGuard& operator=(const LocalSyncGuard&) = delete;
  ~LocalSyncGuard() { release(); }

  // Every connection that was live and open, analytical readers included,
  // in registration order; the guard keeps them alive.
  const std::vector<std::shared_ptr<ConnectionOwner>>& connections() const noexcept {
    return connections_;
  }
  // Whether establishing the bracket applied a held publication.
  bool held_recorded() const noexcept { return held_applied_.has_value(); }
  // The held publication it applied, if any.
  const std::optional<PublishedSync>& held_applied() const noexcept { return held_applied_; }
  // The flush of the held publication's application, when the bracket was
  // asked to leave it (durable otherwise).
  const FlushTicket& held_flush() const noexcept { return held_flush_; }

  // Of a bracket that let reads pass: lets no more in and waits for those
  // admitted, so that the operation has the session to itself from here.
  void stop_reads_passing() noexcept { barrier_.stop_reads_passing(); }

  // Ends the bracket early; the guard's end then does nothing.
  void release() noexcept {
    connections_.clear();
    barrier_.release();
  }

 private:
  SessionBarrier barrier_;
  std::vector<std::shared_ptr<ConnectionOwner>> connections_;
  std::optional<PublishedSync> held_applied_;
  FlushTicket held_flush_;
};

// What a bracket lets through besides itself: nothing, or the reads of
// connections it proved quiescent (`SessionAdmission::enter_passing_barrier`)
// for an operation that changes only the branch's record of
// synchronisation, never the pages or connections those reads use.
enum class BracketReads : std::uint8_t { Excluded, Pass };

// Whether `error` is a connection's refusal for a transaction left open,
// which may end by itself.
inline bool open_transaction_refusal(const TessoraDbRuntimeError& error) {
  return error.kind() == ErrorKind::ContractViolation &&
         (error.message() == session::kRequiresAutocommit ||
          error.message() == session::kRequiresTerminalBracket);
}

// `drain()` (fences and quiescence probes) under the held `barrier`, again
// and again while it fails only because a connection holds a transaction
// open and `patience` has not run out. Between tries the barrier lets the
// calls of connections inside a transaction pass, so that they can end
// it, while every other call, and so every new transaction, waits behind
// the step; each try runs with none of them in flight.
template <class Connections, class Drain>
Result<void> wait_for_open_transactions(SessionBarrier& barrier, const Connections& live,
                                        std::chrono::milliseconds patience, Drain& drain) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    auto drained = drain();
    if (drained || !open_transaction_refusal(drained.error()) ||
        std::chrono::steady_clock::now() >= deadline) {
      return drained;
    }
    barrier.let_transactions_end();
    // The hint each owner noted tells when the calls that pass have ended
    // the transactions; the probe then confirms it with nothing in flight.
    const auto waited_from = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::microseconds(5000));
      bool open = false;
      for (const auto& connection : live) open = open || connection->transaction_open_hint();
      if (!open && std::chrono::steady_clock::now() - waited_from >= std::chrono::milliseconds(1)) {
        break;
      }
    }
    barrier.stop_transactions_ending();
  }
}

// `operation` on every owner of `live` at once, past the gate (for a caller
// that holds the session's barrier): an owner parked with nothing queued
// runs it on this thread, without waking it; one whose answer `known` gives
// without asking (when it gives one) is not asked; a busy one is given it as
// one job on `lane`. Those jobs are all queued before any is waited for, so
// that the caller, which holds the session's calls back meanwhile, waits
// for the busiest owner rather than for each in turn, and each owner costs
// one hand-off at most. Each owner gets its own copy of `operation`. The
// answers in `live`'s order, an owner's own refusal (closed, stopped before
// replying, the calling thread being that owner) as the outer error; every
// job queued is waited for, even after a failure, so that none outlives
// the caller's step.
template <class Connection, class Operation, class Known = std::nullptr_t>
std::vector<Result<OperationValue<Operation, Connection>>> call_each_at_once(
    const std::vector<std::shared_ptr<ConnectionOwnerInner<Connection>>>& live,
    const Operation& operation, OwnerLane lane, const Known& known = nullptr) {
  using Answer = Result<OperationValue<Operation, Connection>>;
  std::vector<std::optional<Answer>> answers(live.size());
  std::vector<std::optional<Result<OwnerTicket<OperationValue<Operation, Connection>>>>> queued(
      live.size());
  for (std::size_t index = 0; index < live.size(); ++index) {
    const auto& client = live[index]->client();
    Operation own = operation;
    if (client.is_owner()) {
      answers[index].emplace(std::unexpect, owner::recursive_entry());
      continue;
    }
    if (auto here = client.try_here_when_idle(own)) {
      answers[index] = std::move(*here);
      continue;
    }
    if constexpr (!std::is_null_pointer_v<Known>) {
      if (auto answer = known(*live[index])) {
        answers[index] = std::move(*answer);
        continue;
      }
    }
    queued[index] = client.submit(std::move(own), lane);
  }
  for (std::size_t index = 0; index < live.size(); ++index) {
    if (!queued[index]) continue;
    if (*queued[index]) {
      answers[index] = std::move(**queued[index]).wait();
    } else {
      answers[index].emplace(std::unexpect, std::move(queued[index]->error()));
    }
  }
  std::vector<Answer> out;
  out.reserve(live.size());
  for (auto& answer : answers) out.push_back(std::move(*answer));
  return out;
}

// Proves every connection quiescent once the maintenance its owner had
// queued (soft checkpoints, prefetch installs) has run, asking all at once
// (`call_each_at_once`): a busy owner is asked by a job on its maintenance
// lane, which runs behind that work as a fence would; an idle owner has no
// maintenance queued. Failures answer as one owner at a time would: an
// owner's own (closed, stopped before replying) first, else the first
// connection's that is not quiescent, in registration order.
//
// With `reading_counts_quiescent` (only under a barrier that lets reads
// pass, once no ordinary permit is left) an owner busy with nothing but a
// read past the barrier, on a connection its last admitted call left
// quiescent, is not waited for: the probe queued behind that read would
// answer what is known already, and there is no maintenance for it to
// fence. Reads that take a while (a whole-table aggregate on a loaded
// machine) then no longer hold the session's writers back behind the step.
template <QuiescentOwnedState Connection>
Result<void> drain_connections(
    const std::vector<std::shared_ptr<ConnectionOwnerInner<Connection>>>& live,
    bool reading_counts_quiescent = false) {
  auto probe = [](Connection& state) -> Result<Result<void>> { return state.require_quiescent(); };
  auto known = [&](const ConnectionOwnerInner<Connection>& inner)
      -> std::optional<Result<Result<void>>> {
    if (reading_counts_quiescent && inner.quiescent_while_reading() &&
        !inner.client().queue()->jobs_queued()) {
      return Result<Result<void>>{};
    }
    return std::nullopt;
  };
  auto answers = call_each_at_once(live, probe, OwnerLane::Maintenance, known);
  std::optional<TessoraDbRuntimeError> not_quiescent;
  for (auto& answer : answers) {
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (!*answer && !not_quiescent) not_quiescent = std::move(answer->error());
  }
  if (not_quiescent) return std::unexpected(std::move(*not_quiescent));
  return {};
}

// Establishes the bracket. `published`, when given, is the outcome the
// caller is about to apply under it; it is not used when the bracket holds,
// and becomes the session's held publication when the bracket fails before
// the held publication is reached, unless one is held already or the
// session is exact-revision (see `hold_publication`).
// Failures, in the order they can occur, each releasing the barrier and
// leaving the connections as they were (but for fences that ran): the
// barrier's (`owner::recursive_entry` on an owner thread of this session,
// `session::session_closed`); the registry's (`session::registry_poisoned`,
// the closed session); a fence's (`owner::closed`,
// `owner::stopped_before_reply`); a connection's `require_quiescent`; then
// the held publication's application (see
// `record_held_publication_unchecked`), after which `published` is not
// kept. With `leave_held_flush`, the held publication's groups are not
// waited for under the bracket: the guard's `held_flush` is, by the caller,
// once the bracket ended.
template <QuiescentOwnedState Connection>
Result<LocalSyncGuard<Connection>> begin_local_operation_with_publication(
    TessoraDbSessionRuntime<Connection>& session, const PublishedSync* published,
    BracketReads reads = BracketReads::Excluded, bool leave_held_flush = false) {
  auto refused = [&](TessoraDbRuntimeError error) -> Result<LocalSyncGuard<Connection>> {
    if (published) session.hold_publication(*published);
    return std::unexpected(std::move(error));
  };
  auto barrier = reads == BracketReads::Pass
                     ? session.admission()->begin_barrier_letting_reads_pass()
                     : session.admission()->begin_barrier();
  if (!barrier) return refused(std::move(barrier.error()));
  auto live = session.live_connections();
  if (!live) {
    barrier->release();
    return refused(std::move(live.error()));
  }
  auto drained = [&]() { return drain_connections(*live, reads == BracketReads::Pass); };
  auto settled = wait_for_open_transactions(*barrier, *live, session.transaction_patience(),
                                            drained);
  if (!settled) {
    live->clear();
    barrier->release();
    return refused(std::move(settled.error()));
  }
  FlushTicket held_flush;
  auto held = session.record_held_publication_unchecked(leave_held_flush ? &held_flush : nullptr);
  if (!held) return std::unexpected(std::move(held.error()));
  return LocalSyncGuard<Connection>(std::move(*barrier), std::move(*live), std::move(*held),
                                    std::move(held_flush));
}

// Establishes the bracket and ends it at once: whether it applied a held
// publication, or its failure; false at once, with no bracket, when nothing
// is held. The application is flushed after the bracket ended, and the
// answer given only once it is durable; a caller that holds more of its own
// opened a `DeferredFlushWait`, and waits there once it let go.
template <QuiescentOwnedState Connection>
Result<bool> record_held_publication(TessoraDbSessionRuntime<Connection>& session) {
  // Most cycles find nothing held, and a bracket would hold the session's
  // writers back only to find the slot empty. A publication held after
  // this look is the next bracket's, as it would be had this bracket ended
  // just before it was held.
  if (!session.holds_publication()) return false;
  auto guard =
      begin_local_operation_with_publication(session, nullptr, BracketReads::Pass, true);
  if (!guard) return std::unexpected(std::move(guard.error()));
  const bool recorded = guard->held_recorded();
  const FlushTicket flush = guard->held_flush();
  guard->release();
  if (DeferredFlushWait::defer(flush)) return recorded;
  if (auto durable = flush.wait(); !durable) return std::unexpected(std::move(durable.error()));
  return recorded;
}

// Discards the branch's quarantine records under the bracket: how many.
// The bracket's failures; then `session::exact_revision_publication`; then
// the branch's.
template <QuiescentOwnedState Connection>
Result<std::uint64_t> clear_quarantines(TessoraDbSessionRuntime<Connection>& session) {
  // Changes only the branch's record of quarantines: reads pass meanwhile.
  auto guard = begin_local_operation_with_publication(session, nullptr, BracketReads::Pass);
  if (!guard) return std::unexpected(std::move(guard.error()));
  if (session.exact_revision()) {
    return std::unexpected(session::exact_revision_publication());
  }
  return session.branch_client().call(
      [](LocalBranch& branch) { return branch.clear_quarantines(); });
}

}  // namespace tessoradb::runtime
