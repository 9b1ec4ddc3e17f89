// Shared handles raced from several threads the way a careless host would:
// statements against the close and release of their owner, transaction ends
// against statements inside them, rows and string lists against their
// release (twice at once), synchronisation against close, snapshots against
// the close of their remote. Every call must succeed or fail with one of the
// refusals its race allows; none may crash, hang, leak or race.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/abi/abi_test_support.hpp"
#include "app/abi/string_lists.hpp"
#include "app/abi/sync_result_records.hpp"
#include "app/sdk/database.hpp"
#include "app/sdk/remote.hpp"
#include "support/scratch_directory.hpp"
#include "tessoradb/tessoradb.h"

namespace tessoradb::app::abi_test::races {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One call's return code and, on failure, its message.
struct Answer {
  // Starts as a failure, so an answer that no call filled in cannot pass for a success. The tests
  // also build answers by hand, such as Answer{1, "wrong value"}, to push a finding of their own
  // through Verdicts::check.
  int rc = -1;
  std::string message;
};

// Each call gets its own error record on the calling thread's stack, so racing calls share the
// handle under test and nothing else. The export runs first and fills the record; its message is
// taken out afterwards, and that text is what the tests compare.
Answer call(const std::function<int32_t(TessoraDbErrorV1*)>& run) {
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  Answer answer{run(&error), {}};
  answer.message = take_reported(error).message;
  return answer;
}

// Collects the answers no race allows, from any thread.
class Verdicts {
 public:
  // Whether the call succeeded; a failure outside `allowed` is recorded.
  bool check(const char* what, const Answer& answer, const std::set<std::string>& allowed) {
    // Success is accepted whatever `allowed` holds, so a call that must be refused has to be
    // tested apart from this. An empty set means that no refusal is accepted. The result is false
    // for allowed and unexpected failures alike, so a loop that leaves on false ends in both
    // cases.
    if (answer.rc == 0) return true;
    if (allowed.count(answer.message) == 0) {
      // Several racing threads can report at once. The lock is taken on this path alone, which
      // keeps expected answers from serialising the threads and so narrowing the race.
      std::lock_guard lock(mutex_);
      unexpected_.push_back(std::string(what) + ": rc " + std::to_string(answer.rc) + ", " +
                            answer.message);
    }
    return false;
  }

  // Called from the test body once the race has joined its threads. It reports how many answers
  // were unexpected and quotes the first, since one broken rule in a looping worker can repeat
  // itself many times.
  void expect_none() {
    std::lock_guard lock(mutex_);
    EXPECT_TRUE(unexpected_.empty()) << unexpected_.size() << " unexpected answers, first: "
                                     << (unexpected_.empty() ? "" : unexpected_.front());
  }

