// `NativePrefetchRuntime`: the prefetch coordinator of one SQLite
// connection of a sparse session, run behind one coordination lock, with a
// pool of named worker threads ("tessoradb_runtime-prefetch-{n}") that read
// the dispatched pieces from the bucket, time them and report them back.
// It also carries the two waits of prefetch: a foreground demand blocks
// until a worker has fetched its page, and a finished background wave is
// sealed and handed to the session's installer, whose verdict and report
// come back to the coordinator.
//
// Lifecycle:
//   Open --terminal failure--> Failed (guarded operations fail with a copy
//        of the first failure; workers and installs go on)
//   Open/Failed --close--> Closed (guarded operations fail with the
//        terminal failure, else contract_violation; waiting demands wake and
//        fail; late results and install callbacks are dropped), and the pool
//        is shut down: queued transfers are still read and completed, then
//        every worker is joined in start order.
// Close always shuts the pool down and joins, even when the coordination
// lock was found poisoned; its result then reports the poisoning.
//
// Guarded operations (`begin_statement`, `end_statement`, `bind_generation`,
// `fail_resolution`, `observe_success`, `enter_foreground`,
// `leave_foreground`, `apply_demand_install`, `demand`) check the lock's
// poisoning, then the terminal failure, then closed. A coordinator failure
// is returned unchanged and leaves the runtime usable; a failure to queue
// transfers becomes the terminal failure. Nothing queues transfers, reads
// the bucket or calls the installer while holding the coordination lock.
//
// Threads: every operation may be called from any thread, concurrently.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "runtime/branch/branch_access_operations.hpp"
#include "runtime/domain/bytes.hpp"
#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/domain/pinned_revision_read.hpp"
#include "runtime/prefetch/prefetch_install.hpp"
#include "runtime/prefetch/prefetch_options.hpp"
#include "runtime/prefetch/prefetch_runtime.hpp"
#include "runtime/prefetch/statement_hint.hpp"
#include "runtime/remote/concurrency_policy.hpp"
#include "runtime/remote/remote_reader.hpp"

namespace tessoradb::runtime {

// Called once with the outcome of one installation.
using PrefetchInstallCallback = std::move_only_function<void(Result<PrefetchInstallReport>)>;

// Where sealed background batches go to be installed into the branch by its
// owner. `submit` returns at once: a failure means the batch will not be
// installed and the callback will never run; success means the callback runs
// exactly once later, on some other thread, with the installation's result.
// A submitter must not call the callback from inside `submit`.
class PrefetchInstallSubmitter {
 public:
  virtual ~PrefetchInstallSubmitter() = default;
  virtual Result<void> submit(SharedPrefetchInstallBatch batch,
                              PrefetchInstallCallback callback) = 0;
};

namespace prefetch_native {
class Shared;
class Pool;
}  // namespace prefetch_native

class NativePrefetchRuntime {
 public:
  // Builds the coordinator from `options` and starts as many workers as its
  // concurrency limit (at least one). The bucket and sealing key are copied
  // from `reader`; `runtime_id` stamps every install generation. Fails with
  // the coordinator's failure, or unavailable when the first worker cannot
  // start (nothing is left running then).
  static Result<NativePrefetchRuntime> with_installer(
      const RemoteReader& reader, PrefetchOptions options, std::uint64_t runtime_id,
      std::shared_ptr<PrefetchInstallSubmitter> installer);
  // The same with the clock that times each transfer.
  static Result<NativePrefetchRuntime> with_clock(
      const RemoteReader& reader, PrefetchOptions options, std::uint64_t runtime_id,
      std::shared_ptr<PrefetchInstallSubmitter> installer,
      std::shared_ptr<const MonotonicClock> clock);

  NativePrefetchRuntime(NativePrefetchRuntime&&) noexcept;
  NativePrefetchRuntime& operator=(NativePrefetchRuntime&&) = delete;
  NativePrefetchRuntime(const NativePrefetchRuntime&) = delete;
  NativePrefetchRuntime& operator=(const NativePrefetchRuntime&) = delete;
  // Closes (joining every worker) and drops the result.
  ~NativePrefetchRuntime();

  std::uint64_t runtime_id() const noexcept;

  // --- Guarded operations
  Result<void> begin_statement(StatementHint hint) const;
  // `residency_stamp` is the stamp the branch gave `residency` (0 for none).
  Result<void> end_statement(std::optional<ResidentBase> residency,
                             std::uint64_t residency_stamp = 0) const;
  Result<void> bind_generation(PinnedRevisionRead pinned, std::set<Digest> resident,
                               std::uint64_t local_budget) const;
  Result<void> fail_resolution() const;
  // A demanded page was read successfully: feeds the selection policies.
  Result<void> observe_success(std::uint64_t page_index) const;
  Result<void> enter_foreground() const;
  Result<void> leave_foreground() const;
  // `foreground_exit_deferred`: leaving the foreground was put off while
  // this demand install was pending; it is left now.
  Result<void> apply_demand_install(PrefetchInstallReport report,
                                    bool foreground_exit_deferred) const;
  // The page's verified bytes, fetched by a worker (or served from what
  // prefetch already holds). Waits without a time limit: it ends with the
  // page, the read's failure (an absent piece classified by `reader`), a
  // terminal failure, close, or a poisoned lock.
  Result<Bytes> demand(RemoteReader& reader, std::uint64_t page_index,
                       const Digest& digest) const;

  // --- Unguarded (they answer after close and after a terminal failure;
  // only a poisoned lock fails them)
  // Stops background prefetch after a failed demand install; nothing once
  // closed.
  Result<void> fail_demand_install() const;
  // The generation a demand batch sealed now must carry; none once closed
  // or while nothing is bound.
  Result<std::optional<PrefetchInstallGeneration>> install_generation() const;
  // A pinned read is bound and holds `digest` at `page_index`.
  Result<bool> pinned_holds(std::uint64_t page_index, const Digest& digest) const;
  Result<PrefetchStatus> status() const;
  // The coordinator's `residency_stamp`.
  Result<std::uint64_t> residency_stamp() const;
  // Idempotent; see the lifecycle above. A second close joins nothing.
  Result<void> close() const;
  // Makes `error` the terminal failure unless one is already recorded:
  // every guarded operation fails with it from now on (for a failure that
  // must not be the result of the call that met it).
  void record_terminal_failure(TessoraDbRuntimeError error) const;

  // Test seam: leaves the coordination lock poisoned, as a holder left by
  // an exception would.
  void poison_coordination_lock_for_testing() const;

 private:
  NativePrefetchRuntime(std::shared_ptr<prefetch_native::Shared> shared,
                        std::shared_ptr<prefetch_native::Pool> pool);
  // The result of the dispatched demand `token`, once a worker delivered it;
  // `speculated`: the demand joined a request prefetch had made.
  Result<Bytes> await_demand(RemoteReader& reader, std::uint64_t page_index, RequestToken token,
                             const PreparedPieceRead& read, bool speculated) const;
  // A demand's page arrived: feeds the selection policies, whose read-ahead
  // waits until the statement reads on (`PrefetchCoordinator::observe_demanded_page`).
  Result<void> observe_demanded(std::uint64_t page_index, bool speculated) const;

  // Both null only in a moved-from runtime, which may only be destroyed.
  std::shared_ptr<prefetch_native::Shared> shared_;
  std::shared_ptr<prefetch_native::Pool> pool_;
};

}  // namespace tessoradb::runtime
