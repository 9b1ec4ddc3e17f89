// `TransactionCapture`: what captured execution, running SQL on a
// connection-owner thread, asks of the capture that sits under SQLite behind
// a capture VFS. Captured execution opens a bracket around SQLite's
// transaction, records each statement with its checked outcome, hands over
// the connection's hook observers and replay guard, and ends the bracket once
// SQLite has left the transaction; the capture meanwhile sees the database's
// file traffic, finds the durable commit point and writes the one local
// commit of the transaction, whose recipe is what the bracket recorded.
//
// The operations, in slot order. "Closed" is the capture's own
// storage_unavailable once it is closed; "outside" is
// `capture::traffic_outside_transaction` when no bracket is open. Every
// refusal leaves the bracket as it was.
//   0 active, 1 transaction_signaled: never fail, also when closed.
//   2 arm_transaction_id: the identity of the next transaction (replay keeps
//     a transaction's identifier this way). Closed; contract_violation
//     unless idle, unarmed and without a transaction identity.
//   3 begin: closed; `capture::bracket_already_active`; a capture's own
//     refusals.
//   4 record: closed, outside; appends a statement recorded without outcome.
//   5 record_checked, 6 record_checked_under: closed, outside; the
//     collector's refusals (a checked statement after unchecked ones, or
//     while the one before is incomplete), then as `record`.
//   7 complete_statement: closed, outside; the collector's refusals (no
//     checked statement pending, an invalid completion).
//   8 set_rollback_observer, 9 set_commit_observer, 10 set_replay_guard:
//     never fail; ending or beginning a bracket detaches them again.
//   11 unrecord_last: closed, outside; contract_violation unless
//     `statement` is the latest one.
//   12 mark_rollback_only: closed; without a bracket it does nothing.
//   13 end: closed, outside; closes the bracket as SQLite reports it
//     (committed or rolled back); each capture documents its outcomes.
//   14 keeps_next_settings: never fails.
//   15 record_change_summary: as `record_checked_under` of the summary's
//     statement (`change_summary_statement`) followed by
//     `complete_statement` of its outcome (`change_summary_outcome`), for a
//     bracket whose settings are already kept; a capture may hold it more
//     compactly. The refusals of both.
//
// Used on one thread (the connection owner's); takes no lock. The observer
// flags are shared with the connection's hooks, which set them on the same
// thread while a statement steps.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/domain/execution_outcome.hpp"
#include "runtime/domain/local_commit.hpp"

namespace tessoradb::runtime {

class TransactionCapture {
 public:
  virtual ~TransactionCapture() = default;

  virtual bool active() const noexcept = 0;
  virtual bool transaction_signaled() const noexcept = 0;
  virtual Result<void> arm_transaction_id(TransactionId transaction_id) = 0;
  virtual Result<void> begin() = 0;
  virtual Result<void> record(Statement statement) = 0;
  Result<void> record_checked(Statement statement, std::optional<std::string> context) {
    return record_checked_under(std::move(statement), std::move(context), {});
  }
  virtual Result<void> record_checked_under(Statement statement, std::optional<std::string> context,
                                            std::vector<std::string> settings) = 0;
  // Whether `record_checked_under` would keep the settings it is given: only
  // the first checked statement of a bracket's are the recipe's, so a caller
  // that must build them builds them then.
  virtual bool keeps_next_settings() const noexcept = 0;
  virtual Result<void> complete_statement(StatementOutcome outcome) = 0;
  virtual Result<void> record_change_summary(ChangeSummary summary,
                                             std::optional<std::string> context) {
    if (auto recorded =
            record_checked_under(change_summary_statement(summary), std::move(context), {});
        !recorded) {
      return recorded;
    }
    return complete_statement(change_summary_outcome());
  }
  // True once SQLite rolled the transaction back or a commit hook vetoed it.
  // Handed over before every statement: holding the flag already costs
  // nothing.
  virtual void set_rollback_observer(const std::shared_ptr<std::atomic<bool>>& flag) = 0;
  // True while the commit hook let the current commit proceed. A capture
  // that does not consult it keeps nothing.
  virtual void set_commit_observer(const std::shared_ptr<std::atomic<bool>>& /*flag*/) {}
  // While set, the transaction may not become a local commit.
  virtual void set_replay_guard(bool guard) = 0;
  virtual Result<void> unrecord_last(const Statement& statement) = 0;
  virtual Result<void> mark_rollback_only() = 0;
  virtual Result<void> end(bool committed) = 0;

 protected:
  TransactionCapture() = default;
  TransactionCapture(const TransactionCapture&) = default;
  TransactionCapture& operator=(const TransactionCapture&) = default;
};

}  // namespace tessoradb::runtime
