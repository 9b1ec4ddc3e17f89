#include "runtime/platform/parallel_work.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "runtime/platform/named_thread.hpp"

namespace tessoradb::runtime::platform {

void run_parallel(std::size_t count, std::size_t helpers,
                  const std::function<void(std::size_t)>& work) noexcept {
  std::atomic<std::size_t> next{0};
  const auto drain = [&]() noexcept {
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) work(i);
  };
  // More helpers than indices would only start threads that find nothing.
  helpers = std::min(helpers, count > 0 ? count - 1 : 0);
  std::vector<std::thread> started;
  try {
    started.reserve(helpers);
    for (std::size_t k = 0; k < helpers; ++k) {
      auto thread = start_named_thread(kParallelWorkThreadName, [&drain]() noexcept { drain(); });
      if (!thread) break;
      started.push_back(std::move(*thread));
    }
  } catch (...) {
    // Out of memory for the thread list: fewer helpers, same result.
  }
  drain();
  for (std::thread& thread : started) thread.join();
}

std::size_t parallel_helpers(std::size_t cap) noexcept {
  // The processors this process may run on, not every one the machine has.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const int usable = sched_getaffinity(0, sizeof(allowed), &allowed) == 0
                   ? CPU_COUNT(&allowed)
                   : static_cast<int>(std::thread::hardware_concurrency());
  return std::min<std::size_t>(cap, usable > 1 ? static_cast<std::size_t>(usable - 1) : 0);
}

}  // namespace tessoradb::runtime::platform
