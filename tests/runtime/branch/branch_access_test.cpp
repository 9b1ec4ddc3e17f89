// Branch access in both forms: a handle that owns its branch, and handles
// that reach the branch through a real database-owner thread.
#include "runtime/branch/branch_access.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/branch/local_branch/local_branch_fixture.hpp"
#include "runtime/owner/branch_owner.hpp"
#include "runtime/platform/named_thread.hpp"

namespace tessoradb::runtime::test_local_branch {
namespace {

// Runs the handle that owns its branch. No owner thread is involved, so the journal's close count
// shows directly when the handle closes the store.
class OwnedAccessTest : public MemoryBranchTest {
 protected:
  BranchAccess owned() { return BranchAccess::owned(open_ok()); }
};

TEST_F(OwnedAccessTest, OperationsRunAtOnceOnTheCallingThread) {
  BranchAccess access = owned();
  EXPECT_FALSE(access.is_shared());
  const auto caller = std::this_thread::get_id();
  // The operation returns the id of the thread it runs on. Equality with the caller's id proves
  // there was no hop to another thread.
  auto ran_on = access.call(
      [](LocalBranch&) -> Result<std::thread::id> { return std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, caller);
  EXPECT_EQ(access.read([](const LocalBranch& branch) { return branch.engine_profile(); }),
            SqliteEngineProfile::WalExclusiveV1);
  // An error made by the operation comes back with its kind and text unchanged, so callers can
  // tell it from a refusal by the handle.
  TDB_ASSERT_ERROR(access.call([](LocalBranch&) -> Result<int> {
    return fail(ErrorKind::Missing, "the operation's own error");
  }),
                   ErrorKind::Missing, "the operation's own error");
}

TEST_F(OwnedAccessTest, CloseClosesTheStoreOnceAndKeepsTheClosedBranch) {
  BranchAccess access = owned();
  TDB_ASSERT_OK(access.close());
  // Closing again succeeds without reaching the store: the journal still counts one close.
  TDB_ASSERT_OK(access.close());
  EXPECT_EQ(journal_->closes, 1u);

  // The handle still passes the operation to the branch, and it is the branch that refuses. The
  // call that clears the WAL view below succeeds for the same reason.
  TDB_ASSERT_ERROR(access.call([](LocalBranch& branch) { return branch.engine_profile(); }),
                   ErrorKind::StorageUnavailable, "local branch is closed");
  TDB_ASSERT_ERROR(access.read([](const LocalBranch& branch) { return branch.status(); }),
                   ErrorKind::StorageUnavailable, "local branch is closed");
  // Clearing the WAL view does not look at the closed flag.
  TDB_ASSERT_OK(access.call([](LocalBranch& branch) -> Result<void> {
    branch.set_wal_view(std::nullopt);
    return {};
  }));
}

TEST_F(OwnedAccessTest, AReleasedHandleRefusesWithoutRunningTheOperation) {
  BranchAccess access = owned();
  // Ownership moves to the caller and the handle is left empty, so a second release returns null.
  std::unique_ptr<LocalBranch> branch = access.release();
  ASSERT_TRUE(branch);
  EXPECT_FALSE(access.release());

  bool ran = false;
  // Here the handle itself refuses, before the operation is entered. The flag stays false for both
  // call and read, which is what sets this apart from a closed branch.
  TDB_ASSERT_ERROR(access.call([&](LocalBranch&) -> Result<void> {
    ran = true;
    return {};
  }),
                   ErrorKind::InternalFailure, "capture has released its local branch");
  TDB_ASSERT_ERROR(access.read([&](const LocalBranch&) -> Result<void> {
    ran = true;
    return {};
  }),
                   ErrorKind::InternalFailure, "capture has released its local branch");
  EXPECT_FALSE(ran);
  // Closing an empty handle is a successful no-op and must not reach the branch that was given
  // away.
  TDB_ASSERT_OK(access.close());
  EXPECT_EQ(journal_->closes, 0u) << "the released branch is the new holder's to close";
  // The released branch still answers, so neither the release nor the handle's close shut it down.
  EXPECT_EQ(branch->pending_commit_count(), 0u);
}

TEST_F(OwnedAccessTest, DroppingAnOwnedHandleClosesItsBranch) {
  { BranchAccess access = owned(); }
  // The handle was destroyed at the closing brace above, and its destructor closed the store
  // exactly once.
  EXPECT_EQ(journal_->closes, 1u);
}

// A database owner whose state is a branch over the fixture's store.
class SharedAccessTest : public MemoryBranchTest {
 protected:
  // Starts the owner with a factory that opens the branch over the fixture's store. The factory
  // takes copies of the store and journal members, so it does not depend on the fixture pointer. A
  // failed start is thrown, because the fatal assertions of GoogleTest cannot be used in a
  // constructor.
  SharedAccessTest() {
    auto owner = BranchOwner<LocalBranch>::spawn(
        [store = store_, journal = journal_](const OwnerClient<LocalBranch>&) {
          return LocalBranch::open(std::make_unique<test::RecordingLocalStorage>(store, journal),
                                   options());
        });
    if (!owner) throw std::runtime_error(owner.error().debug_string());
    owner_.emplace(std::move(*owner));
  }

  // Makes a fresh handle on the same owner at each call, so tests can hold several at once.
  BranchAccess shared() const { return BranchAccess::shared(owner_->client()); }

  // Filled in once spawn has succeeded. As a member of the derived class it is destroyed before
  // the base fixture's members.
  std::optional<BranchOwner<LocalBranch>> owner_;
};

TEST_F(SharedAccessTest, OperationsRunAsJobsOnTheDatabaseOwner) {
  BranchAccess access = shared();
  EXPECT_TRUE(access.is_shared());
  // Asks for the thread name from inside the operation. The database owner's name proves that the
  // job ran there and not on the test's thread.
  auto thread_name = access.read([](const LocalBranch&) -> Result<std::optional<std::string>> {
    return platform::current_thread_name();
  });
  EXPECT_EQ(ok(std::move(thread_name)),
            std::optional<std::string>("tessoradb_runtime-database-owner"));
  EXPECT_EQ(access.call([](LocalBranch& branch) { return branch.client_id(); }), "client-a");
  // The operation's own error comes back unchanged.
  TDB_ASSERT_ERROR(access.call([](LocalBranch& branch) { return branch.read_piece(5); }),
                   ErrorKind::Missing, "piece index 5");
}

// Close and release have no hold on a branch that belongs to an owner: close reports success,
// release returns null, and the same handle still reads afterwards. The store records no close.
TEST_F(SharedAccessTest, CloseOfASharedHandleLeavesTheBranchToItsOwner) {
  BranchAccess access = shared();
  TDB_ASSERT_OK(access.close());
  EXPECT_FALSE(access.release());
  EXPECT_EQ(access.read([](const LocalBranch& branch) { return branch.pending_commit_count(); }),
            0u);
  EXPECT_EQ(journal_->closes, 0u);
}

TEST_F(SharedAccessTest, ACallFromTheOwnersOwnThreadIsRefusedInsteadOfWaitingForItself) {
  BranchAccess access = shared();
  const BranchAccess nested = shared();
  // The outer job occupies the owner's thread. A nested call that waited for that thread would
  // wait forever, so it is refused at once and its error travels out through the outer result.
  auto outer = access.call([&nested](LocalBranch&) -> Result<std::uint64_t> {
    return nested.read([](const LocalBranch& branch) { return branch.pending_commit_count(); });
  });
  TDB_ASSERT_ERROR(outer, ErrorKind::ContractViolation, "recursive local-owner entry is refused");
  EXPECT_EQ(access.call([](LocalBranch& branch) { return branch.pending_commit_count(); }), 0u)
      << "the owner goes on serving";
}

TEST_F(SharedAccessTest, AfterTheOwnerShutDownEveryCallFailsAtOnce) {
  BranchAccess access = shared();
  // Shuts down the owner itself and not just a handle, so every handle on it is affected.
  TDB_ASSERT_OK(owner_->inner()->close());
  EXPECT_EQ(journal_->closes, 1u) << "the owner closed the branch and its store";

  bool ran = false;
  // The job is turned away before it runs, hence the flag. The message speaks of the owner, not of
  // the branch, since the refusal happens before any branch is reached.
  TDB_ASSERT_ERROR(access.call([&](LocalBranch&) -> Result<void> {
    ran = true;
    return {};
  }),
                   ErrorKind::StorageUnavailable, "local owner is closed");
  TDB_ASSERT_ERROR(access.read([](const LocalBranch& branch) { return branch.status(); }),
                   ErrorKind::StorageUnavailable, "local owner is closed");
  EXPECT_FALSE(ran);
  TDB_ASSERT_OK(access.close());
}

TEST_F(SharedAccessTest, AnOperationThatThrowsStopsTheOwner) {
  BranchAccess access = shared();
  // The exception does not cross to the caller. It comes back as an InternalFailure, and the owner
  // stops taking work, so the read that follows finds it closed.
  TDB_ASSERT_ERROR(access.call([](LocalBranch&) -> Result<void> {
    throw std::runtime_error("broken operation");
  }),
                   ErrorKind::InternalFailure, "local owner operation panicked");
  TDB_ASSERT_ERROR(access.read([](const LocalBranch& branch) { return branch.status(); }),
                   ErrorKind::StorageUnavailable, "local owner is closed");
}

TEST_F(SharedAccessTest, HandlesOnManyThreadsShareTheOneOwner) {
  constexpr int kThreads = 4;
  constexpr int kWrites = 25;
  // Taken as a baseline so that only groups written by the threads are counted.
  const std::size_t groups_before = journal_->groups.size();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      BranchAccess access = shared();
      for (int i = 0; i < kWrites; ++i) {
        // Thread and write number make each name unique, for example vfs/t2-7, so no write can
        // hide behind another.
        const LocalName aux = name("vfs/t" + std::to_string(t) + "-" + std::to_string(i));
        // Capturing locals by reference works because the call returns only with the operation's
        // result, while those locals are still in scope.
        auto stored = access.call([&](LocalBranch& branch) {
          return LocalBranchTestPeer::store_auxiliary(branch, aux, test::bytes_of("x"));
        });
        EXPECT_EQ(stored, true);
        auto exists =
            access.read([&](const LocalBranch& branch) { return branch.auxiliary_exists(aux); });
        EXPECT_EQ(exists, true);
      }
    });
  }
  // All threads must have finished before the groups are counted: 4 threads with 25 writes each
  // give 100.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(journal_->groups.size() - groups_before, std::size_t{kThreads * kWrites})
      << "one group per write, none lost";
}

}  // namespace
}  // namespace tessoradb::runtime::test_local_branch
