// Asynchronous sync operations through the client: the client's own state
// machine refuses steps out of order without calling the runtime, checks
// every answer of the runtime against it, and releases the operation once.
#include "app/integrator/sync_operation.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/integrator/exchange.hpp"
#include "app/integrator/session.hpp"
#include "support/scratch_directory.hpp"

namespace tessoradb::app::integrator {
namespace sync_operation_test {

// --- A runtime that answers the operation exports from a script.

struct OperationScript {
  // Each fake appends its name, and all but start add the operation token, so a test can compare
  // both the steps and their order.
  std::vector<std::string> calls;
  // Reported by every poll. A new operation is accepted in state 1; the table below shows state 2
  // refused.
  std::uint32_t first_state = 1;
  // Has to agree with the token below: flag 0 goes with token 0 and flag 1 with a nonzero token.
  // The defaults describe an operation with nothing prepared.
  std::uint32_t has_prepared = 0;
  std::uint64_t prepared = 0;
};
// Global because the runtime table holds plain function pointers, which can't carry state of their
// own.
OperationScript script;

// Hands out operation 5 every time and ignores both incoming numbers, which is why the expected
// logs read "poll 5" and "release 5".
std::int32_t fake_start(std::uint64_t, std::uint64_t, std::uint64_t* operation,
                        TessoraDbRuntimeErrorV1*) {
  script.calls.push_back("start");
  *operation = 5;
  return 0;
}
std::int32_t fake_poll(std::uint64_t operation, TessoraDbRuntimeSyncOperationStatusV1* status,
                       std::uint32_t, TessoraDbRuntimeErrorV1*) {
  script.calls.push_back("poll " + std::to_string(operation));
  // Just these three fields are written; the rest of the status keeps what the client put there
  // before the call.
  status->state = script.first_state;
  status->has_prepared = script.has_prepared;
  status->prepared = script.prepared;
  return 0;
}
std::int32_t fake_release(std::uint64_t operation, TessoraDbRuntimeErrorV1*) {
  script.calls.push_back("release " + std::to_string(operation));
  return 0;
}
// Writes no outcome. It exists so that a complete which wrongly reaches the runtime shows up in
// the log.
std::int32_t fake_complete(std::uint64_t operation, TessoraDbRuntimeSyncOutcomeV1*, std::uint32_t,
                           TessoraDbRuntimeErrorV1*) {
  script.calls.push_back("complete " + std::to_string(operation));
  return 0;
}

RuntimeApi scripted_api() {
  // Resets the script as well as building the table, so a test has to set its script fields after
  // this call, or they are lost.
  script = OperationScript{};
  RuntimeApi api = native_runtime_api();
  api.session_start_sync = &fake_start;
  api.sync_operation_poll = &fake_poll;
  api.sync_operation_release = &fake_release;
  api.sync_operation_complete = &fake_complete;
  return api;
}

using Calls = std::vector<std::string>;

TEST(SyncOperationScripted, ANewOperationWithAnInconsistentStatusIsRefusedAndReleased) {
  struct Row {
    const char* name;
    std::uint32_t state;
    std::uint32_t has_prepared;
    std::uint64_t prepared;
  };
  // Each row breaks one rule: the state of a new operation, the range of the flag (2 is neither
  // yes nor no), or the agreement of flag and token in either direction.
  const Row rows[] = {
      {"phase 2", 2, 0, 0},
      {"prepared flag 2", 1, 2, 9},
      {"a token without the flag", 1, 0, 9},
      {"the flag without a token", 1, 1, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const RuntimeApi api = scripted_api();
    script.first_state = row.state;
    script.has_prepared = row.has_prepared;
    script.prepared = row.prepared;
    auto operation = SyncOperation::start(api, 3, nullptr, std::nullopt);
    ASSERT_FALSE(operation);
    EXPECT_EQ(operation.error().message,
              "tessoradb Runtime returned an invalid new sync-operation status");
    // Start polls once by itself to check the new operation. After a refusal the caller holds no
    // object that could release token 5, so start has to do it, exactly once.
    EXPECT_EQ(script.calls, (Calls{"start", "poll 5", "release 5"}));
  }
}

TEST(SyncOperationScripted, StepsOutOfOrderAreRefusedWithoutACall) {
  const RuntimeApi api = scripted_api();
  auto operation = SyncOperation::start(api, 3, nullptr, std::nullopt);
  ASSERT_TRUE(operation) << operation.error().message;
  auto polled = operation->poll();
  ASSERT_TRUE(polled);
  ASSERT_TRUE(std::holds_alternative<SyncExchangeRequest>(*polled));
  const SyncExchangeRequest request = std::get<SyncExchangeRequest>(*polled);
  EXPECT_FALSE(request.has_prepared);
  EXPECT_EQ(request.debug_form(),
            "SyncExchangeRequest { has_prepared: false, operation_handle: 5 }");
  // Drops the entries of start and the polls, so the empty log checked below proves that the
  // refused steps made no call.
  script.calls.clear();

  auto early = operation->complete(request, std::nullopt);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message, "sync operation has no completed exchange");

  SyncExchangeRequest foreign = request;
  // The request names operation 6 while the client holds 5. No exchange has run either, so the
  // message also shows that ownership of the request is checked before the missing exchange.
  foreign.operation_handle = 6;
  auto other = operation->complete(foreign, std::nullopt);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "sync request belongs to another operation");
  EXPECT_EQ(script.calls, Calls{});

