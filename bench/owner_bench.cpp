// The cost of reaching an owner thread: one no-op job submitted and waited
// for, from one thread and from eight at once, beside a bare mutex and
// condition-variable handoff with nothing allocated and nothing erased, the
// reference for what the owner's queue, job and reply channel add.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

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
BENCHMARK(BM_OwnerHandoffByBudget)
    ->ArgsProduct({{0, 5, 20, 50, 100}, {0, 10, 40}})
    ->UseRealTime();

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
