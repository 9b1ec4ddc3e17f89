#include "interface/duckdb_analytics.hpp"

#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "analytics/loader.hpp"
#include "interface/duckdb_idle_runtimes.hpp"
#include "interface/interface_errors.hpp"
#include "interface/lib/call_boundary.hpp"
#include "interface/lib/resource_tokens.hpp"
#include "interface/sessions.hpp"
#include "runtime/domain/message_format.hpp"
#include "runtime/session/analytical_read_snapshot.hpp"

namespace tessoradb::interface {

using analytics::DuckDbAnalyticalRuntime;
using runtime::ErrorKind;
using runtime::Result;
using runtime::TessoraDbRuntimeError;

namespace {

constexpr std::uint32_t kDuckDbOptionsSize = 32;
constexpr std::uint32_t kRestrictedFlag = 1;

TessoraDbRuntimeError analytics_internal(std::string message) {
  return TessoraDbRuntimeError(ErrorKind::InternalFailure, std::move(message));
}

TessoraDbRuntimeError engine_error(const analytics::DuckDbError& error) {
  return error.to_runtime_error();
}

TessoraDbRuntimeError registry_poisoned() {
  return analytics_internal("DuckDB analytical registry lock is poisoned");
}
TessoraDbRuntimeError lifecycle_poisoned() {
  return analytics_internal("DuckDB analytical lifecycle lock is poisoned");
}
TessoraDbRuntimeError handle_closed() {
  return contract("DuckDB analytical handle is closed");
}
TessoraDbRuntimeError no_runtime() {
  return analytics_internal("open DuckDB analytical handle has no runtime");
}
TessoraDbRuntimeError handle_zero() {
  return contract("DuckDB analytical handle must be nonzero");
}

// One handle. While `closed` is false the runtime is present, except while
// a close holds it out.
struct AbiDuckDb {
  AbiDuckDb(std::uint64_t session_token, std::unique_ptr<DuckDbAnalyticalRuntime> opened,
            std::uint8_t option_flags, std::optional<std::string> identity)
      : session(session_token),
        runtime(std::move(opened)),
        flags(option_flags),
        library_identity(std::move(identity)) {}

