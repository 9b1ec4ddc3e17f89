/*
 * Opens read snapshots that pin several reader connections to one state of a session, queries them
 * by index and checks what becomes of the readers afterwards. Opening takes idle readers from the
 * session's pool and starts the ones it lacks; closing ends their reads and returns them, within
 * the pool's limit of 64. Since idle readers carry over from one snapshot to the next, the order
 * in which snapshots open and close decides which readers a test gets. Each test runs under both
 * SQLite profiles, which differ in whether a writer can commit while readers are pinned.
 */
#include "runtime/session/analytical_read_snapshot.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/session/analytical_snapshot_fixture.hpp"
#include "runtime/session/rebase_session_fixture.hpp"
#include "runtime/session/session_rebase_apply.hpp"

namespace tessoradb::runtime::test_sqlite_session {
namespace {

using SnapshotTest = AnalyticalSnapshotTest;

// Runs `sql` on the owner of `reader` outside any snapshot call, to put an
// idle reader into a state its next pin must refuse.
void on_reader(const AnalyticalReader& reader,
               std::function<Result<void>(SqliteSessionState&)> job) {
  TDB_ASSERT_OK(reader->client().call(std::move(job)));
}

TEST_P(SnapshotTest, ReaderCountsOutsideOneToSixtyFourAreRefusedFirst) {
  make_table("t", 3);
  // Held barrier: a count check that took it would wait forever.
  auto held = session_->admission()->begin_barrier();
  ASSERT_TRUE(held.has_value());
  // The nearest values on either side of the allowed range.
  for (std::uint64_t count : {0ull, 65ull}) {
    SCOPED_TRACE(count);
    TDB_ASSERT_ERROR(open_analytical_read_snapshot(*session_, count), ErrorKind::ContractViolation,
                     "analytical reader count must be between 1 and 64");
  }
  // Must come before the valid counts below, whose opens need the session's barrier for
  // themselves.
  held->release();

  const std::size_t owners_before = connection_owners();
  for (std::uint64_t count : {1ull, 64ull}) {
    SCOPED_TRACE(count);
    AnalyticalReadSnapshot pinned = snapshot(count);
    EXPECT_EQ(pinned.reader_count(), count);
    // Queries the last reader, index 0 of one and then index 63 of 64, so the highest valid index
    // is covered.
    EXPECT_EQ(single_integer(ok(pinned.execute(count - 1, "SELECT count(*) FROM t", none()))), 3);
    TDB_ASSERT_OK(pinned.close());
  }
  // The increase is 64 and not 65 because the reader of the first, one-reader snapshot was pooled
  // and then used again in the second.
  EXPECT_EQ(connection_owners(), owners_before + 64) << "the pool keeps the 64 readers";
  EXPECT_EQ(session_->analytical_readers()->idle_count(), 64u);
  EXPECT_EQ(ok(session_->connection_count()), 1u) << "readers are not counted";
}

TEST_P(SnapshotTest, ASessionThatNeverWroteIsPinnedAsAnEmptyDatabase) {
  // Nothing was written: the main database is still empty, with no header
  // naming its journal.
  AnalyticalReadSnapshot pinned = snapshot(2);
  for (std::uint64_t reader : {0u, 1u}) {
    SCOPED_TRACE(reader);
    // An empty database still answers a query on its schema table, so a count of 0 shows that the
    // pin worked without any page having been written.
    EXPECT_EQ(single_integer(ok(pinned.execute(reader, "SELECT count(*) FROM sqlite_schema",
                                               none()))),
              0);
  }
  TDB_ASSERT_OK(pinned.close());
  // The pooled readers see the first write once a later snapshot pins them.
  make_table("t", 3);
  AnalyticalReadSnapshot later = snapshot(2);
  EXPECT_EQ(single_integer(ok(later.execute(1, "SELECT count(*) FROM t", none()))), 3);
  TDB_ASSERT_OK(later.close());
}

TEST_P(SnapshotTest, LooksReadersUpByIndexBeforeAndAfterClose) {
  make_table("t", 3);
  AnalyticalReadSnapshot pinned = snapshot(2);
  EXPECT_TRUE(ok(pinned.reader_thread_id(1)).has_value());
  // Each reader has its own owner thread, which is what lets the readers of one snapshot run side
  // by side.
  EXPECT_NE(ok(pinned.reader_thread_id(0)), ok(pinned.reader_thread_id(1)));
  TDB_ASSERT_ERROR(pinned.reader(2), ErrorKind::ContractViolation,
                   "analytical reader is outside the snapshot");
  TDB_ASSERT_ERROR(pinned.execute(2, "SELECT 1", none()), ErrorKind::ContractViolation,
                   "analytical reader is outside the snapshot");
  TDB_ASSERT_OK(pinned.close());
  // Closing twice is allowed, and the second call reports success.
  TDB_ASSERT_OK(pinned.close());
  // The count outlives the close, which is why an index can still be checked against it below.
  EXPECT_EQ(pinned.reader_count(), 2u);
  TDB_ASSERT_ERROR(pinned.reader(0), ErrorKind::StorageUnavailable,
                   "analytical read snapshot is closed");
  TDB_ASSERT_ERROR(pinned.reader_thread_id(1), ErrorKind::StorageUnavailable,
                   "analytical read snapshot is closed");
  TDB_ASSERT_ERROR(pinned.open_cursor(0, "SELECT 1", none()), ErrorKind::StorageUnavailable,
                   "analytical read snapshot is closed");
  // The range is checked before the closed state: index 2 is still a contract violation after the
  // close, while indexes 0 and 1 report the closed snapshot.
  TDB_ASSERT_ERROR(pinned.reader(2), ErrorKind::ContractViolation,
                   "analytical reader is outside the snapshot");
}

TEST_P(SnapshotTest, ReadersSeeTheStateOfTheirOpenUntilClose) {
  make_table("t", 3);
  AnalyticalReadSnapshot pinned = snapshot(2);
  // Two separate commits, the insert only after a successful update. When the update is refused,
  // its error is returned and the table stays as it was, so the same write can be repeated in full
  // later.
  const auto write = [this] {
    auto updated = writer_.execute("UPDATE t SET v = v + 1", none());
    if (updated) updated = writer_.execute("INSERT INTO t (id, v) VALUES (4, 9)", none());
    return updated;
  };
  // With a write-ahead log the writer commits beside the readers, which go on reading the state
  // they pinned.
  if (GetParam() == SqliteEngineProfile::WalExclusiveV1) {
    ok(write());
  } else {
    // A rollback journal cannot commit under the readers' shared locks.
    auto refused = write();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), ErrorKind::Sqlite);
  }
  for (std::uint64_t reader : {0u, 1u}) {
    const SqliteRows rows = ok(pinned.execute(reader, "SELECT count(*), sum(v) FROM t", none()));
    // Three rows whose values are still 0: the readers see neither the WAL commit nor any part of
    // the refused write.
    EXPECT_EQ(rows.rows[0], (SqliteRow{SqliteValue::integer(3), SqliteValue::integer(0)}));
  }
  TDB_ASSERT_OK(pinned.close());
  // The shared locks are gone after the close, so the write refused earlier now goes through. From
  // here on both profiles hold the same data.
  if (GetParam() == SqliteEngineProfile::RollbackV1) ok(write());
  AnalyticalReadSnapshot later = snapshot(2);
  const SqliteRows rows = ok(later.execute(1, "SELECT count(*), sum(v) FROM t", none()));
  // The update makes the three values 1 and the insert adds 9, so four rows sum to 3 + 9 = 12.
  EXPECT_EQ(rows.rows[0], (SqliteRow{SqliteValue::integer(4), SqliteValue::integer(12)}));
}