 private:
  // Guards unexpected_, which worker threads append to through check().
  std::mutex mutex_;
  std::vector<std::string> unexpected_;
};

// Runs each body on its own thread, all released at once, and joins them;
// a race that has not finished within kHungAfter has deadlocked.
void race(const std::vector<std::function<void()>>& bodies) {
  unless_hung([&] {
    // The latch counts one arrival per body, so with five bodies none starts before the fifth
    // thread has arrived. Without it the first threads could finish their work before the last one
    // is even created.
    std::latch start(static_cast<std::ptrdiff_t>(bodies.size()));
    std::vector<std::thread> threads;
    threads.reserve(bodies.size());
    for (const auto& body : bodies) {
      // The threads borrow the latch and the bodies by reference. Both outlive them, because every
      // thread is joined before this lambda returns.
      threads.emplace_back([&start, &body] {
        start.arrive_and_wait();
        body();
      });
    }
    for (auto& thread : threads) thread.join();
    return 0;
  });
}

// Refusals are compared as whole strings, so these must match the library's messages letter for
// letter; a reworded message shows up as an unexpected answer. The text for a handle that no
// longer resolves is kept apart from the one for a released database, as a racing call may meet
// either.
const std::string kDatabaseGone = "database handle is invalid or released";
const std::string kDatabaseReleased = "database is released";
const std::string kDatabaseClosed = "database is closed";
const std::string kDatabaseBusy = "database has an active transaction";
const std::string kConnectionGone = "connection handle is invalid or released";
const std::string kRowsGone = "rows handle is invalid or released";

std::uint64_t open_database(const fs::path& path, std::uint64_t remote = 0,
                            const TessoraDbOpenOptionsV1* options = nullptr) {
  // Kept in a named variable because the slice passed to the open call points into this string,
  // which must live until that call returns.
  const std::string text = path.string();
  std::uint64_t database = 0;
  auto opened = call([&](TessoraDbErrorV1* error) {
    return tessoradb_open_v1(text_slice(text), remote, options, &database, error);
  });
  // This is a non-fatal check, so the caller carries on after a failed open with whatever is in
  // `database`, which starts as 0. A caller that cannot go on without a database has to test the
  // handle itself.
  EXPECT_EQ(opened.rc, 0) << opened.message;
  return database;
}

using ExecuteExport = int32_t (*)(uint64_t, TessoraDbSliceV1, const TessoraDbBindingsV1*,
                                  TessoraDbExecuteResultV1*, uint32_t, TessoraDbErrorV1*);
using QueryExport = int32_t (*)(uint64_t, TessoraDbSliceV1, const TessoraDbBindingsV1*,
                                uint64_t*, TessoraDbErrorV1*);

// The export is a parameter, so one helper drives statements on a database, a connection or a
// transaction. The result record is local and dropped; callers look at the return code and the
// message alone.
Answer execute(ExecuteExport run, std::uint64_t owner, std::string_view sql) {
  return call([&](TessoraDbErrorV1* error) {
    TessoraDbExecuteResultV1 result;
    tessoradb_execute_result_init_v1(&result);
    return run(owner, text_slice(sql), nullptr, &result, sizeof result, error);
  });
}

// A query whose single integer answer lands in `value`; its rows handle is
// released at once.
Answer query_integer(QueryExport run, std::uint64_t owner, std::string_view sql,
                     std::int64_t* value = nullptr) {
  std::uint64_t rows = 0;
  Answer answer = call(
      [&](TessoraDbErrorV1* error) { return run(owner, text_slice(sql), nullptr, &rows, error); });
  // A refused query returns before the rows handle is touched and leaves `value` as the caller set
  // it. Callers therefore start from a number the query cannot give, such as -1 for a count, or
  // read `value` after a success only.
  if (answer.rc != 0) return answer;
  TessoraDbValueV1 read;
  tessoradb_value_init_v1(&read);
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  // The rows handle belongs to this call alone, so no race excuses a failure to read or release
  // it. Such a failure goes straight to the test framework and not through a Verdicts.
  if (tessoradb_rows_value_v1(rows, 0, 0, &read, sizeof read, &error) != 0) {
    ADD_FAILURE() << take_reported(error).message;
  } else if (value != nullptr) {
    *value = read.integer_value;
  }
  EXPECT_EQ(tessoradb_rows_release_v1(rows, &error), 0) << take_reported(error).message;
  return answer;
}

Answer close_database(std::uint64_t database) {
  return call([&](TessoraDbErrorV1* error) { return tessoradb_database_close_v1(database, error); });
}

Answer release_database(std::uint64_t database) {
  return call(
      [&](TessoraDbErrorV1* error) { return tessoradb_database_release_v1(database, error); });
}

// Matches the one message that says the handle no longer resolves. For "database" that is
// kDatabaseGone, not kDatabaseClosed or kDatabaseReleased, so a worker that loops until gone()
// keeps calling through the closed state as well.
bool gone(const Answer& answer, const std::string& word) {
  return answer.rc != 0 && answer.message == word + " handle is invalid or released";
}

// Three workers loop over one handle while two closers both try to close and release it. The
// workers stop once the handle no longer resolves, so each round lasts until a release has gone
// through, and a release that never succeeds shows up as a hang.
TEST(ConcurrentHandles, StatementsOnADatabaseRaceItsCloseAndRelease) {
  test::ScratchDirectory dir;
  Verdicts verdicts;
  for (int round = 0; round < 5; ++round) {
    // Each round opens a new file, db0 to db4, so the table can be created afresh and nothing left
    // by one round reaches the next.
    const std::uint64_t database = open_database(dir.path() / ("db" + std::to_string(round)));
    ASSERT_TRUE(execute(tessoradb_database_execute_v1, database, "CREATE TABLE t(v)").rc == 0);
    // What a statement may be told from the moment the close begins to the moment the handle is
    // gone. Before the close a statement has to succeed, as there is no refusal here for being
    // busy.
    const std::set<std::string> after_close{kDatabaseClosed, kDatabaseGone, kDatabaseReleased};
    std::atomic<int> releases{0};
    std::vector<std::function<void()>> bodies;
    for (int worker = 0; worker < 3; ++worker) {
      bodies.emplace_back([&] {
        for (;;) {
          auto inserted = execute(tessoradb_database_execute_v1, database, "INSERT INTO t VALUES (1)");
          verdicts.check("execute", inserted, after_close);
          auto counted = query_integer(tessoradb_database_query_v1, database, "SELECT count(*) FROM t");
          verdicts.check("query", counted, after_close);
          auto status = call([&](TessoraDbErrorV1* error) {
            TessoraDbDatabaseStatusV1 record;
            tessoradb_database_status_init_v1(&record);
            return tessoradb_database_status_v1(database, &record, sizeof record, error);
          });
          // kDatabaseClosed is left out on purpose: the status of a closed database must still be
          // answered until its release.
          verdicts.check("status", status, {kDatabaseGone, kDatabaseReleased});
          if (gone(inserted, "database") || gone(status, "database")) return;
        }
      });
    }
    for (int closer = 0; closer < 2; ++closer) {
      bodies.emplace_back([&] {
        // Gives the workers a few milliseconds of running statements, so that the close lands
        // among them and not before them.
        std::this_thread::sleep_for(5ms);
        auto closed = close_database(database);
        // Both closers may succeed here, since being closed already is not among the allowed
        // refusals: closing twice has to work. A closer that is refused leaves the release to the
        // other one.
        if (!verdicts.check("close", closed, {kDatabaseGone, kDatabaseReleased})) return;
        auto released = release_database(database);
        if (verdicts.check("release", released, {kDatabaseGone})) ++releases;
      });
    }
    race(bodies);
    // However the two closers interleave, one release takes the handle and the other is refused or
    // never tried. A count of 2 would mean the handle was given back twice, and 0 that nobody
    // owned the end of it.
    EXPECT_EQ(releases.load(), 1);
  }
  verdicts.expect_none();
}

// Statements on one database handle run without its entry's lock, beside
// transactions begun on it. A statement let in before a begin must end
// before the transaction starts, and none may start while it is open: an
// insert that reported success and then ran inside another thread's
// transaction would vanish with that transaction's rollback.
TEST(ConcurrentHandles, StatementsOnADatabaseNeverJoinATransactionBegunOnIt) {
  test::ScratchDirectory dir;
  Verdicts verdicts;
  const std::uint64_t database = open_database(dir.path() / "db");
  ASSERT_EQ(execute(tessoradb_database_execute_v1, database, "CREATE TABLE t(v)").rc, 0);
  // Counts the inserts that reported success. The final row count is held against it, so it may
  // rise for a return code of 0 and for nothing else.
  std::atomic<std::int64_t> acknowledged{0};
  std::atomic<bool> stop{false};
  std::vector<std::function<void()>> bodies;
  for (int writer = 0; writer < 3; ++writer) {
    bodies.emplace_back([&] {
      while (!stop.load()) {
        auto inserted =
            execute(tessoradb_database_execute_v1, database, "INSERT INTO t VALUES (1)");
        // A writer that meets an open transaction is turned away as busy and tries again. No other
        // refusal is allowed, because the database stays open for the whole race.
        if (verdicts.check("execute", inserted, {kDatabaseBusy})) ++acknowledged;
      }
    });
  }
  bodies.emplace_back([&] {
    for (int round = 0; round < 40; ++round) {
      std::uint64_t transaction = 0;
      auto begun = call([&](TessoraDbErrorV1* error) {
        return tessoradb_database_transaction_begin_v1(database, 2, &transaction, error);
      });
      // No refusal is allowed, so begin has to cope with statements already under way and may not
      // fail because of them. On a failure the loop is left with break and not with return: the
      // writers spin until `stop` is set below, and would otherwise never end.
      if (!verdicts.check("begin", begun, {})) break;
      // The transaction writes 2 where the writers write 1, so the final counts can tell its rows
      // from theirs.
      verdicts.check("insert inside",
                     execute(tessoradb_transaction_execute_v1, transaction,
                             "INSERT INTO t VALUES (2)"),
                     {});
      // Holds the transaction open long enough for the writers to run into it.
      std::this_thread::sleep_for(1ms);
      verdicts.check("rollback", call([&](TessoraDbErrorV1* error) {
                       return tessoradb_transaction_rollback_v1(transaction, error);
                     }),
                     {});
      verdicts.check("release", call([&](TessoraDbErrorV1* error) {
                       return tessoradb_transaction_release_v1(transaction, error);
                     }),
                     {});
    }
    stop.store(true);
  });
  race(bodies);
  verdicts.expect_none();
  // Both start at -1, which no count(*) returns, so a query that left them unset could not pass
  // the comparisons below.
  std::int64_t ones = -1;
  std::int64_t twos = -1;
  ASSERT_EQ(query_integer(tessoradb_database_query_v1, database,
                          "SELECT count(*) FROM t WHERE v = 1", &ones)
                .rc,
            0);
  ASSERT_EQ(query_integer(tessoradb_database_query_v1, database,
                          "SELECT count(*) FROM t WHERE v = 2", &twos)
                .rc,
            0);
  // The comparison catches losses and extras alike. If 500 inserts were acknowledged and one of
  // them ran inside a transaction that was rolled back, the table would hold 499 ones; a refused
  // insert that was written anyway would make it 501.
  EXPECT_EQ(ones, acknowledged.load()) << "an acknowledged insert was rolled back";
  // Every transaction ends in a rollback, so none of its rows may remain.
  EXPECT_EQ(twos, 0);
  EXPECT_EQ(close_database(database).rc, 0);
  EXPECT_EQ(release_database(database).rc, 0);
}

// The order of the ends is forced by the refusals. The database's closer retries from the start
// and is turned away until the other thread has closed the connection after 10 ms; then the
// database closes and is released, while three workers still call through both handles.
TEST(ConcurrentHandles, ConnectionStatementsRaceTheCloseOfTheConnectionAndItsDatabase) {
  test::ScratchDirectory dir;
  Verdicts verdicts;
  const std::uint64_t database = open_database(dir.path() / "db");
  ASSERT_EQ(execute(tessoradb_database_execute_v1, database, "CREATE TABLE t(v)").rc, 0);
  std::uint64_t connection = 0;
  auto connected = call([&](TessoraDbErrorV1* error) {
    return tessoradb_database_connect_v1(database, nullptr, &connection, error);
  });
  ASSERT_EQ(connected.rc, 0) << connected.message;

  const std::set<std::string> after_close{"connection is closed", kConnectionGone,
                                          "connection is released"};
  std::atomic<int> database_released{0};
  std::vector<std::function<void()>> bodies;
  for (int worker = 0; worker < 3; ++worker) {
    bodies.emplace_back([&] {
      for (;;) {
        auto inserted = execute(tessoradb_connection_execute_v1, connection, "INSERT INTO t VALUES (1)");
        verdicts.check("connection execute", inserted, after_close);
        auto counted =
            query_integer(tessoradb_connection_query_v1, connection, "SELECT count(*) FROM t");
        verdicts.check("connection query", counted, after_close);
        auto on_database =
            query_integer(tessoradb_database_query_v1, database, "SELECT count(*) FROM t");
        verdicts.check("database query", on_database,
                       {kDatabaseClosed, kDatabaseGone, kDatabaseReleased});
        // The connection goes first and the database later, so a worker stays until both handles
        // have stopped resolving. Leaving at the first would take the load off the database just
        // as it closes.
        if (gone(counted, "connection") && gone(on_database, "database")) return;
      }
    });
  }
  bodies.emplace_back([&] {
    // The database refuses to close while its connection is open, however
    // busy the connection is.
    for (;;) {
      auto closed = close_database(database);
      if (verdicts.check("database close", closed, {"database still has open connections"})) break;
      std::this_thread::sleep_for(1ms);
    }
    // No refusal is allowed: this is the only thread that releases the database, and its own close
    // has succeeded by now. Workers still calling on the handle must not make the release fail.
    auto released = release_database(database);
    if (verdicts.check("database release", released, {})) ++database_released;
  });
  bodies.emplace_back([&] {
    // For these 10 ms the database's closer polls about once a millisecond, so its close is
    // refused several times while the connection is busy.
    std::this_thread::sleep_for(10ms);
    auto closed = call(
        [&](TessoraDbErrorV1* error) { return tessoradb_connection_close_v1(connection, error); });
    verdicts.check("connection close", closed, {});
    auto released = call(
        [&](TessoraDbErrorV1* error) { return tessoradb_connection_release_v1(connection, error); });
    verdicts.check("connection release", released, {});
  });
  race(bodies);
  EXPECT_EQ(database_released.load(), 1);
  verdicts.expect_none();
}

// The owner kinds a transaction can run on.
struct TransactionOwnerCase {
  // Becomes the last part of the test's name through the generator given to
  // INSTANTIATE_TEST_SUITE_P, so it must be unique and made of characters such a name may hold.
  const char* name;
  bool on_connection;
};

class TransactionRaces : public ::testing::TestWithParam<TransactionOwnerCase> {};

// Commit, rollback, release, statements inside one transaction and the
// owner's close, all at once: whichever end wins, the table holds exactly
// the rows of the inserts that reported success when the commit won, and
// none otherwise; the owner closes only once the transaction has ended.
TEST_P(TransactionRaces, EndsRaceStatementsInsideAndTheOwnersClose) {
  test::ScratchDirectory dir;
  Verdicts verdicts;
  const bool on_connection = GetParam().on_connection;
  // Not const: when the database itself is the owner, each round closes and releases it, and the
  // file is then opened again under a new handle.
  std::uint64_t database = open_database(dir.path() / "db");
  ASSERT_EQ(execute(tessoradb_database_execute_v1, database, "CREATE TABLE t(v)").rc, 0);
  std::uint64_t owner = database;
  // Stores a new connection in `owner`. Used before the first round and again after each one,
  // since every round ends with the owner closed. A failed assertion in here leaves the lambda but
  // not the test.
  auto connect = [&] {
    auto connected = call([&](TessoraDbErrorV1* error) {
      return tessoradb_database_connect_v1(database, nullptr, &owner, error);
    });
    ASSERT_EQ(connected.rc, 0) << connected.message;
  };
  if (on_connection) connect();
  auto close_owner = [&](std::uint64_t handle) {
    return call([&](TessoraDbErrorV1* error) {
      return on_connection ? tessoradb_connection_close_v1(handle, error)
                           : tessoradb_database_close_v1(handle, error);
    });
  };
  auto release_owner = [&](std::uint64_t handle) {
    return call([&](TessoraDbErrorV1* error) {
      return on_connection ? tessoradb_connection_release_v1(handle, error)
                           : tessoradb_database_release_v1(handle, error);
    });
  };
  const std::string owner_word = on_connection ? "connection" : "database";
  // What a statement may be told once its transaction has ended. Either way its insert is not
  // counted, so the worker can stop at the first refusal.
  const std::set<std::string> ended{"transaction is already finished or released",
                                    "transaction handle is invalid or released",
                                    "transaction is released"};
  // Commit, rollback and release compete, so a commit or rollback that comes late may find the
  // transaction ended by another. Both calls share this set, because the test does not fix which
  // of them loses.
  const std::set<std::string> end_refusals{
      "transaction has already ended without a successful commit",
      "transaction was already committed", "transaction handle is invalid or released",
      "transaction is released"};
  // Runs over all rounds, because the table is kept from one to the next. If round 0 commits 12
  // inserts and round 1 rolls back 9, the count must be 12 after both.
  std::int64_t expected_rows = 0;
  for (int round = 0; round < 8; ++round) {
    std::uint64_t transaction = 0;
    auto begun = call([&](TessoraDbErrorV1* error) {
      return on_connection ? tessoradb_connection_transaction_begin_v1(owner, 2, &transaction, error)
                           : tessoradb_database_transaction_begin_v1(owner, 2, &transaction, error);
    });
    ASSERT_EQ(begun.rc, 0) << begun.message;
    std::atomic<int> inserted{0};
    std::atomic<bool> committed{false};
    std::atomic<bool> owner_closed{false};
    std::vector<std::function<void()>> bodies;
    for (int worker = 0; worker < 2; ++worker) {
      bodies.emplace_back([&] {
        for (;;) {
          auto answer =
              execute(tessoradb_transaction_execute_v1, transaction, "INSERT INTO t VALUES (1)");
          if (!verdicts.check("transaction execute", answer, ended)) return;
          // Counted on success alone, and read after the threads have joined. If the commit wins,
          // these are exactly the rows that must have become lasting.
          ++inserted;
          auto read =
              query_integer(tessoradb_transaction_query_v1, transaction, "SELECT count(*) FROM t");
          verdicts.check("transaction query", read, ended);
        }
      });
    }
    bodies.emplace_back([&] {
      // The three delays rotate so that each end leads in turn. In round 0 commit waits 2 ms,
      // rollback 3 and release 4; in round 1 they wait 3, 4 and 2; in round 2 they wait 4, 2 and
      // 3. Eight rounds go through this cycle more than twice.
      std::this_thread::sleep_for(std::chrono::milliseconds(2 + round % 3));
      auto answer = call([&](TessoraDbErrorV1* error) {
        return tessoradb_transaction_commit_v1(transaction, error);
      });
      // Set by a commit that succeeded and by nothing else. A commit that was refused means the
      // transaction ended another way, so none of its rows may be expected.
      if (verdicts.check("commit", answer, end_refusals)) committed = true;
    });
    bodies.emplace_back([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(2 + (round + 1) % 3));
      auto answer = call([&](TessoraDbErrorV1* error) {
        return tessoradb_transaction_rollback_v1(transaction, error);
      });
      verdicts.check("rollback", answer, end_refusals);
    });
    bodies.emplace_back([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(2 + (round + 2) % 3));
      auto answer = call([&](TessoraDbErrorV1* error) {
        return tessoradb_transaction_release_v1(transaction, error);
      });
      // The release has to succeed whatever state the transaction is in, open, committed or rolled
      // back, and with statements still calling on it. No other thread releases this handle.
      verdicts.check("release", answer, {});
    });
    bodies.emplace_back([&] {
      for (;;) {
        // Tries to close the owner from the very start, while the transaction is open. Each
        // refusal must name the active transaction; the first success ends the loop and fixes the
        // moment at which the transaction has to be over.
        auto closed = close_owner(owner);
        verdicts.check("owner close", closed, {owner_word + " has an active transaction"});
        // Any value but 0 will do: a state call that reports success without writing its answer is
        // then taken for an open transaction and caught after the close.
        std::uint32_t open = 9;
        auto state = call([&](TessoraDbErrorV1* error) {
          return tessoradb_transaction_state_v1(transaction, &open, error);
        });
        verdicts.check("state", state,
                       {"transaction handle is invalid or released", "transaction is released"});
        if (closed.rc == 0) {
          // Closed: the transaction had ended or gone before.
          if (state.rc == 0 && open != 0) {
            // An answer made by hand with nothing allowed, which is how a finding that is not a
            // failed call gets into the verdicts from a worker thread.
            verdicts.check("state after close", Answer{1, "still open"}, {});
          }
          owner_closed = true;
          return;
        }
        auto status = call([&](TessoraDbErrorV1* error) {
          TessoraDbDatabaseStatusV1 record;
          tessoradb_database_status_init_v1(&record);
          return tessoradb_database_status_v1(database, &record, sizeof record, error);
        });
        // No refusal is allowed, as the database is certainly open here: in the database case this
        // thread is its only closer and has just been refused, and in the connection case nothing
        // in the round closes it.
        verdicts.check("status", status, {});
        std::this_thread::sleep_for(100us);
      }
    });
    race(bodies);
    // Added after the join, when both counters have their final values. Without a commit the round
    // adds nothing, however many inserts reported success.
    if (committed) expected_rows += inserted.load();
    ASSERT_TRUE(owner_closed.load());
    ASSERT_EQ(release_owner(owner).rc, 0);
    if (on_connection) {
      connect();
    } else {
      // Opening the same path again means that the count below is read from what the closed
      // database left on disk, not from the state of the old handle.
      database = open_database(dir.path() / "db");
      owner = database;
    }
    std::int64_t rows = -1;
    auto counted =
        query_integer(on_connection ? tessoradb_connection_query_v1 : tessoradb_database_query_v1,
                      owner, "SELECT count(*) FROM t", &rows);
    ASSERT_EQ(counted.rc, 0) << counted.message;
    EXPECT_EQ(rows, expected_rows) << "round " << round << ", committed " << committed.load();
  }
  // The last round left a fresh connection open, and the database refuses to close while it has
  // one, so the connection goes first.
  if (on_connection) {
    EXPECT_EQ(close_owner(owner).rc, 0);
    EXPECT_EQ(release_owner(owner).rc, 0);
  }
  EXPECT_EQ(close_database(database).rc, 0);
  EXPECT_EQ(release_database(database).rc, 0);
  verdicts.expect_none();
}

