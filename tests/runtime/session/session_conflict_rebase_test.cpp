// Two sessions publishing to one bucket directory, each through its own
// bucket instance: A publishes first, B's publication is a conflict. B
// prepares the rebase through its session, applies it (the connections
// closed around the base change, its transactions replayed over A's image)
// and publishes on top of A; A follows with a resync; both read the same
// rows. B's transaction that wrote A's key again is set aside, and so is
// its table's creation, which writes nothing over A's image.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/domain/wire_records/object_keys.hpp"
#include "runtime/domain/wire_records/revision.hpp"
#include "runtime/domain/wire_records/revision_reader.hpp"
#include "runtime/session/rebase_session_fixture.hpp"
#include "runtime/session/session_rebase_apply.hpp"
#include "runtime/storage/filesystem_bucket/filesystem_bucket_storage.hpp"
#include "runtime/sync/exchange_context.hpp"
#include "runtime/sync/rebase/rebase_preparation.hpp"
#include "support/scratch_directory.hpp"

namespace tessoradb::runtime::test_sqlite_session {
namespace {

constexpr auto kProfile = SqliteEngineProfile::WalExclusiveV1;

struct NoCollection final : CollectorPort {
  Result<CollectionReport> collect(std::uint64_t, bool) override { return CollectionReport{}; }
};

struct Client {
  Client(const std::filesystem::path& root, std::string_view client_id,
         const std::filesystem::path& bucket_directory, std::uint64_t budget_pieces = 64)
      : session(open(root / client_id, client_id, budget_pieces)),
        connection(ok(connect(*session))),
        bucket(ok(FilesystemBucketStorage::open(bucket_directory))),
        sync(session),
        local(session),
        apply(session),
        context(ok(ExchangeContext::with_platform_transfers(bucket, nullptr, 4, 4,
                                                            std::make_shared<NoCollection>()))) {}
  ~Client() { (void)session->close(); }

  static std::shared_ptr<SqliteSession> open(const std::filesystem::path& directory,
                                             std::string_view client_id,
                                             std::uint64_t budget_pieces) {
    auto opened = SqliteSession::open(
        DirectoryStoreOpener{directory / "local", test_local_branch::options(budget_pieces, kProfile,
                                                                             std::nullopt, client_id)},
        SqliteConfig{(directory / "app.db").string(), {}}, kProfile);
    if (!opened) throw std::runtime_error(opened.error().debug_string());
    return std::move(*opened);
  }

  void execute(std::string sql) { (void)ok(connection.execute(std::move(sql), none())); }
  SqliteRows rows() { return ok(connection.execute("SELECT x, v FROM t ORDER BY x", none())); }
  // The frozen prefix and what publishing it came to, applied when won.
  std::pair<PreparedSync, PublicationOutcome> exchange() {
    std::optional<PreparedSync> job = ok(sync.prepare_sync(std::nullopt));
    if (!job) throw std::runtime_error("nothing to publish");
    PublicationOutcome outcome = ok(context.exchange(*job));
    if (const auto* won = std::get_if<PublishedSync>(&outcome)) {
      EXPECT_TRUE(ok(sync.apply_sync(*won)));
    }
    return {std::move(*job), std::move(outcome)};
  }

