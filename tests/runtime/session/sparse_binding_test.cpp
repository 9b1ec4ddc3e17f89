/*
 * Exercises how spawning a session binds a local branch to revisions held in a bucket, either to
 * the bucket's head or to one exact revision. Each test publishes to an in-memory bucket through a
 * revision chain, spawns a session on a named scratch directory, then reads the branch's base back
 * on its owner. Spawning the same name again reopens the same local state, which is how the tests
 * see what an earlier spawn left behind. The earlier session must therefore be gone before the
 * name is reused. Refused spawns are checked by error kind and by their lack of side effects.
 */
#include "runtime/session/sparse_binding.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/branch/local_branch/local_branch_fixture.hpp"
#include "runtime/platform/named_thread.hpp"
#include "runtime/session/session_connect.hpp"
#include "runtime/session/session_spawn.hpp"
#include "runtime/storage/memory_stores/memory_bucket_storage.hpp"
#include "support/revision_chain.hpp"
#include "support/scratch_directory.hpp"

namespace tessoradb::runtime {
namespace {

// Compared before and after refused spawns, so an owner thread left running by a failed spawn
// shows up as a higher count.
std::size_t live_database_owners() {
  return platform::count_live_named_threads("tessoradb_runtime-database-owner");
}

class SparseBindingTest : public ::testing::Test {
 protected:
  SparseBindingTest()
      : bucket_(std::make_shared<MemoryBucketStorage>()), chain_(bucket_, test::ChainOptions{}) {}

  // The name selects both the branch directory and app.db, so a repeated name reopens existing
  // state and a new one starts pristine. Passing nullopt for sparse opens the branch with no
  // bucket binding.
  Result<SpawnedSession> spawn(const std::string& name, std::optional<SparseBinding> sparse) {
    return spawn_captured(
        DirectoryStoreOpener{scratch_.path() / name / "local", test_local_branch::options()},
        SqliteConfig{(scratch_.path() / name / "app.db").string(), {}},
        SqliteEngineProfile::WalExclusiveV1, *platform::FileSystem::os(), std::move(sparse));
  }
  // Leaving revision empty asks for the head; a digest asks for exactly that revision. The default
  // concurrency of 4 lies inside the accepted range of 1 to 256.
  SparseBinding binding(std::optional<Digest> revision = std::nullopt,
                        std::uint64_t concurrency = 4) {
    return SparseBinding{SparseBucketStorageSource{bucket_, concurrency}, revision};
  }
  // The base the branch holds, read on its owner.
  static std::pair<std::optional<Digest>, std::vector<Digest>> base_of(SpawnedSession& session) {
    // The lambda copies the digests into the returned pair, so the result stays usable after the
    // call on the owner ends. An error from either read reaches value(), which throws and fails
    // the test.
    return session.branch_owner.client()
        .call([](LocalBranch& branch) -> Result<std::pair<std::optional<Digest>,
                                                          std::vector<Digest>>> {
          auto revision = branch.base_revision();
          if (!revision) return std::unexpected(std::move(revision.error()));
          auto pieces = branch.shared_base_piece_digests();
          if (!pieces) return std::unexpected(std::move(pieces.error()));
          return std::pair{*revision, **pieces};
        })
        .value();
  }

