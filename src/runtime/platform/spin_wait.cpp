#include "runtime/platform/spin_wait.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace tessoradb::runtime::platform {
namespace {

constexpr std::chrono::milliseconds kSampleEvery{10};

std::atomic<std::int64_t> next_sample_ns{0};
std::atomic<bool> oversubscribed{false};

std::int64_t steady_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The running-thread count of /proc/loadavg ("0.50 0.40 0.30 R/T last-pid":
// R counts the threads running or ready to run, this one included); none
// when it cannot be read.
long runnable_threads() noexcept {
  const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[128];
  const ssize_t read = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (read <= 0) return -1;
  text[read] = 0;
  const char* field = text;
  for (int skipped = 0; skipped < 3; ++skipped) {
    field = std::strchr(field, ' ');
    if (field == nullptr) return -1;
    ++field;
  }
  char* end = nullptr;
  const long runnable = std::strtol(field, &end, 10);
  if (end == field || *end != '/') return -1;
  return runnable;
}

}  // namespace

unsigned usable_cpu_count() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 1 ? static_cast<unsigned>(count) : 1U;
}

bool cpus_oversubscribed() noexcept {
  const std::int64_t now = steady_ns();
  std::int64_t due = next_sample_ns.load(std::memory_order_relaxed);
  // One thread samples; the others take the last sample meanwhile.
  if (now < due || !next_sample_ns.compare_exchange_strong(
                       due, now + std::chrono::nanoseconds(kSampleEvery).count(),
                       std::memory_order_relaxed)) {
    return oversubscribed.load(std::memory_order_relaxed);
  }
  const long runnable = runnable_threads();
  const bool now_oversubscribed = runnable > static_cast<long>(usable_cpu_count());
  oversubscribed.store(now_oversubscribed, std::memory_order_relaxed);
  return now_oversubscribed;
}

}  // namespace tessoradb::runtime::platform
