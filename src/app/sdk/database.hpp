// The application's handle on one local database directory: one client
// session, the SQL model on it (execute, query, statement classification,
// transactions), further connections, its status and its close.
//
// Every operation that touches the session runs under the database's
// operation lock (a sync or resolution for its local steps alone), after
// rolling back a transaction a released handle left behind and after
// applying the busy timeout still pending from open. A database is used
// from any number of threads; its operations take turns.
// None may be called from inside the database's own synchronisation hook.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "app/integrator/client_values.hpp"
#include "app/integrator/session.hpp"
#include "app/sdk/application_options.hpp"
#include "app/sdk/database_sync.hpp"
#include "app/sdk/owner_operations.hpp"
#include "app/sdk/queries.hpp"
#include "app/sdk/read_connections.hpp"
#include "app/sdk/remote.hpp"
#include "app/sdk/rows.hpp"
#include "app/sdk/sql_owner.hpp"
#include "app/sdk/statement_admission.hpp"
#include "app/sdk/tessoradb_error.hpp"
#include "app/sdk/transactions.hpp"

namespace tessoradb::app {

class Connection;

struct DatabaseStatus {
  // The synchronisation state's name in lower case ("manual", "unbound",
  // "scheduled", ...), or "closed".
  std::string state;
  std::optional<std::uint64_t> remaining_delay_ms;
  std::uint64_t pending_commit_count = 0;
  std::uint64_t resident_piece_bytes = 0;
  std::uint64_t local_budget_bytes = 0;
  // Open connections of the session, its primary one included once opened.
  std::uint64_t connection_count = 0;
  std::optional<std::array<std::uint8_t, 32>> base_revision;
  std::optional<std::array<std::uint8_t, 32>> conflict_revision;
  bool closed = false;

  bool operator==(const DatabaseStatus&) const = default;
};

class Database {
 public:
  // Opens the database directory `path` (created when missing) under its
  // durable client identity. No SQLite connection is opened until the first
  // SQL call. Refuses an empty path before touching the file system.
  static Result<std::unique_ptr<Database>> open_with_options(const std::filesystem::path& path,
                                                             const OpenOptions& options);
  static Result<std::unique_ptr<Database>> open(const std::filesystem::path& path);
  // The same over `remote`'s bucket: the database borrows the Remote until it
  // is closed, so the Remote cannot close before it.
  static Result<std::unique_ptr<Database>> open_with_remote_and_options(
      const std::filesystem::path& path, const Remote& remote, const OpenOptions& options);

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  // The session whose synchronisation hook must not use this database; set
  // at open and never changed, so it may be read without any lock.
  std::uint64_t session_handle() const noexcept { return session_handle_; }
  // Dropping an open database closes its session.
  ~Database();

  Result<ExecuteResult> execute(std::string_view sql,
                                const integrator::Bindings& bindings = integrator::Bindings());
  Result<Rows> query(std::string_view sql,
                     const integrator::Bindings& bindings = integrator::Bindings());
  Result<Rows> query_with_engine(std::string_view sql, const integrator::Bindings& bindings,
                                 QueryEngine engine);
  // A query answered without the operation lock, on a read connection of
  // the session's own, so that it waits for none of the database's writes
  // nor for a sync's step that holds them back: a SQLite statement that
  // reads as a query, while no transaction may be open on the database and
  // it is open and not closing. None (declined) otherwise, and when the read
  // fails there: `query_with_engine` then answers as it always did. A read
  // after a committed write sees it, as the write ended before the read
  // connection began its own snapshot. The close waits for such reads.
  std::optional<Rows> query_beside_writes(std::string_view sql,
                                          const integrator::Bindings& bindings, QueryEngine engine);

  Result<StatementInfo> application_statement_info(std::string_view sql);
  // True for a query, false for an execute.
  Result<bool> application_statement_kind(std::string_view sql);
  Result<StatementMetadata> application_statement_metadata(std::string_view sql);
  Result<StatementAdmission> application_statement_admission(std::string_view sql);

