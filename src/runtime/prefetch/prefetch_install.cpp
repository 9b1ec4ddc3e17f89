/*
 * Fetched pages are checked against their digests and sealed with a generation into a shared
 * batch, which is then written to a branch's piece cache if it is still current. Both install
 * entry points first compare generations, the background one in full and the demand one without
 * the install sequence, then share one path that also requires the branch's base to be the batch's
 * revision. A mismatch gives a stale report and no write; otherwise the batch gives up its pages
 * and the report sorts them into cached and left out.
 */
#include "runtime/prefetch/prefetch_install.hpp"

#include <algorithm>
#include <iterator>

#include "runtime/domain/page_size.hpp"
#include "runtime/prefetch/prefetch_errors.hpp"

namespace tessoradb::runtime {

PrefetchInstallBatch::PrefetchInstallBatch(PrefetchInstallGeneration generation,
                                           std::map<std::uint64_t, Page> pages)
    : generation_(std::move(generation)), pages_(std::move(pages)) {
  // Reads the member, since the parameter of similar name has already been moved from. Map order
  // makes the indexes ascending, which the set difference at installation relies on.
  indexes_.reserve(pages_.size());
  for (const auto& [index, page] : pages_) indexes_.push_back(index);
}

Result<SharedPrefetchInstallBatch> PrefetchInstallBatch::seal(
    PrefetchInstallGeneration generation, std::vector<std::pair<PrefetchPiece, Bytes>> pieces) {
  if (pieces.empty()) return fail(prefetch::install_batch_empty());
  std::map<std::uint64_t, Page> pages;
  for (auto& [piece, bytes] : pieces) {
    if (piece.revision != generation.revision) {
      return fail(prefetch::install_piece_of_another_revision());
    }
    // The length is tested first, so bytes of the wrong size are refused without being hashed.
    if (bytes.size() != kPageBytes || Digest::of(bytes) != piece.digest) {
      return fail(prefetch::install_piece_identity_failed());
    }
    if (!pages.try_emplace(piece.index, Page{std::move(bytes), piece.digest}).second) {
      return fail(prefetch::install_batch_repeats_index());
    }
  }
  // Built mutable and only then shared as const, so the last holder may
  // legitimately take the bytes out.
  return SharedPrefetchInstallBatch(
      new PrefetchInstallBatch(std::move(generation), std::move(pages)));
}

std::optional<Bytes> PrefetchInstallBatch::page(std::uint64_t index, const Digest& digest) const {
  std::lock_guard lock(mutex_);
  auto found = pages_.find(index);
  if (found == pages_.end() || found->second.digest != digest) return std::nullopt;
  return found->second.bytes;
}

std::map<std::uint64_t, Bytes> PrefetchInstallBatch::take_pages(SharedPrefetchInstallBatch batch) {
  std::map<std::uint64_t, Bytes> taken;
  if (!batch) return taken;
  // The object was created non-const (see `seal`); the lock keeps a holder
  // that upgraded a weak reference meanwhile from reading a moved page.
  auto& owned = const_cast<PrefetchInstallBatch&>(*batch);
  // Declared after the parameter, so it unlocks before the batch, and the mutex in it, can be
  // destroyed.
  std::lock_guard lock(owned.mutex_);
  // A count of 1 is the caller's own reference; with 2 or more, another holder may still read the
  // pages, so they are copied.
  const bool last_holder = batch.use_count() == 1 && !owned.taken_;
  for (auto& [index, page] : owned.pages_) {
    taken.emplace_hint(taken.end(), index, last_holder ? std::move(page.bytes) : page.bytes);
  }
  // Emptying the map makes a later lookup return nothing instead of moved-from bytes. The index
  // list stays intact.
  if (last_holder) {
    owned.pages_.clear();
    owned.taken_ = true;
  }
  return taken;
}

namespace prefetch_install {
namespace {

Result<PrefetchInstallReport> install_current_batch(LocalBranch& branch,
                                                    SharedPrefetchInstallBatch batch) {
  PrefetchInstallGeneration generation = batch->generation();
  // Copied along with the generation because the next call consumes the batch.
  const std::vector<std::uint64_t> listed = batch->indexes();
  auto cached = branch.cache_base_pieces(PrefetchInstallBatch::take_pages(std::move(batch)), false);
  if (!cached) return std::unexpected(std::move(cached.error()));
  std::vector<std::uint64_t> left_out;
  std::vector<std::uint64_t> accepted = *cached;
  // Set difference needs both ranges sorted, so a copy is sorted and the report keeps the branch's
  // order. Listed 3, 5, 9 with 3, 9 accepted leaves out 5.
  std::sort(accepted.begin(), accepted.end());
  std::set_difference(listed.begin(), listed.end(), accepted.begin(), accepted.end(),
                      std::back_inserter(left_out));
  auto residency = branch.resident_piece_digests();
  if (!residency) return std::unexpected(std::move(residency.error()));
  const PrefetchInstallOutcome outcome =
      left_out.empty() ? PrefetchInstallOutcome::Installed : PrefetchInstallOutcome::LeftOut;
  return PrefetchInstallReport{std::move(*residency), std::move(*cached), std::move(left_out),
                               std::move(generation), outcome};
}

Result<PrefetchInstallReport> install_if_current(LocalBranch& branch, bool current,
                                                 SharedPrefetchInstallBatch batch) {
  if (!current) return stale_prefetch_batch(std::move(batch));
  // Refuses a closed branch with storage_unavailable.
  auto base = branch.base_revision();
  if (!base) return std::unexpected(std::move(base.error()));
  // A branch without a base counts as stale, not as an error.
  if (!*base || **base != batch->generation().revision) {
    return stale_prefetch_batch(std::move(batch));
  }
  return install_current_batch(branch, std::move(batch));
}

}  // namespace

Result<PrefetchInstallReport> install_prefetch_batch(LocalBranch& branch,
                                                     const PrefetchInstallGeneration& expected,
                                                     SharedPrefetchInstallBatch batch) {
  // Evaluated before the batch is moved into the call.
  const bool current = batch->generation() == expected;
  return install_if_current(branch, current, std::move(batch));
}

Result<PrefetchInstallReport> install_prefetch_demand_batch(
    LocalBranch& branch, const PrefetchInstallGeneration& expected,
    SharedPrefetchInstallBatch batch) {
  // A batch with sequence 4 still passes when 7 is expected, provided the other three fields
  // match.
  const bool current = batch->generation().same_cache_generation(expected);
  return install_if_current(branch, current, std::move(batch));
}

PrefetchInstallReport stale_prefetch_batch(SharedPrefetchInstallBatch batch) {
  // Both page lists are empty here, so only the outcome tells a stale batch from one with nothing
  // left out.
  return PrefetchInstallReport{std::nullopt, {}, {}, batch->generation(),
                               PrefetchInstallOutcome::Stale};
}

}  // namespace prefetch_install
}  // namespace tessoradb::runtime
