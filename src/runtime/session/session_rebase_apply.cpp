#include "runtime/session/session_errors.hpp"
#include "runtime/session/session_rebase_apply.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "runtime/session/local_sync_bracket.hpp"
#include "runtime/session/replay_resumption.hpp"

namespace tessoradb::runtime {
namespace {

using ConnectionOwner = replay_resumption::ConnectionOwner;
using Connections = std::vector<std::shared_ptr<ConnectionOwner>>;

// Closes every connection again after some could not come back over the
// new base, leaving each to reopen and finish the replay on its next call.
void detach_and_suspend_all(SqliteSession& session, const Connections& connections) {
  for (const auto& connection : connections) {
    (void)connection->call_unchecked(
        [lock = session.materialization_lock()](SqliteSessionState& state) mutable -> Result<void> {
          (void)state.detach_for_rebase();
          state.suspend_after_failed_rebase(std::move(lock));
          return {};
        });
  }
}

// `bracketed` and after them every connection registered since, which
// opened past the bracket's barrier while the replay ran apart.
Result<Connections> with_connections_opened_meanwhile(SqliteSession& session,
                                                      const Connections& bracketed) {
  auto live = session.live_connections();
  if (!live) return std::unexpected(std::move(live.error()));
  Connections all = bracketed;
  for (auto& connection : *live) {
    if (std::ranges::find(bracketed, connection) == bracketed.end()) {
      all.push_back(std::move(connection));
    }
  }
  return all;
}

std::vector<std::string> texts(const std::vector<TransactionId>& transactions) {
  std::vector<std::string> out;
  out.reserve(transactions.size());
  for (const TransactionId& transaction : transactions) out.emplace_back(transaction.text());
  return out;
}

}  // namespace

Result<std::optional<PreparedRebase>> SessionRebaseApplyPort::recover_prepared_rebase() {
  // Only reads the branch's record of the rebase: reads pass meanwhile.
  auto guard = begin_local_operation_with_publication(*session_, nullptr, BracketReads::Pass);
  if (!guard) return std::unexpected(std::move(guard.error()));
  if (session_->exact_revision()) {
    return std::unexpected(session::exact_revision_publication());
  }
  return session_->branch_client().call(
      [](LocalBranch& branch) -> Result<std::optional<PreparedRebase>> {
        auto state = branch.rebase_state();
        if (!state) return std::unexpected(std::move(state.error()));
        if (!*state || (*state)->phase == RebasePhase::Replaying) return std::nullopt;
        auto recovered = PreparedRebase::recovered(**state);
        if (!recovered) return std::unexpected(std::move(recovered.error()));
        return std::optional<PreparedRebase>(std::move(*recovered));
      });
}

Result<RebaseResult> SessionRebaseApplyPort::apply_rebase(PreparedRebase& prepared) {
  SqliteSession& session = *session_;
  // In the WAL profile reads go on until the switch: beginning the rebase
  // in the branch, its one durable write, changes nothing they read (the
  // main file they see is the shared WAL state's, whose pages its view
  // keeps protected until the view is reset). A rollback connection reads
  // the branch's image itself, which the begin replaces.
  auto guard = begin_local_operation_with_publication(
      session, nullptr, session.wal_database() ? BracketReads::Pass : BracketReads::Excluded);
  if (!guard) return std::unexpected(std::move(guard.error()));
  // Connections opened from here to the switch read the image before the
  // rebase too, and the switch brings them over with the others.
  // Whatever returns before the switch leaves the image as it was.
  class OpenBeside {
   public:
    explicit OpenBeside(SqliteSession* session) : session_(session) {
      if (session_ != nullptr) session_->let_connections_open_beside(true);
    }
    ~OpenBeside() { reset(); }
    OpenBeside(const OpenBeside&) = delete;
    OpenBeside& operator=(const OpenBeside&) = delete;
    void reset() noexcept {
      if (session_ != nullptr) session_->let_connections_open_beside(false);
      session_ = nullptr;
    }

   private:
    SqliteSession* session_;
  };
  OpenBeside open_beside(session.wal_database() ? &session : nullptr);
  if (session.exact_revision()) {
    return std::unexpected(session::exact_revision_publication());
  }
  const RebaseState state = prepared.state();
  if (prepared.already_current()) {
    return session.branch_client().call(
        [remote = state.remote_revision](LocalBranch& branch) -> Result<RebaseResult> {
          auto base = branch.base_revision();
          if (!base) return std::unexpected(std::move(base.error()));
          auto pending = branch.pending_transaction_ids();
          if (!pending) return std::unexpected(std::move(pending.error()));
          RebaseResult result{{}, {}, {}, {}, base->value_or(remote), false};
          for (const TransactionId& id : *pending) result.pending.emplace_back(id.text());
          return result;
        });
  }
  const std::optional<RemoteReader> reader = prepared.cloned_remote_reader();

  auto probes = replay_resumption::probe_all(guard->connections());
  if (!probes) return std::unexpected(std::move(probes.error()));
  std::shared_ptr<ConnectionOwner> replay_on;
  bool connection_reset = false;
  for (std::size_t at = 0; at < probes->size(); ++at) {
    const replay_resumption::AttachmentProbe& probe = (*probes)[at];
    connection_reset = connection_reset || probe.attached;
    if (!replay_on && probe.attached && probe.writable) replay_on = guard->connections()[at];
  }

  auto begun = session.branch_client().call(
      [state](LocalBranch& branch) { return branch.begin_rebase(state); });
  if (!begun) return std::unexpected(std::move(begun.error()));
  if (before_switch_) before_switch_();

  auto run = [&](const ConnectionOwner& owner, bool closed_after = false) {
    return owner.call_unchecked([already = begun->already_published, connection_reset,
                                 closed_after](SqliteSessionState& connection_state) {
      return connection_state.run_replay(already, connection_reset, closed_after);
    });
  };
  // On a connection nobody else can reach, closed afterwards. The rebase is
  // durable by then: a failed close does not undo it, so it is not reported.
  auto run_on_temporary = [&](SharedConnectionOptions options) -> Result<RebaseResult> {
    auto temporary = SqliteSessionRuntime::spawn_shared_captured(std::move(options));
    if (!temporary) return std::unexpected(std::move(temporary.error()));
    Result<RebaseResult> ran = run(*temporary->owner(), true);
    (void)temporary->owner()->close_unchecked();
    return ran;
  };
  const RebaseResult nothing_to_replay{
      texts(begun->already_published), {}, {}, {}, state.remote_revision, connection_reset};

  // In the WAL profile the replay runs before the switch, while reads still
  // pass: on a connection over a log of its own, which starts from the new
  // image and reports nothing of it to the branch, so the session's
  // connections keep reading the image before the rebase, whose pieces
  // their view keeps protected. The switch then brings them onto the image
  // with every replayed commit in it.
  std::optional<Result<RebaseResult>> replayed_apart;
  if (session.wal_database()) {
    if (begun->replay.empty()) {
      replayed_apart = nothing_to_replay;
    } else {
      SharedConnectionOptions options =
          replay_resumption::temporary_connection_options(session, reader);
      options.wal_database = WalDatabase::create_unpublished();
      options.wal_index = WalIndexCoordinator::create();
      replayed_apart = run_on_temporary(std::move(options));
    }
  }

  // The switch: the session to itself, the connections closed, the shared
  // WAL state reset onto the new image and the connections reopened over
  // it; work in memory and SQLite's opening and closing.
  guard->stop_reads_passing();
  open_beside.reset();
  auto joined = with_connections_opened_meanwhile(session, guard->connections());
  if (!joined) {
    detach_and_suspend_all(session, guard->connections());
    return std::unexpected(std::move(joined.error()));
  }
  const Connections& connections = *joined;
  if (replayed_apart && !*replayed_apart) {
    // The connections still stand on the image before the rebase: each
    // reopens, and finishes the replay, on its next call.
    detach_and_suspend_all(session, connections);
    return std::unexpected(std::move(replayed_apart->error()));
  }
  // Readers wait from here to the end: every connection is closed, and
  // later reopened, at once (`call_each_at_once`), each idle one on this
  // thread, rather than one hand-off to its owner after another.
  auto detached = call_each_at_once(
      connections,
      [](SqliteSessionState& connection_state) { return connection_state.detach_for_rebase(); },
      OwnerLane::Client);
  for (auto& one : detached) {
    if (!one) {
      // None may reopen over the WAL state of the old base: each reopens,
      // and finishes the replay, on its next call once all are closed.
      detach_and_suspend_all(session, connections);
      return std::unexpected(std::move(one.error()));
    }
  }

  if (const std::shared_ptr<WalDatabase>& wal = session.wal_database()) {
    // Any failure here leaves every connection closed: none may reopen over
    // a WAL state that does not match the new base.
    auto image = session.branch_client().call(
        [](LocalBranch& branch) { return branch.current_piece_digests(); });
    if (!image) return std::unexpected(std::move(image.error()));
    auto view = wal->reset_after_database_rebase(std::move(*image));
    if (!view) return std::unexpected(std::move(view.error()));
    auto recorded = session.branch_client().call(
        [view = std::move(*view)](LocalBranch& branch) mutable -> Result<void> {
          branch.set_wal_view(std::move(view));
          return {};
        });
    if (!recorded) return std::unexpected(std::move(recorded.error()));
  }

  // Each connection takes its own copy of the reader.
  auto reopened = call_each_at_once(
      connections,
      [reader](SqliteSessionState& connection_state) mutable {
        return connection_state.rebind_and_reopen(std::move(reader));
      },
      OwnerLane::Client);
  for (auto& one : reopened) {
    if (!one) {
      detach_and_suspend_all(session, connections);
      return std::unexpected(std::move(one.error()));
    }
  }

  // As with the temporary connection's close: the rebase is done whatever
  // becomes of the template, and connections attached later fall back to
  // the old reader.
  auto installed = [&](RebaseResult result) -> Result<RebaseResult> {
    if (session.install_remote_reader_template(reader)) (void)prepared.take_remote_reader();
    return result;
  };
  if (replayed_apart) return installed(std::move(**replayed_apart));
  if (begun->replay.empty()) return installed(nothing_to_replay);
  auto replayed = [&]() -> Result<RebaseResult> {
    if (replay_on) return run(*replay_on);
    return run_on_temporary(replay_resumption::temporary_connection_options(session, reader));
  }();
  if (!replayed) {
    replay_resumption::suspend_incomplete_replay(session, connections);
    return std::unexpected(std::move(replayed.error()));
  }
  return installed(std::move(*replayed));
}

}  // namespace tessoradb::runtime
