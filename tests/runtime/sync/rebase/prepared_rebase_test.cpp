// A prepared rebase: taking up a staged state after an interruption, the
// reader it carries, and what makes two prepared rebases the same.
#include "runtime/sync/rebase/prepared_rebase.hpp"

#include <gtest/gtest.h>

#include "support/domain_values.hpp"
#include "support/revision_chain.hpp"
#include "support/test_support.hpp"

namespace tessoradb::runtime {
namespace {

using test::digest_of_char;
using test::tid;

// Apart from the nonce the inputs are fixed, so two calls with the same nonce give equal states
// and another nonce gives an unequal one.
RebaseState staged_conflict(std::string_view nonce = "nonce-1") {
  return rebase::make_rebase_state(RebaseKind::Conflict, digest_of_char('a'), digest_of_char('b'),
                                   digest_of_char('c'), 3, {digest_of_char('d')}, {}, tid(nonce))
      .value();
}

TEST(PreparedRebase, AStagedStateIsRecoveredWithoutReaderAndNotCurrent) {
  const RebaseState state = staged_conflict();
  auto recovered = PreparedRebase::recovered(state);
  TDB_ASSERT_OK(recovered);
  EXPECT_EQ(recovered->state(), state);
  EXPECT_FALSE(recovered->has_remote_reader());
  EXPECT_FALSE(recovered->already_current());
}

TEST(PreparedRebase, RecoveryRefusesStatesThatCannotBeTakenUp) {
  // The identifier still agrees with its inputs after this phase change, which leaves the phase as
  // the sole ground for refusal.
  const RebaseState replaying =
      rebase::with_rebase_phase(staged_conflict(), RebasePhase::Replaying).value();
  TDB_ASSERT_ERROR(PreparedRebase::recovered(replaying), ErrorKind::ContractViolation,
                   "only a staged rebase can be recovered");

  RebaseState tampered = staged_conflict();
  // The identifier was made for epoch 3 and is not recomputed here, so it no longer matches the
  // inputs it stands for.
  tampered.remote_epoch = 4;
  TDB_ASSERT_ERROR(PreparedRebase::recovered(tampered), ErrorKind::Integrity,
                   "invalid wire record: rebase identifier disagrees with its immutable inputs");

  // A damaged state is refused before its phase is looked at.
  tampered.phase = RebasePhase::Replaying;
  TDB_ASSERT_ERROR(PreparedRebase::recovered(tampered), ErrorKind::Integrity,
                   "invalid wire record: rebase identifier disagrees with its immutable inputs");
}

TEST(PreparedRebase, TheReaderMovesOutOnceAndEqualityLooksOnlyAtTheState) {
  PreparedRebase prepared(staged_conflict(), test::memory_reader(), false);
  const PreparedRebase recovered = PreparedRebase::recovered(staged_conflict()).value();
  // One side holds a reader and the other has none, yet they compare equal; the next line changes
  // the nonce and they differ.
  EXPECT_EQ(prepared, recovered);
  EXPECT_NE(prepared, PreparedRebase(staged_conflict("nonce-2"), std::nullopt, false));

  ASSERT_TRUE(prepared.has_remote_reader());
  // Taking the reader empties its slot. A second take gives an empty optional, not an error, so
  // callers have to check what they got.
  EXPECT_TRUE(prepared.take_remote_reader().has_value());
  EXPECT_FALSE(prepared.has_remote_reader());
  EXPECT_FALSE(prepared.take_remote_reader().has_value());
}

}  // namespace
}  // namespace tessoradb::runtime