TEST_P(SnapshotTest, ThePoolServesTheSameReadersInTheSameOrder) {
  make_table("t", 3);
  std::vector<AnalyticalReader> first_readers;
  {
    AnalyticalReadSnapshot first = snapshot(3);
    first_readers = readers_of(first);
  }  // dropping the snapshot closes it
  // Measured while the three readers lie idle, so any reader started by the second snapshot would
  // raise these numbers.
  const std::size_t owners = connection_owners();
  const std::uint64_t entries = ok(session_->live_connections()).size();
  AnalyticalReadSnapshot second = snapshot(3);
  EXPECT_EQ(readers_of(second), first_readers);
  EXPECT_EQ(connection_owners(), owners) << "no new owner thread";
  EXPECT_EQ(ok(session_->live_connections()).size(), entries) << "no new registry entry";
}

TEST_P(SnapshotTest, CheckoutTakesFromTheEndAndStartsWhatIsMissing) {
  make_table("t", 3);
  std::vector<AnalyticalReader> six;
  {
    AnalyticalReadSnapshot opened = snapshot(6);
    six = readers_of(opened);
  }
  {
    AnalyticalReadSnapshot four = snapshot(4);
    // Idle is r0 to r5 and four are wanted: r2 to r5 leave from the end, keeping their order, and
    // r0 and r1 stay behind.
    EXPECT_EQ(readers_of(four), std::vector<AnalyticalReader>(six.begin() + 2, six.end()));
    EXPECT_EQ(session_->analytical_readers()->idle_for_testing(),
              std::vector<AnalyticalReader>(six.begin(), six.begin() + 2));
  }
  // Given back to the end in index order: idle is r0 r1 r2 r3 r4 r5 again.
  EXPECT_EQ(session_->analytical_readers()->idle_for_testing(), six);
  AnalyticalReadSnapshot eight = snapshot(8);
  const std::vector<AnalyticalReader> readers = readers_of(eight);
  // Eight wanted with six idle: the pooled readers fill indexes 0 to 5 and the two newly started
  // ones follow as 6 and 7.
  EXPECT_EQ(std::vector<AnalyticalReader>(readers.begin(), readers.begin() + 6), six);
  for (std::size_t i = 6; i < 8; ++i) {
    EXPECT_EQ(std::find(six.begin(), six.end(), readers[i]), six.end()) << "reader " << i;
  }
  EXPECT_EQ(single_integer(ok(eight.execute(7, "SELECT count(*) FROM t", none()))), 3);
}

