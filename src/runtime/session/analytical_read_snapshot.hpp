// Analytical read snapshots: one committed state of a session's database,
// frozen on 1 to kAnalyticalReaderLimit reader connections so that the
// analytical engine can read it from many threads at once. Opening pins
// every reader inside a read transaction while the session's barrier is
// held, so no statement of the session commits between the first pin and
// the last and all readers see the same state until the snapshot closes.
//
// Readers are connections of the session opened read-only, each on its own
// owner thread, registered with the analytical mark (left out of the
// connection count). Closing resets them one after another and gives the
// healthy ones to the session's pool (analytical_reader_pool.hpp), from
// which the next snapshot takes its readers before it starts new ones.
//
// `reader_count`, `reader`, `reader_thread_id`, `execute` and `open_cursor`
// may be called from any thread at the same time; `close` needs the
// snapshot to itself. Each reader call holds a call permit of the session's
// gate while it waits, so barrier holders wait for running reads and new
// reads wait for a barrier. Calls from a reader's own owner thread are
// refused.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/domain/error.hpp"
#include "runtime/domain/sql.hpp"
#include "runtime/platform/thread_identity.hpp"
#include "runtime/session/analytical_reader_pool.hpp"
#include "runtime/session/analytical_scan_cache.hpp"
#include "runtime/session/connection_owner/analytical_reader.hpp"
#include "runtime/session/session_connect.hpp"

namespace tessoradb::runtime {

// Readers one snapshot may have.
inline constexpr std::uint64_t kAnalyticalReaderLimit = 64;

// A caller's handle on one cursor of a reader. Used by one thread at a time.
// Once it is closed, by `close`, by a batch that reached the end or by a
// failed read, it never calls the reader again. Dropping it closes it.
class AnalyticalReadCursor {
 public:
  AnalyticalReadCursor(AnalyticalReader reader, std::uint64_t id)
      : reader_(std::move(reader)), id_(id) {}
  AnalyticalReadCursor(AnalyticalReadCursor&& other) noexcept;
  AnalyticalReadCursor& operator=(AnalyticalReadCursor&& other) noexcept;
  AnalyticalReadCursor(const AnalyticalReadCursor&) = delete;
  AnalyticalReadCursor& operator=(const AnalyticalReadCursor&) = delete;
  ~AnalyticalReadCursor() { (void)close(); }

  std::uint64_t id() const noexcept { return id_; }
  bool is_open() const noexcept { return open_; }

  // The next 1 to kAnalyticalBatchRowLimit rows. A closed handle and a size
  // out of range are refused without touching the cursor; any other failure
  // closes the handle.
  Result<AnalyticalReadBatch> next_batch(std::uint64_t max_rows);
  // The same batch handed row by row to `sink`, which runs on the reader's
  // owner thread while this call waits: the rows reach the caller's memory
  // without a copy of their values crossing threads.
  Result<AnalyticalReadFill> next_batch_into(std::uint64_t max_rows, SqliteRowSink& sink);
  // Finishes the cursor on its reader; success at once when closed before
  // or when the reader's owner has ended.
  Result<void> close();

 private:
  AnalyticalReader reader_;
  std::uint64_t id_ = 0;
  bool open_ = true;
};

class AnalyticalReadSnapshot {
 public:
  AnalyticalReadSnapshot(AnalyticalReadSnapshot&& other) noexcept;
  AnalyticalReadSnapshot& operator=(AnalyticalReadSnapshot&&) = delete;
  AnalyticalReadSnapshot(const AnalyticalReadSnapshot&) = delete;
  AnalyticalReadSnapshot& operator=(const AnalyticalReadSnapshot&) = delete;
  // Closes an open snapshot; the result is dropped.
  ~AnalyticalReadSnapshot() { (void)close(); }

  // The count it was opened with; kept after close.
  std::uint64_t reader_count() const noexcept { return reader_count_; }
  // Reader `index`, borrowed from the snapshot. An index past the count is
  // a contract violation, before and after close; a valid one after close
  // is refused as closed.
  Result<const AnalyticalReader*> reader(std::uint64_t index) const;
  // The owner thread of reader `index`, as its loop recorded it.
  Result<std::optional<platform::ThreadIdentity>> reader_thread_id(std::uint64_t index) const;

  // One read-only statement on reader `index` (analytical_reader.hpp).
  Result<SqliteRows> execute(std::uint64_t index, std::string sql, SqliteBindings bindings) const;
  // A cursor on reader `index`.
  Result<AnalyticalReadCursor> open_cursor(std::uint64_t index, std::string sql,
                                           SqliteBindings bindings) const;

  // The committed image every reader of this snapshot sees, when the open
  // could tell it exactly; none otherwise (nothing may then be cached for
  // or served to this snapshot). Kept after close.
  const AnalyticalContentToken& content_token() const noexcept { return content_token_; }
  // The session's scan cache; never null, usable after close.
  const std::shared_ptr<AnalyticalScanCache>& scan_cache() const noexcept {
    return pool_->scan_cache();
  }

  // Resets each reader in order and pools the healthy ones (closing those
  // that do not fit, or all once the session closed); a reader whose reset
  // fails is closed. Every reader is dealt with; the first failure is
  // returned. Success at once after the first call.
  Result<void> close();

 private:
  friend Result<AnalyticalReadSnapshot> open_analytical_read_snapshot(SqliteSession& session,
                                                                      std::uint64_t readers);
  AnalyticalReadSnapshot(std::vector<AnalyticalReader> readers,
                         std::shared_ptr<AnalyticalReaderPool> pool, std::uint64_t reader_count,
                         AnalyticalContentToken content_token)
      : readers_(std::move(readers)),
        pool_(std::move(pool)),
        reader_count_(reader_count),
        content_token_(std::move(content_token)) {}

  // In index order: readers taken from the pool first, then those started
  // for this snapshot. Empty once closed.
  std::vector<AnalyticalReader> readers_;
  std::shared_ptr<AnalyticalReaderPool> pool_;
  std::uint64_t reader_count_ = 0;
  AnalyticalContentToken content_token_;
};

// Pins `readers` readers of `session`, blocking until all are pinned. The
// count is checked before anything else; then, under the session's barrier:
// the session still open, no rebase whose local replay is unfinished
// (contract_violation), readers from the pool and new ones started, every
// pin queued before the first wait, the new readers registered. On failure
// every reader taken or started is closed and the pool lacks the ones it
// gave. On a WAL branch without pages (a session never written) the first
// new reader bootstraps it, as an ordinary connection's first attach does:
// one local commit of the profile's settings. The snapshot's content token
// is the branch's image when it provably is what the readers were pinned
// on, none otherwise.
Result<AnalyticalReadSnapshot> open_analytical_read_snapshot(SqliteSession& session,
                                                             std::uint64_t readers);

}  // namespace tessoradb::runtime
