// The native prefetch runtime on a cold scan: 4,096 pages demanded one after
// the other, in page order, from a memory bucket that adds 5 ms to every
// get, as one statement of a connection would read them. Three ways:
//   0 no prefetch: every page is a demand, one get in flight at a time;
//   1 statement prefetch: the trace policy's read-ahead keeps gets in flight
//     ahead of the demands;
//   2 statement and background: as 1, with a background policy whose first
//     wave (bound before the statement begins) is installed into a branch.
// Bound: the pinned batch fetch of the same 4,096 pieces at concurrency 16,
// the most the scheduler may keep in flight. Reports time and gets per page
// and `x_batch_bound` (our time over the bound's). A brief run scans 512
// pages: the first way alone sleeps 5 ms per page, 20 s at the full size.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/branch/local_branch/local_branch.hpp"
#include "runtime/prefetch/prefetch_install.hpp"
#include "runtime/prefetch/prefetch_native.hpp"
#include "runtime/prefetch/sequential_background_policy.hpp"
#include "runtime/prefetch/trace_statement_policy.hpp"
#include "runtime/storage/memory_stores/memory_bucket_storage.hpp"
#include "runtime/storage/memory_stores/memory_local_storage.hpp"
#include "support/bench_support.hpp"
#include "support/wal_branch.hpp"
#include "support/revision_chain.hpp"
#include "support/scripted_bucket.hpp"

namespace tessoradb::runtime {
namespace prefetch_native_bench {

using bench::must;

const std::uint64_t kPages = bench::size_for_run<std::uint64_t>(4'096, 512);
constexpr auto kGetDelay = std::chrono::milliseconds(5);
constexpr std::uint64_t kConcurrency = 16;

// A revision of 4,096 pages behind a bucket that sleeps before each get.
struct SlowRevision {
  SlowRevision()
      : inner(std::make_shared<MemoryBucketStorage>()),
        chain(inner, options()),
        revision(chain.publish()),
        bucket(std::make_shared<test::ScriptedBucket>(inner)),
        reader(test::platform_reader(bucket, options(), kConcurrency)),
        pinned(must(reader.pin_revision_read(revision))) {
    bucket->before_each([](const test::BucketCall& call) {
      if (call.operation == test::BucketOperation::Get) std::this_thread::sleep_for(kGetDelay);
    });
  }

  static test::ChainOptions options() {
    test::ChainOptions chain;
    chain.pages = kPages;
    return chain;
  }

  std::shared_ptr<BucketStorage> inner;
  test::RevisionChain chain;
  Digest revision;
  std::shared_ptr<test::ScriptedBucket> bucket;
  RemoteReader reader;
  PinnedRevisionRead pinned;
};

// Installs each batch into a branch on a thread of its own, as the
// connection owner would, and answers.
class ThreadInstaller final : public PrefetchInstallSubmitter {
 public:
  explicit ThreadInstaller(LocalBranch& branch)
      : branch_(branch), thread_([this] { run(); }) {}
  ~ThreadInstaller() override {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  Result<void> submit(SharedPrefetchInstallBatch batch, PrefetchInstallCallback callback) override {
    {
      const std::lock_guard lock(mutex_);
      queue_.push_back({std::move(batch), std::move(callback)});
    }
    changed_.notify_all();
    return {};
  }

 private:
  struct Job {
    SharedPrefetchInstallBatch batch;
    PrefetchInstallCallback callback;
  };

  void run() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      const PrefetchInstallGeneration generation = job.batch->generation();
      job.callback(
          prefetch_install::install_prefetch_batch(branch_, generation, std::move(job.batch)));
    }
  }

  LocalBranch& branch_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

PrefetchOptions scan_options(int mode) {
  std::unique_ptr<StatementPrefetchPolicy> statement;
  std::unique_ptr<BackgroundFetchPolicy> background;
  if (mode >= 1) {
    statement = std::make_unique<TraceStatementPrefetchPolicy>(TraceStatementPrefetchPolicy::defaults());
  }
  if (mode == 2) background = std::make_unique<SequentialBackgroundFetchPolicy>();
  return must(PrefetchOptions::create(
      std::move(statement), std::move(background),
      std::make_unique<FixedConcurrencyPolicy>(must(FixedConcurrencyPolicy::create(kConcurrency))),
      0, 256 * kPageBytes, kConcurrency, 256));
}

void BM_ColdScan(benchmark::State& state) {
  static SlowRevision revision;
  const int mode = static_cast<int>(state.range(0));
  bench::SideBySide side(state);
  std::uint64_t gets = 0;
  for (auto _ : state) {
    auto branch = must(LocalBranch::open(std::make_unique<MemoryLocalStorage>(), bench::wal_branch_options(kPages * kPageBytes)));
    must(branch->install_base(revision.revision, revision.chain.pieces(0)));
    auto installer = std::make_shared<ThreadInstaller>(*branch);
    revision.bucket->reset_counts();
    side.ours([&] {
      auto runtime = must(NativePrefetchRuntime::with_installer(revision.reader, scan_options(mode),
                                                                1, installer));
      must(runtime.bind_generation(revision.pinned, {}, kPages * kPageBytes));
      must(runtime.begin_statement(StatementHint::create("SELECT * FROM scanned", true, {})));
      RemoteReader reader = revision.reader;
      const auto& digests = revision.pinned.piece_digests();
      for (std::uint64_t index = 0; index < kPages; ++index) {
        benchmark::DoNotOptimize(must(runtime.demand(reader, index, digests[index])));
      }
      must(runtime.end_statement(std::nullopt));
      must(runtime.close());
    });
    gets += revision.bucket->calls(test::BucketOperation::Get);
    installer.reset();
    side.bound([&] {
      std::vector<PreparedPieceRead> reads;
      reads.reserve(kPages);
      for (std::uint64_t index = 0; index < kPages; ++index) {
        reads.push_back(must(prepare_piece_read(revision.pinned, index,
                                                revision.pinned.piece_digests()[index])));
      }
      RemoteReader reader = revision.reader;
      benchmark::DoNotOptimize(must(reader.fetch_prepared_pieces(reads)));
    });
    must(branch->close());
  }
  side.report();
  static constexpr const char* kNames[] = {"no prefetch", "statement prefetch",
                                           "statement and background"};
  state.SetLabel(kNames[mode]);
  const auto pages = static_cast<double>(kPages * state.iterations());
  state.counters["gets_per_page"] = static_cast<double>(gets) / pages;
  state.counters["s_per_page"] = benchmark::Counter(
      static_cast<double>(kPages), benchmark::Counter::kIsIterationInvariantRate |
                                       benchmark::Counter::kInvert);
  state.counters["x_batch_bound"] =
      state.counters["bound_ratio"] > 0 ? 1.0 / state.counters["bound_ratio"] : 0;
}
BENCHMARK(BM_ColdScan)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace prefetch_native_bench
}  // namespace tessoradb::runtime
