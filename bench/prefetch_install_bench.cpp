// Background prefetch through the host-driven runtime, and installing a
// batch into a file-store branch, each beside its bound.
//
// BM_BackgroundPrefetch: a 16,384-piece revision in a memory bucket; one
// iteration binds a fresh runtime to a fresh branch over the memory store
// and serves reads and installs until its cap of 1,024 pages (64 MiB) is
// covered. Bound: getting and decoding the same 1,024 stored pieces in one
// loop. Reports pages per second and bound_ratio (bound time over ours).
//
// BM_InstallBatch64: one 64-page batch installed into a file-store branch
// (one group commit) beside the store's own group commit of the same piece
// records. Goal: bound_ratio >= 0.8.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/branch/branch_state.hpp"
#include "runtime/branch/local_branch/local_branch.hpp"
#include "runtime/prefetch/prefetch_install.hpp"
#include "runtime/prefetch/promise_prefetch.hpp"
#include "runtime/prefetch/sequential_background_policy.hpp"
#include "runtime/remote/prepared_piece_read.hpp"
#include "runtime/storage/filesystem_local_store/filesystem_local_storage.hpp"
#include "runtime/storage/memory_stores/memory_bucket_storage.hpp"
#include "runtime/storage/memory_stores/memory_local_storage.hpp"
#include "support/bench_support.hpp"
#include "support/wal_branch.hpp"
#include "support/revision_chain.hpp"

namespace tessoradb::runtime {
namespace prefetch_install_bench {

using bench::must;

// Sixteen times the cap below, so a run ends at the cap and not at the end of the revision.
constexpr std::uint64_t kRevisionPages = 16'384;
constexpr std::uint64_t kCapPages = 1'024;
// A branch whose budget holds `budget_pages` pages.
BranchOpenOptions branch_options(std::uint64_t budget_pages) {
  // The budget is given in bytes, hence the conversion from pages.
  return bench::wal_branch_options(budget_pages * kPageBytes);
}

// Members are initialized in declaration order and each is built from earlier ones: the chain
// publishes into the bucket, the reader reads that bucket, and the pin needs both reader and
// revision. Reordering the declarations would use members before they exist.
struct PublishedRevision {
  PublishedRevision()
      : bucket(std::make_shared<MemoryBucketStorage>()),
        chain(bucket, options()),
        revision(chain.publish()),
        reader(test::platform_reader(bucket)),
        pinned(must(reader.pin_revision_read(revision))) {}

  // Static because it runs while the members are still being constructed, so it must not touch
  // them.
  static test::ChainOptions options() {
    test::ChainOptions chain;
    chain.pages = kRevisionPages;
    return chain;
  }

