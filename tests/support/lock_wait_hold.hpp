// Keeps the first connection that waits for another connection's lock
// waiting, for as long as a test needs, so that the test can show what
// other calls do meanwhile by events instead of by the clock: once
// `wait_until_waiting` answers, that call is inside SQLite's busy handler,
// and it stays there until `release`. Other threads' waits, and the held
// thread's own waits after the release, pass untouched. Installed for the
// life of the object (one at a time).
//
// A held call that another call turned out to need would leave that call
// waiting too: the hold lets go on its own after `patience`, notes it
// (`outlasted`), and the test then fails instead of hanging.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "runtime/capture/lock_wait_testing_hooks.hpp"

namespace tessoradb::test {

class LockWaitHold {
 public:
  explicit LockWaitHold(std::chrono::milliseconds patience = std::chrono::minutes(2))
      : patience_(patience) {
    current_ = this;
    runtime::testing_hooks::before_lock_wait.store(&LockWaitHold::hold);
  }
  ~LockWaitHold() {
    release();
    runtime::testing_hooks::before_lock_wait.store(nullptr);
    current_ = nullptr;
  }
  LockWaitHold(const LockWaitHold&) = delete;
  LockWaitHold& operator=(const LockWaitHold&) = delete;

  // True once a call waits for a lock and is held; false when none did
  // within `patience`.
  bool wait_until_waiting() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, patience_, [this] { return held_.has_value(); });
  }
  void release() {
    const std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Whether the held call had to be let go by the hold's own patience.
  bool outlasted() {
    const std::lock_guard lock(mutex_);
    return outlasted_;
  }

 private:
  static void hold() {
    LockWaitHold& self = *current_;
    std::unique_lock lock(self.mutex_);
    if (self.released_) return;
    if (self.held_.has_value()) {
      if (*self.held_ != std::this_thread::get_id()) return;
    } else {
      self.held_ = std::this_thread::get_id();
      self.changed_.notify_all();
    }
    if (!self.changed_.wait_for(lock, self.patience_, [&self] { return self.released_; })) {
      self.outlasted_ = true;
      self.released_ = true;
    }
  }

  static inline LockWaitHold* current_ = nullptr;
  const std::chrono::milliseconds patience_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::thread::id> held_;
  bool released_ = false;
  bool outlasted_ = false;
};

}  // namespace tessoradb::test
