// Whether two databases written continuously over one remote both publish,
// through the application interface, as a host meets it.
//
// Two databases A and B over one bucket directory, default open options
// (automatic sync with its default timers). Each has two writer threads
// that insert one row per statement through the database handle, back to
// back, each row keyed by its side, writer and number so that no replay can
// collide with another; and a host thread that reads the status every
// millisecond and calls `tessoradb_database_resolve_conflict_v1` as soon as
// it shows a conflict (sync_state 7). The sync hook of each database counts
// its automatic publications and when they happened.
//
// After the run the writers stop and both databases settle: the host
// threads go on resolving until both rest on one revision with nothing
// pending. Then every row a writer was answered for is looked up on both
// sides.
//
// Counters, per side (a_ and b_): `publications`, `longest_gap_s` (the
// longest time without a publication of that side, counted from the start
// of the run to its end), `commits` (answered by its writers),
// `pending_at_stop`, `resolutions` (successful
// calls), `resolve_failures`; and `failed_cycles` (automatic cycles that
// failed, on both sides), `quarantined` (transactions set aside;
// none is justified here), `lost` (rows answered but missing from either
// side after settling), `settle_s`; `a_resolve_ms_per_replayed` and
// `b_resolve_ms_per_replayed` (the time of that side's resolutions over the
// commits they replayed).
//
// The bound this probe holds the library to is the goal of both sides
// publishing in turns: each at least once every 10 s, at most 500 pending
// at the stop, nothing lost and nothing quarantined.
//
// Sizes: 3 s in the brief run (what CI runs); TESSORADB_BENCH_FULL=1 runs
// 60 s, the length the goal is stated for. On disk and on tmpfs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/application_abi.hpp"
#include "support/bench_support.hpp"
#include "tessoradb/tessoradb.h"