TEST_P(SnapshotTest, AFullPoolKeepsTheFirstReadersAndClosesTheRest) {
  make_table("t", 3);
  AnalyticalReadSnapshot four = snapshot(4);
  const std::vector<AnalyticalReader> readers = readers_of(four);
  // The four readers are still checked out and nothing is idle, so this snapshot starts 62 of its
  // own and leaves all of them in the pool.
  TDB_ASSERT_OK(snapshot(62).close());
  ASSERT_EQ(session_->analytical_readers()->idle_count(), 62u);
  // Only 64 - 62 = 2 places are left. Readers are given back in index order, so 0 and 1 take
  // places 62 and 63, and 2 and 3 are closed.
  TDB_ASSERT_OK(four.close());
  const std::vector<AnalyticalReader> idle = session_->analytical_readers()->idle_for_testing();
  ASSERT_EQ(idle.size(), 64u);
  EXPECT_EQ(idle[62], readers[0]);
  EXPECT_EQ(idle[63], readers[1]);
  EXPECT_FALSE(readers[2]->is_open());
  EXPECT_FALSE(readers[3]->is_open());
}

TEST_P(SnapshotTest, AFailedPinClosesEveryReaderAndReportsTheFirstByIndex) {
  make_table("t", 3);
  std::vector<AnalyticalReader> readers;
  {
    AnalyticalReadSnapshot opened = snapshot(3);
    readers = readers_of(opened);
  }
  // Reader 1 left inside a transaction, reader 2 without its SQLite
  // connection: both pins fail, each its own way.
  on_reader(readers[1], [](SqliteSessionState& state) -> Result<void> {
    auto begun = state.execute("BEGIN", SqliteBindings());
    if (!begun) return std::unexpected(std::move(begun.error()));
    return {};
  });
  on_reader(readers[2], [](SqliteSessionState& state) { return state.close_connection_only(); });
  // Taken after the connection of reader 2 was closed. Its owner still runs and is counted, so the
  // failed open has to end three owners, not two.
  const std::size_t owners = connection_owners();

  // This is the refusal of reader 1, left inside its transaction. Reader 2 fails as well, but the
  // lower index is the one reported.
  TDB_ASSERT_ERROR(open_analytical_read_snapshot(*session_, 3), ErrorKind::ContractViolation,
                   "local synchronization requires SQLite autocommit mode");
  // Reader 0 could be pinned, yet it is closed with the others: after a failed open none of the
  // readers goes back to the pool.
  for (const AnalyticalReader& reader : readers) EXPECT_FALSE(reader->is_open());
  EXPECT_EQ(session_->analytical_readers()->idle_count(), 0u);
  EXPECT_EQ(connection_owners(), owners - 3);
  // The session is not held: the writer goes on, and a new snapshot opens.
  ok(writer_.execute("UPDATE t SET v = 5", none()));
  AnalyticalReadSnapshot fresh = snapshot(3);
  // The pool was emptied, so these three readers are new; three rows of 5 give 15.
  EXPECT_EQ(single_integer(ok(fresh.execute(2, "SELECT sum(v) FROM t", none()))), 15);
}

