// Install batches: fetched pages sealed, with the install generation they
// belong to, into one immutable shared value, and their installation into
// the branch's piece cache while that generation is still current.
//
// A batch is shared by reference counting between whoever carries it (the
// coordinator only weakly, as its pending install). It is never empty and
// its content never changes; the last holder that installs it may take its
// bytes instead of copying them, after which a late `page` lookup through a
// weak reference finds nothing (and the page is simply fetched again).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "runtime/branch/local_branch/local_branch.hpp"
#include "runtime/domain/bytes.hpp"
#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/prefetch/prefetch_piece.hpp"

namespace tessoradb::runtime {

struct PrefetchInstallGeneration {
  Digest revision;
  std::uint64_t runtime_id = 0;
  std::uint64_t cache_generation = 0;
  std::uint64_t install_sequence = 0;

  // Revision, runtime id and cache generation equal; the install sequence
  // is not compared.
  bool same_cache_generation(const PrefetchInstallGeneration& other) const {
    return revision == other.revision && runtime_id == other.runtime_id &&
           cache_generation == other.cache_generation;
  }
  friend bool operator==(const PrefetchInstallGeneration&,
                         const PrefetchInstallGeneration&) = default;
};

class PrefetchInstallBatch;
using SharedPrefetchInstallBatch = std::shared_ptr<const PrefetchInstallBatch>;
using WeakPrefetchInstallBatch = std::weak_ptr<const PrefetchInstallBatch>;

class PrefetchInstallBatch {
 public:
  // Refuses an empty list, a piece of another revision, a piece whose bytes
  // are not one page hashing to its digest, and a repeated page index;
  // nothing is sealed then and the pieces are dropped.
  static Result<SharedPrefetchInstallBatch> seal(
      PrefetchInstallGeneration generation,
      std::vector<std::pair<PrefetchPiece, Bytes>> pieces);

  const PrefetchInstallGeneration& generation() const noexcept { return generation_; }
  std::size_t page_count() const noexcept { return indexes_.size(); }
  // The sealed page indexes, ascending.
  const std::vector<std::uint64_t>& indexes() const noexcept { return indexes_; }
  // A copy of the page when the batch holds `index` with exactly `digest`.
  std::optional<Bytes> page(std::uint64_t index, const Digest& digest) const;

  // The pages for installing, by index: moved out when `batch` is the last
  // holder, otherwise copied. Consumes the caller's reference.
  static std::map<std::uint64_t, Bytes> take_pages(SharedPrefetchInstallBatch batch);

 private:
  struct Page {
    Bytes bytes;  // one page, hashing to digest
    Digest digest;
  };
  PrefetchInstallBatch(PrefetchInstallGeneration generation, std::map<std::uint64_t, Page> pages);

  PrefetchInstallGeneration generation_;
  std::vector<std::uint64_t> indexes_;  // never empty
  // Guards pages_ only so that the last holder may take the bytes while a
  // weak reference is being upgraded elsewhere.
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Page> pages_;
  bool taken_ = false;
};

enum class PrefetchInstallOutcome : std::uint8_t {
  Installed = 0,  // nothing left out
  LeftOut = 1,    // some pages did not fit the local budget
  Stale = 2,      // nothing installed
};

struct PrefetchInstallReport {
  // The branch's resident piece digests after the installation; none when
  // stale.
  std::optional<std::set<Digest>> residency;
  std::vector<std::uint64_t> cached_pages;
  // The batch's pages not cached, ascending.
  std::vector<std::uint64_t> left_out_pages;
  PrefetchInstallGeneration generation;
  PrefetchInstallOutcome outcome = PrefetchInstallOutcome::Stale;
};

namespace prefetch_install {

// A background batch: installed when its generation equals `expected` in
// all four fields and the branch's base is the batch's revision, otherwise
// the stale report and no write. What fits the free local budget goes in
// one group commit; nothing is evicted. A closed branch is
// storage_unavailable; failures of the branch are returned as they are.
Result<PrefetchInstallReport> install_prefetch_batch(LocalBranch& branch,
                                                     const PrefetchInstallGeneration& expected,
                                                     SharedPrefetchInstallBatch batch);
// A demand batch: the same, comparing only revision, runtime id and cache
// generation.
Result<PrefetchInstallReport> install_prefetch_demand_batch(
    LocalBranch& branch, const PrefetchInstallGeneration& expected,
    SharedPrefetchInstallBatch batch);
// The stale report of a batch; consumes it.
PrefetchInstallReport stale_prefetch_batch(SharedPrefetchInstallBatch batch);

}  // namespace prefetch_install

// The branch area's installer seam: a generation and a batch, installed by
// the functions above on the branch the seam lends.
struct PrefetchBatchInstaller {
  using Report = PrefetchInstallReport;

  PrefetchInstallGeneration expected;
  SharedPrefetchInstallBatch batch;

  Result<Report> install_prefetch_batch(LocalBranch& branch) {
    return prefetch_install::install_prefetch_batch(branch, expected, std::move(batch));
  }
  Result<Report> install_prefetch_demand_batch(LocalBranch& branch) {
    return prefetch_install::install_prefetch_demand_batch(branch, expected, std::move(batch));
  }
};

}  // namespace tessoradb::runtime
