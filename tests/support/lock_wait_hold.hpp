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
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "runtime/capture/lock_wait_testing_hooks.hpp"

namespace tessoradb::test {

class LockWaitHold {
 public:
  explicit LockWaitHold(std::chrono::milliseconds patience = std::chrono::minutes(2))
      : state_(std::make_shared<State>(patience)) {
    {
      const std::lock_guard lock(installed_mutex());
      installed() = state_;
    }
    runtime::testing_hooks::before_lock_wait.store(&LockWaitHold::hold);
  }
  ~LockWaitHold() {
    release();
    runtime::testing_hooks::before_lock_wait.store(nullptr);
    // A wait of a connection the test left open (a background checkpoint)
    // may still be in the hook: it finds no hold, or this one released.
    const std::lock_guard lock(installed_mutex());
    installed().reset();
  }
  LockWaitHold(const LockWaitHold&) = delete;
  LockWaitHold& operator=(const LockWaitHold&) = delete;

  // True once a call waits for a lock and is held; false when none did
  // within the patience.
  bool wait_until_waiting() {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, state_->patience,
                                    [this] { return state_->held.has_value(); });
  }
  void release() {
    const std::lock_guard lock(state_->mutex);
    state_->released = true;
    state_->changed.notify_all();
  }
  // Whether the held call had to be let go by the hold's own patience.
  bool outlasted() {
    const std::lock_guard lock(state_->mutex);
    return state_->outlasted;
  }

 private:
  struct State {
    explicit State(std::chrono::milliseconds wait) : patience(wait) {}
    const std::chrono::milliseconds patience;
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::thread::id> held;
    bool released = false;
    bool outlasted = false;
  };

  static std::mutex& installed_mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::shared_ptr<State>& installed() {
    static std::shared_ptr<State> state;
    return state;
  }

  static void hold() {
    std::shared_ptr<State> state;
    {
      const std::lock_guard lock(installed_mutex());
      state = installed();
    }
    if (!state) return;
    std::unique_lock lock(state->mutex);
    if (state->released) return;
    if (state->held.has_value()) {
      if (*state->held != std::this_thread::get_id()) return;
    } else {
      state->held = std::this_thread::get_id();
      state->changed.notify_all();
    }
    if (!state->changed.wait_for(lock, state->patience, [&state] { return state->released; })) {
      state->outlasted = true;
      state->released = true;
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace tessoradb::test
