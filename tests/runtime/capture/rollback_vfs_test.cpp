// The rollback VFS under real SQLite and through its callbacks: what the
// files on disk hold, paths answered by exact name, the journal deleted on
// disk only after the capture saw it, the private WAL index, and which
// failures count as reading.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/capture/rollback_vfs_fixture.hpp"

namespace tessoradb::runtime::test_rollback_vfs {
namespace {

// Checks the rollback VFS both by running statements on a real SQLite connection and by calling
// the `sqlite3_vfs` and io-method pointers directly. The tests run on the session of
// `RollbackSessionTest`; the direct ones register a VFS over a capture, look it up by name and
// open files through `OpenedFile`. A failing callback hands SQLite just a bare code, so the reason
// is read afterwards through `take_error`, which also clears it. Where a test asks
// `failed_only_reading`, it does so before taking the error. Files opened by hand are closed
// before the VFS they came from.
sqlite3_vfs* find(const RegisteredRollbackVfs& vfs) {
  sqlite3_vfs* found = sqlite3_vfs_find(vfs.name());
  EXPECT_NE(found, nullptr);
  return found;
}

// A file opened straight through the VFS, closed at the end. SQLite's own
// file layer keeps the name a file was opened with and reads it again at
// close, so the name is made as SQLite makes it and lives as long as the file.
struct OpenedFile {
  sqlite3_vfs* vfs;
  std::string path;
  // Must stay below `vfs`, because members are initialized in declaration order and this size is
  // read through it. The bytes start at zero, so `pMethods` is null until an open sets it, which
  // is what `close` tests for.
  std::vector<char> storage = std::vector<char>(static_cast<std::size_t>(vfs->szOsFile));
  sqlite3_filename name = nullptr;