// A staged rebase whose replay has not run: the refusal comes before any
// reader is taken, so the idle readers stay pooled, open and in order.
TEST_P(SnapshotTest, AnUnfinishedReplayRefusesSnapshotsAndLeavesThePoolAlone) {
  // The column has no key or unique constraint, so the replay can insert the same value a second
  // time.
  ok(writer_.execute("CREATE TABLE t (x)", none()));
  ok(writer_.execute("INSERT INTO t VALUES (1)", none()));
  std::vector<AnalyticalReader> idle;
  {
    AnalyticalReadSnapshot opened = snapshot(2);
    idle = readers_of(opened);
  }
  ASSERT_EQ(session_->analytical_readers()->idle_for_testing(), idle);
  StagedConflict staged =
      stage_conflict_onto_current_pages(session_, test_local_branch::revision('w'));
  const std::size_t owners = connection_owners();

  // With two readers idle, the counts cover taking part of the pool, taking all of it, and needing
  // one more than it has. In each case the refusal has to come before the pool is touched.
  for (std::uint64_t count : {1ull, 2ull, 3ull}) {
    SCOPED_TRACE(count);
    TDB_ASSERT_ERROR(open_analytical_read_snapshot(*session_, count),
                     ErrorKind::ContractViolation,
                     "analytical reads require completed local replay");
    EXPECT_EQ(session_->analytical_readers()->idle_for_testing(), idle);
    for (const AnalyticalReader& reader : idle) EXPECT_TRUE(reader->is_open());
    EXPECT_EQ(connection_owners(), owners) << "no reader started or closed";
  }

  // Once replayed (the insert runs a second time), snapshots open again.
  SessionRebaseApplyPort port(session_);
  (void)ok(port.apply_rebase(staged.prepared));
  AnalyticalReadSnapshot replayed = snapshot(2);
  EXPECT_EQ(single_integer(ok(replayed.execute(0, "SELECT count(*) FROM t", none()))), 2);
  EXPECT_EQ(single_integer(ok(replayed.execute(1, "SELECT count(*) FROM t", none()))), 2);
}

TEST_P(SnapshotTest, AReaderWhoseResetFailsIsClosedAndTheOthersPooled) {
  make_table("t", 3);
  AnalyticalReadSnapshot pinned = snapshot(3);
  const std::vector<AnalyticalReader> readers = readers_of(pinned);
  // Takes the connection away while the snapshot is open, so only the reset during the close meets
  // the loss.
  on_reader(readers[1], [](SqliteSessionState& state) { return state.close_connection_only(); });
  TDB_ASSERT_ERROR(pinned.close(), ErrorKind::StorageUnavailable, "analytical reader is closed");
  EXPECT_FALSE(readers[1]->is_open());
  // The failure of reader 1 does not stop the close: reader 2, which comes after it, is still
  // reset and pooled, and the two that remain keep their index order.
  EXPECT_EQ(session_->analytical_readers()->idle_for_testing(),
            (std::vector<AnalyticalReader>{readers[0], readers[2]}));
  // The error is reported once; the snapshot counts as closed after the first call.
  TDB_ASSERT_OK(pinned.close());
}

TEST_P(SnapshotTest, SessionCloseClosesIdleReadersAndLaterSnapshotsCloseTheirs) {
  make_table("t", 3);
  AnalyticalReadSnapshot open_one = snapshot(2);
  const std::vector<AnalyticalReader> open_readers = readers_of(open_one);
  // The first snapshot still holds its two readers, so these three are started anew and become the
  // idle ones.
  TDB_ASSERT_OK(snapshot(3).close());
  const std::vector<AnalyticalReader> idle = session_->analytical_readers()->idle_for_testing();
  ASSERT_EQ(idle.size(), 3u);

  TDB_ASSERT_OK(session_->close());
  for (const AnalyticalReader& reader : idle) EXPECT_FALSE(reader->is_open());
  EXPECT_TRUE(session_->analytical_readers()->closed());
  // Closing its readers succeeded: that is the result, not the session's
  // closed gate.
  TDB_ASSERT_OK(open_one.close());
  // Once the session is closed its pool takes no readers back, so the snapshot's close ends them
  // instead of pooling them.
  for (const AnalyticalReader& reader : open_readers) EXPECT_FALSE(reader->is_open());
  // Neither the idle readers, nor the snapshot's readers, nor the session's own connection has an
  // owner left.
  EXPECT_EQ(connection_owners(), 0u);
  TDB_ASSERT_ERROR(open_analytical_read_snapshot(*session_, 1), ErrorKind::StorageUnavailable,
                   "tessoradb session is closed");
}

