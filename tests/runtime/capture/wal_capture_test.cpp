// WAL captures over the real branch: each captured transaction is exactly
// one group of the local store, the captured position advances, a bracket
// that does not commit leaves the log as it found it, and the connections of
// one session share the log, its view and WAL mutation ownership.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "support/execution_observations.hpp"
#include "support/test_support.hpp"
#include "wal_capture_fixture.hpp"

namespace tessoradb::runtime::test_capture {
namespace {

using test_local_branch::page_digest;

std::vector<AfterImage> images(
    std::initializer_list<std::pair<std::uint64_t, std::uint32_t>> seeds) {
  std::vector<AfterImage> out;
  for (const auto& [index, seed] : seeds) out.push_back({index, page_digest(seed)});
  return out;
}

TEST_F(WalCaptureTest, EachCommittedTransactionIsOneGroupAndAdvancesTheCapturedPosition) {
  auto capture = attach();
  WalFrameBuilder wal;
  // Page 1 twice in one transaction: only its last image is committed.
  TDB_ASSERT_OK(commit(*capture, wal, "t1", {{1, 1}, {2, 2}, {1, 3}}, 2));
  EXPECT_EQ(journal_->applied_group_ids(), std::vector<std::string>{"txn:t1"});
  WalCaptureStatus status = capture->status();
  EXPECT_EQ(status.committed_frame_count, 3u);
  EXPECT_EQ(status.scanned_end, frame_offset(3));
  EXPECT_EQ(status.wal_length, frame_offset(3));
  EXPECT_EQ(status.captured_commits, 1u);
  EXPECT_EQ(capture->captured_commits(), 1u);
  EXPECT_FALSE(status.bracket_active);
  EXPECT_EQ(status.transaction_id, std::nullopt);

  TDB_ASSERT_OK(commit(*capture, wal, "t2", {{3, 4}}, 3));
  EXPECT_EQ(journal_->applied_group_ids(), (std::vector<std::string>{"txn:t1", "txn:t2"}));
  const std::vector<LocalCommit> commits = ok(capture->pending_commits());
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(commits[0].after_images(), images({{0, 3}, {1, 2}}));
  EXPECT_EQ(commits[0].piece_count(), 2u);
  EXPECT_EQ(commits[0].recipe().statements(), std::vector<Statement>{statement()});
  EXPECT_EQ(commits[1].previous_piece_count(), 2u);
  EXPECT_EQ(commits[1].after_images(), images({{2, 4}}));
  EXPECT_EQ(branch_image(), test_local_branch::page_digests({3, 2, 4}));
  status = capture->status();
  EXPECT_EQ(status.committed_frame_count, 4u);
  EXPECT_EQ(status.captured_commits, 2u);
  EXPECT_EQ(capture->captured_commits(), 2u);
}

// The pages of a commit are hashed side by side when there are enough of
// them: each still gets its own page's digest, in its own place, in a group
// of sixteen, a whole group and a rest, a rest hashed one by one, and one
// page written twice.
TEST_F(WalCaptureTest, ACommitOfManyPagesNamesEachPageByItsOwnDigest) {
  auto capture = attach();
  WalFrameBuilder wal;
  std::uint32_t next_seed = 100;
  std::uint32_t size = 0;
  std::vector<std::string> names;
  for (const std::uint32_t count : {16u, 21u, 7u, 3u}) {
    SCOPED_TRACE(count);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pages;
    std::map<std::uint64_t, std::uint32_t> last_seed;
    for (std::uint32_t number = 1; number <= count; ++number) {
      pages.emplace_back(number, next_seed);
      last_seed[number - 1] = next_seed++;
    }
    // Page 2 again, last: its second image is the one committed.
    pages.emplace_back(2, next_seed);
    last_seed[1] = next_seed++;
    size = std::max(size, count);
    names.push_back("many" + std::to_string(count));
    TDB_ASSERT_OK(commit(*capture, wal, names.back(), pages, size));
    const std::vector<LocalCommit> commits = ok(capture->pending_commits());
    ASSERT_EQ(commits.size(), names.size());
    std::vector<AfterImage> expected;
    for (const auto& [index, seed] : last_seed) expected.push_back({index, page_digest(seed)});
    EXPECT_EQ(commits.back().after_images(), expected);
  }
}

TEST_F(WalCaptureTest, SyncsThatMustNotCommitLeaveTheBranchUntouched) {
  struct Case {
    const char* name;
    std::function<Result<void>(WalCapture&, WalFrameBuilder&)> before_sync;
    std::optional<std::string> message;
  };
  const std::vector<Case> cases = {
      {"frames without a commit frame",
       [](WalCapture& c, WalFrameBuilder& wal) {
         (void)c.record(statement());
         return append(c, wal, wal.frame(1, 0, page(1)));
       },
       "WAL sync has no newly committed transaction"},
      {"only the header",
       [](WalCapture& c, WalFrameBuilder& wal) {
         (void)c.record(statement());
         return c.wal_write(0, wal.header());
       },
       std::nullopt},
      {"no recorded statement",
       [](WalCapture& c, WalFrameBuilder& wal) {
         return append(c, wal, frames(wal, {{1, 1}}, 1));
       },
       "write transaction has no recorded statement"},
      {"replay guard",
       [](WalCapture& c, WalFrameBuilder& wal) {
         (void)c.record(statement());
         c.set_replay_guard(true);
         return append(c, wal, frames(wal, {{1, 1}}, 1));
       },
       "replay prefix cannot publish"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto capture = attach();
    WalFrameBuilder wal;
    TDB_ASSERT_OK(capture->begin());
    TDB_ASSERT_OK(c.before_sync(*capture, wal));
    if (c.message) {
      TDB_ASSERT_ERROR(capture->wal_sync(), ErrorKind::ContractViolation, *c.message);
    } else {
      TDB_ASSERT_OK(capture->wal_sync());
    }
    EXPECT_FALSE(capture->transaction_signaled());
    EXPECT_EQ(capture->status().committed_frame_count, std::nullopt);
    TDB_ASSERT_OK(capture->end(false));
    EXPECT_EQ(capture->status().wal_length, 0u);
    EXPECT_TRUE(journal_->groups.empty());
    TDB_ASSERT_OK(capture->close());
  }
}

TEST_F(WalCaptureTest, AFailedAppendLeavesTheCapturedPositionAndTheLogToTheUndo) {
  auto capture = attach();
  WalFrameBuilder wal;
  TDB_ASSERT_OK(commit(*capture, wal, "t1", {{1, 1}}, 1));
  const Bytes before = ok(capture->wal_read(0, frame_offset(1)));
  // The branch already holds "t0" with other content.
  ASSERT_TRUE(on_branch([](LocalBranch& branch) {
    return branch.append_commit(CommitRequest{
        txn("t0"), CaptureProfile::Wal, test_local_branch::recipe("t0"), {{0, page(9)}}, 1});
  }));

  TDB_ASSERT_OK(capture->arm_transaction_id(txn("t0")));
  TDB_ASSERT_OK(capture->begin());
  TDB_ASSERT_OK(capture->record(statement()));
  TDB_ASSERT_OK(append(*capture, wal, frames(wal, {{1, 5}}, 1)));
  auto synced = capture->wal_sync();
  ASSERT_FALSE(synced.has_value());
  EXPECT_EQ(synced.error().kind(), ErrorKind::IdentityCollision);
  EXPECT_EQ(capture->status().committed_frame_count, 1u) << "still the first commit";
  EXPECT_EQ(capture->status().scanned_end, frame_offset(1));
  TDB_ASSERT_OK(capture->end(false));
  EXPECT_EQ(ok(capture->wal_read(0, frame_offset(2))), concat(before, Bytes(kFrame, 0)));
  EXPECT_EQ(capture->status().wal_length, frame_offset(1));
  EXPECT_EQ(ok(capture->pending_commits()).size(), 2u);
}

// The commit takes the recorded statements into its recipe; when the
// append fails they are the bracket's again, so the last one can still be
// taken back, and a commit that succeeds carries every one of them.
TEST_F(WalCaptureTest, AFailedAppendGivesTheRecordedStatementsBack) {
  auto capture = attach();
  WalFrameBuilder wal;
  ASSERT_TRUE(on_branch([](LocalBranch& branch) {
    return branch.append_commit(CommitRequest{
        txn("t0"), CaptureProfile::Wal, test_local_branch::recipe("t0"), {{0, page(9)}}, 1});
  }));
  const Statement first = statement("INSERT INTO t VALUES (1)");
  const Statement second = statement("INSERT INTO t VALUES (2)");
  const auto record_two = [&](std::string_view id) {
    TDB_ASSERT_OK(capture->arm_transaction_id(txn(id)));
    TDB_ASSERT_OK(capture->begin());
    TDB_ASSERT_OK(capture->record_checked_under(first, std::nullopt, {}));
    TDB_ASSERT_OK(capture->complete_statement(StatementOutcome::observed(test::stepped(0))));
    TDB_ASSERT_OK(capture->record_checked_under(second, std::nullopt, {}));
    TDB_ASSERT_OK(append(*capture, wal, frames(wal, {{1, 5}}, 1)));
  };

  record_two("t1");
  TDB_ASSERT_OK(capture->wal_sync());
  EXPECT_EQ(capture->status().recorded_statements, 2u);
  TDB_ASSERT_OK(capture->end(true));
  EXPECT_EQ(capture->status().recorded_statements, 0u);
  const std::vector<LocalCommit> commits = ok(capture->pending_commits());
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(commits[1].recipe().statements(), (std::vector<Statement>{first, second}));

  record_two("t0");
  auto synced = capture->wal_sync();
  ASSERT_FALSE(synced.has_value());
  EXPECT_EQ(synced.error().kind(), ErrorKind::IdentityCollision);
  EXPECT_EQ(capture->status().recorded_statements, 2u);
  TDB_ASSERT_ERROR(capture->unrecord_last(first), ErrorKind::ContractViolation,
                   "failed statement is not the latest recipe entry");
  TDB_ASSERT_OK(capture->unrecord_last(second));
  EXPECT_EQ(capture->status().recorded_statements, 1u);
  TDB_ASSERT_OK(capture->end(false));
  EXPECT_EQ(ok(capture->pending_commits()).size(), 2u);
}

TEST_F(WalCaptureTest, TheUndoPutsBackLengthBytesAndCapturedPositionSavingEachByteOnce) {
  auto capture = attach();
  WalFrameBuilder wal;
  TDB_ASSERT_OK(commit(*capture, wal, "t1", {{1, 1}}, 1));
  const WalCaptureStatus committed = capture->status();
  const Bytes before = ok(capture->wal_read(0, committed.wal_length));

  TDB_ASSERT_OK(capture->begin());
  TDB_ASSERT_OK(capture->record(statement()));
  // A new generation over the old one: the header, twice, then frames, then
  // a truncation below the bracket's starting length.
  WalFrameBuilder next(false, 7, 8);
  TDB_ASSERT_OK(capture->wal_write(0, next.header()));
  TDB_ASSERT_OK(capture->wal_write(0, next.header()));
  EXPECT_EQ(capture->status().undo_bytes, 32u);
  EXPECT_EQ(capture->status().committed_frame_count, std::nullopt)
      << "a write into captured frames drops the captured position";
  TDB_ASSERT_OK(capture->wal_write(32, frames(next, {{1, 2}, {2, 3}}, 2)));
  EXPECT_EQ(capture->status().undo_bytes, committed.wal_length);
  TDB_ASSERT_OK(capture->wal_truncate(100));
  EXPECT_EQ(capture->status().undo_bytes, committed.wal_length);
  TDB_ASSERT_OK(capture->end(false));

  EXPECT_EQ(ok(capture->wal_read(0, committed.wal_length)), before);
  const WalCaptureStatus restored = capture->status();
  EXPECT_EQ(restored.wal_length, committed.wal_length);
  EXPECT_EQ(restored.committed_frame_count, committed.committed_frame_count);
  EXPECT_EQ(restored.scanned_end, committed.scanned_end);
  EXPECT_EQ(restored.undo_bytes, 0u);
  // The log continues where the first commit left it.
  TDB_ASSERT_OK(commit(*capture, wal, "t2", {{2, 4}}, 2));
  EXPECT_EQ(capture->status().committed_frame_count, 2u);
}

// A cut to nothing hands the whole log to the undo instead of copying it;
// undone, the log is back byte for byte; standing, the next generation
// reuses the memory and reads only what it wrote.
class LogCutTest : public WalCaptureTest {
 protected:
  void cut_to_nothing(bool undone) {
    auto capture = attach();
    WalFrameBuilder wal;
    TDB_ASSERT_OK(commit(*capture, wal, "t1", {{1, 1}, {2, 2}}, 2));
    TDB_ASSERT_OK(commit(*capture, wal, "t2", {{2, 3}}, 2));
    const WalCaptureStatus committed = capture->status();
    const Bytes before = ok(capture->wal_read(0, committed.wal_length));

    TDB_ASSERT_OK(capture->begin_checkpoint());
    TDB_ASSERT_OK(capture->wal_truncate(0));
    EXPECT_EQ(capture->status().wal_length, 0u);
    EXPECT_EQ(capture->status().undo_bytes, committed.wal_length);
    TDB_ASSERT_OK(capture->wal_truncate(0));
    EXPECT_EQ(capture->status().undo_bytes, committed.wal_length) << "held once";
    TDB_ASSERT_OK(capture->end(!undone));

    const WalCaptureStatus after = capture->status();
    EXPECT_EQ(after.undo_bytes, 0u);
    if (undone) {
      EXPECT_EQ(ok(capture->wal_read(0, committed.wal_length)), before);
      EXPECT_EQ(after.wal_length, committed.wal_length);
      EXPECT_EQ(after.committed_frame_count, committed.committed_frame_count);
      EXPECT_EQ(after.scanned_end, committed.scanned_end);
      TDB_ASSERT_OK(commit(*capture, wal, "t3", {{1, 4}}, 2));
      EXPECT_EQ(capture->status().committed_frame_count, 4u);
    } else {
      EXPECT_EQ(after.wal_length, 0u);
      // A new generation, shorter than the old log: nothing of the old bytes
      // shows through past what it wrote.
      WalFrameBuilder next(false, 7, 8);
      TDB_ASSERT_OK(commit(*capture, next, "t3", {{1, 4}}, 2));
      const std::uint64_t length = capture->status().wal_length;
      EXPECT_EQ(length, frame_offset(1));
      EXPECT_EQ(ok(capture->wal_read(0, committed.wal_length)),
                concat(ok(capture->wal_read(0, length)), Bytes(committed.wal_length - length, 0)));
      EXPECT_EQ(capture->status().committed_frame_count, 1u);
    }
    TDB_ASSERT_OK(capture->close());
  }
};

TEST_F(LogCutTest, Undone) {
  cut_to_nothing(true);
}

TEST_F(LogCutTest, Standing) {
  cut_to_nothing(false);
}

// The log's memory outlives its generations: a checkpoint's cut, a rebase's
// reset and the last connection's detach empty the log but keep the memory
// mapped for the next generation; whatever ends a bracket, the log keeps no
// more than the bound past its contents.
TEST_F(WalCaptureTest, TheLogKeepsItsMemoryAcrossGenerationsWithinTheBound) {
  auto mapped = [&] {
    auto lock = database_->read();
    return std::pair{database_->state().wal.capacity(), database_->state().wal.data()};
  };
  auto capture = attach();
  WalFrameBuilder wal;
  TDB_ASSERT_OK(commit(*capture, wal, "t1", {{1, 1}}, 1));
  const auto [capacity, memory] = mapped();
  ASSERT_GT(capacity, 0u);

  TDB_ASSERT_OK(capture->begin_checkpoint());
  TDB_ASSERT_OK(capture->wal_truncate(0));
  TDB_ASSERT_OK(capture->end(true));
  EXPECT_EQ(mapped(), std::pair(capacity, memory)) << "after a checkpoint's cut";

  WalFrameBuilder second(false, 7, 8);
  TDB_ASSERT_OK(commit(*capture, second, "t2", {{1, 2}}, 1));
  ok(database_->reset_after_database_rebase(
      std::make_shared<const std::vector<Digest>>(test_local_branch::page_digests({5}))));
  EXPECT_EQ(capture->status().wal_length, 0u);
  EXPECT_EQ(mapped(), std::pair(capacity, memory)) << "after a rebase's reset";

  TDB_ASSERT_OK(capture->close());
  EXPECT_EQ(mapped(), std::pair(capacity, memory)) << "after the last detach";
  capture = attach();
  WalFrameBuilder third(false, 9, 10);
  TDB_ASSERT_OK(commit(*capture, third, "t3", {{1, 3}}, 1));
  EXPECT_EQ(mapped(), std::pair(capacity, memory)) << "a new attach writes into it";
  EXPECT_EQ(capture->status().committed_frame_count, 1u);

  // A transaction that grew the log far past the bound, rolled back (the
  // growth is zeros, never written, so it costs the test no memory).
  const std::uint64_t length = capture->status().wal_length;
  const std::uint64_t huge = WalDatabaseState::kRetainedLogBytes + (std::uint64_t{5} << 20);
  TDB_ASSERT_OK(capture->begin());
  TDB_ASSERT_OK(capture->wal_truncate(huge));
  EXPECT_GE(mapped().first, huge);
  TDB_ASSERT_OK(capture->end(false));
  EXPECT_EQ(capture->status().wal_length, length);
  EXPECT_EQ(mapped().first, WalDatabaseState::kRetainedLogBytes) << "given back past the bound";
  TDB_ASSERT_OK(commit(*capture, third, "t4", {{1, 4}}, 1));
  EXPECT_EQ(capture->status().committed_frame_count, 2u);
  TDB_ASSERT_OK(capture->close());
}

TEST_F(WalCaptureTest, TruncatingToTheCurrentLengthOnlyTakesMutationOwnership) {
  auto capture = attach();
  TDB_ASSERT_OK(capture->begin());
  TDB_ASSERT_OK(capture->wal_truncate(0));
  TDB_ASSERT_OK(capture->wal_delete());
  EXPECT_EQ(database_->mutation_owner(), capture->connection_identity());
  EXPECT_EQ(capture->status().transaction_id, std::nullopt);
  TDB_ASSERT_OK(capture->end(true));  // nothing was written
  EXPECT_EQ(database_->mutation_owner(), std::nullopt);
}

TEST_F(WalCaptureTest, ConnectionsShareTheLogAndTheViewAndTheLastDetachClearsThem) {
  auto first = attach();
  auto second = attach();
  EXPECT_EQ(first->connection_identity(), 1u);
  EXPECT_EQ(second->connection_identity(), 2u);
  WalFrameBuilder wal;
  TDB_ASSERT_OK(commit(*first, wal, "t1", {{1, 1}}, 1));
  EXPECT_EQ(second->status().committed_frame_count, 1u);
  EXPECT_EQ(ok(second->wal_read(32, 24)), ok(first->wal_read(32, 24)));

  // The second connection's open bracket is undone when it closes; the log
  // the first one committed stays.
  TDB_ASSERT_OK(second->begin());
  TDB_ASSERT_OK(second->record(statement()));
  TDB_ASSERT_OK(append(*second, wal, frames(wal, {{2, 2}}, 2)));
  EXPECT_EQ(first->status().wal_length, frame_offset(2));
  TDB_ASSERT_OK(second->close());
  EXPECT_EQ(first->status().wal_length, frame_offset(1));
  EXPECT_EQ(database_->mutation_owner(), std::nullopt);

  TDB_ASSERT_OK(first->close());
  {
    auto lock = database_->read();
    EXPECT_TRUE(database_->state().wal.empty());
    EXPECT_FALSE(database_->state().main_file.has_value());
    EXPECT_EQ(database_->state().bookmark, std::nullopt);
  }
  auto third = attach();
  EXPECT_EQ(third->connection_identity(), 3u);
  EXPECT_EQ(ok(third->main_file_size()), kPage) << "a fresh attach views the branch's image";
  EXPECT_EQ(ok(third->main_read(0, kPage)), page(1));
}

TEST_F(WalCaptureTest, ResetAfterADatabaseRebaseNeedsNoMutationOwnerAndInstallsTheNewImage) {
  auto capture = attach();
  WalFrameBuilder wal;
  TDB_ASSERT_OK(commit(*capture, wal, "t1", {{1, 1}}, 1));
  const FrozenManifest rebased =
      std::make_shared<const std::vector<Digest>>(test_local_branch::page_digests({5, 6}));
  TDB_ASSERT_OK(capture->begin());
  TDB_ASSERT_OK(capture->record(statement()));
  TDB_ASSERT_OK(append(*capture, wal, frames(wal, {{1, 2}}, 1)));
  TDB_ASSERT_ERROR(database_->reset_after_database_rebase(rebased), ErrorKind::InternalFailure,
                   "database rebase retained WAL mutation ownership");
  EXPECT_EQ(capture->status().wal_length, frame_offset(2));
  TDB_ASSERT_OK(capture->end(false));

  const std::optional<WalView> view = ok(database_->reset_after_database_rebase(rebased));
  EXPECT_EQ(view, (WalView{test_local_branch::page_digest(5), test_local_branch::page_digest(6)}));
  const WalCaptureStatus status = capture->status();
  EXPECT_EQ(status.wal_length, 0u);
  EXPECT_EQ(status.committed_frame_count, std::nullopt);
  EXPECT_EQ(ok(capture->main_file_size()), 2 * kPage);
}

TEST_F(WalCaptureTest, MutationOwnershipMakesASecondConnectionWaitForTheFirstBracket) {
  auto first = attach();
  auto second = attach();
  WalFrameBuilder wal;
  TDB_ASSERT_OK(first->arm_transaction_id(txn("first")));
  TDB_ASSERT_OK(first->begin());
  TDB_ASSERT_OK(first->record(statement()));
  TDB_ASSERT_OK(append(*first, wal, frames(wal, {{1, 1}}, 1)));
  // The second transaction's frames follow the first's, as SQLite writes
  // them once it holds the log.
  const Bytes second_frames = frames(wal, {{2, 2}}, 2);

  using Clock = std::chrono::steady_clock;
  std::atomic<bool> writing{false};
  Clock::time_point second_wrote;
  std::thread connection([&] {
    ASSERT_TRUE(second->arm_transaction_id(txn("second")));
    ASSERT_TRUE(second->begin());
    ASSERT_TRUE(second->record(statement()));
    writing = true;
    ASSERT_TRUE(second->wal_write(frame_offset(1), second_frames));
    second_wrote = Clock::now();
    ASSERT_TRUE(second->wal_sync());
    ASSERT_TRUE(second->end(true));
  });
  while (!writing) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  TDB_ASSERT_OK(first->wal_sync());
  const Clock::time_point first_ended = Clock::now();
  TDB_ASSERT_OK(first->end(true));
  connection.join();

  EXPECT_GE(second_wrote, first_ended);
  EXPECT_EQ(journal_->applied_group_ids(), (std::vector<std::string>{"txn:first", "txn:second"}));
  EXPECT_EQ(first->status().committed_frame_count, 2u);
}

}  // namespace
}  // namespace tessoradb::runtime::test_capture
