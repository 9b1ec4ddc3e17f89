/*
 * Checks how the observed result of running a statement is judged and then wrapped as an outcome.
 * An ExecutionObservation records the phase, the result codes and the surrounding state, and its
 * predicates decide whether it is coherent, replayable, or busy with no effect. StatementOutcome
 * builds on those answers: its validity depends on the variant chosen and on the observation
 * inside. The stepped helper supplies observations of a completed step, which the tests adjust one
 * field at a time.
 */
#include "runtime/domain/execution_outcome.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/execution_observations.hpp"

namespace tessoradb::runtime {
namespace {

using test::stepped;

// Phase texts must match exactly; other case, a longer word or an empty text gives no value, not a
// default phase.
TEST(ExecutionPhase, TextsRoundTripAndNothingElseParses) {
  for (auto phase : {ExecutionPhase::Prepare, ExecutionPhase::Bind, ExecutionPhase::Step}) {
    EXPECT_EQ(parse_execution_phase(execution_phase_text(phase)), phase);
  }
  EXPECT_EQ(execution_phase_text(ExecutionPhase::Step), "step");
  for (const char* text : {"", "Step", "STEP", "steps", "commit"}) {
    EXPECT_EQ(parse_execution_phase(text), std::nullopt) << text;
  }
}

TEST(ExecutionObservation, Predicates) {
  struct Row {
    const char* name;
    ExecutionObservation observation;
    bool valid;
    bool replayable;
    bool busy;
  };
  // Takes the observation by value, so each row changes its own copy and the shared starting point
  // stays as it was.
  auto with = [](ExecutionObservation o, auto change) {
    change(o);
    return o;
  };
  // Result codes are zero and a transaction is open, so this observation fails to be replayable
  // because of its phase, not its result.
  const ExecutionObservation preparing{.phase = ExecutionPhase::Prepare,
                                       .primary = 0,
                                       .extended = 0,
                                       .step_entered = false,
                                       .readonly = std::nullopt,
                                       .in_transaction = true};
  // Valid rows obey three rules: a step has been entered and its readonly flag is known exactly
  // when the phase requires it; the primary code lies in 0 to 255; the extended code is
  // non-negative with the primary as its low byte. Thus 2067 = 8 * 256 + 19 fits primary 19, while
  // 2068 has low byte 20. Replayable and busy both also need an entered step inside a transaction,
  // and no row is both.
  const Row rows[] = {
      {"prepare, nothing known", preparing, true, false, false},
      {"bind with readonly known",
       with(preparing,
            [](auto& o) {
              o.phase = ExecutionPhase::Bind;
              o.readonly = true;
            }),
       true, false, false},
      {"prepare but step entered", with(preparing, [](auto& o) { o.step_entered = true; }), false,
       false, false},
      {"step without readonly", with(stepped(0), [](auto& o) { o.readonly.reset(); }), false, false,
       false},
      {"step without step entered", with(stepped(0), [](auto& o) { o.step_entered = false; }),
       false, false, false},
      {"ok", stepped(0), true, true, false},
      {"ok outside a transaction", with(stepped(0), [](auto& o) { o.in_transaction = false; }),
       true, false, false},
      {"error", stepped(1), true, true, false},
      {"readonly refusal", stepped(8), true, true, false},
      {"constraint 2067", stepped(19, 2067), true, true, false},
      {"constraint with wrong low byte", stepped(19, 2068), false, false, false},
      {"mismatch", stepped(20), true, true, false},
      {"range", stepped(25), true, true, false},
      {"busy", stepped(5), true, false, true},
      {"busy outside a transaction", with(stepped(5), [](auto& o) { o.in_transaction = false; }),
       true, false, false},
      {"busy while preparing", with(preparing, [](auto& o) { o.primary = o.extended = 5; }), true,
       false, false},
      {"locked", stepped(6), true, false, false},
      {"interrupt", stepped(9), true, false, false},
      {"full", stepped(13), true, false, false},
      {"primary 255", stepped(255), true, false, false},
      {"primary 256", stepped(256, 256), false, false, false},
      {"negative primary", stepped(-1, 255), false, false, false},
      {"negative extended", stepped(0, -256), false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // These are EXPECTs, so one failing predicate doesn't hide the other two or the rows that
    // follow.
    EXPECT_EQ(row.observation.valid(), row.valid);
    EXPECT_EQ(row.observation.replayable(), row.replayable);
    EXPECT_EQ(row.observation.busy_without_effect(), row.busy);
  }
}

TEST(StatementOutcome, Validity) {
  // A step whose readonly flag is unknown, which makes the observation itself incoherent.
  const ExecutionObservation invalid{.phase = ExecutionPhase::Step,
                                     .primary = 0,
                                     .extended = 0,
                                     .step_entered = true,
                                     .readonly = std::nullopt,
                                     .in_transaction = true};
  EXPECT_TRUE(StatementOutcome::physical_commit().valid());
  EXPECT_TRUE(StatementOutcome::observed(stepped(19, 2067)).valid());
  // The busy observation is coherent but not replayable, so it can't stand as an observed outcome.
  // The same observation becomes valid below as non-replayable, provided a reason is given.
  EXPECT_FALSE(StatementOutcome::observed(stepped(5)).valid());
  EXPECT_FALSE(StatementOutcome::observed(invalid).valid());
  EXPECT_TRUE(StatementOutcome::non_replayable(stepped(5), "busy").valid());
  EXPECT_FALSE(StatementOutcome::non_replayable(stepped(5), "").valid());
  // A reason doesn't make up for an incoherent observation.
  EXPECT_FALSE(StatementOutcome::non_replayable(invalid, "no readonly").valid());
}

TEST(StatementOutcome, VariantsAndAccessors) {
  const auto commit = StatementOutcome::physical_commit();
  EXPECT_EQ(commit.variant(), StatementOutcome::Variant::PhysicalCommit);
  EXPECT_TRUE(commit.is_physical_commit());
  // A physical commit carries no observation, so callers must test this pointer before using it.
  EXPECT_EQ(commit.observation(), nullptr);

  const auto observed = StatementOutcome::observed(stepped(0));
  EXPECT_EQ(observed.variant(), StatementOutcome::Variant::Observed);
  ASSERT_NE(observed.observation(), nullptr);
  EXPECT_EQ(*observed.observation(), stepped(0));

  const auto refused = StatementOutcome::non_replayable(stepped(5), "busy");
  EXPECT_EQ(refused.variant(), StatementOutcome::Variant::NonReplayable);
  EXPECT_EQ(refused.reason(), "busy");
  // Asking for a reason is allowed on an observed outcome and gives an empty text.
  EXPECT_EQ(observed.reason(), "");
  // Equality covers the reason as well as the observation, so outcomes with the same codes but
  // different reasons are different.
  EXPECT_NE(refused, StatementOutcome::non_replayable(stepped(5), "busy!"));
  EXPECT_NE(observed, StatementOutcome::observed(stepped(1)));
  EXPECT_EQ(refused, StatementOutcome::non_replayable(stepped(5), "busy"));
}

TEST(StatementOutcome, ReasonIsAlwaysUtf8) {
  // A reason built from an engine message with stray bytes must still be
  // writable into a recipe record.
  const std::string bad = std::string("table t\xFF\xFE") + " \xC3\xA9 end\xE2\x82";
  // The two stray bytes FF FE become a single U+FFFD (EF BF BD), and so does the cut-off sequence
  // E2 82 at the end. The valid C3 A9 between them is untouched.
  const auto outcome = StatementOutcome::non_replayable(stepped(5), bad);
  EXPECT_EQ(outcome.reason(), "table t\xEF\xBF\xBD \xC3\xA9 end\xEF\xBF\xBD");
  // Well-formed two-byte and four-byte sequences must pass through unchanged, so the repair can't
  // simply replace every non-ASCII byte.
  const std::string good = "caf\xC3\xA9 \xF0\x9F\x98\x80";
  EXPECT_EQ(StatementOutcome::non_replayable(stepped(5), good).reason(), good);
}

}  // namespace
}  // namespace tessoradb::runtime
