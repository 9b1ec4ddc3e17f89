// A replay writes its commits and their completions without a flush each
// and flushes them in groups: a long replay costs a few flushes, not two
// per transaction, and a power cut at any point of it (the groups written
// but not yet flushed lost) leaves a branch whose next session finishes
// the replay with every transaction applied exactly once. In the WAL
// profile reads go on during the replay and see the image before the
// rebase until the switch.
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

  // After a crash: a fresh session over what the store kept, with any
  // replay left active run to its end.
  void reopen_after_crash() {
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
  reopen_after_crash();
  EXPECT_EQ(copies_of_each_row(kRows), 2);
  EXPECT_EQ(quarantines(*session_).size(), 1u);
}

TEST_P(GroupedReplayTest, ACrashAtAnyPointOfTheReplayAppliesEachTransactionOnce) {
  constexpr int kRows = 4;
  // Stops the store at each write or flush of its container the rebase
  // makes in turn, until a rebase runs to its end without meeting the
  // stop: as a process killed there (everything written kept), and as a
  // power cut there (everything not flushed lost).
  for (const bool power_lost : {false, true}) {
    for (std::size_t cut_at = 1;; ++cut_at) {
      SCOPED_TRACE((power_lost ? "power cut at container call " : "kill at container call ") +
                   std::to_string(cut_at));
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
            if (power_lost) disk->cut_power();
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
      reopen_after_crash();
      // Not begun: the rows as they were. Begun: each once more.
      const std::int64_t copies = copies_of_each_row(kRows);
      EXPECT_TRUE(copies == 1 || copies == 2) << "copies of each row: " << copies;
      EXPECT_LE(quarantines(*session_).size(), 1u);
      (void)session_->close();
      session_.reset();
    }
  }
}

