// Finishing a replay the branch holds active before a local synchronisation
// step looks at anything, and suspending the connections when it cannot be
// finished. Called on a host thread that holds the session's barrier (the
// local synchronisation bracket, local_sync_bracket.hpp), so every job here
// goes straight to its owner's client lane: a gated call would wait for
// that same barrier.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include "runtime/domain/error.hpp"
#include "runtime/session/session_connect.hpp"

namespace tessoradb::runtime::replay_resumption {

using ConnectionOwner = ConnectionOwnerInner<SqliteSessionState>;

// What a rebase needs to know of a connection, read without touching SQLite.
struct AttachmentProbe {
  // SQLite is attached.
  bool attached = false;
  // The connection may write (neither an exact-revision connection nor an
  // analytical reader).
  bool writable = false;

  bool operator==(const AttachmentProbe&) const = default;
};

// One job on the connection's owner. The owner's refusals:
// `owner::recursive_entry`, `owner::closed`, `owner::stopped_before_reply`.
Result<AttachmentProbe> probe(const ConnectionOwner& connection);
// Each connection in order; the first failure ends the probe.
Result<std::vector<AttachmentProbe>> probe_all(
    std::span<const std::shared_ptr<ConnectionOwner>> connections);

// Nothing when the branch holds no replaying rebase. Otherwise the replay
// runs on the first listed connection that is attached and writable; when
// it fails there, every listed connection is suspended and the replay's
// failure returned. Without such a connection it runs on a temporary
// connection (unregistered, ungated, no bootstrap, no resumption of its
// own) that is closed afterwards: the replay's failure wins over the
// close's, and the listed connections are left alone. `before_replay`, when
// given, runs once a replay is found active, before anything else (a
// bracket that let reads pass closes to them there). Errors: the branch's
// (a closed branch), a probe's, the temporary connection's start,
// `session::template_poisoned`.
Result<void> resume_active_replay(SqliteSession& session,
                                  std::span<const std::shared_ptr<ConnectionOwner>> connections,
                                  const std::function<void()>& before_replay = {});

// Suspends each listed connection holding a share of the session's
// materialization lock, so that its next call reopens SQLite and finishes
// the replay first. Every failure is dropped and the next one suspended.
void suspend_incomplete_replay(SqliteSession& session,
                               std::span<const std::shared_ptr<ConnectionOwner>> connections);

// The options of a temporary replay connection: the session's shares and
// the given remote reader, nothing of its own.
SharedConnectionOptions temporary_connection_options(SqliteSession& session,
                                                     std::optional<RemoteReader> remote_reader);

}  // namespace tessoradb::runtime::replay_resumption

namespace tessoradb::runtime {

// The seam the session's synchronisation operations call under their
// bracket, with the bracket's connections: runs an active replay to its
// end, or fails with the replay's error. Only SQLite connections replay; a
// session of another connection state has nothing to resume, and its
// branch refuses to prepare a sync while a replay is active.
template <ClosableOwnedState Connection>
Result<void> resume_active_replay(
    TessoraDbSessionRuntime<Connection>& session,
    const std::vector<std::shared_ptr<ConnectionOwnerInner<Connection>>>& connections,
    const std::function<void()>& before_replay = {}) {
  if constexpr (std::is_same_v<Connection, SqliteSessionState>) {
    return replay_resumption::resume_active_replay(session, connections, before_replay);
  } else {
    return {};
  }
}

}  // namespace tessoradb::runtime
