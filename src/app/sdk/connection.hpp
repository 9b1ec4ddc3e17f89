// A further SQLite connection of an open database: its own runtime
// connection on the database's session, with its own busy timeout, row
// limit, prefetch and checkpoint policies, operation lock and transaction
// state. It offers the database's SQL model plus a checkpoint and its own
// status, and must be closed before its database.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>

#include "app/integrator/connection.hpp"
#include "app/integrator/session.hpp"
#include "app/integrator/status_records.hpp"
#include "app/sdk/application_options.hpp"
#include "app/sdk/owner_operations.hpp"
#include "app/sdk/queries.hpp"
#include "app/sdk/rows.hpp"
#include "app/sdk/sql_owner.hpp"
#include "app/sdk/statement_admission.hpp"
#include "app/sdk/tessoradb_error.hpp"

namespace tessoradb::app {

class Database;

struct ConnectionStatus {
  bool in_transaction = false;
  std::optional<integrator::CheckpointStatus> checkpoint;
  std::optional<integrator::PrefetchStatus> prefetch;
  bool closed = false;
};

class Connection {
 public:
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Dropping an open connection closes its runtime connection.
  ~Connection();

  Result<ExecuteResult> execute(std::string_view sql,
                                const integrator::Bindings& bindings = integrator::Bindings());
  Result<Rows> query(std::string_view sql,
                     const integrator::Bindings& bindings = integrator::Bindings());
  // DuckDB queries read the database's session, under this connection's
  // own row limit.
  Result<Rows> query_with_engine(std::string_view sql, const integrator::Bindings& bindings,
                                 QueryEngine engine);

  Result<StatementInfo> application_statement_info(std::string_view sql);
  Result<bool> application_statement_kind(std::string_view sql);
  Result<StatementMetadata> application_statement_metadata(std::string_view sql);
  Result<StatementAdmission> application_statement_admission(std::string_view sql);

  // A manual truncating WAL checkpoint.
  Result<integrator::CheckpointResult> checkpoint();

  // Takes no operation lock and settles nothing: while a released
  // transaction handle is unsettled it reports a transaction without asking.
  Result<ConnectionStatus> status();

  // Rolls back a transaction a released handle left behind, then closes the
  // runtime connection. A failure leaves it open; closing twice succeeds.
  Result<void> close();

  // Transactions on this connection; see transactions.hpp.
  Result<void> application_transaction_begin(std::uint32_t mode);
  Result<Rows> application_transaction_query(std::string_view sql,
                                             const integrator::Bindings& bindings,
                                             QueryEngine engine);
  Result<ExecuteResult> application_transaction_execute(std::string_view sql,
                                                        const integrator::Bindings& bindings);
  Result<bool> application_transaction_active();
  Result<void> application_transaction_commit();
  Result<void> application_transaction_rollback();
  Result<void> application_transaction_unsettled();

 private:
  friend class Database;

  Connection(std::unique_ptr<integrator::Connection> client, integrator::Session& session,
             const std::optional<AnalyticalEnginePath>& analytical_engine,
             const ConnectionOptions& options, bool has_remote);

  QuerySettings query_settings(QueryEngine engine) const;

  std::unique_ptr<integrator::Connection> client_;
  ClientSqlOwner<integrator::Connection> owner_;
  integrator::Session& session_;
  const std::optional<AnalyticalEnginePath>& analytical_engine_;
  ConnectionOptions options_;
  OwnerOperations operations_;
  // Set only under the exclusive `closing_`, which status shares.
  std::atomic<bool> closed_{false};
  mutable std::shared_mutex closing_;
};

}  // namespace tessoradb::app
