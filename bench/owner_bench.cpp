// The cost of reaching an owner thread: one no-op job submitted and waited
// for, from one thread and from eight at once, beside a bare mutex and
// condition-variable handoff with nothing allocated and nothing erased, the
// reference for what the owner's queue, job and reply channel add.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "runtime/owner/owner_handoffs.hpp"
#include "runtime/owner/owner_loop.hpp"

namespace tessoradb::runtime {
namespace {

struct Counter {
  std::uint64_t value = 0;
};

// One owner shared by every benchmark thread, ended at exit.
const OwnerClient<Counter>& shared_owner() {
  static OwnerLoop<Counter> loop = [] {
    auto spawned = OwnerLoop<Counter>::spawn_with_client(
        {"tessoradb_runtime-bench-owner", "tdb-bench-owner"},
        [](const OwnerClient<Counter>&) -> Result<Counter> { return Counter{}; });
    if (!spawned) std::abort();
    return std::move(*spawned);
  }();
  return loop.client();
}

void BM_OwnerRoundTrip(benchmark::State& state) {
  const OwnerClient<Counter>& client = shared_owner();
  for (auto _ : state) {
    auto reply =
        client.call([](Counter& counter) -> Result<std::uint64_t> { return ++counter.value; });
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OwnerRoundTrip)->Threads(1)->Threads(8)->UseRealTime();

// Busy for `duration` on the calling thread, as a job or a caller between
// calls would be.
void work_for(std::chrono::nanoseconds duration) {
  const auto end = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < end) {
  }
}

// One caller and one owner, by polling budget (first argument, microseconds;
// 0 parks at once) and by the time the job and the caller's work between
// calls take (second argument, microseconds each): the round trip's cost
// over the work, and how often each side parked per call.
void BM_OwnerHandoffByBudget(benchmark::State& state) {
  const HandoffSpin spin{std::chrono::microseconds(state.range(0))};
  const std::chrono::microseconds work(state.range(1));
  auto loop = OwnerLoop<Counter>::spawn_with_client(
      {"tessoradb_runtime-bench-owner", "tdb-bench-owner"},
      [](const OwnerClient<Counter>&) -> Result<Counter> { return Counter{}; }, spin);
  if (!loop) std::abort();
  const OwnerClient<Counter>& client = loop->client();
  const HandoffParks before = client.queue()->parks();
  for (auto _ : state) {
    auto reply = client.call([work](Counter& counter) -> Result<std::uint64_t> {
      work_for(work);
      return ++counter.value;
    });
    benchmark::DoNotOptimize(reply);
    work_for(work);
  }
  const HandoffParks after = client.queue()->parks();
  const auto calls = static_cast<double>(state.iterations());
  state.counters["owner_parks_per_call"] = static_cast<double>(after.owner - before.owner) / calls;
  state.counters["client_parks_per_call"] =
      static_cast<double>(after.clients - before.clients) / calls;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OwnerHandoffByBudget)->ArgsProduct({{0, 5, 20, 50, 100}, {0, 10, 40}})->UseRealTime();

// What a caller that comes back often pays on an owner nobody else uses:
// every 64th call handed off (`call`, as when the owner was busy), the others
// `call_here_when_idle`; the owner polls after answering, for the budget
// (second argument, microseconds) whatever the machine's load, as the
// standard spin does on a quiet machine; the caller is busy `work`
// microseconds (first argument) between calls, within the owner's poll.
// Counters per call: `wall_us` and `cpu_us` (the process's CPU time, every
// thread counted), `cpu_over_wall` (near 1 when only the caller works, near
// 2 when the owner polls beside it), and the hand-offs and loans it took
// (1/64 hand-offs is the least).
void BM_IdleOwnerCallsAfterAHandoff(benchmark::State& state) {
  const std::chrono::microseconds work(state.range(0));
  auto loop = OwnerLoop<Counter>::spawn_with_client(
      {"tessoradb_runtime-bench-owner", "tdb-bench-owner"},
      [](const OwnerClient<Counter>&) -> Result<Counter> { return Counter{}; },
      HandoffSpin{std::chrono::microseconds(state.range(1)), false});
  if (!loop) std::abort();
  const OwnerClient<Counter>& client = loop->client();
  auto cpu_seconds = [] {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
  };
  auto increment = [](Counter& counter) -> Result<std::uint64_t> { return ++counter.value; };
  const std::uint64_t handoffs = owner_handoffs();
  const std::uint64_t loans = owner_loans();
  const double cpu_before = cpu_seconds();
  const auto wall_before = std::chrono::steady_clock::now();
  std::uint64_t k = 0;
  for (auto _ : state) {
    auto reply = k++ % 64 == 0 ? client.call(increment) : client.call_here_when_idle(increment);
    benchmark::DoNotOptimize(reply);
    work_for(work);
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  const double cpu = cpu_seconds() - cpu_before;
  const auto calls = static_cast<double>(state.iterations());
  state.counters["wall_us"] = wall / calls * 1e6;
  state.counters["cpu_us"] = cpu / calls * 1e6;
  state.counters["cpu_over_wall"] = cpu / wall;
  state.counters["handoffs_per_call"] = static_cast<double>(owner_handoffs() - handoffs) / calls;
  state.counters["loans_per_call"] = static_cast<double>(owner_loans() - loans) / calls;
}
BENCHMARK(BM_IdleOwnerCallsAfterAHandoff)->ArgsProduct({{2, 10}, {50, 1000}})->UseRealTime();

// The standard polling (budget, contention watch and polling turns) beside
// parking at once, call by call in one run: one caller, two owners, the job
// and the caller's gap each `work` microseconds (the argument). Counters: the
// round trip of each (`standard_us`, `park_us`, work included), `ratio`
// (park over standard: how many times faster the standard hand-off is), and
// the standard side's parks per call. On a process whose CPUs are free the
// standard side polls; on one whose threads wait for CPUs it parks, and the
// ratio should then stay near one.
void BM_OwnerHandoffStandardBesideParking(benchmark::State& state) {
  const std::chrono::microseconds work(state.range(0));
  auto spawn = [](HandoffSpin spin) {
    auto loop = OwnerLoop<Counter>::spawn_with_client(
        {"tessoradb_runtime-bench-owner", "tdb-bench-owner"},
        [](const OwnerClient<Counter>&) -> Result<Counter> { return Counter{}; }, spin);
    if (!loop) std::abort();
    return std::move(*loop);
  };
  auto standard = spawn(HandoffSpin::standard());
  auto parking = spawn(HandoffSpin::none());
  auto round_trip = [work](const OwnerClient<Counter>& client) {
    const auto start = std::chrono::steady_clock::now();
    auto reply = client.call([work](Counter& counter) -> Result<std::uint64_t> {
      work_for(work);
      return ++counter.value;
    });
    benchmark::DoNotOptimize(reply);
    const auto took = std::chrono::steady_clock::now() - start;
    work_for(work);
    return std::chrono::duration<double, std::micro>(took).count();
  };
  const HandoffParks before = standard.client().queue()->parks();
  double standard_us = 0;
  double park_us = 0;
  std::int64_t calls = 0;
  for (auto _ : state) {
    // Runs of calls, so that each side's threads settle into their pattern.
    for (int k = 0; k < 64; ++k) standard_us += round_trip(standard.client());
    for (int k = 0; k < 64; ++k) park_us += round_trip(parking.client());
    calls += 64;
  }
  const HandoffParks after = standard.client().queue()->parks();
  const auto n = static_cast<double>(calls);
  state.counters["standard_us"] = standard_us / n;
  state.counters["park_us"] = park_us / n;
  state.counters["ratio"] = park_us / standard_us;
  state.counters["standard_owner_parks_per_call"] =
      static_cast<double>(after.owner - before.owner) / n;
  state.counters["standard_client_parks_per_call"] =
      static_cast<double>(after.clients - before.clients) / n;
}
BENCHMARK(BM_OwnerHandoffStandardBesideParking)->Arg(0)->Arg(5)->UseRealTime();

// The bound: a server thread that takes requests from a deque of pointers to
// the callers' stack slots, marks them done and wakes each caller alone.
class BareHandoff {
 public:
  BareHandoff() : server_([this] { serve(); }) {}
  ~BareHandoff() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    requested_.notify_one();
    server_.join();
  }

  void round_trip() {
    Slot slot;
    std::unique_lock lock(mutex_);
    pending_.push_back(&slot);
    requested_.notify_one();
    slot.replied.wait(lock, [&] { return slot.done; });
  }

 private:
  struct Slot {
    bool done = false;
    std::condition_variable replied;
  };

  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      requested_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
      if (pending_.empty()) return;
      while (!pending_.empty()) {
        // Notified under the lock: the caller's slot lives until it sees done.
        pending_.front()->done = true;
        pending_.front()->replied.notify_one();
        pending_.pop_front();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable requested_;
  std::deque<Slot*> pending_;
  bool stopping_ = false;
  std::thread server_;
};

void BM_BareMutexConditionHandoff(benchmark::State& state) {
  static BareHandoff handoff;
  for (auto _ : state) handoff.round_trip();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareMutexConditionHandoff)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace tessoradb::runtime
