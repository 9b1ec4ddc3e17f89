// Application transactions whose end statement cannot settle them: a COMMIT
// that SQLite refuses while it stays inside the transaction, and a release
// whose rollback cannot run, which leaves the owner to roll back first.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "app/abi/abi_test_support.hpp"
#include "app/abi/owner_entries.hpp"
#include "interface/sessions.hpp"
#include "support/scratch_directory.hpp"
#include "tessoradb/tessoradb.h"

namespace tessoradb::app::abi_test {
namespace transaction_exports_test {
namespace {

struct Reported {
  int rc = -1;
  ReportedError error;
  std::uint64_t changes = 0;
};

Reported run_execute(std::uint64_t owner, std::string_view sql, bool transaction = false) {
  TessoraDbExecuteResultV1 result{};
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  Reported reported;
  reported.rc = transaction ? tessoradb_transaction_execute_v1(owner, text_slice(sql), nullptr,
                                                               &result, sizeof result, &error)
                            : tessoradb_connection_execute_v1(owner, text_slice(sql), nullptr,
                                                              &result, sizeof result, &error);
  reported.error = take_reported(error);
  reported.changes = result.changes;
  return reported;
}

template <class Call>
Reported run_call(Call call) {
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  Reported reported;
  reported.rc = call(&error);
  reported.error = take_reported(error);
  return reported;
}

class ApplicationTransactionEnds : public ::testing::Test {
 protected:
  void SetUp() override {
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    const std::string path = (dir_.path() / "db").string();
    ASSERT_EQ(tessoradb_open_v1(text_slice(path), 0, nullptr, &database_, &error), 0)
        << take_reported(error).message;
    TessoraDbConnectionOptionsV1 options;
    tessoradb_connection_options_init_v1(&options);
    // A busy session is refused at once rather than after a wait.
    options.timeout_ms = 0;
    ASSERT_EQ(tessoradb_database_connect_v1(database_, &options, &connection_, &error), 0)
        << take_reported(error).message;
  }

  void TearDown() override {
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    EXPECT_EQ(tessoradb_connection_close_v1(connection_, &error), 0);
    EXPECT_EQ(tessoradb_connection_release_v1(connection_, &error), 0);
    EXPECT_EQ(tessoradb_database_close_v1(database_, &error), 0) << take_reported(error).message;
    EXPECT_EQ(tessoradb_database_release_v1(database_, &error), 0);
    tessoradb_error_release_v1(&error);
  }

  std::uint64_t begin() {
    std::uint64_t transaction = 0;
    const auto begun = run_call([&](TessoraDbErrorV1* e) {
      return tessoradb_connection_transaction_begin_v1(connection_, 1, &transaction, e);
    });
    EXPECT_EQ(begun.rc, 0) << begun.error.message;
    return transaction;
  }

  static Reported state(std::uint64_t transaction, std::uint32_t& inside) {
    return run_call(
        [&](TessoraDbErrorV1* e) { return tessoradb_transaction_state_v1(transaction, &inside, e); });
  }

