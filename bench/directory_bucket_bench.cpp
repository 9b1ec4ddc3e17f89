// Puts of 64 KiB pieces into a fresh directory bucket from 1 and 16 threads,
// beside taking and releasing the same stripe locks alone, timed alternately
// in one loop. Every put opens its stripe's lock file, locks it and closes it
// again (the bucket holds no handle between operations); `lock_share` is the
// time of that locking over the puts' time, so the most that keeping the 64
// lock files open for the bucket's life could save. `flushes` counts the
// file and directory flushes per put, what the locking is measured beside.
//
// Set TESSORADB_BENCH_DIR=/dev/shm to see the puts without the disk's
// flushes (a tmpfs flush does nothing, which makes the locking's share
// largest there).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/domain/domain.hpp"
#include "runtime/domain/wire_records/object_keys.hpp"
#include "runtime/platform/file_system.hpp"
#include "runtime/storage/filesystem_bucket/filesystem_bucket_storage.hpp"
#include "support/bench_support.hpp"
#include "support/fault_injecting_file_system.hpp"

namespace tessoradb::runtime {
namespace {

using bench::must;

constexpr std::size_t kPutsPerThread = 32;

// Runs `work(thread)` on `threads` threads (on the calling one when 1).
template <class Work>
void on_threads(std::size_t threads, const Work& work) {
  if (threads == 1) {
    work(0);
    return;
  }
  std::vector<std::thread> running;
  running.reserve(threads);
  for (std::size_t t = 0; t < threads; ++t) running.emplace_back([&work, t] { work(t); });
  for (std::thread& thread : running) thread.join();
}

void BM_DirectoryBucketPut(benchmark::State& state) {
  const auto threads = static_cast<std::size_t>(state.range(0));
  bench::BenchDirectory scratch;
  platform::FileSystem& os = *platform::FileSystem::os();
  double put_seconds = 0;
  double lock_seconds = 0;
  double flushes = 0;
  double puts = 0;
  std::uint64_t round = 0;
  for (auto _ : state) {
    const platform::Path root = scratch.path() / std::to_string(round);
    const auto counting = std::make_shared<test::FaultInjectingFileSystem>();
    auto bucket = must(FilesystemBucketStorage::open(counting, root));
    // Distinct pieces per round, thread and put.
    std::vector<std::vector<std::pair<BucketKey, Bytes>>> objects(threads);
    std::vector<std::vector<platform::Path>> locks(threads);
    for (std::size_t t = 0; t < threads; ++t) {
      for (std::size_t n = 0; n < kPutsPerThread; ++n) {
        Bytes piece = bench::synthetic_page((round << 32) | (t << 16) | n);
        BucketKey key = must(wire_records::piece_key(Digest::of(piece)));
        locks[t].push_back(root / "locks" /
                           format_message("object-{}{}.lock", FilesystemBucketStorage::stripe(key) / 10,
                                          FilesystemBucketStorage::stripe(key) % 10));
        objects[t].emplace_back(std::move(key), std::move(piece));
      }
    }
    ++round;
    const std::size_t flushes_before =
        counting->calls(test::FaultOp::Sync) + counting->calls(test::FaultOp::SyncDirectory);
    const double put_time = bench::seconds_of([&] {
      on_threads(threads, [&](std::size_t t) {
        for (const auto& [key, piece] : objects[t]) must(bucket->put(key, piece));
      });
    });
    flushes += static_cast<double>(counting->calls(test::FaultOp::Sync) +
                                   counting->calls(test::FaultOp::SyncDirectory) - flushes_before);
    puts += static_cast<double>(threads * kPutsPerThread);
    const double lock_time = bench::seconds_of([&] {
      on_threads(threads, [&](std::size_t t) {
        for (const platform::Path& path : locks[t]) {
          auto lock = os.lock(path, platform::LockWait::Block);
          if (!lock) throw std::runtime_error(lock.error().message());
        }
      });
    });
    state.SetIterationTime(put_time);
    put_seconds += put_time;
    lock_seconds += lock_time;
  }
  state.counters["lock_share"] = put_seconds > 0 ? lock_seconds / put_seconds : 0;
  state.counters["lock_us_per_put"] = lock_seconds / puts * 1e6;
  state.counters["put_us"] = put_seconds / puts * 1e6;
  state.counters["flushes"] = flushes / puts;
}
BENCHMARK(BM_DirectoryBucketPut)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(16)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessoradb::runtime