  test::ScratchDirectory scratch_;
  // Must stay declared before chain_, whose constructor takes this pointer; members are
  // initialised in declaration order.
  std::shared_ptr<MemoryBucketStorage> bucket_;
  test::RevisionChain chain_;
};

TEST_F(SparseBindingTest, ImmutableReadConcurrencyMustLieBetweenOneAnd256) {
  chain_.publish();
  // Each spawned session is destroyed at the end of its loop iteration, so the count should be
  // back at this baseline after all four cases.
  const std::size_t owners_before = live_database_owners();
  struct Case {
    std::uint64_t concurrency;
    bool accepted;
  };
  // The cases sit on both sides of each limit: 0 and 257 are refused, 1 and 256 accepted.
  for (const Case& c : {Case{0, false}, Case{1, true}, Case{256, true}, Case{257, false}}) {
    const std::string name = "c" + std::to_string(c.concurrency);
    auto spawned = spawn(name, binding(std::nullopt, c.concurrency));
    EXPECT_EQ(spawned.has_value(), c.accepted) << c.concurrency;
    if (!spawned) {
      EXPECT_EQ(spawned.error().kind(), ErrorKind::ContractViolation);
      EXPECT_EQ(spawned.error().message(), "immutable read concurrency must be between 1 and 256");
      // Refused before any bucket read: the branch stayed pristine.
      auto again = spawn(name, std::nullopt);
      ASSERT_TRUE(again) << again.error().debug_string();
      // A revision was published at the start, so a base installed before the refusal would appear
      // here as a digest instead of nullopt.
      EXPECT_EQ(base_of(*again).first, std::nullopt);
    }
  }
  EXPECT_EQ(live_database_owners(), owners_before);
}

TEST_F(SparseBindingTest, HeadBindingInstallsTheHeadOnlyOnAPristineBranch) {
  {
    // A bucket never published: a reader, no base.
    auto spawned = spawn("never", binding());
    ASSERT_TRUE(spawned) << spawned.error().debug_string();
    EXPECT_TRUE(spawned->remote_reader.has_value());
    EXPECT_FALSE(spawned->exact_revision);
    EXPECT_EQ(base_of(*spawned).first, std::nullopt);
  }
  const Digest first = chain_.publish();
  {
    // The enclosing scope ends this session before "b" is opened again below.
    auto spawned = spawn("b", binding());
    ASSERT_TRUE(spawned) << spawned.error().debug_string();
    EXPECT_TRUE(spawned->remote_reader.has_value());
    EXPECT_FALSE(spawned->exact_revision);
    const auto [revision, pieces] = base_of(*spawned);
    EXPECT_EQ(revision, first);
    EXPECT_EQ(pieces, chain_.pieces(0));
  }
  // The head moved; the branch has a base now and keeps it.
  chain_.publish();
  // With two revisions published, the head is now the second, so a base still equal to first shows
  // that reopening did not rebind.
  auto reopened = spawn("b", binding());
  ASSERT_TRUE(reopened) << reopened.error().debug_string();
  EXPECT_EQ(base_of(*reopened).first, first);
}

TEST_F(SparseBindingTest, ExactBindingPinsARetainedRevisionReadOnly) {
  const Digest first = chain_.publish();
  // Moves the head past first, so the base checked below can only match if the requested digest
  // was used rather than the head.
  chain_.publish();
  auto spawned = spawn("exact", binding(first));
  ASSERT_TRUE(spawned) << spawned.error().debug_string();
  EXPECT_TRUE(spawned->exact_revision);
  EXPECT_TRUE(spawned->remote_reader.has_value());
  const auto [revision, pieces] = base_of(*spawned);
  EXPECT_EQ(revision, first);
  EXPECT_EQ(pieces, chain_.pieces(0));
  // Pinning fetched no piece: none is resident.
  auto resident = spawned->branch_owner.client()
                      .call([](LocalBranch& branch) { return branch.resident_piece_digests(); })
                      .value();
  EXPECT_TRUE(resident.empty());
}

TEST_F(SparseBindingTest, ExactBindingBelowTheFloorIsRetiredAndChangesNothing) {
  const Digest first = chain_.publish();
  chain_.publish();
  // The first revision has index 0, so a floor of 1 retires it while the second stays retained.
  chain_.set_floor(1);
  const std::size_t owners_before = live_database_owners();
  auto spawned = spawn("old", binding(first));
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error().kind(), ErrorKind::HistoryRetired);
  EXPECT_EQ(live_database_owners(), owners_before);
  // Reopening the same name without a binding reveals whether the refused spawn left a base
  // behind.
  auto local = spawn("old", std::nullopt);
  ASSERT_TRUE(local) << local.error().debug_string();
  EXPECT_EQ(base_of(*local).first, std::nullopt);
}

TEST_F(SparseBindingTest, ExactBindingRefusesUnpublishedLocalState) {
  const Digest first = chain_.publish();
  {
    auto spawned = spawn("dirty", std::nullopt);
    ASSERT_TRUE(spawned) << spawned.error().debug_string();
    // The session takes over the spawned parts by move, so spawned must not be used after this.
    SqliteSession session(std::move(*spawned));
    auto connection = connect(session);
    ASSERT_TRUE(connection) << connection.error().debug_string();
    // This table is the unpublished local state; closing the connection and then the session
    // leaves it on disk for the next spawn.
    ASSERT_TRUE(connection->execute("CREATE TABLE t(x)", SqliteBindings()));
    ASSERT_TRUE(connection->close());
    ASSERT_TRUE(session.close());
  }
  // The requested revision is published and no floor was set, so the refusal comes from the local
  // table and not from the digest.
  auto spawned = spawn("dirty", binding(first));
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error().kind(), ErrorKind::ContractViolation);
  EXPECT_EQ(spawned.error().message(),
            "read-only revision selection requires no unpublished local state");
}

}  // namespace
}  // namespace tessoradb::runtime