TEST_P(GroupedReplayTest, ReadsPassTheReplayAndSeeTheImageBeforeTheRebaseUntilTheSwitch) {
  if (GetParam() != SqliteEngineProfile::WalExclusiveV1) {
    GTEST_SKIP() << "a rollback connection reads the branch's image itself: reads wait";
  }
  constexpr int kRows = 20;
  PreparedRebase prepared = stage_rows(kRows);
  SqliteSessionRuntime reader = connect_ok();
  // As a host's query runs: a read that may pass a synchronisation step.
  auto count_rows = [&] {
    return single_integer(ok(reader.execute_observed("SELECT count(*) FROM t", none())).first);
  };
  ASSERT_EQ(count_rows(), kRows);
  // Connections opened before the rebase with no call made yet: the first
  // call of each, during a held flush, sets its busy timeout and reads, as
  // a host's first query does.
  constexpr std::uint32_t kBusyTimeoutMs = 4321;
  std::vector<SqliteSessionRuntime> unused;
  for (int made = 0; made < 3; ++made) unused.push_back(connect_ok());
  std::size_t unused_taken = 0;

  // The flushes a connection's owner makes (the replay's own, of its
  // groups of commits) are held until the test lets them go; those the
  // database owner makes for the begin and the quarantine pass. The gate
  // outlives the test body, since the session's last flushes come later.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int held = 0;
    int released = 0;
    bool done = false;
  };
  const auto gate = std::make_shared<Gate>();
  faults_->before_every_call([gate](FaultOp op, const platform::Path& path) -> std::optional<int> {
    if (op != FaultOp::Sync || !on_container(path)) return std::nullopt;
    std::array<char, 16> name{};
    pthread_getname_np(pthread_self(), name.data(), name.size());
    if (std::string_view(name.data()) != "tdb-conn-owner") return std::nullopt;
    std::unique_lock lock(gate->mutex);
    const int mine = ++gate->held;
    gate->changed.notify_all();
    gate->changed.wait(lock, [&] { return gate->released >= mine; });
    return std::nullopt;
  });
  // Whatever ends the test lets every flush go, so the apply can finish.
  struct ReleaseAll {
    std::shared_ptr<Gate> gate;
    ~ReleaseAll() {
      const std::lock_guard lock(gate->mutex);
      gate->released = 1 << 30;
      gate->changed.notify_all();
    }
  };
  auto applying = std::async(std::launch::async, [&] {
    Result<RebaseResult> applied = SessionRebaseApplyPort(session_).apply_rebase(prepared);
    const std::lock_guard lock(gate->mutex);
    gate->done = true;
    gate->changed.notify_all();
    return applied;
  });
  const ReleaseAll release_all{gate};

  struct OpenedDuringReplay {
    SqliteSessionRuntime connection;
    std::int64_t rows = 0;
  };
  std::vector<SqliteSessionRuntime> opened_during;
  int reads_while_held = 0;
  for (;;) {
    std::unique_lock lock(gate->mutex);
    ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(30),
                                       [&] { return gate->held > gate->released || gate->done; }));
    if (gate->held == gate->released) break;
    lock.unlock();
    auto read = std::async(std::launch::async, count_rows);
    // A host's query first asks whether its statement only reads: a text
    // this connection has not judged before is judged past the step too.
    const std::string fresh = "SELECT x FROM t WHERE x = " + std::to_string(reads_while_held);
    auto judged = std::async(std::launch::async,
                             [&reader, fresh] { return reader.statement_readonly(fresh); });
    SqliteSessionRuntime* first_call_on =
        unused_taken < unused.size() ? &unused[unused_taken++] : nullptr;
    auto first_call = std::async(std::launch::async, [first_call_on]() -> Result<std::int64_t> {
      if (first_call_on == nullptr) return std::int64_t{kRows};
      if (auto set = first_call_on->initialize_busy_timeout(kBusyTimeoutMs); !set) {
        return std::unexpected(std::move(set.error()));
      }
      auto rows = first_call_on->execute_observed("SELECT count(*) FROM t", SqliteBindings());
      if (!rows) return std::unexpected(std::move(rows.error()));
      return single_integer(rows->first);
    });
    // A connection opened now: registering it and its first read.
    auto opened = std::async(std::launch::async, [this]() -> Result<OpenedDuringReplay> {
      auto connection = connect_with_owned_busy_timeout(*session_, ConnectRequest{});
      if (!connection) return std::unexpected(std::move(connection.error()));
      auto rows = connection->execute_observed("SELECT count(*) FROM t", SqliteBindings());
      if (!rows) return std::unexpected(std::move(rows.error()));
      return OpenedDuringReplay{std::move(*connection), single_integer(rows->first)};
    });
    const bool answered = read.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    const bool judged_in_time =
        judged.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    const bool first_call_in_time =
        first_call.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    const bool opened_in_time =
        opened.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    lock.lock();
    const int flush = ++gate->released;
    // A read still waiting may wait for the replay: let it all go.
    if (!answered || !judged_in_time || !first_call_in_time || !opened_in_time) {
      gate->released = 1 << 30;
    }
    gate->changed.notify_all();
    lock.unlock();
    ASSERT_TRUE(answered) << "a read waited for held flush " << flush;
    ASSERT_TRUE(judged_in_time) << "a read-only verdict waited for held flush " << flush;
    ASSERT_TRUE(first_call_in_time)
        << "a fresh connection's first call waited for held flush " << flush;
    ASSERT_TRUE(opened_in_time) << "opening a connection waited for held flush " << flush;
    Result<OpenedDuringReplay> opened_now = opened.get();
    ASSERT_TRUE(opened_now.has_value()) << opened_now.error().debug_string();
    EXPECT_EQ(opened_now->rows, kRows) << "a connection opened during held flush " << flush;
    opened_during.push_back(std::move(opened_now->connection));
    const Result<std::int64_t> first_rows = first_call.get();
    ASSERT_TRUE(first_rows.has_value()) << first_rows.error().debug_string();
    EXPECT_EQ(*first_rows, kRows) << "a fresh connection's first read during held flush " << flush;
    EXPECT_EQ(read.get(), kRows) << "a read during held flush " << flush;
    const Result<bool> verdict = judged.get();
    ASSERT_TRUE(verdict.has_value()) << verdict.error().debug_string();
    EXPECT_TRUE(*verdict) << "the verdict during held flush " << flush;
    ++reads_while_held;
  }
  const Result<RebaseResult> applied = applying.get();
  ASSERT_TRUE(applied.has_value()) << applied.error().debug_string();
  EXPECT_GE(reads_while_held, 1);
  EXPECT_EQ(count_rows(), 2 * kRows) << "after the switch";
  // Those opened during the replay were brought over by the switch too.
  for (const SqliteSessionRuntime& connection : opened_during) {
    EXPECT_EQ(single_integer(ok(connection.execute("SELECT count(*) FROM t", none()))), 2 * kRows);
  }
  // The switch reopened each connection: the timeout set during the replay
  // is the one in force, and a different one is still refused.
  for (std::size_t at = 0; at < unused_taken; ++at) {
    EXPECT_EQ(single_integer(ok(unused[at].execute("PRAGMA busy_timeout", none()))),
              kBusyTimeoutMs);
    EXPECT_FALSE(unused[at].initialize_busy_timeout(kBusyTimeoutMs + 1).has_value());
  }
}

