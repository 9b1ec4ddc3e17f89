// The file-backed local store against the physical bound of its disk.
//
// - GroupCommit: one durable group per iteration (a put of a 1 KiB, 64 KiB,
//   1 MiB or 16 MiB value), each followed by its bound, a plain append +
//   fdatasync of the same record size to another file on the same file
//   system; `bound_ratio` is the store's throughput as a fraction of the
//   bound's. `bytes_over_bound` is the bytes the store handed to write calls
//   over the bound's (zeros written ahead included), a figure the disk's
//   neighbours do not move. AppendAndSync is the bound alone.
// - Recovery: opening a 100 MiB container (page cache warm), per byte.
// - ReopenAfterHistory: opening a store after 10,000 to 1,000,000 groups of
//   one 1 KiB put over 16 names, compacted along the way (1 MiB threshold),
//   beside the bound: opening a store of the same live values and no
//   history (`bound_ratio`, the bound's time over ours). `snapshot_receipts`
//   is what the snapshot the open reads holds besides the values.
// - ReopenKeptHistory: opening the store of a database that
//   LocalFootprint/HistoryReopen kept (TESSORADB_BENCH_HISTORY_KEEP, its
//   "db"; skipped without it), beside its bound: reading the store's saved
//   index file whole, the least an open that trusts it reads. `fastest_ms`
//   and `fastest_thread_cpu_ms` are the fastest open's, steadier than the
//   mean on a shared machine.
// - Compaction: the commit that compacts a 256 MiB container written as
//   groups of one 1 MiB or 64 KiB value, four of them live; `us_per_group`
//   is its time per group written since the last compaction.
// - CommitsThroughCompactions: groups of one 64 KiB value over 256 live
//   names, with the default threshold, on disk and on tmpfs, each beside its
//   bound as in GroupCommit; the dead bytes start a compaction about every
//   thousand groups. `install_us` is the mean time of the commits that
//   installed a finished copy, `installs` how many did.
// - ContinuousAppends: puts of 64-512 KiB over 6 names, back to back, with a
//   4 MiB and with the default compaction threshold, on disk and on tmpfs:
//   appends that outpace the compaction copy. `container_over_bound` is the
//   largest container seen over 3x the live bytes plus the threshold (at
//   most 1 is bounded), the live bytes being what a compaction would leave
//   (the values, their names and the receipts of the last few thousand
//   groups, which the store keeps to recognise a repeated commit);
//   `records_over_bound` the same of its records alone (no zeros written
//   ahead) over the live bytes before or after the commit, whichever is
//   more. `over_value_bound` is the container over 3x the values' bytes
//   alone plus the threshold, which at the smallest states (0.4 MB of
//   values beside 0.2 MB of receipts) the store cannot meet without waiting
//   for its copy every few appends. `slowest_commit_ms` is the
//   slowest commit, split into `slowest_compacting_ms`, of the commits made
//   while a compaction was in flight or that installed one, and
//   `slowest_plain_ms`, of the others: the same run's flush latency, which
//   compaction does not add to; the 99th percentile and the share over
//   50 ms of each kind beside them. `slow_commits` counts the compacting
//   commits over 50 ms, and `slow_<step>_ms` sums what each compaction step
//   took of them, their own append and flush among the steps
//   (`slow_other_ms`: the rest, such as encoding the group and time the
//   thread waited for a core outside any step); `slow_plain_*` the same of
//   the plain commits over 50 ms. With TESSORADB_BENCH_FLUSH_PROBE=1 every
//   eighth commit is followed by a 4 KiB append and flush of another file
//   (untimed): `probe_*` is the file system's own flush latency in the
//   same run.
//   `cpu_compacting_us` and `cpu_plain_us` are the committing thread's mean
//   CPU time per commit of each kind: on a loaded machine a commit is slow
//   when the scheduler takes its core away, about as often as it runs, so
//   the CPU a compaction puts on the commit path is what makes compacting
//   commits slow more often than plain ones, and steadier to compare.
//
// - ReceiptBatch: what the receipt hasher does with a batch of 2, 3 or 5
//   one-row groups' payloads (64 KiB and a few dozen bytes each, no two of
//   one length, as a record's numbers and evictions make them): their
//   fingerprints in one call, beside each hashed alone in the same run
//   (`bound_ratio` over 1 is ours the faster).
//
// Files go to TESSORADB_BENCH_DIR, or to the system's temporary directory.
// A brief run (TESSORADB_BENCH_BRIEF=1) shrinks the fixed sizes: 16 MiB to
// recover, 32 MiB to compact once, 1,200 commits through one compaction,
// 100,000 groups of history at most.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "runtime/domain/wire/hashing.hpp"
#include "runtime/platform/file_system.hpp"
#include "runtime/storage/filesystem_local_store/filesystem_local_storage.hpp"
#include "runtime/storage/local_codec.hpp"
#include "support/bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using tessoradb::bench::BenchDirectory;
using tessoradb::bench::kNoCompaction;
using tessoradb::bench::SideBySide;
using tessoradb::bench::size_for_run;
using tessoradb::runtime::Bytes;
using tessoradb::runtime::FilesystemLocalStorage;
using tessoradb::runtime::GroupId;
using tessoradb::runtime::LocalName;
using tessoradb::runtime::LocalOperation;

