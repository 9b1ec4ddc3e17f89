// A replay writes its commits and their completions without a flush each
// and flushes them in groups: a long replay costs a few flushes, not two
// per transaction, and a power cut at any point of it (the groups written
// but not yet flushed lost) leaves a branch whose next session finishes
// the replay with every transaction applied exactly once.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "runtime/session/rebase_session_fixture.hpp"
#include "runtime/session/replay_resumption.hpp"
#include "runtime/session/session_rebase_apply.hpp"
#include "runtime/session/sqlite_session_fixture.hpp"
#include "runtime/storage/filesystem_local_store/filesystem_local_storage.hpp"
#include "runtime/storage/local_codec.hpp"
#include "support/fault_injecting_file_system.hpp"
#include "support/power_cut_file_system.hpp"

namespace tessoradb::runtime::test_sqlite_session {
namespace {

using test::FaultInjectingFileSystem;
using test::FaultOp;
using test::PowerCutFileSystem;

constexpr std::uint64_t kNoCompaction = std::uint64_t{1} << 62;
const platform::Path kStoreRoot = "/local";

bool on_container(const platform::Path& path) {
  return path.native().ends_with(local_codec::kContainerFileName);
}

// A session whose store lives on a file system that can lose power.
class GroupedReplayTest : public SqliteSessionTest,
                          public ::testing::WithParamInterface<SqliteEngineProfile> {
 protected:
  void open_on_disk() {
    auto store = FilesystemLocalStorage::open_with_threshold(faults_, kStoreRoot, kNoCompaction);
    if (!store) throw std::runtime_error(store.error().debug_string());
    DirectoryStoreOpener opener{kStoreRoot, test_local_branch::options(4096, GetParam())};
    opener.host_store = std::move(*store);
    auto session = SqliteSession::open(std::move(opener), database(), GetParam());
    if (!session) throw std::runtime_error(session.error().debug_string());
    session_ = std::move(*session);
  }

  // A table and `rows` one-row commits, then a conflict staged onto a
  // remote holding the same pages: the replay sets the table's creation
  // aside and inserts every row a second time.
  PreparedRebase stage_rows(int rows) {
    open_on_disk();
    {
      SqliteSessionRuntime connection = connect_ok();
      (void)ok(connection.execute("CREATE TABLE t(x)", none()));
      for (int row = 1; row <= rows; ++row) {
        (void)ok(connection.execute("INSERT INTO t VALUES (" + std::to_string(row) + ")", none()));
      }
    }
    return stage_conflict_onto_current_pages(session_, test_local_branch::revision('w')).prepared;
  }

  // After a power cut: a fresh session over what was durable, with any
  // replay left active run to its end.
  void reopen_after_power_cut() {
    (void)session_->close();
    session_.reset();
    faults_->clear();
    open_on_disk();
    if (replaying(*session_)) {
      const Result<void> resumed = replay_resumption::resume_active_replay(*session_, {});
      ASSERT_TRUE(resumed.has_value()) << resumed.error().debug_string();
    }
    EXPECT_FALSE(replaying(*session_));
  }

  // How many times each row is present: every row the same number of
  // times, or 0 when the rows disagree.
  std::int64_t copies_of_each_row(int rows) {
    SqliteSessionRuntime reader = connect_ok();
    const std::int64_t distinct =
        single_integer(ok(reader.execute("SELECT count(DISTINCT x) FROM t", none())));
    const std::int64_t uneven = single_integer(ok(reader.execute(
        "SELECT count(*) FROM (SELECT count(*) AS c FROM t GROUP BY x) "
        "WHERE c <> (SELECT count(*) FROM t WHERE x = 1)",
        none())));
    if (distinct != rows || uneven != 0) return 0;
    return single_integer(ok(reader.execute("SELECT count(*) FROM t WHERE x = 1", none())));
  }

  std::shared_ptr<PowerCutFileSystem> disk_ = std::make_shared<PowerCutFileSystem>();
  std::shared_ptr<FaultInjectingFileSystem> faults_ =
      std::make_shared<FaultInjectingFileSystem>(disk_);
};

TEST_P(GroupedReplayTest, AReplayFlushesOncePerGroupAndAnswersOnlyOnceDurable) {
  constexpr int kRows = 40;
  PreparedRebase prepared = stage_rows(kRows);
  const std::size_t syncs_before =
      faults_->calls(FaultOp::Sync, std::string(local_codec::kContainerFileName));
  const RebaseResult result = ok(SessionRebaseApplyPort(session_).apply_rebase(prepared));
  const std::size_t syncs =
      faults_->calls(FaultOp::Sync, std::string(local_codec::kContainerFileName)) - syncs_before;
  // The rows, and in the WAL profile the commit the first attach made.
  const bool wal = GetParam() == SqliteEngineProfile::WalExclusiveV1;
  EXPECT_EQ(result.replayed.size(), static_cast<std::size_t>(kRows) + (wal ? 1 : 0));
  EXPECT_EQ(result.quarantined.size(), 1u);
  if (wal) {
    // The begin, the quarantine, and the replayed transactions' one group;
    // a flush per replayed transaction would be 40 or more.
    EXPECT_LE(syncs, 5u);
  }

  // The answer came once everything was durable: a power cut now loses
  // nothing of the replay.
  disk_->cut_power();
  reopen_after_power_cut();
  EXPECT_EQ(copies_of_each_row(kRows), 2);
  EXPECT_EQ(quarantines(*session_).size(), 1u);
}

TEST_P(GroupedReplayTest, APowerCutAtAnyPointOfTheReplayAppliesEachTransactionOnce) {
  constexpr int kRows = 4;
  // Cuts the power at each write or flush of the store's container the
  // rebase makes in turn, until a rebase runs to its end without meeting
  // the cut.
  for (std::size_t cut_at = 1;; ++cut_at) {
    SCOPED_TRACE("power cut at container call " + std::to_string(cut_at));
    disk_ = std::make_shared<PowerCutFileSystem>();
    faults_ = std::make_shared<FaultInjectingFileSystem>(disk_);
    PreparedRebase prepared = stage_rows(kRows);

    std::size_t calls = 0;
    bool cut = false;
    faults_->before_every_call(
        [&, disk = disk_](FaultOp op, const platform::Path& path) -> std::optional<int> {
          // Only writes and flushes move what a power cut keeps; the reads
          // of the branch's background check are left alone.
          const bool durable_step = op == FaultOp::Write || op == FaultOp::Sync;
          if (cut || !durable_step || !on_container(path) || ++calls < cut_at) {
            return std::nullopt;
          }
          cut = true;
          disk->cut_power();
          return EIO;
        });
    const Result<RebaseResult> applied = SessionRebaseApplyPort(session_).apply_rebase(prepared);
    if (!cut) {
      ASSERT_TRUE(applied.has_value()) << applied.error().debug_string();
      faults_->clear();
      EXPECT_EQ(copies_of_each_row(kRows), 2);
      EXPECT_GT(cut_at, 2u) << "the rebase made container calls";
      (void)session_->close();
      session_.reset();
      break;
    }
    EXPECT_FALSE(applied.has_value());
    reopen_after_power_cut();
    // Not begun: the rows as they were. Begun: each once more.
    const std::int64_t copies = copies_of_each_row(kRows);
    EXPECT_TRUE(copies == 1 || copies == 2) << "copies of each row: " << copies;
    EXPECT_LE(quarantines(*session_).size(), 1u);
    (void)session_->close();
    session_.reset();
  }
}

INSTANTIATE_TEST_SUITE_P(Profiles, GroupedReplayTest, kBothProfiles, profile_name);

}  // namespace
}  // namespace tessoradb::runtime::test_sqlite_session
