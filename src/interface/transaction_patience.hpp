// How long a synchronisation step of a session waits for the transactions
// its connections hold open: the busy timeout the session's primary
// connection owns, as a statement of the session waits for another
// connection's lock (none set: no wait, the refusal comes at once).
#pragma once

#include <atomic>
#include <chrono>

#include "interface/slot.hpp"

namespace tessoradb::interface {

// Before a step's bracket: the runtime reads it when the bracket begins.
inline void hand_over_transaction_patience(const AbiSession& session,
                                           runtime::SqliteSession& runtime) {
  runtime.set_transaction_patience(
      std::chrono::milliseconds(session.primary_busy_timeout_ms.load(std::memory_order_acquire)));
}

}  // namespace tessoradb::interface
