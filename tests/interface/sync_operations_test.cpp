// The exchange step of an asynchronous sync operation over a real session
// handle and a real exchange on one bucket directory; the local side of each
// operation is a branch of its own served by the direct sync port.
#include "interface/sync_operations.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "../runtime/sync/sync_clients.hpp"
#include "interface/lib/buffers.hpp"
#include "interface/option_records.hpp"
#include "interface/session_opening.hpp"
#include "interface/sessions.hpp"
#include "interface/sync_registries.hpp"
#include "support/scratch_directory.hpp"
#include "support/session_root.hpp"
#include "support/test_support.hpp"

namespace tessoradb::interface {
namespace sync_operations_test {

using runtime::ErrorKind;
using runtime::test_sync::SyncClient;

// Each test starts an operation on a client's branch, runs the exchange step by handle, then
// compares the returned record with the state left on the operation and in the registries. Session
// and exchange are opened per test, so tokens from one test are not reused by the next.
class SyncOperationExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(bucket_);
    session_ = open_session("s");
    exchange_ = open_exchange_on(bucket_);
  }
  void TearDown() override {
    EXPECT_EQ(tessoradb_runtime_exchange_close_v1(exchange_, nullptr), 0);
    EXPECT_EQ(tessoradb_runtime_exchange_release_v1(exchange_, nullptr), 0);
    // The results are dropped because a test may already have closed the session itself, as the
    // last one does. The exchange calls above are checked instead, so a test must leave exchange_
    // open.
    static_cast<void>(close_session(session_));
    static_cast<void>(release_session(session_));
  }

  std::uint64_t open_session(const std::string& name) {
    const test::SessionRoot root(scratch_.path(), name, "ops");
    auto plan = parse_open_options(root.record);
    EXPECT_TRUE(plan.has_value());
    auto token = open_local_session(*plan, nullptr);
    EXPECT_TRUE(token.has_value()) << token.error().debug_string();
    // A failed open yields 0, the same value session_ holds before SetUp.
    return token.value_or(0);
  }

  static std::uint64_t open_exchange_on(const std::filesystem::path& directory) {
    TessoraDbRuntimeExchangeOptionsV1 options;
    tessoradb_runtime_exchange_options_init_v1(&options);
    const std::string root = directory.string();
    // The view only points at the bytes of root, so the string is a named local that outlives the
    // open call. The length is passed explicitly, without a terminator.
    TessoraDbRuntimeBytesV1 view{reinterpret_cast<const std::uint8_t*>(root.data()), root.size()};
    std::uint64_t handle = 0;
    TessoraDbRuntimeErrorV1 error;
    EXPECT_EQ(tessoradb_runtime_exchange_open_filesystem_v1(&options, &view, &handle, &error), 0);
    return handle;
  }

  // Starts an operation over the client's branch and registers it the way
  // the start export does.
  std::shared_ptr<AbiSyncOperation> start(SyncClient& client, std::uint64_t& handle) {
    auto started = runtime::SyncOperation::start(client.port, std::nullopt);
    EXPECT_TRUE(started.has_value()) << started.error().debug_string();
    auto operation = std::make_shared<AbiSyncOperation>(session_, std::move(*started));
    // Read from the operation, since the started value has just been moved into it.
    const auto& request = operation->operation.request();
    // A branch with nothing to publish has no prepared part, and prepared_token then stays 0. The
    // token is set before the operation is registered, so a lookup by handle finds it complete.
    if (request.prepared) {
      operation->request = request;
      operation->prepared_token = insert_prepared(session_, *request.prepared).value();
    }
    handle = insert_sync_operation(operation).value();
    return operation;
  }

  // Declaration order matters: bucket_ is built from scratch_, and both clients from bucket_.
  // Destruction runs in reverse, so the clients go before the scratch directory.
  test::ScratchDirectory scratch_;
  const std::filesystem::path bucket_ = scratch_ / "bucket";
  SyncClient a{bucket_, "client-a"};
  SyncClient b{bucket_, "client-b"};
  std::uint64_t session_ = 0;
  std::uint64_t exchange_ = 0;
};

TEST_F(SyncOperationExchange, PublishesOnceAndRecordsTheOutcomeUnderTheSession) {
  // One commit carrying two pairs, which is why the record below counts 1 transaction and not 2.
  a.commit("a1", {{0, 10}, {1, 11}});
  std::uint64_t handle = 0;
  auto operation = start(a, handle);
  ASSERT_NE(operation->prepared_token, 0u);

  auto record = execute_sync_operation_exchange(handle, exchange_, nullptr);
  TDB_ASSERT_OK(record);
  EXPECT_EQ(record->kind, 1u);
  EXPECT_EQ(record->has_base_revision, 0u);  // the bucket's first publication
  EXPECT_EQ(record->transaction_count, 1u);
  EXPECT_EQ(record->reason.token, 0u);
  ASSERT_NE(record->outcome, 0u);
  // The same token must appear in the record, on the operation and in the outcome registry, where
  // the entry is tied to the session that ran the exchange.
  EXPECT_EQ(operation->outcome_token, record->outcome);
  ASSERT_TRUE(operation->stored_outcome.has_value());
  auto stored = lookup_outcome(record->outcome);
  TDB_ASSERT_OK(stored);
  EXPECT_EQ((*stored)->session, session_);
  EXPECT_EQ((*stored)->outcome, *operation->stored_outcome);

  // A finished operation is refused rather than run again, and the refusal must leave the first
  // outcome token in place.
  TDB_ASSERT_ERROR(execute_sync_operation_exchange(handle, exchange_, nullptr),
                   ErrorKind::ContractViolation, "sync operation already has an exchange outcome");
  EXPECT_EQ(operation->outcome_token, record->outcome);
}

