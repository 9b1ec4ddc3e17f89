// A callable borrowed for the length of one call, without a copy or an
// allocation (a std::function may allocate to hold its callable): its
// address and one function pointer.
#pragma once

#include <utility>

namespace tessoradb::runtime {

template <class Signature>
class Borrowed;
template <class R, class... Args>
class Borrowed<R(Args...)> {
 public:
  template <class F>
  Borrowed(F& f) noexcept  // NOLINT(google-explicit-constructor)
      : object_(&f), call_([](void* object, Args... args) -> R {
          return (*static_cast<F*>(object))(std::forward<Args>(args)...);
        }) {}
  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

}  // namespace tessoradb::runtime