// Containers are restarted past this size, so long runs do not fill the disk.
constexpr std::uint64_t kRestartBytes = std::uint64_t{256} << 20;

std::unique_ptr<FilesystemLocalStorage> open_store(const fs::path& root, std::uint64_t threshold) {
  auto store = FilesystemLocalStorage::open_with_threshold(root, threshold);
  if (!store) throw std::runtime_error(store.error().message());
  return std::move(*store);
}

// `prefix` followed by `n` in decimal. (Appending, rather than operator+ on a
// literal, sidesteps a false -Wrestrict of g++ 12 at -O3.)
std::string numbered(std::string_view prefix, std::uint64_t n) {
  std::string text(prefix);
  text.append(std::to_string(n));
  return text;
}

LocalName name(const std::string& text) {
  return *LocalName::parse(text);
}
GroupId group(std::uint64_t n) {
  return *GroupId::parse(numbered("g", n));
}

void commit(FilesystemLocalStorage& store, std::uint64_t n, const std::string& value_name,
            const Bytes& value) {
  const std::vector<LocalOperation> ops{LocalOperation::put(name(value_name), value)};
  auto applied = store.commit(group(n), ops);
  if (!applied || !*applied) throw std::runtime_error("commit failed");
}

// The file a raw append goes to, restarted (truncated, untimed) at
// kRestartBytes.
class RawAppender {
 public:
  explicit RawAppender(const fs::path& path) {
    auto file = tessoradb::runtime::platform::FileSystem::os()->open(
        path, tessoradb::runtime::platform::OpenOptions::read_write_create());
    if (!file) throw std::runtime_error(file.error().message());
    file_ = std::move(*file);
  }
  bool full() const { return offset_ >= kRestartBytes; }
  void restart() {
    if (!file_->truncate(0)) throw std::runtime_error("truncate failed");
    offset_ = 0;
  }
  void append_and_sync(std::span<const std::uint8_t> bytes) {
    if (!file_->write_at(offset_, bytes) || !file_->sync())
      throw std::runtime_error("append failed");
    offset_ += bytes.size();
  }

 private:
  std::unique_ptr<tessoradb::runtime::platform::File> file_;
  std::uint64_t offset_ = 0;
};

// The bytes this process has handed to write calls so far ("wchar" of
// /proc/self/io), or 0 where the system does not tell.
std::uint64_t bytes_written_by_process() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  return 0;
}

// The bytes a group record holding one put of a `value_size` value takes.
std::vector<std::uint8_t> record_of_value(std::size_t value_size) {
  return std::vector<std::uint8_t>(value_size + 16 + 6 + 2 + 11 + 9, 0x5a);
}

// Sizes of the value of the one put of a group: 1 KiB, 64 KiB, 1 MiB, 16 MiB.
void group_sizes(benchmark::internal::Benchmark* benchmark) {
  for (const std::int64_t size : {1 << 10, 1 << 16, 1 << 20, 1 << 24}) benchmark->Arg(size);
}

