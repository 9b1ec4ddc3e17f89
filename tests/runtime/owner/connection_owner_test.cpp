/*
 * Runs a connection whose state lives on a dedicated owner thread, reached by gated calls that
 * pass a session admission and by unchecked calls that go around it. The tests drive it through
 * calls, tickets and closes, then compare the entries of a shared journal, whose order shows which
 * jobs ran and when the state was closed and dropped. Latches hold a job or a close at a known
 * point, so that overlapping steps meet in a fixed order.
 */
#include "runtime/owner/connection_owner.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "runtime/owner/owner_test_fixtures.hpp"
#include "support/test_support.hpp"

namespace tessoradb::runtime {
namespace {

using owner_test::CounterState;
using owner_test::Journal;
using owner_test::note;
using Connection = ConnectionOwnerInner<CounterState>;
using Strings = std::vector<std::string>;

// Throws when the start fails, because a helper that returns a value cannot use the fatal gtest
// assertions. Tests that leave the admission null make no gated call on the connection.
std::shared_ptr<Connection> spawn_connection(const std::shared_ptr<Journal>& journal,
                                             std::shared_ptr<SessionAdmission> admission = nullptr,
                                             std::shared_ptr<std::latch> on_drop = nullptr) {
  auto connection = Connection::spawn(
      [journal, on_drop](const OwnerClient<CounterState>&) -> Result<CounterState> {
        return CounterState(journal, on_drop);
      },
      std::move(admission));
  if (!connection) throw std::runtime_error(connection.error().message());
  return std::move(*connection);
}

TEST(ConnectionOwner, RunsOnAConnectionOwnerThread) {
  auto journal = std::make_shared<Journal>();
  auto connection = spawn_connection(journal);
  auto names = connection->call_unchecked([](CounterState&) -> Result<Strings> {
    // Linux limits a thread's kernel name to 15 characters and a terminator, so the full name is
    // read separately and the kernel holds the 14-character short one.
    char kernel[32] = {};
    pthread_getname_np(pthread_self(), kernel, sizeof kernel);
    return Strings{platform::current_thread_name().value_or(""), kernel};
  });
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, (Strings{"tessoradb_runtime-connection-owner", "tdb-conn-owner"}));
}

TEST(ConnectionOwner, CloseRunsTheConnectionsCloseAfterTheQueuedJobsAndOnlyOnce) {
  auto journal = std::make_shared<Journal>();
  auto connection = spawn_connection(journal);
  TDB_ASSERT_OK(connection->call_unchecked(note(journal, "work")));
  EXPECT_TRUE(connection->is_open());
  TDB_ASSERT_OK(connection->close_unchecked());
  EXPECT_FALSE(connection->is_open());
  TDB_ASSERT_OK(connection->close_unchecked());
  TDB_ASSERT_OK(close_optional_connection(connection));
  // A null connection counts as already closed, so callers need no check of their own.
  TDB_ASSERT_OK(close_optional_connection(std::shared_ptr<Connection>()));
  TDB_ASSERT_ERROR(connection->call_unchecked(note(journal, "late")), ErrorKind::StorageUnavailable,
                   "local owner is closed");
  EXPECT_EQ(journal->entries(), (Strings{"work", "close", "dropped"}));
}

TEST(ConnectionOwner, AClosedConnectionTakesNoNewThreadForItsOwner) {
  auto journal = std::make_shared<Journal>();
  auto connection = spawn_connection(journal, SessionAdmission::create());
  TDB_ASSERT_OK(connection->close_unchecked());
  const std::thread::id ended_owner = journal->dropped_on();

  // The system may give a new thread the id of one that has ended. An owner check that went by the
  // id alone would take such a thread for the owner and answer with the recursion or self-join
  // error instead of "local owner is closed".
  const bool id_returned = owner_test::run_on_threads_until_id_returns(ended_owner, 64, [&] {
    TDB_ASSERT_OK(connection->close_unchecked());
    TDB_ASSERT_ERROR(connection->call(note(journal, "gated")), ErrorKind::StorageUnavailable,
                     "local owner is closed");
    TDB_ASSERT_ERROR(connection->call_unchecked(note(journal, "unchecked")),
                     ErrorKind::StorageUnavailable, "local owner is closed");
  });
  EXPECT_EQ(journal->entries(), (Strings{"close", "dropped"}));
  // Without a reused id the case of interest did not occur, so the test reports a skip. The
  // journal is compared first, so that a failure there still counts.
  if (!id_returned) GTEST_SKIP() << "no new thread was handed the ended owner's std::thread::id";
}

TEST(ConnectionOwner, AConcurrentCloseReturnsAtOnceWhileTheFirstRuns) {
  auto journal = std::make_shared<Journal>();
  auto connection = spawn_connection(journal);
  std::latch closing(1);
  std::latch finish(1);
  TDB_ASSERT_OK(connection->call_unchecked([&](CounterState& state) -> Result<void> {
    // The hook stops the close halfway and then makes it fail, which tells the two closers apart:
    // the first gets the Sqlite error, the second gets success while the hook is still waiting.
    state.close_hook = [&]() -> Result<void> {
      closing.count_down();
      finish.wait();
      return fail(ErrorKind::Sqlite, "close failed");
    };
    return {};
  }));

  // Written on the closer thread and read only after the join, so it needs no lock.
  Result<void> first;
  std::thread closer([&] { first = connection->close_unchecked(); });
  closing.wait();
  // The first close is still inside the connection's close: the second one
  // finds the owner taken and does not wait for it.
  TDB_ASSERT_OK(connection->close_unchecked());
  EXPECT_FALSE(connection->is_open());
  finish.count_down();
  closer.join();
  TDB_ASSERT_ERROR(first, ErrorKind::Sqlite, "close failed");
  EXPECT_EQ(journal->entries(), (Strings{"close", "dropped"}));
}

TEST(ConnectionOwner, ACloseFromItsOwnThreadIsRefusedAndKeepsTheOwner) {
  auto journal = std::make_shared<Journal>();
  auto connection = spawn_connection(journal);
  auto refused = connection->call_unchecked([&](CounterState&) -> Result<std::string> {
    // Closing joins the owner thread, which would wait for itself forever here. The refusal has to
    // leave the queue open, as the later "still serving" job shows.
    auto closed = connection->close_unchecked();
    return closed ? "closed" : closed.error().message();
  });
  EXPECT_EQ(refused, Result<std::string>("local owner cannot join itself"));
  EXPECT_TRUE(connection->is_open());
  TDB_ASSERT_OK(connection->call_unchecked(note(journal, "still serving")));
  TDB_ASSERT_OK(connection->close_unchecked());
  EXPECT_EQ(journal->entries(), (Strings{"still serving", "close", "dropped"}));
}

TEST(ConnectionOwner, TheLastHoldDroppedOnItsOwnThreadLetsTheOwnerFinish) {
  auto journal = std::make_shared<Journal>();
  auto dropped = std::make_shared<std::latch>(1);
  auto connection = spawn_connection(journal, nullptr, dropped);
  // The client is taken on its own so that the test can still submit and probe after its hold on
  // the connection is gone.
  const OwnerClient<CounterState> client = connection->client();
  std::latch release(1);
  auto last_hold = client.submit([connection, &release](CounterState&) mutable -> Result<void> {
    release.wait();
    connection.reset();
    return {};
  });
  ASSERT_TRUE(last_hold);
  auto behind = client.submit(note(journal, "behind"));
  ASSERT_TRUE(behind);
  // The job is blocked on its latch and has its own copy of the pointer, so this cannot be the
  // last hold. The reset inside the job is, and it happens on the owner thread.
  connection.reset();
  release.count_down();

  TDB_ASSERT_OK(std::move(*last_hold).wait());
  TDB_ASSERT_OK(std::move(*behind).wait());
  // Nobody joins the owner in this case, so the latch stands in for the join before the journal is
  // read. The journal has no "close" entry: letting go of a connection drops the state without
  // running its close.
  dropped->wait();
  TDB_ASSERT_ERROR(client.call(note(journal, "late")), ErrorKind::StorageUnavailable,
                   "local owner is closed");
  EXPECT_EQ(journal->entries(), (Strings{"behind", "dropped"}));
}

TEST(ConnectionOwner, GatedCallsWaitForTheBarrierAndUncheckedCallsDoNot) {
  auto journal = std::make_shared<Journal>();
  auto gate = SessionAdmission::create();
  auto connection = spawn_connection(journal, gate);

  auto barrier = gate->begin_barrier();
  ASSERT_TRUE(barrier);
  // Work on the connection while the barrier is held goes around the gate.
  TDB_ASSERT_OK(connection->call_unchecked(note(journal, "unchecked")));

  std::atomic<bool> gated_done = false;
  std::thread caller([&] {
    TDB_ASSERT_OK(connection->call(note(journal, "gated")));
    gated_done = true;
  });
  EXPECT_FALSE(gated_done);
  // Must come before the join, since the caller thread waits for the barrier to end.
  barrier->release();
  caller.join();
  EXPECT_TRUE(gated_done);
  EXPECT_EQ(journal->entries(), (Strings{"unchecked", "gated"}));
  EXPECT_EQ(gate->snapshot().active_calls, 0U);
}

TEST(ConnectionOwner, AGatedCallIsAdmittedBeforeTheReentryCheck) {
  auto journal = std::make_shared<Journal>();
  auto gate = SessionAdmission::create();
  auto connection = spawn_connection(journal, gate);
  auto seen = connection->call([&](CounterState&) -> Result<Strings> {
    const auto before = gate->snapshot().active_calls;
    // The nested call is refused and keeps no permit: the count is 1 before and after it, for the
    // outer call alone, and 0 once that has returned.
    auto nested = connection->call(note(journal, "nested"));
    const auto after = gate->snapshot().active_calls;
    return Strings{nested ? "ran" : nested.error().message(), std::to_string(before),
                   std::to_string(after)};
  });
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, (Strings{"recursive local-owner entry is refused", "1", "1"}));
  EXPECT_EQ(gate->snapshot().active_calls, 0U);
}

