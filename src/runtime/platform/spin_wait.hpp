// What a thread needs to poll briefly for another thread instead of
// sleeping: a pause for each polling step, and whether polling can pay at
// all. It cannot when the thread polled for has no CPU to run on: when the
// process may run on one CPU only, when this process's pollers would take
// the CPUs its working threads need, or when this process's threads are
// already kept waiting for CPUs by others (the kernel preempts them).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

namespace tessoradb::runtime::platform {

// One step of a polling loop: tells the CPU that this thread is spinning,
// which frees its core's sibling and saves power.
inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// How many CPUs the calling thread may run on (its affinity mask), at least
// one; one when the mask cannot be read.
unsigned usable_cpu_count() noexcept;

// The decisions behind `cpus_contended`, fed with samples of how often the
// kernel preempted this process's threads, so that they can be made with
// made-up samples. Only windows that began with polling allowed (for a
// window already, since waits are reported late) are judged:
// while threads park, each wake-up of a parked thread preempts its waker,
// so the count is high however free the CPUs are. A judged window whose
// preemptions ran faster than the allowed rate turns polling off for a
// back-off period, which grows fourfold (up to a limit) with each such
// window in a row, so that probing a machine that stays busy costs little
// soon after a process starts too; a quiet judged window halves it. Only
// one thread at a time may feed it.
//
// No benchmark swept the figures below; they were set by hand when polling
// came to follow this process's own threads. A window of 10 ms is long enough
// for a few wake-ups to be counted and short enough to notice a burst; the
// back-off grows from 160 ms so that a busy machine is probed a few times a
// second at first and about every 10 s once it stays busy. Any of them set
// wrong only turns polling on or off too soon, which costs latency or CPU,
// never a result.
class ContentionWatch {
 public:
  static constexpr std::int64_t kWindowNs = 10'000'000;
  // More preemptions than this per window count as contention.
  static constexpr std::uint64_t kPreemptionsPerWindow = 4;
  static constexpr std::int64_t kFirstBackoffNs = 160'000'000;
  static constexpr std::int64_t kBackoffGrowth = 4;
  static constexpr std::int64_t kLongestBackoffNs = 10'240'000'000;

  // Waiting for a CPU longer than this per window, summed over the threads
  // that report it, counts as contention.
  static constexpr std::int64_t kCpuWaitPerWindowNs = 1'000'000;

  // Takes the process's preemption count and its threads' reported time
  // waiting for a CPU, both as of `now_ns` and counted from any fixed
  // start; returns whether CPUs count as contended after it.
  bool sample(std::int64_t now_ns, std::uint64_t preemptions, std::uint64_t cpu_wait_ns) noexcept;
  // Until when polling stays off (in the past when it is allowed).
  std::int64_t quiet_until_ns() const noexcept { return quiet_until_ns_; }
  std::int64_t backoff_ns() const noexcept { return backoff_ns_; }

 private:
  bool started_ = false;
  std::int64_t last_at_ns_ = 0;
  std::uint64_t last_preemptions_ = 0;
  std::uint64_t last_cpu_wait_ns_ = 0;
  std::int64_t quiet_until_ns_ = 0;
  std::int64_t backoff_ns_ = 0;
};

// Whether this process's threads have lately been kept from CPUs they were
// ready to run on: involuntary context switches of the whole process, and
// the time the threads that call `report_own_cpu_wait` spent ready to run
// without a CPU; sampled at most once per window by whichever thread asks
// when one is due, and judged by a ContentionWatch. While it holds, a
// thread that polls takes a CPU from a thread that would work, quite
// possibly the one it polls for.
bool cpus_contended() noexcept;

// Adds the calling thread's time spent waiting for a CPU since its last
// report to what `cpus_contended` judges; reads the kernel's figure at most
// once per window and is otherwise a clock read. For long-lived threads
// that hand work to each other (each keeps a descriptor open until it
// ends); does nothing where the kernel does not keep the figure.
void report_own_cpu_wait() noexcept;

// Limits how many threads poll at once, so that pollers never hold every
// CPU the process may use: `capacity` turns, one per usable CPU but one.
class PollingTurns {
 public:
  explicit PollingTurns(unsigned usable_cpus) noexcept { set_usable_cpus(usable_cpus); }
  PollingTurns(const PollingTurns&) = delete;
  PollingTurns& operator=(const PollingTurns&) = delete;

  void set_usable_cpus(unsigned usable_cpus) noexcept;
  // A turn if one is free now, or within a few pauses: a poller hands its
  // turn back as soon as its answer is seen, which is often just before the
  // thread that answered wants one.
  bool try_take() noexcept;
  void give_back() noexcept;
  // Whether a turn is free at this moment (a hint).
  bool available() const noexcept;
  unsigned held() const noexcept;

 private:
  std::atomic_uint_fast32_t held_{0};
  std::atomic_uint_fast32_t capacity_{0};
};

// The process's turns, sized by the usable CPUs (refreshed as contention is
// sampled).
PollingTurns& process_polling_turns() noexcept;

// One poller's turn, held for the length of one poll and given back when it
// ends; an unlimited one takes no turn at all.
class PollingTurn {
 public:
  static std::optional<PollingTurn> take(PollingTurns& turns) noexcept {
    if (!turns.try_take()) return std::nullopt;
    return PollingTurn(&turns);
  }
  static PollingTurn unlimited() noexcept { return PollingTurn(nullptr); }
  PollingTurn(PollingTurn&& other) noexcept : turns_(other.turns_) { other.turns_ = nullptr; }
  PollingTurn& operator=(PollingTurn&&) = delete;
  ~PollingTurn() {
    if (turns_ != nullptr) turns_->give_back();
  }

 private:
  explicit PollingTurn(PollingTurns* turns) noexcept : turns_(turns) {}
  PollingTurns* turns_;
};

}  // namespace tessoradb::runtime::platform
