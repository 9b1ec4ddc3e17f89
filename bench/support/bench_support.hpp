// Helpers shared by the benchmark programs.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <cstdio>
#include <optional>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "runtime/domain/error.hpp"
#include "runtime/domain/page_size.hpp"
#include "runtime/storage/local_storage.hpp"

namespace tessoradb::bench {

// True when TESSORADB_BENCH_FULL=1 asks for the full sizes; CI's brief run
// leaves it unset.
inline bool full_sizes() {
  const char* full = std::getenv("TESSORADB_BENCH_FULL");
  return full != nullptr && std::string_view(full) == "1";
}

// True when TESSORADB_BENCH_BRIEF=1 says the run only proves that each
// benchmark works (CI's brief run, on two cores). Rows of a fixed size (a
// count of durable commits, bytes written before the timing starts) take a
// smaller one then; a program run without it keeps its sizes.
inline bool brief_run() {
  const char* brief = std::getenv("TESSORADB_BENCH_BRIEF");
  return brief != nullptr && std::string_view(brief) == "1";
}

// `measured` normally, `brief` in a brief run.
template <class T>
T size_for_run(T measured, T brief) {
  return brief_run() ? brief : measured;
}

// Rounds of a side-by-side measurement: TESSORADB_BENCH_ROUNDS when it is a
// positive number, else 5 at full sizes and 3 in the brief run.
inline int rounds() {
  const int fallback = full_sizes() ? 5 : 3;
  const char* text = std::getenv("TESSORADB_BENCH_ROUNDS");
  const int n = text != nullptr ? std::atoi(text) : fallback;
  return n > 0 ? n : fallback;
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

inline constexpr std::size_t kPiece = runtime::kPageBytes;
// A compaction threshold no benchmark reaches.
inline constexpr std::uint64_t kNoCompaction = std::uint64_t{1} << 62;

// A page that differs from every other page of the run by its first bytes.
inline runtime::Bytes synthetic_page(std::uint64_t n) {
  runtime::Bytes bytes(kPiece, 0x5a);
  std::memcpy(bytes.data(), &n, sizeof n);
  return bytes;
}

// The value of a result that a benchmark's setup needs; a failure ends the
// benchmark with the error's message.
template <class T>
T must(runtime::Result<T> result) {
  if (!result) throw std::runtime_error(result.error().message());
  return std::move(*result);
}
inline void must(runtime::Result<void> result) {
  if (!result) throw std::runtime_error(result.error().message());
}

// Seconds `work` took on the steady clock.
template <class Work>
double seconds_of(Work&& work) {
  const auto start = std::chrono::steady_clock::now();
  std::forward<Work>(work)();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// CPU seconds used so far by the calling thread, or by the whole process.
inline double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}
inline double process_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Nanoseconds the calling thread has so far spent runnable but waiting for
// a CPU, from the kernel's scheduler statistics; none where the kernel keeps
// none. Beside the thread's CPU time it tells, of a call that took long,
// whether it was kept off the CPU by the machine's load or slept (a lock, a
// hand-off to another thread, I/O).
inline std::optional<std::uint64_t> thread_runnable_wait_ns() {
  std::FILE* file = std::fopen("/proc/thread-self/schedstat", "r");
  if (file == nullptr) return std::nullopt;
  unsigned long long on_cpu = 0;
  unsigned long long waiting = 0;
  const int read = std::fscanf(file, "%llu %llu", &on_cpu, &waiting);
  std::fclose(file);
  if (read != 2) return std::nullopt;
  return static_cast<std::uint64_t>(waiting);
}

// A path and its bound, timed alternately in one loop so that both see the
// same disk and the same neighbours. The benchmark's time is the path's
// (register it with UseManualTime); `bound_ratio` is the bound's time over
// the path's, the path's throughput as a fraction of the bound's.
//
// On a loaded machine wall-clock ratios swing with the neighbours, so CPU
// time is counted too, which they barely move: `cpu_over_bound`, the
// process's CPU during the path over the bound's (the work the path adds),
// and `calling_thread_share`, the path's CPU spent on the calling thread
// (the part no worker can take over: the path can be at most 1 / share
// times faster than it would be on one thread).
class SideBySide {
 public:
  explicit SideBySide(benchmark::State& state) : state_(state) {}

  template <class Work>
  void ours(Work&& work) {
    const double thread_before = thread_cpu_seconds();
    const double process_before = process_cpu_seconds();
    const double seconds = seconds_of(std::forward<Work>(work));
    ours_thread_cpu_ += thread_cpu_seconds() - thread_before;
    ours_process_cpu_ += process_cpu_seconds() - process_before;
    ours_ += seconds;
    state_.SetIterationTime(seconds);
  }
  template <class Work>
  void bound(Work&& work) {
    const double process_before = process_cpu_seconds();
    bound_ += seconds_of(std::forward<Work>(work));
    bound_cpu_ += process_cpu_seconds() - process_before;
  }
  // Both, taking turns at going first so that neither always runs on what
  // the other left in the caches.
  template <class Ours, class Bound>
  void alternately(Ours&& ours_work, Bound&& bound_work) {
    if (ours_first_) {
      ours(std::forward<Ours>(ours_work));
      bound(std::forward<Bound>(bound_work));
    } else {
      bound(std::forward<Bound>(bound_work));
      ours(std::forward<Ours>(ours_work));
    }
    ours_first_ = !ours_first_;
  }
  // Sets the counters, after the loop: `bound_ratio`, `bound_time` (the
  // bound's seconds per iteration), `cpu_over_bound` and
  // `calling_thread_share`.
  void report() {
    state_.counters["bound_ratio"] = ours_ > 0 ? bound_ / ours_ : 0;
    state_.counters["bound_time"] = benchmark::Counter(bound_, benchmark::Counter::kAvgIterations);
    state_.counters["cpu_over_bound"] = bound_cpu_ > 0 ? ours_process_cpu_ / bound_cpu_ : 0;
    state_.counters["calling_thread_share"] =
        ours_process_cpu_ > 0 ? ours_thread_cpu_ / ours_process_cpu_ : 0;
  }
  // The process's CPU seconds during every run of the path so far.
  double ours_process_cpu() const { return ours_process_cpu_; }

 private:
  benchmark::State& state_;
  double ours_ = 0;
  double bound_ = 0;
  double ours_thread_cpu_ = 0;
  double ours_process_cpu_ = 0;
  double bound_cpu_ = 0;
  bool ours_first_ = true;
};

// A fresh directory under $TESSORADB_BENCH_DIR (else the temporary
// directory), or under /dev/shm for `OnTmpfs` (flushes cost nothing there,
// which leaves a commit path's CPU cost), removed with everything in it at
// the end.
class BenchDirectory {
 public:
  enum Place { OnDisk, OnTmpfs };

  explicit BenchDirectory(Place place = OnDisk) {
    const char* base = std::getenv("TESSORADB_BENCH_DIR");
    const std::filesystem::path root =
        place == OnTmpfs ? std::filesystem::path("/dev/shm")
                         : (base != nullptr ? std::filesystem::path(base)
                                            : std::filesystem::temp_directory_path());
    std::string pattern = (root / "tessoradb-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~BenchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  BenchDirectory(const BenchDirectory&) = delete;
  BenchDirectory& operator=(const BenchDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tessoradb::bench