void GroupCommit(benchmark::State& state) {
  const auto value_size = static_cast<std::size_t>(state.range(0));
  // The groups are built once: what is measured is the store's work alone.
  // Up to 16 of them, in at most 32 MiB.
  const std::size_t group_count = std::clamp<std::size_t>((32u << 20) / value_size, 1, 16);
  std::vector<std::vector<LocalOperation>> groups;
  for (std::size_t i = 0; i < group_count; ++i) {
    groups.push_back({LocalOperation::put(name(numbered("values/", i)), Bytes(value_size, 0x5a))});
  }
  BenchDirectory directory;
  const fs::path root = directory.path() / "local";
  auto store = open_store(root, kNoCompaction);
  RawAppender raw(directory.path() / "append.bin");
  const auto record = record_of_value(value_size);
  SideBySide timing(state);
  std::uint64_t n = 0;
  std::uint64_t written = 0;
  std::uint64_t ours_bytes = 0;
  std::uint64_t bound_bytes = 0;
  for (auto _ : state) {
    if (written >= kRestartBytes) {
      store.reset();
      fs::remove_all(root);
      store = open_store(root, kNoCompaction);
      written = 0;
    }
    if (raw.full()) raw.restart();
    // Counted outside the timed calls.
    const std::uint64_t before_ours = bytes_written_by_process();
    timing.ours([&] {
      auto applied = store->commit(group(n), groups[n % groups.size()]);
      if (!applied || !*applied) throw std::runtime_error("commit failed");
    });
    const std::uint64_t before_bound = bytes_written_by_process();
    timing.bound([&] { raw.append_and_sync(record); });
    ours_bytes += before_bound - before_ours;
    bound_bytes += bytes_written_by_process() - before_bound;
    ++n;
    written += value_size;
  }
  timing.report();
  state.counters["bytes_over_bound"] =
      bound_bytes > 0 ? static_cast<double>(ours_bytes) / static_cast<double>(bound_bytes) : 0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(GroupCommit)->Apply(group_sizes)->UseManualTime();

void ReceiptBatch(benchmark::State& state) {
  namespace wire = tessoradb::runtime::wire;
  const auto count = static_cast<std::size_t>(state.range(0));
  std::vector<Bytes> payloads;
  for (std::size_t k = 0; k < count; ++k) {
    Bytes payload((std::size_t{64} << 10) + 40 + 7 * k);
    for (std::size_t i = 0; i < payload.size(); ++i) {
      payload[i] = static_cast<std::uint8_t>((i * 2654435761u + k) >> 11);
    }
    payloads.push_back(std::move(payload));
  }
  const std::vector<std::span<const std::uint8_t>> messages(payloads.begin(), payloads.end());
  std::vector<wire::Sha256> digests(count);
  SideBySide timing(state);
  for (auto _ : state) {
    timing.alternately([&] { wire::sha256_each(messages, digests); },
                       [&] {
                         for (std::size_t k = 0; k < count; ++k) {
                           digests[k] = wire::sha256(messages[k]);
                         }
                       });
    benchmark::DoNotOptimize(digests.data());
  }
  timing.report();
}
BENCHMARK(ReceiptBatch)->Arg(2)->Arg(3)->Arg(5)->UseManualTime()->Unit(benchmark::kMicrosecond);

void CommitsThroughCompactions(benchmark::State& state) {
  constexpr std::size_t kValueSize = std::size_t{1} << 16;
  constexpr std::uint64_t kLiveNames = 256;
  const bool tmpfs = state.range(0) != 0;
  state.SetLabel(tmpfs ? "tmpfs" : "disk");
  const Bytes value(kValueSize, 0x5a);
  BenchDirectory directory(tmpfs ? BenchDirectory::OnTmpfs : BenchDirectory::OnDisk);
  const fs::path root = directory.path() / "local";
  auto store = open_store(root, FilesystemLocalStorage::kDefaultCompactionThreshold);
  RawAppender raw(directory.path() / "append.bin");
  const auto record = record_of_value(kValueSize);
  for (std::uint64_t n = 0; n < kLiveNames; ++n) {
    commit(*store, n, numbered("live/", n), value);
  }
  SideBySide timing(state);
  std::uint64_t n = kLiveNames;
  double install_seconds = 0;
  std::uint64_t installs = 0;
  for (auto _ : state) {
    if (raw.full()) raw.restart();
    const std::uint64_t compactions = store->counters().compactions;
    const auto started = std::chrono::steady_clock::now();
    timing.ours([&] { commit(*store, n, numbered("live/", n % kLiveNames), value); });
    if (store->counters().compactions != compactions) {
      install_seconds +=
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      ++installs;
    }
    timing.bound([&] { raw.append_and_sync(record); });
    ++n;
  }
  timing.report();
  state.counters["install_us"] = installs > 0 ? install_seconds * 1e6 / installs : 0;
  state.counters["installs"] = static_cast<double>(installs);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
// About four compactions each (one in a brief run).
BENCHMARK(CommitsThroughCompactions)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(size_for_run(5000, 1200))
    ->UseManualTime();

// The calling thread's CPU time and how often the scheduler took its core
// away, from getrusage: a slow commit that used little CPU waited for a core.
struct ThreadUsage {
  double cpu_seconds = 0;
  long preempted = 0;
  // How often it gave its core up itself: waiting for a lock, a flush or
  // another thread.
  long blocked = 0;

  static ThreadUsage now() {
    struct timespec cpu {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    struct rusage usage {};
    ::getrusage(RUSAGE_THREAD, &usage);
    return {static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) * 1e-9,
            usage.ru_nivcsw, usage.ru_nvcsw};
  }
  ThreadUsage operator-(const ThreadUsage& before) const {
    return {cpu_seconds - before.cpu_seconds, preempted - before.preempted,
            blocked - before.blocked};
  }
};

// The compaction steps of the compacting commits over 50 ms: the summed
// milliseconds of each step over them (`slow_<step>_ms`), and of what no step
// took (`slow_other_ms`: encoding and indexing the group, and time the
// thread waited for a core). TESSORADB_BENCH_TRACE=1 also prints each such
// commit's steps.
class SlowCommitSteps {
 public:
  explicit SlowCommitSteps(std::string_view kind) : kind_(kind) {}

  void add(double seconds, const tessoradb::runtime::local_store::CompactionStepTimes& steps,
           std::uint64_t n, const ThreadUsage& usage) {
    ++commits_;
    const auto ms = [](auto span) {
      return std::chrono::duration<double, std::milli>(span).count();
    };
    const std::array<double, kSteps> times{
        ms(steps.start),          ms(steps.refreeze),
        ms(steps.pacing),         ms(steps.lending),
        ms(steps.bound_wait),     ms(steps.install_hold),
        ms(steps.install_tail),   ms(steps.install_rename),
        ms(steps.install_directory), ms(steps.install_reopen),
        ms(steps.install_adopt),  ms(steps.fingerprint),
        ms(steps.own_append),     ms(steps.own_flush),
        std::max(0.0, seconds * 1e3 - ms(steps.total()))};
    for (std::size_t k = 0; k < kSteps; ++k) sums_[k] += times[k];
    if (std::getenv("TESSORADB_BENCH_TRACE") == nullptr) return;
    std::string line = numbered(std::string(kind_).append(" commit "), n);
    line.append(": ").append(std::to_string(seconds * 1e3)).append(" ms");
    line.append(" cpu=").append(std::to_string(usage.cpu_seconds * 1e3));
    line.append(" preempted=").append(std::to_string(usage.preempted));
    line.append(" blocked=").append(std::to_string(usage.blocked));
    for (std::size_t k = 0; k < kSteps; ++k) {
      if (times[k] >= 1)
        line.append(" ").append(kNames[k]).append("=").append(std::to_string(times[k]));
    }
    std::fprintf(stderr, "%s\n", line.c_str());
  }

  void report(benchmark::State& state) const {
    state.counters[std::string(kind_).append("_commits")] = static_cast<double>(commits_);
    for (std::size_t k = 0; k < kSteps; ++k) {
      state.counters[std::string(kind_).append("_").append(kNames[k]).append("_ms")] = sums_[k];
    }
  }

 private:
  static constexpr std::size_t kSteps = 15;
  static constexpr std::array<const char*, kSteps> kNames{
      "start",          "refreeze",       "pacing",         "lending",
      "bound_wait",     "install_hold",   "install_tail",   "install_rename",
      "install_directory", "install_reopen", "install_adopt", "fingerprint",
      "append",         "flush",          "other"};
  std::string_view kind_;
  std::uint64_t commits_ = 0;
  std::array<double, kSteps> sums_{};
};

void ContinuousAppends(benchmark::State& state) {
  constexpr int kNames = 6;
  const std::uint64_t threshold = state.range(0) != 0
                                      ? static_cast<std::uint64_t>(state.range(0))
                                      : FilesystemLocalStorage::kDefaultCompactionThreshold;
  const bool tmpfs = state.range(1) != 0;
  state.SetLabel(numbered(tmpfs ? "tmpfs threshold_mib=" : "disk threshold_mib=", threshold >> 20));
  BenchDirectory directory(tmpfs ? BenchDirectory::OnTmpfs : BenchDirectory::OnDisk);
  const fs::path root = directory.path() / "local";
  const fs::path container = root / tessoradb::runtime::local_codec::kContainerFileName;
  auto store = open_store(root, threshold);
  // Sizes drawn from a fixed sequence, so runs compare.
  std::uint64_t seed = 97;
  const auto next_size = [&seed] {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    return static_cast<std::size_t>((64u << 10) + (seed >> 33) % (448u << 10));
  };
  std::vector<std::size_t> live(kNames, 0);
  const Bytes value(512u << 10, 0x5a);
  double slowest = 0;
  double slowest_compacting = 0;
  double slowest_plain = 0;
  // Every commit's time, by kind: on a loaded machine a plain commit may
  // wait hundreds of milliseconds for its thread, so the slowest alone
  // cannot tell what compaction adds.
  std::vector<double> compacting_times;
  std::vector<double> plain_times;
  // The committing thread's own CPU time, by kind: what a loaded machine
  // can preempt it during.
  double compacting_cpu = 0;
  double plain_cpu = 0;
  // What the compacting commits over 50 ms spent their time on, step by
  // step (the rest is the commit's own append and flush).
  SlowCommitSteps slow_steps("slow");
  SlowCommitSteps slow_plain_steps("slow_plain");
  // With TESSORADB_BENCH_FLUSH_PROBE=1, every eighth commit is followed by
  // a 4 KiB append and flush of another file of the same directory
  // (untimed): the file system's own flush latency in the same run.
  const bool probe_flushes = std::getenv("TESSORADB_BENCH_FLUSH_PROBE") != nullptr;
  std::optional<RawAppender> probe;
  if (probe_flushes) probe.emplace(directory.path() / "probe.bin");
  const std::vector<std::uint8_t> probe_record(4096, 0x5a);
  std::vector<double> probe_times;
  double worst_over_bound = 0;
  double worst_records_over_bound = 0;
  double worst_over_value_bound = 0;
  std::uint64_t largest = 0;
  std::uint64_t n = 0;
  for (auto _ : state) {
    const std::size_t slot = n % kNames;
    const std::size_t size = next_size();
    const Bytes put(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(size));
    const auto before = store->counters();
    const std::uint64_t live_before = store->compacted_size();
    const bool beside_compaction = store->compaction_in_flight();
    const ThreadUsage usage_before = ThreadUsage::now();
    const auto started = std::chrono::steady_clock::now();
    commit(*store, n, numbered("live/", slot), put);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const ThreadUsage usage = ThreadUsage::now() - usage_before;
    state.SetIterationTime(seconds);
    const auto after = store->counters();
    // A commit beside a compaction may wait for its copy; one that installed
    // a copy, or copied a step into one, flushed more than its own record.
    const bool compacting = beside_compaction || after.compactions != before.compactions ||
                            after.syncs > before.syncs + 1;
    slowest = std::max(slowest, seconds);
    (compacting ? slowest_compacting : slowest_plain) =
        std::max(compacting ? slowest_compacting : slowest_plain, seconds);
    (compacting ? compacting_times : plain_times).push_back(seconds);
    (compacting ? compacting_cpu : plain_cpu) += usage.cpu_seconds;
    if (seconds > 0.05) {
      (compacting ? slow_steps : slow_plain_steps)
          .add(seconds, store->last_compaction_steps(), n, usage);
    }
    if (probe && n % 8 == 0) {
      if (probe->full()) probe->restart();
      const auto probe_started = std::chrono::steady_clock::now();
      probe->append_and_sync(probe_record);
      probe_times.push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - probe_started)
              .count());
    }
    live[slot] = size;
    std::uint64_t value_bytes = 0;
    for (const std::size_t bytes : live) value_bytes += bytes;
    const std::uint64_t live_bytes = store->compacted_size();
    const std::uint64_t file = fs::file_size(container);
    largest = std::max(largest, file);
    if (file > 3 * live_bytes + threshold && std::getenv("TESSORADB_BENCH_TRACE") != nullptr) {
      std::fprintf(stderr,
                   "over bound %llu: file %llu end %llu live %llu -> %llu beside %d installed %d "
                   "in flight %d\n",
                   static_cast<unsigned long long>(n), static_cast<unsigned long long>(file),
                   static_cast<unsigned long long>(store->container_end()),
                   static_cast<unsigned long long>(live_before),
                   static_cast<unsigned long long>(live_bytes), beside_compaction ? 1 : 0,
                   after.compactions != before.compactions ? 1 : 0,
                   store->compaction_in_flight() ? 1 : 0);
    }
    worst_over_bound =
        std::max(worst_over_bound,
                 static_cast<double>(file) / static_cast<double>(3 * live_bytes + threshold));
    worst_records_over_bound =
        std::max(worst_records_over_bound,
                 static_cast<double>(store->container_end()) /
                     static_cast<double>(3 * std::max(live_before, live_bytes) + threshold));
    worst_over_value_bound =
        std::max(worst_over_value_bound,
                 static_cast<double>(file) / static_cast<double>(3 * value_bytes + threshold));
    ++n;
  }
  state.counters["container_over_bound"] = worst_over_bound;
  state.counters["records_over_bound"] = worst_records_over_bound;
  state.counters["over_value_bound"] = worst_over_value_bound;
  state.counters["largest_container_mib"] = static_cast<double>(largest) / (1 << 20);
  state.counters["slowest_commit_ms"] = slowest * 1e3;
  state.counters["slowest_compacting_ms"] = slowest_compacting * 1e3;
  state.counters["slowest_plain_ms"] = slowest_plain * 1e3;
  const auto share_over = [](const std::vector<double>& times, double limit) {
    if (times.empty()) return 0.0;
    const auto over =
        std::count_if(times.begin(), times.end(), [&](double t) { return t > limit; });
    return static_cast<double>(over) / static_cast<double>(times.size());
  };
  const auto percentile = [](std::vector<double> times, double share) {
    if (times.empty()) return 0.0;
    const auto at = static_cast<std::size_t>(share * static_cast<double>(times.size() - 1));
    std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(at), times.end());
    return times[at];
  };
  state.counters["p99_compacting_ms"] = percentile(compacting_times, 0.99) * 1e3;
  state.counters["p99_plain_ms"] = percentile(plain_times, 0.99) * 1e3;
  // The share of each kind over 50 ms.
  const auto mean_us = [](double seconds, const std::vector<double>& times) {
    return times.empty() ? 0.0 : seconds * 1e6 / static_cast<double>(times.size());
  };
  state.counters["cpu_compacting_us"] = mean_us(compacting_cpu, compacting_times);
  state.counters["cpu_plain_us"] = mean_us(plain_cpu, plain_times);
  state.counters["compacting_over_50ms"] = share_over(compacting_times, 0.05);
  state.counters["plain_over_50ms"] = share_over(plain_times, 0.05);
  state.counters["compactions"] = static_cast<double>(store->counters().compactions);
  slow_steps.report(state);
  slow_plain_steps.report(state);
  if (probe) {
    state.counters["probe_flush_over_50ms"] = share_over(probe_times, 0.05);
    state.counters["probe_p99_flush_ms"] = percentile(probe_times, 0.99) * 1e3;
    state.counters["probe_slowest_flush_ms"] =
        probe_times.empty() ? 0.0 : *std::max_element(probe_times.begin(), probe_times.end()) * 1e3;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
// TESSORADB_BENCH_APPENDS sets the number of puts, for runs of minutes. A
// brief run's 1,200 still see the default threshold's row compact a few
// times.
std::int64_t continuous_appends() {
  const char* text = std::getenv("TESSORADB_BENCH_APPENDS");
  const long long n = text != nullptr ? std::atoll(text) : 0;
  return n > 0 ? n : size_for_run(4000, 1200);
}
BENCHMARK(ContinuousAppends)
    ->ArgsProduct({{4 << 20, 0}, {1, 0}})
    ->Iterations(continuous_appends())
    ->UseManualTime();

void AppendAndSync(benchmark::State& state) {
  // The same bytes a group record of this value takes, appended and flushed.
  const auto record = record_of_value(static_cast<std::size_t>(state.range(0)));
  BenchDirectory directory;
  RawAppender raw(directory.path() / "append.bin");
  for (auto _ : state) {
    raw.append_and_sync(record);
    if (raw.full()) {
      state.PauseTiming();
      raw.restart();
      state.ResumeTiming();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(AppendAndSync)->Apply(group_sizes)->UseRealTime();

void Recovery(benchmark::State& state) {
  BenchDirectory directory;
  const fs::path root = directory.path() / "local";
  {
    // 100 MiB of groups (16 MiB in a brief run), half of them 1 MiB values
    // and half many small ones.
    const std::uint64_t mib = size_for_run(100, 16);
    auto store = open_store(root, kNoCompaction);
    const Bytes large(1 << 20, 0x33);
    const Bytes small(512, 0x44);
    std::uint64_t n = 0;
    for (std::uint64_t i = 0; i < mib / 2; ++i)
      commit(*store, n++, numbered("large/", i % 8), large);
    while (fs::file_size(root / tessoradb::runtime::local_codec::kContainerFileName) <
           (mib << 20)) {
      std::vector<LocalOperation> ops;
      for (int k = 0; k < 64; ++k)
        ops.push_back(LocalOperation::put(name(numbered("small/", k)), small));
      if (!store->commit(group(n++), ops)) throw std::runtime_error("commit failed");
    }
  }
  const auto size = fs::file_size(root / tessoradb::runtime::local_codec::kContainerFileName);
  for (auto _ : state) {
    auto store = open_store(root, kNoCompaction);
    benchmark::DoNotOptimize(store.get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(Recovery)->Unit(benchmark::kMillisecond)->UseRealTime();

// The number of receipts in the snapshot a container starts with.
std::uint32_t snapshot_receipt_count(const fs::path& container) {
  namespace codec = tessoradb::runtime::local_codec;
  std::ifstream in(container, std::ios::binary);
  std::array<char, codec::kSnapshotContainerOverhead + codec::kSnapshotFixedBytes> head{};
  if (!in.read(head.data(), head.size())) return 0;
  return codec::get_u32(reinterpret_cast<const std::uint8_t*>(head.data()) +
                        codec::kSnapshotContainerOverhead + 4);
}

void ReopenAfterHistory(benchmark::State& state) {
  constexpr std::uint64_t kNames = 16;
  constexpr std::uint64_t kThreshold = std::uint64_t{1} << 20;
  const auto groups = static_cast<std::uint64_t>(state.range(0));
  const Bytes value(1024, 0x42);
  BenchDirectory directory;
  const fs::path history = directory.path() / "history";
  const fs::path live = directory.path() / "live";
  const auto write = [&](const fs::path& root, std::uint64_t count) {
    auto store = open_store(root, kThreshold);
    std::uint64_t n = 0;
    const auto put = [&] {
      const std::vector<LocalOperation> ops{
          LocalOperation::put(name(numbered("live/", n % kNames)), value)};
      auto applied = store->commit_unflushed(group(n++), ops);
      if (!applied || !*applied) throw std::runtime_error("commit failed");
    };
    while (n < count) put();
    // Ends on an installed compaction: the open reads a snapshot and the
    // short tail after it.
    while (!store->finish_compaction().value_or(false)) put();
    if (!store->close()) throw std::runtime_error("close failed");
  };
  write(history, groups);
  write(live, kNames);
  SideBySide timing(state);
  for (auto _ : state) {
    timing.alternately([&] { benchmark::DoNotOptimize(open_store(history, kThreshold)); },
                       [&] { benchmark::DoNotOptimize(open_store(live, kThreshold)); });
  }
  timing.report();
  const auto container = tessoradb::runtime::local_codec::kContainerFileName;
  state.counters["container_bytes"] = static_cast<double>(fs::file_size(history / container));
  state.counters["snapshot_receipts"] =
      static_cast<double>(snapshot_receipt_count(history / container));
}
BENCHMARK(ReopenAfterHistory)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(size_for_run(1'000'000, 100'000))
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

void Compaction(benchmark::State& state) {
  BenchDirectory directory;
  const fs::path stale = directory.path() / "stale";
  const auto value_size = static_cast<std::size_t>(state.range(0));
  const std::uint64_t groups = (size_for_run<std::uint64_t>(256, 32) << 20) / value_size;
  {
    // 256 MiB written (32 MiB in a brief run), 4 values live: four names
    // overwritten again and again.
    auto store = open_store(stale, kNoCompaction);
    const Bytes value(value_size, 0x77);
    for (std::uint64_t n = 0; n < groups; ++n) {
      commit(*store, n, numbered("live/", n % 4), value);
    }
  }
  const fs::path work = directory.path() / "work";
  const auto container = tessoradb::runtime::local_codec::kContainerFileName;
  const Bytes small(16, 0x01);
  double commit_seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(work);
    fs::create_directories(work);
    fs::copy_file(stale / container, work / container);
    auto store = open_store(work, std::uint64_t{1} << 20);
    state.ResumeTiming();
    // The commit that starts the compaction answers before the copy is done;
    // the whole compaction is timed through its install.
    const auto started = std::chrono::steady_clock::now();
    commit(*store, 1'000'000, "trigger", small);
    commit_seconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!store->finish_compaction().value_or(false)) throw std::runtime_error("no compaction");
    if (store->counters().compactions != 1) throw std::runtime_error("no compaction");
  }
  // What the committing caller waited for of it.
  state.counters["trigger_commit_ms"] =
      benchmark::Counter(commit_seconds * 1e3 / static_cast<double>(state.iterations()));
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * fs::file_size(stale / container)));
  // What each group written since the last compaction adds to the commit
  // that compacts: the share of it a commit of such groups pays.
  state.counters["us_per_group"] = benchmark::Counter(
      static_cast<double>(groups) / 1e6,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
// 1 MiB groups, and 64 KiB ones: a one-row commit's group holds one page of
// 64 KiB.
void ReopenKeptHistory(benchmark::State& state) {
  const char* keep = std::getenv("TESSORADB_BENCH_HISTORY_KEEP");
  if (keep == nullptr) {
    state.SkipWithError("TESSORADB_BENCH_HISTORY_KEEP names no kept database");
    return;
  }
  const fs::path root = fs::path(keep) / "db";
  const fs::path saved_index = root / "tessoradb_runtime-local-v1.index";
  SideBySide timing(state);
  double fastest = 1e30;
  double fastest_cpu = 1e30;
  for (auto _ : state) {
    timing.alternately(
        [&] {
          const double cpu_before = tessoradb::bench::thread_cpu_seconds();
          const auto start = std::chrono::steady_clock::now();
          auto store = open_store(root, FilesystemLocalStorage::kDefaultCompactionThreshold);
          fastest = std::min(
              fastest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
          fastest_cpu = std::min(fastest_cpu, tessoradb::bench::thread_cpu_seconds() - cpu_before);
          if (!store->close()) throw std::runtime_error("close failed");
        },
        [&] {
          std::ifstream in(saved_index, std::ios::binary);
          std::vector<char> bytes(fs::file_size(saved_index));
          in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
          benchmark::DoNotOptimize(bytes.data());
        });
  }
  timing.report();
  state.counters["fastest_ms"] = fastest * 1e3;
  state.counters["fastest_thread_cpu_ms"] = fastest_cpu * 1e3;
}
BENCHMARK(ReopenKeptHistory)->Iterations(6)->Unit(benchmark::kMillisecond)->UseManualTime();

BENCHMARK(Compaction)
    ->Arg(1 << 20)
    ->Arg(1 << 16)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(size_for_run(3, 1));

}  // namespace