namespace {

using tessoradb::bench::ApplicationDatabase;
using tessoradb::bench::ApplicationRemote;
using tessoradb::bench::BenchDirectory;
using tessoradb::bench::check;
using tessoradb::bench::full_sizes;
using tessoradb::bench::OneBinding;
using tessoradb::bench::slice;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kConflictState = 7;
constexpr int kWritersPerSide = 2;
constexpr std::int64_t kWriterStride = 1'000'000'000;
constexpr auto kSettleLimit = std::chrono::seconds(120);
constexpr std::string_view kInsert = "INSERT INTO t(id) VALUES (?1)";
constexpr std::string_view kMarker = "bench-marker";

std::chrono::milliseconds run_time() {
  return full_sizes() ? std::chrono::milliseconds(60'000) : std::chrono::milliseconds(3'000);
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

std::string text_of(const TessoraDbBufferV1& buffer) {
  return buffer.length == 0 ? std::string()
                            : std::string(reinterpret_cast<const char*>(buffer.data), buffer.length);
}

// What the sync hook of one database heard.
struct Publications {
  std::mutex mutex;
  std::vector<Clock::time_point> at;  // guarded by `mutex`
  // The last cycle that neither published nor found nothing to do, for a
  // failure to say what the side's sync met.
  std::string last_other;  // guarded by `mutex`
  std::uint64_t failed = 0;  // cycles that failed; guarded by `mutex`

  static void hook(void* user_data, TessoraDbSyncResultV1* result) {
    auto* self = static_cast<Publications*>(user_data);
    const std::lock_guard lock(self->mutex);
    if (result->outcome == TESSORADB_SYNC_PUBLISHED_V1) {
      self->at.push_back(Clock::now());
    } else if (result->outcome != TESSORADB_SYNC_UNCHANGED_V1) {
      if (result->outcome == TESSORADB_SYNC_FAILED_V1) ++self->failed;
      const auto text = text_of;
      self->last_other = "outcome " + std::to_string(result->outcome) + " " + text(result->text) +
                         " " + text(result->error.code) + " " + text(result->error.message);
    }
    tessoradb_sync_result_release_v1(result);
  }

  std::uint64_t failed_cycles() {
    const std::lock_guard lock(mutex);
    return failed;
  }

  std::string last_other_outcome() {
    const std::lock_guard lock(mutex);
    return last_other.empty() ? "none" : last_other;
  }

  // Of the publications from `start` to `stop`: how many, and the longest
  // time without one (the edges count as gaps).
  std::pair<std::size_t, double> within(Clock::time_point start, Clock::time_point stop) {
    const std::lock_guard lock(mutex);
    std::size_t count = 0;
    double longest = 0;
    Clock::time_point last = start;
    for (const Clock::time_point when : at) {
      if (when < start || when > stop) continue;
      ++count;
      longest = std::max(longest, seconds_between(last, when));
      last = when;
    }
    longest = std::max(longest, seconds_between(last, stop));
    return {count, longest};
  }
};

TessoraDbDatabaseStatusV1 status_of(std::uint64_t database) {
  TessoraDbDatabaseStatusV1 status;
  tessoradb_database_status_init_v1(&status);
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  check(tessoradb_database_status_v1(database, &status, sizeof status, &error), error, "status");
  return status;
}

// One statement that writes; whether it was answered, its error released.
bool execute(std::uint64_t database, std::string_view sql,
             const TessoraDbBindingsV1* bindings = nullptr) {
  TessoraDbExecuteResultV1 result;
  tessoradb_execute_result_init_v1(&result);
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  if (tessoradb_database_execute_v1(database, slice(sql), bindings, &result, sizeof result,
                                    &error) == 0) {
    return true;
  }
  tessoradb_error_release_v1(&error);
  return false;
}

std::int64_t count_of(std::uint64_t database, const std::string& sql) {
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  std::uint64_t rows = 0;
  check(tessoradb_database_query_v1(database, slice(sql), nullptr, &rows, &error), error, "query");
  TessoraDbValueV1 value;
  value.size = sizeof value;
  const std::int32_t code = tessoradb_rows_value_v1(rows, 0, 0, &value, sizeof value, &error);
  const std::int64_t count = value.integer_value;
  tessoradb_rows_release_v1(rows, nullptr);
  check(code, error, "count");
  return count;
}

// One side: its database, its writers' answered rows and its host's
// resolutions.
struct Side {
  Publications publications;
  std::unique_ptr<ApplicationDatabase> database;
  std::array<std::atomic<std::int64_t>, kWritersPerSide> answered{};
  std::atomic<std::uint64_t> resolutions{0};
  std::atomic<std::uint64_t> resolve_failures{0};
  std::atomic<std::uint64_t> quarantined{0};
  std::atomic<std::uint64_t> write_failures{0};
  // Time spent in successful resolutions, and the commits they replayed.
  std::atomic<std::uint64_t> resolve_us{0};
  std::atomic<std::uint64_t> replayed{0};
  std::mutex resolve_error_mutex;
  std::string last_resolve_error;  // guarded by `resolve_error_mutex`

  Side(const std::filesystem::path& path, std::uint64_t remote) {
    TessoraDbOpenOptionsV1 options;
    tessoradb_open_options_init_v1(&options);
    options.on_sync = &Publications::hook;
    options.on_sync_user_data = &publications;
    database = std::make_unique<ApplicationDatabase>(path, remote, &options);
  }

  std::uint64_t handle() const { return database->handle(); }

  // The sync state, what is pending and the last cycle that met something.
  std::string described() {
    const TessoraDbDatabaseStatusV1 status = status_of(handle());
    return "sync_state " + std::to_string(status.sync_state) + ", pending " +
           std::to_string(status.pending_commits) + ", resolutions " +
           std::to_string(resolutions.load()) + ", resolve failures " +
           std::to_string(resolve_failures.load()) + " (last: " + last_resolve_error_text() +
           "), base " +
           (status.has_base_revision != 0 ? "yes" : "no") + ", last other cycle " +
           publications.last_other_outcome();
  }

  std::string last_resolve_error_text() {
    const std::lock_guard lock(resolve_error_mutex);
    return last_resolve_error.empty() ? "none" : last_resolve_error;
  }

  // Resolves the conflict the status shows, if any.
  void resolve_if_conflicted() {
    if (status_of(handle()).sync_state != kConflictState) return;
    TessoraDbConflictResolutionV1 resolution;
    tessoradb_conflict_resolution_init_v1(&resolution);
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    const Clock::time_point began = Clock::now();
    if (tessoradb_database_resolve_conflict_v1(handle(), &resolution, sizeof resolution,
                                               &error) != 0) {
      {
        const std::lock_guard lock(resolve_error_mutex);
        last_resolve_error = text_of(error.code) + " " + text_of(error.message);
      }
      tessoradb_error_release_v1(&error);
      ++resolve_failures;
      return;
    }
    ++resolutions;
    resolve_us += static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - began).count());
    std::uint64_t replayed_now = 0;
    if (resolution.second_transaction_ids != 0 &&
        tessoradb_string_list_count_v1(resolution.second_transaction_ids, &replayed_now,
                                       nullptr) == 0) {
      replayed += replayed_now;
    }
    std::uint64_t set_aside = 0;
    if (resolution.quarantined_transaction_ids != 0 &&
        tessoradb_string_list_count_v1(resolution.quarantined_transaction_ids, &set_aside,
                                       nullptr) == 0) {
      quarantined += set_aside;
    }
    tessoradb_conflict_resolution_release_v1(&resolution);
  }
};

