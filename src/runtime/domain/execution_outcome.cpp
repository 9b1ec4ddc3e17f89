/*
 * Judges how a statement ended from its recorded observation. The observation's fields must first
 * agree with each other, then it must be a step taken inside a transaction, and only then does the
 * result code decide between replayable and busy. A recorded outcome builds its own validity on
 * these checks, and its accessors answer for whichever alternative the variant holds, with null or
 * an empty text where there is nothing to give.
 */
#include "runtime/domain/execution_outcome.hpp"

#include <span>

#include "runtime/domain/utf8.hpp"

namespace tessoradb::runtime {
namespace {

// SQLITE_OK, SQLITE_ERROR, SQLITE_READONLY, SQLITE_CONSTRAINT,
// SQLITE_MISMATCH and SQLITE_RANGE: a replay on another base can meet these
// again and must then end the same way.
bool replayable_primary(std::int32_t primary) noexcept {
  switch (primary) {
    case 0:
    case 1:
    case 8:
    case 19:
    case 20:
    case 25: return true;
    default: return false;
  }
}

constexpr std::int32_t kSqliteBusy = 5;

bool stepped_in_transaction(const ExecutionObservation& observation) noexcept {
  return observation.valid() && observation.phase == ExecutionPhase::Step &&
         observation.in_transaction;
}

}  // namespace

std::string_view execution_phase_text(ExecutionPhase phase) noexcept {
  switch (phase) {
    case ExecutionPhase::Prepare: return "prepare";
    case ExecutionPhase::Bind: return "bind";
    case ExecutionPhase::Step: return "step";
  }
  // Reached only by a value that is none of the enumerators, such as one cast from the number 3.
  return "prepare";
}

std::optional<ExecutionPhase> parse_execution_phase(std::string_view text) noexcept {
  for (ExecutionPhase phase :
       {ExecutionPhase::Prepare, ExecutionPhase::Bind, ExecutionPhase::Step}) {
    // Matches against the texts written by `execution_phase_text`, so writing and reading cannot
    // drift apart; "Step" or "step " finds nothing.
    if (text == execution_phase_text(phase)) return phase;
  }
  return std::nullopt;
}

bool ExecutionObservation::valid() const noexcept {
  if (primary < 0 || primary > 255) return false;
  // An extended code carries its primary code in the low byte: 2067 & 0xFF is 19. The sign is
  // tested apart because a negative value can have a matching low byte too, as -237 does.
  if (extended < 0 || (extended & 0xFF) != primary) return false;
  const bool stepping = phase == ExecutionPhase::Step;
  if (step_entered != stepping) return false;
  return !stepping || readonly.has_value();
}

bool ExecutionObservation::replayable() const noexcept {
  return stepped_in_transaction(*this) && replayable_primary(primary);
}

bool ExecutionObservation::busy_without_effect() const noexcept {
  // Code 5 is absent from `replayable_primary`, so no observation is both busy and replayable.
  return stepped_in_transaction(*this) && primary == kSqliteBusy;
}

StatementOutcome StatementOutcome::non_replayable(const ExecutionObservation& observation,
                                                  std::string reason) {
  return StatementOutcome(NonReplayable{observation, repaired_utf8(std::move(reason))});
}

const ExecutionObservation* StatementOutcome::observation() const noexcept {
  if (const auto* observed = get<Observed>()) return &observed->observation;
  if (const auto* refused = get<NonReplayable>()) return &refused->observation;
  return nullptr;
}

std::string_view StatementOutcome::reason() const noexcept {
  if (const auto* refused = get<NonReplayable>()) return refused->reason;
  return {};
}

bool StatementOutcome::valid() const noexcept {
  if (const auto* observed = get<Observed>()) return observed->observation.replayable();
  if (const auto* refused = get<NonReplayable>()) {
    return refused->observation.valid() && !refused->reason.empty();
  }
  return true;
}

}  // namespace tessoradb::runtime
