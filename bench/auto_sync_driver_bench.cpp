// Commit-to-published latency under an automatic-sync driver at the default
// timers, beside its bound, in one run, on disk and on tmpfs.
//
// Ours: a sparse session following the head of its bucket, under a driver
// with the default automatic policy. Each iteration commits one INSERT and
// wakes the driver (as the application layer does after a statement); the
// time runs from the commit's return to the moment the driver's observer
// sees the publication applied (the observer's own clock, so the waiting
// thread's wake-up is not counted).
//
// The bound: the same commit on a second such session over a bucket of its
// own, under the manual policy, published by the stepwise prepare, execute
// and apply exports, plus the 30 ms outbound debounce the driver must wait
// out. `bound_ratio` is the bound's time over ours (1 means the driver adds
// nothing to the debounce and the stepwise work); `stepwise_time` is the
// stepwise part alone. The driver counts the time since its previous step
// against the delay, so a commit after a quiet spell (here, after the last
// pull) has part of its debounce already served, and the ratio can pass 1.
//
// Without a wake, a commit only notifies the scheduler and the driver next
// runs when its reported delay (the 200 ms active or 1 s idle pull) ends.

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/bench_support.hpp"
#include "tessoradb/tessoradb_runtime.h"

namespace {

using tessoradb::bench::BenchDirectory;
using Clock = std::chrono::steady_clock;

constexpr double kDebounceSeconds = 0.030;
constexpr const char* kInsert = "INSERT INTO t(v) VALUES ('a row of ordinary length')";

TessoraDbRuntimeBytesV1 view_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Throws with the export's message unless the call succeeded.
void check(std::int32_t code, TessoraDbRuntimeErrorV1& error, const char* what) {
  if (code == 0) return;
  std::string message(reinterpret_cast<const char*>(error.message.data), error.message.length);
  tessoradb_runtime_buffer_release_v1(error.message.token, nullptr);
  tessoradb_runtime_error_init_v1(&error);
  throw std::runtime_error(std::string(what) + ": " + message);
}

// Runs `sql`, retrying while a driver's cycle holds the session (code 20).
void run_sql(std::uint64_t session, std::string_view sql) {
  const TessoraDbRuntimeBytesV1 text = view_of(sql);
  const TessoraDbRuntimeBytesV1 none{nullptr, 0};
  TessoraDbRuntimeErrorV1 error;
  tessoradb_runtime_error_init_v1(&error);
  for (;;) {
    TessoraDbRuntimeBufferV1 rows{};
    const std::int32_t code =
        tessoradb_runtime_session_execute_v1(session, &text, &none, &rows, &error);
    tessoradb_runtime_buffer_release_v1(rows.token, nullptr);
    if (code != 20) return check(code, error, "execute");
    tessoradb_runtime_buffer_release_v1(error.message.token, nullptr);
    tessoradb_runtime_error_init_v1(&error);
    std::this_thread::yield();
  }
}

// An exchange over a bucket directory and a sparse session following its
// head, both under `base`; the session has its table, published.
class Follower {
 public:
  Follower(const std::filesystem::path& base, const std::string& name) {
    const std::string bucket = (base / (name + "-bucket")).string();
    const std::string root = (base / (name + "-root")).string();
    std::filesystem::create_directories(bucket);
    std::filesystem::create_directories(root);
    TessoraDbRuntimeErrorV1 error;
    tessoradb_runtime_error_init_v1(&error);
    TessoraDbRuntimeExchangeOptionsV1 exchange_options;
    tessoradb_runtime_exchange_options_init_v1(&exchange_options);
    const TessoraDbRuntimeBytesV1 bucket_view = view_of(bucket);
    check(tessoradb_runtime_exchange_open_filesystem_v1(&exchange_options, &bucket_view, &exchange_,
                                                        &error),
          error, "open exchange");
    TessoraDbRuntimeOpenOptionsV1 options;
    tessoradb_runtime_open_options_init_v1(&options);
    options.root_data = root.data();
    options.root_length = root.size();
    options.client_id_data = name.data();
    options.client_id_length = name.size();
    TessoraDbRuntimeAttachmentOptionsV1 attachment;
    tessoradb_runtime_attachment_options_init_v1(&attachment);
    TessoraDbRuntimeSparseOptionsV1 sparse;
    tessoradb_runtime_sparse_options_init_v1(&sparse);
    check(tessoradb_runtime_session_open_sparse_v1(&options, &attachment, &sparse, exchange_,
                                                   &session_, &error),
          error, "sparse open");
    run_sql(session_, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)");
    publish_stepwise();
  }
  ~Follower() {
    tessoradb_runtime_session_close_v1(session_, nullptr);
    tessoradb_runtime_session_release_v1(session_, nullptr);
    tessoradb_runtime_exchange_close_v1(exchange_, nullptr);
    tessoradb_runtime_exchange_release_v1(exchange_, nullptr);
  }
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;

  std::uint64_t session() const { return session_; }

