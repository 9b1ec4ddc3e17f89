/*
 * Exercises an owner that keeps one state object on a thread of its own and runs work sent by
 * clients there as queued jobs. The tests spawn a branch, send jobs through client() and close or
 * drop the owner; a journal then shows in which order work, close and drop happened. The journal
 * is held by shared_ptr, so it can still be read after the state is gone. Latches fix the order
 * between threads where the outcome depends on it.
 */
#include "runtime/owner/branch_owner.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <latch>
#include <memory>
#include <string>
#include <thread>

#include "runtime/owner/owner_test_fixtures.hpp"
#include "support/test_support.hpp"

namespace tessoradb::runtime {
namespace {

using owner_test::CounterState;
using owner_test::Journal;
using owner_test::note;
using Strings = std::vector<std::string>;

BranchOwner<CounterState> spawn_branch(const std::shared_ptr<Journal>& journal,
                                       std::shared_ptr<std::latch> on_drop = nullptr) {
  auto owner = BranchOwner<CounterState>::spawn(
      [journal, on_drop](const OwnerClient<CounterState>&) -> Result<CounterState> {
        return CounterState(journal, on_drop);
      });
  // Throws because gtest's ASSERT macros work only in functions returning void; the exception
  // fails the calling test.
  if (!owner) throw std::runtime_error(owner.error().message());
  return std::move(*owner);
}

TEST(BranchOwner, RunsOnTheDatabaseOwnerThread) {
  auto journal = std::make_shared<Journal>();
  auto owner = spawn_branch(journal);
  struct Names {
    std::optional<std::string> full;
    std::string kernel;
  };
  auto names = owner.client().call([](CounterState&) -> Result<Names> {
    // Read inside the job, since pthread_self() has to mean the owner's thread. Linux keeps at
    // most 15 characters of a thread name, so the 32-character full name needs a shorter kernel
    // one.
    char kernel[32] = {};
    pthread_getname_np(pthread_self(), kernel, sizeof kernel);
    return Names{platform::current_thread_name(), kernel};
  });
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(names->full, "tessoradb_runtime-database-owner");
  EXPECT_EQ(names->kernel, "tdb-db-owner");
  EXPECT_EQ(platform::count_live_named_threads("tessoradb_runtime-database-owner"), 1U);
  TDB_ASSERT_OK(owner.inner()->close());
  // Counted right after close() with no wait in between, so close() must not return before the
  // thread has ended.
  EXPECT_EQ(platform::count_live_named_threads("tessoradb_runtime-database-owner"), 0U);
}

TEST(BranchOwner, CloseRunsTheBranchCloseOnceAndLeavesAClientThatRefuses) {
  auto journal = std::make_shared<Journal>();
  auto owner = spawn_branch(journal);
  TDB_ASSERT_OK(owner.client().call([](CounterState& state) -> Result<void> {
    state.close_result = fail(ErrorKind::StorageFull, "store is full");
    return {};
  }));

  EXPECT_TRUE(owner.inner()->is_open());
  // A failing close still closes: the first call passes on the state's error, the second succeeds
  // without running the branch close again, and the journal holds a single "close".
  TDB_ASSERT_ERROR(owner.inner()->close(), ErrorKind::StorageFull, "store is full");
  EXPECT_FALSE(owner.inner()->is_open());
  TDB_ASSERT_OK(owner.inner()->close());
  TDB_ASSERT_ERROR(owner.client().call(note(journal, "late")), ErrorKind::StorageUnavailable,
                   "local owner is closed");
  EXPECT_EQ(journal->entries(), (Strings{"close", "dropped"}));
}

TEST(BranchOwner, DroppingItUnclosedClosesTheBranch) {
  auto journal = std::make_shared<Journal>();
  // Declared outside the block so that the client outlives the owner; holding a client must not
  // keep the branch open.
  std::optional<BranchOwnerClient<CounterState>> client;
  {
    auto owner = spawn_branch(journal);
    client.emplace(owner.client());
    TDB_ASSERT_OK(client->call(note(journal, "work")));
  }
  EXPECT_EQ(journal->entries(), (Strings{"work", "close", "dropped"}));
  TDB_ASSERT_ERROR(client->call(note(journal, "late")), ErrorKind::StorageUnavailable,
                   "local owner is closed");
}

TEST(BranchOwner, TheDatabaseOwnerCannotCallOrCloseItself) {
  auto journal = std::make_shared<Journal>();
  auto owner = spawn_branch(journal);
  // Both attempts run on the owner's own thread, where waiting for a queued job or for the
  // thread's end would never finish, so each has to come back as an error. "nested" never reaches
  // the journal.
  auto refusals = owner.client().call([&](CounterState&) -> Result<Strings> {
    auto nested = owner.client().call(note(journal, "nested"));
    auto closed = owner.inner()->close();
    return Strings{nested ? "ran" : nested.error().message(),
                   closed ? "closed" : closed.error().message()};
  });
  ASSERT_TRUE(refusals.has_value());
  EXPECT_EQ(*refusals,
            (Strings{"recursive local-owner entry is refused", "local owner cannot join itself"}));
  // The refused close left the owner in place; the real one still works.
  EXPECT_TRUE(owner.inner()->is_open());
  TDB_ASSERT_OK(owner.inner()->close());
  EXPECT_EQ(journal->entries(), (Strings{"close", "dropped"}));
}

TEST(BranchOwner, AConnectionOwnerCallQueuesBehindTheJobsAlreadyWaiting) {
  auto journal = std::make_shared<Journal>();
  auto database = spawn_branch(journal);
  const BranchOwnerClient<CounterState> branch = database.client();

  // Another owner thread standing in for a connection owner.
  auto connection = OwnerLoop<CounterState>::spawn_with_client(
      {"tessoradb_runtime-test-connection", "tdb-test-conn"},
      [](const OwnerClient<CounterState>&) -> Result<CounterState> {
        // The connection's state is not given the journal, so the entries compared below come from
        // the branch alone.
        return CounterState(nullptr);
      });
  ASSERT_TRUE(connection.has_value());

  std::latch started(1);
  std::latch release(1);
  auto hold = branch.submit([&](CounterState&) -> Result<void> {
    started.count_down();
    release.wait();
    journal->add("held");
    return {};
  });
  ASSERT_TRUE(hold);
  // Makes sure the first job already occupies the branch thread, so "waiting" stays queued until
  // release.
  started.wait();
  auto waiting = branch.submit(note(journal, "waiting"));
  ASSERT_TRUE(waiting);

  std::latch connection_submitting(1);
  auto from_connection = connection->client().submit([&](CounterState&) -> Result<std::string> {
    // Counted down before the call, so release may come before the call is queued. The expected
    // order holds either way, because "waiting" was queued earlier.
    connection_submitting.count_down();
    return branch.call(note(journal, "from connection"));
  });
  ASSERT_TRUE(from_connection);
  connection_submitting.wait();
  release.count_down();

  TDB_ASSERT_OK(std::move(*from_connection).wait());
  TDB_ASSERT_OK(std::move(*hold).wait());
  TDB_ASSERT_OK(std::move(*waiting).wait());
  EXPECT_EQ(journal->entries(), (Strings{"held", "waiting", "from connection"}));
}

TEST(BranchOwner, TheLastHoldDroppedOnTheOwnerThreadLetsItFinish) {
  auto journal = std::make_shared<Journal>();
  // Shared rather than on the stack, so the latch lives as long as the state on the other thread
  // still holds it.
  auto dropped = std::make_shared<std::latch>(1);
  std::optional<BranchOwner<CounterState>> owner(spawn_branch(journal, dropped));
  const BranchOwnerClient<CounterState> client = owner->client();

  // A job of the database owner ends up holding the last reference.
  std::latch release(1);
  auto last_hold =
      client.submit([inner = owner->inner(), &release](CounterState&) mutable -> Result<void> {
        release.wait();
        inner.reset();
        return {};
      });
  ASSERT_TRUE(last_hold);
  // Must come before the release. If the job gave up its reference first, this reset would drop
  // the last one on the test thread and the branch close would run.
  owner.reset();
  release.count_down();

  TDB_ASSERT_OK(std::move(*last_hold).wait());
  // The job's result can arrive before the state is destroyed, so the journal is read only after
  // this latch opens.
  dropped->wait();
  TDB_ASSERT_ERROR(client.call(note(journal, "late")), ErrorKind::StorageUnavailable,
                   "local owner is closed");
  // No close could run on the owner's own thread; the state was dropped there.
  EXPECT_EQ(journal->entries(), Strings{"dropped"});
}

}  // namespace
}  // namespace tessoradb::runtime
