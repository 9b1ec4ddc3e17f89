#include "app/sdk/database.hpp"

#include <cctype>
#include <mutex>

#include "app/integrator/auto_sync_control.hpp"
#include "app/sdk/client_identity.hpp"
#include "app/sdk/connection.hpp"
#include "app/sdk/error_translation.hpp"
#include "app/sdk/runtime_options.hpp"
#include "app/sdk/sdk_errors.hpp"
#include "app/sdk/statement_lexer.hpp"
#include "app/sdk/sync_hook_observer.hpp"

namespace tessoradb::app {
namespace {

// A statement led by SELECT, WITH or VALUES: what may be read on a
// connection other than the primary one, SQLite's verdict still deciding.
bool reads_as_query(std::string_view sql) noexcept {
  const StatementHead head(sql);
  return head.is("select") || head.is("with") || head.is("values");
}

std::string lower_case(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lowered;
}

}  // namespace

Database::Database(std::unique_ptr<integrator::Session> session, const OpenOptions& options,
                   RemoteReference remote)
    : connection_(options.connection),
      has_remote_(remote != nullptr),
      session_handle_(session->handle),
      remote_(std::move(remote)),
      session_(std::move(session)),
      driver_slot_(&session_->auto_sync_driver),
      analytical_session_(session_.get()),
      owner_(std::make_unique<ClientSqlOwner<integrator::Session>>(*session_)),
      operations_(*owner_, session_handle_, options.connection.timeout_ms, errors::database_closed,
                  has_remote_),
      readers_([this] { return open_read_connection(); }) {
  if (options.analytical_engine) {
    analytical_engine_ = AnalyticalEnginePath::create(*options.analytical_engine);
  }
  // The first read connection opens with the database, so that no caller's
  // first read waits for it. A branch without pages has not been set up,
  // though: the first connection to attach makes its setup commit, which
  // belongs to the host's first statement (reported and synchronised as
  // its), not to the open; such a database opens its first reader on its
  // first read, as it opens later ones.
  if (operations_.reads_elsewhere()) {
    auto branch = session_->branch_status();
    if (branch && branch->piece_count != 0) readers_.open_idle();
  }
}

Database::~Database() = default;

Result<std::unique_ptr<Database>> Database::open(const std::filesystem::path& path) {
  return open_with_options(path, OpenOptions());
}

Result<std::unique_ptr<Database>> Database::open_with_options(const std::filesystem::path& path,
                                                              const OpenOptions& options) {
  return open_session(path, options, nullptr);
}

Result<std::unique_ptr<Database>> Database::open_with_remote_and_options(
    const std::filesystem::path& path, const Remote& remote, const OpenOptions& options) {
  if (path.empty()) return std::unexpected(errors::database_path_empty());
  if (auto valid = options.validate(); !valid) return std::unexpected(std::move(valid.error()));
  auto reference = remote.shared_runtime();
  if (!reference) return std::unexpected(std::move(reference.error()));
  auto database = open_session(path, options, std::move(*reference));
  if (database && remote.tells_live_collectors()) {
    (*database)->abandoned_collection_keep_last_ = remote.recovery_keep_last();
  }
  return database;
}

Result<std::unique_ptr<Database>> Database::open_session(const std::filesystem::path& path,
                                                         const OpenOptions& options,
                                                         RemoteReference remote) {
  if (path.empty()) return std::unexpected(errors::database_path_empty());
  if (auto clean = refuse_nul_in_path(path.native(), "database path"); !clean) {
    return std::unexpected(std::move(clean.error()));
  }
  if (auto valid = options.validate(); !valid) return std::unexpected(std::move(valid.error()));
  std::optional<std::string_view> explicit_id;
  if (options.client_id) explicit_id = *options.client_id;
  auto identity = client_id(path, explicit_id);
  if (!identity) return std::unexpected(std::move(identity.error()));
  const bool has_remote = remote != nullptr;
  integrator::SessionOptions session_options = runtime_options(options, has_remote);
  session_options.observer = runtime_observer(options, has_remote);
  auto session = has_remote ? integrator::Session::open_sparse_selected(
                                  path, *identity, std::nullopt, session_options, *remote)
                            : integrator::Session::open(path, *identity, session_options);
  if (!session) return std::unexpected(translate(std::move(session.error())));
  return std::unique_ptr<Database>(new Database(std::move(*session), options, std::move(remote)));
}

QuerySettings Database::query_settings(QueryEngine engine) {
  return QuerySettings{connection_.maximum_rows, engine, analytical_session_, &analytical_engine_};
}

Result<ExecuteResult> Database::execute(std::string_view sql,
                                        const integrator::Bindings& bindings) {
  return operations_.execute(sql, bindings);
}

Result<Rows> Database::query(std::string_view sql, const integrator::Bindings& bindings) {
  return query_with_engine(sql, bindings, QueryEngine::Sqlite);
}

Result<Rows> Database::query_with_engine(std::string_view sql, const integrator::Bindings& bindings,
                                         QueryEngine engine) {
  if (auto beside = query_beside_writes(sql, bindings, engine)) return std::move(*beside);
  return operations_.query(sql, bindings, query_settings(engine));
}

std::optional<Rows> Database::query_beside_writes(std::string_view sql,
                                                  const integrator::Bindings& bindings,
                                                  QueryEngine engine) {
  using Declined = std::optional<Rows>;
  // Anything else may depend on the primary connection's own state, or is
  // refused there with the texts callers know.
  if (engine != QueryEngine::Sqlite || !reads_as_query(sql)) return Declined();
  if (!operations_.reads_elsewhere() || closing_.load(std::memory_order_acquire) ||
      !operations_.refuse_own_sync_hook()) {
    return Declined();
  }
  std::shared_lock runtime(runtime_mutex_);
  if (!session_) return Declined();
  auto reader = readers_.take();
  // Opening one more connection waits for a sync's step or a lease under
  // way, as a read on the primary connection would; one that cannot open
  // at all leaves the read to the primary connection.
  if (!reader) return Declined();
  auto rows = app::query(reader->owner(), sql, bindings, query_settings(engine));
  // A failure is answered by the primary path: something to wait for (a
  // lease, a busy database) is waited for there as it always was, and a
  // statement it refuses is refused with the texts it always had (another
  // connection words some failures differently, such as a statement it
  // prepared before another connection dropped its table).
  if (!rows) return Declined();
  return Declined(std::move(*rows));
}

Result<std::unique_ptr<integrator::Connection>> Database::open_read_connection() {
  auto client = session_->connect_with_options(runtime_connect_options(connection_, has_remote_));
  if (!client) return std::unexpected(translate(std::move(client.error())));
  // The primary connection's busy timeout, as its first operation applies it.
  if (auto applied = (*client)->initialize_busy_timeout(connection_.timeout_ms); !applied) {
    return std::unexpected(translate(std::move(applied.error())));
  }
  return std::move(*client);
}

Result<StatementInfo> Database::application_statement_info(std::string_view sql) {
  return operations_.statement_info(sql);
}

Result<bool> Database::application_statement_kind(std::string_view sql) {
  return operations_.statement_kind(sql);
}

Result<StatementMetadata> Database::application_statement_metadata(std::string_view sql) {
  return operations_.statement_metadata(sql);
}

Result<StatementAdmission> Database::application_statement_admission(std::string_view sql) {
  return operations_.statement_admission(sql);
}

Result<std::unique_ptr<Connection>> Database::connect() {
  return connect_with_options(ConnectionOptions());
}

Result<std::unique_ptr<Connection>> Database::connect_with_options(
    const ConnectionOptions& options) {
  if (auto valid = options.validate(); !valid) return std::unexpected(std::move(valid.error()));
  if (auto refused = operations_.refuse_own_sync_hook(); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  // Not under the operation lock: opening a connection does not wait for the
  // database's operations, only for its close.
  std::shared_lock runtime(runtime_mutex_);
  if (!session_) return std::unexpected(errors::database_closed());
  auto client = session_->connect_with_options(runtime_connect_options(options, has_remote_));
  if (!client) return std::unexpected(translate(std::move(client.error())));
  return std::unique_ptr<Connection>(
      new Connection(std::move(*client), *session_, analytical_engine_, options, has_remote_));
}

Result<DatabaseStatus> Database::read_status() {
  DatabaseStatus status;
  if (!session_) {
    status.state = "closed";
    status.closed = true;
    if (last_status_) {
      status.pending_commit_count = last_status_->pending_commit_count;
      status.resident_piece_bytes = last_status_->resident_piece_bytes;
      status.local_budget_bytes = last_status_->local_budget_bytes;
      status.base_revision = last_status_->base_revision;
      status.conflict_revision = last_status_->conflict_revision;
    }
    return status;
  }
  auto sync = integrator::sync_status(session_->runtime_api(), session_->handle);
  if (!sync) return std::unexpected(translate(std::move(sync.error())));
  auto branch = session_->branch_status();
  if (!branch) return std::unexpected(translate(std::move(branch.error())));
  // The read connections are the database's own business, not the host's.
  auto connections = readers_.count_besides([this]() -> Result<std::uint64_t> {
    auto counted = session_->connection_count();
    if (!counted) return std::unexpected(translate(std::move(counted.error())));
    return *counted;
  });
  if (!connections) return std::unexpected(std::move(connections.error()));
  status.state = lower_case(integrator::sync_state_name(sync->state));
  status.remaining_delay_ms = sync->remaining_delay_ms;
  status.pending_commit_count = branch->pending_commit_count;
  status.resident_piece_bytes = branch->resident_piece_bytes;
  status.local_budget_bytes = branch->local_budget_bytes;
  status.connection_count = *connections;
  status.base_revision = branch->base_revision;
  status.conflict_revision = sync->conflict_revision;
  return status;
}

Result<DatabaseStatus> Database::status() {
  if (auto refused = operations_.refuse_own_sync_hook(); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  std::shared_lock runtime(runtime_mutex_);
  return read_status();
}

Result<void> Database::begin_close() {
  if (auto refused = operations_.refuse_own_sync_hook(); !refused) return refused;
  auto stopped = driver_slot_->stop_for_close();
  if (stopped) return {};
  abandon_close();
  return std::unexpected(translate(std::move(stopped.error())));
}

void Database::abandon_close() noexcept {
  // A driver that cannot start now is left for the next wake to start.
  try {
    static_cast<void>(driver_slot_->reopen(session_handle_));
  } catch (...) {
  }
}

Result<void> Database::close() {
  if (auto begun = begin_close(); !begun) return begun;
  auto closed = close_session();
  if (!closed) abandon_close();
  return closed;
}

Result<void> Database::close_session() {
  // Waits for a sync or resolution under way, which uses the session and
  // the Remote without the operation lock while it talks to the bucket.
  const std::lock_guard turn(sync_turn_);
  auto guard = operations_.lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  if (!session_) return {};
  if (auto settled = operations_.settle(); !settled) return settled;
  // New reads beside writes go to the primary path, which waits for the
  // operation lock held here; those under way are waited for.
  closing_.store(true, std::memory_order_release);
  std::unique_lock runtime(runtime_mutex_);
  auto final_status = read_status();
  if (final_status) {
    last_status_ = std::move(*final_status);
  } else {
    last_status_.reset();
  }
  Result<void> closed = readers_.close_all();
  if (closed) {
    if (auto shut = session_->close(); !shut) {
      closed = std::unexpected(translate(std::move(shut.error())));
    }
  }
  if (!closed) {
    closing_.store(false, std::memory_order_release);
    return closed;
  }
  operations_.mark_closed();
  owner_.reset();
  closed_session_ = std::move(session_);
  // The Remote's borrower count falls with the close, not with the handle.
  remote_.reset();
  return {};
}

Result<void> Database::application_transaction_begin(std::uint32_t mode) {
  return operations_.transaction_begin(mode);
}

Result<Rows> Database::application_transaction_query(std::string_view sql,
                                                     const integrator::Bindings& bindings,
                                                     QueryEngine engine) {
  return operations_.transaction_query(sql, bindings, query_settings(engine));
}

Result<ExecuteResult> Database::application_transaction_execute(
    std::string_view sql, const integrator::Bindings& bindings) {
  return execute(sql, bindings);
}

Result<bool> Database::application_transaction_active() {
  return operations_.transaction_active();
}

Result<void> Database::application_transaction_commit() {
  return operations_.transaction_commit();
}

Result<void> Database::application_transaction_rollback() {
  return operations_.transaction_rollback();
}

Result<void> Database::application_transaction_unsettled() {
  return operations_.transaction_unsettled();
}

}  // namespace tessoradb::app
