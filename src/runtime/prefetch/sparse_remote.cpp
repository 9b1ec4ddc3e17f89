#include "runtime/prefetch/sparse_remote.hpp"

#include <algorithm>
#include <utility>

#include "runtime/branch/branch_catalogue.hpp"
#include "runtime/prefetch/prefetch_errors.hpp"

namespace tessoradb::runtime {
namespace {

bool same_pieces(const std::vector<Digest>& manifest, std::span<const Digest> pinned) {
  return std::ranges::equal(manifest, pinned);
}

}  // namespace

Result<void> SparseRemote::pin_and_verify(const Digest& revision, const FrozenManifest& manifest) {
  if (!pinned_ || pinned_->revision() != revision) {
    auto pinned = reader_.pin_revision_read(revision);
    if (!pinned) return std::unexpected(std::move(pinned.error()));
    pinned_ = std::move(*pinned);
    verified_manifest_.reset();
  }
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
  auto read = reader_.prepare_piece_read(*pinned_, index, digest);
  if (!read) return std::unexpected(std::move(read.error()));
  auto page = reader_.fetch_prepared_piece(*read);
  if (!page) {
    if (page.error().kind() == ErrorKind::Missing) {
      return std::unexpected(reader_.raise_missing_piece(*read, std::move(page.error())));
    }
    return std::unexpected(std::move(page.error()));
  }
  return FetchedPage{std::move(*page), false};
}

Result<void> SparseRemote::bind_prefetch(const SparseBranchState& state) {
  // Prefetch needs a runtime; direct reads pin lazily, at their first fetch.
  (void)state;
  return {};
}

Result<void> SparseRemote::rebind_access(const BranchAccess& access) {
  auto state = branch_catalogue::sparse_branch_state(access);
  if (!state) return std::unexpected(std::move(state.error()));
  pinned_.reset();
  verified_manifest_.reset();
  prefetch_bound_ = false;
  return bind_prefetch(*state);
}

Result<void> SparseRemote::end_statement_access(const BranchAccess& access,
                                                bool refresh_residency) {
  (void)access;
  (void)refresh_residency;
  return {};
}

Result<void> SparseRemote::begin_statement(StatementHint hint) {
  (void)hint;
  return {};
}
Result<void> SparseRemote::enter_foreground() { return {}; }
Result<void> SparseRemote::leave_foreground() { return {}; }
Result<void> SparseRemote::close() {
  prefetch_bound_ = false;
  return {};
}
Result<void> SparseRemote::fail_demand_install() { return {}; }
Result<std::optional<SharedPrefetchInstallBatch>> SparseRemote::take_demand_batch() {
  return std::nullopt;
}
Result<std::optional<PrefetchInstallGeneration>> SparseRemote::install_generation() {
  return std::nullopt;
}
Result<void> SparseRemote::apply_demand_install(PrefetchInstallReport report) {
  (void)report;
  return {};
}
Result<std::optional<PrefetchStatus>> SparseRemote::status() { return std::nullopt; }

}  // namespace tessoradb::runtime