  std::shared_ptr<BucketStorage> bucket;
  test::RevisionChain chain;
  Digest revision;
  RemoteReader reader;
  PinnedRevisionRead pinned;
};

// The cap of 1,024 pages equals the 64 MiB passed after it (1,024 * 65,536 = 67,108,864), but the
// two are separate arguments: changing `kCapPages` moves only the first.
PrefetchOptions background_options() {
  return must(PrefetchOptions::create(
      nullptr, std::make_unique<SequentialBackgroundFetchPolicy>(),
      std::make_unique<FixedConcurrencyPolicy>(must(FixedConcurrencyPolicy::create(16))),
      kCapPages * kPageBytes, 64ull << 20, 16, 4096));
}

void BM_BackgroundPrefetch(benchmark::State& state) {
  // Static, so the 16,384 pieces are published once even if the library enters this function
  // again.
  static PublishedRevision published;
  bench::SideBySide side(state);
  for (auto _ : state) {
    // A fresh branch for each iteration, so no page is already present from the one before. Its
    // budget is exactly the cap.
    auto branch = must(LocalBranch::open(std::make_unique<MemoryLocalStorage>(),
                                         branch_options(kCapPages)));
    must(branch->install_base(published.revision, published.chain.pieces(0)));
    std::uint64_t installed = 0;
    side.ours([&] {
      auto runtime = must(PromisePrefetchRuntime::create(published.reader, background_options()));
      must(runtime.bind_generation(published.pinned, {}, kCapPages * kPageBytes));
      // The host's side of the runtime, all on this thread: each poll yields a read to serve, an
      // install to apply, or something else, which ends the loop. A read is answered before the
      // next poll, so bucket reads never overlap here.
      for (;;) {
        auto polled = must(runtime.poll());
        if (auto* order = std::get_if<PromisePrefetchPoll::Read>(&polled.value)) {
          must(runtime.complete(order->request, published.bucket->get(order->request.key)));
        } else if (auto* install = std::get_if<PromisePrefetchPoll::Install>(&polled.value)) {
          must(runtime.apply_install(install->ticket, *branch));
        } else {
          break;
        }
      }
      // Taken before `close` and kept outside the lambda for the check below.
      installed = runtime.status().counters.background_pages_installed;
      runtime.close();
    });
    // The loop above also ends if the runtime stops early, and that would make our side look
    // faster than it is. Such a run is reported as an error instead of a figure.
    if (installed != kCapPages) {
      state.SkipWithError("the cap was not covered");
      break;
    }
    // The bound fetches and decodes pieces 0 to 1,023 in order, with no runtime and no installing
    // into a branch.
    side.bound([&] {
      const PreparedPieceDecoder decoder(std::nullopt);
      for (std::uint64_t index = 0; index < kCapPages; ++index) {
        auto read = must(prepare_piece_read(published.pinned, index,
                                            published.pinned.piece_digests()[index]));
        auto stored = must(published.bucket->get(read.key));
        benchmark::DoNotOptimize(must(decoder.decode(read, stored)));
      }
    });
    must(branch->close());
  }
  side.report();
  // The library multiplies the value by the iteration count and divides by the time: at 50 ms an
  // iteration, 1,024 pages give 20,480 per second.
  state.counters["pages_per_s"] = benchmark::Counter(
      static_cast<double>(kCapPages), benchmark::Counter::kIsIterationInvariantRate);
}
// Manual time leaves the opening and closing of the branch out of the result.
BENCHMARK(BM_BackgroundPrefetch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

constexpr std::uint64_t kBatchPages = 64;
// 64 * 32 gives 2,048 distinct pages, enough for each iteration to install pages not seen before.
constexpr std::uint64_t kBatches = 32;

void BM_InstallBatch64(benchmark::State& state) {
  bench::BenchDirectory directory;
  const Digest revision = Digest::of(std::string("bench revision"));
  std::vector<Digest> pieces;
  for (std::uint64_t n = 0; n < kBatchPages * kBatches; ++n) {
    // The loop below builds page `n` again and pairs it with this digest, so `synthetic_page` must
    // return the same bytes for the same `n`.
    pieces.push_back(Digest::of(bench::synthetic_page(n)));
  }
  // The branch and the bound's store use the same file system, parent directory and threshold, so
  // the pair differs in the work done and not in the setup. The budget has room for all 2,048
  // pages.
  auto branch = must(LocalBranch::open(
      must(FilesystemLocalStorage::open_with_threshold(platform::FileSystem::os(),
                                                       directory.path() / "branch", bench::kNoCompaction)),
      branch_options(kBatchPages * kBatches)));
  must(branch->install_base(revision, pieces));
  auto bound_store = must(FilesystemLocalStorage::open_with_threshold(
      platform::FileSystem::os(), directory.path() / "bound", bench::kNoCompaction));

  bench::SideBySide side(state);
  std::uint64_t batch = 0;
  for (auto _ : state) {
    // Batches start at pages 0, 64, 128 and so on up to 1,984, then wrap to 0. The increment
    // happens here, so `batch` is already 1 during the first iteration.
    const std::uint64_t first = (batch++ % kBatches) * kBatchPages;
    std::vector<std::pair<PrefetchPiece, Bytes>> sealed;
    std::vector<LocalOperation> operations;
    for (std::uint64_t n = first; n < first + kBatchPages; ++n) {
      sealed.emplace_back(PrefetchPiece{revision, n, pieces[n]}, bench::synthetic_page(n));
      // Our side's pages are moved into the sealed batch, so the bound gets its own copy of the
      // same bytes under the same piece names.
      operations.push_back(LocalOperation::put(branch_state::piece_name(pieces[n]),
                                               bench::synthetic_page(n)));
    }
    const PrefetchInstallGeneration generation{revision, 1, 1, batch};
    // Sealed outside the `ours` callable, which leaves only the install inside it. The generation
    // sealed here is the one passed to the install.
    auto shared = must(PrefetchInstallBatch::seal(generation, std::move(sealed)));
    side.ours([&] {
      auto report = must(prefetch_install::install_prefetch_batch(*branch, generation,
                                                                  std::move(shared)));
      benchmark::DoNotOptimize(report);
    });
    // The batch number gives each commit its own group name, "bench-1" to "bench-32".
    const GroupId group = *GroupId::parse("bench-" + std::to_string(batch));
    side.bound([&] { must(bound_store->commit(group, operations)); });
  }
  side.report();
  must(branch->close());
}
// One iteration per batch; with more, `first` would wrap and pages already in the branch would be
// installed again.
BENCHMARK(BM_InstallBatch64)->UseManualTime()->Iterations(kBatches);

}  // namespace prefetch_install_bench
}  // namespace tessoradb::runtime
