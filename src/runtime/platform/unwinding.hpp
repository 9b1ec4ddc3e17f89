// Whether a scope is being left by an exception: more exceptions are in
// flight than when the detector was made. Guards that must mark their object
// unusable after an abnormal exit (a poisoned mutex, a poisoned store) ask it
// in their destructor.
#pragma once

#include <exception>

namespace tessoradb::runtime::platform {

class UnwindDetector {
 public:
  UnwindDetector() noexcept : exceptions_on_entry_(std::uncaught_exceptions()) {}

  bool unwinding() const noexcept { return std::uncaught_exceptions() > exceptions_on_entry_; }

 private:
  int exceptions_on_entry_;
};

}  // namespace tessoradb::runtime::platform
