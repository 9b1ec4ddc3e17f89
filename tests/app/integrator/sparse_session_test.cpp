#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/integrator/exchange.hpp"
#include "app/integrator/session.hpp"
#include "support/scratch_directory.hpp"

namespace tessoradb::app::integrator::sparse_session_test {
namespace {

// Notes the records a sparse open passes, then forwards to the library.
struct SparseOpenRecorder {
  static inline RuntimeApi api;
  static inline std::vector<TessoraDbRuntimeSparseOptionsV1> sparse;
  static inline std::vector<bool> with_prefetch;

  static void reset() {
    api = native_runtime_api();
    api.session_open_sparse = &open;
    api.session_open_sparse_prefetch = &open_prefetch;
    sparse.clear();
    with_prefetch.clear();
  }
  static std::int32_t open(const TessoraDbRuntimeOpenOptionsV1* options,
                           const TessoraDbRuntimeAttachmentOptionsV1* attachment,
                           const TessoraDbRuntimeSparseOptionsV1* record, std::uint64_t exchange,
                           std::uint64_t* session, TessoraDbRuntimeErrorV1* error) {
    sparse.push_back(*record);
    with_prefetch.push_back(false);
    return tessoradb_runtime_session_open_sparse_v1(options, attachment, record, exchange,
                                                    session, error);
  }
  static std::int32_t open_prefetch(const TessoraDbRuntimeOpenOptionsV1* options,
                                    const TessoraDbRuntimeAttachmentOptionsV1* attachment,
                                    const TessoraDbRuntimeSparseOptionsV1* record,
                                    const TessoraDbRuntimePrefetchOptionsV1* prefetch,
                                    std::uint64_t exchange, std::uint64_t* session,
                                    TessoraDbRuntimeErrorV1* error) {
    sparse.push_back(*record);
    with_prefetch.push_back(true);
    return tessoradb_runtime_session_open_sparse_prefetch_v1(options, attachment, record,
                                                             prefetch, exchange, session, error);
  }
};

class SparseSessionClientTest : public testing::Test {
 protected:
  void SetUp() override {
    SparseOpenRecorder::reset();
    auto opened = Exchange::open_filesystem((scratch_ / "bucket").string(), ExchangeOptions{},
                                            SparseOpenRecorder::api);
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    exchange_.emplace(std::move(*opened));
  }

  test::ScratchDirectory scratch_;
  std::optional<Exchange> exchange_;
};

// A session following the remote head is bound to it: its automatic policy
// starts a driver at open, a second policy wakes it, a manual one stops it.
TEST_F(SparseSessionClientTest, ABoundSessionRunsItsDriverAsItsPolicySays) {
  auto session = Session::open_sparse_selected(scratch_ / "sparse", "client-a", std::nullopt,
                                               SessionOptions{}, *exchange_);
  ASSERT_TRUE(session.has_value()) << session.error().message;
  Session& sparse = **session;
  ASSERT_EQ(SparseOpenRecorder::sparse.size(), 1u);
  EXPECT_EQ(SparseOpenRecorder::sparse[0].flags, 0u);
  EXPECT_FALSE(SparseOpenRecorder::with_prefetch[0]);
  EXPECT_FALSE(sparse.exact_revision);

  auto first_driver = sparse.auto_sync_driver.driver();
  ASSERT_TRUE(first_driver.has_value());
  ASSERT_TRUE(first_driver->has_value());

  ASSERT_TRUE(sparse.execute("CREATE TABLE t(v)", Bindings{}));
  ASSERT_TRUE(sparse.execute_mutation("INSERT INTO t VALUES (1)", Bindings{}));
  EXPECT_EQ(sparse.session_status().value(), (SessionStatusFlags{true, false, false}));

  auto again = sparse.set_sync_policy(SyncPolicy{});
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(sparse.auto_sync_driver.driver().value(), *first_driver);

  SyncPolicy manual;
  manual.mode = SyncMode::Manual;
  ASSERT_TRUE(sparse.set_sync_policy(manual));
  EXPECT_EQ(sparse.auto_sync_driver.driver().value(), std::nullopt);

  ASSERT_TRUE(sparse.set_sync_policy(SyncPolicy{}));
  EXPECT_TRUE(sparse.auto_sync_driver.driver().value().has_value());
  ASSERT_TRUE(sparse.close());
  EXPECT_EQ(sparse.auto_sync_driver.driver().value(), std::nullopt);
  ASSERT_TRUE(exchange_->close());
}

TEST_F(SparseSessionClientTest, AnExactRevisionAndPrefetchReachTheRuntime) {
  Digest revision{};
  revision[0] = 0xAB;
  revision[31] = 0xCD;
  SessionOptions options;
  options.prefetch.emplace();
  options.prefetch->concurrency = FixedConcurrencyPolicy{4};
  options.prefetch->memory_budget_bytes = 1 << 20;
  options.prefetch->absolute_concurrency = 4;
  options.prefetch->pending_page_maximum = 64;
  // The bucket holds no such revision: the runtime refuses, and the client
  // passes its refusal on.
  auto session = Session::open_sparse_selected(scratch_ / "exact", "client-a", revision, options,
                                               *exchange_);
  ASSERT_FALSE(session.has_value());
  EXPECT_NE(session.error().code, 18);
  ASSERT_EQ(SparseOpenRecorder::sparse.size(), 1u);
  EXPECT_TRUE(SparseOpenRecorder::with_prefetch[0]);
  const auto& sent = SparseOpenRecorder::sparse[0];
  EXPECT_EQ(sent.size, 48u);
  EXPECT_EQ(sent.flags, 1u);
  EXPECT_EQ(sent.revision[0], 0xAB);
  EXPECT_EQ(sent.revision[31], 0xCD);
}

TEST_F(SparseSessionClientTest, AClosedExchangeIsRefusedAfterTheOptions) {
  ASSERT_TRUE(exchange_->close());
  SessionOptions bad_policy;
  bad_policy.sync_policy.retry_max_ms = 86'400'001;
  auto refused_policy = Session::open_sparse_selected(scratch_ / "s", "client-a", std::nullopt,
                                                      bad_policy, *exchange_);
  ASSERT_FALSE(refused_policy.has_value());
  EXPECT_EQ(refused_policy.error().message,
            "sync maximum retry interval must be between 1 and 86400000 milliseconds");
  auto refused = Session::open_sparse_selected(scratch_ / "s", "client-a", std::nullopt,
                                               SessionOptions{}, *exchange_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "tessoradb Runtime exchange is closed");
  EXPECT_TRUE(SparseOpenRecorder::sparse.empty());
}

}  // namespace
}  // namespace tessoradb::app::integrator::sparse_session_test
