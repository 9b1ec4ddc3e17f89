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

#include "app/integrator/bucket_storage_call_scope.hpp"
#include "app/integrator/client_error.hpp"
#include "app/integrator/runtime_api.hpp"
#include "app/integrator/session_options.hpp"
#include "app/integrator/sql_methods.hpp"
#include "app/integrator/status_records.hpp"

namespace tessoradb::app::integrator {

class Connection;
class DuckDbAnalyticalRuntime;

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

  // One more connection; it must be closed before the session. The default
  // checkpoint policy applies on a WAL session not pinned to a revision.
  Result<std::unique_ptr<Connection>> connect();
  Result<std::unique_ptr<Connection>> connect_with_options(const ConnectOptions& options);

  // A DuckDB analytical runtime over the session, from the shared library at
  // `library` with `reader_count` readers; `flags` bit 0 admits read-only
  // statements only. The runtime checks the count and the flags.
  Result<std::unique_ptr<DuckDbAnalyticalRuntime>> open_duckdb(
      const std::filesystem::path& library, std::uint32_t reader_count, std::uint8_t flags);

  // Closes and releases the runtime session. Closing a closed session succeeds without a call. A failure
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
  EngineProfile engine_profile = EngineProfile::WalExclusiveV1;
  // Opened at one exact revision of a remote: read-only.
  bool exact_revision = false;
  const RuntimeApi* api = nullptr;

 private:
  friend class SqlMethods<Session>;
  friend class Connection;

  Session(std::uint64_t handle, EngineProfile profile, const RuntimeApi& runtime) noexcept;

  static const SqlExports& sql_exports() noexcept;
  Result<CallAdmission> admit(CallScope scope) const;
  // Runs after every call that may have committed a local transaction, once
  // its result is decoded; it never turns the committed call into an error.
  void after_write() noexcept;
};

}  // namespace tessoradb::app::integrator
