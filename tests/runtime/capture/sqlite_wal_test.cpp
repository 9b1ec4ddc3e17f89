// The capture reads the write-ahead log SQLite itself writes: a real log of
// 65,536-byte pages, produced by SQLite's default VFS on disk, is fed to a
// strict capture transaction by transaction, and every checksum and every
// commit must be accepted as SQLite wrote it.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "support/scratch_directory.hpp"
#include "support/test_support.hpp"
#include "wal_capture_fixture.hpp"

namespace tessoradb::runtime::test_capture {
namespace {

void exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
  ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << (message ? message : "");
  sqlite3_free(message);
}

// The offsets just past each commit frame of a log.
std::vector<std::uint64_t> commit_ends(const Bytes& wal) {
  std::vector<std::uint64_t> ends;
  for (std::uint64_t at = 32; at + kFrame <= wal.size(); at += kFrame) {
    const std::uint32_t commit_size = read_big_endian_u32(wal, at + 4);
    if (commit_size != 0) ends.push_back(at + kFrame);
  }
  return ends;
}

using SqliteWalTest = WalCaptureTest;

TEST_F(SqliteWalTest, AStrictCaptureAcceptsEveryTransactionOfALogSqliteWrote) {
  test::ScratchDirectory scratch;
  const std::string path = (scratch / "real.db").string();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  exec(db, "PRAGMA page_size=65536");
  exec(db, "PRAGMA journal_mode=WAL");
  exec(db, "PRAGMA wal_autocheckpoint=0");
  exec(db, "CREATE TABLE t(x)");
  exec(db, "INSERT INTO t VALUES (randomblob(100000))");
  exec(db, "BEGIN; UPDATE t SET x = randomblob(50); INSERT INTO t VALUES (1); COMMIT");
  std::ifstream file(path + "-wal", std::ios::binary);
  const Bytes wal{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  const std::vector<std::uint64_t> ends = commit_ends(wal);
  ASSERT_EQ(ends.size(), 3u);

  auto capture = attach(WalValidation::Strict);
  std::uint64_t written = 0;
  for (std::size_t k = 0; k < ends.size(); ++k) {
    SCOPED_TRACE(k);
    TDB_ASSERT_OK(capture->begin());
    TDB_ASSERT_OK(capture->record(statement()));
    TDB_ASSERT_OK(capture->wal_write(written, std::span(wal).subspan(written, ends[k] - written)));
    TDB_ASSERT_OK(capture->wal_sync());
    EXPECT_TRUE(capture->transaction_signaled());
    TDB_ASSERT_OK(capture->end(true));
    written = ends[k];
  }
  EXPECT_EQ(capture->status().captured_commits, 3u);

  // The branch's image is the database SQLite sees.
  sqlite3_int64 pages = 0;
  sqlite3_stmt* query = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA page_count", -1, &query, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(query), SQLITE_ROW);
  pages = sqlite3_column_int64(query, 0);
  sqlite3_finalize(query);
  EXPECT_EQ(branch_image().size(), static_cast<std::uint64_t>(pages));
  sqlite3_close(db);
}

}  // namespace
}  // namespace tessoradb::runtime::test_capture