  std::shared_ptr<SqliteSession> session;
  SqliteSessionRuntime connection;
  std::shared_ptr<BucketStorage> bucket;
  SessionSyncPort<SqliteSessionState> sync;
  SessionRebasePort<SqliteSessionState> local;
  SessionRebaseApplyPort apply;
  ExchangeContext context;
};

TEST(SessionConflictRebaseTest, TheLoserRebasesReplaysAndPublishesOnTopAndBothClientsAgree) {
  test::ScratchDirectory scratch;
  const std::filesystem::path bucket = scratch.path() / "bucket";
  Client a(scratch.path(), "client-a", bucket);
  Client b(scratch.path(), "client-b", bucket);
  a.execute("CREATE TABLE t(x INTEGER PRIMARY KEY, v TEXT)");
  a.execute("INSERT INTO t VALUES (1, 'a')");
  a.execute("INSERT INTO t VALUES (3, 'a-three')");
  b.execute("CREATE TABLE IF NOT EXISTS t(x INTEGER PRIMARY KEY, v TEXT)");
  b.execute("INSERT INTO t VALUES (2, 'b')");
  b.execute("INSERT INTO t VALUES (3, 'b-three')");

  const auto a_won = std::get<PublishedSync>(a.exchange().second);
  auto [b_job, b_outcome] = b.exchange();
  const auto* conflict = std::get_if<SyncConflict>(&b_outcome);
  ASSERT_NE(conflict, nullptr);
  EXPECT_EQ(conflict->remote_revision, a_won.revision);

  PreparedRebase prepared = ok(prepare_rebase(b.local, b_job, *conflict, b.bucket));
  EXPECT_EQ(prepared.state().remote_revision, a_won.revision);
  const RebaseResult rebased = ok(b.apply.apply_rebase(prepared));
  EXPECT_EQ(rebased.base_revision, a_won.revision);
  EXPECT_TRUE(rebased.connection_reset);
  // B's table already exists on A's image, so its creation writes nothing
  // now; its row 3 collides with A's.
  ASSERT_EQ(rebased.quarantined.size(), 2u);
  EXPECT_EQ(rebased.quarantined[0].error_name, "ReplayNoWrite");
  EXPECT_EQ(rebased.quarantined[1].error_name, "sqlite_error");
  EXPECT_EQ(rebased.quarantined[1].error_code, 1555);
  EXPECT_EQ(rebased.quarantined[1].recipe.statements().front().sql,
            "INSERT INTO t VALUES (3, 'b-three')");
  EXPECT_FALSE(prepared.has_remote_reader()) << "the session took the reader";

  const auto b_won = std::get<PublishedSync>(b.exchange().second);
  const Revision b_record =
      wire_records::decode_revision(
          ok(b.bucket->get(wire_records::revision_key(b_won.revision).value())))
          .value();
  EXPECT_EQ(b_record.parent(), a_won.revision);
  EXPECT_EQ(ok(clear_quarantines(*b.session)), 2u);

  PreparedRebase resync = ok(prepare_resync(a.local, a.bucket));
  EXPECT_FALSE(resync.already_current());
  (void)ok(a.apply.apply_rebase(resync));
  EXPECT_EQ(ok(a.session->status()).base_revision, b_won.revision);
  EXPECT_EQ(a.rows(), b.rows());
  EXPECT_EQ(a.rows().rows.size(), 3u);
}

// A client whose 16 commits fill most of a 2 MiB budget loses the race to
// another client's single row: staging the rebase inbox would hold more
// pieces than the budget allows, so that sync is refused. Reopening the
// branch with a larger budget is the way out: the next sync rebases and
// publishes all 16, nothing lost.
TEST(SessionConflictRebaseTest, ALoserOverItsBudgetPublishesEverythingOnceReopenedWithMore) {
  test::ScratchDirectory scratch;
  const std::filesystem::path bucket = scratch.path() / "bucket";
  // Rows of two pages each: the image itself all but fills the budget of
  // 32 pieces (superseded page versions are not kept).
  constexpr int kCommits = 15;
  auto a = std::make_unique<Client>(scratch.path(), "client-a", bucket, 32);
  Client b(scratch.path(), "client-b", bucket);
  a->execute("CREATE TABLE t(x INTEGER PRIMARY KEY, v BLOB)");
  for (int row = 1; row < kCommits; ++row) {
    a->execute("INSERT INTO t VALUES (" + std::to_string(row) + ", randomblob(120000))");
  }
  // The session's own bootstrap may add one.
  EXPECT_GE(ok(a->session->status()).pending_commits, std::uint64_t{kCommits});
  EXPECT_GE(ok(a->session->status()).protected_piece_bytes, 28 * test_local_branch::kPiece)
      << "the budget is all but full";
  b.execute("CREATE TABLE u(y)");
  b.execute("INSERT INTO u VALUES (1)");
  const auto b_won = std::get<PublishedSync>(b.exchange().second);

  // Refused while the budget stays as it is, however often it is tried.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto [job, outcome] = a->exchange();
    const auto* conflict = std::get_if<SyncConflict>(&outcome);
    ASSERT_NE(conflict, nullptr);
    const auto refused = prepare_rebase(a->local, job, *conflict, a->bucket);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), ErrorKind::WriteCapacityExceeded)
        << refused.error().debug_string();
  }

  a.reset();
  a = std::make_unique<Client>(scratch.path(), "client-a", bucket, 64);
  auto [job, outcome] = a->exchange();
  const auto* conflict = std::get_if<SyncConflict>(&outcome);
  ASSERT_NE(conflict, nullptr);
  EXPECT_EQ(conflict->remote_revision, b_won.revision);
  PreparedRebase prepared = ok(prepare_rebase(a->local, job, *conflict, a->bucket));
  const RebaseResult rebased = ok(a->apply.apply_rebase(prepared));
  EXPECT_TRUE(rebased.quarantined.empty());
  const auto a_won = std::get<PublishedSync>(a->exchange().second);
  EXPECT_EQ(ok(a->session->status()).pending_commits, 0u);

  PreparedRebase resync = ok(prepare_resync(b.local, b.bucket));
  (void)ok(b.apply.apply_rebase(resync));
  EXPECT_EQ(ok(b.session->status()).base_revision, a_won.revision);
  EXPECT_EQ(single_integer(ok(b.connection.execute("SELECT count(*) FROM t", none()))),
            kCommits - 1);
  EXPECT_EQ(single_integer(ok(b.connection.execute("SELECT count(*) FROM u", none()))), 1);
}

