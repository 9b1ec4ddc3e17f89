#include "runtime/platform/spin_wait.hpp"

#include <sched.h>

namespace tessoradb::runtime::platform {

unsigned usable_cpu_count() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 1 ? static_cast<unsigned>(count) : 1U;
}

}  // namespace tessoradb::runtime::platform
