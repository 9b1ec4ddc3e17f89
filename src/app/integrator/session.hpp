// The client's handle on one runtime-interface session: one open database
// with its local branch. It opens (locally, or over a remote), runs SQL on
// its primary connection, reports its status, opens further connections and
// closes. A session is used by one caller at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "app/integrator/auto_sync_control.hpp"
#include "app/integrator/bucket_storage_call_scope.hpp"
#include "app/integrator/client_error.hpp"
#include "app/integrator/exchange.hpp"
#include "app/integrator/rebase_details.hpp"
#include "app/integrator/runtime_api.hpp"
#include "app/integrator/session_options.hpp"
#include "app/integrator/sql_methods.hpp"
#include "app/integrator/status_records.hpp"
#include "app/integrator/sync_digest.hpp"
#include "app/integrator/sync_objects.hpp"
#include "app/integrator/sync_operation.hpp"
#include "app/integrator/sync_status.hpp"
#include "app/integrator/transfer_policies.hpp"

namespace tessoradb::app::integrator {

class Connection;
class DuckDbAnalyticalRuntime;
class Exchange;

// What a session reports of itself at once.
struct SessionStatus {
  SyncStatus sync;
  BranchStatus branch;
  std::uint64_t connection_count = 0;
  bool open = false;
  bool exact_revision = false;
  bool closed = false;
};

class Session : public SqlMethods<Session> {
 public:
  // A local session at `root`. Checks the layout contract first, then the
  // options, before the runtime is called; on failure nothing is left open.
  static Result<std::unique_ptr<Session>> open(const std::filesystem::path& root,
                                               std::string_view client_identity,
                                               const SessionOptions& options);
  // The same over another runtime table (tests stand in for the runtime).
  static Result<std::unique_ptr<Session>> open(const std::filesystem::path& root,
                                               std::string_view client_identity,
                                               const SessionOptions& options,
                                               const RuntimeApi& api);

  // A sparse session over `exchange`'s remote: pinned to `revision` when
  // one is given (read-only), else following the remote head. It shares the
  // exchange's call scope and must be closed before the exchange.
  static Result<std::unique_ptr<Session>> open_sparse_selected(
      const std::filesystem::path& root, std::string_view client_identity,
      const std::optional<Digest>& revision, const SessionOptions& options,
      const Exchange& exchange);

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Closes the session as close() does and discards the outcome.
  ~Session();

  // The handle, or the closed-session refusal.
  Result<std::uint64_t> require_open() const;

  Result<BranchStatus> branch_status();
  Result<SessionStatusFlags> session_status();
  // Open connections of the session, its primary one included once opened.
  Result<std::uint64_t> connection_count();
  // Removes the branch's quarantine records; the number removed.
  Result<std::uint64_t> clear_quarantines();
  // Branch, session and sync status and the connection count, read in that
  // order; the first failure is returned.
  Result<SessionStatus> status();

  // Automatic sync: installs `policy` and starts, wakes or stops the driver
  // to match; reads the scheduler; drives it by hand (inside the call scope).
  Result<SyncStatus> set_sync_policy(const SyncPolicy& policy);
  // The same, leaving a stop of the driver to the caller's
  // `auto_sync_driver.finish_stop` (see `integrator::install_sync_policy`).
  Result<InstalledSyncPolicy> install_sync_policy(const SyncPolicy& policy);
  Result<SyncStatus> sync_status();
  Result<SyncStatus> drive_sync(std::uint64_t elapsed_ms);
  // Driver control; without a driver each succeeds without a call.
  Result<void> wake_automatic_sync();
  Result<void> pause_automatic_sync();
  Result<void> resume_automatic_sync();
  Result<void> start_auto_sync_driver();
  Result<void> stop_auto_sync_driver();

