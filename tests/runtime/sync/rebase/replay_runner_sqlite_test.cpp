// The replay runner end to end over real SQLite: two writers start from one
// genesis (a table t) and each commits offline; the second rebases onto the
// first's image and replays its own transactions through captured execution
// on a WAL connection, the way a session will.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/capture/wal_vfs_fixture.hpp"
#include "runtime/sync/rebase/recipe_digest.hpp"
#include "runtime/sync/rebase/replay_runner.hpp"
#include "support/wal_replay_port.hpp"

namespace tessoradb::runtime::test_wal_vfs {
namespace {

// One writer's image, as another client would have published it.
struct RemoteImage {
  // The digest of a fixed text, not of the image's content. It only has to be recognisable when a
  // run reports its base revision.
  Digest revision = Digest::of(std::string("revision of writer A"));
  std::vector<Digest> pieces;
  // Keyed by digest, so equal pages share one entry while `pieces` still lists a digest for each
  // page index.
  std::map<Digest, Bytes> bytes;
  std::vector<RemoteRecipeDigest> recipes;
};

// The order of calls matters: `writer_a` first, because it puts the store back to the genesis and
// would wipe anything B had committed; then `writer_b`; then `rebase_onto`, which needs B's
// commits in the outbox.
class ReplayOverSqliteTest : public WalSessionTest {
 protected:
  ReplayOverSqliteTest() {
    run_on_fresh_connection({"CREATE TABLE t(x INTEGER PRIMARY KEY, y TEXT)"});
    // EXPECT rather than ASSERT, since a fatal assertion returns from its function in a way a
    // constructor does not allow. The session is closed before the copy so that the directory is
    // copied at rest.
    EXPECT_TRUE(close_session().has_value());
    std::filesystem::copy(store_path(), genesis_path(), std::filesystem::copy_options::recursive);
    open_session();
  }

  std::filesystem::path genesis_path() const { return scratch_.path() / "genesis"; }

  // No statement opens a transaction of its own accord, so each one autocommits and becomes a
  // separate commit in the outbox: two INSERTs give two transactions.
  void run_on_fresh_connection(const std::vector<std::string>& statements) {
    WalConnection connection = ok(connect());
    for (const std::string& sql : statements) {
      ok(execute_captured(*connection.sql, *connection.vfs, sql, no_bindings()));
    }
    // A failure here returns from this helper alone; the calling test or helper carries on.
    ASSERT_TRUE(connection.close().has_value());
  }

  // Writer A commits offline; its image and recipes are what B meets as the
  // remote winner. The store then goes back to the genesis for writer B.
  RemoteImage writer_a(const std::vector<std::string>& statements) {
    run_on_fresh_connection(statements);
    RemoteImage image;
    // The lambda fills `image` by reference; its own result only tells whether the branch could be
    // read.
    auto copied = access().call([&image](LocalBranch& branch) -> Result<void> {
      auto pieces = branch.current_piece_digests();
      if (!pieces) return std::unexpected(std::move(pieces.error()));
      image.pieces = **pieces;
      for (std::size_t index = 0; index < image.pieces.size(); ++index) {
        auto page = branch.read_piece(index);
        if (!page) return std::unexpected(std::move(page.error()));
        image.bytes.emplace(image.pieces[index], std::move(*page));
      }
      // Nothing has been published yet, so the outbox still holds the genesis commits ahead of A's
      // own. Both go into the recipes, which is how the rebase can recognise the genesis in B's
      // history.
      auto outbox = branch.pending_commits();
      if (!outbox) return std::unexpected(std::move(outbox.error()));
      for (const LocalCommit& commit : *outbox) {
        image.recipes.push_back(
            {commit.transaction_id(), rebase::recipe_digest(commit.recipe()).value()});
      }
      return {};
    });
    // The streamed part is evaluated only when the check fails, so `error()` is not touched on a
    // successful result.
    EXPECT_TRUE(copied.has_value()) << copied.error().debug_string();
    EXPECT_TRUE(close_session().has_value());
    // The old directory has to go first: a recursive copy without an overwrite option reports an
    // error on files that exist, and leftovers of A's commits must not mix with B's.
    std::filesystem::remove_all(store_path());
    std::filesystem::copy(genesis_path(), store_path(), std::filesystem::copy_options::recursive);
    open_session();
    return image;
  }

