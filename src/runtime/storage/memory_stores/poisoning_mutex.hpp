// A mutex that remembers an exception passing through one of its holders:
// the state it guards may then be half-changed, so every later holder is told.
#pragma once

#include <exception>
#include <mutex>

namespace tessoradb::runtime {

class PoisoningMutex {
 public:
  class Guard {
   public:
    explicit Guard(PoisoningMutex& mutex)
        : mutex_(mutex), lock_(mutex.mutex_), exceptions_(std::uncaught_exceptions()) {}
    ~Guard() {
      // Runs before `lock_` unlocks, so no other holder sees the state first.
      if (std::uncaught_exceptions() > exceptions_) mutex_.poisoned_ = true;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    // Whether an earlier holder left by an exception.
    bool poisoned() const noexcept { return mutex_.poisoned_; }

   private:
    PoisoningMutex& mutex_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Guard lock() { return Guard(*this); }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
};

}  // namespace tessoradb::runtime