  // Stepwise sync (session_sync.cpp): freezes the oldest `prefix_count`
  // pending commits (all when absent), none when nothing awaits
  // publication.
  Result<std::optional<PreparedSync>> prepare_sync(std::optional<std::uint64_t> prefix_count);
  // Applies a publication of this session: true when applied, false when
  // the branch already rested on it. The outcome keeps its token.
  Result<bool> apply_sync(const PublicationOutcome& outcome);
  // Stages the winner of a lost publication, given its prepared sync.
  Result<PreparedRebase> prepare_rebase(const PreparedSync& prepared,
                                        const PublicationOutcome& conflict,
                                        const Exchange& exchange);
  // Stages the remote's retained head.
  Result<PreparedRebase> prepare_resync(const Exchange& exchange);
  // Installs a prepared rebase and replays the local transactions; the
  // rebase keeps its token.
  Result<RebaseResult> apply_rebase(const PreparedRebase& rebase);
  // Prepare, apply and release in one go.
  Result<RebaseResult> rebase(const PreparedSync& prepared, const PublicationOutcome& conflict,
                              const Exchange& exchange);
  Result<RebaseResult> resync(const Exchange& exchange);
  // A rebase an earlier process left staged; none when there is none.
  Result<std::optional<PreparedRebase>> recover_prepared_rebase();
  // An asynchronous sync of the oldest `prefix_count` pending commits.
  Result<SyncOperation> start_sync(std::optional<std::uint64_t> prefix_count);

  // One more connection; it must be closed before the session. The default
  // checkpoint policy applies on a WAL session not pinned to a revision.
  Result<std::unique_ptr<Connection>> connect();
  Result<std::unique_ptr<Connection>> connect_with_options(const ConnectOptions& options);

  // A DuckDB analytical runtime over the session, from the shared library at
  // `library` with `reader_count` readers; `flags` bit 0 admits read-only
  // statements only. The runtime checks the count and the flags.
  Result<std::unique_ptr<DuckDbAnalyticalRuntime>> open_duckdb(const std::filesystem::path& library,
                                                               std::uint32_t reader_count,
                                                               std::uint8_t flags);

  // Stops the automatic-sync driver, then closes and releases the runtime
  // session. Closing a closed session succeeds without a call. A failure
  // leaves the handle set so that close can be retried; the runtime refuses
  // the release while connections of the session are still open.
  Result<void> close();

  const RuntimeApi& runtime_api() const noexcept { return *api; }

  // Enters the session's bucket-storage call scope for one call; nothing to
  // hold when the session has none.
  Result<std::optional<BucketStorageCallGuard>> enter_call_scope() const;

  // Runtime session handle; 0 once closed.
  std::uint64_t handle = 0;
  // Present only when the session was opened over an exchange that has one;
  // shared with that exchange and with every connection of the session.
  std::shared_ptr<BucketStorageCallScope> call_scope;
  // The session's automatic-sync driver and the observer it reports to.
  AutoSyncDriverSlot auto_sync_driver;
  EngineProfile engine_profile = EngineProfile::WalExclusiveV1;
  // Opened at one exact revision of a remote: read-only.
  bool exact_revision = false;
  const RuntimeApi* api = nullptr;

 private:
  friend class SqlMethods<Session>;
  friend class Connection;

  Session(std::uint64_t handle, EngineProfile profile, const RuntimeApi& runtime,
          std::optional<AutoSyncObserver> observer);

  // Takes over the handle an open call returned (0 refused) and installs the
  // options' sync policy.
  static Result<std::unique_ptr<Session>> adopt_opened(
      std::uint64_t opened, const SessionOptions& options, const RuntimeApi& api,
      std::shared_ptr<BucketStorageCallScope> scope, bool pinned);

  static const SqlExports& sql_exports() noexcept;
  Result<CallAdmission> admit(CallScope scope) const;
  // Wakes the automatic-sync driver after every call that may have committed
  // a local transaction, once its result is decoded. A wake that fails never
  // turns the committed call into an error (a host that retried would write
  // twice); the driver slot replaces a driver whose worker ended.
  void after_write() noexcept;
};

}  // namespace tessoradb::app::integrator