  // Stages A's image as a resync and begins the rebase, as preparation and
  // the rebase application do; then opens a fresh session over the result.
  LocalBranch::BegunRebase rebase_onto(const RemoteImage& image) {
    LocalBranch::BegunRebase begun =
        ok(access().call([&image](LocalBranch& branch) -> Result<LocalBranch::BegunRebase> {
          auto state = rebase::make_rebase_state(
              RebaseKind::Resync, std::nullopt, std::nullopt, image.revision, 1, image.pieces,
              image.recipes, TransactionId::parse(std::string_view("nonce-1")).value());
          if (!state) return std::unexpected(wire::to_runtime_error(state.error()));
          // The branch answers with the digests it wants from the image. Just those are staged,
          // and the step is skipped when it wants none.
          auto wanted = branch.claim_rebase_piece_batch(state->identifier, image.pieces);
          if (!wanted) return std::unexpected(std::move(wanted.error()));
          if (!wanted->empty()) {
            RebasePieceBatch batch;
            for (const Digest& digest : *wanted) batch.emplace(digest, image.bytes.at(digest));
            auto staged = branch.stage_rebase_piece_batch(state->identifier, 0, std::move(batch));
            if (!staged) return std::unexpected(std::move(staged.error()));
          }
          if (auto finished = branch.finish_rebase_stage(*state); !finished) {
            return std::unexpected(std::move(finished.error()));
          }
          // The state is read back from the branch, so the rebase begins from what the finished
          // stage stored rather than from the local `state`.
          auto durable = branch.rebase_state();
          if (!durable) return std::unexpected(std::move(durable.error()));
          return branch.begin_rebase(**durable);
        }));
    reopen_session();
    return begun;
  }

  // Reads through the caller's own connection. Sorting by x makes the result comparable with a
  // literal list, and the dereferences rely on every y being text, as it is in all rows these
  // tests insert.
  std::vector<std::pair<std::int64_t, std::string>> rows(WalConnection& connection) {
    const SqliteRows found = ok(execute_captured(*connection.sql, *connection.vfs,
                                                 "SELECT x, y FROM t ORDER BY x", no_bindings()));
    std::vector<std::pair<std::int64_t, std::string>> out;
    for (const auto& row : found.rows)
      out.emplace_back(*row[0].as_integer(), std::string(*row[1].as_text()));
    return out;
  }

  // Turns ids into plain strings so that they compare directly with the lists `writer_b` returns.
  static std::vector<std::string> texts(const std::vector<TransactionId>& ids) {
    std::vector<std::string> out;
    for (const TransactionId& id : ids) out.emplace_back(id.text());
    return out;
  }

  std::vector<std::string> outbox_transactions() {
    std::vector<std::string> out;
    for (const LocalCommit& commit : outbox()) out.emplace_back(commit.transaction_id().text());
    return out;
  }

