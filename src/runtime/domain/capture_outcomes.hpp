// The collector of one capture bracket under the checked protocol: one entry
// per recorded statement, pending while the statement runs and then holding
// how it ended. At the physical commit it turns the statements and their
// outcomes into the transaction's `Recipe`; the statement still pending then
// is the one that committed. A bracket whose statements are recorded without
// the checked protocol never creates the list and yields a legacy recipe.
//
// Owned and used by one capture on one thread; no locking. Pure: no I/O.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/domain/error.hpp"
#include "runtime/domain/execution_outcome.hpp"
#include "runtime/domain/local_commit.hpp"
#include "runtime/domain/outcome_runs.hpp"

namespace tessoradb::runtime {

class CaptureOutcomes {
 public:
  // A flag shared with the connection's hooks; the collector only keeps it.
  using ObserverFlag = std::shared_ptr<std::atomic<bool>>;
  // None while the statement is still running.
  using Entry = std::optional<StatementOutcome>;

  // Empty: no settings, no outcomes list, no context, change count 0, no
  // observers.
  CaptureOutcomes() = default;

  // A checked statement is about to run; `recorded` is how many statements
  // the bracket has recorded before it. The first checked statement creates
  // the list and fixes the settings (later ones' settings are discarded);
  // the first context given is kept. Refusals (contract_violation, nothing
  // changed): the first checked statement following recorded ones; any
  // while an entry is pending.
  Result<void> record(std::uint64_t recorded, std::optional<std::string> context,
                      std::vector<std::string> settings);
  // A change summary recorded and completed at once, its outcome the one
  // every summary shares (`change_summary_outcome`): the caller marks its
  // place instead of adding an entry. Counted as a `record` and a
  // `complete`. Refusals (contract_violation, nothing changed): no checked
  // statement recorded before; an entry pending.
  Result<void> record_summary(std::optional<std::string> context);

  // Room for `entries` entries without the list growing, once it exists.
  // Where the list's room lies when this moved it (empty otherwise), for a
  // caller that advises the kernel about fresh memory.
  std::span<const std::byte> reserve(std::size_t entries) {
    if (!outcomes_ || outcomes_->capacity() >= entries) return {};
    outcomes_->reserve(entries);
    return outcomes_->room();
  }
  // How many entries the list has room for; 0 before it exists.
  std::size_t capacity() const noexcept { return outcomes_ ? outcomes_->capacity() : 0; }
  // Where the list's room lies (empty before it exists; each entry takes
  // `OutcomeRuns::kEntryBytes`), and how many of its entries are completed:
  // the pending statement's entry is written next.
  std::span<const std::byte> room() const noexcept {
    if (!outcomes_) return {};
    return outcomes_->room();
  }
  std::size_t completed() const noexcept { return outcomes_ ? outcomes_->size() : 0; }

  // The pending statement ended without committing. Refusals
  // (contract_violation, nothing changed): no entries; the last entry not
  // pending, an invalid outcome, or the outcome `PhysicalCommit` (only the
  // commit itself is that, and `recipe` records it).
  Result<void> complete(StatementOutcome outcome);

  // The recipe of the committed transaction, from all its statements in
  // order. Legacy: `Recipe::create`. Checked: one entry per statement, all
  // completed but the last, which is pending and becomes `PhysicalCommit`;
  // otherwise contract_violation (the last entry not pending, or one before
  // it incomplete). A refused
  // recipe is contract_violation with the refusal's message. Never changes
  // the collector.
  // `summaries` marks the places of the change summaries recorded with
  // `record_summary`, which `statements` leaves out.
  Result<Recipe> recipe(std::string_view transaction_id, std::vector<Statement> statements,
                        SummaryMarks summaries = {}) const;
  // `recipe`, taking the statements and the completed outcomes over instead
  // of copying them, only when the recipe is made: a refusal leaves both as
  // they were. A made recipe leaves the collector with only the commit's
  // pending entry until `give_back` or `clear`.
  Result<Recipe> take_recipe(std::string_view transaction_id, std::vector<Statement>& statements,
                             SummaryMarks& summaries);
  Result<Recipe> take_recipe(std::string_view transaction_id, std::vector<Statement>& statements) {
    SummaryMarks none;
    return take_recipe(transaction_id, statements, none);
  }
  // The outcomes `take_recipe` took into `recipe` are the collector's again,
  // as before it: the commit they went into was not made.
  void give_back(const Recipe& recipe);

  // The capture took back its last recorded statement: the last entry goes
  // with it (when there is one), and the change is counted.
  void unrecord_last() noexcept;
  // The capture took back a change summary it recorded last: counted.
  void unrecord_summary() noexcept { ++change_count_; }
  // Back to empty, observers released.
  void clear() noexcept;

  // Assigning the flag already held changes no count. Every statement
  // assigns the connection's flags again, nearly always the ones held, so
  // those are left as they are rather than copied over themselves.
  void set_rollback_observer(const ObserverFlag& flag) noexcept {
    if (rollback_observer_ != flag) rollback_observer_ = flag;
  }
  void set_commit_observer(const ObserverFlag& flag) noexcept {
    if (commit_observer_ != flag) commit_observer_ = flag;
  }
  const ObserverFlag& rollback_observer() const noexcept { return rollback_observer_; }
  const ObserverFlag& commit_observer() const noexcept { return commit_observer_; }

  const std::vector<std::string>& settings() const noexcept { return settings_; }
  // Whether a checked statement was recorded (the list exists).
  bool outcomes_started() const noexcept { return outcomes_.has_value(); }
  // The entries in order, the pending one last, change summaries left out;
  // none until the first checked statement is recorded. A copy, for
  // inspection.
  std::optional<std::vector<Entry>> outcomes() const;
  const std::optional<std::string>& context() const noexcept { return context_; }
  // Grows by one with every successful `record`, `complete` and
  // `unrecord_last`; `clear` resets it.
  std::uint64_t change_count() const noexcept { return change_count_; }

 private:
  std::vector<std::string> settings_;
  // The completed entries' outcomes in order; none until the first checked
  // statement. Kept as the recipe holds them, so that a commit takes them
  // over instead of copying a long transaction's list.
  std::optional<OutcomeRuns> outcomes_;
  // The last recorded statement is still running: an entry after the
  // completed ones (only the last entry can be pending).
  bool pending_ = false;
  std::optional<std::string> context_;
  std::uint64_t change_count_ = 0;
  ObserverFlag rollback_observer_;
  ObserverFlag commit_observer_;
};

}  // namespace tessoradb::runtime
