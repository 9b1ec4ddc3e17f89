/*
 * Lets a host drive prefetching by polling: it is handed reads to perform and gives their results
 * back. Transfers from coordinator_ wait in queue_, move to active_ when poll() issues them, and
 * leave through complete(), which may queue more. A demand that cannot be answered at once may get
 * a ticket, redeemed through demand_result(). Sealed background batches go out through poll() as
 * install tickets and come back through apply_install() or fail_install(). Shutdown runs in order:
 * close(), draining with poll() and complete(), then finish().
 */
#include "runtime/prefetch/promise_prefetch.hpp"

#include <atomic>
#include <limits>
#include <utility>

#include "runtime/prefetch/prefetch_errors.hpp"
#include "runtime/remote/prepared_piece_read.hpp"

namespace tessoradb::runtime {
namespace promise_prefetch {

// The host-driven runtimes' own identities, apart from the session's.
std::atomic<std::uint64_t> next_runtime_id{1};

// A failed exchange reloads current, so the limit is tested again on each retry. The largest value
// is never handed out, which keeps the counter from wrapping back to identities already in use.
Result<std::uint64_t> take_runtime_id() {
  std::uint64_t current = next_runtime_id.load();
  do {
    if (current == std::numeric_limits<std::uint64_t>::max()) {
      return fail(prefetch::promise_identity_exhausted());
    }
  } while (!next_runtime_id.compare_exchange_weak(current, current + 1));
  return current;
}

}  // namespace promise_prefetch

Result<PromisePrefetchRuntime> PromisePrefetchRuntime::create(const RemoteReader& reader,
                                                              PrefetchOptions options) {
  return with_clock(reader, std::move(options), std::make_shared<PlatformMonotonicClock>());
}

// The reader is used only for its encryption key and is not kept. The identity is drawn before the
// coordinator is built, so a failed creation leaves a gap in the numbering.
Result<PromisePrefetchRuntime> PromisePrefetchRuntime::with_clock(
    const RemoteReader& reader, PrefetchOptions options,
    std::shared_ptr<const MonotonicClock> clock) {
  auto id = promise_prefetch::take_runtime_id();
  if (!id) return std::unexpected(std::move(id.error()));
  auto coordinator = PrefetchCoordinator::create(std::move(options));
  if (!coordinator) return std::unexpected(std::move(coordinator.error()));
  return PromisePrefetchRuntime(std::move(*coordinator), std::move(clock), *id,
                                reader.encryption_key());
}

PromisePrefetchRuntime::PromisePrefetchRuntime(PrefetchCoordinator coordinator,
                                               std::shared_ptr<const MonotonicClock> clock,
                                               std::uint64_t runtime_id,
                                               std::optional<wire::EncryptionKey> key)
    : coordinator_(std::move(coordinator)),
      clock_(std::move(clock)),
      runtime_id_(runtime_id),
      key_(std::move(key)) {}

// Clearing owns_ in the source keeps its destructor from closing a coordinator whose state has
// moved here. The source's closed_ and finished_ are left unchanged, so they could not prevent
// that.
PromisePrefetchRuntime::PromisePrefetchRuntime(PromisePrefetchRuntime&& other) noexcept
    : queue_(std::move(other.queue_)),
      coordinator_(std::move(other.coordinator_)),
      terminal_(std::move(other.terminal_)),
      install_(std::move(other.install_)),
      clock_(std::move(other.clock_)),
      runtime_id_(other.runtime_id_),
      active_(std::move(other.active_)),
      in_flight_(std::move(other.in_flight_)),
      demands_(std::move(other.demands_)),
      tickets_(std::move(other.tickets_)),
      completed_(std::move(other.completed_)),
      sequence_(other.sequence_),
      key_(std::move(other.key_)),
      closed_(other.closed_),
      finished_(other.finished_),
      owns_(std::exchange(other.owns_, false)) {}

// Closes the coordinator directly instead of calling close(): settling open demands would be
// pointless once nobody can collect them.
PromisePrefetchRuntime::~PromisePrefetchRuntime() {
  if (owns_ && !closed_ && !finished_) coordinator_.close();
}

// The terminal failure is tested first, so calls after abort() report its cause and not merely
// that the runtime is closed.
Result<void> PromisePrefetchRuntime::guard() const {
  if (terminal_) return fail(*terminal_);
  if (closed_ || finished_) return fail(prefetch::promise_closed());
  return {};
}

// One sequence numbers read requests, demand tickets and installs alike, so a number never repeats
// within a runtime, even across kinds. The largest value is refused before the increment could
// wrap.
Result<std::uint64_t> PromisePrefetchRuntime::draw() {
  if (sequence_ == std::numeric_limits<std::uint64_t>::max()) {
    return fail(prefetch::promise_sequence_exhausted());
  }
  return sequence_++;
}

// A token stays in in_flight_ from here until complete(), whether its read is queued or issued, so
// queueing it twice is caught. On failure, transfers earlier in the list remain queued.
Result<void> PromisePrefetchRuntime::enqueue(PreparedTransfers transfers) {
  for (PreparedPrefetchTransfer& transfer : transfers) {
    if (!in_flight_.insert(transfer.transfer.token).second) {
      return fail(prefetch::promise_queued_twice());
    }
    auto id = draw();
    if (!id) return std::unexpected(std::move(id.error()));
    queue_.push_back(PendingRead{std::move(transfer), *id});
  }
  return {};
}

Result<void> PromisePrefetchRuntime::enqueue_result(Result<PreparedTransfers> transfers) {
  if (!transfers) return std::unexpected(std::move(transfers.error()));
  return enqueue(std::move(*transfers));
}

Result<void> PromisePrefetchRuntime::begin_statement(const StatementHint& hint) {
  if (auto guarded = guard(); !guarded) return guarded;
  return enqueue_result(coordinator_.begin_statement(hint));
}

Result<void> PromisePrefetchRuntime::end_statement(std::optional<ResidentBase> residency) {
  if (auto guarded = guard(); !guarded) return guarded;
  return coordinator_.end_statement(std::move(residency));
}

Result<void> PromisePrefetchRuntime::bind_generation(PinnedRevisionRead pinned,
                                                     std::set<Digest> resident,
                                                     std::uint64_t local_budget) {
  if (auto guarded = guard(); !guarded) return guarded;
  // An install sealed for the former generation is dropped here, so take_install() refuses a
  // ticket already handed out for it.
  install_.reset();
  return enqueue_result(
      coordinator_.bind_generation(std::move(pinned), std::move(resident), local_budget));
}

Result<void> PromisePrefetchRuntime::fail_resolution() {
  if (auto guarded = guard(); !guarded) return guarded;
  install_.reset();
  coordinator_.fail_resolution();
  return {};
}

Result<void> PromisePrefetchRuntime::enter_foreground() {
  if (auto guarded = guard(); !guarded) return guarded;
  coordinator_.enter_foreground();
  return {};
}

Result<void> PromisePrefetchRuntime::leave_foreground() {
  if (auto guarded = guard(); !guarded) return guarded;
  return enqueue_result(coordinator_.leave_foreground());
}

Result<void> PromisePrefetchRuntime::observe_page(std::uint64_t page_index, bool demand) {
  if (auto guarded = guard(); !guarded) return guarded;
  return enqueue_result(coordinator_.observe_page(page_index, demand));
}

// Answers with bytes, a request to wait, or a ticket. Arguments go to the coordinator, which
// decides; this method queues the transfers it returns and keeps the link between its tokens and
// the host's tickets.
Result<PromiseDemandOutcome> PromisePrefetchRuntime::demand(std::uint64_t page_index,
                                                            const Digest& digest) {
  if (auto guarded = guard(); !guarded) return std::unexpected(std::move(guarded.error()));
  auto outcome = coordinator_.demand(page_index, digest);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (auto* ready = std::get_if<DemandOutcome::Ready>(&outcome->value)) {
    // Ready bytes are delivered now, so the page is observed now. For a ticket this happens in
    // demand_result(), when the bytes are collected.
    if (auto observed = enqueue_result(coordinator_.observe_page(page_index, true)); !observed) {
      return std::unexpected(std::move(observed.error()));
    }
    return PromiseDemandOutcome{PromiseDemandOutcome::Ready{std::move(ready->bytes)}};
  }
  if (std::holds_alternative<DemandOutcome::Wait>(outcome->value)) {
    return PromiseDemandOutcome{PromiseDemandOutcome::Wait{}};
  }
  auto& dispatch = std::get<DemandOutcome::Dispatch>(outcome->value);
  if (auto queued = enqueue(std::move(dispatch.transfers)); !queued) {
    return std::unexpected(std::move(queued.error()));
  }
  std::uint64_t ticket = 0;
  // Demands answered with the same token share one ticket. If a second demand joins a request
  // already ticketed as 5, it gets 5 as well and no new DemandState is stored.
  if (auto known = tickets_.find(dispatch.token); known != tickets_.end()) {
    ticket = known->second;
  } else {
    auto drawn = draw();
    if (!drawn) return std::unexpected(std::move(drawn.error()));
    ticket = *drawn;
    tickets_.emplace(dispatch.token, ticket);
    demands_.insert_or_assign(ticket, DemandState{std::move(dispatch.read), dispatch.token,
                                                  page_index});
  }
  auto state = demands_.find(ticket);
  if (state == demands_.end()) return fail(prefetch::promise_ticket_absent());
  const PreparedPieceRead& read = state->second.read;
  return PromiseDemandOutcome{PromiseDemandOutcome::Ticket{
      PromiseDemandTicket{read.key, read.revision, read.digest, read.index, runtime_id_, ticket}}};
}

// Queued reads come before installs and are still issued after close(), because finish() requires
// an empty queue. For the same reason only finished_ is tested here, not guard().
Result<PromisePrefetchPoll> PromisePrefetchRuntime::poll() {
  if (finished_) return fail(prefetch::promise_finished());
  if (!queue_.empty()) {
    PendingRead next = std::move(queue_.front());
    queue_.pop_front();
    const PreparedPieceRead& read = next.transfer.read;
    // The request must be built before next.transfer is moved into active_, since read refers into
    // that transfer.
    PromisePrefetchRequest request{read.key,   read.revision,   read.digest,
                                   runtime_id_, next.request_id, read.index};
    const bool replaced =
        !active_.insert_or_assign(next.request_id, ActiveRead{std::move(next.transfer),
                                                              clock_->now_ns()})
             .second;
    if (replaced) return fail(prefetch::promise_issued_twice());
    return PromisePrefetchPoll{PromisePrefetchPoll::Read{std::move(request)}};
  }
  if (closed_) {
    // Once closed, Idle tells the host that issued reads still have to be completed, and Drained
    // that none are outstanding.
    if (active_.empty()) return PromisePrefetchPoll{PromisePrefetchPoll::Drained{}};
    return PromisePrefetchPoll{PromisePrefetchPoll::Idle{}};
  }
  if (install_ && install_->state == InstallState::Sealed) {
    if (!coordinator_.accept_background_install(install_->batch->generation())) {
      return fail(prefetch::promise_install_not_accepted());
    }
    // Marking the install as handed out keeps the next poll() from issuing it again, and
    // take_install() accepts no other state.
    install_->state = InstallState::HandedOut;
    return PromisePrefetchPoll{PromisePrefetchPoll::Install{ticket_of(*install_)}};
  }
  return PromisePrefetchPoll{PromisePrefetchPoll::Idle{}};
}

// The batch itself stays in install_; the ticket carries only its identity and page count.
PromiseInstallTicket PromisePrefetchRuntime::ticket_of(const ActiveInstall& install) const {
  const PrefetchInstallGeneration& generation = install.batch->generation();
  return PromiseInstallTicket{generation.revision,         runtime_id_,
                              install.install_number,      generation.cache_generation,
                              generation.install_sequence, install.batch->page_count()};
}

// Accepts results after close() as well, since issued reads must come back before finish() can
// succeed. The host may pass a failure as the result, and it is still reported to the coordinator.
Result<void> PromisePrefetchRuntime::complete(const PromisePrefetchRequest& request,
                                              Result<Bytes> result) {
  if (finished_) return fail(prefetch::promise_finished());
  if (request.runtime_id != runtime_id_) return fail(prefetch::promise_request_foreign());
  auto found = active_.find(request.request_id);
  if (found == active_.end()) return fail(prefetch::promise_request_not_active());
  ActiveRead active = std::move(found->second);
  // Removed before any later step can fail, so a repeated completion is refused and a failing one
  // does not block finish() through this request.
  active_.erase(found);
  in_flight_.erase(active.transfer.transfer.token);

  // A decoding failure replaces the result, so the coordinator sees it just like a failed read.
  if (result) result = decode_prepared_piece(key_, active.transfer.read, *result);
  const std::uint64_t now = clock_->now_ns();
  // Elapsed time is at least 1, and the unsigned subtraction cannot wrap: a start of 500 gives 20
  // at 520, but 1 at both 500 and 480.
  const std::uint64_t elapsed = now > active.started_ns ? now - active.started_ns : 1;

  const RequestToken token = active.transfer.transfer.token;
  auto done = coordinator_.complete(active.transfer.transfer, std::move(result), elapsed);
  if (!done) return std::unexpected(std::move(done.error()));
  auto& disposition = done->completed.disposition.value;
  if (auto* delivered = std::get_if<CompletionDisposition::Demand>(&disposition)) {
    // An entry already present wins. After close() has stored a failure for this token, a late
    // delivery does not replace it.
    completed_.try_emplace(token, std::move(delivered->result));
  } else if (tickets_.contains(token) && !completed_.contains(token)) {
    completed_.emplace(token, fail(prefetch::promise_demand_invalidated()));
  }
  if (auto queued = enqueue(std::move(done->transfers)); !queued) return queued;
  // Only one install exists at a time. The next batch can be sealed by a completion that arrives
  // after install_ has been cleared.
  if (closed_ || install_) return {};
  auto sealed = coordinator_.seal_background_wave(runtime_id_);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  // An empty optional is not an error: no batch was sealed this time.
  if (!*sealed) return {};
  auto number = draw();
  if (!number) return std::unexpected(std::move(number.error()));
  install_ = ActiveInstall{std::move(**sealed), *number, InstallState::Sealed};
  return {};
}

// An empty optional means the read is still outstanding and the host should ask again. Otherwise
// the result, page or failure, is handed over once and the ticket becomes unknown. This also works
// between close() and finish().
Result<std::optional<Bytes>> PromisePrefetchRuntime::demand_result(
    const PromiseDemandTicket& ticket) {
  if (ticket.runtime_id != runtime_id_) return fail(prefetch::promise_demand_foreign());
  if (finished_) return fail(prefetch::promise_finished());
  auto state = demands_.find(ticket.ticket);
  if (state == demands_.end()) return fail(prefetch::promise_ticket_unknown());
  const RequestToken token = state->second.token;
  auto result = completed_.find(token);
  if (result == completed_.end()) return std::optional<Bytes>();
  // The result is moved out and the index copied first, because the erases below destroy the
  // entries they live in.
  Result<Bytes> page = std::move(result->second);
  const std::uint64_t index = state->second.index;
  completed_.erase(result);
  demands_.erase(state);
  tickets_.erase(token);
  if (!page) return std::unexpected(std::move(page.error()));
  // After close() no new reads may be queued, so the page is returned without being observed.
  if (!closed_) {
    if (auto observed = enqueue_result(coordinator_.observe_page(index, true)); !observed) {
      return std::unexpected(std::move(observed.error()));
    }
  }
  return std::optional<Bytes>(std::move(*page));
}

// Empties install_ on success, making the ticket usable once and leaving room for the next batch.
// If install 12 was replaced by install 15, a ticket numbered 12 is stale and leaves 15 in place.
Result<PromisePrefetchRuntime::ActiveInstall> PromisePrefetchRuntime::take_install(
    const PromiseInstallTicket& ticket) {
  if (ticket.runtime_id != runtime_id_) return fail(prefetch::promise_install_foreign());
  if (!install_) return fail(prefetch::promise_install_not_active());
  if (install_->state != InstallState::HandedOut ||
      install_->install_number != ticket.install_number) {
    return fail(prefetch::promise_install_stale());
  }
  ActiveInstall taken = std::move(*install_);
  install_.reset();
  return taken;
}

// Gives up the install without touching a branch and tells the coordinator which generation
// failed.
Result<void> PromisePrefetchRuntime::fail_install(const PromiseInstallTicket& ticket) {
  if (auto guarded = guard(); !guarded) return guarded;
  auto taken = take_install(ticket);
  if (!taken) return std::unexpected(std::move(taken.error()));
  coordinator_.fail_background_install(taken->batch->generation());
  return {};
}

Result<void> PromisePrefetchRuntime::apply_install(const PromiseInstallTicket& ticket,
                                                   LocalBranch& branch) {
  if (auto guarded = guard(); !guarded) return guarded;
  auto taken = take_install(ticket);
  if (!taken) return std::unexpected(std::move(taken.error()));
  // Copied because the batch is moved away below, while the failure path still has to name its
  // generation.
  const PrefetchInstallGeneration sealed = taken->batch->generation();
  const std::optional<PrefetchInstallGeneration> expected =
      coordinator_.current_install_generation(runtime_id_);
  // The expected generation is the coordinator's current one, not the one stored in the batch, so
  // the two can differ if state moved on after sealing. With no current generation, the branch is
  // left alone and the batch is reported as stale.
  auto installed =
      expected ? prefetch_install::install_prefetch_batch(branch, *expected,
                                                          std::move(taken->batch))
               : Result<PrefetchInstallReport>(
                     prefetch_install::stale_prefetch_batch(std::move(taken->batch)));
  if (!installed) {
    coordinator_.fail_background_install(sealed);
    return std::unexpected(std::move(installed.error()));
  }
  const PrefetchInstallReport report = std::move(*installed);
  auto applied = coordinator_.apply_background_install(report);
  if (!applied) return std::unexpected(std::move(applied.error()));
  return enqueue(std::move(applied->transfers));
}

// The first failure is kept and later ones are ignored; finish() finally returns it.
void PromisePrefetchRuntime::abort(TessoraDbRuntimeError failure) {
  if (!terminal_) terminal_ = std::move(failure);
  close();
}

// Repeated calls do nothing. Every open demand without a result gets a failure, so its ticket can
// still be redeemed, while results already stored are kept. Reads in queue_ and active_ stay for
// the host to drain.
void PromisePrefetchRuntime::close() {
  if (closed_ || finished_) return;
  closed_ = true;
  install_.reset();
  coordinator_.close();
  for (const auto& [ticket, state] : demands_) {
    if (!completed_.contains(state.token)) {
      completed_.emplace(state.token, fail(prefetch::promise_closed_before_demand()));
    }
  }
}

// Succeeds in finishing only after close() and with no read queued or issued; a refused call
// changes nothing and can be repeated after draining.
Result<void> PromisePrefetchRuntime::finish() {
  if (finished_) return fail(prefetch::promise_finished());
  if (!closed_) return fail(prefetch::promise_not_closed());
  if (!queue_.empty() || !active_.empty() || !in_flight_.empty()) {
    return fail(prefetch::promise_active_requests());
  }
  // Set before the terminal failure is returned, so the runtime is finished either way and a
  // second call reports that instead of the failure.
  finished_ = true;
  demands_.clear();
  tickets_.clear();
  completed_.clear();
  if (std::optional<TessoraDbRuntimeError> failure = std::exchange(terminal_, std::nullopt)) {
    return fail(std::move(*failure));
  }
  return {};
}

}  // namespace tessoradb::runtime
