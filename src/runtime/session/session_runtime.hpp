// `TessoraDbSessionRuntime`: one open database session. It holds the
// database owner (the thread that alone touches the session's branch), the
// admission gate, the registry of the connections opened for it, the WAL
// state its WAL-profile connections share and the remote-reader template new
// connections start from.
//
// Generic over the state a connection owner keeps, so that the session can
// be built and tested before its connections exist.
//
// It also keeps the held publication: the outcome of a publication the
// bucket accepted whose application to the branch had to wait because the
// local synchronisation bracket (local_sync_bracket.hpp) failed. The next
// bracket, or the close, applies it.
//
// Any thread that is not one of the session's owner threads may call it.
// Locks, never two at a time: the close lock (closes run one after another),
// the registry lock (and inside it a connection's owner slot), the template
// lock, the held-publication lock. `close` takes them in turn under the
// admission barrier. None is held while an owner is waited for.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "runtime/branch/branch_access.hpp"
#include "runtime/branch/branch_catalogue.hpp"
#include "runtime/branch/publication_apply.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/owner/connection_owner.hpp"
#include "runtime/owner/owned_state.hpp"
#include "runtime/platform/growable_buffer.hpp"
#include "runtime/platform/poisonable_mutex.hpp"
#include "runtime/platform/thread_identity.hpp"
#include "runtime/session/analytical_reader_pool.hpp"
#include "runtime/session/connection_registry.hpp"
#include "runtime/session/session_errors.hpp"
#include "runtime/session/session_spawn.hpp"
#include "runtime/storage/deferred_store_flushes.hpp"
#include "runtime/storage/flush_tickets.hpp"
#include "runtime/sync/publication_outcome.hpp"

namespace tessoradb::runtime {

template <ClosableOwnedState Connection>
class TessoraDbSessionRuntime {
 public:
  using ConnectionOwner = ConnectionOwnerInner<Connection>;

  // Opens a session over a local directory, bound to a bucket when
  // `sparse` is given; the refusals are those of `spawn_captured`
  // (session_spawn.hpp), relative names resolved against the process's
  // current directory.
  static Result<std::shared_ptr<TessoraDbSessionRuntime>> open(
      DirectoryStoreOpener opener, const SqliteConfig& config, SqliteEngineProfile profile,
      std::optional<SparseBinding> sparse = std::nullopt) {
    auto spawned = spawn_captured(std::move(opener), config, profile, *platform::FileSystem::os(),
                                  std::move(sparse));
    if (!spawned) return std::unexpected(std::move(spawned.error()));
    return std::make_shared<TessoraDbSessionRuntime>(std::move(*spawned));
  }

  explicit TessoraDbSessionRuntime(SpawnedSession spawned)
      : shared_(std::move(spawned)),
        branch_(BranchAccess::shared(shared_.branch_owner.client())),
        remote_reader_template_(std::exchange(shared_.remote_reader, std::nullopt)) {}
  TessoraDbSessionRuntime(const TessoraDbSessionRuntime&) = delete;
  TessoraDbSessionRuntime& operator=(const TessoraDbSessionRuntime&) = delete;

  // Dropping the session closes it; the result is dropped.
  ~TessoraDbSessionRuntime() { (void)close(); }

  // The branch status as the session reports it: replay items still missing from the outbox count
  // as pending commits. `owner::recursive_entry` on the database owner's thread; `owner::closed`
  // after `close`.
  Result<BranchStatus> status() const { return branch_catalogue::session_branch_status(branch_); }

  // The connections opened by connect that are still open; dead and closed
  // entries are removed on the way. `session::registry_poisoned`.
  Result<std::uint64_t> connection_count() {
    auto guard = registry_mutex_.lock();
    if (guard.poisoned()) return std::unexpected(session::registry_poisoned());
    return registry_.prune_and_count();
  }

  // The connections still open, analytical readers included, in
  // registration order; dead and closed entries are removed on the way.
  // `session::registry_poisoned`;
  // `session::session_closed` once `close` took the
  // registry. The registry lock is released before this returns.
  Result<std::vector<std::shared_ptr<ConnectionOwner>>> live_connections() {
    auto guard = registry_mutex_.lock();
    if (guard.poisoned()) return std::unexpected(session::registry_poisoned());
    if (registry_.closed()) return std::unexpected(session::session_closed());
    return registry_.prune_and_collect();
  }

