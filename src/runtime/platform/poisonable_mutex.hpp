// A mutex that remembers being abandoned mid-update. When the code holding it
// is left by an exception, the data it guards may be half changed; the guard
// notices the unwinding on release and marks the mutex poisoned, and every
// later holder can see the mark and decide what that means for its data:
// refuse, report the data unavailable, or carry on where a half change is
// harmless. The mark is sticky until someone clears it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/platform/unwinding.hpp"

namespace tessoradb::runtime {

class PoisonableMutex {
 public:
  class Guard;

  PoisonableMutex() = default;
  PoisonableMutex(const PoisonableMutex&) = delete;
  PoisonableMutex& operator=(const PoisonableMutex&) = delete;

  // Blocks until the mutex is held.
  [[nodiscard]] Guard lock();
  // Holds the mutex only if it is free at once; none when another holds it.
  // For callers that must not wait, such as code running inside a host
  // callback while its own caller may hold this mutex.
  [[nodiscard]] std::optional<Guard> try_lock();

  // Whether a holder was left by an exception since the last clear.
  bool is_poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }
  // For data that a half change cannot harm, or that the caller has repaired.
  void clear_poison() noexcept { poisoned_.store(false, std::memory_order_release); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

// Holds a PoisonableMutex from its creation until `unlock` or its end. A
// guard made while some exception is already unwinding (inside a destructor
// run by that unwinding) does not count that one: only exceptions thrown
// after the guard was made poison the mutex.
class PoisonableMutex::Guard {
 public:
  explicit Guard(PoisonableMutex& mutex);
  Guard(PoisonableMutex& mutex, std::try_to_lock_t);
  ~Guard() { unlock(); }
  Guard(Guard&& other) noexcept = default;
  Guard& operator=(Guard&&) = delete;
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // Whether this guard holds the mutex (false only for a failed try).
  bool owns_lock() const noexcept { return lock_.owns_lock(); }

  // Whether the mutex was poisoned when this guard took it.
  bool poisoned() const noexcept { return poisoned_on_entry_; }

  // Waits on `condition`, releasing the mutex meanwhile, until `ready()`.
  template <class Predicate>
  void wait(std::condition_variable& condition, Predicate ready) {
    condition.wait(lock_, std::move(ready));
  }
  // The same with a deadline: whether `ready()` held when it returned.
  template <class Clock, class Duration, class Predicate>
  bool wait_until(std::condition_variable& condition,
                  const std::chrono::time_point<Clock, Duration>& deadline, Predicate ready) {
    return condition.wait_until(lock_, deadline, std::move(ready));
  }

  // Releases early; the end of the guard then does nothing.
  void unlock() noexcept;

 private:
  PoisonableMutex* mutex_;
  std::unique_lock<std::mutex> lock_;
  platform::UnwindDetector unwinding_;
  bool poisoned_on_entry_;
};

inline PoisonableMutex::Guard PoisonableMutex::lock() {
  return Guard(*this);
}

inline std::optional<PoisonableMutex::Guard> PoisonableMutex::try_lock() {
  Guard guard(*this, std::try_to_lock);
  if (!guard.owns_lock()) return std::nullopt;
  return guard;
}

}  // namespace tessoradb::runtime
