// Helpers for tests of replay and rebase on a session: the branch's replay
// state and quarantine as the database owner reports them, a connection's
// attachment, and an initializer that stops fitting after its first run.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "runtime/branch/local_branch/commit_request_fixture.hpp"
#include "runtime/session/session_rebase_port.hpp"
#include "runtime/session/session_sync_port.hpp"
#include "runtime/session/sqlite_session_fixture.hpp"
#include "runtime/sync/rebase/prepared_rebase.hpp"
#include "runtime/sync/rebase/rebase_state.hpp"

namespace tessoradb::runtime::test_sqlite_session {

// Succeeds on its first run only, as an initializer that no longer fits a
// database whose base changed.
class SucceedingOnceInitializer final : public ConnectionInitializer {
 public:
  Result<void> initialize(InitializerConnection&) override {
    if (runs_++ == 0) return {};
    return fail(ErrorKind::StorageUnavailable, "initializer does not fit the new base");
  }

 private:
  int runs_ = 0;
};

// Whether the branch holds a rebase in phase replaying.
inline bool replaying(const SqliteSession& session) {
  return ok(BranchAccess::shared(session.branch_client())
                .read([](const LocalBranch& branch) -> Result<bool> {
                  auto state = branch.rebase_state();
                  if (!state) return std::unexpected(std::move(state.error()));
                  return state->has_value() && (*state)->phase == RebasePhase::Replaying;
                }));
}

inline std::vector<QuarantineRecord> quarantines(const SqliteSession& session) {
  return ok(BranchAccess::shared(session.branch_client()).read([](const LocalBranch& branch) {
    return branch.quarantines();
  }));
}

// Read on the connection's owner without passing the gate.
inline AttachmentTag attachment(const SqliteSessionRuntime& connection) {
  return ok(connection.owner()->call_unchecked(
      [](SqliteSessionState& state) -> Result<AttachmentTag> { return state.attachment(); }));
}

// A conflict staged through the session's ports.
struct StagedConflict {
  PreparedRebase prepared;
  Digest sync_identifier;
  std::optional<Digest> base;
};

// Freezes the outbox and stages a conflict onto the remote revision
// `remote` holding the branch's current pages, every step through the
// session's sync and rebase ports: replaying then sets aside what no longer
// applies over those pages and runs the rest a second time.
inline StagedConflict stage_conflict_onto_current_pages(
    const std::shared_ptr<SqliteSession>& session, const Digest& remote) {
  auto on_branch = [&session](auto operation) {
    return ok(session->branch_client().call(std::move(operation)));
  };
  SessionSyncPort<SqliteSessionState> sync(session);
  const std::optional<PreparedSync> frozen = ok(sync.prepare_sync(std::nullopt));
  if (!frozen) throw std::runtime_error("nothing to freeze");
  const FrozenManifest image =
      on_branch([](LocalBranch& branch) { return branch.current_piece_digests(); });
  RebasePieceBatch pieces;
  for (std::uint64_t index = 0; index < image->size(); ++index) {
    pieces.emplace((*image)[index],
                   on_branch([index](LocalBranch& branch) { return branch.read_piece(index); }));
  }
  RebaseState state = *rebase::make_rebase_state(RebaseKind::Conflict, frozen->identifier(),
                                                 frozen->base_revision(), remote, 7, *image, {},
                                                 test_local_branch::txn("nonce-1"));
  SessionRebasePort<SqliteSessionState> port(session);
  EXPECT_EQ(ok(port.inspect_conflict(frozen->identifier(), frozen->base_revision())), std::nullopt);
  const std::vector<Digest> wanted = ok(port.claim_rebase_piece_batch(state.identifier, *image));
  RebasePieceBatch fetched;
  for (const Digest& digest : wanted) fetched.emplace(digest, pieces.at(digest));
  if (!fetched.empty()) (void)ok(port.stage_rebase_piece_batch(state.identifier, 0, fetched));
  EXPECT_TRUE(ok(port.finish_rebase_stage(state)));
  EXPECT_FALSE(ok(port.finish_rebase_stage(state))) << "the same state is recorded once";
  return StagedConflict{PreparedRebase(std::move(state), std::nullopt, false), frozen->identifier(),
                        frozen->base_revision()};
}

}  // namespace tessoradb::runtime::test_sqlite_session