INSTANTIATE_TEST_SUITE_P(Owners, TransactionRaces,
                         ::testing::Values(TransactionOwnerCase{"Database", false},
                                           TransactionOwnerCase{"Connection", true}),
                         [](const auto& owner_case) { return std::string(owner_case.param.name); });

// Two readers poll one rows handle while two threads release it. The readers run until the handle
// is refused, so every round covers reads before, during and after the release.
TEST(ConcurrentHandles, RowsReadsRaceTwoReleasesOfOneHandle) {
  test::ScratchDirectory dir;
  Verdicts verdicts;
  const std::uint64_t database = open_database(dir.path() / "db");
  ASSERT_EQ(execute(tessoradb_database_execute_v1, database, "CREATE TABLE t(v)").rc, 0);
  ASSERT_EQ(execute(tessoradb_database_execute_v1, database,
                    "INSERT INTO t VALUES ('alpha'), ('beta'), ('gamma')")
                .rc,
            0);
  for (int round = 0; round < 40; ++round) {
    std::uint64_t rows = 0;
    auto queried = call([&](TessoraDbErrorV1* error) {
      return tessoradb_database_query_v1(database, text_slice("SELECT v FROM t ORDER BY v"),
                                         nullptr, &rows, error);
    });
    ASSERT_EQ(queried.rc, 0) << queried.message;
    std::atomic<int> releases{0};
    std::vector<std::function<void()>> bodies;
    for (int reader = 0; reader < 2; ++reader) {
      bodies.emplace_back([&] {
        for (;;) {
          TessoraDbValueV1 value;
          tessoradb_value_init_v1(&value);
          auto read = call([&](TessoraDbErrorV1* error) {
            return tessoradb_rows_value_v1(rows, 2, 0, &value, sizeof value, error);
          });
          // The first refusal ends this reader: once released, the handle stays gone and there is
          // nothing more to race.
          if (!verdicts.check("value", read, {kRowsGone})) return;
          // The lent bytes may be used only until the release, which races
          // this read: their place and length are all a racing host may use.
          if (value.kind != 5 || value.length != 5 || value.data == nullptr) {
            verdicts.check("value record", Answer{1, "wrong value"}, {});
          }
          std::uint64_t count = 0;
          auto counted = call(
              [&](TessoraDbErrorV1* error) { return tessoradb_rows_row_count_v1(rows, &count, error); });
          // The count is compared only after a successful call, as a refused one leaves it at 0.
          // The query always yields the three rows inserted above, and a release must not make a
          // reader see fewer.
          if (verdicts.check("row count", counted, {kRowsGone}) && count != 3) {
            verdicts.check("row count value", Answer{1, "wrong count"}, {});
          }
        }
      });
    }
    for (int releaser = 0; releaser < 2; ++releaser) {
      bodies.emplace_back([&] {
        // A short head start for the readers, so that the releases fall among their reads.
        std::this_thread::sleep_for(200us);
        auto released =
            call([&](TessoraDbErrorV1* error) { return tessoradb_rows_release_v1(rows, error); });
        if (verdicts.check("release", released, {kRowsGone})) ++releases;
      });
    }
    race(bodies);
    // Exactly one of the two releases may take the handle; the other has to be refused as gone.
    EXPECT_EQ(releases.load(), 1);
  }
  EXPECT_EQ(close_database(database).rc, 0);
  EXPECT_EQ(release_database(database).rc, 0);
  verdicts.expect_none();
}

