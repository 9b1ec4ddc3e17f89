// `ConnectionCheckpoints`: the checkpoints of one WAL connection. It keeps
// the policy's bookkeeping (`CheckpointRuntime`, present only for a WAL
// connection that may write and was given checkpoint options), the runner
// that performs one checkpoint, and the failure of the first forced
// checkpoint that failed a statement. Without a runtime the statement hooks
// do nothing and a manual checkpoint runs unaccounted.
//
// It belongs to one `SqliteSessionState` and reaches the connection, its
// capture and its owner through it; like the state it lives on the owner
// thread only.
//
// Invariants: `runner_` is never null; `deferred_failure_` is set at most
// once and never cleared.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/domain/error.hpp"
#include "runtime/session/checkpoint_policy.hpp"
#include "runtime/sql/sqlite_connection/sqlite_connection.hpp"

namespace tessoradb::runtime {

class RegisteredWalVfs;
class SqliteSessionState;

// One checkpoint: SQLite's frame counts and how many pages the WAL capture
// verified meanwhile.
struct CheckpointRun {
  CheckpointCounts counts;
  std::uint64_t verified_pages = 0;
};

// Whom a checkpoint runs for.
enum class CheckpointOrigin : std::uint8_t {
  // In line with a call of the host's on this connection (a manual
  // checkpoint, a forced one before a statement): it waits for other
  // connections' locks as the connection's busy timeout says.
  InLine,
  // The soft checkpoint the library queues by itself. Nobody waits for it
  // and nobody may fail because of it: it never waits for a lock (busy ends
  // it, to be tried again later), other connections' writers wait for the
  // locks it holds instead of failing busy, and it does not restart the log
  // under a reader.
  Background,
};

// Runs one checkpoint of a WAL connection; replaceable so that tests can
// make it fail.
class CheckpointRunner {
 public:
  virtual ~CheckpointRunner() = default;
  virtual Result<CheckpointRun> run(SqliteConnection& connection, RegisteredWalVfs& vfs,
                                    CheckpointOrigin origin) = 0;
};

// SQLite's TRUNCATE checkpoint of every attached database inside a
// checkpoint bracket of the WAL capture. Refused inside a transaction or an
// open bracket, and for an exact-revision capture; otherwise the first of a
// failure the VFS recorded, SQLite's, the bracket end's; and an internal
// failure should the capture's verified-page counter go back.
class SqliteCheckpointRunner final : public CheckpointRunner {
 public:
  Result<CheckpointRun> run(SqliteConnection& connection, RegisteredWalVfs& vfs,
                            CheckpointOrigin origin) override;
};

class ConnectionCheckpoints {
 public:
  // `options` gives the connection a runtime; none leaves it unaccounted.
  ConnectionCheckpoints(SqliteSessionState& state, std::optional<CheckpointOptions> options);
  ConnectionCheckpoints(ConnectionCheckpoints&&) = delete;
  ConnectionCheckpoints& operator=(ConnectionCheckpoints&&) = delete;

  // The host's checkpoint, refused in this order: an ambiguous prefetch
  // installation, an exact-revision connection, a connection outside the
  // WAL form, an open transaction or bracket; then one checkpoint, counted
  // as manual when there is a runtime.
  Result<CheckpointCounts> manual();
  // None without a runtime.
  Result<std::optional<CheckpointStatus>> status();

  // Before a statement or managed transaction: past the forced threshold, a
  // quiescent connection checkpoints first unless the statement only reads
  // (a BEGIN or SAVEPOINT never only reads). SQLITE_BUSY lets the statement
  // run; any other failure is the statement's, and the first is kept as the
  // deferred failure.
  Result<void> before_statement(std::string_view sql, const SqliteBindings& bindings);
  // After a statement: queues a soft checkpoint on the owner's maintenance
  // lane once the log reached the soft limit through a statement that grew
  // it. An owner that is stopping cannot queue; that is not reported.
  Result<void> after_statement(bool grown);
  // Queued soft checkpoints become stale (before SQLite closes, or the base
  // changes under it). Nothing without a runtime.
  Result<void> invalidate();

  std::optional<CheckpointOptions> options() const {
    if (!runtime_) return std::nullopt;
    return runtime_->options();
  }
  void set_runner(std::unique_ptr<CheckpointRunner> runner);
  // The first forced checkpoint that failed a statement, with the statement
  // it was preparing.
  const std::optional<std::string>& deferred_failure() const noexcept { return deferred_failure_; }

 private:
  // The in-memory log's size: 0 while Pending; an internal failure outside
  // the WAL form.
  Result<std::uint64_t> wal_bytes();
  // `wal_bytes` in two halves: its refusal, else where the size is read
  // (none while Pending); and the reading, which cannot fail.
  Result<const RegisteredWalVfs*> wal_source();
  static std::uint64_t wal_length(const RegisteredWalVfs* wal);
  // SQLite in autocommit mode and no capture bracket open.
  Result<bool> quiescent();
  Result<CheckpointRun> run_once(CheckpointOrigin origin);
  // One checkpoint with its accounting (a failure counted, a completion
  // with the log's size before and after).
  Result<CheckpointCounts> run_accounted(CheckpointOrigin origin);
  // The queued soft checkpoint; reports to nobody.
  void run_soft(std::uint64_t generation);
  void assert_invariants() const;

  SqliteSessionState& state_;
  std::optional<CheckpointRuntime> runtime_;
  std::unique_ptr<CheckpointRunner> runner_;
  std::optional<std::string> deferred_failure_;
};

}  // namespace tessoradb::runtime
