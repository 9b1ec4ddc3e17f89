// Asynchronous sync operations through their exports: sessions over their
// own directories writing through their SQL exports, one bucket directory,
// each step called the way a host calls it, from more than one thread where
// the steps may overlap.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "interface/exchange_handles.hpp"
#include "interface/lib/export_call_support.hpp"
#include "interface/sessions.hpp"
#include "interface/sync_operations.hpp"
#include "interface/sync_registries.hpp"
#include "support/scratch_directory.hpp"
#include "support/session_root.hpp"
#include "tessoradb/tessoradb_runtime.h"

namespace tessoradb::interface {
namespace sync_operation_exports_test {

using export_calls::Error;
using export_calls::take_rows;
using export_calls::view;

// All ones asks for no particular count: the operation takes everything pending, or the frozen
// prefix if an earlier operation left one.
constexpr std::uint64_t kAll = ~std::uint64_t{0};

// The record comes uninitialised and is filled by the init export. Tests use it both as the output
// passed to a call and as the measure of an outcome in which nothing happened.
TessoraDbRuntimeSyncOutcomeV1 empty_outcome() {
  TessoraDbRuntimeSyncOutcomeV1 record;
  tessoradb_runtime_sync_outcome_init_v1(&record);
  return record;
}

// The comparison covers the whole record, tokens included. Two equal records therefore name the
// same outcome, not just a similar one.
bool same_bytes(const TessoraDbRuntimeSyncOutcomeV1& a, const TessoraDbRuntimeSyncOutcomeV1& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// What poll reports, without the size field. The state goes from 1, awaiting the exchange, to 2,
// exchanged, and 3, completed. The two tokens are 0 as long as there is nothing for them to name.
struct Status {
  std::uint32_t state = 0;
  std::uint32_t has_prepared = 0;
  std::uint64_t prepared = 0;
  std::uint64_t outcome = 0;
  bool operator==(const Status&) const = default;
};

// GoogleTest finds this operator through the namespace of Status and uses it to print both sides
// of a failed comparison.
std::ostream& operator<<(std::ostream& out, const Status& status) {
  return out << "{" << status.state << ", " << status.has_prepared << ", " << status.prepared
             << ", " << status.outcome << "}";
}

// The sessions of a test have separate directories but share one exchange over one bucket, which
// is how one can lose to another. An operation goes through start, exchange, complete and release,
// with poll allowed in between. The helpers expect success; failure is for the calls that should
// be refused.
class SyncOperationExports : public ::testing::Test {
 protected:
  void SetUp() override {
    // The bucket directory is made before the exchange is opened on it.
    std::filesystem::create_directories(scratch_ / "bucket");
    exchange_ = open_exchange();
  }
  void TearDown() override {
    // The hook is cleared first, since closing the sessions must not run into it, and a test that
    // ended early may have left it set.
    testing_hooks::set_after_operation_completed(nullptr);
    for (auto session : sessions_) {
      // The results are ignored because some tests have already closed or released their session.
      // The exchange is closed by TearDown alone, so its two calls are checked.
      static_cast<void>(close_session(session));
      static_cast<void>(release_session(session));
    }
    EXPECT_EQ(tessoradb_runtime_exchange_close_v1(exchange_, nullptr), 0);
    EXPECT_EQ(tessoradb_runtime_exchange_release_v1(exchange_, nullptr), 0);
  }

  std::uint64_t open_exchange() {
    TessoraDbRuntimeExchangeOptionsV1 options;
    tessoradb_runtime_exchange_options_init_v1(&options);
    // The view below only points at this string, which therefore has to stay alive until the call
    // returns.
    const std::string root = (scratch_ / "bucket").string();
    auto bytes = view(root);
    std::uint64_t handle = 0;
    EXPECT_EQ(tessoradb_runtime_exchange_open_filesystem_v1(&options, &bytes, &handle, nullptr), 0);
    return handle;
  }

  std::uint64_t open_session(const std::string& name) {
    const test::SessionRoot root(scratch_.path(), name, name);
    std::uint64_t session = 0;
    Error error;
    EXPECT_EQ(tessoradb_runtime_session_open_v1(&root.record, &session, &error.record), 0)
        << error.message();
    // The handle is remembered so that TearDown can close it, even if the test stops halfway.
    sessions_.push_back(session);
    return session;
  }

  // A fatal assertion in here returns from this helper only. The test goes on, with the failure
  // already recorded.
  static void execute(std::uint64_t session, const std::string& sql) {
    auto text = view(sql);
    TessoraDbRuntimeBytesV1 none{nullptr, 0};
    TessoraDbRuntimeBufferV1 rows{};
    Error error;
    ASSERT_EQ(tessoradb_runtime_session_execute_v1(session, &text, &none, &rows, &error.record), 0)
        << sql << ": " << error.message();
    take_rows(rows);
  }

  static std::uint64_t start(std::uint64_t session, std::uint64_t count = kAll) {
    // The 99 is a marker: it would still be there if the call had written nothing. A refused start
    // overwrites it with 0, as the prefix test shows.
    std::uint64_t operation = 99;
    Error error;
    EXPECT_EQ(tessoradb_runtime_session_start_sync_v1(session, count, &operation, &error.record), 0)
        << error.message();
    return operation;
  }

  static Status poll(std::uint64_t operation) {
    TessoraDbRuntimeSyncOperationStatusV1 status;
    Error error;
    EXPECT_EQ(
        tessoradb_runtime_sync_operation_poll_v1(operation, &status, sizeof status, &error.record),
        0)
        << error.message();
    EXPECT_EQ(status.size, 32u);
    return {status.state, status.has_prepared, status.prepared, status.outcome};
  }

  // Losing to another publication is not an error of the call. It returns 0 with kind 2 in the
  // record, so a test that cares has to look at the kind.
  TessoraDbRuntimeSyncOutcomeV1 exchange(std::uint64_t operation) const {
    auto record = empty_outcome();
    Error error;
    EXPECT_EQ(tessoradb_runtime_sync_operation_exchange_v1(operation, exchange_, &record,
                                                           sizeof record, &error.record),
              0)
        << error.message();
    return record;
  }

  // Completing is repeatable. A second call on a completed operation applies nothing new and
  // returns the same record, which several tests rely on.
  static TessoraDbRuntimeSyncOutcomeV1 complete(std::uint64_t operation) {
    auto record = empty_outcome();
    Error error;
    EXPECT_EQ(tessoradb_runtime_sync_operation_complete_v1(operation, &record, sizeof record,
                                                           &error.record),
              0)
        << error.message();
    return record;
  }

  static void release(std::uint64_t operation) {
    Error error;
    EXPECT_EQ(tessoradb_runtime_sync_operation_release_v1(operation, &error.record), 0)
        << error.message();
  }

  // The code and message of a failed call.
  static std::pair<std::int32_t, std::string> failure(
      const std::function<std::int32_t(TessoraDbRuntimeErrorV1*)>& call) {
    Error error;
    const std::int32_t code = call(&error.record);
    return {code, error.message()};
  }

  // Reads the state under the scheduler's mutex. The session must not have been released, as the
  // lookup is not checked.
  static runtime::AutoSyncState scheduler_state(std::uint64_t session) {
    auto entry = lookup_session(session);
    auto guard = (*entry)->auto_sync_mutex.lock();
    return (*entry)->scheduler.state();
  }

  test::ScratchDirectory scratch_;
  std::uint64_t exchange_ = 0;
  std::vector<std::uint64_t> sessions_;
};

using Failure = std::pair<std::int32_t, std::string>;

TEST_F(SyncOperationExports, NothingToPublishRunsThroughEveryStateWithTheEmptyRecord) {
  const auto a = open_session("a");
  const auto operation = start(a);
  ASSERT_NE(operation, 0u);
  // There is nothing to publish, so there is no prepared token, yet the operation still starts at
  // state 1 and has to go through an exchange.
  EXPECT_EQ(poll(operation), (Status{1, 0, 0, 0}));
  // The steps cannot be skipped: without an exchange there is no outcome to complete. The 216 is
  // the size of the outcome record.
  EXPECT_EQ(failure([&](auto* e) {
              auto record = empty_outcome();
              return tessoradb_runtime_sync_operation_complete_v1(operation, &record, 216, e);
            }),
            (Failure{18, "sync operation has no completed exchange"}));

  const auto exchanged = exchange(operation);
  EXPECT_TRUE(same_bytes(exchanged, empty_outcome()));
  EXPECT_EQ(poll(operation), (Status{2, 0, 0, 0}));
  // A second exchange is refused in states 2 and 3 alike, but with a text that tells which of the
  // two the operation is in.
  EXPECT_EQ(failure([&](auto* e) {
              auto record = empty_outcome();
              return tessoradb_runtime_sync_operation_exchange_v1(operation, exchange_, &record,
                                                                  216, e);
            }),
            (Failure{18, "sync operation already has an exchange outcome"}));

  const auto first = complete(operation);
  EXPECT_TRUE(same_bytes(first, empty_outcome()));
  EXPECT_EQ(poll(operation), (Status{3, 0, 0, 0}));
  // The repeated completion returns the same empty record and leaves the state at 3.
  EXPECT_TRUE(same_bytes(complete(operation), first));
  EXPECT_EQ(failure([&](auto* e) {
              auto record = empty_outcome();
              return tessoradb_runtime_sync_operation_exchange_v1(operation, exchange_, &record,
                                                                  216, e);
            }),
            (Failure{18, "sync operation already is complete"}));
  EXPECT_EQ(scheduler_state(a), runtime::AutoSyncState::Unbound);
  release(operation);
}

TEST_F(SyncOperationExports, APublicationIsAppliedOnceAndItsTokensGoWithTheOperation) {
  const auto a = open_session("a");
  execute(a, "CREATE TABLE t(x INTEGER PRIMARY KEY, v TEXT)");
  // The CREATE and the INSERT run outside a transaction, so they are two commits, and the exchange
  // is expected to publish at least two.
  execute(a, "INSERT INTO t VALUES (1, 'one')");
  const auto operation = start(a);
  const Status started = poll(operation);
  EXPECT_EQ(started.state, 1u);
  EXPECT_EQ(started.has_prepared, 1u);
  // Starting has prepared the upload and given it a token. The outcome token stays 0 until an
  // exchange has run.
  ASSERT_NE(started.prepared, 0u);
  EXPECT_EQ(started.outcome, 0u);

  // A refused upload-options record fails before the operation is touched.
  TessoraDbRuntimeUploadOptionsV1 uploads;
  tessoradb_runtime_upload_options_init_v1(&uploads);
  // The init call wrote the right size, and 55 replaces it with a wrong one, so the record is
  // refused for its size alone.
  uploads.size = 55;
  auto refused = empty_outcome();
  Error error;
  EXPECT_NE(tessoradb_runtime_sync_operation_exchange_with_uploads_v1(
                operation, exchange_, &uploads, &refused, sizeof refused, &error.record),
            0);
  EXPECT_EQ(poll(operation), started);

  // Null options: the exchange's own writer.
  auto published = empty_outcome();
  ASSERT_EQ(tessoradb_runtime_sync_operation_exchange_with_uploads_v1(
                operation, exchange_, nullptr, &published, sizeof published, &error.record),
            0)
      << error.message();
  EXPECT_EQ(published.kind, 1u);
  EXPECT_EQ(published.has_base_revision, 0u);  // the bucket's first publication
  EXPECT_GE(published.transaction_count, 2u);
  // A publication carries no reason, so there is no buffer to release here, unlike after a
  // conflict.
  EXPECT_EQ(published.reason.token, 0u);
  EXPECT_EQ(poll(operation), (Status{2, 1, started.prepared, published.outcome}));

  const auto completed = complete(operation);
  // Completing hands back the exchange's own record, the outcome token included; it does not make
  // a new one.
  EXPECT_TRUE(same_bytes(completed, published));
  EXPECT_EQ(poll(operation), (Status{3, 1, started.prepared, published.outcome}));
  EXPECT_TRUE(same_bytes(complete(operation), published));
  // The branch moved on: nothing is left to publish.
  const auto next = start(a);
  EXPECT_EQ(poll(next).has_prepared, 0u);
  release(next);

  // The test never releases the prepared and outcome tokens itself. Releasing the operation takes
  // them along, so each of the three is unknown when released below.
  release(operation);
  const std::pair<const char*, std::function<std::int32_t(TessoraDbRuntimeErrorV1*)>> gone[] = {
      {"sync-operation handle is invalid or released",
       [&](auto* e) { return tessoradb_runtime_sync_operation_release_v1(operation, e); }},
      {"prepared-sync token is invalid or released",
       [&](auto* e) { return tessoradb_runtime_prepared_release_v1(started.prepared, e); }},
      {"sync-outcome token is invalid or released",
       [&](auto* e) { return tessoradb_runtime_outcome_release_v1(published.outcome, e); }},
  };
  for (const auto& [text, call] : gone) EXPECT_EQ(failure(call), (Failure{18, text}));
}

TEST_F(SyncOperationExports, AConflictCompletesWithoutApplyingAndKeepsItsTokens) {
  const auto a = open_session("a");
  const auto b = open_session("b");
  execute(b, "CREATE TABLE u(y)");
  // Session b publishes first. Session a has seen nothing of the bucket when it starts, so its
  // exchange finds a revision that it did not build on and loses.
  const auto winner = start(b);
  EXPECT_EQ(exchange(winner).kind, 1u);
  complete(winner);
  release(winner);

  execute(a, "CREATE TABLE t(x)");
  const auto operation = start(a);
  const auto lost = exchange(operation);
  EXPECT_EQ(lost.kind, 2u);
  EXPECT_EQ(lost.has_remote_revision, 1u);
  // A lost exchange published nothing, so the 32 bytes of the revision stay zero, while
  // has_remote_revision tells that the bucket has one.
  EXPECT_EQ(std::vector<std::uint8_t>(lost.revision, lost.revision + 32),
            std::vector<std::uint8_t>(32, 0));
  ASSERT_NE(lost.reason.token, 0u);
  // The reason is a buffer of its own that the caller has to release. The completed record further
  // down brings another live token, which is why the two records are compared by their outcome and
  // not byte by byte.
  EXPECT_EQ(tessoradb_runtime_buffer_release_v1(lost.reason.token, nullptr), 0);

  // The exchange told the scheduler nothing, and completing a conflict
  // leaves the scheduler as it finds it.
  EXPECT_EQ(scheduler_state(a), runtime::AutoSyncState::Unbound);
  {
    // The scheduler is put into its conflict state by hand, so that the test can see whether the
    // completion changes it. Completing a publication would have reset it.
    auto entry = lookup_session(a);
    auto guard = (*entry)->auto_sync_mutex.lock();
    (*entry)->scheduler.observe_conflict(std::nullopt, "remote advanced");
  }
  const auto completed = complete(operation);
  EXPECT_EQ(scheduler_state(a), runtime::AutoSyncState::Conflict);
  EXPECT_EQ(completed.kind, 2u);
  EXPECT_EQ(completed.outcome, lost.outcome);
  EXPECT_EQ(tessoradb_runtime_buffer_release_v1(completed.reason.token, nullptr), 0);
  const Status done = poll(operation);
  EXPECT_EQ(done.state, 3u);
  // Completion does not use the tokens up: both can still be read from the status until the
  // operation is released.
  EXPECT_NE(done.prepared, 0u);
  EXPECT_EQ(done.outcome, lost.outcome);
  // The local commit stays pending: the conflict applied nothing.
  std::uint32_t applied = 0;
  Error error;
  // The outcome token is valid, so what is refused is the kind of the outcome and not the handle.
  EXPECT_EQ(tessoradb_runtime_session_apply_sync_v1(a, lost.outcome, &applied, &error.record), 18);
  EXPECT_EQ(error.message(), "a conflict outcome cannot be applied");
  release(operation);
}

TEST_F(SyncOperationExports, ASecondExchangeAndAReleaseMeetTheRunningExchange) {
  const auto a = open_session("a");
  execute(a, "CREATE TABLE t(x)");
  const auto operation = start(a);

  // Holding the exchange's lifecycle lock keeps the first exchange waiting
  // after it has begun.
  auto held_exchange = lookup_exchange(exchange_);
  ASSERT_TRUE(held_exchange.has_value());
  // Taken before the runner starts, so its exchange is sure to stop at this lock. Without it the
  // exchange could finish before the other calls are made.
  auto exchange_guard = (*held_exchange)->lock_lifecycle();
  ASSERT_TRUE(exchange_guard.has_value());
  auto entry = lookup_sync_operation(operation);
  ASSERT_TRUE(entry.has_value());
  // Looks at the operation's state under its own lock. Once the operation has left the awaiting
  // state the pointer is null and the answer is false.
  auto exchange_active = [&] {
    auto guard = (*entry)->lifecycle.lock();
    const auto* awaiting =
        std::get_if<runtime::SyncOperation::AwaitingExchange>(&(*entry)->operation.state());
    return awaiting != nullptr && awaiting->exchange_active;
  };

  // Written by the runner and read only after the join, so it needs no lock.
  TessoraDbRuntimeSyncOutcomeV1 first{};
  std::thread runner([&] { first = exchange(operation); });
  while (!exchange_active()) std::this_thread::yield();

  // Poll answers at once while the exchange is out.
  EXPECT_EQ(poll(operation).state, 1u);
  Failure second;
  std::thread racer([&] {
    second = failure([&](auto* e) {
      auto record = empty_outcome();
      return tessoradb_runtime_sync_operation_exchange_v1(operation, exchange_, &record, 216, e);
    });
  });
  // The join returns while the first exchange is still held up, so the refusal cannot have waited
  // for it.
  racer.join();
  EXPECT_EQ(second, (Failure{18, "sync operation already has an active exchange"}));
  // An operation cannot be released under a running exchange, which still has to store its outcome
  // there.
  EXPECT_EQ(
      failure([&](auto* e) { return tessoradb_runtime_sync_operation_release_v1(operation, e); }),
      (Failure{18, "sync operation has active work"}));

  // The refused calls must have left the first exchange alone: once let go, it publishes, and its
  // outcome is the one that poll shows.
  exchange_guard->unlock();
  runner.join();
  EXPECT_EQ(first.kind, 1u);
  EXPECT_EQ(poll(operation).outcome, first.outcome);
  release(operation);
}

TEST_F(SyncOperationExports, ACompletionRefusedByAnotherThreadsLeaseCanBeRepeated) {
  const auto a = open_session("a");
  execute(a, "CREATE TABLE t(x)");
  const auto operation = start(a);
  const auto published = exchange(operation);

  // The mutex, the condition and the two flags form a handshake. The holder says that it has the
  // lease, then keeps it until the test says that it is done.
  std::mutex mutex;
  std::condition_variable changed;
  bool leased = false;
  bool done = false;
  // The lease has to belong to another thread. On the test's own thread the completion would be
  // refused as misuse, with 18, and not as busy.
  std::thread holder([&] {
    auto lease = lease_session(a);
    ASSERT_TRUE(lease.has_value());
    std::unique_lock lock(mutex);
    leased = true;
    changed.notify_all();
    changed.wait(lock, [&] { return done; });
  });
  {
    std::unique_lock lock(mutex);
    // The flag is checked under the mutex, so a notification sent before this wait begins is not
    // lost.
    changed.wait(lock, [&] { return leased; });
  }
  auto record = empty_outcome();
  Error error;
  const std::int32_t code = tessoradb_runtime_sync_operation_complete_v1(
      operation, &record, sizeof record, &error.record);
  EXPECT_NE(code, 0);
  EXPECT_NE(code, 18);  // busy, not misuse
  EXPECT_EQ(code, error.record.code);
  EXPECT_EQ(error.message(), "session handle has an active local operation");
  EXPECT_EQ(error.record.sqlite_primary_code, 5);
  EXPECT_EQ(error.record.sqlite_extended_code, 5);
  // A completion that was refused leaves neither a partial record nor a changed state, and that is
  // what allows it to be repeated.
  EXPECT_TRUE(same_bytes(record, empty_outcome()));
  EXPECT_EQ(poll(operation).state, 2u);
  {
    // The flag is set under the mutex, so the holder cannot miss the change between checking it
    // and going to sleep.
    std::lock_guard lock(mutex);
    done = true;
  }
  changed.notify_all();
  // The lease ends with the holder's thread, so the join has to come before the second attempt.
  holder.join();

  EXPECT_TRUE(same_bytes(complete(operation), published));
  EXPECT_EQ(poll(operation).state, 3u);
  release(operation);
}

TEST_F(SyncOperationExports, APublicationCompletedLeavesTheSchedulersConflict) {
  const auto a = open_session("a");
  execute(a, "CREATE TABLE t(x)");
  {
    // The conflict is set by hand, although the bucket holds no rival publication, so the exchange
    // below succeeds.
    auto entry = lookup_session(a);
    auto guard = (*entry)->auto_sync_mutex.lock();
    (*entry)->scheduler.observe_conflict(std::nullopt, "remote advanced");
  }
  ASSERT_EQ(scheduler_state(a), runtime::AutoSyncState::Conflict);
  const auto operation = start(a);
  exchange(operation);
  complete(operation);
  // A completed publication clears the recorded conflict, whereas completing a conflict leaves it
  // in place.
  EXPECT_EQ(scheduler_state(a), runtime::AutoSyncState::Unbound);
  release(operation);
}

// Kept outside the test because the hook captures nothing and could not see a local variable.
std::uint64_t released_session = 0;

TEST_F(SyncOperationExports, ASessionReleasedAfterTheCompletionStillGetsItsRecord) {
  const auto a = open_session("a");
  execute(a, "CREATE TABLE t(x)");
  const auto operation = start(a);
  const auto published = exchange(operation);
  ASSERT_EQ(published.kind, 1u);

  released_session = a;
  // The hook closes and releases the session in the middle of the completion, after the outcome
  // has been applied. The caller must still get the full record.
  testing_hooks::set_after_operation_completed([] {
    EXPECT_TRUE(close_session(released_session).has_value());
    EXPECT_TRUE(release_session(released_session).has_value());
  });
  EXPECT_TRUE(same_bytes(complete(operation), published));
  testing_hooks::set_after_operation_completed(nullptr);
  // Poll needs only the operation and still reports state 3. A repeated completion looks the
  // session up again and fails on it.
  EXPECT_EQ(poll(operation).state, 3u);
  // Gone with its session, the operation is still released as usual.
  EXPECT_EQ(failure([&](auto* e) {
              auto record = empty_outcome();
              return tessoradb_runtime_sync_operation_complete_v1(operation, &record, 216, e);
            }),
            (Failure{18, "session handle is invalid or released"}));
  release(operation);
}

TEST_F(SyncOperationExports, PrefixCountsFreezeTheOldestCommits) {
  const auto a = open_session("a");
  execute(a, "CREATE TABLE t(x)");
  execute(a, "INSERT INTO t VALUES (1)");
  execute(a, "INSERT INTO t VALUES (2)");
  // The 99 makes the check below meaningful: a refused start has to write 0 and not leave the old
  // value behind.
  std::uint64_t refused = 99;
  Error error;
  // The session has made three statements' worth of commits, so 100 is far beyond what is pending.
  EXPECT_EQ(tessoradb_runtime_session_start_sync_v1(a, 100, &refused, &error.record), 18);
  EXPECT_EQ(error.message(), "prefix count is outside the pending outbox");
  EXPECT_EQ(refused, 0u);

  // A released operation leaves its prefix frozen: another count is
  // refused, all ones takes that prefix again.
  release(start(a, 1));
  refused = 99;
  EXPECT_EQ(
      failure([&](auto* e) { return tessoradb_runtime_session_start_sync_v1(a, 2, &refused, e); }),
      (Failure{18, "another immutable sync prefix is already frozen"}));
  EXPECT_EQ(refused, 0u);
  const auto operation = start(a);
  // All ones would otherwise take everything pending. The count of 1 shows that the prefix frozen
  // by the released operation was taken up again.
  EXPECT_EQ(exchange(operation).transaction_count, 1u);
  complete(operation);
  release(operation);
  // The completion has unfrozen the prefix, so a new operation can take what is left.
  const auto rest = start(a);
  EXPECT_GE(exchange(rest).transaction_count, 2u);  // both inserts
  release(rest);
}

TEST_F(SyncOperationExports, MisuseIsRefusedWithItsText) {
  const auto a = open_session("a");
  execute(a, "CREATE TABLE t(x)");
  const auto operation = start(a);
  // The token belongs to a live operation, so when it is refused as a handle below, the reason can
  // only be its kind.
  const auto prepared = poll(operation).prepared;
  TessoraDbRuntimeSyncOperationStatusV1 status;
  auto record = empty_outcome();
  const std::uint64_t x = exchange_;
  // Each call is expected to fail with 18 and exactly this text. The wrong sizes lie right beside
  // the accepted ones: 31 against 32 for the status, 215 and 217 against 216 for the outcome.
  struct Row {
    const char* text;
    std::function<std::int32_t(TessoraDbRuntimeErrorV1*)> call;
  };
  const Row rows[] = {
      {"sync-operation output is null",
       [&](auto* e) { return tessoradb_runtime_session_start_sync_v1(a, kAll, nullptr, e); }},
      {"sync-operation status output is null",
       [&](auto* e) {
         return tessoradb_runtime_sync_operation_poll_v1(operation, nullptr, 32, e);
       }},
      {"sync-operation status output has the wrong structure size",
       [&](auto* e) {
         return tessoradb_runtime_sync_operation_poll_v1(operation, &status, 31, e);
       }},
      {"sync-operation outcome output is null",
       [&](auto* e) {
         return tessoradb_runtime_sync_operation_exchange_v1(operation, x, nullptr, 216, e);
       }},
      {"sync-operation outcome output has the wrong structure size",
       [&](auto* e) {
         return tessoradb_runtime_sync_operation_exchange_v1(operation, x, &record, 215, e);
       }},
      {"sync-operation outcome output has the wrong structure size",
       [&](auto* e) {
         return tessoradb_runtime_sync_operation_complete_v1(operation, &record, 217, e);
       }},
      {"sync-operation handle must be nonzero",
       [&](auto* e) { return tessoradb_runtime_sync_operation_poll_v1(0, &status, 32, e); }},
      // Tokens of one kind are never handles of another.
      {"sync-operation handle is invalid or released",
       [&](auto* e) { return tessoradb_runtime_sync_operation_poll_v1(prepared, &status, 32, e); }},
      {"sync-operation handle is invalid or released",
       [&](auto* e) { return tessoradb_runtime_sync_operation_release_v1(a, e); }},
      {"sync-outcome token is invalid or released",
       [&](auto* e) { return tessoradb_runtime_outcome_release_v1(operation, e); }},
      {"exchange handle is invalid or released",
       [&](auto* e) {
         // The operation's own handle stands in for the exchange here. The operation is valid, so
         // the message must be about the exchange.
         return tessoradb_runtime_sync_operation_exchange_v1(operation, operation, &record, 216, e);
       }},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(failure(row.call), (Failure{18, row.text})) << row.text;
  }
  // None of them moved the operation, and a failed exchange is retried.
  EXPECT_EQ(poll(operation).state, 1u);
  EXPECT_EQ(exchange(operation).kind, 1u);

  // A closed session keeps poll and release working.
  const auto pending = start(a);
  ASSERT_TRUE(close_session(a).has_value());
  EXPECT_EQ(failure([&](auto* e) {
              return tessoradb_runtime_sync_operation_exchange_v1(pending, x, &record, 216, e);
            }),
            (Failure{18, "session handle is closed"}));
  EXPECT_EQ(failure([&](auto* e) {
              return tessoradb_runtime_sync_operation_complete_v1(operation, &record, 216, e);
            }),
            (Failure{18, "session handle is closed"}));
  EXPECT_EQ(failure([&](auto* e) {
              // The status field is only a convenient place for the output; a refused start gives
              // no operation to release.
              return tessoradb_runtime_session_start_sync_v1(a, kAll, &status.prepared, e);
            }),
            (Failure{18, "session handle is closed"}));
  // The refusals have moved neither operation: each is in the state it had when the session was
  // closed, and can be released from there.
  EXPECT_EQ(poll(pending).state, 1u);
  EXPECT_EQ(poll(operation).state, 2u);
  release(pending);
  release(operation);
}

}  // namespace sync_operation_exports_test
}  // namespace tessoradb::interface
