// The cost of reaching an owner thread: one no-op job submitted and waited
// for, from one thread and from eight at once, beside a bare mutex and
// condition-variable handoff with nothing allocated and nothing erased, the
// reference for what the owner's queue, job and reply channel add.
#include <benchmark/benchmark.h>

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