// `count` rows of one page each inserted into `table` by one statement.
std::string rows_of(std::string_view table, int count) {
  return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(count) + ") INSERT INTO " + std::string(table) +
         " SELECT i, randomblob(60000) FROM n";
}

// A full session reads every page locally until its budget evicts pages of
// its base; those are then read again from the bucket through the reader
// that the resync gave the session, and cached anew. B follows A's image of
// 40 large rows with a budget of 64 pieces, then writes 30 rows of its own:
// its base pages must make room, and the write and a read of every page of
// the image still succeed.
TEST(SessionConflictRebaseTest, AFullSessionReadsEvictedBasePagesAgainFromTheBucket) {
  test::ScratchDirectory scratch;
  const std::filesystem::path bucket = scratch.path() / "bucket";
  constexpr int kRows = 40;
  constexpr int kWritten = 30;
  Client a(scratch.path(), "client-a", bucket, 256);
  Client b(scratch.path(), "client-b", bucket, 64);
  a.execute("CREATE TABLE t(x INTEGER PRIMARY KEY, v BLOB)");
  a.execute(rows_of("t", kRows));
  const auto a_won = std::get<PublishedSync>(a.exchange().second);
  const SqliteRows a_sums =
      ok(a.connection.execute("SELECT count(*), sum(length(v)), sum(unicode(v)) FROM t", none()));

  PreparedRebase resync = ok(prepare_resync(b.local, b.bucket));
  (void)ok(b.apply.apply_rebase(resync));
  ASSERT_EQ(ok(b.session->status()).base_revision, a_won.revision);
  EXPECT_TRUE(ok(b.connection.has_remote_reader()));

  // 30 pages more in one commit: few enough to stay unpublished within the
  // budget, enough to push base pages out.
  b.execute("CREATE TABLE u(x INTEGER PRIMARY KEY, v BLOB)");
  b.execute(rows_of("u", kWritten));
  const BranchStatus status = ok(b.session->status());
  ASSERT_GT(status.piece_count, 64u) << "the image outgrew the budget";
  EXPECT_LE(status.resident_piece_bytes, 64 * test_local_branch::kPiece);

  EXPECT_EQ(ok(b.connection.execute("SELECT count(*), sum(length(v)), sum(unicode(v)) FROM t",
                                    none())),
            a_sums);
  EXPECT_EQ(single_integer(ok(b.connection.execute("SELECT count(*) FROM u", none()))), kWritten);
  const SqliteRows check = ok(b.connection.execute("PRAGMA integrity_check", none()));
  ASSERT_EQ(check.rows.size(), 1u);
  EXPECT_EQ(check.rows[0][0].as_text(), "ok");
}

}  // namespace
}  // namespace tessoradb::runtime::test_sqlite_session
