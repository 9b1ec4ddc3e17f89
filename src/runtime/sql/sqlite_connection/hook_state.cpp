/*
 * Turns SQLite's commit, rollback and row-change callbacks into flags and held failures that
 * outlast the SQLite call. A commit either passes the vetoes and raises the commit observer, or is
 * refused and raises the rollback observer. Row changes need two callbacks in turn: the preupdate
 * hook notes whether the row is a top-level insert, and the update hook consumes that note and
 * compares the table and rowid. The description of an uncertain outcome is put together here as
 * well.
 */
#include "runtime/sql/sqlite_connection/hook_state.hpp"

#include <sqlite3.h>

#include <cstring>
#include <exception>

namespace tessoradb::runtime {

// With only callback "x" and cleanup "y" present, the result is "callback: x; cleanup: y".
std::optional<std::string> ExecutionUncertainty::description() const {
  std::optional<std::string> out;
  const auto add = [&out](std::string_view label, const std::optional<std::string>& text) {
    if (!text) return;
    if (out) {
      *out += "; ";
    } else {
      out.emplace();
    }
    *out += label;
    *out += ": ";
    *out += *text;
  };
  add("host", host);
  add("callback", callback);
  add("result conversion", result_conversion);
  add("cleanup", cleanup);
  return out;
}

int commit_hook(void* hook_state) noexcept {
  auto& state = *static_cast<HookState*>(hook_state);
  // Lowered before the checks, so an earlier commit's flag cannot survive a veto.
  state.commit_observer->store(false);
  const auto veto = [&state] {
    state.rollback_observer->store(true);
    // A nonzero return makes SQLite turn the commit into a rollback.
    return 1;
  };
  if (state.replay_guard) {
    state.guard_rejected = true;
    return veto();
  }
  if (state.rollback_only || state.pending_failure) return veto();
  // The commit may now proceed, so an earlier rollback's mark is cleared; a veto by the
  // application's hook sets it again.
  state.rollback_observer->store(false);
  if (!state.application_commit_hook) {
    state.commit_observer->store(true);
    return 0;
  }
  try {
    if (state.application_commit_hook() == SqliteCommitDecision::Commit) {
      state.commit_observer->store(true);
      return 0;
    }
    return veto();
  } catch (...) {
    // Building the error may itself throw; the veto stands either way.
    try {
      state.pending_failure.emplace(ErrorKind::InternalFailure,
                                    "application SQLite commit hook panicked");
    } catch (...) {
    }
    return veto();
  }
}

void rollback_hook(void* hook_state) noexcept {
  auto& state = *static_cast<HookState*>(hook_state);
  state.rollback_observer->store(true);
  state.commit_observer->store(false);
  if (!state.application_rollback_hook) return;
  try {
    state.application_rollback_hook();
  } catch (...) {
    // An earlier failure (a vetoing commit hook's) stays the one reported.
    if (state.pending_failure) return;
    try {
      state.pending_failure.emplace(ErrorKind::InternalFailure,
                                    "application SQLite rollback hook panicked");
    } catch (...) {
    }
  }
}

void preupdate_hook(void* update_hook_state, sqlite3* handle, int operation, const char*,
                    const char*, long long, long long) noexcept {
  auto& state = *static_cast<UpdateHookState*>(update_hook_state);
  // Depth 0 is the statement itself; a trigger's rows are deeper.
  state.top_level_insert = operation == SQLITE_INSERT && sqlite3_preupdate_depth(handle) == 0;
}

void update_hook(void* update_hook_state, int operation, const char* database, const char* table,
                 long long rowid) noexcept {
  if (operation != SQLITE_INSERT) return;
  auto& state = *static_cast<UpdateHookState*>(update_hook_state);
  // Taking the note clears it, so one preupdate call vouches for at most one row.
  const bool top_level = std::exchange(state.top_level_insert, false);
  if (!top_level || database == nullptr || table == nullptr || rowid != state.rowid_before ||
      !state.target) {
    return;
  }
  if (state.target->database == database && state.target->table == table) {
    // An insert that reuses the previous rowid leaves sqlite3_last_insert_rowid unchanged: 7
    // before and 7 after. This flag is what tells it from no insert at all.
    state.same_rowid_insert = true;
  }
}

}  // namespace tessoradb::runtime