  // A further connection of the database's session; it must be closed
  // before the database. Does not wait for the database's operations.
  Result<std::unique_ptr<Connection>> connect();
  Result<std::unique_ptr<Connection>> connect_with_options(const ConnectionOptions& options);

  // Takes no operation lock, so it answers while another operation runs.
  Result<DatabaseStatus> status();

  // Stops automatic sync, rolls back a transaction a released handle left
  // behind, keeps the last status, then closes the session. A failure
  // leaves the database open, with automatic sync as its policy wants;
  // closing a closed database succeeds. The driver is stopped before any
  // lock of the database is taken: its hook may be waiting for another
  // database whose own close waits for this one.
  Result<void> close();

  // The first step of `close`, for a caller that takes locks of its own
  // around the rest: stops the synchronisation driver, waiting for a hook it
  // is running, and keeps it stopped until the close is done or abandoned.
  // Must not be called under a lock a hook may wait for. A success is
  // followed by `close` or, when the close does not happen, by
  // `abandon_close`; a failure has undone itself.
  Result<void> begin_close();
  // Undoes one `begin_close`: automatic sync resumes as the policy wants.
  void abandon_close() noexcept;

  // Synchronisation with the Remote (database_sync.cpp). Sync publishes the
  // pending commits, or pulls the Remote's newer head when nothing is
  // pending; resolution brings a database that lost a publication onto the
  // Remote's head. Both refuse a database without a Remote and run with its
  // automatic sync paused. The pause waits for a cycle under way, its hook
  // included, so it is taken before the database's lock and undone after
  // it: that hook may be waiting for another database whose own sync waits
  // for its hook. Each holds the database's operation lock only for its
  // local steps (installing a pulled base, replaying) and for the checks
  // before freezing and applying a publication, so the database's reads and
  // commits go on while the bucket is talked to, and its reads while a
  // prefix is frozen or a publication applied; a commit made meanwhile
  // stays pending for the next sync, or is replayed onto a pulled head.
  // Two of them on one database take turns,
  // and a close waits for one under way. Over a Remote that tells live
  // collectors from dead ones, both end a collection that a killed
  // collector left on the head, instead of deferring to it, and go on.
  Result<SyncResult> sync();
  Result<ConflictResolution> resolve_conflict();
  // Runs `work` with automatic sync paused as `sync` does, for a caller
  // that takes locks of its own inside `work` around `sync` or
  // `resolve_conflict` (which then only count one more pause). Refuses the
  // database's own hook first; once paused, resumes whatever `work` came to,
  // a failed resume extending a failed work's error.
  Result<void> with_automatic_sync_paused(const std::function<Result<void>()>& work);
  // Installs the policy and answers the database's status; a database
  // without a Remote accepts one too. A policy that wants no driver stops
  // it after the database's lock is let go: its hook may be waiting for
  // another database whose own policy change waits for its hook.
  Result<DatabaseStatus> set_sync_policy(const SyncPolicy& policy);
  // `set_sync_policy` in two steps, for a caller that takes locks of its
  // own around the first: `install_sync_policy` sets `stop_pending` when it
  // began a stop of the driver (whether it then succeeded or not), and the
  // caller then calls `finish_sync_policy` exactly once, with no lock a hook
  // may wait for held. Until then no driver starts.
  Result<DatabaseStatus> install_sync_policy(const SyncPolicy& policy, bool& stop_pending);
  Result<void> finish_sync_policy();
  // The answer once `finish_sync_policy` has succeeded. The status
  // `install_sync_policy` read may still show the cycle that stop waited
  // for; this reads it again, keeping `installed` when that read fails.
  DatabaseStatus status_after_stop(DatabaseStatus installed);
  // Discards the records of replays set aside; how many there were.
  Result<std::uint64_t> clear_quarantine_records();

