// Real SQLite in WAL mode over the capture, through the WAL VFS, on the file
// store: transactions become durable local commits and a new session reads
// them back; the files on disk stay empty; names, paths, foreign threads and
// failed callbacks behave as the VFS promises.
#include "runtime/capture/wal_vfs.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>
#include <thread>

#include "wal_vfs_fixture.hpp"

namespace tessoradb::runtime::test_wal_vfs {
namespace {

// Runs one statement with the bracket driven by hand, as captured execution
// does for an autocommit statement.
Result<SqliteRows> run_bracketed(WalConnection& connection, const std::string& sql) {
  WalCapture& capture = connection.capture();
  if (auto begun = capture.begin(); !begun) return std::unexpected(begun.error());
  if (auto recorded = capture.record(Statement{sql, {}}); !recorded) {
    return std::unexpected(recorded.error());
  }
  Result<SqliteRows> rows = connection.sql->execute(sql, no_bindings());
  if (auto ended = capture.end(rows.has_value()); !ended) return std::unexpected(ended.error());
  return rows;
}

std::int64_t single_integer(const SqliteRows& rows) {
  EXPECT_EQ(rows.rows.size(), 1u);
  if (rows.rows.empty() || rows.rows[0].empty()) return -1;
  return rows.rows[0][0].as_integer().value_or(-1);
}

sqlite3_vfs* find(const RegisteredWalVfs& vfs) {
  return sqlite3_vfs_find(vfs.name());
}

using WalVfsTest = WalSessionTest;

TEST_F(WalVfsTest, CommittedTransactionsBecomeLocalCommitsThatANewSessionReadsBack) {
  {
    WalConnection connection = ok(connect());
    ok(run_bracketed(connection, "CREATE TABLE t(x)"));
    EXPECT_EQ(outbox().size(), 2u);
    ok(run_bracketed(connection, "INSERT INTO t VALUES (42)"));
    const std::vector<LocalCommit> commits = outbox();
    ASSERT_EQ(commits.size(), 3u);
    EXPECT_EQ(commits.back().recipe().statements().back().sql, "INSERT INTO t VALUES (42)");
    EXPECT_EQ(single_integer(ok(connection.sql->execute("SELECT x FROM t", no_bindings()))), 42);

    // The files on disk carry only locks: no byte of the database reaches
    // them and no "-shm" file exists.
    EXPECT_EQ(std::filesystem::file_size(database_path()), 0u);
    EXPECT_EQ(std::filesystem::file_size(database_path() + "-wal"), 0u);
    EXPECT_FALSE(std::filesystem::exists(database_path() + "-shm"));
    TDB_ASSERT_OK(connection.close());
  }
  reopen_session();
  WalConnection connection = ok(connect());
  EXPECT_EQ(single_integer(ok(connection.sql->execute("SELECT x FROM t", no_bindings()))), 42);
  EXPECT_EQ(outbox().size(), 3u);
  TDB_ASSERT_OK(connection.close());
}

TEST_F(WalVfsTest, ConnectionsOfOneSessionShareTheLogAndTheIndex) {
  WalConnection first = ok(connect());
  WalConnection second = ok(connect());
  ok(run_bracketed(first, "CREATE TABLE t(x)"));
  ok(run_bracketed(second, "INSERT INTO t VALUES (7)"));
  EXPECT_EQ(single_integer(ok(first.sql->execute("SELECT x FROM t", no_bindings()))), 7);
  EXPECT_EQ(outbox().size(), 3u);
  TDB_ASSERT_OK(first.close());
  TDB_ASSERT_OK(second.close());
}

TEST_F(WalVfsTest, EveryRegistrationHasAFreshNumberedName) {
  WalConnection first = ok(connect());
  WalConnection second = ok(connect());
  const std::string a = first.vfs->name();
  const std::string b = second.vfs->name();
  ASSERT_EQ(a.rfind("tessoradb_runtime-wal-", 0), 0u);
  const auto number = [](const std::string& name) {
    return std::stoull(name.substr(std::string("tessoradb_runtime-wal-").size()));
  };
  EXPECT_EQ(number(b), number(a) + 1);
  EXPECT_NE(sqlite3_vfs_find(nullptr), find(*first.vfs));
  TDB_ASSERT_OK(first.close());
  EXPECT_EQ(sqlite3_vfs_find(a.c_str()), nullptr);
  WalConnection third = ok(connect());
  EXPECT_EQ(number(third.vfs->name()), number(b) + 1);
  TDB_ASSERT_OK(second.close());
  TDB_ASSERT_OK(third.close());
  // A second close succeeds without calling SQLite.
  TDB_ASSERT_OK(third.vfs->close());
}

TEST_F(WalVfsTest, ANameWithAnEmbeddedNulRegistersNothing) {
  auto capture = ok(WalCapture::with_shared_branch(access(), WalValidation::Strict, database_));
  TDB_ASSERT_ERROR(RegisteredWalVfs::register_shared(std::move(capture),
                                                     std::string("bad\0name", 8), coordinator_),
                   ErrorKind::ContractViolation,
                   "SQLite database name contains an embedded NUL byte");
}

TEST_F(WalVfsTest, PathsAreAnsweredByExactName) {
  WalConnection connection = ok(connect());
  sqlite3_vfs* vfs = find(*connection.vfs);
  const std::string main = database_path();
  struct Case {
    std::string path;
    int expected;
  };
  ok(run_bracketed(connection, "CREATE TABLE t(x)"));
  // The log holds the committed frames; the index has regions while the
  // main file is open.
  for (const Case& c : {Case{main, 1}, Case{main + "-wal", 1}, Case{main + "-shm", 1},
                        Case{main + "-other", 0}, Case{main + "/", 0}}) {
    SCOPED_TRACE(c.path);
    int out = -1;
    EXPECT_EQ(vfs->xAccess(vfs, c.path.c_str(), SQLITE_ACCESS_EXISTS, &out), SQLITE_OK);
    EXPECT_EQ(out, c.expected);
  }
  EXPECT_FALSE(connection.vfs->take_error().has_value());

  // The main file is never deleted.
  EXPECT_EQ(vfs->xDelete(vfs, main.c_str(), 0), SQLITE_IOERR);
  auto refused = connection.vfs->take_error();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->message(), "SQLite attempted to delete the managed main database");
  EXPECT_TRUE(std::filesystem::exists(main));
  TDB_ASSERT_OK(connection.close());
}

TEST_F(WalVfsTest, ForeignThreadsGetFallbacksAndRecordNothing) {
  WalConnection connection = ok(connect());
  sqlite3_vfs* vfs = find(*connection.vfs);
  const std::string main = database_path();
  struct Answers {
    int access = 0, remove = 0, full_path = 0, randomness = -1, sleep = -1, time = 0, open = 0;
  } answers;
  std::thread([&] {
    int out = 0;
    answers.access = vfs->xAccess(vfs, main.c_str(), 0, &out);
    answers.remove = vfs->xDelete(vfs, main.c_str(), 0);
    char buffer[512];
    answers.full_path = vfs->xFullPathname(vfs, main.c_str(), sizeof buffer, buffer);
    answers.randomness = vfs->xRandomness(vfs, 8, buffer);
    answers.sleep = vfs->xSleep(vfs, 1);
    double now = 0;
    answers.time = vfs->xCurrentTime(vfs, &now);
    std::vector<char> file(static_cast<std::size_t>(vfs->szOsFile));
    answers.open = vfs->xOpen(vfs, main.c_str(), reinterpret_cast<sqlite3_file*>(file.data()),
                              SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READWRITE, nullptr);
  }).join();
  EXPECT_EQ(answers.access, SQLITE_IOERR);
  EXPECT_EQ(answers.remove, SQLITE_IOERR);
  EXPECT_EQ(answers.full_path, SQLITE_IOERR);
  EXPECT_EQ(answers.randomness, 0);
  EXPECT_EQ(answers.sleep, 0);
  EXPECT_EQ(answers.time, SQLITE_IOERR);
  EXPECT_EQ(answers.open, SQLITE_IOERR);
  EXPECT_FALSE(connection.vfs->take_error().has_value());
  TDB_ASSERT_OK(connection.close());
}

// A file opened straight through the VFS, closed at the end. SQLite's own
// file layer keeps the name a file was opened with and reads it again at
// close, so the name is made as SQLite makes it and lives as long as the file.
struct OpenedFile {
  sqlite3_vfs* vfs;
  std::vector<char> storage;
  sqlite3_filename name = nullptr;
  sqlite3_file* file() { return reinterpret_cast<sqlite3_file*>(storage.data()); }
  const sqlite3_io_methods* methods() { return file()->pMethods; }
  int open(const std::string& path, int flags, int* out_flags = nullptr) {
    name = sqlite3_create_filename(path.c_str(), "", "", 0, nullptr);
    return vfs->xOpen(vfs, name, file(), flags, out_flags);
  }
  ~OpenedFile() {
    if (methods()) methods()->xClose(file());
    sqlite3_free_filename(name);
  }
};

TEST_F(WalVfsTest, CapturedFilesAnswerFixedGeometryAndRefuseABadCall) {
  WalConnection connection = ok(connect());
  sqlite3_vfs* vfs = find(*connection.vfs);
  OpenedFile main{vfs, std::vector<char>(static_cast<std::size_t>(vfs->szOsFile))};
  int out_flags = 0;
  ASSERT_EQ(main.open(database_path(), SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READWRITE, &out_flags),
            SQLITE_OK);
  EXPECT_EQ(main.methods()->xSectorSize(main.file()), 4096);
  EXPECT_EQ(main.methods()->xDeviceCharacteristics(main.file()), SQLITE_IOCAP_POWERSAFE_OVERWRITE);

  // A read of nothing into no buffer is valid; a negative amount is not.
  EXPECT_EQ(main.methods()->xRead(main.file(), nullptr, 0, 0), SQLITE_OK);
  EXPECT_EQ(main.methods()->xRead(main.file(), nullptr, -1, 0), SQLITE_IOERR);
  auto invalid = connection.vfs->take_error();
  ASSERT_TRUE(invalid.has_value());
  EXPECT_EQ(invalid->message(), "SQLite issued an invalid file read");

  // A main-file write outside a checkpoint is the capture's refusal, kept as
  // the first error; a later read failure does not replace it.
  std::vector<std::uint8_t> page(65'536, 0);
  TDB_ASSERT_OK(connection.capture().begin());
  EXPECT_EQ(main.methods()->xWrite(main.file(), page.data(), 65'536, 0), SQLITE_IOERR);
  EXPECT_TRUE(connection.capture().status().rollback_only);
  EXPECT_EQ(main.methods()->xRead(main.file(), nullptr, -1, 0), SQLITE_IOERR);
  EXPECT_FALSE(connection.vfs->failed_only_reading());
  auto first = connection.vfs->take_error();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->message(), "main-file checkpoint traffic requires a checkpoint bracket");
  EXPECT_FALSE(connection.vfs->failed_only_reading());
  TDB_ASSERT_OK(connection.capture().end(false));

  // A rollback journal is refused at open.
  OpenedFile journal{vfs, std::vector<char>(static_cast<std::size_t>(vfs->szOsFile))};
  const std::string journal_path = database_path() + "-journal";
  EXPECT_EQ(journal.open(journal_path,
                         SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE),
            SQLITE_IOERR);
  EXPECT_EQ(journal.methods(), nullptr);
  TDB_ASSERT_ERROR(
      [&]() -> Result<void> {
        if (auto error = connection.vfs->take_error()) return std::unexpected(*error);
        return {};
      }(),
      ErrorKind::ContractViolation, "rollback journal opened under the WAL capture profile");
  main.methods()->xClose(main.file());
  TDB_ASSERT_OK(connection.close());
}

// A log kept apart from the session's (a replay before a rebase's switch)
// checkpoints into its own memory: the log restarts empty, and a connection
// with nothing cached reads every page back, also pages checkpointed twice.
TEST_F(WalVfsTest, ALogKeptApartCheckpointsIntoMemoryAndRestarts) {
  database_ = WalDatabase::create_unpublished();
  WalConnection writer = ok(connect());
  auto checkpoint = [&] {
    TDB_ASSERT_OK(writer.capture().begin_checkpoint());
    const Result<CheckpointCounts> counts = writer.sql->checkpoint_truncate();
    TDB_ASSERT_OK(writer.capture().end(counts.has_value()));
    TDB_ASSERT_OK(counts);
    EXPECT_EQ(writer.capture().wal_length(), 0u);
  };
  // Rows of a quarter page to several pages each, then what a fresh
  // connection counts of them.
  auto rows_seen_afresh = [&] {
    WalConnection reader = ok(connect());
    const std::int64_t bytes = single_integer(
        ok(reader.sql->execute("SELECT sum(length(b)) + count(*) FROM t", no_bindings())));
    EXPECT_TRUE(reader.close().has_value());
    return bytes;
  };
  ok(run_bracketed(writer, "CREATE TABLE t(b BLOB)"));
  for (int row = 0; row < 6; ++row) {
    ok(run_bracketed(writer, "INSERT INTO t VALUES (randomblob(16384 * " +
                                 std::to_string(row * row + 1) + "))"));
  }
  const std::int64_t written = 16384 * (1 + 2 + 5 + 10 + 17 + 26) + 6;
  checkpoint();
  EXPECT_EQ(rows_seen_afresh(), written);

  // The restarted log takes commits over the pages held and past them.
  ok(run_bracketed(writer, "UPDATE t SET b = zeroblob(100) WHERE length(b) > 200000"));
  ok(run_bracketed(writer, "INSERT INTO t VALUES (randomblob(300000))"));
  checkpoint();
  EXPECT_EQ(rows_seen_afresh(), written - 16384 * (17 + 26) + 200 + 300000 + 1);
  TDB_ASSERT_OK(writer.close());
}

// A transaction that writes past the bound moves the log into an unnamed
// file of the directory: the log there rolls back, commits, reads back and
// checkpoints as in memory, and is in memory again once emptied. SQLite's
// page cache is smaller than the rows, so their pages reach the log before
// the commit (or the failure) of their statement.
TEST_F(WalVfsTest, ALargeTransactionsLogInAFileRollsBackCommitsAndCheckpointsAsInMemory) {
  database_ = WalDatabase::create(WalLogFile{scratch_.path(), 4 * 65536});
  WalConnection writer = ok(connect());
  const auto in_file = [&] {
    auto lock = database_->read();
    return database_->state().wal.in_file();
  };
  const auto contents = [](WalConnection& connection) {
    SqliteRows rows = ok(connection.sql->execute(
        "SELECT count(*) || ':' || group_concat(hex(b), '') FROM t", no_bindings()));
    return std::string(rows.rows.at(0).at(0).as_text().value_or(""));
  };
  ok(writer.sql->execute("PRAGMA cache_size=-512", no_bindings()));
  ok(run_bracketed(writer, "CREATE TABLE t(b BLOB NOT NULL)"));
  ok(run_bracketed(writer, "INSERT INTO t VALUES (randomblob(100000))"));
  EXPECT_FALSE(in_file()) << "a small transaction's log stays in memory";
  const std::string small = contents(writer);

  EXPECT_FALSE(run_bracketed(writer, "INSERT INTO t SELECT randomblob(1000000) UNION ALL "
                                     "SELECT randomblob(1000000) UNION ALL SELECT NULL")
                   .has_value());
  EXPECT_TRUE(in_file()) << "the failed statement's pages reached the log";
  EXPECT_EQ(contents(writer), small);

  ok(run_bracketed(writer, "INSERT INTO t SELECT randomblob(1000000) UNION ALL "
                           "SELECT randomblob(1000000)"));
  EXPECT_TRUE(in_file());
  const std::string large = contents(writer);
  EXPECT_EQ(large.substr(0, 2), "3:");
  {
    WalConnection reader = ok(connect());
    EXPECT_EQ(contents(reader), large);
    TDB_ASSERT_OK(reader.close());
  }

  TDB_ASSERT_OK(writer.capture().begin_checkpoint());
  const Result<CheckpointCounts> counts = writer.sql->checkpoint_truncate();
  TDB_ASSERT_OK(writer.capture().end(counts.has_value()));
  TDB_ASSERT_OK(counts);
  EXPECT_EQ(writer.capture().wal_length(), 0u);
  EXPECT_FALSE(in_file()) << "an emptied log is in memory again";
  EXPECT_EQ(contents(writer), large);
  ok(run_bracketed(writer, "DELETE FROM t WHERE length(b) = 100000"));
  const std::string after = contents(writer);
  TDB_ASSERT_OK(writer.close());

  reopen_session();
  WalConnection reopened = ok(connect());
  EXPECT_EQ(contents(reopened), after);
  TDB_ASSERT_OK(reopened.close());
}

TEST_F(WalVfsTest, AFailedReadAloneLeavesOnlyReadingFailures) {
  WalConnection connection = ok(connect());
  sqlite3_vfs* vfs = find(*connection.vfs);
  OpenedFile wal{vfs, std::vector<char>(static_cast<std::size_t>(vfs->szOsFile))};
  const std::string wal_path = database_path() + "-wal";
  ASSERT_EQ(wal.open(wal_path, SQLITE_OPEN_WAL | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE),
            SQLITE_OK);
  // Closing the capture makes every read fail as the capture's own error.
  TDB_ASSERT_OK(connection.capture().begin_checkpoint());
  TDB_ASSERT_OK(connection.sql->close());
  TDB_ASSERT_OK(connection.capture().end(true));
  TDB_ASSERT_OK(connection.capture().close());
  char buffer[32];
  EXPECT_EQ(wal.methods()->xRead(wal.file(), buffer, 32, 0), SQLITE_IOERR);
  EXPECT_TRUE(connection.vfs->failed_only_reading());
  connection.vfs->clear_error();
  EXPECT_FALSE(connection.vfs->failed_only_reading());
  wal.methods()->xClose(wal.file());
  TDB_ASSERT_OK(connection.vfs->close());
}

// A zombie SQLite connection would close its files through the VFS later:
// neither the connection nor the VFS may go while a cursor is open.
TEST_F(WalVfsTest, NeitherConnectionNorVfsClosesWhileACursorIsOpen) {
  WalConnection connection = ok(connect());
  ok(run_bracketed(connection, "CREATE TABLE t(x)"));
  SqliteReadCursor cursor = ok(connection.sql->open_read_cursor("SELECT x FROM t", no_bindings()));
  TDB_ASSERT_ERROR(connection.sql->close(), ErrorKind::ContractViolation,
                   "SQLite connection has unfinished statements");
  TDB_ASSERT_ERROR(connection.vfs->close(), ErrorKind::InternalFailure,
                   "capture VFS still has open files");
  EXPECT_NE(find(*connection.vfs), nullptr);
  TDB_ASSERT_OK(cursor.finish());
  TDB_ASSERT_OK(connection.close());
  EXPECT_EQ(find(*connection.vfs), nullptr);
}

// Outside a transaction a statement stays prepared across autocommit calls,
// also across its own commits, but never past anything that could change
// what preparing its text yields. Another connection's schema change is the
// subtle one: once this connection has read the new schema, a statement
// prepared anew fails at once, while one compiled before would fail only
// when stepped.
TEST_F(WalVfsTest, AStatementKeptOutsideATransactionRunsAgainOnlyWhileNothingChangedIt) {
  WalConnection first = ok(connect());
  WalConnection second = ok(connect());
  ok(run_bracketed(first, "CREATE TABLE t(x)"));
  // How often the kept statement ran: 1 once prepared anew, 0 when none is kept.
  const auto runs = [&] {
    sqlite3_stmt* kept = sqlite3_next_stmt(first.sql->handle(), nullptr);
    return kept == nullptr ? 0 : sqlite3_stmt_status(kept, SQLITE_STMTSTATUS_RUN, 0);
  };
  const std::string insert = "INSERT INTO t(x) VALUES (1)";
  struct Change {
    std::string what;
    std::function<void()> make;
    std::string error;  // empty: the statement succeeds, prepared anew
    ErrorKind kind = ErrorKind::Sqlite;
    std::function<void()> undo = [] {};
  };
  const std::vector<Change> changes = {
      {"another connection's row",
       [&] { ok(run_bracketed(second, "INSERT INTO t(x) VALUES (2)")); }, ""},
      {"another connection's dropped table, after this one read the schema",
       [&] {
         ok(run_bracketed(second, "DROP TABLE t"));
         ok(run_bracketed(first, "SELECT count(*) FROM sqlite_schema"));
       },
       "prepare SQLite statement failed with SQLite code 1: no such table: t", ErrorKind::Sqlite,
       [&] { ok(run_bracketed(first, "CREATE TABLE t(x)")); }},
      {"an authorizer",
       [&] {
         TDB_ASSERT_OK(first.sql->set_authorizer([](const SqliteAuthorizerRequest& request) {
           return request.action == SQLITE_INSERT ? SqliteAuthorizerDecision::Deny
                                                  : SqliteAuthorizerDecision::Allow;
         }));
       },
       "prepare SQLite statement failed with SQLite code 23: not authorized", ErrorKind::Sqlite,
       [&] { TDB_ASSERT_OK(first.sql->set_authorizer(SqliteAuthorizer())); }},
      {"initializer mode", [&] { TDB_ASSERT_OK(first.sql->begin_initializer()); },
       "connection initializer cannot mutate the main database", ErrorKind::ContractViolation,
       [&] { first.sql->end_initializer(); }},
      {"a connection setting", [&] { ok(run_bracketed(first, "PRAGMA foreign_keys=ON")); }, ""},
      {"this connection's own schema change",
       [&] { ok(run_bracketed(first, "CREATE INDEX tx ON t(x)")); }, ""},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    ok(run_bracketed(first, insert));
    ok(run_bracketed(first, insert));
    ASSERT_GE(runs(), 2);
    change.make();
    Result<SqliteRows> rows = run_bracketed(first, insert);
    if (change.error.empty()) {
      TDB_ASSERT_OK(rows);
      EXPECT_EQ(runs(), 1);
    } else {
      TDB_ASSERT_ERROR(rows, change.kind, change.error);
      EXPECT_EQ(first.sql->observation().phase, ExecutionPhase::Prepare);
      EXPECT_EQ(runs(), 0);
    }
    change.undo();
  }
  // A kept statement stops neither the checkpoint of a close nor the close.
  TDB_ASSERT_OK(second.close());
  TDB_ASSERT_OK(first.close());
}

// A connection whose write meets another's hold of the writer's lock waits
// in the session's coordinator, not in SQLite's backoff: it is found
// sleeping there and goes on once the lock is let go. Its busy timeout
// still holds: with the lock never let go, the write fails with SQLite's
// busy error, and not before the timeout.
TEST_F(WalVfsTest, AWriterMeetingTheWriteLockWaitsForItWithinItsBusyTimeout) {
  {
    WalConnection setup = ok(connect());
    ok(run_bracketed(setup, "CREATE TABLE t(x)"));
    TDB_ASSERT_OK(setup.close());
  }
  // A stand-in for another connection in the middle of its write.
  const int holder_storage = 0;
  const WalIndexFile holder = &holder_storage;
  constexpr int kLockExclusive = SQLITE_SHM_LOCK | SQLITE_SHM_EXCLUSIVE;
  constexpr int kUnlockExclusive = SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE;
  struct Row {
    const char* what;
    std::uint32_t busy_timeout_ms;
    bool let_go;
  };
  const Row rows[] = {
      {"the holder commits", 60'000, true},
      {"the holder keeps it past the timeout", 300, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(coordinator_->lock(holder, kWalWriteLockSlot, 1, kLockExclusive).value(),
              ShmLockReply::Granted);
    Result<SqliteRows> written = SqliteRows{};
    std::chrono::steady_clock::duration took{};
    std::thread writer([&] {
      WalConnection connection = ok(connect());
      TDB_ASSERT_OK(connection.sql->set_busy_timeout(row.busy_timeout_ms));
      const auto start = std::chrono::steady_clock::now();
      written = run_bracketed(connection, "INSERT INTO t VALUES (1)");
      took = std::chrono::steady_clock::now() - start;
      TDB_ASSERT_OK(connection.close());
    });
    if (row.let_go) {
      const auto sleeping = [&] {
        return ok(coordinator_->with_state(
                   [](WalIndexState& state) { return state.write_waiters.size(); })) != 0;
      };
      while (!sleeping()) std::this_thread::yield();
      ASSERT_EQ(coordinator_->lock(holder, kWalWriteLockSlot, 1, kUnlockExclusive).value(),
                ShmLockReply::Granted);
      writer.join();
      TDB_ASSERT_OK(written);
    } else {
      writer.join();
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error().kind(), ErrorKind::Sqlite);
      EXPECT_NE(written.error().message().find("database is locked"), std::string::npos)
          << written.error().message();
      EXPECT_GE(took, std::chrono::milliseconds(row.busy_timeout_ms));
      ASSERT_EQ(coordinator_->lock(holder, kWalWriteLockSlot, 1, kUnlockExclusive).value(),
                ShmLockReply::Granted);
    }
  }
  WalConnection reader = ok(connect());
  EXPECT_EQ(single_integer(ok(reader.sql->execute("SELECT count(*) FROM t", no_bindings()))), 1);
  TDB_ASSERT_OK(reader.close());
}

}  // namespace
}  // namespace tessoradb::runtime::test_wal_vfs
