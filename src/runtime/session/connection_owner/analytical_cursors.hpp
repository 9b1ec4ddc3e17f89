// `AnalyticalCursors`: the row cursors an analytical reader holds open for
// the threads that read its pinned snapshot in batches. Ids start at 1 and
// are never handed out twice by one reader, so a handle that outlived its
// cursor (its snapshot was closed, the reader reset and pooled) can never
// reach a cursor of a later snapshot. Lives in the reader's
// `SqliteSessionState`; only the owner thread touches it.
//
// Invariants: at most kLimit entries; every id in the table is below
// `next_id_`; no entry holds a finished cursor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

#include "runtime/domain/error.hpp"
#include "runtime/sql/sqlite_connection/sqlite_connection.hpp"

namespace tessoradb::runtime {

class AnalyticalCursors {
 public:
  // Open cursors one reader may hold.
  static constexpr std::size_t kLimit = 64;

  bool empty() const noexcept { return cursors_.empty(); }
  std::size_t size() const noexcept { return cursors_.size(); }
  bool full() const noexcept { return cursors_.size() >= kLimit; }

  // Files `cursor` under a new id. The id space's end and an id found taken
  // are internal failures; the first finishes the cursor, the second keeps
  // the new cursor and finishes the old one.
  Result<std::uint64_t> insert(SqliteReadCursor cursor);
  // Takes cursor `id` out for one batch read; none when it is not held.
  std::optional<SqliteReadCursor> take(std::uint64_t id);
  // Files a cursor taken out for a read back under its id. An id found
  // taken meanwhile is an internal failure; the cursor just read stays.
  Result<void> put_back(std::uint64_t id, SqliteReadCursor cursor);
  // Removes and finishes cursor `id`; nothing when it is not held.
  Result<void> close(std::uint64_t id);
  // Finishes every cursor in id order, all of them even after a failure;
  // the first failure. The next id is kept.
  Result<void> close_all();

  // For tests that reach the end of the id space.
  void set_next_id_for_testing(std::uint64_t next_id) noexcept { next_id_ = next_id; }

 private:
  void assert_invariants() const;

  std::map<std::uint64_t, SqliteReadCursor> cursors_;
  std::uint64_t next_id_ = 1;
};

}  // namespace tessoradb::runtime
