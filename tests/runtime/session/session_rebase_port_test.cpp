// The local side of rebase preparation served by a session: every call
// under its own bracket on the database owner, the inspections finishing an
// unfinished replay first, an exact-revision session refused.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "runtime/branch/local_branch/commit_request_fixture.hpp"
#include "runtime/session/rebase_session_fixture.hpp"
#include "runtime/session/session_rebase_port.hpp"
#include "runtime/session/session_sync_port.hpp"
#include "runtime/sync/rebase/rebase_state.hpp"

namespace tessoradb::runtime::test_sqlite_session {
namespace {

using Port = SessionRebasePort<SqliteSessionState>;

// Each test runs once per engine profile, read through GetParam. The members remember what the
// last stage() call staged, so that a test can later ask the port for exactly that conflict.
class SessionRebasePortTest : public ProfileSessionTest {
 protected:
  // Goes straight to the branch client instead of through the port, so a test can put the branch
  // in a given state without one of the port's own calls taking part.
  template <class Operation>
  auto on_branch(Operation operation) {
    return ok(session_->branch_client().call(std::move(operation)));
  }
  bool replaying() { return test_sqlite_session::replaying(*session_); }

  // Must run before a test inspects with the members below: it overwrites both with the identifier
  // and base the fixture staged under, and the returned state carries the identifier that
  // abandoning needs.
  RebaseState stage(Port&) {
    StagedConflict staged =
        stage_conflict_onto_current_pages(session_, test_local_branch::revision('w'));
    sync_identifier_ = staged.sync_identifier;
    base_ = staged.base;
    return staged.prepared.state();
  }

  // Only a starting value until stage() replaces it.
  Digest sync_identifier_ = test_local_branch::revision('s');
  std::optional<Digest> base_;
};

TEST_P(SessionRebasePortTest, StagesAConflictAndRefusesWhileAConnectionIsInATransaction) {
  SqliteSessionRuntime connection = connect_ok();
  (void)ok(connection.execute("CREATE TABLE t(x)", none()));
  (void)ok(connection.execute("INSERT INTO t VALUES (1)", none()));
  Port port(session_);
  const RebaseState state = stage(port);
  const std::optional<RebaseState> staged = ok(port.inspect_conflict(sync_identifier_, base_));
  ASSERT_TRUE(staged.has_value());
  EXPECT_EQ(staged->identifier, state.identifier);
  EXPECT_EQ(ok(port.retire_quarantine_tombstones({})), 0u);

  (void)ok(connection.execute("BEGIN", none()));
  // The open BEGIN takes the connection out of autocommit, so the call is refused although the
  // stage it names exists.
  const auto refused = port.abandon_rebase_stage(state.identifier);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "local synchronization requires SQLite autocommit mode");
  (void)ok(connection.execute("ROLLBACK", none()));
  // Asked again after the ROLLBACK: the refused abandon must not have dropped the stage, which
  // would show here as an empty answer.
  EXPECT_TRUE(ok(port.inspect_conflict(sync_identifier_, base_)).has_value());
}

// After the rebase began, the staging calls leave the replay alone; an
// inspection runs it to its end before answering.
TEST_P(SessionRebasePortTest, OnlyTheInspectionsFinishAnUnfinishedReplay) {
  SqliteSessionRuntime connection = connect_ok();
  (void)ok(connection.execute("CREATE TABLE t(x)", none()));
  (void)ok(connection.execute("INSERT INTO t VALUES (1)", none()));
  Port port(session_);
  const RebaseState state = stage(port);
  (void)on_branch([state](LocalBranch& branch) { return branch.begin_rebase(state); });
  // Guards the checks below, which would prove nothing if the replay had already ended by itself.
  ASSERT_TRUE(replaying());

  (void)port.abandon_rebase_stage(state.identifier);
  (void)port.retire_quarantine_tombstones({});
  // Both results above are discarded on purpose, since what matters is that neither call moved the
  // replay, whatever it answered.
  EXPECT_TRUE(replaying());

  const ResyncInspection inspection = ok(port.inspect_resync());
  EXPECT_EQ(inspection.rebase_state, std::nullopt);
  EXPECT_FALSE(replaying());
  // This connection inserted one row before the rebase, so a count of 2 instead of 1 shows that it
  // reads the pages as the replay left them, without reconnecting.
  EXPECT_EQ(single_integer(ok(connection.execute("SELECT count(*) FROM t", none()))), 2);
  ASSERT_TRUE(connection.close().has_value());
}

TEST_P(SessionRebasePortTest, AnExactRevisionSessionRefusesEveryOperation) {
  auto spawned = spawn_captured(DirectoryStoreOpener{scratch_.path() / "exact" / "local",
                                                     test_local_branch::options(64, GetParam())},
                                SqliteConfig{(scratch_.path() / "exact" / "app.db").string(), {}},
                                GetParam(), *platform::FileSystem::os());
  ASSERT_TRUE(spawned) << spawned.error().debug_string();
  // Has to be set on the spawned parts before they are moved into the session on the next line.
  spawned->exact_revision = true;
  auto exact = std::make_shared<SqliteSession>(std::move(*spawned));
  Port port(exact);
  const Digest id = test_local_branch::revision('x');
  // Turns results of different value types into one comparable type. A call that succeeds gives an
  // empty optional, which is unequal to the expected kind, so it fails the check without error()
  // being read from a success.
  auto kind = [](const auto& result) {
    return result ? std::optional<ErrorKind>() : std::optional(result.error().kind());
  };
  // Braced initialisers run left to right, so the slot number in a failure message identifies the
  // call: slot 0 is inspect_conflict and slot 6 is finish_rebase_stage. Several calls pass empty
  // lists, so having nothing to do does not get a call past the refusal.
  const std::vector<std::optional<ErrorKind>> kinds{
      kind(port.inspect_conflict(id, std::nullopt)),
      kind(port.inspect_resync()),
      kind(port.retire_quarantine_tombstones({})),
      kind(port.claim_rebase_piece_batch(id, {})),
      kind(port.stage_rebase_piece_batch(id, 0, {})),
      kind(port.abandon_rebase_stage(id)),
      kind(port.finish_rebase_stage(*rebase::make_rebase_state(
          RebaseKind::Conflict, id, std::nullopt, test_local_branch::revision('w'), 7, {}, {},
          test_local_branch::txn("nonce-1")))),
  };
  for (std::size_t slot = 0; slot < kinds.size(); ++slot) {
    EXPECT_EQ(kinds[slot], ErrorKind::ReadOnlyRevision) << "slot " << slot;
  }
  ASSERT_TRUE(exact->close());
}

INSTANTIATE_TEST_SUITE_P(Profiles, SessionRebasePortTest, kBothProfiles, profile_name);

}  // namespace
}  // namespace tessoradb::runtime::test_sqlite_session