  const std::uint64_t session;
  runtime::PoisonableMutex lifecycle;
  // Guarded by `lifecycle`.
  std::unique_ptr<DuckDbAnalyticalRuntime> runtime;
  bool closed = false;
  const std::uint8_t flags;
  // The library's identity path when the runtime may wait idle for the
  // session's next handle once this one closes (restricted runtimes only).
  const std::optional<std::string> library_identity;
};

struct DuckDbRegistry {
  runtime::PoisonableMutex mutex;
  std::map<std::uint64_t, std::shared_ptr<AbiDuckDb>> entries;
};

DuckDbRegistry& duckdb_analytics() {
  // Never destroyed: hosts may call in while the process exits.
  static DuckDbRegistry* const registry = new DuckDbRegistry();
  return *registry;
}

// The registered entry of `handle`; the caller holds the registry's mutex.
Result<std::map<std::uint64_t, std::shared_ptr<AbiDuckDb>>::iterator> find_registered(
    DuckDbRegistry& registry, std::uint64_t handle) {
  auto found = registry.entries.find(handle);
  if (found == registry.entries.end()) {
    return std::unexpected(contract("DuckDB analytical handle is invalid or released"));
  }
  return found;
}

Result<std::shared_ptr<AbiDuckDb>> lookup_duckdb(std::uint64_t handle) {
  if (handle == 0) return std::unexpected(handle_zero());
  DuckDbRegistry& registry = duckdb_analytics();
  auto guard = registry.mutex.lock();
  if (guard.poisoned()) return std::unexpected(registry_poisoned());
  auto found = find_registered(registry, handle);
  if (!found) return std::unexpected(std::move(found.error()));
  return (*found)->second;
}

// The lifecycle mutex held over an open handle with its runtime.
Result<runtime::PoisonableMutex::Guard> lock_open(AbiDuckDb& entry) {
  auto guard = entry.lifecycle.lock();
  if (guard.poisoned()) return std::unexpected(lifecycle_poisoned());
  if (entry.closed) return std::unexpected(handle_closed());
  if (!entry.runtime) return std::unexpected(no_runtime());
  return guard;
}

Result<void> close_entry(AbiDuckDb& entry) {
  auto guard = entry.lifecycle.lock();
  if (guard.poisoned()) return std::unexpected(lifecycle_poisoned());
  if (entry.closed) return {};
  if (!entry.runtime) return std::unexpected(no_runtime());
  std::unique_ptr<DuckDbAnalyticalRuntime> runtime = std::move(entry.runtime);
  if (entry.library_identity) {
    if (auto idle = runtime->require_idle(); !idle) {
      entry.runtime = std::move(runtime);
      return std::unexpected(
          TessoraDbRuntimeError(ErrorKind::ExecutionEngine, idle.error().message()));
    }
    // Kept under the lifecycle lock: a session close that waits for this
    // handle then finds the runtime among the idle ones it lets go.
    duckdb_idle_runtimes::keep(entry.session, *entry.library_identity, runtime);
    if (!runtime) {
      entry.closed = true;
      return {};
    }
  }
  auto closed = runtime->close();
  if (!closed) {
    entry.runtime = std::move(runtime);
    return std::unexpected(
        TessoraDbRuntimeError(ErrorKind::ExecutionEngine, closed.error().message()));
  }
  entry.closed = true;
  guard.unlock();
  // Dropping the runtime lets go of the DuckDB library.
  runtime.reset();
  return {};
}

}  // namespace

Result<DuckDbOptions> parse_duckdb_options(const TessoraDbRuntimeDuckDbOptionsV1& options) {
  if (options.size != kDuckDbOptionsSize) {
    return std::unexpected(contract("DuckDB options have the wrong structure size"));
  }
  if (options.version != 1)
    return std::unexpected(contract("DuckDB options have an unsupported ABI version"));
  if (options.flags > kRestrictedFlag)
    return std::unexpected(contract("DuckDB options contain unknown flags"));
  auto source = read_utf8(options.source_data, options.source_length, "DuckDB source");
  if (!source) return std::unexpected(std::move(source.error()));
  if (source->empty()) return std::unexpected(contract("DuckDB source must not be empty"));
  // The loader reads a NUL-terminated path: "a\0b" would load "a".
  if (source->find('\0') != std::string::npos) {
    return std::unexpected(contract("DuckDB source must not contain an embedded NUL byte"));
  }
  if (options.reader_count == 0 || options.reader_count > analytics::kAnalyticalReaderMaximum) {
    return std::unexpected(contract(runtime::format_message(
        "DuckDB reader count must be between 1 and {}", analytics::kAnalyticalReaderMaximum)));
  }
  return DuckDbOptions{std::move(*source), options.reader_count, options.flags};
}

// A runtime for `options`: one the session's earlier handles left idle, else
// a new one.
Result<std::unique_ptr<DuckDbAnalyticalRuntime>> runtime_for(
    std::uint64_t session, DuckDbOptions& options, const std::optional<std::string>& identity) {
  if (identity) {
    if (auto idle = duckdb_idle_runtimes::take(session, *identity, options.reader_count)) {
      return idle;
    }
    duckdb_idle_runtimes::release_other_libraries(*identity);
  }
  auto opened = DuckDbAnalyticalRuntime::open(std::move(options.source), options.reader_count,
                                              (options.flags & kRestrictedFlag) != 0);
  if (!opened) {
    return std::unexpected(
        TessoraDbRuntimeError(ErrorKind::ExecutionEngine, opened.error().message()));
  }
  return std::move(*opened);
}

Result<std::uint64_t> open_duckdb(std::uint64_t session, DuckDbOptions options) {
  // Only a restricted runtime may serve a later handle: an unrestricted one
  // can have changed DuckDB's own state. A path that does not resolve fails
  // in the open below, as it always did.
  std::optional<std::string> identity;
  if ((options.flags & kRestrictedFlag) != 0) {
    if (auto resolved = analytics::library_identity_path(options.source)) {
      identity = std::move(*resolved);
    }
  }
  // DuckDB first: a bad library is reported whatever the session handle.
  auto opened = runtime_for(session, options, identity);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto entry = lookup_session(session);
  if (!entry) return std::unexpected(std::move(entry.error()));
  // Held until the handle is registered, so the session cannot close in
  // between and leave a handle its close never saw.
  auto held = enter_slot(**entry, SlotWait::Refuse);
  if (!held) return std::unexpected(std::move(held.error()));
  auto token = take_resource_token("DuckDB analytical runtime");
  if (!token) return std::unexpected(std::move(token.error()));
  auto handle = std::make_shared<AbiDuckDb>(
      session, std::move(*opened), static_cast<std::uint8_t>(options.flags & 0xff), identity);
  DuckDbRegistry& registry = duckdb_analytics();
  auto guard = registry.mutex.lock();
  if (guard.poisoned()) return std::unexpected(registry_poisoned());
  if (!registry.entries.try_emplace(*token, std::move(handle)).second) {
    return std::unexpected(analytics_internal("DuckDB analytical handle collision"));
  }
  return *token;
}

Result<analytics::DuckDbQueryResult> query_duckdb(std::uint64_t handle, const std::string& sql,
                                                  const runtime::SqliteBindings& bindings) {
  auto entry = lookup_duckdb(handle);
  if (!entry) return std::unexpected(std::move(entry.error()));
  AbiDuckDb& duckdb = **entry;
  std::uint64_t readers = 0;
  {
    auto guard = lock_open(duckdb);
    if (!guard) return std::unexpected(std::move(guard.error()));
    readers = duckdb.runtime->reader_count();
  }
  // A query of the session's: another thread's lease is waited for as its
  // SQL calls wait.
  auto owner = lookup_session(duckdb.session);
  if (!owner) return std::unexpected(std::move(owner.error()));
  auto snapshot = run_in_slot(**owner, SlotWait::BusyTimeout,
                              [readers](runtime::SqliteSession& session) {
                                return runtime::open_analytical_read_snapshot(session, readers);
                              });
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  auto guard = lock_open(duckdb);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto result =
      duckdb.runtime->query_snapshot_with(std::move(*snapshot), sql, bindings, duckdb.flags != 0);
  if (!result) return std::unexpected(engine_error(result.error()));
  return std::move(*result);
}

Result<std::uint64_t> duckdb_reader_count(std::uint64_t handle) {
  auto entry = lookup_duckdb(handle);
  if (!entry) return std::unexpected(std::move(entry.error()));
  auto guard = lock_open(**entry);
  if (!guard) return std::unexpected(std::move(guard.error()));
  return (*entry)->runtime->reader_count();
}

Result<std::string> duckdb_library_version(std::uint64_t handle) {
  auto entry = lookup_duckdb(handle);
  if (!entry) return std::unexpected(std::move(entry.error()));
  auto guard = lock_open(**entry);
  if (!guard) return std::unexpected(std::move(guard.error()));
  return (*entry)->runtime->library_version();
}

Result<void> close_duckdb(std::uint64_t handle) {
  auto entry = lookup_duckdb(handle);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return close_entry(**entry);
}

Result<void> release_duckdb(std::uint64_t handle) {
  if (handle == 0) return std::unexpected(handle_zero());
  std::shared_ptr<AbiDuckDb> removed;
  DuckDbRegistry& registry = duckdb_analytics();
  auto guard = registry.mutex.lock();
  if (guard.poisoned()) return std::unexpected(registry_poisoned());
  auto registered = find_registered(registry, handle);
  if (!registered) return std::unexpected(std::move(registered.error()));
  auto found = *registered;
  {
    auto lifecycle = found->second->lifecycle.lock();
    if (lifecycle.poisoned()) return std::unexpected(lifecycle_poisoned());
    if (!found->second->closed || found->second->runtime) {
      return std::unexpected(contract("DuckDB analytical handle must be closed before release"));
    }
  }
  removed = std::move(found->second);
  registry.entries.erase(found);
  return {};
}

Result<void> close_for_session(std::uint64_t session) {
  std::vector<std::shared_ptr<AbiDuckDb>> owned;
  {
    DuckDbRegistry& registry = duckdb_analytics();
    auto guard = registry.mutex.lock();
    if (guard.poisoned()) return std::unexpected(registry_poisoned());
    // The map is ordered by handle: ascending order comes for free.
    for (const auto& [handle, entry] : registry.entries) {
      if (entry->session == session) owned.push_back(entry);
    }
  }
  for (const auto& entry : owned) {
    auto closed = close_entry(*entry);
    if (!closed) return closed;
  }
  // Every handle of the session is closed: what they left idle goes too.
  duckdb_idle_runtimes::retire(session);
  return {};
}

}  // namespace tessoradb::interface
