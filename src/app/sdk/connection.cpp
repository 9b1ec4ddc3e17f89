#include "app/sdk/connection.hpp"

#include <mutex>

#include "app/sdk/error_translation.hpp"
#include "app/sdk/sdk_errors.hpp"
#include "app/sdk/transactions.hpp"

namespace tessoradb::app {

Connection::Connection(std::unique_ptr<integrator::Connection> client,
                       integrator::Session& session,
                       const std::optional<AnalyticalEnginePath>& analytical_engine,
                       const ConnectionOptions& options)
    : client_(std::move(client)),
      owner_(*client_),
      session_(session),
      session_handle_(session.handle),
      analytical_engine_(analytical_engine),
      options_(options),
      pending_timeout_(options.timeout_ms) {}

Connection::~Connection() = default;

Result<AdmittedOperation> Connection::begin_operation() {
  if (auto refused = refuse_inside_own_sync_hook(session_handle_); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  auto guard = lock_operation(operation_lock_);
  if (!guard) return std::unexpected(std::move(guard.error()));
  if (closed_.load(std::memory_order_acquire)) {
    return std::unexpected(errors::connection_closed());
  }
  if (auto settled = settle_owner(owner_, unsettled_); !settled) {
    return std::unexpected(std::move(settled.error()));
  }
  if (auto configured = configure_pending_timeout(owner_, pending_timeout_); !configured) {
    return std::unexpected(std::move(configured.error()));
  }
  return AdmittedOperation{std::move(*guard), owner_};
}

QuerySettings Connection::query_settings(QueryEngine engine) const {
  return QuerySettings{options_.maximum_rows, engine, &session_, &analytical_engine_};
}

Result<ExecuteResult> Connection::execute(std::string_view sql,
                                          const integrator::Bindings& bindings) {
  auto operation = begin_operation();
  if (!operation) return std::unexpected(std::move(operation.error()));
  return app::execute(operation->owner, sql, bindings);
}

Result<Rows> Connection::query(std::string_view sql, const integrator::Bindings& bindings) {
  return query_with_engine(sql, bindings, QueryEngine::Sqlite);
}

Result<Rows> Connection::query_with_engine(std::string_view sql,
                                           const integrator::Bindings& bindings,
                                           QueryEngine engine) {
  auto operation = begin_operation();
  if (!operation) return std::unexpected(std::move(operation.error()));
  return app::query(operation->owner, sql, bindings, query_settings(engine));
}

Result<StatementInfo> Connection::application_statement_info(std::string_view sql) {
  auto operation = begin_operation();
  if (!operation) return std::unexpected(std::move(operation.error()));
  return statement_info(operation->owner, sql);
}

Result<bool> Connection::application_statement_kind(std::string_view sql) {
  auto operation = begin_operation();
  if (!operation) return std::unexpected(std::move(operation.error()));
  return statement_is_query(operation->owner, sql);
}

Result<StatementMetadata> Connection::application_statement_metadata(std::string_view sql) {
  auto operation = begin_operation();
  if (!operation) return std::unexpected(std::move(operation.error()));
  return statement_metadata(operation->owner, sql);
}

Result<StatementAdmission> Connection::application_statement_admission(std::string_view sql) {
  auto operation = begin_operation();
  if (!operation) return std::unexpected(std::move(operation.error()));
  return statement_admission(operation->owner, sql);
}

Result<integrator::CheckpointResult> Connection::checkpoint() {
  auto operation = begin_operation();
  if (!operation) return std::unexpected(std::move(operation.error()));
  auto result = client_->checkpoint();
  if (!result) return std::unexpected(translate(std::move(result.error())));
  return *result;
}

Result<ConnectionStatus> Connection::status() {
  if (auto refused = refuse_inside_own_sync_hook(session_handle_); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  std::shared_lock closing(closing_);
  ConnectionStatus status;
  if (closed_.load(std::memory_order_acquire)) {
    status.closed = true;
    return status;
  }
  if (unsettled_.load(std::memory_order_acquire)) {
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
  if (auto refused = refuse_inside_own_sync_hook(session_handle_); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  auto guard = lock_operation(operation_lock_);
  if (!guard) return std::unexpected(std::move(guard.error()));
  if (closed_.load(std::memory_order_acquire)) return {};
  if (auto settled = settle_owner(owner_, unsettled_); !settled) return settled;
  std::unique_lock closing(closing_);
  if (auto closed = client_->close(); !closed) {
    return std::unexpected(translate(std::move(closed.error())));
  }
  closed_.store(true, std::memory_order_release);
  return {};
}

Result<void> Connection::application_transaction_begin(std::uint32_t mode) {
  auto operation = begin_operation();
  if (!operation) return std::unexpected(std::move(operation.error()));
  return begin_transaction(operation->owner, mode);
}

Result<Rows> Connection::application_transaction_query(std::string_view sql,
                                                       const integrator::Bindings& bindings,
                                                       QueryEngine engine) {
  auto operation = begin_operation();
  if (!operation) return std::unexpected(std::move(operation.error()));
  // DuckDB reads committed state only: it cannot see this transaction.
  if (engine == QueryEngine::DuckDb) {
    return std::unexpected(errors::analytical_query_in_transaction());
  }
  return app::query(operation->owner, sql, bindings, query_settings(engine));
}

Result<ExecuteResult> Connection::application_transaction_execute(
    std::string_view sql, const integrator::Bindings& bindings) {
  return execute(sql, bindings);
}

Result<bool> Connection::application_transaction_active() {
  if (auto refused = refuse_inside_own_sync_hook(session_handle_); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  auto guard = lock_operation(operation_lock_);
  if (!guard) return std::unexpected(std::move(guard.error()));
  if (unsettled_.load(std::memory_order_acquire)) return true;
  if (closed_.load(std::memory_order_acquire)) {
    return std::unexpected(errors::connection_closed());
  }
  auto inside = owner_.in_transaction_raw();
  if (!inside) return std::unexpected(translate(std::move(inside.error())));
  return *inside;
}

Result<void> Connection::application_transaction_commit() {
  auto operation = begin_operation();
  if (!operation) return std::unexpected(std::move(operation.error()));
  auto committed = client_->execute("COMMIT", integrator::Bindings());
  if (!committed) return std::unexpected(translate(std::move(committed.error())));
  return {};
}

Result<void> Connection::application_transaction_rollback() {
  auto operation = begin_operation();
  if (!operation) return std::unexpected(std::move(operation.error()));
  return rollback_transaction(operation->owner);
}

Result<void> Connection::application_transaction_unsettled() {
  if (auto refused = refuse_inside_own_sync_hook(session_handle_); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  auto guard = lock_operation(operation_lock_);
  if (!guard) return std::unexpected(std::move(guard.error()));
  unsettled_.store(true, std::memory_order_release);
  return {};
}

}  // namespace tessoradb::app