  // Transactions on the database's own session; see transactions.hpp.
  Result<void> application_transaction_begin(std::uint32_t mode);
  Result<Rows> application_transaction_query(std::string_view sql,
                                             const integrator::Bindings& bindings,
                                             QueryEngine engine);
  Result<ExecuteResult> application_transaction_execute(std::string_view sql,
                                                        const integrator::Bindings& bindings);
  Result<bool> application_transaction_active();
  Result<void> application_transaction_commit();
  Result<void> application_transaction_rollback();
  // Marks the session as possibly inside a transaction whose handle is gone.
  Result<void> application_transaction_unsettled();

 private:
  Database(std::unique_ptr<integrator::Session> session, const OpenOptions& options,
           RemoteReference remote);

  static Result<std::unique_ptr<Database>> open_session(const std::filesystem::path& path,
                                                        const OpenOptions& options,
                                                        RemoteReference remote);
  // The prologue of sync and resolution, under the operation lock, which it
  // lets go: not from inside the own sync hook, open, with a Remote, settled.
  Result<void> admit_sync_operation(const TessoraDBError& without_remote);
  // Opens the first read connection, as the open does for a database with
  // pages, unless one is open already; after `admit_sync_operation`.
  void ready_first_reader();
  // One local step of a sync or resolution: `step()` under the operation
  // lock, the database open and settled.
  template <class Step>
  auto local_sync_step(Step&& step) -> decltype(step());
  // Every local step of a sync or resolution (freezing a prefix, applying
  // a publication or a rebase): the operation lock is held for the checks
  // alone and let go before `step()`, so the runtime alone decides which of
  // the database's calls pass the step, and a transaction the step waits
  // for can end.
  template <class Step>
  auto sync_step_beside_reads(Step&& step) -> decltype(step());
  // `work` between the pause and the resume of automatic sync, after the
  // own-hook refusal; no lock of the database held around it.
  template <class T, class Work>
  Result<T> paused_for_sync(Work&& work);

  QuerySettings query_settings(QueryEngine engine);
  // One more read connection, with the database's own connection options.
  Result<std::unique_ptr<integrator::Connection>> open_read_connection();
  Result<DatabaseStatus> read_status();
  // `close` once the driver is stopped.
  Result<void> close_session();

  ConnectionOptions connection_;
  std::optional<AnalyticalEnginePath> analytical_engine_;
  bool has_remote_ = false;
  // The session's handle at open: what a sync hook running on this thread
  // reports for.
  std::uint64_t session_handle_ = 0;

  // The `keep_last` with which a sync ends an abandoned collection; none
  // when the Remote cannot tell a live collector from a dead one (or there
  // is no Remote), and the sync then defers to every cleaning tenure.
  std::optional<std::uint64_t> abandoned_collection_keep_last_;
  // The Remote the database was opened over; released at close. Declared
  // before the session, which must close before the exchange it uses.
  RemoteReference remote_;

  // Empty once closed. Status reads it without the operation lock, so it
  // is replaced only under the exclusive `runtime_mutex_`.
  std::unique_ptr<integrator::Session> session_;
  // The session once closed, kept with its driver slot for as long as the
  // database lives, so that a close may reach the slot without a lock.
  std::unique_ptr<integrator::Session> closed_session_;
  // The session's driver slot, for the whole life of the database.
  integrator::AutoSyncDriverSlot* driver_slot_;
  // The session at open, for DuckDB queries, which run only while it is open.
  integrator::Session* analytical_session_;
  std::unique_ptr<ClientSqlOwner<integrator::Session>> owner_;
  OwnerOperations operations_;
  // Connections of the session, used only under the shared `runtime_mutex_`
  // (so the close waits for them); declared after the session, so that they
  // go first when the database is dropped.
  ReadConnections readers_;
  // Set while a close is under way: reads beside writes are declined, and
  // so do not keep the close from its exclusive `runtime_mutex_`.
  std::atomic<bool> closing_{false};
  // Held by a sync or resolution from its start to its end, the bucket I/O
  // included, and by the close: two of them never overlap, and the session
  // is never closed under one. Taken before the operation lock, which a
  // sync holds for its local steps alone.
  std::mutex sync_turn_;
  mutable std::shared_mutex runtime_mutex_;
  std::optional<DatabaseStatus> last_status_;
};

}  // namespace tessoradb::app