TEST_P(GroupedReplayTest, TheSwitchClosesTheConnectionsWithoutAFlush) {
  if (GetParam() != SqliteEngineProfile::WalExclusiveV1) {
    GTEST_SKIP() << "a rollback connection keeps no log of its own to close";
  }
  constexpr int kRows = 20;
  open_on_disk();
  // Left open through the rebase, so that its log still holds the rows when
  // the switch closes it: SQLite's closing checkpoint would move each page
  // into the main file, and the branch kept each for the view durably.
  SqliteSessionRuntime writer = connect_ok();
  (void)ok(writer.execute("CREATE TABLE t(x)", none()));
  for (int row = 1; row <= kRows; ++row) {
    (void)ok(writer.execute("INSERT INTO t VALUES (" + std::to_string(row) + ")", none()));
  }
  PreparedRebase prepared =
      stage_conflict_onto_current_pages(session_, test_local_branch::revision('w')).prepared;
  // A page version the new base does not hold, so the branch would have to
  // store it again for a checkpoint into the image it is about to drop.
  (void)ok(writer.execute("INSERT INTO t VALUES (" + std::to_string(kRows + 1) + ")", none()));

  // Which thread made each flush of the container while the rebase ran.
  auto flushers = std::make_shared<std::vector<std::string>>();
  auto flushers_mutex = std::make_shared<std::mutex>();
  faults_->before_every_call([flushers, flushers_mutex](FaultOp op, const platform::Path& path)
                                 -> std::optional<int> {
    if (op != FaultOp::Sync || !on_container(path)) return std::nullopt;
    std::array<char, 16> name{};
    pthread_getname_np(pthread_self(), name.data(), name.size());
    const std::lock_guard lock(*flushers_mutex);
    flushers->emplace_back(name.data());
    return std::nullopt;
  });
  const Result<RebaseResult> applied = SessionRebaseApplyPort(session_).apply_rebase(prepared);
  faults_->clear();
  ASSERT_TRUE(applied.has_value()) << applied.error().debug_string();

  // The replay's groups are flushed on the connection's owner, the last of
  // them before the switch; the session's reads wait for whatever the
  // switch does, so nothing after that flush may wait for the disk.
  const std::lock_guard lock(*flushers_mutex);
  std::size_t replay_end = 0;
  for (std::size_t at = 0; at < flushers->size(); ++at) {
    if ((*flushers)[at] == "tdb-conn-owner") replay_end = at + 1;
  }
  ASSERT_GT(replay_end, 0u) << "the replay made no flush of its own";
  EXPECT_EQ(flushers->size(), replay_end) << "flushes after the replay's last, the first by "
                                          << (*flushers)[std::min(replay_end, flushers->size() - 1)];
  EXPECT_EQ(single_integer(ok(writer.execute("SELECT count(*) FROM t", none()))), 2 * kRows + 1);
}

INSTANTIATE_TEST_SUITE_P(Profiles, GroupedReplayTest, kBothProfiles, profile_name);

}  // namespace
}  // namespace tessoradb::runtime::test_sqlite_session