  // Keeps `published` to be applied later when nothing is held yet, unless
  // this is an exact-revision session (which never changes its branch). An
  // outcome already held stays: it belongs to the prefix still frozen, which
  // any other outcome must follow. A poisoned lock is read through: the slot
  // is a single value, never left half written.
  void hold_publication(const PublishedSync& published) {
    if (shared_.exact_revision) return;
    auto guard = held_mutex_.lock();
    if (!held_publication_) held_publication_ = published;
  }

  // Whether a publication is held (also when its lock is poisoned, which
  // the bracket that would take it reports), without copying it.
  bool holds_publication() {
    auto guard = held_mutex_.lock();
    return guard.poisoned() || held_publication_.has_value();
  }

  // A copy of the held publication, none when the slot is empty.
  std::optional<PublishedSync> held_publication() {
    auto guard = held_mutex_.lock();
    return held_publication_;
  }

  // Takes the held publication out and applies it to the branch with one job on the database owner:
  // the outcome applied, none when nothing was held. Callers tell from the outcome whether it was
  // the one they were about to apply, since another bracket may have replaced or consumed the one
  // they saw before. Taken means gone: on failure it is not put back. Takes neither the barrier nor
  // the registry; only for a caller holding the bracket, and for `close`. Failures:
  // `session::held_publication_poisoned`; `owner::recursive_entry` on the database owner's thread;
  // `owner::closed`; the application's own (`publication::apply`).
  // Given `flush`, the application's groups are written without waiting for
  // their flush, whose ticket goes there: the caller waits for it once it
  // let go of what the session's calls need.
  Result<std::optional<PublishedSync>> record_held_publication_unchecked(
      FlushTicket* flush = nullptr) {
    std::optional<PublishedSync> taken;
    {
      auto guard = held_mutex_.lock();
      if (guard.poisoned()) return std::unexpected(session::held_publication_poisoned());
      taken = std::exchange(held_publication_, std::nullopt);
    }
    if (!taken) return std::nullopt;
    auto applied =
        shared_.branch_owner.client().call([published = *taken, flush](LocalBranch& branch) {
          if (flush == nullptr) return publication::apply(branch, published);
          const DeferredStoreFlushes deferring;
          auto recorded = publication::apply(branch, published);
          *flush = branch.flush_ticket();
          return recorded;
        });
    if (!applied) return std::unexpected(std::move(applied.error()));
    return taken;
  }

  // Enters a new connection in the registry. `session::session_closed` once
  // `close` has begun closing connections; the registry's exhausted ids and
  // the poisoned registry as for `connection_count`. On failure the caller
  // still holds the connection and must close it.
  Result<std::uint64_t> register_connection(const std::shared_ptr<ConnectionOwner>& owner,
                                            bool analytical) {
    auto guard = registry_mutex_.lock();
    if (guard.poisoned()) return std::unexpected(session::registry_poisoned());
    if (registry_.closed()) return std::unexpected(session::session_closed());
    return registry_.register_connection(owner, analytical);
  }

