/*
 * Tests the cursors and one-off statements of an analytical reader, reached through a pinned
 * snapshot over tables that an ordinary connection wrote. A cursor is opened on a reader, read in
 * batches and closed by its end, by a failure or by hand; while one is open, the reader refuses
 * plain statements. The later tests keep handles past the snapshot or session they came from, and
 * cut the store short in the middle of a read. Every test runs once for each engine profile.
 */
#include "runtime/session/connection_owner/analytical_reader.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/session/analytical_snapshot_fixture.hpp"
#include "runtime/storage/local_codec.hpp"

namespace tessoradb::runtime::test_sqlite_session {
namespace {

using ReaderCursorTest = AnalyticalSnapshotTest;

// Reads until the cursor closes itself and returns the size of each batch. The exhausted flag is
// that of the last batch, and an error ends the loop so that a cursor left open cannot spin here.
std::vector<std::size_t> batch_sizes_until_end(AnalyticalReadCursor& cursor, std::uint64_t size,
                                               bool& exhausted) {
  std::vector<std::size_t> sizes;
  exhausted = false;
  while (cursor.is_open()) {
    auto batch = cursor.next_batch(size);
    if (!batch) {
      ADD_FAILURE() << batch.error().debug_string();
      break;
    }
    sizes.push_back(batch->rows.size());
    exhausted = batch->exhausted;
  }
  return sizes;
}

TEST_P(ReaderCursorTest, ReadsInBatchesAndClosesAtTheEnd) {
  make_table("ten", 10);
  make_table("eight", 8);
  AnalyticalReadSnapshot pinned = snapshot(1);

  struct Case {
    const char* table;
    std::vector<std::size_t> sizes;
  };
  // A batch shorter than asked for reveals the end, so ten rows come as 4, 4, 2. Eight rows fill
  // the second batch exactly, and it takes a third, empty batch to find the end.
  for (const Case& c : {Case{"ten", {4, 4, 2}}, Case{"eight", {4, 4, 0}}}) {
    SCOPED_TRACE(c.table);
    AnalyticalReadCursor cursor =
        ok(pinned.open_cursor(0, std::string("SELECT id FROM ") + c.table + " ORDER BY id", none()));
    bool exhausted = false;
    EXPECT_EQ(batch_sizes_until_end(cursor, 4, exhausted), c.sizes);
    EXPECT_TRUE(exhausted);
    EXPECT_FALSE(cursor.is_open());
    TDB_ASSERT_ERROR(cursor.next_batch(4), ErrorKind::StorageUnavailable,
                     "analytical cursor is closed");
    // Closing after the cursor has ended by itself still succeeds.
    TDB_ASSERT_OK(cursor.close());
  }

  // The rows come back whole and in order across batches.
  AnalyticalReadCursor cursor = ok(pinned.open_cursor(0, "SELECT id FROM ten ORDER BY id", none()));
  std::vector<std::int64_t> ids;
  // The first three batches bring nine rows; the fourth brings the one left over and ends the
  // cursor.
  for (std::uint64_t size : {3u, 3u, 3u, 3u}) {
    auto batch = ok(cursor.next_batch(size));
    for (const SqliteRow& row : batch.rows) ids.push_back(*row[0].as_integer());
  }
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST_P(ReaderCursorTest, BatchSizesOutOfRangeLeaveTheCursorReadable) {
  make_table("ten", 10);
  AnalyticalReadSnapshot pinned = snapshot(1);
  AnalyticalReadCursor cursor = ok(pinned.open_cursor(0, "SELECT id FROM ten", none()));
  // Just below the range, just above it, and the largest value there is. The size is checked
  // before any row is read, so the cursor neither closes nor moves.
  for (std::uint64_t size : {0ull, 65'537ull, ~0ull}) {
    SCOPED_TRACE(size);
    TDB_ASSERT_ERROR(cursor.next_batch(size), ErrorKind::ContractViolation,
                     "analytical batch size must be between 1 and 65536");
    EXPECT_TRUE(cursor.is_open());
  }
  EXPECT_EQ(ok(cursor.next_batch(1)).rows.size(), 1u);
  // The upper bound itself is allowed. One row and then nine add up to ten, so the refused calls
  // skipped none.
  auto rest = ok(cursor.next_batch(65'536));
  EXPECT_EQ(rest.rows.size(), 9u);
  EXPECT_TRUE(rest.exhausted);
}

// The limit counts open cursors, while ids count every cursor opened on the reader.
TEST_P(ReaderCursorTest, CursorIdsRiseAndAreNeverReused) {
  make_table("ten", 10);
  AnalyticalReadSnapshot pinned = snapshot(1);
  std::vector<AnalyticalReadCursor> cursors;
  for (std::uint64_t expected = 1; expected <= 64; ++expected) {
    cursors.push_back(ok(pinned.open_cursor(0, "SELECT id FROM ten", none())));
    ASSERT_EQ(cursors.back().id(), expected);
  }
  TDB_ASSERT_ERROR(pinned.open_cursor(0, "SELECT id FROM ten", none()),
                   ErrorKind::ContractViolation, "analytical reader permits at most 64 open cursors");
  TDB_ASSERT_OK(cursors[10].close());
  TDB_ASSERT_OK(cursors[10].close());  // a second close sends nothing
  // The close made room for one more. The new cursor gets 65, not the 11 that was given up, and
  // the refused open used up no id.
  AnalyticalReadCursor next = ok(pinned.open_cursor(0, "SELECT id FROM ten", none()));
  EXPECT_EQ(next.id(), 65u);
  // Every other cursor still reads.
  EXPECT_EQ(ok(cursors[63].next_batch(2)).rows.size(), 2u);
}

TEST_P(ReaderCursorTest, RefusesEverythingThatWouldNotOnlyRead) {
  make_table("ten", 10);
  AnalyticalReadSnapshot pinned = snapshot(1);
  // SQLite itself reports plain BEGIN, COMMIT, END, ROLLBACK and SAVEPOINT as read-only
  // statements, so that answer alone would let them through; the reader has to refuse transaction
  // control separately.
  for (const char* sql : {"BEGIN", "BEGIN IMMEDIATE", "COMMIT", "END", "ROLLBACK",
                          "SAVEPOINT s", "INSERT INTO ten (id, v) VALUES (11, 0)",
                          "UPDATE ten SET v = 1", "CREATE TABLE other (x)"}) {
    SCOPED_TRACE(sql);
    TDB_ASSERT_ERROR(pinned.execute(0, sql, none()), ErrorKind::ReadOnlyRevision,
                     "analytical reader accepts read-only statements only");
    TDB_ASSERT_ERROR(pinned.open_cursor(0, sql, none()), ErrorKind::ReadOnlyRevision,
                     "analytical reader accepts read-only statements only");
  }
  // Nothing was written and the reader is still pinned.
  EXPECT_EQ(single_integer(ok(pinned.execute(0, "SELECT count(*) FROM ten", none()))), 10);
  // Asked through the writing connection as well, because a pinned reader would not see a row
  // committed after its snapshot.
  EXPECT_EQ(single_integer(ok(writer_.execute("SELECT count(*) FROM ten", none()))), 10);
}

// The refusal depends on open cursors alone: the same statement runs as soon as the cursor is
// closed.
TEST_P(ReaderCursorTest, AStatementWaitsForTheCursorsToClose) {
  make_table("ten", 10);
  AnalyticalReadSnapshot pinned = snapshot(1);
  AnalyticalReadCursor cursor = ok(pinned.open_cursor(0, "SELECT id FROM ten", none()));
  TDB_ASSERT_ERROR(pinned.execute(0, "SELECT 1", none()), ErrorKind::ContractViolation,
                   "analytical reader cannot execute while its cursors are open");
  TDB_ASSERT_OK(cursor.close());
  EXPECT_EQ(single_integer(ok(pinned.execute(0, "SELECT 1", none()))), 1);
}

TEST_P(ReaderCursorTest, BindingsAndStatementErrorsPassThrough) {
  make_table("ten", 10);
  AnalyticalReadSnapshot pinned = snapshot(1);
  const SqliteBindings bound = SqliteBindings::positional({SqliteValue::integer(7)});
  // Ids 8, 9 and 10 are above 7. The same bindings then serve the cursor, so executing does not
  // use them up.
  EXPECT_EQ(single_integer(ok(pinned.execute(0, "SELECT count(*) FROM ten WHERE id > ?1", bound))),
            3);
  AnalyticalReadCursor cursor = ok(pinned.open_cursor(0, "SELECT id FROM ten WHERE id > ?1", bound));
  EXPECT_EQ(ok(cursor.next_batch(10)).rows.size(), 3u);
  auto missing = pinned.execute(0, "SELECT * FROM nowhere", none());
  ASSERT_FALSE(missing.has_value());
  // The failure keeps SQLite's own kind instead of being reported as a refusal by the reader.
  EXPECT_EQ(missing.error().kind(), ErrorKind::Sqlite);
  // A failed statement leaves the reader pinned and usable.
  EXPECT_EQ(single_integer(ok(pinned.execute(0, "SELECT count(*) FROM ten", none()))), 10);
}

TEST_P(ReaderCursorTest, RefusesCallsFromTheReadersOwnThread) {
  make_table("ten", 10);
  AnalyticalReadSnapshot pinned = snapshot(1);
  const AnalyticalReader reader = *ok(pinned.reader(0));
  // The lambda runs on the reader's own thread. A nested call that waited for that thread would
  // never return, so it has to come back as an error.
  auto inside = reader->client().call([&pinned](SqliteSessionState&) -> Result<void> {
    auto rows = pinned.execute(0, "SELECT 1", none());
    if (!rows) return std::unexpected(std::move(rows.error()));
    return {};
  });
  TDB_ASSERT_ERROR(inside, ErrorKind::ContractViolation, "recursive local-owner entry is refused");
}

TEST_P(ReaderCursorTest, AHandleThatOutlivesItsSnapshotNeverReachesALaterCursor) {
  make_table("ten", 10);
  std::optional<AnalyticalReadCursor> stale;
  AnalyticalReader first_reader;
  {
    AnalyticalReadSnapshot first = snapshot(1);
    // Kept beyond the block to show that the second snapshot gets the same reader; with a
    // different one the test would prove nothing about stale handles.
    first_reader = *ok(first.reader(0));
    stale.emplace(ok(first.open_cursor(0, "SELECT id FROM ten", none())));
    EXPECT_EQ(stale->id(), 1u);
    TDB_ASSERT_OK(first.close());
  }
  AnalyticalReadSnapshot second = snapshot(1);
  ASSERT_EQ(*ok(second.reader(0)), first_reader) << "the pooled reader serves again";
  AnalyticalReadCursor fresh = ok(second.open_cursor(0, "SELECT id FROM ten", none()));
  // Numbering goes on across snapshots of one reader. Had it started again at 1, the stale handle
  // would name this cursor.
  EXPECT_EQ(fresh.id(), 2u);
  TDB_ASSERT_ERROR(stale->next_batch(4), ErrorKind::StorageUnavailable,
                   "analytical cursor is closed");
  // Succeeds without closing the fresh cursor, which still delivers all ten rows below.
  TDB_ASSERT_OK(stale->close());
  EXPECT_EQ(ok(fresh.next_batch(20)).rows.size(), 10u);
}

TEST_P(ReaderCursorTest, AHandleOfAClosedReaderClosesWithoutAJob) {
  make_table("ten", 10);
  AnalyticalReadSnapshot pinned = snapshot(1);
  AnalyticalReadCursor cursor = ok(pinned.open_cursor(0, "SELECT id FROM ten", none()));
  // The session closes first, while the snapshot and its cursor are still open. Both must then
  // close without an error although their reader is gone.
  TDB_ASSERT_OK(session_->close());
  TDB_ASSERT_OK(pinned.close());
  TDB_ASSERT_OK(cursor.close());
}

// A page read the store fails: the batch reports the store's own failure,
// not SQLite's I/O error nor the pin check that fails after it, and ends
// the cursor.
TEST_P(ReaderCursorTest, AFailedPageReadDuringABatchReportsTheStoresFailure) {
  ok(writer_.execute("CREATE TABLE wide (id INTEGER PRIMARY KEY, b BLOB NOT NULL)", none()));
  // A row to a page: each batch row below the first needs a page not read yet.
  ok(writer_.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40) "
                     "INSERT INTO wide (id, b) SELECT i, zeroblob(3000) FROM n",
                     none()));
  // Reopened, every page lives in the store (none in a write-ahead log).
  reopen_session();
  SqliteSessionRuntime attached = connect_ok();
  AnalyticalReadSnapshot pinned = snapshot(1);
  AnalyticalReadCursor cursor =
      ok(pinned.open_cursor(0, "SELECT id, length(b) FROM wide ORDER BY id", none()));
  // Taking one row proves that the cursor worked before the damage and leaves 39 rows whose pages
  // must still be fetched.
  EXPECT_EQ(ok(cursor.next_batch(1)).rows.size(), 1u);

  const std::filesystem::path container = store_path() / local_codec::kContainerFileName;
  ASSERT_TRUE(std::filesystem::exists(container));
  // Emptied while the cursor is open, so the next page fetched from the store meets the end of the
  // file.
  std::filesystem::resize_file(container, 0);
  // SQLite saw only an I/O error; the store's own failure is what comes back.
  TDB_ASSERT_ERROR(cursor.next_batch(100), ErrorKind::StorageUnavailable,
                   "local storage failed during read: unexpected end of file");
  // Unlike a refused batch size, a failed read ends the cursor for good.
  EXPECT_FALSE(cursor.is_open());
  TDB_ASSERT_ERROR(cursor.next_batch(1), ErrorKind::StorageUnavailable,
                   "analytical cursor is closed");
  // The failed read left nothing behind that a reset would trip over.
  TDB_ASSERT_OK(pinned.close());
}

// Parameterised tests run only when instantiated; this runs each of them under both profiles.
INSTANTIATE_TEST_SUITE_P(Profiles, ReaderCursorTest, kBothProfiles, profile_name);

}  // namespace
}  // namespace tessoradb::runtime::test_sqlite_session
