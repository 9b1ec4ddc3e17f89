// Sparse sessions paired with their exchange: syncing without naming it,
// and a session pinned to a published revision reading what was published.
#include "app/integrator/sparse_session.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "support/scratch_directory.hpp"

namespace tessoradb::app::integrator {
namespace sparse_session_test {

TEST(SparseSessionPairs, SyncThroughTheirOwnExchangeAndPinARevision) {
  test::ScratchDirectory scratch;
  std::shared_ptr<const Exchange> exchange;
  {
    auto opened = Exchange::open_filesystem((scratch / "bucket").string(), ExchangeOptions{});
    ASSERT_TRUE(opened) << opened.error().message;
    exchange = std::make_shared<const Exchange>(std::move(*opened));
  }
  SessionOptions manual;
  manual.sync_policy.mode = SyncMode::Manual;

  auto writer =
      SharedSparseSession::open_sparse_shared(scratch / "writer", "client-w", manual, exchange);
  ASSERT_TRUE(writer) << writer.error().message;
  ASSERT_TRUE(writer->session().execute("CREATE TABLE t(v)", Bindings{}));
  ASSERT_TRUE(writer->session().execute("INSERT INTO t VALUES (42)", Bindings{}));
  auto published = writer->sync(std::nullopt);
  ASSERT_TRUE(published) << published.error().message;
  ASSERT_TRUE(*published);
  ASSERT_TRUE((*published)->revision);

  auto pinned = SharedSparseSession::open_at_shared(scratch / "reader", "client-r",
                                                    *(*published)->revision, manual, exchange);
  ASSERT_TRUE(pinned) << pinned.error().message;
  EXPECT_TRUE(pinned->session().exact_revision);
  auto rows = pinned->session().execute("SELECT v FROM t", Bindings{});
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->rows.size(), 1u);
  EXPECT_EQ(rows->rows[0][0], SqlValue::integer(42));
  ASSERT_TRUE(pinned->close());

  // The borrowing pair over the same exchange: nothing new to publish.
  auto borrowed =
      SparseSession::open(scratch / "third", "client-t", std::nullopt, manual, *exchange);
  ASSERT_TRUE(borrowed) << borrowed.error().message;
  auto current = borrowed->sync(std::nullopt);
  ASSERT_TRUE(current) << current.error().message;
  ASSERT_TRUE(borrowed->close());
  ASSERT_TRUE(writer->close());
}

}  // namespace sparse_session_test
}  // namespace tessoradb::app::integrator
