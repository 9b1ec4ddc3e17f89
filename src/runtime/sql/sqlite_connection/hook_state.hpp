// The state behind a connection's commit, rollback, update and preupdate
// hooks, the hooks themselves as SQLite calls them, and the per-statement
// record of what stays uncertain about a failed execution.
//
// The commit hook vetoes a commit, in this order, while a replayed statement
// that is not the last of its recipe runs (the replay guard), while the
// capture's transaction is rollback-only, and while an earlier application
// hook failure is pending; only then is the application's commit hook asked.
// The commit and rollback hooks publish what happened through two shared
// observer flags that the transaction capture holds too.
//
// Every hook runs on the connection's owner thread inside the SQLite call
// that commits, rolls back or changes rows. No exception crosses into SQLite:
// an application hook that throws becomes the pending failure, reported later
// by the statement that triggered it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/domain/error.hpp"
#include "runtime/domain/sql.hpp"

struct sqlite3;

namespace tessoradb::runtime {

// A flag shared between a connection's hooks and the capture that records
// its transaction; it lives as long as its last holder.
using HookObserver = std::shared_ptr<std::atomic<bool>>;

// One per connection, at a fixed address (the commit and rollback hooks'
// context). Plain fields are touched only on the owner thread.
struct HookState {
  // A failure raised inside an application hook, held until the statement
  // that triggered it takes it.
  std::optional<TessoraDbRuntimeError> pending_failure;
  // Set when a transaction rolled back (a vetoed commit included).
  HookObserver rollback_observer = std::make_shared<std::atomic<bool>>(false);
  // Set when a commit passed every check and proceeds.
  HookObserver commit_observer = std::make_shared<std::atomic<bool>>(false);
  SqliteCommitHook application_commit_hook;
  SqliteRollbackHook application_rollback_hook;
  // Set by the session runtime while it replays a statement that is not the
  // last of its recipe: such a statement must not commit.
  bool replay_guard = false;
  // Copied from the capture before each captured statement.
  bool rollback_only = false;
  // Set when the replay guard made the commit hook veto.
  bool guard_rejected = false;
};

// The update and preupdate hooks' context while one INSERT steps: did a
// top-level INSERT into exactly the target table write exactly the rowid
// that was the last insert rowid before the statement?
struct UpdateHookState {
  // The names of the statement's write target, read in place: the
  // statement's own copy outlives the stepping, and `target` is reset before
  // that copy goes (copying the names cost more than the rest of the setup).
  struct Target {
    std::string_view database;
    std::string_view table;
  };
  std::optional<Target> target;
  std::int64_t rowid_before = 0;
  bool same_rowid_insert = false;
  bool top_level_insert = false;
};

// What remains uncertain about the outcome of the current statement.
struct ExecutionUncertainty {
  std::optional<std::string> host;               // captured execution refused it
  std::optional<std::string> callback;           // a hook failed during it
  std::optional<std::string> result_conversion;  // a row or column name was unreadable
  std::optional<std::string> cleanup;            // finalizing it failed or moved the transaction

  // Each part alone: nearly always all are absent already, and this runs
  // more than once per statement.
  void clear() noexcept {
    host.reset();
    callback.reset();
    result_conversion.reset();
    cleanup.reset();
  }
  // "label: text" for each part present, in the order above, joined with
  // "; "; none when no part is present.
  std::optional<std::string> description() const;
};

// The hooks as SQLite calls them; the context is the state above. Rowids
// are `long long`, SQLite's sqlite3_int64, so that the signatures match.
int commit_hook(void* hook_state) noexcept;
void rollback_hook(void* hook_state) noexcept;
void preupdate_hook(void* update_hook_state, sqlite3* handle, int operation, const char* database,
                    const char* table, long long old_rowid, long long new_rowid) noexcept;
void update_hook(void* update_hook_state, int operation, const char* database, const char* table,
                 long long rowid) noexcept;

}  // namespace tessoradb::runtime
