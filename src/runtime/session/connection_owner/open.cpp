// Opening SQLite through the connection's registered VFS, and what runs on
// every new SQLite connection: busy timeout, initializer, recorded settings.
#include <utility>

#include "runtime/branch/branch_catalogue.hpp"
#include "runtime/session/analytical_errors.hpp"
#include "runtime/session/connection_owner/analytical_reader.hpp"
#include "runtime/session/connection_owner/sqlite_session_state.hpp"
#include "runtime/session/session_errors.hpp"

namespace tessoradb::runtime {
namespace {

// The connection an initializer works on: the attaching connection, its
// statements captured like any other.
class SessionInitializerConnection final : public InitializerConnection {
 public:
  SessionInitializerConnection(SqliteConnection& connection, SqliteCaptureVfs* vfs)
      : connection_(connection), vfs_(vfs) {}

  Result<SqliteRows> execute(std::string_view sql, const SqliteBindings& bindings) override {
    return execute_by_form(connection_, vfs_, sql, bindings);
  }
  Result<void> set_authorizer(SqliteAuthorizer authorizer) override {
    return connection_.set_authorizer(std::move(authorizer));
  }
  Result<void> set_commit_hook(SqliteCommitHook hook) override {
    return connection_.set_commit_hook(std::move(hook));
  }
  Result<void> set_rollback_hook(SqliteRollbackHook hook) override {
    return connection_.set_rollback_hook(std::move(hook));
  }

 private:
  SqliteConnection& connection_;
  SqliteCaptureVfs* vfs_;
};

}  // namespace

Result<SqliteConnection> SqliteSessionState::open_sqlite(const SqliteConfig& config, bool wal) {
  SqliteCaptureVfs* vfs = storage_.capture_vfs();
  if (!vfs) return std::unexpected(analytical_errors::no_capture_profile());
  vfs->clear_error();
  auto opened = SqliteConnection::open_with_access(config, wal, exact_revision_ || read_only_);
  // SQLite saw only an I/O error; the VFS knows what failed. A connection
  // opened despite it is dropped here, which closes it.
  if (auto recorded = vfs->take_error()) return std::unexpected(std::move(*recorded));
  // An analytical reader reads its share of whole tables, again for every
  // query: a cache that holds that share spares the store reads (and page
  // copies) of every query after the first since the last commit.
  // Its scans select their rows through the row function, which hands them
  // over from inside SQLite's loop.
  if (opened && read_only_) {
    if (auto cached = opened->set_page_cache_kib(kAnalyticalReaderCacheKib); !cached) {
      return std::unexpected(std::move(cached.error()));
    }
    if (auto enabled = opened->enable_row_function(); !enabled) {
      return std::unexpected(std::move(enabled.error()));
    }
  }
  return opened;
}

Result<void> SqliteSessionState::open_captured_connection() {
  std::vector<std::string> settings = settings_;
  auto opened = open_captured_connection_under(std::move(settings));
  if (opened) settings_current_ = true;
  return opened;
}

Result<void> SqliteSessionState::open_captured_connection_under(std::vector<std::string> settings) {
  if (connection_) {
    return fail(ErrorKind::InternalFailure, "replacement SQLite connection is already present");
  }
  settings_current_ = false;
  if (!config_) {
    return fail(ErrorKind::InternalFailure, "captured attachment lost its SQLite configuration");
  }
  auto name = storage_.vfs_name();
  if (!name) return std::unexpected(std::move(name.error()));
  if (!*name)
    return std::unexpected(session::lost_registered_vfs());
  auto profile = branch_catalogue::engine_profile(branch());
  if (!profile) return std::unexpected(std::move(profile.error()));

  attachment_ = Failed{};
  busy_timeout_applied_ = false;
  auto opened = open_sqlite(SqliteConfig{config_->path, std::move(**name)},
                            *profile == SqliteEngineProfile::WalExclusiveV1);
  if (!opened) return std::unexpected(std::move(opened.error()));
  connection_.emplace(std::move(*opened));
  attachment_ = Attached{};

  Result<void> prepared = apply_owned_busy_timeout();
  if (prepared) prepared = run_initializer();
  if (prepared) prepared = apply_connection_settings(settings);
  if (!prepared) (void)close_connection_only();
  return prepared;
}

Result<void> SqliteSessionState::apply_owned_busy_timeout() {
  if (busy_timeout_applied_ || !owned_busy_timeout_) return {};
  if (!connection_) {
    return fail(ErrorKind::InternalFailure, "owned busy timeout requires attached SQLite");
  }
  if (auto set = connection_->set_busy_timeout(*owned_busy_timeout_); !set) return set;
  busy_timeout_applied_ = true;
  return {};
}

Result<void> SqliteSessionState::apply_connection_settings(std::span<const std::string> settings) {
  if (settings.empty()) return {};
  auto connection = require_connection();
  if (!connection) return std::unexpected(std::move(connection.error()));
  if (auto begun = (*connection)->begin_initializer(); !begun) return begun;
  Result<void> applied;
  for (const std::string& setting : settings) {
    auto ran = execute_by_form(**connection, storage_.capture_vfs(), setting, SqliteBindings());
    if (!ran) {
      applied = std::unexpected(std::move(ran.error()));
      break;
    }
  }
  (*connection)->end_initializer();
  return applied;
}

Result<void> SqliteSessionState::run_initializer() {
  // The slot stays empty while the initializer runs.
  std::shared_ptr<ConnectionInitializer> initializer = std::move(initializer_);
  if (!initializer) return {};
  if (!connection_) {
    initializer_ = std::move(initializer);
    return std::unexpected(session::not_attached());
  }
  if (auto begun = connection_->begin_initializer(); !begun) {
    initializer_ = std::move(initializer);
    return begun;
  }
  SessionInitializerConnection handed(*connection_, storage_.capture_vfs());
  Result<void> ran = initializer->initialize(handed);

  Result<bool> in_transaction = connection_->in_transaction();
  bool left_open = in_transaction && *in_transaction;
  if (in_transaction && !left_open) left_open = storage_.capture_active();
  Result<void> rolled_back;
  if (left_open) rolled_back = rollback_active_connection(*connection_, storage_.capture_vfs());
  connection_->end_initializer();
  initializer_ = std::move(initializer);

  if (!ran) return ran;
  if (!in_transaction) return std::unexpected(std::move(in_transaction.error()));
  if (!rolled_back) return rolled_back;
  if (left_open) {
    return fail(ErrorKind::ContractViolation,
                "connection initializer must leave SQLite in autocommit mode");
  }
  return {};
}

}  // namespace tessoradb::runtime
