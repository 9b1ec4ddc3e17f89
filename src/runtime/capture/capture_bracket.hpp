// The transaction bracket both captures keep: whether one is open, whether
// its transaction may still commit or already reached the durable commit
// point, the transaction's identity, and the statements and outcomes its
// recipe will be built from. The captures add their profile's guards around
// these steps.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/capture/transaction_capture.hpp"
#include "runtime/capture/transaction_ids.hpp"
#include "runtime/domain/capture_outcomes.hpp"
#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/domain/local_commit.hpp"
#include "runtime/platform/memory_advice.hpp"

namespace tessoradb::runtime {

struct CaptureBracket {
  bool active = false;
  // The transaction may not commit.
  bool rollback_only = false;
  // The durable commit point was reached: the local commit exists.
  bool signalled = false;
  // Assigned when the transaction first changes the database.
  std::optional<TransactionId> transaction_id;
  // The identity of the next transaction; survives `clear`, dropped when a
  // bracket ends.
  std::optional<TransactionId> armed_transaction_id;
  // The recorded statements but the change summaries, whose places
  // `summaries` marks.
  std::vector<Statement> statements;
  SummaryMarks summaries;
  // Holds the rollback observer.
  CaptureOutcomes outcomes;
  bool replay_guard = false;
  // The recipe holding the statements `take_recipe` took, and how many of
  // them were stored entries.
  std::optional<Recipe> taken;
  std::size_t taken_stored = 0;
  // How many stored entries the last bracket recorded: the next transaction is
  // likely of the same shape, and its lists start with room for as many.
  // Growing a long transaction's lists by doubling moves every entry and
  // touches fresh memory of twice their size on the way. Survives `clear`.
  // A long list's room is offered for huge pages as it is made: the lists
  // go with the recipe and stay until publication, so each transaction
  // writes its entries into memory never touched before.
  std::size_t last_recorded = 0;
  // The pages each list is about to write are faulted in ahead of it.
  platform::WriteAhead statements_ahead;
  platform::WriteAhead outcomes_ahead;

  // Whether the connection's rollback observer reports a rollback.
  bool rollback_observed() const noexcept {
    const auto& flag = outcomes.rollback_observer();
    return flag && flag->load();
  }

  // contract_violation unless idle, unarmed and without identity.
  Result<void> arm(TransactionId identifier);
  // Room for one more statement: for `last_recorded` of them in an empty
  // list, twice the room in a full one.
  void make_room_for_statement();
  // The checked half of `record_checked_under`: the collector's refusals.
  Result<void> record_outcome(std::optional<std::string> context,
                              std::vector<std::string> settings);
  // A change summary recorded complete, its place marked: the collector's
  // refusals, changing nothing.
  Result<void> record_summary(ChangeSummary summary, std::optional<std::string> context);
  // contract_violation unless `statement` equals the last recorded one, a
  // change summary included (changing nothing).
  Result<void> unrecord_last(const Statement& statement);
  // The transaction's identity, taken from the armed one (which stays
  // armed) or drawn from `source` the first time; the source's failure.
  Result<void> assign_identity(TransactionIdSource& source);
  // The transaction's recipe from the recorded statements and outcomes.
  Result<Recipe> recipe() const;
  // `recipe`, taking the recorded statements and outcomes over instead of
  // copying them: `statements` is empty until `give_back` or `clear`, and
  // the bracket keeps a handle on the recipe meanwhile. A refused recipe
  // takes nothing.
  // For a commit that ends the bracket once it is made.
  Result<Recipe> take_recipe();
  // The taken statements and outcomes are the bracket's again, as before
  // `take_recipe`:
  // the commit they went into was not made.
  void give_back();
  // How many statements are recorded, taken ones included.
  std::size_t recorded() const noexcept { return taken ? taken->statements().size() : places(); }
  // How many statements are recorded and not taken, summaries included.
  std::size_t places() const noexcept { return statements.size() + summaries.count(); }

  // Empties the bracket: statements, outcomes (observers detached), identity,
  // flags and guard. The armed identifier stays.
  void clear() noexcept;
};

// The transaction-capture operations that only check the capture's state
// and then act on its bracket, written once for both captures. A capture
// answers its own `require_open` (storage_unavailable once closed) and
// `require_bracket` (those, then `capture::traffic_outside_transaction`);
// the rest of `TransactionCapture` is its own.
class BracketedCapture : public TransactionCapture {
 public:
  bool active() const noexcept final { return bracket_.active; }
  bool transaction_signaled() const noexcept final { return bracket_.signalled; }
  Result<void> arm_transaction_id(TransactionId transaction_id) final;
  // The outcome stays recorded when `record` then refuses the statement.
  Result<void> record_checked_under(Statement statement, std::optional<std::string> context,
                                    std::vector<std::string> settings) final;
  // `require_bracket`, `require_recordable`, then the bracket's refusals.
  Result<void> record_change_summary(ChangeSummary summary,
                                     std::optional<std::string> context) final;
  bool keeps_next_settings() const noexcept final { return !bracket_.outcomes.outcomes_started(); }
  Result<void> complete_statement(StatementOutcome outcome) final;
  void set_rollback_observer(const std::shared_ptr<std::atomic<bool>>& flag) final;
  void set_replay_guard(bool guard) final { bracket_.replay_guard = guard; }
  // Without a bracket it does nothing.
  Result<void> mark_rollback_only() final;
  // The status's rollback-only flag alone, read without its lock.
  bool rollback_only_marked() const noexcept { return bracket_.rollback_only; }

 protected:
  BracketedCapture() = default;

  virtual Result<void> require_open() const = 0;
  virtual Result<void> require_bracket() const = 0;
  // What a capture checks beyond `require_bracket` before recording any
  // statement.
  virtual Result<void> require_recordable() const { return {}; }
  // `record` once `require_bracket` has passed: a capture that checks more
  // than that before recording answers the rest alone.
  virtual Result<void> record_in_bracket(Statement statement) {
    return record(std::move(statement));
  }

  CaptureBracket bracket_;
};

}  // namespace tessoradb::runtime
