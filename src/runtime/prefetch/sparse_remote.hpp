// `SparseRemote`: the remote side of one sparse connection. Pages its
// branch does not hold are read from the branch's base revision in the
// bucket, through the session's `RemoteReader`, pinned once per base.
//
// Every fetch checks the branch's base list against the pinned revision's
// authenticated one: a branch whose base disagrees with the bucket is never
// served from it. The check is paid once per (pinned revision, list) pair:
// the branch shares its base list immutably, so a fetch against the list
// already verified compares identities, not every digest (the pair is
// forgotten by `rebind_access`).
//
// With prefetch (a session opened with prefetch options) the remote also
// holds the connection's native prefetch runtime and a demand buffer: a page
// of the bound generation is demanded from the runtime and kept in the
// buffer until the connection's owner installs the buffered pages as one
// batch, which the remote asks for (once at a time) through the demand
// install submitter. Prefetch is bound per base: a base whose revision
// cannot be resolved (bucket unavailable, revision retired) leaves it
// unbound, and every page is then read directly.
//
// Used on the connection owner's thread only; the branch is reached through
// the capture's `BranchAccess`.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "runtime/branch/branch_access.hpp"
#include "runtime/branch/manifest.hpp"
#include "runtime/branch/sparse_branch_state.hpp"
#include "runtime/domain/bytes.hpp"
#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/domain/pinned_revision_read.hpp"
#include "runtime/prefetch/prefetch_demand.hpp"
#include "runtime/prefetch/prefetch_install.hpp"
#include "runtime/prefetch/prefetch_native.hpp"
#include "runtime/prefetch/prefetch_options.hpp"
#include "runtime/prefetch/prefetch_runtime.hpp"
#include "runtime/prefetch/statement_hint.hpp"
#include "runtime/remote/remote_reader.hpp"

namespace tessoradb::runtime {

// One page's bytes and where they came from: the prefetch path (installed
// later, as a batch) or the bucket directly (the caller caches them).
struct FetchedPage {
  Bytes bytes;
  bool via_prefetch = false;
};

// Asks the connection's owner to install, later and on its own thread, the
// pages the demand buffer holds.
class PrefetchDemandInstallSubmitter {
 public:
  virtual ~PrefetchDemandInstallSubmitter() = default;
  virtual Result<void> submit() = 0;
};

class SparseRemote {
 public:
  // Direct reads only: nothing pinned, no prefetch.
  explicit SparseRemote(RemoteReader reader) : reader_(std::move(reader)) {}

  // With prefetch: the runtime (its failure to start is returned), entered
  // into the foreground when the connection starts inside a foreground
  // statement, a demand buffer of min(pending-page maximum, memory budget
  // in pages) pages (contract_violation for none), bound to the branch's base (that
  // binding's failure is returned, the runtime closed).
  static Result<std::shared_ptr<SparseRemote>> with_prefetch_state(
      RemoteReader reader, const SparseBranchState& state, PrefetchOptions options,
      std::uint64_t runtime_id, std::shared_ptr<PrefetchInstallSubmitter> install_submitter,
      std::shared_ptr<PrefetchDemandInstallSubmitter> demand_install_submitter,
      bool enter_foreground);

  SparseRemote(const SparseRemote&) = delete;
  SparseRemote& operator=(const SparseRemote&) = delete;
  ~SparseRemote() = default;

  // Page `index` of base `revision`, which must have `digest`; `manifest` is
  // the branch's base list. Pins `revision` unless it is the one pinned;
  // integrity_error when `manifest` is not the pinned revision's list. An
  // absent piece is classified by the reader (integrity_error while
  // retained, else history_retired); other failures of the reader pass
  // through.
  Result<FetchedPage> fetch(const Digest& revision, const FrozenManifest& manifest,
                            std::uint64_t index, const Digest& digest);

