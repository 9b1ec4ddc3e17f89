/*
 * Keeps open cursors in a map under ids taken from a rising counter. A batch read removes its
 * cursor with take and returns it with put_back under the same id; close and close_all finish only
 * what is in the table, so a cursor that is out is beyond their reach.
 */
#include "runtime/session/connection_owner/analytical_cursors.hpp"

#include <cassert>
#include <limits>
#include <utility>
#include <vector>

#include "runtime/session/analytical_errors.hpp"

namespace tessoradb::runtime {

Result<std::uint64_t> AnalyticalCursors::insert(SqliteReadCursor cursor) {
  // The largest id is never handed out, so the increment below cannot wrap to 0 and start
  // repeating ids.
  if (next_id_ == std::numeric_limits<std::uint64_t>::max()) {
    (void)cursor.finish();
    return std::unexpected(analytical_errors::cursor_ids_exhausted());
  }
  const std::uint64_t id = next_id_++;
  auto [at, inserted] = cursors_.try_emplace(id, std::move(cursor));
  if (!inserted) {
    // try_emplace leaves its argument unmoved when the key exists, so `cursor` is still whole here
    // and can replace the old one.
    SqliteReadCursor old = std::exchange(at->second, std::move(cursor));
    (void)old.finish();
    return std::unexpected(analytical_errors::cursor_id_reused());
  }
  assert_invariants();
  return id;
}

std::optional<SqliteReadCursor> AnalyticalCursors::take(std::uint64_t id) {
  auto node = cursors_.extract(id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

Result<void> AnalyticalCursors::put_back(std::uint64_t id, SqliteReadCursor cursor) {
  auto [at, inserted] = cursors_.try_emplace(id, std::move(cursor));
  if (!inserted) {
    // Unreachable while only the owner thread touches the table; should it
    // happen, the cursor just read is the one its handle knows.
    SqliteReadCursor old = std::exchange(at->second, std::move(cursor));
    (void)old.finish();
    return std::unexpected(analytical_errors::active_cursor_id_reused());
  }
  assert_invariants();
  return {};
}

Result<void> AnalyticalCursors::close(std::uint64_t id) {
  auto cursor = take(id);
  if (!cursor) return {};
  return cursor->finish();
}

Result<void> AnalyticalCursors::close_all() {
  std::map<std::uint64_t, SqliteReadCursor> taken = std::exchange(cursors_, {});
  Result<void> first;
  for (auto& [id, cursor] : taken) {
    Result<void> finished = cursor.finish();
    // Once `first` holds a failure this test stays false, so later failures are dropped while
    // their cursors are still finished.
    if (!finished && first) first = std::move(finished);
  }
  return first;
}

void AnalyticalCursors::assert_invariants() const {
#ifndef NDEBUG
  // insert does not test the limit itself, so room has to be checked with full() beforehand.
  assert(cursors_.size() <= kLimit);
  for (const auto& [id, cursor] : cursors_) {
    assert(id < next_id_);
    assert(!cursor.finished());
  }
#endif
}

}  // namespace tessoradb::runtime