// A host that hands copies of one record to two threads which both release
// it while others read its lists: between them the releases give every list
// back once (each refused for what the other took first), and a list read
// either answers or is refused.
TEST(ConcurrentHandles, ListReadsRaceTwoReleasesOfTheirRecord) {
  Verdicts verdicts;
  const std::string list_gone = "string-list handle is invalid or released";
  for (int round = 0; round < 40; ++round) {
    auto built = abi::build_sync_result(
        SyncResult{SyncResult::Pulled{{"t1", "t2", "t3"}, {"q1"}, Revision{}}});
    ASSERT_TRUE(built) << built.error().message;
    const TessoraDbSyncResultV1 record = *built;
    auto listed = abi::insert_string_list({"a", "bb", "ccc"});
    ASSERT_TRUE(listed);
    TessoraDbConflictResolutionV1 resolution;
    tessoradb_conflict_resolution_init_v1(&resolution);
    // Gives the resolution record the list made above. With the two lists of the sync result that
    // makes three handles, each held by a single record, so releasing both records has to give
    // back all three.
    resolution.second_transaction_ids = *listed;
    std::atomic<int> released{0};
    std::vector<std::function<void()>> bodies;
    // One reader for each list. The handle is captured by value because the loop variable is gone
    // by the time the thread runs.
    for (std::uint64_t list : {record.first_list, record.second_list, *listed}) {
      bodies.emplace_back([&verdicts, &list_gone, list] {
        for (;;) {
          std::uint64_t count = 0;
          auto counted = call([&](TessoraDbErrorV1* error) {
            return tessoradb_string_list_count_v1(list, &count, error);
          });
          if (!verdicts.check("count", counted, {list_gone})) return;
          TessoraDbSliceV1 text{};
          auto got = call([&](TessoraDbErrorV1* error) {
            // count - 1 cannot wrap around: the lists hold 3, 1 and 3 texts, and this line is
            // reached only after a count that succeeded. The list may be released between the two
            // calls, so the get may be refused as well.
            return tessoradb_string_list_get_v1(list, count - 1, &text, error);
          });
          // Every last text of these lists is two or three bytes long.
          if (verdicts.check("get", got, {list_gone}) && text.length != 2 && text.length != 3) {
            verdicts.check("get value", Answer{1, "wrong text"}, {});
          }
        }
      });
    }
    for (int releaser = 0; releaser < 2; ++releaser) {
      bodies.emplace_back([&] {
        std::this_thread::sleep_for(200us);
        // Each thread releases its own copy of the record, so the threads share the list handles
        // inside it and not the struct, which the release may write to.
        TessoraDbSyncResultV1 copy = record;
        if (tessoradb_sync_result_release_v1(&copy) == 0) ++released;
        TessoraDbConflictResolutionV1 resolution_copy = resolution;
        if (tessoradb_conflict_resolution_release_v1(&resolution_copy) == 0) ++released;
      });
    }
    race(bodies);
    // Two is the most there can be, one full release for each record. It can be less: if one
    // thread takes the first list of the sync result and the other takes the second, both calls
    // meet a list already gone and neither reports success.
    EXPECT_LE(released.load(), 2) << "round " << round;
    // Whatever the two calls reported, no list may be left over. Every handle must now be refused,
    // which shows that releases that were partly refused still covered the whole record between
    // them.
    for (std::uint64_t list : {record.first_list, record.second_list, *listed}) {
      std::uint64_t count = 0;
      auto counted = call(
          [&](TessoraDbErrorV1* error) { return tessoradb_string_list_count_v1(list, &count, error); });
      EXPECT_EQ(counted.message, list_gone) << "round " << round;
    }
  }
  verdicts.expect_none();
}