  test::ScratchDirectory dir_;
  std::uint64_t database_ = 0;
  std::uint64_t connection_ = 0;
};

// A deferred foreign key is checked by COMMIT, which SQLite then refuses
// without leaving the transaction: the handle stays open, the owner stays
// busy with it, and once the row is mended a second commit succeeds.
TEST_F(ApplicationTransactionEnds, ACommitRefusedInsideTheTransactionLeavesItOpenToCommitAgain) {
  for (const char* sql :
       {"PRAGMA foreign_keys=ON", "CREATE TABLE parent(id INTEGER PRIMARY KEY)",
        "CREATE TABLE child(p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)"}) {
    const auto ran = run_execute(connection_, sql);
    ASSERT_EQ(ran.rc, 0) << sql << ": " << ran.error.message;
  }
  const std::uint64_t transaction = begin();
  ASSERT_EQ(run_execute(transaction, "INSERT INTO child VALUES (5)", true).rc, 0);

  const auto refused = run_call(
      [&](TessoraDbErrorV1* e) { return tessoradb_transaction_commit_v1(transaction, e); });
  EXPECT_EQ(refused.rc, 1);
  EXPECT_NE(refused.error.message.find("FOREIGN KEY constraint failed"), std::string::npos)
      << refused.error.message;
  std::uint32_t inside = 9;
  ASSERT_EQ(state(transaction, inside).rc, 0);
  EXPECT_EQ(inside, 1u);
  const auto busy = run_execute(connection_, "INSERT INTO parent VALUES (7)");
  EXPECT_EQ(busy.error.message, "connection has an active transaction");

  ASSERT_EQ(run_execute(transaction, "INSERT INTO parent VALUES (5)", true).rc, 0);
  const auto committed = run_call(
      [&](TessoraDbErrorV1* e) { return tessoradb_transaction_commit_v1(transaction, e); });
  EXPECT_EQ(committed.rc, 0) << committed.error.message;
  ASSERT_EQ(state(transaction, inside).rc, 0);
  EXPECT_EQ(inside, 0u);
  // Both rows are durable and the owner is free again.
  EXPECT_EQ(run_execute(connection_, "DELETE FROM child WHERE p = 5").changes, 1u);
  EXPECT_EQ(run_call([&](TessoraDbErrorV1* e) {
              return tessoradb_transaction_release_v1(transaction, e);
            }).rc,
            0);
}

// SQLite is asked whether it still holds the transaction only after a step
// that failed: a failure that leaves it inside (a plain constraint) keeps the
// steps before and after in one transaction, one that ends it (a trigger's
// RAISE(ROLLBACK)) ends the handle, and the next step is refused.
TEST_F(ApplicationTransactionEnds, AFailedStepEndsTheTransactionOnlyWhenSQLiteLeftIt) {
  for (const char* sql :
       {"CREATE TABLE t(id INTEGER PRIMARY KEY)",
        "CREATE TRIGGER stop BEFORE INSERT ON t WHEN NEW.id = 99 "
        "BEGIN SELECT RAISE(ROLLBACK, 'stopped'); END"}) {
    const auto ran = run_execute(connection_, sql);
    ASSERT_EQ(ran.rc, 0) << sql << ": " << ran.error.message;
  }
  const struct {
    const char* sql;
    bool succeeds;
    std::uint32_t inside_after;
  } steps[] = {
      {"INSERT INTO t VALUES (1)", true, 1},
      {"INSERT INTO t VALUES (1)", false, 1},
      {"INSERT INTO t VALUES (2)", true, 1},
  };
  std::uint64_t transaction = begin();
  for (const auto& step : steps) {
    const auto ran = run_execute(transaction, step.sql, true);
    EXPECT_EQ(ran.rc == 0, step.succeeds) << step.sql << ": " << ran.error.message;
    std::uint32_t inside = 9;
    ASSERT_EQ(state(transaction, inside).rc, 0);
    EXPECT_EQ(inside, step.inside_after) << step.sql;
  }
  ASSERT_EQ(run_call([&](TessoraDbErrorV1* e) {
              return tessoradb_transaction_commit_v1(transaction, e);
            }).rc,
            0);
  ASSERT_EQ(run_call([&](TessoraDbErrorV1* e) {
              return tessoradb_transaction_release_v1(transaction, e);
            }).rc,
            0);
  EXPECT_EQ(run_execute(connection_, "DELETE FROM t WHERE id IN (1, 2)").changes, 2u);

  // Without asking the state in between: the failed step itself finds the
  // transaction ended, the step after is refused, and nothing of it is kept.
  transaction = begin();
  ASSERT_EQ(run_execute(transaction, "INSERT INTO t VALUES (3)", true).rc, 0);
  EXPECT_NE(run_execute(transaction, "INSERT INTO t VALUES (99)", true).rc, 0);
  const auto refused = run_execute(transaction, "INSERT INTO t VALUES (4)", true);
  EXPECT_NE(refused.rc, 0);
  EXPECT_EQ(refused.error.message, "transaction is already finished or released");
  ASSERT_EQ(run_call([&](TessoraDbErrorV1* e) {
              return tessoradb_transaction_release_v1(transaction, e);
            }).rc,
            0);
  EXPECT_EQ(run_execute(connection_, "DELETE FROM t").changes, 0u);
}

// Another thread holds the session while the transaction is released: the
// rollback cannot run, the release reports that, and the handle goes all the
// same. The owner is marked unsettled, so its next call rolls SQLite's
// leftover transaction back before it runs: the row written in the
// released transaction never becomes visible.
TEST_F(ApplicationTransactionEnds, AReleaseWhoseRollbackFailsLeavesTheOwnerToRollBackFirst) {
  ASSERT_EQ(run_execute(connection_, "CREATE TABLE t(x)").rc, 0);
  const std::uint64_t transaction = begin();
  ASSERT_EQ(run_execute(transaction, "INSERT INTO t VALUES (1)", true).rc, 0);

  const std::uint64_t session = abi::connection_registry().lookup(connection_).value()->hook_session;
  std::mutex mutex;
  std::condition_variable changed;
  bool leased = false;
  bool done = false;
  std::thread holder([&] {
    auto lease = interface::lease_session(session);
    ASSERT_TRUE(lease.has_value()) << lease.error().debug_string();
    std::unique_lock lock(mutex);
    leased = true;
    changed.notify_all();
    changed.wait(lock, [&] { return done; });
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return leased; });
  }
  const auto released = run_call(
      [&](TessoraDbErrorV1* e) { return tessoradb_transaction_release_v1(transaction, e); });
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  changed.notify_all();
  holder.join();

  EXPECT_EQ(released.rc, 1);
  EXPECT_EQ(released.error.message, "session handle has an active local operation");
  std::uint32_t inside = 9;
  EXPECT_EQ(state(transaction, inside).error.message, "transaction handle is invalid or released");

  const auto next = run_execute(connection_, "INSERT INTO t VALUES (2)");
  ASSERT_EQ(next.rc, 0) << next.error.message;
  EXPECT_EQ(run_execute(connection_, "DELETE FROM t").changes, 1u) << "only the row written after";
  // A new transaction begins on the settled owner.
  const std::uint64_t again = begin();
  EXPECT_EQ(run_call([&](TessoraDbErrorV1* e) { return tessoradb_transaction_commit_v1(again, e); })
                .rc,
            0);
  EXPECT_EQ(
      run_call([&](TessoraDbErrorV1* e) { return tessoradb_transaction_release_v1(again, e); }).rc,
      0);
}

}  // namespace
}  // namespace transaction_exports_test
}  // namespace tessoradb::app::abi_test
