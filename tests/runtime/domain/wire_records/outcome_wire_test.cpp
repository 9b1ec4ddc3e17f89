#include "runtime/domain/wire_records/outcome_wire.hpp"

#include <gtest/gtest.h>

#include <string>

#include "runtime/domain/wire_records/record_test_support.hpp"
#include "support/execution_observations.hpp"

namespace tessoradb::runtime::outcome_wire {
namespace {

using test_records::json_of;
using test_records::parsed;

// Hand-written canonical forms; the writer's own output is never the
// expectation.
constexpr std::string_view kStepObservation =
    R"({"extended":2067,"in_transaction":1,"phase":"step","primary":19,"readonly":0,"step_entered":1})";

TEST(OutcomeWire, WritesTheCanonicalBytesAndReadsThemBack) {
  const ExecutionObservation constraint{.phase = ExecutionPhase::Step,
                                        .primary = 19,
                                        .extended = 2067,
                                        .step_entered = true,
                                        .readonly = false,
                                        .in_transaction = true};
  const ExecutionObservation preparing = test::prepare_refused();
  const ExecutionObservation bound = test::bind_refused();
  struct Row {
    StatementOutcome outcome;
    std::string json;
  };
  const Row rows[] = {
      {StatementOutcome::physical_commit(), R"({"tag":"physical_commit"})"},
      {StatementOutcome::observed(constraint),
       std::string(R"({"observation":)") + std::string(kStepObservation) + R"(,"tag":"observed"})"},
      {StatementOutcome::non_replayable(preparing, "near \"x\": syntax error\n\xC3\xA9"),
       R"({"observation":{"extended":1,"in_transaction":0,"phase":"prepare","primary":1,)"
       R"("readonly":null,"step_entered":0},"reason":"near \"x\": syntax error\n)"
       "\xC3\xA9"
       R"(","tag":"non_replayable"})"},
      {StatementOutcome::non_replayable(bound, "bind refused"),
       R"({"observation":{"extended":25,"in_transaction":1,"phase":"bind","primary":25,)"
       R"("readonly":1,"step_entered":0},"reason":"bind refused","tag":"non_replayable"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    EXPECT_EQ(json_of(outcome_value(row.outcome)), row.json);
    auto decoded = decode_outcome(parsed(row.json));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().debug_string();
    EXPECT_EQ(*decoded, row.outcome);
  }
}

std::string observed_with(std::string_view observation) {
  return std::string(R"({"observation":)") + std::string(observation) + R"(,"tag":"observed"})";
}

// kStepObservation with one member's value replaced.
std::string observation_with(std::string_view member, std::string_view value) {
  std::string json(kStepObservation);
  const std::string key = "\"" + std::string(member) + "\":";
  const std::size_t start = json.find(key) + key.size();
  const std::size_t end = json.find_first_of(",}", start);
  return json.replace(start, end - start, value);
}

TEST(OutcomeWire, RefusesEachBreachWithItsText) {
  struct Row {
    std::string json;
    const char* text;
  };
  const Row rows[] = {
      {"[]", "predicate must be an object"},
      {R"("observed")", "predicate must be an object"},
      {"{}", "missing tag"},
      {R"({"observation":{}})", "missing tag"},
      {R"({"tag":1})", "predicate tag must be a string"},
      {R"({"tag":null})", "predicate tag must be a string"},
      {R"({"reason":"x","tag":"physical_commit"})", "physical commit has an invalid object shape"},
      {R"({"observation":null,"tag":"physical_commit"})",
       "physical commit has an invalid object shape"},
      {R"({"tag":"observed"})", "statement predicate has an invalid object shape"},
      {R"({"observation":{},"reason":"x","tag":"observed"})",
       "statement predicate has an invalid object shape"},
      {std::string(R"({"observation":)") + std::string(kStepObservation) +
           R"(,"tag":"non_replayable"})",
       "statement predicate has an invalid object shape"},
      {R"({"tag":"Observed"})", "unknown statement predicate"},
      {R"({"observation":1,"tag":"commit"})", "unknown statement predicate"},
      {observed_with("[]"), "execution observation must be an object"},
      {observed_with(R"({"phase":"step"})"), "execution observation has an invalid object shape"},
      {observed_with(R"({"extended":0,"in_transaction":1,"phase":"step","primary":0,)"
                     R"("readonly":0,"step_entered":1,"x":0})"),
       "execution observation has an invalid object shape"},
      {observed_with(observation_with("phase", "2")), "execution phase must be a string"},
      {observed_with(observation_with("phase", R"("Step")")), "unknown execution phase"},
      {observed_with(observation_with("primary", R"("19")")), "error code must be an integer"},
      {observed_with(observation_with("extended", "null")), "error code must be an integer"},
      {observed_with(observation_with("primary", "4294967296")), "error code out of range"},
      {observed_with(observation_with("extended", "-2147483649")), "error code out of range"},
      {observed_with(observation_with("step_entered", "2")), "execution state must be boolean"},
      {observed_with(observation_with("in_transaction", "-1")), "execution state must be boolean"},
      {observed_with(observation_with("in_transaction", R"("1")")),
       "execution state must be boolean"},
      {observed_with(observation_with("readonly", "2")), "readonly must be null or boolean"},
      {observed_with(observation_with("readonly", "[]")), "readonly must be null or boolean"},
      {R"({"observation":{"extended":5,"in_transaction":1,"phase":"step","primary":5,)"
       R"("readonly":0,"step_entered":1},"reason":5,"tag":"non_replayable"})",
       "refusal reason must be a string"},
      // Well-formed values the outcome rules refuse.
      {observed_with(observation_with("primary", "5")), "invalid execution predicate"},
      {observed_with(observation_with("in_transaction", "0")), "invalid execution predicate"},
      {observed_with(observation_with("step_entered", "0")), "invalid execution predicate"},
      {observed_with(observation_with("readonly", "null")), "invalid execution predicate"},
      {observed_with(observation_with("extended", "2068")), "invalid execution predicate"},
      {observed_with(observation_with("primary", "-2147483648")), "invalid execution predicate"},
      {R"({"observation":{"extended":5,"in_transaction":1,"phase":"step","primary":5,)"
       R"("readonly":0,"step_entered":1},"reason":"","tag":"non_replayable"})",
       "invalid execution predicate"},
      {R"({"observation":{"extended":5,"in_transaction":1,"phase":"step","primary":5,)"
       R"("readonly":null,"step_entered":1},"reason":"busy","tag":"non_replayable"})",
       "invalid execution predicate"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    auto decoded = decode_outcome(parsed(row.json));
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), WireError::invalid_record(row.text));
  }
}

TEST(OutcomeWire, ChecksInTheStatedOrder) {
  struct Row {
    std::string json;
    const char* text;
  };
  const Row rows[] = {
      // The tag decides the expected shape before anything else is read.
      {R"({"observation":1,"reason":2,"tag":"observed"})",
       "statement predicate has an invalid object shape"},
      // Phase before codes, codes before flags, flags before readonly.
      {observed_with(R"({"extended":"x","in_transaction":7,"phase":"run","primary":"x",)"
                     R"("readonly":9,"step_entered":7})"),
       "unknown execution phase"},
      {observed_with(R"({"extended":"x","in_transaction":7,"phase":"step","primary":4294967296,)"
                     R"("readonly":9,"step_entered":7})"),
       "error code out of range"},
      {observed_with(R"({"extended":0,"in_transaction":7,"phase":"step","primary":0,)"
                     R"("readonly":9,"step_entered":1})"),
       "execution state must be boolean"},
      // The observation is read before the reason.
      {R"({"observation":{"extended":0,"in_transaction":1,"phase":"step","primary":0,)"
       R"("readonly":2,"step_entered":1},"reason":5,"tag":"non_replayable"})",
       "readonly must be null or boolean"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    auto decoded = decode_outcome(parsed(row.json));
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), WireError::invalid_record(row.text));
  }
}

TEST(OutcomeWire, RefusalsReadAsInvalidRecords) {
  auto decoded = decode_outcome(parsed(R"({"tag":"x"})"));
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().message(), "invalid wire record: unknown statement predicate");
}

}  // namespace
}  // namespace tessoradb::runtime::outcome_wire