  // B's own transactions, in commit order.
  std::vector<std::string> writer_b(const std::vector<std::string>& statements) {
    // The genesis commits are already in the outbox, so B's own are those past this count. With
    // two genesis commits and two INSERTs, the outbox grows from 2 to 4 ids and the last two are
    // returned.
    const std::size_t before = outbox().size();
    run_on_fresh_connection(statements);
    std::vector<std::string> ids = outbox_transactions();
    return std::vector<std::string>(ids.begin() + static_cast<std::ptrdiff_t>(before), ids.end());
  }
};

// B's row 2 fits beside A's rows, while B's row 3 meets the primary key that A has taken. One run
// thus has to replay the first transaction and set aside the second.
TEST_F(ReplayOverSqliteTest, ReplaysTheLosersTransactionsOverTheWinnerAndSetsAsideAClash) {
  const RemoteImage a =
      writer_a({"INSERT INTO t VALUES (1, 'a')", "INSERT INTO t VALUES (3, 'a-three')"});
  const std::vector<std::string> b =
      writer_b({"INSERT INTO t VALUES (2, 'b')", "INSERT INTO t VALUES (3, 'b-three')"});
  // Fatal, because `b[0]` and `b[1]` are indexed below.
  ASSERT_EQ(b.size(), 2u);

  // The genesis (seed and schema) is in both histories: already published.
  const LocalBranch::BegunRebase begun = rebase_onto(a);
  EXPECT_EQ(begun.already_published.size(), 2u);
  EXPECT_EQ(texts(begun.replay), b);

  WalConnection connection = ok(connect());
  test::WalReplayPort port(access(), *connection.sql, *connection.vfs);
  const RebaseResult result = ok(replay_runner::run(port, begun.already_published, false));
  EXPECT_EQ(result.replayed, std::vector<std::string>{b[0]});
  ASSERT_EQ(result.quarantined.size(), 1u);
  const QuarantineRecord& clash = result.quarantined[0];
  EXPECT_EQ(clash.transaction_id(), b[1]);
  EXPECT_EQ(clash.error_name, "sqlite_error");
  // The extended SQLite code for a primary key clash, not the primary code: 1555 is 6 * 256 + 19,
  // where 19 is the general constraint error.
  EXPECT_EQ(clash.error_code, 1555);
  EXPECT_NE(clash.error_message.find("UNIQUE constraint failed: t.x"), std::string::npos);
  EXPECT_EQ(result.base_revision, a.revision);

  // Row 3 keeps A's text, so the failed INSERT of B left nothing behind.
  EXPECT_EQ(rows(connection), (std::vector<std::pair<std::int64_t, std::string>>{
                                  {1, "a"}, {2, "b"}, {3, "a-three"}}));
  // Only the replayed transaction waits to be published, under its own id;
  // the set-aside one keeps its id reserved.
  EXPECT_EQ(outbox_transactions(), std::vector<std::string>{b[0]});
  // The rebase state disappears with the last queued item, whether that item was replayed or
  // quarantined.
  EXPECT_EQ(ok(access().read([](const LocalBranch& branch) { return branch.rebase_state(); })),
            std::nullopt);
  ASSERT_TRUE(connection.close().has_value());
  // The count of 1 shows that the clash was stored in the branch and not merely reported in the
  // result.
  EXPECT_EQ(ok(access().call([](LocalBranch& branch) { return branch.clear_quarantines(); })), 1u);
}

// A lock held elsewhere says nothing about the recipe, so the run must stop without quarantining
// it and leave it for a later run.
TEST_F(ReplayOverSqliteTest, ABusyDatabaseStopsTheRunAndTheNextRunFinishesIt) {
  const RemoteImage a = writer_a({"INSERT INTO t VALUES (1, 'a')"});
  const std::vector<std::string> b = writer_b({"INSERT INTO t VALUES (2, 'b')"});
  const LocalBranch::BegunRebase begun = rebase_onto(a);

  WalConnection connection = ok(connect());
  WalConnection holder = ok(connect());
  // BEGIN IMMEDIATE takes SQLite's single write lock without changing any data, so the replayed
  // INSERT on the other connection finds the database busy.
  ok(execute_captured(*holder.sql, *holder.vfs, "BEGIN IMMEDIATE", no_bindings()));
  test::WalReplayPort port(access(), *connection.sql, *connection.vfs);
  auto stopped = replay_runner::run(port, {}, false);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind(), ErrorKind::Sqlite);
  ASSERT_NE(stopped.error().detail().get<ErrorDetail::Sqlite>(), nullptr);
  // 5 is SQLITE_BUSY. The pointer is checked for null just above because `get` yields one when the
  // detail is of another type.
  EXPECT_EQ(stopped.error().detail().get<ErrorDetail::Sqlite>()->primary_code, 5);
  EXPECT_EQ(
      texts(ok(access().read([](const LocalBranch& branch) -> Result<std::vector<TransactionId>> {
        auto queue = branch.replay_queue();
        if (!queue) return std::unexpected(std::move(queue.error()));
        std::vector<TransactionId> ids;
        for (const ReplayItem& item : *queue) {
          // A queued item carries its id as text inside the recipe; parsing it gives the type that
          // `texts` expects.
          ids.push_back(TransactionId::parse(item.recipe.transaction_id()).value());
        }
        return ids;
      }))),
      b);

