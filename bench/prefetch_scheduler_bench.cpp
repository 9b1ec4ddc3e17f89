// The prefetch scheduler's cost per request as the pending set grows, and
// the two scans it allows over a whole manifest.
//
// BM_RequestCycle: submit a demand, dispatch it and complete it, with 1,000
// and with 65,536 requests pending, alternated in one loop. Maps and sets
// keep every step logarithmic, so `growth` (time per cycle at 65,536 over
// time at 1,000) should stay near log(65,536) / log(1,000) = 1.6, far from
// the 65x of a linear step. The page's bytes travel back through the
// completion and are reused: the cycle moves them, never copies.
//
// BM_ResidencyUpdate and BM_SequentialProposal: a 1,048,576-page manifest
// with every page resident; time per manifest page of replacing the
// resident set (the one walk behind the coverage count) and of a proposal.
// BM_CoveredUniquePages: the coverage count itself, asked after every
// statement, in ns per call; a running count, it must not depend on the
// manifest. A brief run uses a manifest of 65,536 pages: every row builds
// its own, and the million digests and their set took most of its time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "runtime/domain/page_size.hpp"
#include "runtime/prefetch/prefetch_scheduler.hpp"
#include "runtime/prefetch/sequential_background_policy.hpp"
#include "support/bench_support.hpp"

namespace tessoradb::runtime {
namespace prefetch_scheduler_bench {

using bench::must;
using Clock = std::chrono::steady_clock;

std::shared_ptr<const std::vector<Digest>> manifest(std::uint64_t pages) {
  auto digests = std::make_shared<std::vector<Digest>>();
  digests->reserve(pages);
  for (std::uint64_t i = 0; i < pages; ++i) digests->push_back(Digest::of("page-" + std::to_string(i)));
  return digests;
}

// A scheduler holding `pending - 1` queued background requests; one cycle
// adds a demand (the pending-th page), dispatches and completes it.
class Pending {
 public:
  static constexpr std::uint64_t kCyclePages = 1024;

  explicit Pending(std::uint64_t pending)
      : revision_(Digest::of(std::string("revision"))),
        pieces_(manifest(pending + kCyclePages)),
        scheduler_(must(PrefetchScheduler::create(
            std::make_unique<FixedConcurrencyPolicy>(must(FixedConcurrencyPolicy::create(64))),
            256, 65'536, 65'536 * kPageBytes))),
        first_cycle_page_(pending),
        bytes_(kPageBytes, 0x5a) {
    must(scheduler_.bind_generation(revision_, pieces_, {}, nullptr));
    for (std::uint64_t page = 1; page < pending; ++page) {
      must(scheduler_.submit_speculative(piece(page), FetchPriority::Background, 0));
    }
  }

  void cycle() {
    const std::uint64_t page = first_cycle_page_ + (next_++ % kCyclePages);
    auto submitted = scheduler_.submit_demand(piece(page));
    const RequestToken token = std::get<DemandSubmission::Queued>(submitted->value).token;
    auto transfer = scheduler_.next_dispatch();
    benchmark::DoNotOptimize(transfer);
    auto completed = scheduler_.complete(token, std::move(bytes_), 1000);
    auto& delivered = std::get<CompletionDisposition::Demand>(completed->disposition.value);
    bytes_ = std::move(*delivered.result);
  }

 private:
  PrefetchPiece piece(std::uint64_t index) const { return {revision_, index, (*pieces_)[index]}; }

  Digest revision_;
  std::shared_ptr<const std::vector<Digest>> pieces_;
  PrefetchScheduler scheduler_;
  std::uint64_t first_cycle_page_;
  std::uint64_t next_ = 0;
  Bytes bytes_;
};

void BM_RequestCycle(benchmark::State& state) {
  Pending small(1'000);
  Pending large(65'536);
  double small_seconds = 0;
  double large_seconds = 0;
  for (auto _ : state) {
    small_seconds += bench::seconds_of([&] { small.cycle(); });
    const double seconds = bench::seconds_of([&] { large.cycle(); });
    large_seconds += seconds;
    state.SetIterationTime(seconds);
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["ns_at_1000"] = small_seconds / iterations * 1e9;
  state.counters["ns_at_65536"] = large_seconds / iterations * 1e9;
  state.counters["growth"] = small_seconds > 0 ? large_seconds / small_seconds : 0;
}
BENCHMARK(BM_RequestCycle)->UseManualTime();

const std::uint64_t kManifestPages = bench::size_for_run<std::uint64_t>(1'048'576, 65'536);

double per_page_ns(double seconds, const benchmark::State& state) {
  return seconds * 1e9 / static_cast<double>(state.iterations()) /
         static_cast<double>(kManifestPages);
}

struct ResidentManifest {
  ResidentManifest()
      : revision(Digest::of(std::string("revision"))),
        pieces(manifest(kManifestPages)),
        resident(pieces->begin(), pieces->end()),
        scheduler(must(PrefetchScheduler::create(
            std::make_unique<FixedConcurrencyPolicy>(must(FixedConcurrencyPolicy::create(16))),
            16, 4096, 4096 * kPageBytes))) {
    must(scheduler.bind_generation(revision, pieces, resident, nullptr));
  }

  Digest revision;
  std::shared_ptr<const std::vector<Digest>> pieces;
  std::set<Digest> resident;
  PrefetchScheduler scheduler;
};

void BM_ResidencyUpdate(benchmark::State& state) {
  ResidentManifest fixture;
  double seconds = 0;
  for (auto _ : state) {
    std::set<Digest> resident = fixture.resident;
    seconds += bench::seconds_of(
        [&] { must(fixture.scheduler.update_resident(fixture.revision, std::move(resident))); });
  }
  state.counters["ns_per_page"] = per_page_ns(seconds, state);
}
BENCHMARK(BM_ResidencyUpdate)->Unit(benchmark::kMillisecond);

void BM_CoveredUniquePages(benchmark::State& state) {
  ResidentManifest fixture;
  constexpr int kCalls = 1000;
  double seconds = 0;
  for (auto _ : state) {
    seconds += bench::seconds_of([&] {
      for (int i = 0; i < kCalls; ++i) {
        benchmark::DoNotOptimize(fixture.scheduler.covered_unique_pages());
      }
    });
  }
  state.counters["ns_per_call"] =
      seconds * 1e9 / static_cast<double>(state.iterations()) / kCalls;
  state.counters["covered"] = static_cast<double>(fixture.scheduler.covered_unique_pages());
}
BENCHMARK(BM_CoveredUniquePages)->Unit(benchmark::kMillisecond);

void BM_SequentialProposal(benchmark::State& state) {
  ResidentManifest fixture;
  SequentialBackgroundFetchPolicy policy;
  const CacheView view = *fixture.scheduler.cache_view();
  double seconds = 0;
  for (auto _ : state) {
    seconds += bench::seconds_of([&] { benchmark::DoNotOptimize(must(policy.propose(view, 4096))); });
  }
  state.counters["ns_per_page"] = per_page_ns(seconds, state);
}
BENCHMARK(BM_SequentialProposal)->Unit(benchmark::kMillisecond);

}  // namespace prefetch_scheduler_bench
}  // namespace tessoradb::runtime