  // Binds prefetch to the branch's current base; without a prefetch
  // runtime, or without a base, nothing to do.
  Result<void> bind_prefetch(const SparseBranchState& state);
  // After the branch's base changed: forgets what was pinned and verified,
  // re-reads the branch and binds again.
  Result<void> rebind_access(const BranchAccess& access);
  // The end of a statement's prefetch bracket: the runtime's result, or
  // success without one.
  Result<void> end_statement_access(const BranchAccess& access, bool refresh_residency);

  // The remote reader is replaced; what was pinned stays until the next
  // rebind (the caller rebinds).
  void replace_reader(RemoteReader reader) { reader_ = std::move(reader); }
  const RemoteReader& reader() const noexcept { return reader_; }
  const std::optional<PinnedRevisionRead>& pinned_read() const noexcept { return pinned_; }
  bool prefetch_bound() const noexcept { return prefetch_bound_; }
  bool has_prefetch_runtime() const noexcept { return runtime_ != nullptr; }
  const NativePrefetchRuntime* prefetch_runtime() const noexcept { return runtime_.get(); }
  const std::optional<PrefetchDemandBuffer>& demand_buffer() const noexcept { return demand_; }

  // Forwarding from the capture and the session: each succeeds without
  // effect (or answers none) while there is no prefetch runtime.
  Result<void> begin_statement(StatementHint hint);
  Result<void> enter_foreground();
  // Put off while a demand installation was asked for and pages wait in the
  // demand buffer: the installation then leaves the foreground (see
  // `apply_demand_install`).
  Result<void> leave_foreground();
  // Drops the demand buffer's pages, closes the runtime and unbinds prefetch,
  // so that a page read afterwards (SQLite's own close reads) goes directly
  // to the bucket.
  Result<void> close();
  // A failure the current statement must not report (it committed): the
  // runtime keeps it as its terminal failure, so the next statement fails
  // with it. Without a runtime nothing could have failed, and it is dropped.
  void defer_failure(TessoraDbRuntimeError error);
  // Drops the demand buffer's pages; the runtime forgets the installation.
  Result<void> fail_demand_install();
  // The buffered demand pages as one batch for installation; none when
  // nothing is buffered.
  Result<std::optional<SharedPrefetchInstallBatch>> take_demand_batch();
  Result<std::optional<PrefetchInstallGeneration>> install_generation();
  // The installation's report, with the put-off leave of the foreground
  // (taken and cleared here) when there was one.
  Result<void> apply_demand_install(PrefetchInstallReport report);
  Result<std::optional<PrefetchStatus>> status();

 private:
  SparseRemote(RemoteReader reader, std::unique_ptr<NativePrefetchRuntime> runtime,
               PrefetchDemandBuffer demand,
               std::shared_ptr<PrefetchDemandInstallSubmitter> demand_submitter);

  // Makes `pinned_` the read of `revision` and checks `manifest` against it.
  Result<void> pin_and_verify(const Digest& revision, const FrozenManifest& manifest);
  // The page through the bound runtime; none when the bound generation does
  // not hold it.
  Result<std::optional<Bytes>> fetch_bound(std::uint64_t index, const Digest& digest);
  // The page directly from the bucket, its absence classified.
  Result<Bytes> fetch_direct(std::uint64_t index, const Digest& digest);

  RemoteReader reader_;
  // Both present exactly with prefetch.
  std::unique_ptr<NativePrefetchRuntime> runtime_;
  std::optional<PrefetchDemandBuffer> demand_;
  std::shared_ptr<PrefetchDemandInstallSubmitter> demand_submitter_;
  std::optional<PinnedRevisionRead> pinned_;
  // The branch list last found equal to `pinned_`'s; null when none was.
  FrozenManifest verified_manifest_;
  bool prefetch_bound_ = false;
  // The bound branch's published residency stamp (SparseBranchState).
  std::shared_ptr<const std::atomic<std::uint64_t>> published_residency_stamp_;
};

namespace testing_hooks {
// Runs before the runtime leaves the foreground when set: its failure is the
// leave's failure (the runtime is left as it was), its success lets the leave
// go ahead.
inline Result<void> (*prefetch_leave_foreground)() = nullptr;
}  // namespace testing_hooks

}  // namespace tessoradb::runtime
