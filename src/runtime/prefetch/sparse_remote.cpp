/*
 * Serves page reads for a sparse connection, through a bound prefetch generation when it holds the
 * page and straight from the bucket otherwise. A fetch first pins the base revision and checks the
 * branch's list, then tries the demand buffer, the runtime and finally a direct read. Pages
 * obtained from the runtime collect in the buffer until an installation is requested, and that
 * pending installation can also postpone leaving the foreground. Binding ties the pin, the
 * verified list and the runtime's generation together, so a changed base needs a rebind before
 * prefetch can serve it.
 */
#include "runtime/prefetch/sparse_remote.hpp"

#include <algorithm>
#include <utility>

#include "runtime/branch/branch_catalogue.hpp"
#include "runtime/domain/page_size.hpp"
#include "runtime/prefetch/prefetch_errors.hpp"

namespace tessoradb::runtime {
namespace {

// Length and order both count: the same digests in another order do not match, because a digest's
// position is its page index.
bool same_pieces(const std::vector<Digest>& manifest, std::span<const Digest> pinned) {
  return std::ranges::equal(manifest, pinned);
}

}  // namespace

SparseRemote::SparseRemote(RemoteReader reader, std::unique_ptr<NativePrefetchRuntime> runtime,
                           PrefetchDemandBuffer demand,
                           std::shared_ptr<PrefetchDemandInstallSubmitter> demand_submitter)
    : reader_(std::move(reader)),
      runtime_(std::move(runtime)),
      demand_(std::move(demand)),
      demand_submitter_(std::move(demand_submitter)) {}

Result<std::shared_ptr<SparseRemote>> SparseRemote::with_prefetch_state(
    RemoteReader reader, const SparseBranchState& state, PrefetchOptions options,
    std::uint64_t runtime_id, std::shared_ptr<PrefetchInstallSubmitter> install_submitter,
    std::shared_ptr<PrefetchDemandInstallSubmitter> demand_install_submitter,
    bool enter_foreground) {
  // Computed before `options` is moved into the runtime below. The division rounds down: a budget
  // of two and a half pages allows two, and one below a single page gives zero, which the buffer's
  // creation refuses.
  const std::uint64_t capacity =
      std::min<std::uint64_t>(options.pending_page_maximum(),
                              options.memory_budget_bytes() / kPageBytes);
  // `reader` is passed unmoved here because the remote itself takes it over further down.
  auto runtime = NativePrefetchRuntime::with_installer(reader, std::move(options), runtime_id,
                                                       std::move(install_submitter));
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  auto held = std::make_unique<NativePrefetchRuntime>(std::move(*runtime));
  if (enter_foreground) {
    if (auto entered = held->enter_foreground(); !entered) {
      return std::unexpected(std::move(entered.error()));
    }
  }
  auto demand = PrefetchDemandBuffer::create(capacity);
  if (!demand) return std::unexpected(std::move(demand.error()));
  // Not make_shared: the constructor is private.
  std::shared_ptr<SparseRemote> remote(new SparseRemote(
      std::move(reader), std::move(held), std::move(*demand), std::move(demand_install_submitter)));
  // Binding comes last because it needs the finished object; on failure the only owner goes out of
  // scope and the runtime is destroyed with it.
  if (auto bound = remote->bind_prefetch(state); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  return remote;
}

Result<void> SparseRemote::pin_and_verify(const Digest& revision, const FrozenManifest& manifest) {
  // The old pin is replaced only after the new one succeeds, so a failed pin leaves the previous
  // pin and its verified list still matching each other. Once the pin changes, the list must be
  // compared again.
  if (!pinned_ || pinned_->revision() != revision) {
    auto pinned = reader_.pin_revision_read(revision);
    if (!pinned) return std::unexpected(std::move(pinned.error()));
    pinned_ = std::move(*pinned);
    verified_manifest_.reset();
  }
  // The null test matters: after a new pin `verified_manifest_` is null, and a null `manifest`
  // would otherwise equal it and pass without any comparison.
  if (manifest && manifest == verified_manifest_) return {};
  if (!manifest || !same_pieces(*manifest, pinned_->piece_digests())) {
    return std::unexpected(prefetch::base_manifest_disagrees());
  }
  verified_manifest_ = manifest;
  return {};
}

Result<FetchedPage> SparseRemote::fetch(const Digest& revision, const FrozenManifest& manifest,
                                        std::uint64_t index, const Digest& digest) {
  if (auto verified = pin_and_verify(revision, manifest); !verified) {
    return std::unexpected(std::move(verified.error()));
  }
  // An empty answer from the bound path falls through to the direct read, while an error ends the
  // fetch. The flag in the result tells the caller whether the page awaits a batch installation or
  // is the caller's to cache.
  if (prefetch_bound_ && runtime_) {
    auto bound = fetch_bound(index, digest);
    if (!bound) return std::unexpected(std::move(bound.error()));
    if (*bound) return FetchedPage{std::move(**bound), true};
  }
  auto page = fetch_direct(index, digest);
  if (!page) return std::unexpected(std::move(page.error()));
  return FetchedPage{std::move(*page), false};
}

// Looks in the buffer before demanding from the runtime, so a page read twice before its
// installation is demanded once. Buffer entries are looked up by generation, index and digest
// together.
Result<std::optional<Bytes>> SparseRemote::fetch_bound(std::uint64_t index, const Digest& digest) {
  auto generation = runtime_->install_generation();
  if (!generation) return std::unexpected(std::move(generation.error()));
  if (!*generation) return std::unexpected(prefetch::bound_demand_without_generation());
  auto holds = runtime_->pinned_holds(index, digest);
  if (!holds) return std::unexpected(std::move(holds.error()));
  if (!*holds) return std::nullopt;

  if (auto buffered = demand_->get(**generation, index, digest)) return std::move(*buffered);
  auto bytes = runtime_->demand(reader_, index, digest);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // The bytes are offered to the buffer before being moved out to the caller. A page the buffer
  // does not accept is still returned; it just triggers no installation request.
  auto accepted = demand_->accept(**generation, index, digest, *bytes);
  if (!accepted) return std::unexpected(std::move(accepted.error()));
  if (*accepted && demand_submitter_ && !demand_->install_requested) {
    // A refused request is not the read's failure: the pages stay buffered
    // and the next buffered page asks again.
    if (demand_submitter_->submit()) demand_->install_requested = true;
  }
  return std::move(*bytes);
}

Result<Bytes> SparseRemote::fetch_direct(std::uint64_t index, const Digest& digest) {
  auto read = reader_.prepare_piece_read(*pinned_, index, digest);
  if (!read) return std::unexpected(std::move(read.error()));
  auto page = reader_.fetch_prepared_piece(*read);
  // Only an absent piece is reclassified; any other failure is returned as the reader gave it.
  if (!page && page.error().kind() == ErrorKind::Missing) {
    return std::unexpected(reader_.raise_missing_piece(*read, std::move(page.error())));
  }
  return page;
}

// Members are assigned only after the runtime has accepted the generation, so a failure on the way
// never marks prefetch as bound.
Result<void> SparseRemote::bind_prefetch(const SparseBranchState& state) {
  // Direct reads pin lazily, at their first fetch.
  if (!runtime_ || !state.base_revision) return {};
  auto pinned = reader_.pin_revision_read(*state.base_revision);
  if (!pinned) {
    const ErrorKind kind = pinned.error().kind();
    if (kind == ErrorKind::Unavailable || kind == ErrorKind::HistoryRetired) {
      // Prefetch stays unbound; every page is read directly meanwhile.
      return runtime_->fail_resolution();
    }
    return std::unexpected(std::move(pinned.error()));
  }
  if (!state.base_manifest || !same_pieces(*state.base_manifest, pinned->piece_digests())) {
    return std::unexpected(prefetch::base_manifest_disagrees());
  }
  // `pinned` is handed over unmoved because it becomes `pinned_` just below, which spares the
  // first fetch of this base a second pin.
  if (auto bound = runtime_->bind_generation(*pinned, state.resident_pieces, state.local_budget);
      !bound) {
    return bound;
  }
  pinned_ = std::move(*pinned);
  verified_manifest_ = state.base_manifest;
  published_residency_stamp_ = state.published_residency_stamp;
  prefetch_bound_ = true;
  return {};
}

// The branch state is read before anything is cleared, so failing to read it leaves the current
// binding in place. Buffered pages are dropped because they were gathered under the previous
// binding.
Result<void> SparseRemote::rebind_access(const BranchAccess& access) {
  auto state = branch_catalogue::sparse_branch_state(access);
  if (!state) return std::unexpected(std::move(state.error()));
  pinned_.reset();
  verified_manifest_.reset();
  prefetch_bound_ = false;
  if (demand_) demand_->invalidate();
  return bind_prefetch(*state);
}

Result<void> SparseRemote::end_statement_access(const BranchAccess& access,
                                                bool refresh_residency) {
  std::optional<ResidentBase> residency;
  std::uint64_t stamp = 0;
  // `prefetch_bound_` implies a runtime, since binding returns early without one; that is why
  // `runtime_` is used here before its null check.
  if (refresh_residency && prefetch_bound_) {
    // The residency changes far less often than statements write (a commit
    // adds pieces of its own, seldom the base's): when the runtime already
    // holds the branch's current one, the branch sends nothing. A poisoned
    // lock here is the end of statement's to report.
    std::uint64_t known = 0;
    if (auto held = runtime_->residency_stamp()) known = *held;
    // The branch publishes its stamp after every change: when that is the
    // one the runtime holds, the answer is known without a job on the
    // branch's thread. Any other value (0 included) asks the branch.
    const bool unchanged = known != 0 && published_residency_stamp_ &&
                           published_residency_stamp_->load(std::memory_order_acquire) == known;
    // With 7 held by the runtime and 7 published, the branch is not asked; with 7 and 8 it is, and
    // its answer may still be empty. An empty residency then goes to the runtime with stamp 0.
    if (!unchanged) {
      auto read = branch_catalogue::resident_base(access, known);
      if (!read) return std::unexpected(std::move(read.error()));
      if (*read) {
        residency = std::move((*read)->base);
        stamp = (*read)->stamp;
      }
    }
  }
  if (!runtime_) return {};
  return runtime_->end_statement(std::move(residency), stamp);
}

Result<void> SparseRemote::begin_statement(StatementHint hint) {
  if (!runtime_) return {};
  return runtime_->begin_statement(std::move(hint));
}

Result<void> SparseRemote::enter_foreground() {
  if (!runtime_) return {};
  return runtime_->enter_foreground();
}

Result<void> SparseRemote::leave_foreground() {
  if (!runtime_) return {};
  if (testing_hooks::prefetch_leave_foreground != nullptr) {
    if (auto injected = testing_hooks::prefetch_leave_foreground(); !injected) return injected;
  }
  // Returns success although the runtime is still in the foreground; the flag set here makes the
  // later installation report carry the exit.
  if (demand_ && demand_->install_requested && demand_->size() > 0) {
    demand_->foreground_exit_deferred = true;
    return {};
  }
  return runtime_->leave_foreground();
}

// Unbinding happens before the runtime is closed, so later reads go direct even when that close
// reports a failure.
Result<void> SparseRemote::close() {
  if (demand_) demand_->invalidate();
  // Reads after this one (SQLite's own, while it closes) go to the bucket.
  prefetch_bound_ = false;
  if (!runtime_) return {};
  return runtime_->close();
}

void SparseRemote::defer_failure(TessoraDbRuntimeError error) {
  if (runtime_) runtime_->record_terminal_failure(std::move(error));
}

Result<void> SparseRemote::fail_demand_install() {
  if (demand_) demand_->invalidate();
  if (!runtime_) return {};
  return runtime_->fail_demand_install();
}

Result<std::optional<SharedPrefetchInstallBatch>> SparseRemote::take_demand_batch() {
  if (!demand_) return std::nullopt;
  return demand_->take_batch();
}

Result<std::optional<PrefetchInstallGeneration>> SparseRemote::install_generation() {
  if (!runtime_) return std::nullopt;
  return runtime_->install_generation();
}

// The flag is read and cleared in one step, so one postponed exit is passed on with one report; a
// second report without a new postponement passes false.
Result<void> SparseRemote::apply_demand_install(PrefetchInstallReport report) {
  const bool deferred = demand_ && std::exchange(demand_->foreground_exit_deferred, false);
  if (!runtime_) return {};
  return runtime_->apply_demand_install(std::move(report), deferred);
}

// An empty value means there is no runtime, which callers can tell apart from a runtime that
// failed to report.
Result<std::optional<PrefetchStatus>> SparseRemote::status() {
  if (!runtime_) return std::nullopt;
  auto status = runtime_->status();
  if (!status) return std::unexpected(std::move(status.error()));
  return std::optional<PrefetchStatus>(std::move(*status));
}

}  // namespace tessoradb::runtime
