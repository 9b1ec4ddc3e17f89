// The first sync of a database that worked without a remote: N one-row
// commits made offline (a host that autocommits each edit of a short note),
// then the same database opened over a directory remote and synchronised
// once, through the application interface with default options but a
// manual sync policy. Beside it, in the same run, the bound: writing the
// very objects that sync left in the bucket to a fresh directory as the
// directory bucket does (temporary file, data flush, rename, directory
// flush), one after another.
//
// Counters: `publish_ms` (the sync call), `directory_write_ms` (the bound),
// `publish_over_directory`; `sync_cpu_ms`, the process's processor time
// during the sync, steadier than `publish_ms` on a loaded machine; `sync_peak_rss_mib`, the peak resident size
// during the sync alone (the peak is reset just before it), and
// `open_rss_mib`, the resident size before it; `objects` and `bucket_mib`,
// what the sync stored; `all_pulled`, 1 when a fresh database over the same
// remote pulls every row.
//
// TESSORADB_BACKLOG_KEEP names a directory where the offline database is
// written once and kept; each run syncs a copy of it.
// TESSORADB_BACKLOG_STOP_AFTER_SYNC=1 ends the process right after the
// sync, its counters on standard error: under a heap profiler the peak is
// then the sync's and what is left allocated is what it left resident.
//
// Sizes: brief run 2,000 commits; default 100,000; TESSORADB_BENCH_FULL=1
// 1,000,000; TESSORADB_BACKLOG_COMMITS names another. One iteration each, on disk (TESSORADB_BENCH_DIR names another
// place) and on tmpfs (/dev/shm).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/application_abi.hpp"
#include "support/bench_support.hpp"
#include "tessoradb/tessoradb.h"

namespace {

namespace fs = std::filesystem;
using tessoradb::bench::ApplicationRemote;
using tessoradb::bench::BenchDirectory;
using tessoradb::bench::check;
using tessoradb::bench::slice;

constexpr std::string_view kInsert = "INSERT INTO notes(body) VALUES (?1)";
constexpr std::string_view kNote = "a short note of about 30 bytes";

std::uint64_t commits_for_run() {
  if (const char* named = std::getenv("TESSORADB_BACKLOG_COMMITS"); named != nullptr) {
    const std::uint64_t commits = std::strtoull(named, nullptr, 10);
    if (commits >= 2) return commits;
  }
  if (tessoradb::bench::full_sizes()) return 1'000'000;
  return tessoradb::bench::size_for_run<std::uint64_t>(100'000, 2'000);
}

// A /proc/self/status figure in MiB ("VmRSS", "VmHWM").
double status_mib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stod(line.substr(field.size() + 1)) / 1024.0;
    }
  }
  return 0;
}

// Starts the peak resident size over from the current one.
void reset_peak_rss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

using Database = tessoradb::bench::ManualNotesDatabase;

double milliseconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

std::vector<char> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_all(int fd, const std::vector<char>& bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n <= 0) throw std::runtime_error("write failed");
    written += static_cast<std::size_t>(n);
  }
}

// The processor time the whole process used so far, user and system.
double process_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& time) {
    return static_cast<double>(time.tv_sec) * 1000.0 + static_cast<double>(time.tv_usec) / 1000.0;
  };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

void flush_directory(const fs::path& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0 || ::fsync(fd) != 0) throw std::runtime_error("directory flush failed");
  ::close(fd);
}