  ASSERT_TRUE(operation->release());
  ASSERT_TRUE(operation->release());  // released: no second call
  auto released = operation->poll();
  ASSERT_FALSE(released);
  EXPECT_EQ(released.error().message, "sync operation is released");
  // The one entry covers three steps: the first release made it, while the second release and the
  // refused poll stayed within the client.
  EXPECT_EQ(script.calls, Calls{"release 5"});
}

// --- The real runtime: one bucket directory.

class SyncOperationRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Exchange::open_filesystem((scratch_ / "bucket").string(), ExchangeOptions{});
    ASSERT_TRUE(opened) << opened.error().message;
    exchange_.emplace(std::move(*opened));
    SessionOptions options;
    // Manual mode, so that syncing happens through the operations the tests start themselves.
    options.sync_policy.mode = SyncMode::Manual;
    auto session = Session::open(scratch_ / "db", "client-a", options);
    ASSERT_TRUE(session) << session.error().message;
    session_ = std::move(*session);
  }
  void TearDown() override {
    // The session is closed before the exchange. EXPECT is used so that a failed close of the
    // session doesn't skip that of the exchange.
    EXPECT_TRUE(session_->close());
    EXPECT_TRUE(exchange_->close());
  }

  // Declared first and so destroyed last: the directory outlives the exchange and the session that
  // work in it.
  test::ScratchDirectory scratch_;
  std::optional<Exchange> exchange_;
  std::unique_ptr<Session> session_;
};

// Uses EXPECT because ASSERT can't be used in a function that returns a value. If the operation is
// already completed, std::get throws and the test fails there.
SyncExchangeRequest pending(SyncOperation& operation) {
  auto polled = operation.poll();
  EXPECT_TRUE(polled) << polled.error().message;
  EXPECT_TRUE(std::holds_alternative<SyncExchangeRequest>(*polled));
  return std::get<SyncExchangeRequest>(*polled);
}