// A database over a directory remote with some published history.
class RemoteRaces : public ::testing::Test {
 protected:
  void SetUp() override {
    // Publishes the history through the C++ classes: a table t with the single row 1, synced to
    // the directory. The tests then reach the same directory through a remote handle of the C
    // interface, opened last.
    bucket_ = (dir_.path() / "bucket").string();
    fs::create_directories(bucket_);
    auto remote = Remote::from_directory(bucket_);
    ASSERT_TRUE(remote) << remote.error().message;
    auto writer =
        Database::open_with_remote_and_options(dir_.path() / "writer", *remote, OpenOptions{});
    ASSERT_TRUE(writer) << writer.error().message;
    ASSERT_TRUE((*writer)->execute("CREATE TABLE t(v)"));
    ASSERT_TRUE((*writer)->execute("INSERT INTO t VALUES (1)"));
    ASSERT_TRUE((*writer)->sync());
    auto status = (*writer)->status();
    ASSERT_TRUE(status && status->base_revision);
    // Remembers the revision the writer published, so that a test can open a snapshot of exactly
    // this state, in which the values of t add up to 1.
    revision_ = *status->base_revision;
    ASSERT_TRUE((*writer)->close());
    auto opened = call([&](TessoraDbErrorV1* error) {
      return tessoradb_remote_from_directory_v1(text_slice(bucket_), nullptr, &remote_, error);
    });
    ASSERT_EQ(opened.rc, 0) << opened.message;
  }

  // Closes the remote until its borrowers are gone, then releases it.
  std::function<void()> remote_closer(Verdicts& verdicts, std::atomic<int>& released) {
    // The returned body keeps references to the verdicts, the counter and the fixture, so all
    // three must outlive the race it is given to.
    return [this, &verdicts, &released] {
      for (;;) {
        auto closed = call(
            [&](TessoraDbErrorV1* error) { return tessoradb_remote_close_v1(remote_, error); });
        // The refusal for open borrowers is expected while a database or snapshot still uses the
        // remote, so the loop waits and tries again. It ends with the first close that succeeds,
        // and the release that follows may not be refused.
        if (verdicts.check("remote close", closed,
                           {"remote still has open databases or snapshots"})) {
          break;
        }
        std::this_thread::sleep_for(1ms);
      }
      auto gone_now = call(
          [&](TessoraDbErrorV1* error) { return tessoradb_remote_release_v1(remote_, error); });
      if (verdicts.check("remote release", gone_now, {})) ++released;
    };
  }

  test::ScratchDirectory dir_;
  std::string bucket_;
  std::array<std::uint8_t, 32> revision_{};
  // The remote's handle, opened in SetUp. Each test closes and releases it itself, in a race or at
  // its end, after its databases and snapshots are gone.
  std::uint64_t remote_ = 0;
};

// Four threads meet here: one inserts and syncs, one changes the policy and clears quarantine
// records, one closes and releases the database, and one keeps trying to close the remote, which
// is refused until the database has let go of it.
TEST_F(RemoteRaces, SynchronisationRacesTheDatabasesCloseAndRelease) {
  Verdicts verdicts;
  TessoraDbOpenOptionsV1 options;
  tessoradb_open_options_init_v1(&options);
  options.sync_policy.mode = TESSORADB_SYNC_MANUAL_V1;
  const std::uint64_t database = open_database(dir_.path() / "db", remote_, &options);
  const std::set<std::string> after_close{kDatabaseClosed, kDatabaseGone, kDatabaseReleased};
  std::atomic<int> releases{0};
  std::vector<std::function<void()>> bodies;
  bodies.emplace_back([&] {
    for (;;) {
      // Gives the next sync something new to publish. It writes to the table t that the fixture
      // published, which this database did not create itself.
      auto inserted = execute(tessoradb_database_execute_v1, database, "INSERT INTO t VALUES (2)");
      verdicts.check("execute", inserted, after_close);
      auto synced = call([&](TessoraDbErrorV1* error) {
        TessoraDbSyncResultV1 result;
        tessoradb_sync_result_init_v1(&result);
        const int rc = tessoradb_database_sync_v1(database, &result, sizeof result, error);
        // The result is released whether or not the sync succeeded; it was initialised before the
        // call, so there is a valid record to release either way. The return code is saved first,
        // as it is the answer being tested.
        tessoradb_sync_result_release_v1(&result);
        return rc;
      });
      verdicts.check("sync", synced, after_close);
      if (gone(synced, "database")) return;
    }
  });
  bodies.emplace_back([&] {
    for (int turn = 0;; ++turn) {
      TessoraDbSyncPolicyV1 policy;
      tessoradb_sync_policy_init_v1(&policy);
      // Even turns choose automatic and odd turns manual, so background synchronisation is
      // switched on and off over and over beneath the explicit syncs of the other thread.
      policy.mode = turn % 2 == 0 ? TESSORADB_SYNC_AUTOMATIC_V1 : TESSORADB_SYNC_MANUAL_V1;
      auto set = call([&](TessoraDbErrorV1* error) {
        TessoraDbDatabaseStatusV1 status;
        tessoradb_database_status_init_v1(&status);
        return tessoradb_database_set_sync_policy_v1(database, &policy, &status, sizeof status,
                                                     error);
      });
      verdicts.check("set policy", set, after_close);
      auto cleared = call([&](TessoraDbErrorV1* error) {
        std::uint64_t count = 0;
        return tessoradb_database_clear_quarantine_records_v1(database, &count, error);
      });
      verdicts.check("clear quarantine", cleared, after_close);
      auto status = call([&](TessoraDbErrorV1* error) {
        TessoraDbDatabaseStatusV1 record;
        tessoradb_database_status_init_v1(&record);
        return tessoradb_database_status_v1(database, &record, sizeof record, error);
      });
      verdicts.check("status", status, {kDatabaseGone, kDatabaseReleased});
      if (gone(status, "database")) return;
    }
  });
  bodies.emplace_back([&] {
    std::this_thread::sleep_for(30ms);
    auto closed = close_database(database);
    // This thread is the only one to close and release the database, so neither call has an excuse
    // to be refused, however many syncs and policy changes are under way.
    verdicts.check("close", closed, {});
    auto released = release_database(database);
    if (verdicts.check("release", released, {})) ++releases;
  });
  std::atomic<int> remote_released{0};
  bodies.emplace_back(remote_closer(verdicts, remote_released));
  race(bodies);
  EXPECT_EQ(releases.load(), 1);
  EXPECT_EQ(remote_released.load(), 1);
  verdicts.expect_none();
}

