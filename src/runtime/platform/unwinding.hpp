// Whether a scope is being left by an exception: more exceptions are in
// flight than when the detector was made. Guards that must mark their object
// unusable after an abnormal exit (a poisoned mutex, a poisoned store) ask it
// in their destructor.
#pragma once

#include <cxxabi.h>

#include <exception>

namespace tessoradb::runtime::platform {

namespace unwinding_detail {

// The C++ runtime's per-thread exception record as the Itanium C++ ABI lays
// it out (the list of caught exceptions, then the count of uncaught ones),
// which libstdc++ and libc++abi share.
struct ExceptionGlobals {
  void* caught_exceptions;
  unsigned int uncaught_exceptions;
};

// This thread's record, once asked for. Every lock guard asks the count
// twice, and `std::uncaught_exceptions()` finds the record anew each time
// through two calls into the C++ runtime and its thread-local lookup; the
// record stays where it is for the thread's life.
inline thread_local const ExceptionGlobals* exception_globals = nullptr;

// The same count as `std::uncaught_exceptions()`.
inline int uncaught_exceptions() noexcept {
  const ExceptionGlobals* globals = exception_globals;
  if (globals == nullptr) {
    globals = reinterpret_cast<const ExceptionGlobals*>(abi::__cxa_get_globals());
    exception_globals = globals;
  }
  return static_cast<int>(globals->uncaught_exceptions);
}

}  // namespace unwinding_detail

class UnwindDetector {
 public:
  UnwindDetector() noexcept : exceptions_on_entry_(unwinding_detail::uncaught_exceptions()) {}

  bool unwinding() const noexcept {
    return unwinding_detail::uncaught_exceptions() > exceptions_on_entry_;
  }

 private:
  int exceptions_on_entry_;
};

}  // namespace tessoradb::runtime::platform
