/*
 * Carries an application's statements, transactions, checkpoints and status requests to one client
 * connection. Statement and transaction calls are forwarded to `operations_`, whose results and
 * errors go back unchanged; checkpoint, status and close also call `client_` directly and pass its
 * errors through `translate`. Closing is recorded twice: in `operations_`, and in `closed_`, which
 * `status()` reads under `closing_` without taking the operations lock.
 */
#include "app/sdk/connection.hpp"

#include <mutex>

#include "app/sdk/error_translation.hpp"
#include "app/sdk/sdk_errors.hpp"

namespace tessoradb::app {

// `owner_` is built from `*client_`, and `operations_` from `owner_`. Members are initialised in
// declaration order, so the class must declare them in that order.
Connection::Connection(std::unique_ptr<integrator::Connection> client, integrator::Session& session,
                       const std::optional<AnalyticalEnginePath>& analytical_engine,
                       const ConnectionOptions& options, bool has_remote)
    : client_(std::move(client)),
      owner_(*client_),
      session_(session),
      analytical_engine_(analytical_engine),
      options_(options),
      operations_(owner_, session.handle, options.timeout_ms, errors::connection_closed,
                  has_remote) {}

Connection::~Connection() = default;

QuerySettings Connection::query_settings(QueryEngine engine) const {
  // The settings hold addresses, not copies, so they must not outlive the session or the engine
  // path. The engine pointer is never null; with no engine named, it points to an empty optional.
  return QuerySettings{options_.maximum_rows, engine, &session_, &analytical_engine_};
}

Result<ExecuteResult> Connection::execute(std::string_view sql,
                                          const integrator::Bindings& bindings) {
  return operations_.execute(sql, bindings);
}

Result<Rows> Connection::query(std::string_view sql, const integrator::Bindings& bindings) {
  return query_with_engine(sql, bindings, QueryEngine::Sqlite);
}

Result<Rows> Connection::query_with_engine(std::string_view sql,
                                           const integrator::Bindings& bindings,
                                           QueryEngine engine) {
  return operations_.query(sql, bindings, query_settings(engine));
}

Result<StatementInfo> Connection::application_statement_info(std::string_view sql) {
  return operations_.statement_info(sql);
}

Result<bool> Connection::application_statement_kind(std::string_view sql) {
  return operations_.statement_kind(sql);
}

Result<StatementMetadata> Connection::application_statement_metadata(std::string_view sql) {
  return operations_.statement_metadata(sql);
}

Result<StatementAdmission> Connection::application_statement_admission(std::string_view sql) {
  return operations_.statement_admission(sql);
}

Result<integrator::CheckpointResult> Connection::checkpoint() {
  // Held until return, so the client's checkpoint runs within the operation.
  auto operation = operations_.begin_operation();
  if (!operation) return std::unexpected(std::move(operation.error()));
  auto result = client_->checkpoint();
  if (!result) return std::unexpected(translate(std::move(result.error())));
  return *result;
}

Result<ConnectionStatus> Connection::status() {
  if (auto refused = operations_.refuse_own_sync_hook(); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  // Shared, so status calls can overlap one another, while `close()` cannot close the client
  // between the check of `closed_` and the last client call below.
  std::shared_lock closing(closing_);
  ConnectionStatus status;
  if (closed_.load(std::memory_order_acquire)) {
    // A closed connection is a successful answer, not an error; the other fields keep their
    // defaults and the client is not touched.
    status.closed = true;
    return status;
  }
  if (operations_.unsettled()) {
    // An unsettled transaction counts as open without asking the client.
    status.in_transaction = true;
  } else {
    auto inside = client_->in_transaction();
    if (!inside) return std::unexpected(translate(std::move(inside.error())));
    status.in_transaction = *inside;
  }
  auto checkpoint = client_->checkpoint_status();
  if (!checkpoint) return std::unexpected(translate(std::move(checkpoint.error())));
  status.checkpoint = std::move(*checkpoint);
  auto prefetch = client_->prefetch_status();
  if (!prefetch) return std::unexpected(translate(std::move(prefetch.error())));
  status.prefetch = std::move(*prefetch);
  return status;
}

Result<void> Connection::close() {
  auto guard = operations_.lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  // Closing again succeeds and does nothing.
  if (operations_.closed()) return {};
  // Settling comes before `closing_` is taken, so status calls are not held up by it. A failure
  // here leaves the connection open.
  if (auto settled = operations_.settle(); !settled) return settled;
  std::unique_lock closing(closing_);
  if (auto closed = client_->close(); !closed) {
    return std::unexpected(translate(std::move(closed.error())));
  }
  // Reached only once the client has closed; after a failed close neither record is set, so a
  // later call tries again.
  operations_.mark_closed();
  closed_.store(true, std::memory_order_release);
  return {};
}

Result<void> Connection::application_transaction_begin(std::uint32_t mode) {
  return operations_.transaction_begin(mode);
}

Result<Rows> Connection::application_transaction_query(std::string_view sql,
                                                       const integrator::Bindings& bindings,
                                                       QueryEngine engine) {
  // The row limit and engine settings are those of a query outside a transaction.
  return operations_.transaction_query(sql, bindings, query_settings(engine));
}

Result<ExecuteResult> Connection::application_transaction_execute(
    std::string_view sql, const integrator::Bindings& bindings) {
  // Takes the same path as a plain `execute`; nothing here checks that a transaction is active.
  return execute(sql, bindings);
}

Result<bool> Connection::application_transaction_active() {
  return operations_.transaction_active();
}

Result<void> Connection::application_transaction_commit() {
  return operations_.transaction_commit();
}

Result<void> Connection::application_transaction_rollback() {
  return operations_.transaction_rollback();
}

Result<void> Connection::application_transaction_unsettled() {
  return operations_.transaction_unsettled();
}

}  // namespace tessoradb::app