// Three workers query one snapshot while two threads close and release it and a fourth party waits
// to close the remote. A query that succeeds must give the right sum even as the close begins.
TEST_F(RemoteRaces, SnapshotQueriesRaceItsCloseReleaseAndTheRemotesClose) {
  Verdicts verdicts;
  const std::string path = (dir_.path() / "snapshot").string();
  std::uint64_t snapshot = 0;
  auto opened = call([&](TessoraDbErrorV1* error) {
    return tessoradb_open_revision_v1(text_slice(path), revision_.data(), remote_, nullptr,
                                      &snapshot, error);
  });
  ASSERT_EQ(opened.rc, 0) << opened.message;
  const std::set<std::string> after_close{"snapshot is closed",
                                          "snapshot handle is invalid or released",
                                          "snapshot is released"};
  std::atomic<int> releases{0};
  std::vector<std::function<void()>> bodies;
  for (int worker = 0; worker < 3; ++worker) {
    bodies.emplace_back([&] {
      for (;;) {
        std::int64_t sum = 0;
        auto read =
            query_integer(tessoradb_snapshot_query_v1, snapshot, "SELECT sum(v) FROM t", &sum);
        // The snapshot shows the published state with its single row 1, so every successful read
        // sums to 1. The sum is checked on success alone, because a refused query leaves it at 0.
        if (verdicts.check("snapshot query", read, after_close) && sum != 1) {
          verdicts.check("snapshot sum", Answer{1, "wrong sum"}, {});
        }
        auto status = call([&](TessoraDbErrorV1* error) {
          TessoraDbSnapshotStatusV1 record;
          tessoradb_snapshot_status_init_v1(&record);
          return tessoradb_snapshot_status_v1(snapshot, &record, sizeof record, error);
        });
        // "snapshot is closed" is not allowed here, unlike for the query: a closed snapshot must
        // still report its status until it is released.
        verdicts.check("snapshot status", status,
                       {"snapshot handle is invalid or released", "snapshot is released"});
        if (gone(status, "snapshot")) return;
      }
    });
  }
  for (int closer = 0; closer < 2; ++closer) {
    bodies.emplace_back([&] {
      std::this_thread::sleep_for(10ms);
      for (;;) {
        auto closed = call(
            [&](TessoraDbErrorV1* error) { return tessoradb_snapshot_close_v1(snapshot, error); });
        if (!verdicts.check("snapshot close", closed,
                            {"snapshot handle is invalid or released", "snapshot is released"})) {
          return;
        }
        auto released = call(
            [&](TessoraDbErrorV1* error) { return tessoradb_snapshot_release_v1(snapshot, error); });
        // Both threads can get this far, since closing a closed snapshot must succeed. One release
        // then takes the handle, and the other may be told only that it is gone.
        if (verdicts.check("snapshot release", released, {"snapshot handle is invalid or released"})) {
          ++releases;
        }
        return;
      }
    });
  }
  std::atomic<int> remote_released{0};
  bodies.emplace_back(remote_closer(verdicts, remote_released));
  race(bodies);
  EXPECT_EQ(releases.load(), 1);
  EXPECT_EQ(remote_released.load(), 1);
  verdicts.expect_none();
}

// The hook of a database being closed uses another database while a third
// thread releases the closing one: the release waits for the close, the
// close for the hook, and the hook must not wait for the release.
struct HookUse {
  // `entered` tells the test that the hook is running. `other` is a plain integer because it is
  // set before the database with the hook is opened. `other_status` stays at -1 until the hook's
  // call has returned, so 0 proves that the call was made and succeeded.
  std::atomic<bool> entered{false};
  std::uint64_t other = 0;
  std::atomic<int> other_status{-1};
};

void use_another_database(void* user_data, TessoraDbSyncResultV1* result) {
  auto& use = *static_cast<HookUse*>(user_data);
  // The hook gives back the result it is handed on every run, including the later ones that return
  // early below.
  tessoradb_sync_result_release_v1(result);
  // exchange returns the old value, so the first run goes on and each later one leaves at once.
  // The long wait and the call on the other database thus happen a single time.
  if (use.entered.exchange(true)) return;
  // Time for the close and the release to reach their locks.
  std::this_thread::sleep_for(300ms);
  TessoraDbDatabaseStatusV1 status;
  tessoradb_database_status_init_v1(&status);
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  use.other_status = tessoradb_database_status_v1(use.other, &status, sizeof status, &error);
  tessoradb_error_release_v1(&error);
}

TEST_F(RemoteRaces, AHookUsingAnotherDatabaseFinishesWhileItsDatabaseIsClosedAndReleased) {
  HookUse use;
  use.other = open_database(dir_.path() / "other");
  TessoraDbOpenOptionsV1 options;
  tessoradb_open_options_init_v1(&options);
  options.sync_policy.mode = TESSORADB_SYNC_AUTOMATIC_V1;
  options.on_sync = use_another_database;
  options.on_sync_user_data = &use;
  const std::uint64_t database = open_database(dir_.path() / "db", remote_, &options);
  // The race makes sense only while the hook is in its first run, since otherwise the close has no
  // hook to wait for. The deadline turns a hook that never runs into a failed assertion instead of
  // a hang.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!use.entered.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(use.entered.load()) << "the hook never ran";
  Verdicts verdicts;
  // The hook sleeps for 300 ms from its entry. The close starts at once and waits for it, the
  // release comes 50 ms later, and only then does the hook ask for the other database's status,
  // with both calls pending.
  race({[&] { verdicts.check("close", close_database(database), {}); },
        [&] {
          std::this_thread::sleep_for(50ms);
          verdicts.check("release", release_database(database),
                         {"database must be closed and unborrowed before release"});
        }});
  EXPECT_EQ(use.other_status.load(), 0);
  verdicts.expect_none();
  // The release in the race may have succeeded or been refused as too early. So this one either
  // does the work now or finds the handle already gone; both leave the database released.
  auto released = release_database(database);
  EXPECT_TRUE(released.rc == 0 || released.message == kDatabaseGone) << released.message;
  EXPECT_EQ(close_database(use.other).rc, 0);
  EXPECT_EQ(release_database(use.other).rc, 0);
  auto closed = call([&](TessoraDbErrorV1* error) { return tessoradb_remote_close_v1(remote_, error); });
  EXPECT_EQ(closed.rc, 0) << closed.message;
  EXPECT_EQ(call([&](TessoraDbErrorV1* error) { return tessoradb_remote_release_v1(remote_, error); }).rc, 0);
}

