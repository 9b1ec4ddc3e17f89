// How long either side of an owner hand-off polls for the other before it
// parks in the kernel. A park costs the parked thread a wake-up (a system
// call for the waker, a context switch and often a sleeping core for the
// woken), tens of microseconds, where the answer often comes within a few:
// so a waiter polls first, but only while the thread it waits for is known
// to be running, and never longer than the budget. Polling can only delay
// an answer when the thread polled for has no CPU to run on, which is why
// the standard budget is none when the process may use one CPU only, and
// why standard polls take one of the process's polling turns and stop while
// its threads are kept waiting for CPUs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "runtime/platform/spin_wait.hpp"

namespace tessoradb::runtime {

struct HandoffSpin {
  // Zero: never poll, park at once.
  std::chrono::nanoseconds budget{0};
  // Poll only while this process's threads get the CPUs they are ready to
  // run on (platform::cpus_contended), and only with one of the process's
  // polling turns (platform::PollingTurns): a poller that takes the CPU its
  // peer needs only slows the peer, where parking hands it the CPU.
  bool yields_to_busy_machine = false;

  // About what a park and its wake-up cost, yielding to a busy machine and
  // to the process's other pollers; none on one usable CPU.
  static HandoffSpin standard() noexcept;
  static constexpr HandoffSpin none() noexcept { return HandoffSpin{}; }

  bool polls() const noexcept { return budget.count() > 0; }
  // Whether polling could pay at this moment, without taking a turn.
  bool may_poll_now() const noexcept {
    return polls() && !(yields_to_busy_machine && (platform::cpus_contended() ||
                                                   !platform::process_polling_turns().available()));
  }
  // The turn to hold while polling now; none when this is no moment to poll.
  std::optional<platform::PollingTurn> poll_now() const noexcept {
    if (!polls()) return std::nullopt;
    if (!yields_to_busy_machine) return platform::PollingTurn::unlimited();
    if (platform::cpus_contended()) return std::nullopt;
    return platform::PollingTurn::take(platform::process_polling_turns());
  }
};

enum class PollEnd : std::uint8_t {
  Ready = 0,
  // The peer stopped running (parked): polling on could not help.
  PeerStopped = 1,
  BudgetSpent = 2,
};

// Polls until `ready()` holds, `peer_running()` stops holding, or the budget
// is spent; `ready()` is asked once more before either of the last two.
template <class Ready, class PeerRunning>
PollEnd poll_for(HandoffSpin spin, Ready&& ready, PeerRunning&& peer_running) {
  if (ready()) return PollEnd::Ready;
  if (!spin.polls()) return PollEnd::BudgetSpent;
  const auto deadline = std::chrono::steady_clock::now() + spin.budget;
  for (unsigned step = 1;; ++step) {
    platform::cpu_relax();
    if (ready()) return PollEnd::Ready;
    if (!peer_running()) return ready() ? PollEnd::Ready : PollEnd::PeerStopped;
    // The clock is read now and then: a pause is far cheaper than a read.
    if (step % 16 == 0 && std::chrono::steady_clock::now() >= deadline) {
      return ready() ? PollEnd::Ready : PollEnd::BudgetSpent;
    }
  }
}

// Whether polling pays on one side of a queue, learnt from how its polls
// ended. A poll that spends its budget says that the peer, though awake,
// did not get to answer: usually because the machine has more runnable
// threads than CPUs, when each poll only takes CPU from the peer. A few such
// polls in a row close the gate; while closed, one opportunity in
// `kRetryEvery` still polls, and an answered poll opens it again. Shared by
// the threads of one side; its counts are hints, so lost updates are
// harmless.
class PollGate {
 public:
  bool open() noexcept {
    if (score_.load(std::memory_order_relaxed) > 0) return true;
    return skipped_.fetch_add(1, std::memory_order_relaxed) % kRetryEvery == kRetryEvery - 1;
  }
  void record(PollEnd end) noexcept {
    const int score = score_.load(std::memory_order_relaxed);
    if (end == PollEnd::Ready) {
      score_.store(score < kFull ? score + 1 : kFull, std::memory_order_relaxed);
    } else if (end == PollEnd::BudgetSpent) {
      score_.store(score / 2, std::memory_order_relaxed);
    }
  }

 private:
  static constexpr int kFull = 8;
  static constexpr unsigned kRetryEvery = 32;
  std::atomic<int> score_{kFull};
  std::atomic<unsigned> skipped_{0};
};

}  // namespace tessoradb::runtime