// The bound: every object of `bucket` written under `target` as a durable
// object store writes one. The objects are read first, outside the timing.
double write_objects(const fs::path& bucket, const fs::path& target, std::uint64_t& objects,
                     std::uint64_t& bytes) {
  std::vector<std::pair<fs::path, std::vector<char>>> stored;
  for (const auto& entry : fs::recursive_directory_iterator(bucket)) {
    if (!entry.is_regular_file()) continue;
    const fs::path relative = fs::relative(entry.path(), bucket);
    if (relative.begin()->string() != "objects") continue;
    stored.emplace_back(relative, read_file(entry.path()));
    bytes += stored.back().second.size();
  }
  objects = stored.size();
  const auto start = std::chrono::steady_clock::now();
  for (const auto& [relative, contents] : stored) {
    const fs::path path = target / relative;
    fs::create_directories(path.parent_path());
    const fs::path temporary = path.string() + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) throw std::runtime_error("open failed");
    write_all(fd, contents);
    if (::fdatasync(fd) != 0) throw std::runtime_error("data flush failed");
    ::close(fd);
    fs::rename(temporary, path);
    flush_directory(path.parent_path());
  }
  return milliseconds_since(start);
}

void first_sync_of_backlog(benchmark::State& state) {
  const std::uint64_t commits = commits_for_run();
  const auto place = state.range(0) == 0 ? BenchDirectory::OnDisk : BenchDirectory::OnTmpfs;
  for (auto _ : state) {
    BenchDirectory directory(place);
    try {
      const char* keep = std::getenv("TESSORADB_BACKLOG_KEEP");
      const fs::path offline_path = keep != nullptr
                                        ? fs::path(keep) / ("offline-" + std::to_string(commits))
                                        : directory.path() / "db";
      if (keep == nullptr || !fs::exists(offline_path.string() + ".written")) {
        Database offline(offline_path, 0);
        offline.execute("CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT)");
        for (std::uint64_t i = 1; i < commits; ++i) offline.execute(kInsert, kNote);
      }
      if (keep != nullptr) {
        std::ofstream{offline_path.string() + ".written"} << commits;
        fs::copy(offline_path, directory.path() / "db", fs::copy_options::recursive);
      }
      ApplicationRemote remote(directory.path() / "bucket");
      double publish_ms = 0;
      double sync_cpu_ms = 0;
      double open_rss = 0;
      double peak_rss = 0;
      {
        Database database(directory.path() / "db", remote.handle());
        open_rss = status_mib("VmRSS");
        reset_peak_rss();
        const double cpu_before = process_cpu_ms();
        const auto start = std::chrono::steady_clock::now();
        database.sync();
        publish_ms = milliseconds_since(start);
        sync_cpu_ms = process_cpu_ms() - cpu_before;
        peak_rss = status_mib("VmHWM");
        if (std::getenv("TESSORADB_BACKLOG_STOP_AFTER_SYNC") != nullptr) {
          std::fprintf(stderr, "publish_ms=%.0f sync_cpu_ms=%.0f open_rss_mib=%.1f peak_mib=%.1f\n",
                       publish_ms, sync_cpu_ms, open_rss, peak_rss);
          std::_Exit(0);
        }
      }
      std::uint64_t objects = 0;
      std::uint64_t bytes = 0;
      const double directory_ms =
          write_objects(directory.path() / "bucket", directory.path() / "bound", objects, bytes);
      std::uint64_t pulled = 0;
      {
        Database fresh(directory.path() / "fresh", remote.handle());
        fresh.sync();
        pulled = fresh.count_rows();
      }
      state.counters["publish_ms"] = publish_ms;
      state.counters["directory_write_ms"] = directory_ms;
      state.counters["publish_over_directory"] = publish_ms / directory_ms;
      state.counters["sync_cpu_ms"] = sync_cpu_ms;
      state.counters["open_rss_mib"] = open_rss;
      state.counters["sync_peak_rss_mib"] = peak_rss;
      state.counters["objects"] = static_cast<double>(objects);
      state.counters["bucket_mib"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
      state.counters["all_pulled"] = pulled == commits - 1 ? 1 : 0;
    } catch (const std::exception& failure) {
      state.SkipWithError(failure.what());
      return;
    }
  }
}

}  // namespace

BENCHMARK(first_sync_of_backlog)
    ->Name("BacklogPublication/FirstSync")
    ->ArgName("tmpfs")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
