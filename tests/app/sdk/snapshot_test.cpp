// Snapshots of a published revision over a real bucket directory: which
// directory an open claims and so removes again, queries and their
// refusals, status before and after close, and the Remote they borrow.
#include "app/sdk/snapshot.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "app/integrator/session.hpp"
#include "app/sdk/database_sync.hpp"
#include "support/scratch_directory.hpp"

namespace tessoradb::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHeldByAnother =
    "local directory is already open by another database or snapshot";

class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto remote = Remote::from_directory((scratch_ / "bucket").string());
    ASSERT_TRUE(remote) << remote.error().message;
    remote_.emplace(std::move(*remote));
    revision_ = publish();
  }

  void TearDown() override { EXPECT_TRUE(remote_->close()) << "every snapshot was closed"; }

  // A database outside the SDK's model publishes one table of two rows.
  Revision publish() {
    integrator::SessionOptions options;
    options.sync_policy.mode = integrator::SyncMode::Manual;
    auto session = integrator::Session::open(scratch_ / "writer", "writer", options);
    EXPECT_TRUE(session) << session.error().message;
    if (!session) return {};
    for (const char* sql : {"CREATE TABLE t(v INTEGER)", "INSERT INTO t VALUES (1), (2)"}) {
      EXPECT_TRUE((*session)->execute(sql, integrator::Bindings{}));
    }
    auto exchange = remote_->require_open();
    EXPECT_TRUE(exchange);
    auto published = synchronize(**session, **exchange);
    EXPECT_TRUE(published) << published.error().message;
    EXPECT_TRUE((*session)->close());
    const auto* form =
        published ? std::get_if<SyncResult::Published>(&published->outcome) : nullptr;
    EXPECT_NE(form, nullptr);
    return form ? form->revision : Revision{};
  }

  Result<std::unique_ptr<Snapshot>> open_at(const fs::path& path,
                                            std::optional<Revision> revision = std::nullopt) {
    return Snapshot::open_revision(path, *remote_, revision.value_or(revision_));
  }

  test::ScratchDirectory scratch_;
  std::optional<Remote> remote_;
  Revision revision_{};
};

TEST_F(SnapshotTest, ANewNestedDirectoryIsClaimedQueriedAndRemovedWithoutItsParents) {
  const fs::path path = scratch_ / "a" / "b" / "snap";
  auto snapshot = open_at(path);
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  EXPECT_TRUE(fs::is_directory(path));

  auto rows = (*snapshot)->query("SELECT v FROM t ORDER BY v");
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(rows->size(), 2u);
  auto mutation = (*snapshot)->query("INSERT INTO t VALUES (3)");
  ASSERT_FALSE(mutation) << "a snapshot never writes";
  EXPECT_EQ(mutation.error().code, "write_in_query");
  EXPECT_EQ(mutation.error().message, "query accepts only read-only SQL");
  auto unchanged = (*snapshot)->query("SELECT count(*) FROM t");
  ASSERT_TRUE(unchanged) << unchanged.error().message;

  auto refused = remote_->close();
  ASSERT_FALSE(refused) << "the snapshot borrows the Remote";
  EXPECT_EQ(refused.error().message, "remote still has open databases or snapshots");

  auto open_status = (*snapshot)->status();
  ASSERT_TRUE(open_status) << open_status.error().message;
  EXPECT_FALSE(open_status->closed);
  EXPECT_EQ(open_status->revision, revision_);
  ASSERT_TRUE((*snapshot)->close());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::is_directory(scratch_ / "a" / "b"));

  auto closed_status = (*snapshot)->status();
  ASSERT_TRUE(closed_status) << closed_status.error().message;
  EXPECT_EQ(closed_status->revision, revision_);
  EXPECT_TRUE(closed_status->closed);
  // Pieces may still arrive until close; the value read then is kept.
  EXPECT_GE(closed_status->resident_piece_bytes, open_status->resident_piece_bytes);
  auto after = (*snapshot)->query("SELECT 1");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "snapshot is closed");
  EXPECT_EQ(after.error().code, "snapshot_closed");
  EXPECT_TRUE((*snapshot)->close()) << "a second close succeeds";
}

TEST_F(SnapshotTest, AnExistingDirectoryIsNeverRemoved) {
  const fs::path path = scratch_ / "existing";
  fs::create_directories(path);
  Revision unretained{};
  unretained.fill(0xAB);
  auto failed = open_at(path, unretained);
  ASSERT_FALSE(failed) << "the revision was never published";
  EXPECT_TRUE(fs::is_directory(path));

  auto snapshot = open_at(path);
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  ASSERT_TRUE((*snapshot)->close());
  EXPECT_TRUE(fs::is_directory(path));
}

TEST_F(SnapshotTest, AFailedOpenRemovesOnlyTheDirectoryItCreated) {
  Revision unretained{};
  unretained.fill(0xAB);
  const fs::path created = scratch_ / "parent" / "unretained";
  auto failed = open_at(created, unretained);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(fs::exists(created));
  EXPECT_TRUE(fs::is_directory(scratch_ / "parent"));

  // A directory another snapshot holds is theirs: the refusal removes nothing.
  const fs::path held = scratch_ / "held";
  auto holder = open_at(held);
  ASSERT_TRUE(holder) << holder.error().message;
  auto second = open_at(held);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, kHeldByAnother);
  EXPECT_EQ(second.error().code, "invalid_state");
  EXPECT_TRUE(fs::is_directory(held));
  auto rows = (*holder)->query("SELECT count(*) FROM t");
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_TRUE((*holder)->close());
}

TEST_F(SnapshotTest, ArgumentsAndAClosedRemoteAreRefusedBeforeAnyDirectoryIsMade) {
  auto empty = open_at("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "database path is empty");

  OpenOptions bad;
  bad.connection.maximum_rows = 0;
  const fs::path path = scratch_ / "never";
  auto invalid = Snapshot::open_revision_with_options(path, *remote_, revision_, bad);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().code, "invalid_argument");
  EXPECT_FALSE(fs::exists(path));

  ASSERT_TRUE(remote_->close());
  auto closed = open_at(path);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "remote is closed");
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace tessoradb::app
