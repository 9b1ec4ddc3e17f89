/*
 * Settles a call's deferred commit flush, by handing the wait to the claimed scope or by waiting
 * here, and turns a flush error into the failure record that scope works with.
 */
#include "interface/flush_left_to_caller.hpp"

#include <utility>

#include "interface/error_codes.hpp"

namespace tessoradb::interface {

runtime::Result<void> FlushLeftToCaller::finish(runtime::DeferredFlushWait& flushes) {
  const runtime::FlushTicket ticket = flushes.take();
  if (!ticket.pending()) return {};
  // A scope may decline by answering false. The call then falls through and waits itself, so a
  // pending flush is not dropped.
  if (scope_ != nullptr && scope_->leave(ticket.left_to_caller<&left_failure>())) return {};
  return ticket.wait();
}

runtime::platform::LeftWait::Failure left_failure(const runtime::TessoraDbRuntimeError& error) {
  runtime::platform::LeftWait::Failure failure;
  failure.code = runtime_interface_code(error.kind());
  if (const auto* sqlite = error.detail().get<runtime::ErrorDetail::Sqlite>()) {
    failure.sqlite_primary_code = sqlite->primary_code;
    failure.sqlite_extended_code = sqlite->extended_code;
  }
  failure.message = error.message();
  return failure;
}

}  // namespace tessoradb::interface
