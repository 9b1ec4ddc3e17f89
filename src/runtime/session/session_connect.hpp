// Opening SQLite connections of a session: each connect starts a connection
// owner with the session's shares and registers it, one connection at a
// time (the registry lock is held while the owner starts).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "runtime/domain/error.hpp"
#include "runtime/domain/sql.hpp"
#include "runtime/prefetch/prefetch_options.hpp"
#include "runtime/session/connection_options.hpp"
#include "runtime/session/connection_owner/sqlite_session_state.hpp"
#include "runtime/session/session_runtime.hpp"
#include "runtime/session/sqlite_session_runtime.hpp"

namespace tessoradb::runtime {

using SqliteSession = TessoraDbSessionRuntime<SqliteSessionState>;

// What one connect asks for beyond the session's own settings.
struct ConnectRequest {
  // Handed to the WAL capture as its validation mode.
  std::uint8_t mode = 0;
  std::optional<CheckpointOptions> checkpoint;
  std::shared_ptr<ConnectionInitializer> initializer;
  // Milliseconds, at most one day.
  std::optional<std::uint64_t> owned_busy_timeout;
};

// Refusals in order, with contract_violation where they are the connect's
// own: a busy timeout above one day (before the gate); the gate's; the
// registry's (poisoned, closed); checkpoint options on a rollback session,
// then on an exact-revision one; the template lock's; prefetch options
// without a remote-reader template (`session::prefetch_needs_sparse_source`);
// the pristine probe's (a job on the
// database owner, only for a WAL session that is not exact-revision and
// has no initializer: a pristine branch defers the attach to the first
// call that needs SQLite); the owner start's (the attach's error when not
// deferred); the registration's. A failed connect leaves no registry entry
// and no connection-owner thread.
Result<SqliteSessionRuntime> connect_with_owned_busy_timeout(SqliteSession& session,
                                                             ConnectRequest request);
// Without a busy timeout: how the runtime interface opens every connection.
// Prefetch options need a session that reads remote pages (a sparse one);
// the connection's first attach builds its prefetch runtime from them.
Result<SqliteSessionRuntime> connect_with_prefetch_options(
    SqliteSession& session, std::uint8_t mode, std::optional<CheckpointOptions> checkpoint,
    std::shared_ptr<ConnectionInitializer> initializer, std::optional<PrefetchOptions> prefetch);
// Without a busy timeout or prefetch.
Result<SqliteSessionRuntime> connect_with_options(
    SqliteSession& session, std::uint8_t mode, std::optional<CheckpointOptions> checkpoint,
    std::shared_ptr<ConnectionInitializer> initializer);
// Mode 0, no initializer, no busy timeout; the default checkpoint options
// for a WAL session that is not exact-revision, none otherwise.
Result<SqliteSessionRuntime> connect(SqliteSession& session);

}  // namespace tessoradb::runtime
