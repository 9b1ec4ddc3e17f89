// `AnalyticalReaderPool`: a session's idle analytical readers, kept between
// read snapshots so that the next snapshot starts no thread, registers no
// VFS and opens no SQLite connection for the readers it finds here. A
// snapshot checks readers out from the end of the idle list and gives the
// healthy ones back to the end. The session's close marks the pool closed
// (nothing opens it again) and takes the idle readers out to close them;
// a snapshot that closes later closes its readers instead.
//
// The idle readers are reset: autocommit mode, no capture bracket, no
// cursor. Invariant: at most kIdleLimit idle; none once closed.
//
// The pool also holds the session's scan cache (analytical_scan_cache.hpp),
// which lives as long as the readers may be reused and is emptied by the
// same close.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/domain/error.hpp"
#include "runtime/owner/connection_owner.hpp"
#include "runtime/owner/session_admission.hpp"
#include "runtime/session/analytical_scan_cache.hpp"
#include "runtime/session/connection_owner/sqlite_session_state.hpp"

namespace tessoradb::runtime {

// One analytical reader: the connection owner a snapshot and its cursors
// call.
using AnalyticalReader = std::shared_ptr<ConnectionOwnerInner<SqliteSessionState>>;

class AnalyticalReaderPool {
 public:
  // Idle readers one session keeps.
  static constexpr std::size_t kIdleLimit = 64;

  explicit AnalyticalReaderPool(std::shared_ptr<SessionAdmission> admission)
      : admission_(std::move(admission)),
        scan_cache_(std::make_shared<AnalyticalScanCache>()) {}

  // The session's gate, which snapshot close passes.
  const std::shared_ptr<SessionAdmission>& admission() const noexcept { return admission_; }
  // Never null; closed with the pool.
  const std::shared_ptr<AnalyticalScanCache>& scan_cache() const noexcept { return scan_cache_; }

  // Up to `count` idle readers from the end of the list, in list order; may
  // be none. `session::session_closed` once closed.
  Result<std::vector<AnalyticalReader>> checkout(std::uint64_t count);
  // Appends the first of `readers`, in order, as far as the idle limit
  // allows; returns the rest (all of them once closed), for the caller to
  // close.
  std::vector<AnalyticalReader> give_back(std::vector<AnalyticalReader> readers);
  // Marks the pool closed, empties the scan cache and takes every idle
  // reader out; the session closes them after its connections. None when
  // closed before.
  std::vector<AnalyticalReader> close();

  bool closed() const;
  std::size_t idle_count() const;
  // The idle readers, in list order (for tests).
  std::vector<AnalyticalReader> idle_for_testing() const;

 private:
  void assert_invariants() const;

  std::shared_ptr<SessionAdmission> admission_;
  const std::shared_ptr<AnalyticalScanCache> scan_cache_;
  // Nothing under it can throw half way: a plain mutex.
  mutable std::mutex mutex_;
  std::vector<AnalyticalReader> idle_;
  bool closed_ = false;
};

// Closes each reader in order (its owner stopped after the jobs already
// queued, its connection closed, its thread joined), every one even after a
// failure; the first failure. The handles are released afterwards.
Result<void> close_analytical_readers(std::vector<AnalyticalReader> readers);

}  // namespace tessoradb::runtime
