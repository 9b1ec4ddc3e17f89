// A value each thread keeps between uses, lent to one holder at a time, so
// that work a thread repeats (the statements of one transaction) reuses the
// value's storage instead of allocating it each time. A holder made while
// another on the same thread holds the value (a host callback that runs a
// nested call) gets a value of its own.
#pragma once

#include <cstddef>

namespace tessoradb::runtime::platform {

// `Forget` runs on the value as it comes back and decides what of it stays
// for the next holder.
template <class T, class Forget>
class ThreadKept {
 public:
  ThreadKept() noexcept : value_(&own_) {
    Slot& kept = slot();
    if (kept.held) return;
    kept.held = true;
    value_ = &kept.value;
  }
  ~ThreadKept() {
    if (value_ == &own_) return;
    Slot& kept = slot();
    Forget{}(kept.value);
    kept.held = false;
  }
  ThreadKept(const ThreadKept&) = delete;
  ThreadKept& operator=(const ThreadKept&) = delete;

  T& operator*() noexcept { return *value_; }
  const T& operator*() const noexcept { return *value_; }
  T* operator->() noexcept { return value_; }

 private:
  struct Slot {
    T value;
    bool held = false;
  };
  static Slot& slot() noexcept {
    thread_local Slot kept;
    return kept;
  }

  T own_;
  T* value_;
};

// For statement bindings (positional or named values): the values go, so a
// large text or blob is not kept; a positional list's room stays unless it
// grew past `Largest` entries, which is rare and not worth holding on to.
template <std::size_t Largest>
struct KeepShortPositionalRoom {
  template <class Bindings>
  void operator()(Bindings& bindings) const noexcept {
    const auto* values = bindings.as_positional();
    if (values != nullptr && values->capacity() <= Largest) {
      bindings.reset_positional();
    } else {
      bindings = Bindings();
    }
  }
};

}  // namespace tessoradb::runtime::platform