  // Opens a connection the way connect does, one at a time: passes the
  // gate (its error), holds the registry lock while `start` runs
  // (`session::registry_poisoned`;
  // `session::session_closed` once `close` took the
  // registry), registers what `start` returned and hands it back. On any
  // failure nothing stays registered and a started connection is dropped,
  // which closes it. The registry lock is released before the permit.
  // `start(beside)` returns Result<Handle>, where `Handle::owner()` names the
  // connection's `ConnectionOwner`.
  //
  // With `may_open_beside`, for a connection that can be opened as a read
  // (attaching runs nothing that writes), the gate is passed as a read: while
  // a rebase replays apart from the session's connections
  // (`let_connections_open_beside`) the connection is opened past the step's
  // barrier, `beside` true, and must then only attach: no initializer, no
  // bootstrap, no replay resumed. It reads the image before the rebase until
  // the step's switch, which brings it over with the others. At any other
  // time it passes the gate as an ordinary call.
  template <class Start>
  auto open_registered(Start start, bool may_open_beside = false) -> decltype(start(false)) {
    std::optional<SessionCallPermit> permit;
    if (may_open_beside) {
      auto passing = shared_.admission->enter_passing_barrier();
      if (!passing) return std::unexpected(std::move(passing.error()));
      // Only a rebase sets the mark; it clears it once no read is past its
      // barrier before its switch (a connection let in here is one the
      // switch finds), or when it returns before any switch, the image
      // unchanged.
      if (!passing->passed_barrier() || open_beside_.load(std::memory_order_acquire)) {
        permit.emplace(std::move(*passing));
      }
    }
    if (!permit) {
      auto entered = shared_.admission->enter();
      if (!entered) return std::unexpected(std::move(entered.error()));
      permit.emplace(std::move(*entered));
    }
    auto guard = registry_mutex_.lock();
    if (guard.poisoned()) return std::unexpected(session::registry_poisoned());
    if (registry_.closed()) return std::unexpected(session::session_closed());
    auto handle = start(permit->passed_barrier());
    if (!handle) return handle;
    auto registered = registry_.register_connection(handle->owner(), false);
    if (!registered) return std::unexpected(std::move(registered.error()));
    return handle;
  }

  // Set by a rebase from the moment it holds a barrier that lets reads
  // pass; cleared once it stopped reads passing, before its switch
  // collects the connections again (`open_registered`).
  void let_connections_open_beside(bool open) noexcept {
    open_beside_.store(open, std::memory_order_release);
  }

  // Whether the session can still register `additional` connections:
  // `session::registry_poisoned`,
  // `session::session_closed` once `close` took the registry,
  // internal_failure when their ids would run past the end.
  Result<void> check_registry(std::uint64_t additional) {
    auto guard = registry_mutex_.lock();
    if (guard.poisoned()) return std::unexpected(session::registry_poisoned());
    if (registry_.closed()) return std::unexpected(session::session_closed());
    return registry_.require_ids_for(additional);
  }

  // A copy of the remote-reader template (none for a local session).
  // `session::template_poisoned`.
  Result<std::optional<RemoteReader>> copy_remote_reader_template() {
    auto guard = template_mutex_.lock();
    if (guard.poisoned()) return std::unexpected(session::template_poisoned());
    return remote_reader_template_;
  }

  // The database owner's thread, once it has started; none before.
  std::optional<platform::ThreadIdentity> branch_thread_id() const {
    return shared_.branch_owner.client().queue()->owner_thread();
  }

  // Poisons the template's lock as a copy that failed under it would: every
  // later template call fails. Lets a test reach the template's failures.
  void poison_remote_reader_template_for_testing() {
    try {
      auto guard = template_mutex_.lock();
      throw std::runtime_error("remote-reader template poisoned for testing");
    } catch (const std::runtime_error&) {
    }
  }

  // Replaces the reader new connections receive; no reader changes nothing.
  // Connections already open keep theirs. `session::template_poisoned` (the reader is dropped).
  Result<void> install_remote_reader_template(std::optional<RemoteReader> reader) {
    if (!reader) return {};
    auto guard = template_mutex_.lock();
    if (guard.poisoned()) return std::unexpected(session::template_poisoned());
    remote_reader_template_ = std::move(reader);
    return {};
  }
  Result<bool> has_remote_reader_template() {
    auto guard = template_mutex_.lock();
    if (guard.poisoned()) return std::unexpected(session::template_poisoned());
    return remote_reader_template_.has_value();
  }