// Two databases whose hooks use each other, closed at the same time: each
// close waits for its own hook, so neither may hold what the other's hook
// waits for while it does.
struct CrossedHook {
  // `other` is atomic here, unlike in HookUse, because the handles are exchanged only after both
  // databases are open, when a hook may already be running and waiting for it.
  std::atomic<bool> entered{false};
  std::atomic<std::uint64_t> other{0};
  std::atomic<int> other_status{-1};
};

void read_the_other_status(CrossedHook& hook) {
  TessoraDbDatabaseStatusV1 status;
  tessoradb_database_status_init_v1(&status);
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  // Stores the return code alone: 0 means the status was answered, whether the other database was
  // open or closed at that moment.
  hook.other_status = tessoradb_database_status_v1(hook.other, &status, sizeof status, &error);
  tessoradb_error_release_v1(&error);
}

// Waits for the test's word, for at most 20 s: a hook must not hang the test.
template <class Ready>
void wait_for_word(Ready ready) {
  // Returns after the deadline even if the word never came, and does not say which of the two
  // happened. The hook then goes on, so the close waiting for it can finish and the test can
  // report its failure.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!ready() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
}

void use_the_crossed_database(void* user_data, TessoraDbSyncResultV1* result) {
  auto& hook = *static_cast<CrossedHook*>(user_data);
  tessoradb_sync_result_release_v1(result);
  // The first run alone takes part in the crossing. It may start before the second database has
  // been opened, so it next waits for `other` to become something else than 0.
  if (hook.entered.exchange(true)) return;
  while (hook.other.load() == 0) std::this_thread::sleep_for(1ms);
  // Time for both closes to reach their databases.
  std::this_thread::sleep_for(300ms);
  read_the_other_status(hook);
}

// Two automatic databases over the fixture's remote whose hooks use each
// other, both hooks running by the time it returns.
void open_crossed_pair(std::array<CrossedHook, 2>& hooks, std::array<std::uint64_t, 2>& databases,
                       const fs::path& root, std::uint64_t remote,
                       TessoraDbSyncHookV1 hook = use_the_crossed_database) {
  for (std::size_t i = 0; i < 2; ++i) {
    TessoraDbOpenOptionsV1 options;
    tessoradb_open_options_init_v1(&options);
    options.sync_policy.mode = TESSORADB_SYNC_AUTOMATIC_V1;
    options.on_sync = hook;
    // The databases keep a pointer to this array element for their hooks, so the hooks array must
    // outlive both of them.
    options.on_sync_user_data = &hooks[i];
    databases[i] = open_database(root / ("crossed" + std::to_string(i)), remote, &options);
    // A fatal assertion returns from this function and not from the test, which is why callers
    // wrap it in ASSERT_NO_FATAL_FAILURE. A handle of 0 must not be passed on, as the hooks take 0
    // to mean that the other database is not there yet.
    ASSERT_NE(databases[i], 0u);
  }
  // Done once both handles exist. Each hook gets the handle of the other's database, which is what
  // makes the waits cross.
  hooks[0].other = databases[1];
  hooks[1].other = databases[0];
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!(hooks[0].entered.load() && hooks[1].entered.load()) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(hooks[0].entered.load() && hooks[1].entered.load()) << "a hook never ran";
}

// Both databases of a crossed pair report themselves closed, then go.
void expect_closed_then_release(const std::array<std::uint64_t, 2>& databases) {
  for (std::uint64_t database : databases) {
    TessoraDbDatabaseStatusV1 status;
    tessoradb_database_status_init_v1(&status);
    auto read = call([&](TessoraDbErrorV1* error) {
      return tessoradb_database_status_v1(database, &status, sizeof status, error);
    });
    EXPECT_EQ(read.rc, 0) << read.message;
    // A close that merely returned 0 is not enough: the status must say closed, and the release is
    // then tried without closing again, so it would be refused if the close had not really
    // happened.
    EXPECT_EQ(status.closed, 1u);
    EXPECT_EQ(release_database(database).rc, 0);
  }
}

TEST_F(RemoteRaces, TwoDatabasesWhoseHooksUseEachOtherCloseAtTheSameTime) {
  std::array<CrossedHook, 2> hooks;
  std::array<std::uint64_t, 2> databases{};
  ASSERT_NO_FATAL_FAILURE(open_crossed_pair(hooks, databases, dir_.path(), remote_));
  Verdicts verdicts;
  // Both hooks sleep for 300 ms in their first run, so both closes are waiting for their own hook
  // when each hook asks for the status of the database the other close is working on.
  race({[&] { verdicts.check("close", close_database(databases[0]), {}); },
        [&] { verdicts.check("close", close_database(databases[1]), {}); }});
  verdicts.expect_none();
  // Each hook saw the other database, open or already closed.
  EXPECT_EQ(hooks[0].other_status.load(), 0);
  EXPECT_EQ(hooks[1].other_status.load(), 0);
  expect_closed_then_release(databases);
  close_remote(remote_);
}

// Setting a policy that wants no driver stops it, which waits for its hook:
// the same crossing as the close, through the policy.
TEST_F(RemoteRaces, TwoDatabasesWhoseHooksUseEachOtherTurnManualAtTheSameTime) {
  std::array<CrossedHook, 2> hooks;
  std::array<std::uint64_t, 2> databases{};
  ASSERT_NO_FATAL_FAILURE(open_crossed_pair(hooks, databases, dir_.path(), remote_));
  // One status record for each thread, so the two calls write to separate elements and the results
  // can be read after the join.
  std::array<TessoraDbDatabaseStatusV1, 2> answered{};
  Verdicts verdicts;
  auto to_manual = [&](std::size_t i) {
    // The index is captured by value because it is a parameter of the outer lambda and gone when
    // the thread runs. Everything else refers to locals of the test, which outlive the race.
    return [&, i] {
      TessoraDbSyncPolicyV1 policy;
      tessoradb_sync_policy_init_v1(&policy);
      policy.mode = TESSORADB_SYNC_MANUAL_V1;
      tessoradb_database_status_init_v1(&answered[i]);
      verdicts.check("set policy", call([&](TessoraDbErrorV1* error) {
                       return tessoradb_database_set_sync_policy_v1(
                           databases[i], &policy, &answered[i], sizeof answered[i], error);
                     }),
                     {});
    };
  };
  race({to_manual(0), to_manual(1)});
  verdicts.expect_none();
  EXPECT_EQ(hooks[0].other_status.load(), 0);
  EXPECT_EQ(hooks[1].other_status.load(), 0);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(answered[i].sync_state, 1u);  // manual
    // Turning manual stops the background work but leaves the database open. That is why this test
    // closes both databases itself, where the closing tests go straight to the release.
    EXPECT_EQ(answered[i].closed, 0u);
    EXPECT_EQ(close_database(databases[i]).rc, 0);
    EXPECT_EQ(release_database(databases[i]).rc, 0);
  }
  close_remote(remote_);
}

// The crossed hook of the next case: its first run waits for the test's
// word before it reads the other database.
std::atomic<bool> crossed_hooks_go{false};