TEST_F(SyncOperationRuntime, AnEmptyOperationExchangesAndCompletesToNothing) {
  // Nothing was written in this session, so the operation has no prepared sync and its exchange
  // ends without an outcome.
  auto operation = session_->start_sync(std::nullopt);
  ASSERT_TRUE(operation) << operation.error().message;
  const SyncExchangeRequest request = pending(*operation);
  EXPECT_FALSE(request.has_prepared);

  auto exchanged = operation->exchange(request, *exchange_);
  ASSERT_TRUE(exchanged) << exchanged.error().message;
  // The call succeeded but holds an empty optional: success and the presence of an outcome are two
  // separate checks.
  EXPECT_FALSE(*exchanged);
  EXPECT_FALSE(pending(*operation).has_prepared);  // exchanged, still pending

  // An exchange without an outcome still counts as done, so the client has to record that it ran
  // and not just what it returned.
  auto again = operation->exchange(request, *exchange_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "sync operation already has an exchange outcome");

  auto completed = operation->complete(request, std::nullopt);
  ASSERT_TRUE(completed) << completed.error().message;
  EXPECT_FALSE(*completed);
  auto polled = operation->poll();
  ASSERT_TRUE(polled) << polled.error().message;
  // Only complete moves the operation on: from here poll answers with the completion instead of
  // the request, and the completion is as empty as the exchange was.
  ASSERT_TRUE(std::holds_alternative<SyncCompletion>(*polled));
  EXPECT_FALSE(std::get<SyncCompletion>(*polled));

  ASSERT_TRUE(operation->release());
  // Completed: the recorded completion answers without the runtime.
  auto repeated = operation->complete(request, std::nullopt);
  ASSERT_TRUE(repeated) << repeated.error().message;
  EXPECT_FALSE(*repeated);
}

TEST_F(SyncOperationRuntime, AnOperationPublishesAndItsCompletionAppliesThePublication) {
  ASSERT_TRUE(session_->execute("CREATE TABLE t(v)", Bindings{}));
  ASSERT_TRUE(session_->execute("INSERT INTO t VALUES (1)", Bindings{}));
  // Read before the operation starts, since completion brings the count to 0. Comparing against it
  // avoids fixing how many commits the two statements make.
  auto before = session_->branch_status();
  ASSERT_TRUE(before);
  auto operation = session_->start_sync(std::nullopt);
  ASSERT_TRUE(operation) << operation.error().message;
  const SyncExchangeRequest request = pending(*operation);
  ASSERT_TRUE(request.has_prepared);
  EXPECT_NE(request.prepared_token, 0u);

  auto exchanged = operation->exchange(request, *exchange_);
  ASSERT_TRUE(exchanged) << exchanged.error().message;
  ASSERT_TRUE(*exchanged);
  const PublicationOutcome& outcome = **exchanged;
  EXPECT_TRUE(outcome.published);
  EXPECT_EQ(outcome.transaction_count, before->pending_commit_count);

  auto completed = operation->complete(request, *exchanged);
  ASSERT_TRUE(completed) << completed.error().message;
  ASSERT_TRUE(*completed);
  // Completing hands back the outcome under the same token instead of a new one, so there is still
  // one token, owned by the operation.
  EXPECT_EQ((*completed)->handle(), outcome.handle());
  auto status = session_->branch_status();
  ASSERT_TRUE(status);
  // Applying the publication moves the session's base to the published revision and leaves no
  // commit pending.
  EXPECT_EQ(status->base_revision, outcome.revision);
  EXPECT_EQ(status->pending_commit_count, 0u);

  // Repeating complete is accepted only with the outcome already recorded. Here that is a
  // publication, so an empty outcome is refused; in the test above empty matched empty.
  auto different = operation->complete(request, std::nullopt);
  ASSERT_FALSE(different);
  EXPECT_EQ(different.error().message, "sync operation was completed with a different outcome");

  // The outcome belongs to the operation: releasing it alone calls nothing,
  // and it is unusable once the operation is released.
  ASSERT_TRUE(operation->release());
  auto unusable = (*completed)->require_open();
  ASSERT_FALSE(unusable);
  EXPECT_EQ(unusable.error().message, "sync operation is released");
}

}  // namespace sync_operation_test
}  // namespace tessoradb::app::integrator
