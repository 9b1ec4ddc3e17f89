// A synchronisation step whose records the runtime writes without waiting
// for their flush (a freeze, an acknowledgement): the flush is waited for
// once the step has let go of the session's slot, so that the session's
// calls, its primary connection's writes included, go on and share it, and
// the step's result is handed on only once it is durable.
#pragma once

#include <utility>

#include "interface/slot.hpp"
#include "runtime/storage/flush_tickets.hpp"

namespace tessoradb::interface {

template <class Operation>
auto in_sync_step_flushed_after(AbiSession& session, Operation&& operation)
    -> decltype(operation(std::declval<runtime::SqliteSession&>())) {
  runtime::DeferredFlushWait flushes;
  auto result = in_sync_step(session, std::forward<Operation>(operation));
  if (!result) return result;
  if (auto durable = flushes.wait(); !durable) return std::unexpected(std::move(durable.error()));
  return result;
}

}  // namespace tessoradb::interface
