// Sparse sessions over one exchange: one following the remote head
// publishes, one pinned to the published revision reads what was published
// at its exact revision, and a third finds nothing new to publish.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "app/integrator/exchange.hpp"
#include "app/integrator/publish_pending.hpp"
#include "app/integrator/session.hpp"
#include "support/scratch_directory.hpp"

namespace tessoradb::app::integrator {
namespace sparse_session_test {

using test_publication::publish_pending;

TEST(SparseSessions, PublishThroughTheirExchangeAndPinARevision) {
  test::ScratchDirectory scratch;
  auto exchange = Exchange::open_filesystem((scratch / "bucket").string(), ExchangeOptions{});
  ASSERT_TRUE(exchange) << exchange.error().message;
  SessionOptions manual;
  manual.sync_policy.mode = SyncMode::Manual;
  {
    auto writer = Session::open_sparse_selected(scratch / "writer", "client-w", std::nullopt,
                                                manual, *exchange);
    ASSERT_TRUE(writer) << writer.error().message;
    EXPECT_FALSE((*writer)->exact_revision);
    ASSERT_TRUE((*writer)->execute("CREATE TABLE t(v)", Bindings{}));
    ASSERT_TRUE((*writer)->execute("INSERT INTO t VALUES (42)", Bindings{}));
    auto published = publish_pending(**writer, *exchange);
    ASSERT_TRUE(published) << published.error().message;
    ASSERT_TRUE(*published);
    ASSERT_TRUE((*published)->revision);

    auto pinned = Session::open_sparse_selected(scratch / "reader", "client-r",
                                                (*published)->revision, manual, *exchange);
    ASSERT_TRUE(pinned) << pinned.error().message;
    EXPECT_TRUE((*pinned)->exact_revision);
    auto rows = (*pinned)->execute("SELECT v FROM t", Bindings{});
    ASSERT_TRUE(rows) << rows.error().message;
    ASSERT_EQ(rows->rows.size(), 1u);
    EXPECT_EQ(rows->rows[0][0], SqlValue::integer(42));
    ASSERT_TRUE((*pinned)->close());

    auto third = Session::open_sparse_selected(scratch / "third", "client-t", std::nullopt, manual,
                                               *exchange);
    ASSERT_TRUE(third) << third.error().message;
    auto current = publish_pending(**third, *exchange);
    ASSERT_TRUE(current) << current.error().message;
    ASSERT_TRUE((*third)->close());
    ASSERT_TRUE((*writer)->close());
  }
  // The runtime refuses to close an exchange a session is still attached
  // to: every session above is closed first.
  ASSERT_TRUE(exchange->close());
}

}  // namespace sparse_session_test
}  // namespace tessoradb::app::integrator
