// The pause automatic sync asks of a commit while another writer publishes
// and the backlog is past its bound holds back only the committing thread:
// the commit is durable before it, and the database's other calls, the
// host's conflict resolution first of all, go on meanwhile. Held under the
// database's locks, the pause would keep out the very catch-up it makes
// room for.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "app/abi/abi_test_support.hpp"
#include "runtime/platform/wait_left_to_caller.hpp"
#include "support/scratch_directory.hpp"
#include "tessoradb/tessoradb.h"

namespace tessoradb::app::abi_test::paced_commit {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kConflictState = 7;

struct Answer {
  int rc = -1;
  std::string message;
};

Answer execute(std::uint64_t database, const std::string& sql) {
  TessoraDbExecuteResultV1 result;
  tessoradb_execute_result_init_v1(&result);
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  Answer answer;
  answer.rc = tessoradb_database_execute_v1(database, text_slice(sql), nullptr, &result,
                                            sizeof result, &error);
  answer.message = take_reported(error).message;
  return answer;
}

TessoraDbDatabaseStatusV1 status_of(std::uint64_t database) {
  TessoraDbDatabaseStatusV1 status;
  tessoradb_database_status_init_v1(&status);
  EXPECT_EQ(tessoradb_database_status_v1(database, &status, sizeof status, nullptr), 0);
  return status;
}

template <class Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::uint64_t open_over(const std::filesystem::path& path, std::uint64_t remote, bool manual) {
  TessoraDbOpenOptionsV1 options;
  tessoradb_open_options_init_v1(&options);
  if (manual) options.sync_policy.mode = TESSORADB_SYNC_MANUAL_V1;
  // Pulls only after its own commits: a timed pull of the other side's
  // publication before the next commit would let that commit publish
  // without the conflict the case needs.
  options.sync_policy.active_pull_interval_ms = 600'000;
  options.sync_policy.idle_pull_interval_ms = 600'000;
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  std::uint64_t database = 0;
  const std::string text = path.string();
  EXPECT_EQ(tessoradb_open_v1(text_slice(text), remote, &options, &database, &error), 0)
      << take_reported(error).message;
  return database;
}

Answer sync_manually(std::uint64_t database) {
  TessoraDbSyncResultV1 result;
  tessoradb_sync_result_init_v1(&result);
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  Answer answer;
  answer.rc = tessoradb_database_sync_v1(database, &result, sizeof result, &error);
  answer.message = take_reported(error).message;
  if (answer.rc == 0) tessoradb_sync_result_release_v1(&result);
  return answer;
}

Answer resolve(std::uint64_t database) {
  TessoraDbConflictResolutionV1 resolution;
  tessoradb_conflict_resolution_init_v1(&resolution);
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  Answer answer;
  answer.rc =
      tessoradb_database_resolve_conflict_v1(database, &resolution, sizeof resolution, &error);
  answer.message = take_reported(error).message;
  if (answer.rc == 0) tessoradb_conflict_resolution_release_v1(&resolution);
  return answer;
}

// Stands in for every pacing pause while installed: counts them, and once
// armed holds each until released.
class PauseGate : public HoldingGate {
 public:
  PauseGate() {
    current_ = this;
    runtime::platform::testing_hooks::commit_pause.store(&PauseGate::hold_pause);
  }
  ~PauseGate() {
    release();
    runtime::platform::testing_hooks::commit_pause.store(nullptr);
    current_ = nullptr;
  }
  PauseGate(const PauseGate&) = delete;
  PauseGate& operator=(const PauseGate&) = delete;

  int pauses() {
    const std::lock_guard lock(mutex_);
    return pauses_;
  }

 private:
  static void hold_pause(std::chrono::milliseconds) {
    PauseGate& gate = *current_;
    std::unique_lock lock(gate.mutex_);
    ++gate.pauses_;
    gate.hold(lock);
  }