  // Releases the write lock. The second run then uses the same port and connection, so it also
  // shows that a stopped run leaves them usable.
  TDB_ASSERT_OK(rollback_captured(*holder.sql, *holder.vfs));
  ASSERT_TRUE(holder.close().has_value());
  const RebaseResult result = ok(replay_runner::run(port, {}, false));
  EXPECT_EQ(result.replayed, b);
  EXPECT_TRUE(result.quarantined.empty());
  EXPECT_EQ(rows(connection),
            (std::vector<std::pair<std::int64_t, std::string>>{{1, "a"}, {2, "b"}}));
  ASSERT_TRUE(connection.close().has_value());
}

TEST_F(ReplayOverSqliteTest, ACommitCapturedBeforeAnInterruptionCompletesWithoutRunningAgain) {
  const RemoteImage a = writer_a({"INSERT INTO t VALUES (1, 'a')"});
  const std::vector<std::string> b =
      writer_b({"INSERT INTO t VALUES (2, 'b')", "INSERT INTO t VALUES (4, 'b-four')"});
  const LocalBranch::BegunRebase begun = rebase_onto(a);
  {
    // The first recipe commits; the process ends before the queue learns it.
    WalConnection connection = ok(connect());
    test::WalReplayPort port(access(), *connection.sql, *connection.vfs);
    // Drives the port by hand and leaves out the completion step. That gives the state of an
    // interruption: the commit of `b[0]` is in the outbox while `b[0]` still heads the queue.
    auto head = ok(port.next_replay());
    ASSERT_TRUE(head.has_value());
    const ReplayExecution execution = ok(port.execute_replay(*head));
    EXPECT_FALSE(execution.failure.has_value());
    EXPECT_EQ(outbox_transactions(), std::vector<std::string>{b[0]});
    ASSERT_TRUE(connection.close().has_value());
  }
  reopen_session();

  WalConnection connection = ok(connect());
  test::WalReplayPort port(access(), *connection.sql, *connection.vfs);
  const RebaseResult result = ok(replay_runner::run(port, {}, false));
  // Both count as replayed, although only the second was executed by this run.
  EXPECT_EQ(result.replayed, b);
  // This port was created after the interruption, so its list covers this run alone. Executing
  // `b[0]` again would have clashed with row 2, which is already in the table.
  EXPECT_EQ(port.executed, std::vector<std::string>{b[1]});
  EXPECT_EQ(rows(connection),
            (std::vector<std::pair<std::int64_t, std::string>>{{1, "a"}, {2, "b"}, {4, "b-four"}}));
  EXPECT_EQ(outbox_transactions(), b);
  ASSERT_TRUE(connection.close().has_value());
}

// The failure lies in preparing the connection, not in the recipe. Retrying unchanged would fail
// again, yet the items must stay queued instead of being quarantined.
TEST_F(ReplayOverSqliteTest, AnInitializerThatFailsOnTheNewBaseStopsTheRunWithEveryItemQueued) {
  const RemoteImage a = writer_a({"INSERT INTO t VALUES (1, 'a')"});
  const std::vector<std::string> b =
      writer_b({"INSERT INTO t VALUES (2, 'b')", "INSERT INTO t VALUES (4, 'b-four')"});
  (void)rebase_onto(a);

  WalConnection connection = ok(connect());
  {
    // The last argument is a statement the port runs to ready the connection; it names a table
    // that the new base lacks.
    test::WalReplayPort port(access(), *connection.sql, *connection.vfs,
                             "SELECT value FROM local_settings");
    auto stopped = replay_runner::run(port, {}, false);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().kind(), ErrorKind::Sqlite);
    EXPECT_NE(stopped.error().message().find("no such table: local_settings"), std::string::npos);
    // The head is listed as attempted even though its statements were not reached, and `b[1]` is
    // absent because the run stopped there.
    EXPECT_EQ(port.executed, std::vector<std::string>{b[0]});
  }
  EXPECT_TRUE(ok(access().call([](LocalBranch& branch) { return branch.quarantines(); })).empty());

  // Nothing was armed or left open: a working connection finishes the queue.
  test::WalReplayPort port(access(), *connection.sql, *connection.vfs);
  // The same connection with a port that has no initializer: both items replay, so the failed
  // attempt cost neither of them.
  const RebaseResult result = ok(replay_runner::run(port, {}, false));
  EXPECT_EQ(result.replayed, b);
  ASSERT_TRUE(connection.close().has_value());
}

}  // namespace
}  // namespace tessoradb::runtime::test_wal_vfs