  // Prepare, execute and apply of everything pending, tokens given back.
  void publish_stepwise() {
    TessoraDbRuntimeErrorV1 error;
    tessoradb_runtime_error_init_v1(&error);
    std::uint64_t prepared = 0;
    check(tessoradb_runtime_session_prepare_sync_v1(session_, UINT64_MAX, &prepared, &error), error,
          "prepare");
    if (prepared == 0) throw std::runtime_error("nothing prepared");
    TessoraDbRuntimeSyncOutcomeV1 outcome;
    tessoradb_runtime_sync_outcome_init_v1(&outcome);
    check(tessoradb_runtime_exchange_execute_v1(exchange_, prepared, &outcome, sizeof(outcome),
                                                &error),
          error, "execute");
    if (outcome.kind != 1) throw std::runtime_error("not published");
    std::uint32_t applied = 0;
    check(tessoradb_runtime_session_apply_sync_v1(session_, outcome.outcome, &applied, &error),
          error, "apply");
    tessoradb_runtime_prepared_release_v1(prepared, nullptr);
    tessoradb_runtime_outcome_release_v1(outcome.outcome, nullptr);
  }

 private:
  std::uint64_t exchange_ = 0;
  std::uint64_t session_ = 0;
};

// What the driver's observer saw last: the count of publishing cycles and
// when the last of them was reported.
struct Publications {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t published = 0;
  Clock::time_point at;

  static void observe(void* context, TessoraDbRuntimeAutoSyncStatusV1* status) {
    const auto now = Clock::now();
    auto* self = static_cast<Publications*>(context);
    for (const auto* buffer : {&status->error, &status->conflict_reason, &status->pull_details}) {
      tessoradb_runtime_buffer_release_v1(buffer->token, nullptr);
    }
    {
      std::lock_guard lock(self->mutex);
      if (status->cycles_published <= self->published) return;
      self->published = status->cycles_published;
      self->at = now;
    }
    self->changed.notify_all();
  }

  std::uint64_t count() {
    std::lock_guard lock(mutex);
    return published;
  }

  // When the publication after `before` was seen.
  Clock::time_point wait_past(std::uint64_t before) {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(10), [&] { return published > before; })) {
      throw std::runtime_error("the driver did not publish within 10 s");
    }
    return at;
  }
};

void commit_to_published(benchmark::State& state, BenchDirectory::Place place) {
  BenchDirectory directory(place);
  Follower driven(directory.path(), "driven");
  Follower stepwise(directory.path(), "stepwise");

  TessoraDbRuntimeErrorV1 error;
  tessoradb_runtime_error_init_v1(&error);
  TessoraDbRuntimeSyncPolicyV1 policy;
  tessoradb_runtime_sync_policy_init_v1(&policy);  // automatic, default timers
  check(tessoradb_runtime_session_set_sync_policy_v1(driven.session(), &policy, &error), error,
        "policy");
  Publications publications;
  std::uint64_t driver = 0;
  check(tessoradb_auto_sync_driver_start_observed_v1(driven.session(), &Publications::observe,
                                                     &publications, &driver, &error),
        error, "start driver");

  double ours = 0;
  double stepwise_total = 0;
  for (auto _ : state) {
    const std::uint64_t before = publications.count();
    run_sql(driven.session(), kInsert);
    const auto committed = Clock::now();
    check(tessoradb_auto_sync_driver_wake_v1(driver, &error), error, "wake");
    const auto published = publications.wait_past(before);
    const double latency = std::chrono::duration<double>(published - committed).count();
    ours += latency;
    state.SetIterationTime(latency);

    run_sql(stepwise.session(), kInsert);
    const auto start = Clock::now();
    stepwise.publish_stepwise();
    stepwise_total += std::chrono::duration<double>(Clock::now() - start).count();
  }
  check(tessoradb_auto_sync_driver_stop_v1(driver, &error), error, "stop driver");
  check(tessoradb_auto_sync_driver_release_v1(driver, &error), error, "release driver");

  const double bound = stepwise_total + kDebounceSeconds * static_cast<double>(state.iterations());
  state.counters["bound_ratio"] = ours > 0 ? bound / ours : 0;
  state.counters["bound_time"] = benchmark::Counter(bound, benchmark::Counter::kAvgIterations);
  state.counters["stepwise_time"] =
      benchmark::Counter(stepwise_total, benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations());
}

void BM_CommitToPublishedUnderDriver(benchmark::State& state) {
  commit_to_published(state, BenchDirectory::OnDisk);
}
// Each iteration waits out the debounce: a fixed count keeps the run short.
BENCHMARK(BM_CommitToPublishedUnderDriver)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(60);

void BM_CommitToPublishedUnderDriverOnTmpfs(benchmark::State& state) {
  commit_to_published(state, BenchDirectory::OnTmpfs);
}
BENCHMARK(BM_CommitToPublishedUnderDriverOnTmpfs)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(60);

}  // namespace
