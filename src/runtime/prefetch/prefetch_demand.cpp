/*
 * Checks demand pages against their size and digest, keeps them in a map by page index, and moves
 * them out as pieces of one sealed install batch. `get` and `accept` both go through
 * `change_generation` first, so a call under another generation empties what was held before the
 * map is consulted.
 */
#include "runtime/prefetch/prefetch_demand.hpp"

#include <utility>
#include <vector>

#include "runtime/domain/page_size.hpp"
#include "runtime/prefetch/prefetch_errors.hpp"

namespace tessoradb::runtime {

Result<PrefetchDemandBuffer> PrefetchDemandBuffer::create(std::uint64_t capacity) {
  if (capacity == 0) return fail(prefetch::demand_buffer_without_capacity());
  return PrefetchDemandBuffer(capacity);
}

void PrefetchDemandBuffer::change_generation(const PrefetchInstallGeneration& generation) {
  // With no generation held there is nothing to drop, so a deferred foreground exit left standing
  // by `take_batch` survives the next `get` or `accept`.
  if (!generation_ || generation_->same_cache_generation(generation)) return;
  generation_.reset();
  pages_.clear();
  foreground_exit_deferred = false;
}

std::optional<Bytes> PrefetchDemandBuffer::get(const PrefetchInstallGeneration& generation,
                                               std::uint64_t index, const Digest& digest) {
  change_generation(generation);
  auto found = pages_.find(index);
  if (found == pages_.end() || found->second.digest != digest) return std::nullopt;
  return found->second.bytes;
}

Result<bool> PrefetchDemandBuffer::accept(const PrefetchInstallGeneration& generation,
                                          std::uint64_t index, const Digest& digest,
                                          Bytes bytes) {
  change_generation(generation);
  // The length is compared first, so bytes of the wrong size are refused without being hashed.
  if (bytes.size() != kPageBytes || Digest::of(bytes) != digest) {
    return fail(prefetch::demand_page_identity_failed());
  }
  // Looked up before the capacity test: with capacity 2 and pages 4 and 7 buffered, offering the
  // same page 7 again gives true, while page 9 gives false.
  if (auto found = pages_.find(index); found != pages_.end()) {
    if (found->second.digest == digest && found->second.bytes == bytes) return true;
    return fail(prefetch::demand_page_identity_changed());
  }
  if (pages_.size() >= capacity_) return false;
  // Set after the checks have passed, so a refused page cannot leave a generation without pages.
  generation_ = generation;
  pages_.emplace(index, Page{std::move(bytes), digest});
  return true;
}

Result<std::optional<SharedPrefetchInstallBatch>> PrefetchDemandBuffer::take_batch() {
  install_requested = false;
  // Both members are emptied before sealing, so a failed seal returns its error with the buffer
  // already empty and the pages gone.
  std::optional<PrefetchInstallGeneration> generation = std::exchange(generation_, std::nullopt);
  std::map<std::uint64_t, Page> pages = std::exchange(pages_, {});
  if (!generation || pages.empty()) return std::optional<SharedPrefetchInstallBatch>();
  std::vector<std::pair<PrefetchPiece, Bytes>> pieces;
  pieces.reserve(pages.size());
  for (auto& [index, page] : pages) {
    pieces.emplace_back(PrefetchPiece{generation->revision, index, page.digest},
                        std::move(page.bytes));
  }
  // The generation is moved from here, so the loop above has to read its revision first.
  auto batch = PrefetchInstallBatch::seal(std::move(*generation), std::move(pieces));
  if (!batch) return std::unexpected(std::move(batch.error()));
  return std::optional<SharedPrefetchInstallBatch>(std::move(*batch));
}

void PrefetchDemandBuffer::invalidate() {
  generation_.reset();
  pages_.clear();
  foreground_exit_deferred = false;
}

}  // namespace tessoradb::runtime
