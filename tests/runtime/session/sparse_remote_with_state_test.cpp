/*
 * Checks that building a sparse remote starts a prefetch runtime only when prefetch options are
 * given, and that each runtime takes a fresh identity. The fixture opens a real session and
 * connection, takes an owner client from the connection's state and hands it to every remote it
 * builds. The test steers the identity counter directly and compares counts of live prefetch
 * threads to show that none outlives its remote.
 */
#include "runtime/session/connection_owner/sparse_remote_with_state.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <vector>

#include "runtime/session/prefetch_runtime_identity.hpp"
#include "runtime/session/sqlite_session_fixture.hpp"
#include "runtime/storage/memory_stores/memory_bucket_storage.hpp"
#include "support/revision_chain.hpp"

namespace tessoradb::runtime::test_sqlite_session {
namespace {

std::size_t prefetch_workers() {
  return platform::count_live_named_threads("tessoradb_runtime-prefetch-");
}

class SparseRemoteWithStateTest : public SqliteSessionTest {
 protected:
  SparseRemoteWithStateTest() {
    open_session();
    connection_.emplace(connect_ok());
    owner_.emplace(ok(connection_->call(
        [](SqliteSessionState& state) -> Result<OwnerClient<SqliteSessionState>> {
          return state.owner();
        })));
  }
  ~SparseRemoteWithStateTest() override {
    // The counter is set through a free function and outlives the fixture, so it goes back to 0
    // here; otherwise the exhausted value would reach later tests in the same process.
    set_last_prefetch_runtime_identity_for_testing(0);
    if (connection_) (void)connection_->close();
  }

  Result<std::shared_ptr<SparseRemote>> make(std::optional<PrefetchOptions> options) {
    const SparseBranchState state{std::make_shared<const std::vector<Digest>>(), std::nullopt,
                                  {}, 64 * kPageBytes, nullptr};
    return sparse_remote_with_state(test::memory_reader(), state, std::move(options), *owner_,
                                    false);
  }

  std::optional<SqliteSessionRuntime> connection_;
  std::optional<OwnerClient<SqliteSessionState>> owner_;
};

TEST_F(SparseRemoteWithStateTest, PrefetchOptionsStartARuntimeUnderANewIdentity) {
  const std::size_t workers_before = prefetch_workers();
  {
    auto direct = make(std::nullopt);
    ASSERT_TRUE(direct) << direct.error().debug_string();
    EXPECT_FALSE((*direct)->has_prefetch_runtime());
  }
  set_last_prefetch_runtime_identity_for_testing(41);
  {
    auto prefetching = make(PrefetchOptions::defaults());
    ASSERT_TRUE(prefetching) << prefetching.error().debug_string();
    EXPECT_TRUE((*prefetching)->has_prefetch_runtime());
    // From 41, building the remote took 42, so this call gets 43; 44 would mean the build had used
    // two identities.
    EXPECT_EQ(next_prefetch_runtime_identity().value(), 43u);
    TDB_ASSERT_OK((*prefetching)->close());
  }
  EXPECT_EQ(prefetch_workers(), workers_before);

  set_last_prefetch_runtime_identity_for_testing(std::numeric_limits<std::uint64_t>::max());
  TDB_ASSERT_ERROR(make(PrefetchOptions::defaults()), ErrorKind::InternalFailure,
                   "prefetch runtime identity space is exhausted");
  // The refused build must leave no worker running.
  EXPECT_EQ(prefetch_workers(), workers_before);
}

}  // namespace
}  // namespace tessoradb::runtime::test_sqlite_session