  static inline PauseGate* current_ = nullptr;
  int pauses_ = 0;
};

// A database that lost a publication keeps committing until its commits are
// paced; then the commit of an explicit transaction is held in its pause
// while the host resolves the conflict. The resolution is answered during
// the pause, and the held commit, durable before it, is among what the
// resolution replayed.
TEST(PacedCommit, AConflictResolutionGoesOnWhileATransactionsCommitPauses) {
  test::ScratchDirectory dir;
  const std::uint64_t remote = directory_remote(dir.path() / "bucket");
  ASSERT_NE(remote, 0u);
  const std::uint64_t a = open_over(dir.path() / "a", remote, false);
  ASSERT_EQ(execute(a, "CREATE TABLE t(id INTEGER PRIMARY KEY, side TEXT)").rc, 0);
  ASSERT_TRUE(eventually([&] { return status_of(a).pending_commits == 0; }));
  const std::uint64_t b = open_over(dir.path() / "b", remote, true);
  ASSERT_EQ(sync_manually(b).rc, 0);
  ASSERT_EQ(execute(b, "INSERT INTO t(side) VALUES ('b')").rc, 0);
  const Answer published = sync_manually(b);
  ASSERT_EQ(published.rc, 0) << published.message;

  PauseGate gate;
  // A's next publication loses to B's; its commits after that are paced
  // once enough of them are unpublished.
  ASSERT_EQ(execute(a, "INSERT INTO t(side) VALUES ('a')").rc, 0);
  ASSERT_TRUE(eventually([&] { return status_of(a).sync_state == kConflictState; }));
  int commits = 1;
  while (gate.pauses() == 0 && commits < 2'000) {
    ASSERT_EQ(execute(a, "INSERT INTO t(side) VALUES ('a')").rc, 0);
    ++commits;
  }
  ASSERT_GT(gate.pauses(), 0) << "no commit of " << commits << " was paced";

  gate.arm();
  Answer committed;
  std::thread writer([&] {
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    std::uint64_t transaction = 0;
    committed.rc = tessoradb_database_transaction_begin_v1(a, TESSORADB_TRANSACTION_IMMEDIATE_V1,
                                                           &transaction, &error);
    if (committed.rc == 0) {
      TessoraDbExecuteResultV1 result;
      tessoradb_execute_result_init_v1(&result);
      const std::string insert = "INSERT INTO t(side) VALUES ('held')";
      committed.rc = tessoradb_transaction_execute_v1(transaction, text_slice(insert), nullptr,
                                                      &result, sizeof result, &error);
    }
    if (committed.rc == 0) committed.rc = tessoradb_transaction_commit_v1(transaction, &error);
    committed.message = take_reported(error).message;
    if (transaction != 0) (void)tessoradb_transaction_release_v1(transaction, nullptr);
  });
  ASSERT_TRUE(gate.wait_until_held());
  // The gate stays held until the resolution answers: one that waits for
  // the pause never does, and is caught by the hang guard. (Its replay of
  // the paced commits takes seconds under a sanitizer on a loaded machine,
  // so a shorter bound would tell nothing apart.)
  auto resolving = std::async(std::launch::async, [&] { return resolve(a); });
  const bool answered = resolving.wait_for(kHungAfter) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the resolution waited for a commit's pacing pause";
  gate.release();
  const Answer resolved = resolving.get();
  writer.join();
  EXPECT_EQ(committed.rc, 0) << committed.message;
  EXPECT_EQ(resolved.rc, 0) << resolved.message;

  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  std::uint64_t rows = 0;
  const std::string count = "SELECT count(*) FROM t WHERE side = 'held'";
  ASSERT_EQ(tessoradb_database_query_v1(a, text_slice(count), nullptr, &rows, &error), 0)
      << take_reported(error).message;
  TessoraDbValueV1 value;
  tessoradb_value_init_v1(&value);
  EXPECT_EQ(tessoradb_rows_value_v1(rows, 0, 0, &value, sizeof value, &error), 0);
  EXPECT_EQ(value.integer_value, 1);
  EXPECT_EQ(tessoradb_rows_release_v1(rows, &error), 0);

  for (const std::uint64_t database : {a, b}) {
    EXPECT_EQ(tessoradb_database_close_v1(database, nullptr), 0);
    EXPECT_EQ(tessoradb_database_release_v1(database, nullptr), 0);
  }
  close_remote(remote);
}

}  // namespace
}  // namespace tessoradb::app::abi_test::paced_commit
