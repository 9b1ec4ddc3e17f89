// `ReplayPort`: how the replay runner reaches the branch's replay queue and
// the one SQLite connection it replays on. The session's connection state
// implements it on a connection-owner thread; the runner keeps no state of
// its own, so everything it decides from comes through these answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/sync/rebase/quarantine_record.hpp"
#include "runtime/sync/rebase/rebase_state.hpp"
#include "runtime/sync/rebase/replay_item.hpp"

namespace tessoradb::runtime {

// What running one queued recipe came to, once the connection was ready for
// it. Whatever it was, SQLite is back in autocommit mode and the capture
// holds no armed transaction id.
struct ReplayExecution {
  // The recipe's own failure: refused by the checks of the recipe itself
  // (its context, outcomes or settings), or failed while its statements ran.
  // A commit the recipe reached before failing may still be in the outbox.
  std::optional<TessoraDbRuntimeError> failure;
  // The statements ran to their end with their transaction still open; the
  // port rolled it back.
  bool left_open = false;
};

// What the runner checks of the rebase state before each queue head: that
// the same rebase is still replaying.
struct ReplayTarget {
  RebasePhase phase = RebasePhase::Staged;
  Digest remote_revision;
};

// The operations are declared in their fixed slot order. Each returns its
// result or one runtime error; the port is used from one thread.
class ReplayPort {
 public:
  virtual ~ReplayPort() = default;

  // Slot 0. A copy of the branch's rebase state; none without a rebase.
  virtual Result<std::optional<RebaseState>> rebase_state() = 0;
  // Slot 1. The head of the replay queue; none when it is empty.
  virtual Result<std::optional<ReplayItem>> next_replay() = 0;
  // Slot 2. Whether the outbox holds a commit of this transaction, waiting
  // to complete the queue head's replay.
  virtual Result<bool> has_pending_transaction(const TransactionId& transaction_id) = 0;
  // Slot 3. Runs the item's recipe on the connection with its transaction id
  // armed and the replay guards set. An error here means the connection
  // could not be made ready before the first statement (closing, reopening,
  // the initializer, the busy timeout, arming the capture, an invalid
  // transaction id): the recipe was not tried, and the caller must not
  // judge it by that error. What the recipe itself came to is the
  // `ReplayExecution`.
  virtual Result<ReplayExecution> execute_replay(const ReplayItem& item) = 0;
  // Slot 4. Removes the queue head whose replay committed; its transaction.
  virtual Result<TransactionId> complete_replay_commit() = 0;
  // Slot 5. Removes the queue head without a commit; its transaction.
  virtual Result<TransactionId> satisfy_replay_without_commit() = 0;
  // Slot 6. Moves the queue head into the quarantine; the new record.
  virtual Result<QuarantineRecord> quarantine_replay(std::optional<std::int32_t> error_code,
                                                     std::string error_name,
                                                     std::string error_message) = 0;
  // Slot 7. The phase and remote revision of the branch's rebase state;
  // none without a rebase. A port may answer it without copying the whole
  // state, whose remote recipes a long replay would otherwise copy once per
  // queue head.
  virtual Result<std::optional<ReplayTarget>> replay_target() {
    auto state = rebase_state();
    if (!state) return std::unexpected(std::move(state.error()));
    if (!*state) return std::nullopt;
    return ReplayTarget{(*state)->phase, (*state)->remote_revision};
  }

 protected:
  ReplayPort() = default;
  ReplayPort(const ReplayPort&) = default;
  ReplayPort& operator=(const ReplayPort&) = default;
};

}  // namespace tessoradb::runtime
