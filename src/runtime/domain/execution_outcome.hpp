// How one statement of a checked transaction ended: what the connection
// observed (`ExecutionObservation`) and the outcome recorded in the recipe
// (`StatementOutcome`), with the rules that decide whether an outcome is
// well formed and whether a replay can be expected to reproduce it.
// Pure values: no I/O, no threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "runtime/domain/statement_parts.hpp"

namespace tessoradb::runtime {

// How far a statement got. The ordinals are fixed.
enum class ExecutionPhase : std::uint8_t {
  Prepare = 0,
  Bind = 1,
  Step = 2,
};

// "prepare", "bind" or "step".
std::string_view execution_phase_text(ExecutionPhase phase) noexcept;
// The phase written as that text; none for any other text.
std::optional<ExecutionPhase> parse_execution_phase(std::string_view text) noexcept;

// What the connection observed for one statement. Result codes are SQLite's:
// 0 when the last call succeeded (a row, done or OK).
struct ExecutionObservation {
  ExecutionPhase phase = ExecutionPhase::Prepare;
  std::int32_t primary = 0;
  std::int32_t extended = 0;
  bool step_entered = false;
  // Whether SQLite reports the prepared statement read-only; none while
  // unknown.
  std::optional<bool> readonly;
  // The connection was inside an open transaction when observed.
  bool in_transaction = false;

  // Internally consistent: primary in 0..=255, extended non-negative with
  // primary as its low byte, step_entered exactly in phase Step, and readonly
  // known once stepping began.
  bool valid() const noexcept;
  // Valid, stepped inside a transaction, and ended with a code a replay can
  // meet again: OK, ERROR, READONLY, CONSTRAINT, MISMATCH or RANGE.
  bool replayable() const noexcept;
  // Valid, stepped inside a transaction, and refused with BUSY.
  bool busy_without_effect() const noexcept;

  bool operator==(const ExecutionObservation&) const = default;
};

// How a recorded statement ended.
class StatementOutcome {
 public:
  // The statement finished inside the transaction with a replayable
  // observation.
  struct Observed {
    ExecutionObservation observation;
    bool operator==(const Observed&) const = default;
  };
  // The statement whose execution committed the transaction.
  struct PhysicalCommit {
    bool operator==(const PhysicalCommit&) const = default;
  };
  // The statement ended in a way a replay cannot be expected to reproduce.
  struct NonReplayable {
    ExecutionObservation observation;
    // Always valid UTF-8 (see `non_replayable`). Held apart, as an immutable
    // shared text: a transaction records an outcome for every statement and
    // nearly all are `Observed`, so the rare reason must not make each entry
    // as large as a string (public_call_cost_bench BM_TransactionOfInserts:
    // 64 bytes an entry before, 32 now).
    StatementText reason;
    bool operator==(const NonReplayable&) const = default;
  };

  // The variants' fixed order.
  enum class Variant : std::uint8_t { Observed = 0, PhysicalCommit = 1, NonReplayable = 2 };

  static StatementOutcome observed(const ExecutionObservation& observation) {
    return StatementOutcome(Observed{observation});
  }
  static StatementOutcome physical_commit() noexcept { return StatementOutcome(PhysicalCommit{}); }
  // The reason is often built from engine messages; bytes that are not
  // UTF-8 are replaced by U+FFFD so that the outcome can always be written
  // into a record and read back.
  static StatementOutcome non_replayable(const ExecutionObservation& observation,
                                         std::string reason);

  Variant variant() const noexcept { return static_cast<Variant>(value_.index()); }
  bool is_physical_commit() const noexcept {
    return std::holds_alternative<PhysicalCommit>(value_);
  }
  template <class T>
  const T* get() const noexcept {
    return std::get_if<T>(&value_);
  }
  // The observation of `Observed` and `NonReplayable`; nullptr for
  // `PhysicalCommit`.
  const ExecutionObservation* observation() const noexcept;
  // The reason of `NonReplayable`; empty for the others.
  std::string_view reason() const noexcept;

  // `Observed`: its observation is replayable. `PhysicalCommit`: always.
  // `NonReplayable`: its observation is valid and its reason non-empty.
  bool valid() const noexcept;

  bool operator==(const StatementOutcome&) const = default;

 private:
  template <class T>
  explicit StatementOutcome(T variant) : value_(std::move(variant)) {}

  std::variant<Observed, PhysicalCommit, NonReplayable> value_;
};
static_assert(sizeof(StatementOutcome) <= 32, "an outcome is recorded for every statement");

}  // namespace tessoradb::runtime
