// `SessionReplayPort`: the replay runner's port onto one connection and its
// branch. Branch answers and changes go to the session's database owner;
// recipes run on the connection under its capture (connection_owner/
// replay.cpp). A port lives for one run, on the connection's owner thread.
//
// A replayed commit and its completion are written without waiting for
// their flush, and the port flushes once per `kReplaysPerFlush` completed
// transactions and at `flush()`: the store keeps groups in order, so a
// crash keeps a prefix of them, and whatever that prefix holds (a commit
// without its completion included) the next run finishes without applying
// anything twice. Quarantines are written durably, flushing what came
// before them.
//
// Each branch answer is a job on the database owner, a thread handoff that
// costs little on an idle machine but a scheduling delay each on a loaded
// one, where a replay beside other work spent most of its time waiting to
// be run. So the job that completes a queue head also reads what the runner
// asks next (the rebase's target, the new head and whether the outbox holds
// its commit), and each of those answers is given once from there: read in
// the same job, they are the branch as it stood right after the
// completion, which the separate reads could have seen as well.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/domain/error.hpp"
#include "runtime/domain/sql.hpp"
#include "runtime/storage/flush_tickets.hpp"
#include "runtime/sync/rebase/replay_port.hpp"

namespace tessoradb::runtime {

class SqliteSessionState;

class SessionReplayPort final : public ReplayPort {
 public:
  explicit SessionReplayPort(SqliteSessionState& state) : state_(state) {}

  Result<std::optional<RebaseState>> rebase_state() override;
  Result<std::optional<ReplayTarget>> replay_target() override;
  Result<std::optional<ReplayItem>> next_replay() override;
  Result<bool> has_pending_transaction(const TransactionId& transaction_id) override;
  // An error here means the recipe was not tried: the connection could not
  // be closed, reopened and given its initializer and busy timeout, the
  // recipe's transaction id is invalid, the connection has no capture, or
  // arming the capture failed. What the recipe itself came to (refused for
  // its context, outcomes or settings, or failed while it ran) is the
  // `ReplayExecution`'s failure.
  Result<ReplayExecution> execute_replay(const ReplayItem& item) override;
  Result<TransactionId> complete_replay_commit() override;
  Result<TransactionId> satisfy_replay_without_commit() override;
  Result<QuarantineRecord> quarantine_replay(std::optional<std::int32_t> error_code,
                                             std::string error_name,
                                             std::string error_message) override;

  // Makes every group the run wrote durable; the flush's error when it
  // failed (the store is poisoned then). Nothing the run did may be
  // reported before this answered.
  Result<void> flush();

  // Replayed transactions whose groups share one flush. A flush on disk
  // costs about as much as replaying a few hundred one-row transactions,
  // and a crash costs at most this many replays again (idempotently).
  static constexpr std::uint32_t kReplaysPerFlush = 256;
  // On a log kept apart from the session's (a replay before the switch),
  // the size at which it is checkpointed before the next recipe. Its
  // checkpoint keeps the pages in memory and restarts the log, which
  // otherwise would hold every replayed page version until the switch: a
  // thousand one-row commits wrote about 64 MB of fresh memory, and
  // faulting that in was a third of a resolution's time.
  static constexpr std::uint64_t kLogCheckpointBytes = std::uint64_t{1} << 20;

 private:
  // What the completing job read for the next head; each answer is given
  // once, and anything but a completion forgets them.
  struct Lookahead {
    std::optional<std::optional<ReplayTarget>> target;
    std::optional<std::optional<ReplayItem>> head;
    // Whether the outbox holds the commit of the new head's transaction.
    std::optional<bool> head_pending;
    std::optional<TransactionId> head_id;
  };

  // Removes the queue head through `remove` (the branch's complete or
  // satisfy) and reads the lookahead in the same job.
  template <class Remove>
  Result<TransactionId> complete_head(Remove remove);
  // Takes the branch's newest ticket after an unflushed completion and
  // flushes when a group of completions is full.
  Result<void> completed_unflushed();
  // The recipe's statements and the end of its transaction, once the
  // connection carries its settings and the capture its transaction id.
  ReplayExecution run_recipe(const Recipe& recipe, const std::vector<SqliteBindings>& bindings);
  // Checkpoints a log kept apart from the session's once it reaches
  // `kLogCheckpointBytes`, between recipes.
  void keep_log_small();
  // The failure of non-final statement `index`, or none when it may go on.
  std::optional<TessoraDbRuntimeError> judge_statement(const Recipe& recipe, std::size_t index,
                                                       const Result<SqliteRows>& ran);

  SqliteSessionState& state_;
  FlushTicket unflushed_;
  Lookahead ahead_;
  std::uint32_t completions_since_flush_ = 0;
  // A checkpoint of the log failed: the run tries no more.
  bool checkpoints_refused_ = false;
};

}  // namespace tessoradb::runtime
