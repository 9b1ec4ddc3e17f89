// How long a synchronisation step of a session waits for the transactions
// its connections hold open: the busy timeout the session's primary
// connection owns, as a statement of the session waits for another
// connection's lock (none set: no wait, the refusal comes at once).
#pragma once

#include <atomic>
#include <chrono>

#include "interface/slot.hpp"

namespace tessoradb::interface {

// For the life of one step of a host's call (a sync, a pull, a resolution)
// or of a pull the automatic driver makes: the runtime reads the patience
// when the step's bracket begins. It is given back afterwards, so that the
// steps the driver makes every cycle (freezing, acknowledging) never
// inherit it: they hold new transactions back for nobody and are refused
// at once, to be tried again next cycle.
class StepTransactionPatience {
 public:
  StepTransactionPatience(const AbiSession& session, runtime::SqliteSession& runtime)
      : runtime_(runtime), before_(runtime.transaction_patience()) {
    runtime.set_transaction_patience(
        std::chrono::milliseconds(session.primary_busy_timeout_ms.load(std::memory_order_acquire)));
  }
  StepTransactionPatience(const StepTransactionPatience&) = delete;
  StepTransactionPatience& operator=(const StepTransactionPatience&) = delete;
  ~StepTransactionPatience() { runtime_.set_transaction_patience(before_); }

 private:
  runtime::SqliteSession& runtime_;
  std::chrono::milliseconds before_;
};

}  // namespace tessoradb::interface