// A gated call finds the owner idle and runs on its caller's thread, inside
// its permit; the barrier-time calls and the maintenance lane keep to the
// owner's thread.
TEST(ConnectionOwner, AGatedCallOnAnIdleOwnerRunsOnItsCallersThread) {
  auto journal = std::make_shared<Journal>();
  auto gate = SessionAdmission::create();
  auto connection = spawn_connection(journal, gate);
  // Reports from inside the job, so a count of 1 proves that the permit is still held while the
  // job runs.
  const auto thread_and_calls = [&](CounterState&) -> Result<std::pair<std::thread::id, std::uint64_t>> {
    return std::pair{std::this_thread::get_id(), gate->snapshot().active_calls};
  };
  const auto owner_thread = connection->call_unchecked(thread_and_calls);
  ASSERT_TRUE(owner_thread.has_value());
  EXPECT_NE(owner_thread->first, std::this_thread::get_id());
  while (connection->client().queue()->owner_running()) std::this_thread::yield();

  // The loop above has seen the owner stop running, which is what lets this call run on the test's
  // own thread. While the owner was still busy the result could differ.
  const auto gated = connection->call(thread_and_calls);
  ASSERT_TRUE(gated.has_value());
  EXPECT_EQ(gated->first, std::this_thread::get_id());
  EXPECT_EQ(gated->second, 1U);
  EXPECT_EQ(gate->snapshot().active_calls, 0U);
  const auto unchecked = connection->call_unchecked(thread_and_calls);
  ASSERT_TRUE(unchecked.has_value());
  EXPECT_EQ(unchecked->first, owner_thread->first);
}

TEST(ConnectionOwner, AClosedSessionRefusesGatedCallsButNotTheClose) {
  auto journal = std::make_shared<Journal>();
  auto gate = SessionAdmission::create();
  auto connection = spawn_connection(journal, gate);
  {
    auto close = gate->begin_barrier();
    ASSERT_TRUE(close);
    close->mark_session_closed();
    // The close succeeds under the barrier and in a session already marked closed, because it does
    // not ask the gate.
    TDB_ASSERT_OK(connection->close_unchecked());
  }
  // The owner is closed too, yet the message is the session's: the gate answers before the owner
  // is asked.
  TDB_ASSERT_ERROR(connection->call(note(journal, "gated")), ErrorKind::StorageUnavailable,
                   "tessoradb session is closed");
  EXPECT_EQ(journal->entries(), (Strings{"close", "dropped"}));
}

}  // namespace
}  // namespace tessoradb::runtime