  sqlite3_file* file() { return reinterpret_cast<sqlite3_file*>(storage.data()); }
  const sqlite3_io_methods* methods() { return file()->pMethods; }
  // Callers pass just the file-type flag, such as `SQLITE_OPEN_MAIN_DB`. Open once per object: the
  // destructor frees one name, the last one stored.
  int open(int flags) {
    name = sqlite3_create_filename(path.c_str(), "", "", 0, nullptr);
    return vfs->xOpen(vfs, name, file(), flags | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                      nullptr);
  }
  // Tests call this by hand before closing the VFS, and the destructor calls it again, so the
  // second call relies on `xClose` having set `pMethods` back to null. With a file that was never
  // opened it does nothing.
  void close() {
    if (methods()) methods()->xClose(file());
  }
  ~OpenedFile() {
    close();
    sqlite3_free_filename(name);
  }
};

// Reduces the pending error to its message, or nullopt when there is none. Taking it clears it, so
// a later check that no error is pending speaks only of the calls made in between.
std::optional<std::string> taken(RegisteredRollbackVfs& vfs) {
  auto error = vfs.take_error();
  if (!error) return std::nullopt;
  return error->message();
}

using RollbackVfsTest = RollbackSessionTest;

TEST_F(RollbackVfsTest, SqliteWritesNoByteToDiskAndEachCommitReachesTheOutbox) {
  RollbackConnection connection = ok(connect());
  RollbackCapture& capture = connection.capture();
  // Each statement runs in its own bracket: `begin`, `record`, the execution, then `end(true)`.
  // Two brackets therefore give the two commits counted below.
  for (const char* sql : {"CREATE TABLE t(x)", "INSERT INTO t VALUES(1)"}) {
    SCOPED_TRACE(sql);
    TDB_ASSERT_OK(capture.begin());
    TDB_ASSERT_OK(capture.record(Statement{sql, {}}));
    TDB_ASSERT_OK(connection.sql->execute_prepared(sql, SqliteBindings()));
    EXPECT_TRUE(capture.transaction_signaled());
    // An error held by the VFS would not have to show in the statement's own result, so it is
    // asked for separately before the bracket ends.
    EXPECT_FALSE(connection.vfs->take_error().has_value());
    TDB_ASSERT_OK(capture.end(true));
    EXPECT_FALSE(std::filesystem::exists(database_path() + "-journal"));
  }
  EXPECT_EQ(outbox().size(), 2u);
  EXPECT_EQ(capture.status().captured_commits, 2u);
  EXPECT_FALSE(prepared().has_value());
  // The main file exists because SQLite opened it, but stays at 0 bytes: its pages went to the
  // branch.
  EXPECT_EQ(std::filesystem::file_size(database_path()), 0u);
  EXPECT_FALSE(std::filesystem::exists(database_path() + "-shm"));
  TDB_ASSERT_OK(connection.close());

  // Another connection reads the rows from the branch.
  RollbackConnection reader = ok(connect());
  auto rows = reader.sql->execute_prepared("SELECT x FROM t", SqliteBindings());
  TDB_ASSERT_OK(rows);
  EXPECT_EQ(rows->rows.at(0).at(0), SqliteValue::integer(1));
  TDB_ASSERT_OK(reader.close());
}

TEST_F(RollbackVfsTest, AWriteAheadLogIsRefusedAtOpen) {
  RollbackConnection connection = ok(connect(false));
  RollbackCapture& capture = connection.capture();
  // SQLite fixes the page size once a database has content, so this comes before the journal mode
  // change, which writes the first page.
  TDB_ASSERT_OK(connection.sql->execute_prepared("PRAGMA page_size=65536", SqliteBindings()));
  TDB_ASSERT_OK(capture.begin());
  TDB_ASSERT_OK(capture.record(Statement{"PRAGMA journal_mode=WAL", {}}));
  TDB_ASSERT_OK(connection.sql->execute_prepared("PRAGMA journal_mode=WAL", SqliteBindings()));
  TDB_ASSERT_OK(capture.end(true));
  // The next read finds a WAL database and opens its log.
  TDB_ASSERT_OK(capture.begin());
  EXPECT_FALSE(connection.sql->execute_prepared("SELECT * FROM sqlite_master", SqliteBindings()));
  // Opening the log is not counted as a read failure, although a SELECT caused it.
  EXPECT_FALSE(connection.vfs->failed_only_reading());
  EXPECT_EQ(taken(*connection.vfs), "WAL opened under the rollback capture profile");
  // The statement failed, so the bracket ends as not committed.
  TDB_ASSERT_OK(capture.end(false));
  TDB_ASSERT_OK(connection.close());
}

TEST_F(RollbackVfsTest, PathsAreAnsweredByExactNameAndTheJournalGoesOnlyAfterTheCapture) {
  auto registered = ok(register_vfs());
  sqlite3_vfs* vfs = find(*registered);
  const std::string main = database_path();
  const std::string journal = main + "-journal";
  std::ofstream(journal).close();
  struct Case {
    std::string path;
    int expected;
  };
  // No main file on disk, an empty journal file on disk, no WAL index.
  for (const Case& c : {Case{main, 1}, Case{journal, 0}, Case{main + "-shm", 0}, Case{journal, 0},
                        Case{main + "-other", 0}}) {
    SCOPED_TRACE(c.path);
    // `xAccess` returns SQLITE_OK even for an absent file and answers through `out`; starting at
    // -1 shows that the call wrote it. The answers differ from the disk: the main database counts
    // as present without a file, and the journal as absent although one lies there.
    int out = -1;
    EXPECT_EQ(vfs->xAccess(vfs, c.path.c_str(), SQLITE_ACCESS_EXISTS, &out), SQLITE_OK);
    EXPECT_EQ(out, c.expected);
  }

  // Idle, no journal bytes: only the default VFS is asked.
  EXPECT_EQ(vfs->xDelete(vfs, journal.c_str(), 0), SQLITE_OK);
  EXPECT_FALSE(std::filesystem::exists(journal));

  // The capture refuses the deletion: nothing is deleted on disk.
  std::ofstream(journal).close();
  RollbackCapture& capture = registered->capture();
  TDB_ASSERT_OK(capture.begin());
  // In rollback-journal mode, deleting the journal is what commits the transaction, so this is
  // where a session pinned to an exact revision has to refuse.
  capture.set_exact_revision(true);
  EXPECT_EQ(vfs->xDelete(vfs, journal.c_str(), 0), SQLITE_IOERR);
  EXPECT_TRUE(std::filesystem::exists(journal));
  EXPECT_FALSE(registered->failed_only_reading());
  EXPECT_EQ(taken(*registered), "exact-revision session cannot write the main database");
  // Lifted again so that the next refusal can come only from the name being deleted.
  capture.set_exact_revision(false);

  // The managed main database is never deleted.
  std::ofstream(main).close();
  EXPECT_EQ(vfs->xDelete(vfs, main.c_str(), 0), SQLITE_IOERR);
  EXPECT_EQ(taken(*registered), "SQLite attempted to delete the managed main database");
  EXPECT_TRUE(std::filesystem::exists(main));
  TDB_ASSERT_OK(capture.end(false));
  TDB_ASSERT_OK(registered->close());
  // A second close must succeed as well.
  TDB_ASSERT_OK(registered->close());
}

TEST_F(RollbackVfsTest, TheJournalSizeFailsAsWritingAndTheMainSizeAsReading) {
  auto registered = ok(register_vfs());
  sqlite3_vfs* vfs = find(*registered);
  OpenedFile main{vfs, database_path()};
  OpenedFile journal{vfs, database_path() + "-journal"};
  ASSERT_EQ(main.open(SQLITE_OPEN_MAIN_DB), SQLITE_OK);
  ASSERT_EQ(journal.open(SQLITE_OPEN_MAIN_JOURNAL), SQLITE_OK);
  EXPECT_EQ(main.methods()->xSectorSize(main.file()), 4096);
  EXPECT_EQ(journal.methods()->xDeviceCharacteristics(journal.file()),
            SQLITE_IOCAP_POWERSAFE_OVERWRITE);

  sqlite3_int64 size = -1;
  // The main size is answered outside a bracket; the journal size below is not.
  EXPECT_EQ(main.methods()->xFileSize(main.file(), &size), SQLITE_OK);
  EXPECT_EQ(size, 0);
  // Outside a bracket the journal has no size.
  EXPECT_EQ(journal.methods()->xFileSize(journal.file(), &size), SQLITE_IOERR);
  EXPECT_FALSE(registered->failed_only_reading());
  EXPECT_EQ(taken(*registered), "SQLite file traffic occurred outside a transaction");
  // A null output pointer fails with the same code but leaves no stored error, unlike the call
  // above.
  EXPECT_EQ(journal.methods()->xFileSize(journal.file(), nullptr), SQLITE_IOERR);
  EXPECT_FALSE(registered->take_error().has_value());

  // A zero-length write with no buffer reaches the capture as an empty one.
  TDB_ASSERT_OK(registered->capture().begin());
  EXPECT_EQ(journal.methods()->xWrite(journal.file(), nullptr, 0, 0), SQLITE_OK);
  EXPECT_EQ(registered->capture().journal_length(), 0u);
  TDB_ASSERT_OK(registered->capture().end(true));

  // Closes the capture while both files are still open, so that the size call reaches a closed
  // capture. The same call on the main file now fails, and this time it counts as reading.
  TDB_ASSERT_OK(registered->capture().close());
  EXPECT_EQ(main.methods()->xFileSize(main.file(), &size), SQLITE_IOERR);
  EXPECT_TRUE(registered->failed_only_reading());
  EXPECT_EQ(taken(*registered), "rollback capture is closed");
  main.close();
  journal.close();
  TDB_ASSERT_OK(registered->close());
}

TEST_F(RollbackVfsTest, ThePrivateWalIndexMapsAndLocksWithoutEverAnsweringBusy) {
  auto registered = ok(register_vfs());
  sqlite3_vfs* vfs = find(*registered);
  OpenedFile main{vfs, database_path()};
  OpenedFile journal{vfs, database_path() + "-journal"};
  ASSERT_EQ(main.open(SQLITE_OPEN_MAIN_DB), SQLITE_OK);
  ASSERT_EQ(journal.open(SQLITE_OPEN_MAIN_JOURNAL), SQLITE_OK);
  const sqlite3_io_methods* m = main.methods();

  // Starts non-null so that the null seen after the first map must have been written by it.
  void volatile* region = reinterpret_cast<void*>(1);
  // With the extend argument 0, a region that does not exist is no error: the call succeeds and
  // gives null. The next call passes 1 and creates it.
  EXPECT_EQ(m->xShmMap(main.file(), 2, 32'768, 0, &region), SQLITE_OK);
  EXPECT_EQ(region, nullptr);
  EXPECT_EQ(m->xShmMap(main.file(), 2, 32'768, 1, &region), SQLITE_OK);
  ASSERT_NE(region, nullptr);
  void volatile* first = nullptr;
  // Region 0 was never asked for with extend set, yet it is there: creating region 2 also created
  // the regions below it, filled with zeros.
  EXPECT_EQ(m->xShmMap(main.file(), 0, 32'768, 0, &first), SQLITE_OK);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(static_cast<volatile char*>(first)[100], 0);
  int out = 0;
  const std::string shm = database_path() + "-shm";
  EXPECT_EQ(vfs->xAccess(vfs, shm.c_str(), SQLITE_ACCESS_EXISTS, &out), SQLITE_OK);
  EXPECT_EQ(out, 1);
  EXPECT_FALSE(registered->take_error().has_value());

  struct MapCase {
    int region, size;
    const char* message;
  };
  // Regions 0 to 2 now exist at 32,768 bytes. Asking for region 0 at 4,096 contradicts that region
  // itself, while region 5 does not exist yet and contradicts the size of the others, hence two
  // messages. A negative region and a zero size are refused as invalid.
  for (const MapCase& c : {MapCase{0, 4096, "SQLite changed the WAL-index region size"},
                           MapCase{5, 4096, "WAL-index regions have inconsistent sizes"},
                           MapCase{-1, 32'768, "SQLite requested an invalid WAL-index region"},
                           MapCase{0, 0, "SQLite requested an invalid WAL-index region"}}) {
    SCOPED_TRACE(c.message);
    void volatile* none = nullptr;
    EXPECT_EQ(m->xShmMap(main.file(), c.region, c.size, 1, &none), SQLITE_IOERR);
    EXPECT_EQ(taken(*registered), c.message);
  }
  // A missing output pointer, and the journal file in place of the main one, fail with the code
  // alone and store no error.
  EXPECT_EQ(m->xShmMap(main.file(), 0, 32'768, 1, nullptr), SQLITE_IOERR);
  void volatile* none = nullptr;
  EXPECT_EQ(journal.methods()->xShmMap(journal.file(), 0, 32'768, 1, &none), SQLITE_IOERR);
  EXPECT_FALSE(registered->take_error().has_value());

  const int exclusive = SQLITE_SHM_LOCK | SQLITE_SHM_EXCLUSIVE;
  // Taking the same eight exclusive locks twice succeeds, and so does releasing a shared lock that
  // was never taken: no call here is answered with SQLITE_BUSY.
  EXPECT_EQ(m->xShmLock(main.file(), 0, 8, exclusive), SQLITE_OK);
  EXPECT_EQ(m->xShmLock(main.file(), 0, 8, exclusive), SQLITE_OK);
  EXPECT_EQ(m->xShmLock(main.file(), 3, 1, SQLITE_SHM_UNLOCK | SQLITE_SHM_SHARED), SQLITE_OK);
  // A negative offset or a zero count is refused without a stored error, unlike the cases in the
  // loop below.
  EXPECT_EQ(m->xShmLock(main.file(), -1, 1, exclusive), SQLITE_IOERR);
  EXPECT_EQ(m->xShmLock(main.file(), 0, 0, exclusive), SQLITE_IOERR);
  EXPECT_FALSE(registered->take_error().has_value());
  // SQLite has eight WAL-index lock slots, so offset 7 with count 2 reaches 9 and runs past them.
  // Flags 3 ask to unlock and lock at once, and `SQLITE_SHM_LOCK` alone says neither shared nor
  // exclusive.
  for (const auto& [offset, n, flags] :
       {std::tuple{7, 2, exclusive}, std::tuple{0, 1, 3}, std::tuple{0, 1, SQLITE_SHM_LOCK}}) {
    EXPECT_EQ(m->xShmLock(main.file(), offset, n, flags), SQLITE_IOERR);
    EXPECT_EQ(taken(*registered), "SQLite requested an invalid WAL-index lock");
  }

  // Unmapping makes the `-shm` name answer 0 again, even with the delete flag at 0.
  EXPECT_EQ(m->xShmUnmap(main.file(), 0), SQLITE_OK);
  EXPECT_EQ(vfs->xAccess(vfs, shm.c_str(), SQLITE_ACCESS_EXISTS, &out), SQLITE_OK);
  EXPECT_EQ(out, 0);
  EXPECT_EQ(journal.methods()->xShmUnmap(journal.file(), 0), SQLITE_IOERR);
  main.close();
  journal.close();
  TDB_ASSERT_OK(registered->close());
}

}  // namespace
}  // namespace tessoradb::runtime::test_rollback_vfs