TEST_P(SnapshotTest, WhileASnapshotIsOpenLocalSynchronisationIsRefused) {
  make_table("t", 3);
  AnalyticalReadSnapshot pinned = snapshot(1);
  // The live connections include the readers, pinned or idle, so a check over this list cannot
  // miss an open snapshot.
  auto live = ok(session_->live_connections());
  bool refused = false;
  // Each check runs on the connection's own owner. At least one has to refuse, because the pinned
  // reader is inside its read transaction and so out of autocommit mode.
  for (const auto& connection : live) {
    auto quiescent = connection->call(
        [](SqliteSessionState& state) { return state.require_quiescent(); });
    if (!quiescent) {
      refused = true;
      EXPECT_EQ(quiescent.error().message(),
                "local synchronization requires SQLite autocommit mode");
    }
  }
  EXPECT_TRUE(refused) << "the pinned reader is a live connection that is not quiescent";
  TDB_ASSERT_OK(pinned.close());
  // The reader is idle now but still registered as live, so it passes only if the close really
  // ended its transaction.
  for (const auto& connection : ok(session_->live_connections())) {
    TDB_ASSERT_OK(connection->call(
        [](SqliteSessionState& state) { return state.require_quiescent(); }));
  }
}

// Readers of one snapshot agree however the writer races them: the open
// holds the session still from the first pin to the last.
TEST_P(SnapshotTest, ReadersOfOneSnapshotAgreeWhileAWriterRuns) {
  make_table("t", 50);
  std::atomic<bool> stop{false};
  std::atomic<int> updates{0};
  // Under a rollback journal the writer cannot commit while readers hold
  // their shared locks: it meets "database is locked" and tries again.
  // Bounded: every update is a local commit the branch keeps unpublished.
  constexpr int kUpdates = 16;
  std::thread writer([&] {
    // Ends at whichever comes first, the stop flag or the sixteenth update. A refused update is
    // not counted, so the loop simply tries it again.
    while (!stop.load() && updates.load() < kUpdates) {
      auto updated = writer_.execute("UPDATE t SET v = v + 1", none());
      if (updated) {
        updates.fetch_add(1);
      } else if (updated.error().kind() != ErrorKind::Sqlite) {
        ADD_FAILURE() << updated.error().debug_string();
        return;
      }
    }
  });
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    AnalyticalReadSnapshot pinned = snapshot(4);
    // Sized before the threads start, so each one writes only its own element and no lock is
    // needed.
    std::vector<SqliteRows> seen(4);
    std::vector<std::thread> readers;
    for (std::uint64_t i = 0; i < 4; ++i) {
      readers.emplace_back([&pinned, &seen, i] {
        auto rows = pinned.execute(i, "SELECT min(v), max(v), count(*) FROM t", none());
        if (rows) seen[i] = std::move(*rows);
        else ADD_FAILURE() << rows.error().debug_string();
      });
    }
    // All readers must have finished before their results are compared and before the snapshot
    // they use is closed.
    for (std::thread& reader : readers) reader.join();
    for (std::uint64_t i = 0; i < 4; ++i) {
      ASSERT_EQ(seen[i].rows.size(), 1u);
      // Comparing each reader with reader 0 makes all four agree, whichever commit the snapshot
      // happened to pin.
      EXPECT_EQ(seen[i].rows[0], seen[0].rows[0]) << "reader " << i;
      // All rows start equal and each update adds 1 to every one, so in any committed state the
      // minimum equals the maximum. A difference would mean that a reader saw half an update.
      EXPECT_EQ(seen[i].rows[0][0], seen[i].rows[0][1]) << "one statement updates every row";
    }
    // Closed before the wait below, because under a rollback journal the writer cannot commit
    // while these readers hold their locks.
    TDB_ASSERT_OK(pinned.close());
    // Let the writer in between two snapshots.
    const int before = updates.load();
    // Waits for one more update, but gives up after 100000 yields or when the writer has reached
    // its limit, so a slow or finished writer cannot hang the test.
    for (int spin = 0; spin < 100'000 && before < kUpdates && updates.load() == before; ++spin) {
      std::this_thread::yield();
    }
  }
  stop.store(true);
  writer.join();
  // Without a single commit the readers would have agreed trivially, so at least one is required.
  EXPECT_GT(updates.load(), 0);
}

// GetParam() returns the profile under test, and profile_name supplies the suffix that tells the
// two runs apart in the test names.
INSTANTIATE_TEST_SUITE_P(Profiles, SnapshotTest, kBothProfiles, profile_name);

}  // namespace
}  // namespace tessoradb::runtime::test_sqlite_session
