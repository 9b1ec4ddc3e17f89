#include "runtime/platform/spin_wait.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tessoradb::runtime::platform {
namespace {

std::int64_t steady_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The kernel's count of involuntary context switches over every thread of
// the process: each is a thread that was ready to go on and had to give its
// CPU to another; none when it cannot be read.
std::optional<std::uint64_t> process_preemptions() noexcept {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(usage.ru_nivcsw);
}

// The sampler's state: one thread at a time samples (a try-lock, so that
// nobody waits for it), everyone reads what the last sample published.
struct ContentionSampler {
  std::mutex sampling;
  ContentionWatch watch;
  std::atomic<std::int64_t> next_sample_ns{0};
  std::atomic<std::int64_t> quiet_until_ns{0};
  // What the threads that report their waits for a CPU waited, summed.
  std::atomic<std::uint64_t> cpu_wait_ns{0};
};

// The calling thread's own scheduler figures ("run time, wait time,
// timeslices" in /proc/thread-self/schedstat), read again through the same
// descriptor at each report.
class OwnCpuWait {
 public:
  OwnCpuWait() noexcept : fd_(::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC)) {
    if (const std::optional<std::uint64_t> waited = read()) last_ = *waited;
  }
  OwnCpuWait(const OwnCpuWait&) = delete;
  OwnCpuWait& operator=(const OwnCpuWait&) = delete;
  ~OwnCpuWait() {
    if (fd_ >= 0) ::close(fd_);
  }

  void report(ContentionSampler& state) noexcept {
    if (fd_ < 0) return;
    const std::int64_t now = steady_ns();
    if (now < next_report_ns_) return;
    next_report_ns_ = now + ContentionWatch::kWindowNs;
    if (const std::optional<std::uint64_t> waited = read()) {
      state.cpu_wait_ns.fetch_add(*waited - last_, std::memory_order_relaxed);
      last_ = *waited;
    }
  }

 private:
  std::optional<std::uint64_t> read() const noexcept {
    char text[96];
    const ssize_t got = ::pread(fd_, text, sizeof text - 1, 0);
    if (got <= 0) return std::nullopt;
    text[got] = 0;
    const char* field = std::strchr(text, ' ');
    if (field == nullptr) return std::nullopt;
    char* end = nullptr;
    const unsigned long long waited = std::strtoull(field + 1, &end, 10);
    if (end == field + 1) return std::nullopt;
    return waited;
  }

  int fd_;
  std::uint64_t last_ = 0;
  std::int64_t next_report_ns_ = 0;
};

ContentionSampler& sampler() noexcept {
  static ContentionSampler instance;
  return instance;
}

}  // namespace

unsigned usable_cpu_count() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 1 ? static_cast<unsigned>(count) : 1U;
}

bool ContentionWatch::sample(std::int64_t now_ns, std::uint64_t preemptions,
                             std::uint64_t cpu_wait_ns) noexcept {
  if (!started_) {
    started_ = true;
    last_at_ns_ = now_ns;
    last_preemptions_ = preemptions;
    last_cpu_wait_ns_ = cpu_wait_ns;
    return quiet_until_ns_ > now_ns;
  }
  const std::int64_t elapsed = std::max<std::int64_t>(now_ns - last_at_ns_, 1);
  const std::uint64_t seen = preemptions - last_preemptions_;
  const std::uint64_t waited = cpu_wait_ns - last_cpu_wait_ns_;
  // A window that began with polling allowed, and not just allowed again:
  // waits are reported up to a window late, so the first window after a
  // quiet period still carries the waits of parked threads' wake-ups.
  const bool polled = quiet_until_ns_ == 0 || quiet_until_ns_ + kWindowNs <= last_at_ns_;
  // Rates, not counts: nobody samples while the process makes no calls, so
  // a window may last far longer than kWindowNs.
  const double windows = static_cast<double>(elapsed) / static_cast<double>(kWindowNs);
  const bool busy =
      static_cast<double>(seen) > static_cast<double>(kPreemptionsPerWindow) * windows ||
      static_cast<double>(waited) > static_cast<double>(kCpuWaitPerWindowNs) * windows;
  // While polling is off the count says nothing: waking a parked peer makes
  // it preempt its waker, so a process that hands work between threads is
  // preempted often however free the CPUs are. Only windows with polling
  // allowed are judged; when their back-off ends, polling is tried again.
  if (polled) {
    if (busy) {
      backoff_ns_ = backoff_ns_ == 0 ? kFirstBackoffNs
                                     : std::min(backoff_ns_ * kBackoffGrowth, kLongestBackoffNs);
      quiet_until_ns_ = now_ns + backoff_ns_;
    } else {
      backoff_ns_ = backoff_ns_ / 2 < kFirstBackoffNs ? 0 : backoff_ns_ / 2;
    }
  }
  last_at_ns_ = now_ns;
  last_preemptions_ = preemptions;
  last_cpu_wait_ns_ = cpu_wait_ns;
  return quiet_until_ns_ > now_ns;
}

bool cpus_contended() noexcept {
  ContentionSampler& state = sampler();
  const std::int64_t now = steady_ns();
  if (now >= state.next_sample_ns.load(std::memory_order_relaxed) && state.sampling.try_lock()) {
    const std::lock_guard lock(state.sampling, std::adopt_lock);
    if (now >= state.next_sample_ns.load(std::memory_order_relaxed)) {
      state.next_sample_ns.store(now + ContentionWatch::kWindowNs, std::memory_order_relaxed);
      if (const std::optional<std::uint64_t> preemptions = process_preemptions()) {
        state.watch.sample(now, *preemptions, state.cpu_wait_ns.load(std::memory_order_relaxed));
        state.quiet_until_ns.store(state.watch.quiet_until_ns(), std::memory_order_relaxed);
      }
      // The process may have been pinned to other CPUs meanwhile.
      process_polling_turns().set_usable_cpus(usable_cpu_count());
    }
  }
  return now < state.quiet_until_ns.load(std::memory_order_relaxed);
}

void PollingTurns::set_usable_cpus(unsigned usable_cpus) noexcept {
  capacity_.store(usable_cpus > 1 ? usable_cpus - 1 : 0, std::memory_order_relaxed);
}

bool PollingTurns::try_take() noexcept {
  // Long enough for a poller that has just seen its answer to hand its turn
  // back; far shorter than a park.
  constexpr int kPatience = 64;
  for (int attempt = 0;; ++attempt) {
    auto held = held_.load(std::memory_order_relaxed);
    while (held < capacity_.load(std::memory_order_relaxed)) {
      if (held_.compare_exchange_weak(held, held + 1, std::memory_order_relaxed)) return true;
    }
    if (attempt == kPatience) return false;
    cpu_relax();
  }
}

void PollingTurns::give_back() noexcept {
  held_.fetch_sub(1, std::memory_order_relaxed);
}

bool PollingTurns::available() const noexcept {
  return held_.load(std::memory_order_relaxed) < capacity_.load(std::memory_order_relaxed);
}

unsigned PollingTurns::held() const noexcept {
  return static_cast<unsigned>(held_.load(std::memory_order_relaxed));
}

void report_own_cpu_wait() noexcept {
  thread_local OwnCpuWait own;
  own.report(sampler());
}

PollingTurns& process_polling_turns() noexcept {
  static PollingTurns turns(usable_cpu_count());
  return turns;
}

}  // namespace tessoradb::runtime::platform