void use_the_crossed_database_when_told(void* user_data, TessoraDbSyncResultV1* result) {
  auto& hook = *static_cast<CrossedHook*>(user_data);
  tessoradb_sync_result_release_v1(result);
  if (hook.entered.exchange(true)) return;
  // There is no wait for `other` to be set, as in the hook above: the test gives its word only
  // after open_crossed_pair has stored both handles.
  wait_for_word([] { return crossed_hooks_go.load(); });
  read_the_other_status(hook);
}

// Each close waits for its own hook; meanwhile a long write on each database
// holds its entry lock, which the other database's hook waits for, and then
// wakes its database's driver. That wake must not wait for the close's stop.
TEST_F(RemoteRaces, TwoDatabasesWhoseHooksUseEachOtherCloseWhileEachIsWritten) {
  crossed_hooks_go = false;
  std::array<CrossedHook, 2> hooks;
  std::array<std::uint64_t, 2> databases{};
  ASSERT_NO_FATAL_FAILURE(open_crossed_pair(hooks, databases, dir_.path(), remote_,
                                            use_the_crossed_database_when_told));
  Verdicts verdicts;
  auto close_one = [&](std::size_t i) {
    // The close may not be refused. It waits for its hook, which stays in its first run until the
    // word is given 100 ms into the race.
    return [&, i] { verdicts.check("close", close_database(databases[i]), {}); };
  };
  auto write_one = [&](std::size_t i) {
    return [&, i] {
      // The closes are waiting for their hooks by now.
      std::this_thread::sleep_for(50ms);
      // Counting up to 3,000,000 through a recursive query keeps the statement running for long,
      // so it still holds its lock when the hooks go on. The tables are called written0 and
      // written1. The one refusal allowed is that the close got there first.
      verdicts.check("execute",
                     execute(tessoradb_database_execute_v1, databases[i],
                             "CREATE TABLE written" + std::to_string(i) +
                                 " AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
                                 "FROM c WHERE x < 3000000) SELECT count(*) AS n FROM c"),
                     {kDatabaseClosed});
    };
  };
  race({close_one(0), close_one(1), write_one(0), write_one(1), [] {
          // The writes hold their entry locks by now.
          std::this_thread::sleep_for(100ms);
          // The order in time is: closes at 0 ms, writes at 50 ms, this word at 100 ms. Given
          // earlier, the hooks could read the other database before its write has begun, and the
          // crossing would not come about.
          crossed_hooks_go = true;
        }});
  verdicts.expect_none();
  EXPECT_EQ(hooks[0].other_status.load(), 0);
  EXPECT_EQ(hooks[1].other_status.load(), 0);
  expect_closed_then_release(databases);
  close_remote(remote_);
}

// The crossed hook of the sync case: its first run waits until both syncs
// have been called, then reads the other database's status or, when told
// to, writes into it (its entry lock, then a wake of its driver).
std::atomic<int> syncs_called{0};
// Chosen by the test for each case before the databases are opened, because a hook can be running
// before open_crossed_pair returns.
std::atomic<bool> crossed_hooks_write{false};

void use_the_crossed_database_while_both_sync(void* user_data, TessoraDbSyncResultV1* result) {
  auto& hook = *static_cast<CrossedHook*>(user_data);
  tessoradb_sync_result_release_v1(result);
  if (hook.entered.exchange(true)) return;
  // Waits for both calls, not just its own database's. With one sync still to come, the other hook
  // could finish early and there would be no circle to break.
  wait_for_word([] { return syncs_called.load() >= 2; });
  // Time for both syncs to reach their pause, which waits for this hook.
  std::this_thread::sleep_for(100ms);
  if (crossed_hooks_write.load()) {
    // The return code of the write goes where the status read would put its own, so the test
    // checks both kinds of hook alike. IF NOT EXISTS keeps a table that is already there from
    // counting as a failure.
    hook.other_status =
        execute(tessoradb_database_execute_v1, hook.other, "CREATE TABLE IF NOT EXISTS hooked(v)")
            .rc;
    return;
  }
  read_the_other_status(hook);
}

// The code is saved before the result is released, and the release happens after a failure too. It
// has the same signature as resolve_database, so a case can hold either one as a function pointer.
Answer sync_database(std::uint64_t database) {
  return call([&](TessoraDbErrorV1* error) {
    TessoraDbSyncResultV1 result;
    tessoradb_sync_result_init_v1(&result);
    const int rc = tessoradb_database_sync_v1(database, &result, sizeof result, error);
    tessoradb_sync_result_release_v1(&result);
    return rc;
  });
}

Answer resolve_database(std::uint64_t database) {
  return call([&](TessoraDbErrorV1* error) {
    TessoraDbConflictResolutionV1 resolution;
    // The resolution is passed on as initialised, with nothing listed in it. Its case allows no
    // refusal, so resolving must succeed even when there is nothing to resolve.
    tessoradb_conflict_resolution_init_v1(&resolution);
    const int rc =
        tessoradb_database_resolve_conflict_v1(database, &resolution, sizeof resolution, error);
    tessoradb_conflict_resolution_release_v1(&resolution);
    return rc;
  });
}

// An explicit sync or resolution pauses its database's driver, which waits
// for the cycle under way and its hook: with both hooks running, neither
// call may hold what the other database's hook waits for meanwhile.
TEST_F(RemoteRaces, TwoDatabasesWhoseHooksUseEachOtherSyncAtTheSameTime) {
  struct Case {
    const char* name;
    bool hooks_write;
    // The call under test; the name is also what the verdicts report when it is refused.
    Answer (*synchronise)(std::uint64_t);
  };
  for (const Case& each :
       {Case{"read, sync", false, sync_database}, Case{"write, sync", true, sync_database},
        Case{"read, resolve", false, resolve_database}}) {
    SCOPED_TRACE(each.name);
    // Both words must be reset before the pair is opened, as its hooks may run at once. If the
    // count were still 2 from the case before, the hooks would not wait, and would be done before
    // the new syncs begin.
    syncs_called = 0;
    crossed_hooks_write = each.hooks_write;
    std::array<CrossedHook, 2> hooks;
    std::array<std::uint64_t, 2> databases{};
    // Every case gets a directory of its own, since the pair always uses the names crossed0 and
    // crossed1 beneath its root. The remote is shared by all three cases, so later pairs also meet
    // what earlier ones published.
    const fs::path root = dir_.path() / (std::string("pair ") + each.name);
    fs::create_directories(root);
    ASSERT_NO_FATAL_FAILURE(open_crossed_pair(hooks, databases, root, remote_,
                                              use_the_crossed_database_while_both_sync));
    Verdicts verdicts;
    auto synchronise_one = [&](std::size_t i) {
      return [&, i] {
        // Counted before the call, because the call waits for a hook that waits for this count.
        // Counted afterwards, both hooks would sit out their 20 s limit first.
        ++syncs_called;
        verdicts.check(each.name, each.synchronise(databases[i]), {});
      };
    };
    race({synchronise_one(0), synchronise_one(1)});
    verdicts.expect_none();
    EXPECT_EQ(hooks[0].other_status.load(), 0);
    EXPECT_EQ(hooks[1].other_status.load(), 0);
    for (std::uint64_t database : databases) {
      // Each case ends its own pair, so no database still borrows the remote when it is closed
      // after the last case.
      EXPECT_EQ(close_database(database).rc, 0);
      EXPECT_EQ(release_database(database).rc, 0);
    }
  }
  close_remote(remote_);
}

}  // namespace
}  // namespace tessoradb::app::abi_test::races