TEST_F(SyncOperationExchange, AConflictComesBackWithTheRemoteHeadAndAReleasableReason) {
  // The other client publishes first, so the bucket's head has moved by the time this branch,
  // which has not taken that change in, tries to publish. The result is a successful call with
  // kind 2, not an error.
  b.publish_one("b1", 20);
  a.commit("a1", {{0, 10}, {1, 11}});
  std::uint64_t handle = 0;
  start(a, handle);
  auto record = execute_sync_operation_exchange(handle, exchange_, nullptr);
  TDB_ASSERT_OK(record);
  EXPECT_EQ(record->kind, 2u);
  EXPECT_EQ(record->has_remote_revision, 1u);
  EXPECT_EQ(record->has_remote_epoch, 1u);
  EXPECT_EQ(record->transaction_count, 0u);
  ASSERT_NE(record->reason.token, 0u);
  EXPECT_GT(record->reason.length, 0u);
  // The reason text sits in a buffer with its own token, released separately from the outcome. The
  // outcome must still resolve afterwards.
  TDB_ASSERT_OK(release_buffer(record->reason.token));
  TDB_ASSERT_OK(lookup_outcome(record->outcome));
}

TEST_F(SyncOperationExchange, NothingToPublishGivesTheEmptyRecord) {
  std::uint64_t handle = 0;
  auto operation = start(a, handle);
  EXPECT_EQ(operation->prepared_token, 0u);
  auto record = execute_sync_operation_exchange(handle, exchange_, nullptr);
  TDB_ASSERT_OK(record);
  // Apart from size and version everything is zero, so the byte comparison also requires kind,
  // outcome and reason token to be 0.
  TessoraDbRuntimeSyncOutcomeV1 empty{};
  empty.size = 216;
  empty.version = 1;
  EXPECT_EQ(std::memcmp(&*record, &empty, sizeof empty), 0);
  EXPECT_EQ(operation->outcome_token, 0u);
  // Even an empty result uses up the operation. An outcome_token of 0 therefore doesn't show that
  // the exchange has yet to run.
  TDB_ASSERT_ERROR(execute_sync_operation_exchange(handle, exchange_, nullptr),
                   ErrorKind::ContractViolation, "sync operation already has an exchange outcome");
}

TEST_F(SyncOperationExchange, AFailedExchangeLeavesTheOperationRetryable) {
  a.commit("a1", {{0, 10}, {1, 11}});
  std::uint64_t handle = 0;
  auto operation = start(a, handle);

  // A second handle on the same bucket is closed here, leaving exchange_ open for the retry and
  // for TearDown. It is not released until later, so it still resolves and the error says closed
  // rather than invalid.
  const auto closed = open_exchange_on(bucket_);
  ASSERT_EQ(tessoradb_runtime_exchange_close_v1(closed, nullptr), 0);
  TDB_ASSERT_ERROR(execute_sync_operation_exchange(handle, closed, nullptr),
                   ErrorKind::ContractViolation, "exchange handle is closed");
  TDB_ASSERT_ERROR(execute_sync_operation_exchange(handle, 0, nullptr),
                   ErrorKind::ContractViolation, "exchange handle must be nonzero");
  EXPECT_EQ(operation->outcome_token, 0u);
  EXPECT_EQ(tessoradb_runtime_exchange_release_v1(closed, nullptr), 0);

  // The same operation handle now succeeds with kind 1: neither failure recorded an outcome or
  // used up the prepared request.
  auto record = execute_sync_operation_exchange(handle, exchange_, nullptr);
  TDB_ASSERT_OK(record);
  EXPECT_EQ(record->kind, 1u);
}

TEST_F(SyncOperationExchange, ReleasedOperationsAndClosedSessionsAreRefused) {
  a.commit("a1", {{0, 10}, {1, 11}});
  std::uint64_t handle = 0;
  auto operation = start(a, handle);

  // A step that looked the operation up before its release meets the flag.
  operation->released = true;
  TDB_ASSERT_ERROR(execute_sync_operation_exchange(handle, exchange_, nullptr),
                   ErrorKind::ContractViolation, "sync-operation handle is released");
  // Once removed, the handle no longer resolves and the error text changes. The local shared
  // pointer keeps the operation alive, so its prepared_token can still be read below.
  TDB_ASSERT_OK(sync_operations().remove(handle));
  TDB_ASSERT_ERROR(execute_sync_operation_exchange(handle, exchange_, nullptr),
                   ErrorKind::ContractViolation, "sync-operation handle is invalid or released");
  TDB_ASSERT_ERROR(execute_sync_operation_exchange(0, exchange_, nullptr),
                   ErrorKind::ContractViolation, "sync-operation handle must be nonzero");
  // An outcome token is not an operation handle.
  TDB_ASSERT_ERROR(execute_sync_operation_exchange(operation->prepared_token, exchange_, nullptr),
                   ErrorKind::ContractViolation, "sync-operation handle is invalid or released");

  std::uint64_t second = 0;
  start(a, second);
  // The second operation is registered and not released, so the refusal comes from the state of
  // its session alone.
  TDB_ASSERT_OK(close_session(session_));
  TDB_ASSERT_ERROR(execute_sync_operation_exchange(second, exchange_, nullptr),
                   ErrorKind::ContractViolation, "session handle is closed");
}

}  // namespace sync_operations_test
}  // namespace tessoradb::interface
