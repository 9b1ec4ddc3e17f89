// A transaction that may not commit never becomes a commit SQLite publishes
// without the branch, and a durable commit is never taken back: before the
// sync the sync fails and the undo restores the log; after it the commit
// stays and the session's shared database refuses transactions until every
// connection has closed, after which a fresh attach sees the commit.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>

#include "support/test_support.hpp"
#include "wal_capture_fixture.hpp"

namespace tessoradb::runtime::test_capture {
namespace {

// Expected twice below: from `end(true)` when a commit is refused after its sync, and from each
// later `begin()` while a connection is still attached.
const std::string kDiverged = "durable WAL commit may be unpublished; reopen every connection";

// The two ways a bracket learns that its transaction must not commit.
struct Refusal {
  const char* name;
  // Runs inside an open bracket. A failed `ASSERT_TRUE` in here leaves only the lambda, so the
  // calling test carries on.
  std::function<void(WalCapture&)> apply;
};
const std::vector<Refusal>& refusals() {
  static const std::vector<Refusal> all = {
      {"rollback-only", [](WalCapture& c) { ASSERT_TRUE(c.mark_rollback_only()); }},
      {"rollback observed",
       [](WalCapture& c) { c.set_rollback_observer(std::make_shared<std::atomic<bool>>(true)); }},
  };
  return all;
}

class WalCaptureFaultTest : public WalCaptureTest {
 protected:
  // Begins a transaction and writes its frames.
  void write_transaction(WalCapture& capture, WalFrameBuilder& wal, std::string_view id) {
    // The id is armed before `begin()`, and a statement is recorded because a commit frame synced
    // without one is refused with a different message. These asserts return from the helper only,
    // not from the test.
    ASSERT_TRUE(capture.arm_transaction_id(txn(id)));
    ASSERT_TRUE(capture.begin());
    ASSERT_TRUE(capture.record(statement()));
    // One frame: page 1 filled from seed 1, marked as a commit of one page. `append` puts the
    // header first because the log is still empty.
    ASSERT_TRUE(append(capture, wal, frames(wal, {{1, 1}}, 1)));
  }
};

TEST_F(WalCaptureFaultTest, ARefusedTransactionFailsItsSyncAndIsUndone) {
  // The four passes commit to one branch, so each follow-up commit gets its own id, next0 to
  // next3.
  int next = 0;
  for (const Refusal& refusal : refusals()) {
    for (bool committed : {false, true}) {
      SCOPED_TRACE(std::string(refusal.name) + (committed ? ", ended committed" : ", rolled back"));
      auto capture = attach();
      WalFrameBuilder wal;
      write_transaction(*capture, wal, "t1");
      // Refused after the commit frame is in the log but before the sync, the last point at which
      // the transaction can still be dropped.
      refusal.apply(*capture);
      TDB_ASSERT_ERROR(capture->wal_sync(), ErrorKind::ContractViolation,
                       "rollback-only transaction cannot commit");
      EXPECT_FALSE(capture->transaction_signaled());
      if (committed) {
        // Claiming a commit does not help: `end` reports the error yet still undoes the log, so
        // the checks below hold for both endings.
        TDB_ASSERT_ERROR(capture->end(true), ErrorKind::ContractViolation,
                         "rollback-only transaction cannot commit");
      } else {
        TDB_ASSERT_OK(capture->end(false));
      }
      EXPECT_EQ(capture->status().wal_length, 0u);
      EXPECT_TRUE(journal_->groups.empty());
      // The database is not diverged: nothing durable was at stake.
      const std::string id = "next" + std::to_string(next++);
      // The old builder has already produced a frame that the undo removed, so a fresh one is used
      // to start the emptied log again.
      TDB_ASSERT_OK(commit(*capture, wal = WalFrameBuilder(), id, {{1, 2}}, 1));
      EXPECT_EQ(journal_->applied_group_ids(), std::vector<std::string>{"txn:" + id});
      journal_->clear();
      TDB_ASSERT_OK(capture->close());
    }
  }
}

// A refusal blocks only a sync that would commit. A lone header carries no commit frame, and a
// checkpoint bracket has written no transaction here.
TEST_F(WalCaptureFaultTest, ARefusedBracketMaySyncAHeaderAndCheckpointsStillSync) {
  auto capture = attach();
  WalFrameBuilder wal;
  TDB_ASSERT_OK(capture->begin());
  TDB_ASSERT_OK(capture->mark_rollback_only());
  TDB_ASSERT_OK(capture->wal_write(0, wal.header()));
  TDB_ASSERT_OK(capture->wal_sync());
  TDB_ASSERT_OK(capture->end(false));

  TDB_ASSERT_OK(capture->begin_checkpoint());
  TDB_ASSERT_OK(capture->mark_rollback_only());
  TDB_ASSERT_OK(capture->wal_sync());
  TDB_ASSERT_OK(capture->end(false));
}

TEST_F(WalCaptureFaultTest, ADurableCommitIsKeptAndTheSharedDatabaseDivergesUntilEveryoneCloses) {
  struct Ending {
    const char* name;
    std::function<void(WalCapture&)> refuse;
    bool committed;
    ErrorKind kind;
    std::string message;
  };
  std::vector<Ending> endings;
  for (const Refusal& refusal : refusals()) {
    endings.push_back(
        {refusal.name, refusal.apply, true, ErrorKind::StorageUnavailable, kDiverged});
  }
  // Nothing refuses this one; `end(false)` alone contradicts the finished sync. Its own error
  // differs, but later `begin()` calls still report `kDiverged`.
  endings.push_back({"rolled back", [](WalCapture&) {}, false, ErrorKind::ContractViolation,
                     "engine reported rollback after durable WAL commit"});
  // Names the transaction and fills its page, so the three endings write t10, t11 and t12 with
  // different contents and the final read cannot pass on an earlier ending's commit.
  std::uint32_t seed = 10;
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.name);
    auto first = attach();
    // Writes nothing; it shows that the divergence belongs to the shared database and not to the
    // connection that caused it.
    auto second = attach();
    WalFrameBuilder wal;
    const std::string id = "t" + std::to_string(seed);
    ASSERT_TRUE(first->arm_transaction_id(txn(id)));
    ASSERT_TRUE(first->begin());
    ASSERT_TRUE(first->record(statement()));
    ASSERT_TRUE(append(*first, wal, frames(wal, {{1, seed}}, 1)));
    TDB_ASSERT_OK(first->wal_sync());
    ASSERT_TRUE(first->transaction_signaled());
    // The sync has already made the commit durable, so from here a refusal can only be reported,
    // not undone.
    ending.refuse(*first);
    TDB_ASSERT_ERROR(first->end(ending.committed), ending.kind, ending.message);
    EXPECT_FALSE(first->active());
    EXPECT_EQ(first->status().wal_length, frame_offset(1)) << "the durable commit's frames stay";
    // Mutation ownership is released even though `end` failed; otherwise another connection's
    // checkpoint could not take it.
    EXPECT_EQ(database_->mutation_owner(), std::nullopt);

    for (WalCapture* capture : {first.get(), second.get()}) {
      TDB_ASSERT_ERROR(capture->begin(), ErrorKind::StorageUnavailable, kDiverged);
      EXPECT_FALSE(capture->active());
      // Checkpoints still run, so that connections can close.
      TDB_ASSERT_OK(capture->begin_checkpoint());
      TDB_ASSERT_OK(capture->end(false));
    }
    // One connection is still attached, so closing the first does not lift the refusal.
    TDB_ASSERT_OK(first->close());
    TDB_ASSERT_ERROR(second->begin(), ErrorKind::StorageUnavailable, kDiverged);
    TDB_ASSERT_OK(second->close());

    auto fresh = attach();
    TDB_ASSERT_OK(fresh->begin());
    TDB_ASSERT_OK(fresh->end(true));
    EXPECT_EQ(ok(fresh->main_read(0, kPage)), page(seed)) << "the branch holds the commit";
    // Pending commits pile up on the branch from one ending to the next, so this ending's commit
    // is the last.
    EXPECT_EQ(ok(fresh->pending_commits()).back().transaction_id().str(), id);
    TDB_ASSERT_OK(fresh->close());
    ++seed;
  }
}

}  // namespace
}  // namespace tessoradb::runtime::test_capture
