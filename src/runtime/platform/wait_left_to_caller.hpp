// A wait that a call leaves to the caller that holds a lock of its own
// around the call (an SDK owner's share of its operation lock), so that the
// caller finishes everything that lock guards, lets it go, and only then
// waits: the next call on that owner does not wait for this one's wait.
// What is left is a commit's flush, which touches nothing the caller holds.
//
// The caller opens a `WaitLeftToCaller` around the call. The first call
// into the layer below made inside it claims the scope for its duration
// and, once its own locks are let go, leaves its wait there instead of
// waiting; a call nested inside that one (from a host callback) finds the
// scope claimed and waits itself, because its own caller is answered
// before the scope's owner waits. Scopes belong to a thread and nest.
//
// A caller further out that holds a lock of its own around such a caller
// (the C layer's entry lock around an SDK owner's call) opens its scope
// as one that takes waits over: the caller inside claims it with
// `claim_outer` and hands what was left to it on, so that the wait comes
// after both locks are let go.
//
// What is left holds its target by shared ownership, so it may be waited
// for after whatever issued it closed: a close makes everything it had
// issued durable first, and a wait then answers at once.
//
// A call may also leave a pause to be made after that wait (automatic
// sync's commit pacing): its commit is durable whatever the pause, and
// held under the caller's lock it would keep out every operation that
// waits for that lock, the sync steps the pacing makes room for included.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace tessoradb::runtime::platform {

namespace testing_hooks {
// A test's stand-in for a pacing pause: when set, it is called with the
// pause's length instead of sleeping, on the thread that pauses, so that a
// test can hold the pause while it watches what other calls do meanwhile.
// Null by default; set and cleared only while no pause is made.
inline std::atomic<void (*)(std::chrono::milliseconds)> commit_pause{nullptr};
}  // namespace testing_hooks

// Holds the calling thread for a pacing pause.
inline void make_pause(std::chrono::milliseconds pause) {
  if (pause.count() == 0) return;
  if (auto* const stand_in = testing_hooks::commit_pause.load(std::memory_order_acquire)) {
    stand_in(pause);
    return;
  }
  std::this_thread::sleep_for(pause);
}

class LeftWait {
 public:
  // A failed wait as the runtime interface reports any failure: its code,
  // the SQLite pair (zeros when none) and the message.
  struct Failure {
    std::int32_t code = 0;
    std::int32_t sqlite_primary_code = 0;
    std::int32_t sqlite_extended_code = 0;
    std::string message;
  };
  using Function = std::optional<Failure> (*)(const std::shared_ptr<const void>& target,
                                              std::uint64_t key);

  LeftWait() = default;
  LeftWait(std::shared_ptr<const void> target, std::uint64_t key, Function waiter) noexcept
      : target_(std::move(target)), key_(key), wait_(waiter) {}

  bool pending() const noexcept { return wait_ != nullptr || pause_.count() != 0; }
  // Whether a flush is to be waited for (a pause alone aside).
  bool waits() const noexcept { return wait_ != nullptr; }
  // Returns once done: nothing, or what failed. The pause comes after a
  // wait that succeeded; a failure is answered at once.
  std::optional<Failure> wait() const {
    if (wait_ != nullptr) {
      if (std::optional<Failure> failed = wait_(target_, key_)) return failed;
    }
    make_pause(pause_);
    return std::nullopt;
  }
  // Waits for the flush alone and leaves the pause, to be made by a caller
  // further out or by `wait`; a failure drops the pause, as `wait` would.
  std::optional<Failure> wait_for_flush() {
    std::optional<Failure> failed;
    if (wait_ != nullptr) failed = wait_(target_, key_);
    wait_ = nullptr;
    target_.reset();
    if (failed) pause_ = std::chrono::milliseconds(0);
    return failed;
  }

 private:
  friend class WaitLeftToCaller;

  std::shared_ptr<const void> target_;
  std::uint64_t key_ = 0;
  Function wait_ = nullptr;
  std::chrono::milliseconds pause_{0};
};

class WaitLeftToCaller {
 public:
  enum class Takes : bool { FromTheLayerBelow, AlsoFromACallerInside };

  explicit WaitLeftToCaller(Takes takes = Takes::FromTheLayerBelow) noexcept
      : outer_(std::exchange(current_, this)), takes_from_caller_(takes == Takes::AlsoFromACallerInside) {}
  WaitLeftToCaller(const WaitLeftToCaller&) = delete;
  WaitLeftToCaller& operator=(const WaitLeftToCaller&) = delete;
  // A scope ended without `wait` still waits, so that nobody is answered
  // before what was left is done.
  ~WaitLeftToCaller() {
    current_ = outer_;
    try {
      (void)wait();
    } catch (...) {
      // Only the failure's text could not be made; the wait itself ended.
    }
  }

  // The innermost scope of this thread when no call claimed it yet, now
  // claimed; null otherwise. Give it back with `unclaim`.
  static WaitLeftToCaller* claim() noexcept {
    WaitLeftToCaller* const scope = current_;
    if (scope == nullptr || scope->claimed_) return nullptr;
    scope->claimed_ = true;
    return scope;
  }
  // The innermost scope when it takes waits over from a caller inside and
  // is not claimed yet, now claimed (by such a caller, before it opens its
  // own scope); null otherwise.
  static WaitLeftToCaller* claim_outer() noexcept {
    WaitLeftToCaller* const scope = current_;
    if (scope == nullptr || !scope->takes_from_caller_) return nullptr;
    return claim();
  }
  void unclaim() noexcept { claimed_ = false; }

  // Takes `wait` over: false when the scope holds a flush already, and the
  // caller must wait itself. A pause left before is kept (the longer one).
  bool leave(LeftWait wait) noexcept {
    if (left_.waits()) return false;
    wait.pause_ = std::max(wait.pause_, left_.pause_);
    left_ = std::move(wait);
    return true;
  }
  // Adds a pause after whatever is waited for (the longer one wins).
  void leave_pause(std::chrono::milliseconds pause) noexcept {
    left_.pause_ = std::max(left_.pause_, pause);
  }

  // Waits for what was left (then nothing is left).
  std::optional<LeftWait::Failure> wait() { return take().wait(); }
  // What was left, for the caller to wait for or hand on (then nothing is
  // left).
  LeftWait take() noexcept { return std::exchange(left_, LeftWait()); }

 private:
  static inline thread_local WaitLeftToCaller* current_ = nullptr;
  WaitLeftToCaller* outer_;
  bool takes_from_caller_;
  bool claimed_ = false;
  LeftWait left_;
};

}  // namespace tessoradb::runtime::platform
