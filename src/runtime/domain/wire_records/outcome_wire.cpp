/*
 * Converts a statement outcome to canonical JSON and back, each way in two forms: through a
 * WireValue tree, or straight to and from bytes. All four paths share one layout: members sorted
 * by name, flags as integers, and a tag that names the kind of outcome. The tree decoder takes
 * members by name and explains a refusal, while the cursor reader matches the writer's bytes
 * literally and gives only none. Both decoding paths check the shape first and then ask the
 * outcome itself whether its parts fit together. A change to the layout therefore has to be made
 * in the tree, the stream writer and both readers together.
 */
#include "runtime/domain/wire_records/outcome_wire.hpp"

#include <limits>
#include <string>

#include "runtime/domain/wire_records/field_readers.hpp"

namespace tessoradb::runtime::outcome_wire {
namespace {

using wire_records::invalid;
using wire_records::member;

// The cursor reader spells these tags inside its own literals, so a tag changed here must be
// changed in `read_outcome` too, or it would stop accepting what `write_outcome` writes.
constexpr std::string_view kTagObserved = "observed";
constexpr std::string_view kTagPhysicalCommit = "physical_commit";
constexpr std::string_view kTagNonReplayable = "non_replayable";

WireValue flag_value(bool flag) {
  return WireValue::integer(flag ? 1 : 0);
}

WireValue observation_value(const ExecutionObservation& observation) {
  return WireValue::object({
      {"extended", WireValue::integer(observation.extended)},
      {"in_transaction", flag_value(observation.in_transaction)},
      {"phase", WireValue::string(execution_phase_text(observation.phase))},
      {"primary", WireValue::integer(observation.primary)},
      {"readonly", observation.readonly ? flag_value(*observation.readonly) : WireValue::null()},
      {"step_entered", flag_value(observation.step_entered)},
  });
}

// The calls follow the sorted order of the names by hand. `read_observation` expects this very
// sequence, so moving one pair of calls would make it give none for every observation written.
void write_observation(const ExecutionObservation& observation, wire_records::JsonStream& out) {
  out.begin_object();
  out.name("extended");
  out.integer(observation.extended);
  out.name("in_transaction");
  out.integer(observation.in_transaction ? 1 : 0);
  out.name("phase");
  out.string(execution_phase_text(observation.phase));
  out.name("primary");
  out.integer(observation.primary);
  out.name("readonly");
  // This tests whether a value is held, not the value itself: unset gives null, a held false gives
  // 0 and a held true gives 1.
  if (observation.readonly) {
    out.integer(*observation.readonly ? 1 : 0);
  } else {
    out.null();
  }
  out.name("step_entered");
  out.integer(observation.step_entered ? 1 : 0);
  out.end_object();
}

// A flag written as 0 or 1; anything else is refused with `refusal`.
WireResult<bool> read_flag(const WireValue& value, std::string_view refusal) {
  const auto integer = value.as_integer();
  // Having no integer is tested before the value is looked at, so a string, a null and the number
  // 2 all end in the same refusal.
  if (!integer || (*integer != 0 && *integer != 1)) return std::unexpected(invalid(refusal));
  return *integer == 1;
}

WireResult<std::int32_t> read_code(const WireValue& value) {
  const auto integer = value.as_integer();
  if (!integer) return std::unexpected(invalid("error code must be an integer"));
  // The range is checked before the cast, as narrowing would change the number without notice:
  // 2147483648 would become -2147483648.
  if (*integer < std::numeric_limits<std::int32_t>::min() ||
      *integer > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(invalid("error code out of range"));
  }
  return static_cast<std::int32_t>(*integer);
}

WireResult<ExecutionObservation> decode_observation(const WireValue& value) {
  // The shape is settled before any member is looked up, so the lookups below name only members
  // that are present, and an extra member is refused rather than ignored.
  auto object = wire_records::exact_object(
      value, {"extended", "in_transaction", "phase", "primary", "readonly", "step_entered"},
      "execution observation");
  if (!object) return std::unexpected(std::move(object.error()));

  ExecutionObservation observation;
  // The order of these checks decides which refusal is reported: with both a bad phase and a bad
  // primary code, the caller hears about the phase.
  auto phase_text = wire_records::string(member(**object, "phase"), "execution phase");
  if (!phase_text) return std::unexpected(std::move(phase_text.error()));
  const auto phase = parse_execution_phase(*phase_text);
  if (!phase) return std::unexpected(invalid("unknown execution phase"));
  observation.phase = *phase;

  auto primary = read_code(member(**object, "primary"));
  if (!primary) return std::unexpected(std::move(primary.error()));
  observation.primary = *primary;
  auto extended = read_code(member(**object, "extended"));
  if (!extended) return std::unexpected(std::move(extended.error()));
  observation.extended = *extended;

  auto step_entered =
      read_flag(member(**object, "step_entered"), "execution state must be boolean");
  if (!step_entered) return std::unexpected(std::move(step_entered.error()));
  observation.step_entered = *step_entered;
  auto in_transaction =
      read_flag(member(**object, "in_transaction"), "execution state must be boolean");
  if (!in_transaction) return std::unexpected(std::move(in_transaction.error()));
  observation.in_transaction = *in_transaction;

  const WireValue& readonly = member(**object, "readonly");
  // Null is a legal value here and leaves the field as it was constructed, so "unknown" stays
  // distinct from a recorded 0.
  if (!readonly.is_null()) {
    auto flag = read_flag(readonly, "readonly must be null or boolean");
    if (!flag) return std::unexpected(std::move(flag.error()));
    observation.readonly = *flag;
  }
  return observation;
}

// A 0 or 1 flag at the cursor.
std::optional<bool> read_flag(wire_records::CanonicalCursor& in) noexcept {
  const auto integer = in.integer();
  if (!integer || (*integer != 0 && *integer != 1)) return std::nullopt;
  return *integer == 1;
}

// Keeps the same bounds as the tree version, so both readers accept the same codes; here a bad
// code gives none instead of a text.
std::optional<std::int32_t> read_code(wire_records::CanonicalCursor& in) noexcept {
  const auto integer = in.integer();
  if (!integer || *integer < std::numeric_limits<std::int32_t>::min() ||
      *integer > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(*integer);
}

// The observation object, members in the writer's order.
std::optional<ExecutionObservation> read_observation(wire_records::CanonicalCursor& in,
                                                     std::string& scratch) {
  ExecutionObservation observation;
  // Each literal holds the punctuation as well as the next name, so a space, another order or an
  // extra member ends the read. With extended 5 and no transaction the bytes begin
  // `{"extended":5,"in_transaction":0,`.
  if (!in.literal("{\"extended\":")) return std::nullopt;
  const auto extended = read_code(in);
  if (!extended || !in.literal(",\"in_transaction\":")) return std::nullopt;
  const auto in_transaction = read_flag(in);
  if (!in_transaction || !in.literal(",\"phase\":")) return std::nullopt;
  const auto phase_text = in.string(scratch);
  if (!phase_text) return std::nullopt;
  // The text is turned into a phase at once, so nothing read into `scratch` is needed when the
  // next string is read.
  const auto phase = parse_execution_phase(*phase_text);
  if (!phase || !in.literal(",\"primary\":")) return std::nullopt;
  const auto primary = read_code(in);
  if (!primary || !in.literal(",\"readonly\":")) return std::nullopt;
  // Null is tried first, and only when it is not there is a flag read at the same place. This
  // relies on a failed `null` leaving the cursor where it was.
  if (!in.null()) {
    const auto readonly = read_flag(in);
    if (!readonly) return std::nullopt;
    observation.readonly = *readonly;
  }
  if (!in.literal(",\"step_entered\":")) return std::nullopt;
  const auto step_entered = read_flag(in);
  if (!step_entered || !in.literal("}")) return std::nullopt;
  observation.phase = *phase;
  observation.primary = *primary;
  observation.extended = *extended;
  observation.step_entered = *step_entered;
  observation.in_transaction = *in_transaction;
  return observation;
}

}  // namespace

WireValue outcome_value(const StatementOutcome& outcome) {
  if (const auto* observed = outcome.get<StatementOutcome::Observed>()) {
    return WireValue::object({
        {"observation", observation_value(observed->observation)},
        {"tag", WireValue::string(kTagObserved)},
    });
  }
  if (const auto* refused = outcome.get<StatementOutcome::NonReplayable>()) {
    return WireValue::object({
        {"observation", observation_value(refused->observation)},
        {"reason", WireValue::string(refused->reason)},
        {"tag", WireValue::string(kTagNonReplayable)},
    });
  }
  // Whatever is neither observed nor non-replayable is written as a physical commit, so a new kind
  // of outcome needs its own branch above, here and in `write_outcome`.
  return WireValue::object({{"tag", WireValue::string(kTagPhysicalCommit)}});
}

void write_outcome(const StatementOutcome& outcome, wire_records::JsonStream& out) {
  out.begin_object();
  if (const auto* observed = outcome.get<StatementOutcome::Observed>()) {
    out.name("observation");
    write_observation(observed->observation, out);
    out.name("tag");
    out.string(kTagObserved);
  } else if (const auto* refused = outcome.get<StatementOutcome::NonReplayable>()) {
    out.name("observation");
    write_observation(refused->observation, out);
    // The reason stands between observation and tag because names are sorted; `read_outcome` tells
    // the two observed forms apart by what follows the observation.
    out.name("reason");
    out.string(refused->reason);
    out.name("tag");
    out.string(kTagNonReplayable);
  } else {
    out.name("tag");
    out.string(kTagPhysicalCommit);
  }
  out.end_object();
}

WireResult<StatementOutcome> decode_outcome(const WireValue& value) {
  if (value.as_object() == nullptr) return std::unexpected(invalid("predicate must be an object"));
  const WireObject& object = *value.as_object();
  // The tag is read before the full shape is checked, because it decides which other members are
  // allowed.
  auto tag_member = wire_records::field(object, "tag", "tag");
  if (!tag_member) return std::unexpected(std::move(tag_member.error()));
  auto tag = wire_records::string(**tag_member, "predicate tag");
  if (!tag) return std::unexpected(std::move(tag.error()));

  if (*tag == kTagPhysicalCommit) {
    // A physical commit carries its tag alone: an added observation is refused, not dropped.
    auto shape = wire_records::exact_object(value, {"tag"}, "physical commit");
    if (!shape) return std::unexpected(std::move(shape.error()));
    return StatementOutcome::physical_commit();
  }
  // Kept as a flag because it chooses twice: the allowed members here, and the factory once the
  // observation is decoded.
  const bool non_replayable = *tag == kTagNonReplayable;
  if (*tag == kTagObserved) {
    auto shape = wire_records::exact_object(value, {"observation", "tag"}, "statement predicate");
    if (!shape) return std::unexpected(std::move(shape.error()));
  } else if (non_replayable) {
    auto shape =
        wire_records::exact_object(value, {"observation", "reason", "tag"}, "statement predicate");
    if (!shape) return std::unexpected(std::move(shape.error()));
  } else {
    return std::unexpected(invalid("unknown statement predicate"));
  }

  // The results of `find` are used without a null test, here and for the reason; the
  // `exact_object` calls above are what guarantee these members.
  auto observation = decode_observation(*object.find("observation"));
  if (!observation) return std::unexpected(std::move(observation.error()));

  // Stays empty until one branch fills it, so that both kinds go through the one validity check
  // below.
  std::optional<StatementOutcome> outcome;
  if (non_replayable) {
    auto reason = wire_records::string(*object.find("reason"), "refusal reason");
    if (!reason) return std::unexpected(std::move(reason.error()));
    outcome = StatementOutcome::non_replayable(*observation, std::string(*reason));
  } else {
    outcome = StatementOutcome::observed(*observation);
  }
  // Members that are each well formed can still make an outcome that does not hold together, so
  // the whole is checked last. A physical commit has returned before this point.
  if (!outcome->valid()) return std::unexpected(invalid("invalid execution predicate"));
  return std::move(*outcome);
}

std::optional<StatementOutcome> read_outcome(wire_records::CanonicalCursor& in,
                                             std::string& scratch) {
  // A physical commit has no variable part, so one literal matches all of it. The branches here
  // rely on a failed literal not moving the cursor, as the next one is tried at the same place.
  if (in.literal("{\"tag\":\"physical_commit\"}")) return StatementOutcome::physical_commit();
  if (!in.literal("{\"observation\":")) return std::nullopt;
  const auto observation = read_observation(in, scratch);
  if (!observation) return std::nullopt;
  std::optional<StatementOutcome> outcome;
  // The tag comes last in the bytes, so the kind is guessed from the presence of a reason and then
  // confirmed by the tag. A reason followed by the tag "observed" gives none.
  if (in.literal(",\"reason\":")) {
    const auto reason = in.string(scratch);
    if (!reason || !in.literal(",\"tag\":\"non_replayable\"}")) return std::nullopt;
    // The reason is copied into a string of its own, as `scratch` is reused by the caller for
    // later strings.
    outcome = StatementOutcome::non_replayable(*observation, std::string(*reason));
  } else {
    if (!in.literal(",\"tag\":\"observed\"}")) return std::nullopt;
    outcome = StatementOutcome::observed(*observation);
  }
  if (!outcome->valid()) return std::nullopt;
  return outcome;
}

}  // namespace tessoradb::runtime::outcome_wire