void two_sided_publication(benchmark::State& state) {
  const auto place = static_cast<BenchDirectory::Place>(state.range(0));
  for (auto _ : state) {
    BenchDirectory directory(place);
    std::ofstream(directory.path() / kMarker).put('\n');
    ApplicationRemote remote(directory.path() / "bucket");
    Side a(directory.path() / "a", remote.handle());
    if (!execute(a.handle(), "CREATE TABLE t(id INTEGER PRIMARY KEY)")) {
      throw std::runtime_error("the table could not be made");
    }
    Side b(directory.path() / "b", remote.handle());
    // B starts from A's table. B's opening settings may reach the bucket
    // before A's table does, and A then meets a conflict like any other:
    // the host resolves it here as its threads do during the run.
    const auto ready_by = Clock::now() + std::chrono::seconds(30);
    while (count_of(b.handle(), "SELECT count(*) FROM sqlite_master WHERE name = 't'") == 0) {
      a.resolve_if_conflicted();
      b.resolve_if_conflicted();
      if (Clock::now() > ready_by) {
        throw std::runtime_error("B never pulled A's table (A: " + a.described() +
                                 "; B: " + b.described() + ")");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    std::atomic<bool> writing{true};
    std::atomic<bool> hosting{true};
    std::vector<std::thread> threads;
    const std::array<Side*, 2> sides{&a, &b};
    for (std::size_t s = 0; s < sides.size(); ++s) {
      Side& side = *sides[s];
      for (int w = 0; w < kWritersPerSide; ++w) {
        const std::int64_t first = (static_cast<std::int64_t>(s) * kWritersPerSide + w + 1) *
                                   kWriterStride;
        threads.emplace_back([&side, &writing, w, first] {
          for (std::int64_t n = 0; writing.load(); ++n) {
            const OneBinding id(first + n);
            if (!execute(side.handle(), kInsert, id.get())) {
              ++side.write_failures;
              --n;  // the same key again: it was not answered
              continue;
            }
            side.answered[w].store(n + 1);
          }
        });
      }
      threads.emplace_back([&side, &hosting] {
        while (hosting.load()) {
          side.resolve_if_conflicted();
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
    }

    const Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(run_time());
    writing = false;
    for (std::size_t t = 0; t < threads.size(); ++t) {
      if (t % (kWritersPerSide + 1) != kWritersPerSide) threads[t].join();
    }
    const Clock::time_point stop = Clock::now();
    const std::uint64_t a_pending = status_of(a.handle()).pending_commits;
    const std::uint64_t b_pending = status_of(b.handle()).pending_commits;

    // Settling: the drivers publish what is left, the host threads resolve.
    const Clock::time_point settle_start = Clock::now();
    for (;;) {
      const TessoraDbDatabaseStatusV1 sa = status_of(a.handle());
      const TessoraDbDatabaseStatusV1 sb = status_of(b.handle());
      if (sa.pending_commits == 0 && sb.pending_commits == 0 && sa.has_base_revision &&
          sb.has_base_revision &&
          std::equal(std::begin(sa.base_revision), std::end(sa.base_revision),
                     std::begin(sb.base_revision))) {
        break;
      }
      if (Clock::now() - settle_start > kSettleLimit) {
        // The directory removed under the run by another process (its
        // bucket and stores may be made again, so a file of the bench's own
        // tells) is no fault of the library's.
        const std::string why = "the databases did not settle (A: " + a.described() +
                                "; B: " + b.described() + ")" +
                                (std::filesystem::exists(directory.path() / kMarker)
                                     ? ""
                                     : "; the bench directory was removed during the run");
        hosting = false;
        for (auto& thread : threads) {
          if (thread.joinable()) thread.join();
        }
        throw std::runtime_error(why);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double settle_s = seconds_between(settle_start, Clock::now());
    hosting = false;
    for (auto& thread : threads) {
      if (thread.joinable()) thread.join();
    }

    std::int64_t lost = 0;
    for (std::size_t s = 0; s < sides.size(); ++s) {
      for (int w = 0; w < kWritersPerSide; ++w) {
        const std::int64_t first = (static_cast<std::int64_t>(s) * kWritersPerSide + w + 1) *
                                   kWriterStride;
        const std::int64_t answered = sides[s]->answered[w].load();
        const std::string sql = "SELECT count(*) FROM t WHERE id >= " + std::to_string(first) +
                                " AND id < " + std::to_string(first + answered);
        for (Side* reader : sides) lost += answered - count_of(reader->handle(), sql);
      }
    }

    const auto [a_published, a_gap] = a.publications.within(start, stop);
    const auto [b_published, b_gap] = b.publications.within(start, stop);
    state.SetIterationTime(seconds_between(start, stop));
    state.counters["a_publications"] = static_cast<double>(a_published);
    state.counters["b_publications"] = static_cast<double>(b_published);
    state.counters["a_longest_gap_s"] = a_gap;
    state.counters["b_longest_gap_s"] = b_gap;
    state.counters["a_pending_at_stop"] = static_cast<double>(a_pending);
    state.counters["b_pending_at_stop"] = static_cast<double>(b_pending);
    for (const auto& [name, side] : {std::pair{"a_commits", &a}, std::pair{"b_commits", &b}}) {
      std::int64_t commits = 0;
      for (const auto& answered : side->answered) commits += answered.load();
      state.counters[name] = static_cast<double>(commits);
    }
    state.counters["a_resolutions"] = static_cast<double>(a.resolutions.load());
    state.counters["b_resolutions"] = static_cast<double>(b.resolutions.load());
    // Milliseconds a resolution took per commit it replayed: how fast a side
    // that fell behind catches up while the other side keeps writing.
    for (const auto& [name, side] : {std::pair{"a_resolve_ms_per_replayed", &a},
                                     std::pair{"b_resolve_ms_per_replayed", &b}}) {
      const double replayed = static_cast<double>(side->replayed.load());
      state.counters[name] =
          replayed == 0 ? 0.0 : static_cast<double>(side->resolve_us.load()) / 1000.0 / replayed;
    }
    state.counters["failed_cycles"] =
        static_cast<double>(a.publications.failed_cycles() + b.publications.failed_cycles());
    state.counters["resolve_failures"] =
        static_cast<double>(a.resolve_failures.load() + b.resolve_failures.load());
    state.counters["write_failures"] =
        static_cast<double>(a.write_failures.load() + b.write_failures.load());
    state.counters["quarantined"] = static_cast<double>(a.quarantined.load() + b.quarantined.load());
    state.counters["lost"] = static_cast<double>(lost);
    state.counters["settle_s"] = settle_s;
  }
}

BENCHMARK(two_sided_publication)
    ->ArgNames({"tmpfs"})
    ->Arg(BenchDirectory::OnDisk)
    ->Arg(BenchDirectory::OnTmpfs)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
