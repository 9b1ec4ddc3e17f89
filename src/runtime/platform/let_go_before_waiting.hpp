// A caller that holds a lock of its own across a call into a lower layer,
// whose last part may be a long wait that the lock does not guard (a
// commit's flush), opens one of these around the call with what lets that
// lock go. The lower layer, once its work is done and just before such a
// wait, calls `now()`: the callers queued behind the lock then go on
// instead of waiting for the wait as well.
//
// Scopes belong to a thread and nest; `now()` lets go of the innermost
// scope's hold only, at most once. A scope never asked lets nothing go:
// its caller lets go as usual when the call returns.
#pragma once

#include <utility>

namespace tessoradb::runtime::platform {

class LetGoBeforeWaiting {
 public:
  // `let_go` is called at most once, on this thread, while the scope is
  // open; it must not throw and must outlive the scope.
  template <class LetGo>
  explicit LetGoBeforeWaiting(LetGo& let_go) noexcept
      : let_go_([](void* context) noexcept { (*static_cast<LetGo*>(context))(); }),
        context_(&let_go),
        outer_(std::exchange(current_, this)) {}
  ~LetGoBeforeWaiting() { current_ = outer_; }
  LetGoBeforeWaiting(const LetGoBeforeWaiting&) = delete;
  LetGoBeforeWaiting& operator=(const LetGoBeforeWaiting&) = delete;

  // Lets go of the innermost open scope's hold, if it still has one.
  static void now() noexcept {
    LetGoBeforeWaiting* const scope = current_;
    if (scope == nullptr || scope->let_go_ == nullptr) return;
    std::exchange(scope->let_go_, nullptr)(scope->context_);
  }

 private:
  static inline thread_local LetGoBeforeWaiting* current_ = nullptr;
  void (*let_go_)(void*) noexcept;
  void* context_;
  LetGoBeforeWaiting* outer_;
};

}  // namespace tessoradb::runtime::platform
