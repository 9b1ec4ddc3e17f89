// A call's commit flush left to the caller that opened a scope for it
// (runtime/platform/wait_left_to_caller.hpp): an SDK owner that lets its
// operation lock go first, so that its next operation does not wait for
// this flush. Without such a scope the call waits itself, as before.
#pragma once

#include "runtime/domain/error.hpp"
#include "runtime/platform/wait_left_to_caller.hpp"
#include "runtime/storage/flush_tickets.hpp"

namespace tessoradb::interface {

// Opened beside a call's `DeferredFlushWait`, before the call runs: claims
// the caller's scope, so that a call nested inside this one waits itself.
class FlushLeftToCaller {
 public:
  FlushLeftToCaller() noexcept : scope_(runtime::platform::WaitLeftToCaller::claim()) {}
  FlushLeftToCaller(const FlushLeftToCaller&) = delete;
  FlushLeftToCaller& operator=(const FlushLeftToCaller&) = delete;
  ~FlushLeftToCaller() {
    if (scope_ != nullptr) scope_->unclaim();
  }

  // Once the call let go of its own locks: leaves what `flushes` holds to
  // the caller, or waits for it here (its failure).
  runtime::Result<void> finish(runtime::DeferredFlushWait& flushes);

 private:
  runtime::platform::WaitLeftToCaller* scope_;
};

// A failed flush as the runtime interface reports it.
runtime::platform::LeftWait::Failure left_failure(const runtime::TessoraDbRuntimeError& error);

}  // namespace tessoradb::interface