  // Closes the session: waits until no call is running, refuses every later
  // call, closes each registered connection in registration order, applies
  // the held publication (its failure dropped), then shuts the database
  // owner down with the branch's close, so the directory
  // is free when `close` returns. Every step runs even after an earlier one
  // failed; the first failure is returned. A second close succeeds without
  // doing anything, after waiting for a close still running on another
  // thread to finish. `owner::recursive_entry` on one of the session's owner threads.
  Result<void> close() {
    // Before the close lock: a close running on another thread may be
    // waiting for the very call this owner thread serves.
    if (auto refused = shared_.admission->refuse_own_owner(); !refused) return refused;
    const std::lock_guard closing(close_mutex_);
    auto barrier = shared_.admission->begin_barrier();
    if (!barrier) {
      if (shared_.admission->snapshot().closed) return {};
      return std::unexpected(std::move(barrier.error()));
    }
    barrier->mark_session_closed();
    // Marked closed first: a snapshot closing meanwhile closes its readers
    // rather than pooling them.
    std::vector<AnalyticalReader> idle_readers = shared_.analytical_readers->close();

    std::optional<TessoraDbRuntimeError> first_failure;
    auto retain = [&](Result<void> step) {
      if (!step && !first_failure) first_failure = std::move(step.error());
    };
    std::vector<std::shared_ptr<ConnectionOwner>> live;
    {
      auto guard = registry_mutex_.lock();
      // A poisoned registry is still a well-formed map: its connections are
      // closed all the same, and the database owner after them.
      if (guard.poisoned()) retain(std::unexpected(session::registry_poisoned()));
      if (auto taken = registry_.close()) live = std::move(*taken);
    }
    for (const auto& connection : live) retain(connection->close_unchecked());
    live.clear();
    retain(close_analytical_readers(std::move(idle_readers)));
    (void)record_held_publication_unchecked();
    retain(shared_.branch_owner.inner()->close());
    // Memory kept for the next log to grow into is only a speed-up: a host
    // that closes a database gets it back now rather than when another log
    // happens to look at the keep.
    platform::GrowableBuffer::give_back_released();
    barrier->release();
    if (first_failure) return std::unexpected(std::move(*first_failure));
    return {};
  }

  // How long a local synchronisation step waits for transactions open on
  // the session's connections to end (`begin_local_operation_with_publication`)
  // before it refuses as it does at zero, the default. The interface sets
  // the host's busy timeout for the steps of a pull or a resolution and
  // gives it back afterwards.
  std::chrono::milliseconds transaction_patience() const noexcept {
    return std::chrono::milliseconds(transaction_patience_ms_.load(std::memory_order_acquire));
  }
  void set_transaction_patience(std::chrono::milliseconds patience) noexcept {
    const std::int64_t milliseconds = std::max<std::int64_t>(patience.count(), 0);
    transaction_patience_ms_.store(static_cast<std::uint64_t>(milliseconds),
                                   std::memory_order_release);
  }

  const SqliteConfig& config() const noexcept { return shared_.config; }
  bool wal_profile() const noexcept { return shared_.wal_profile; }
  bool exact_revision() const noexcept { return shared_.exact_revision; }
  const std::shared_ptr<WalDatabase>& wal_database() const noexcept { return shared_.wal_database; }
  const std::shared_ptr<WalIndexCoordinator>& wal_index() const noexcept {
    return shared_.wal_index;
  }
  const std::shared_ptr<SessionAdmission>& admission() const noexcept { return shared_.admission; }
  const std::shared_ptr<AnalyticalReaderPool>& analytical_readers() const noexcept {
    return shared_.analytical_readers;
  }
  const std::shared_ptr<PoisonableMutex>& materialization_lock() const noexcept {
    return shared_.materialization_lock;
  }
  const std::shared_ptr<InitializationCommit>& initialization_commit() const noexcept {
    return shared_.initialization_commit;
  }
  const BranchOwnerClient<LocalBranch>& branch_client() const noexcept {
    return shared_.branch_owner.client();
  }

 private:
  SpawnedSession shared_;
  BranchAccess branch_;
  // Closes run one at a time, so a close that finds another running returns
  // only once the directory is free.
  std::mutex close_mutex_;
  PoisonableMutex registry_mutex_;
  SessionConnectionRegistry<Connection> registry_;
  PoisonableMutex template_mutex_;
  std::optional<RemoteReader> remote_reader_template_;
  PoisonableMutex held_mutex_;
  // Filled only by a failed bracket; emptied by applying it.
  std::optional<PublishedSync> held_publication_;
  std::atomic<std::uint64_t> transaction_patience_ms_{0};
  std::atomic<bool> open_beside_{false};
};

}  // namespace tessoradb::runtime
