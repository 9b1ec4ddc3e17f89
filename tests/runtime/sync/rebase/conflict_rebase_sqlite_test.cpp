// Two clients of one bucket directory, each with its own bucket instance and
// its own branch from one genesis (a table t), write offline; A publishes
// first and B's publication loses the head swap. B prepares the rebase
// (fetching only the pieces it lacks), begins it, replays its transactions
// over A's image on real SQLite and publishes on top; A follows; both read
// the same rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/branch/direct_branch_rebase_port.hpp"
#include "runtime/branch/direct_branch_sync_port.hpp"
#include "runtime/capture/wal_vfs_fixture.hpp"
#include "runtime/domain/wire_records/object_keys.hpp"
#include "runtime/domain/wire_records/revision.hpp"
#include "runtime/domain/wire_records/revision_reader.hpp"
#include "runtime/storage/filesystem_bucket/filesystem_bucket_storage.hpp"
#include "runtime/sync/publication.hpp"
#include "runtime/sync/rebase/rebase_preparation.hpp"
#include "runtime/sync/rebase/replay_runner.hpp"
#include "support/scripted_bucket.hpp"
#include "support/wal_replay_port.hpp"

namespace tessoradb::runtime::test_wal_vfs {
namespace {

using Rows = std::vector<std::pair<std::int64_t, std::string>>;

// Publishes the branch's whole outbox through a real exchange: the
// conflict, or the published outcome, applied to the branch unless
// `apply` is false.
PublicationOutcome publish(LocalBranch& branch, std::shared_ptr<BucketStorage> bucket,
                           bool apply = true) {
  DirectBranchSyncPort port(branch, std::make_shared<BranchPieceSource>(branch));
  // The outer ok unwraps the call's result and the star the optional job inside it, so a caller
  // must have something to publish. The profile and key for the exchange then come from this same
  // job.
  const PreparedSync job = *ok(port.prepare_sync(std::nullopt));
  auto context = ok(publication::Publisher::with_platform_transfers(
      std::move(bucket), job.engine_profile(), job.encryption_key(), 4, 4, false));
  // A lost head swap comes back as a SyncConflict value, not as an error, so ok lets it through
  // and the caller decides what it means.
  PublicationOutcome outcome = ok(context.exchange(job));
  if (const auto* published = std::get_if<PublishedSync>(&outcome); published && apply) {
    // Applying is what records the publication in the branch. With `apply` false the bucket has
    // moved on while the branch still holds its outbox and frozen job.
    EXPECT_EQ(ok(port.apply_sync(*published)), true);
  }
  return outcome;
}

// For publications that must succeed: a conflict throws with its debug text, so the test stops
// there instead of going on with a meaningless digest.
Digest published_revision(const PublicationOutcome& outcome) {
  const auto* published = std::get_if<PublishedSync>(&outcome);
  if (published == nullptr)
    throw std::runtime_error(std::get<SyncConflict>(outcome).debug_string());
  return published->revision;
}

// The frozen job a lost publication left, and its conflict.
struct LostPublication {
  PreparedSync job;
  SyncConflict conflict;
};

// Publishes in the expectation of losing and throws if the publication went through. Nothing is
// applied on a conflict, so asking the port for a job again afterwards yields the one left frozen
// in the branch, which prepare_rebase needs along with the conflict.
LostPublication lose(LocalBranch& branch, std::shared_ptr<BucketStorage> bucket) {
  const PublicationOutcome outcome = publish(branch, bucket);
  const auto* conflict = std::get_if<SyncConflict>(&outcome);
  if (conflict == nullptr) throw std::runtime_error("the publication was not a conflict");
  DirectBranchSyncPort port(branch, std::make_shared<BranchPieceSource>(branch));
  return LostPublication{*ok(port.prepare_sync(std::nullopt)), *conflict};
}

// Keeps each client as a closed store directory of its own. The inherited session fixture works on
// the single store_path(), so the clients take turns there, while branch-only steps open a
// client's directory in place.
class ConflictRebaseTest : public WalSessionTest {
 protected:
  ConflictRebaseTest() {
    WalConnection connection = ok(connect());
    run(connection, "CREATE TABLE t(x INTEGER PRIMARY KEY, y TEXT)");
    EXPECT_TRUE(connection.close().has_value());
    // Taken before the store is copied, so these are pieces both clients hold from the start. The
    // first test uses them to tell which pieces B has no reason to fetch.
    genesis_pieces_ =
        *ok(access().call([](LocalBranch& branch) { return branch.current_piece_digests(); }));
    EXPECT_TRUE(close_session().has_value());
    // The session is closed before copying, so both clients start from the same files at rest and
    // share the genesis commits with their transaction ids.
    for (const auto& store : {store_a(), store_b()}) {
      std::filesystem::copy(store_path(), store, std::filesystem::copy_options::recursive);
    }
    std::filesystem::create_directory(bucket_directory());
    bucket_a_ = open_bucket();
    // Only B's instance is wrapped, to count its reads per key. It opens the same directory as
    // A's, so the two meet through the files alone.
    bucket_b_ = std::make_shared<test::ScriptedBucket>(open_bucket());
  }

  std::filesystem::path store_a() const { return scratch_.path() / "store-a"; }
  std::filesystem::path store_b() const { return scratch_.path() / "store-b"; }
  std::filesystem::path bucket_directory() const { return scratch_.path() / "bucket"; }

  std::shared_ptr<BucketStorage> open_bucket() {
    return std::shared_ptr<BucketStorage>(ok(FilesystemBucketStorage::open(bucket_directory())));
  }

  static void run(WalConnection& connection, const std::string& sql) {
    ok(execute_captured(*connection.sql, *connection.vfs, sql, no_bindings()));
  }

  // Runs `work` with a session over the client's store.
  template <class Work>
  void in_session(const std::filesystem::path& store, Work work) {
    // Clears the previous client's files first, since a recursive copy would otherwise meet or
    // leave behind files of the other store.
    std::filesystem::remove_all(store_path());
    std::filesystem::copy(store, store_path(), std::filesystem::copy_options::recursive);
    open_session();
    work();
    // The session must be closed before its files are copied back. If closing fails, the assertion
    // returns here and the client's old directory stays as it was.
    ASSERT_TRUE(close_session().has_value());
    std::filesystem::remove_all(store);
    std::filesystem::copy(store_path(), store, std::filesystem::copy_options::recursive);
  }
  void write(const std::filesystem::path& store, const std::vector<std::string>& statements) {
    // Each statement runs by itself, and the first test relies on each insert becoming a
    // transaction of its own. The connection closes inside the lambda, before in_session closes
    // the session beneath it.
    in_session(store, [&] {
      WalConnection connection = ok(connect());
      for (const std::string& sql : statements) run(connection, sql);
      ASSERT_TRUE(connection.close().has_value());
    });
  }
  Rows rows(const std::filesystem::path& store) {
    Rows out;
    // The assertion sits in a lambda returning void because a fatal gtest assertion cannot be used
    // in a function that returns a value.
    in_session(store, [&] {
      WalConnection connection = ok(connect());
      const SqliteRows found = ok(execute_captured(*connection.sql, *connection.vfs,
                                                   "SELECT x, y FROM t ORDER BY x", no_bindings()));
      for (const auto& row : found.rows) {
        out.emplace_back(*row[0].as_integer(), std::string(*row[1].as_text()));
      }
      ASSERT_TRUE(connection.close().has_value());
    });
    return out;
  }
  // Works on the client's branch directly, without a session.
  template <class Work>
  void on_branch(const std::filesystem::path& store, Work work) {
    // Changes land directly in the client's directory. This must not be nested in in_session for
    // the same store, which replaces that directory with its own copy at the end and would drop
    // them.
    auto branch = ok(open_branch(store));
    work(*branch);
    EXPECT_TRUE(branch->close().has_value());
  }

  std::uint64_t piece_reads(const Digest& digest) const {
    return bucket_b_->calls(test::BucketOperation::Get, wire_records::piece_key(digest)->text());
  }

  std::vector<Digest> genesis_pieces_;
  std::shared_ptr<BucketStorage> bucket_a_;
  std::shared_ptr<test::ScriptedBucket> bucket_b_;
};

TEST_F(ConflictRebaseTest, TheLoserRebasesReplaysAndPublishesOnTopAndBothClientsAgree) {
  // Keys 1 and 2 are disjoint, but both clients insert key 3. B's transactions therefore show both
  // results of a replay: one that applies and one that collides.
  write(store_a(), {"INSERT INTO t VALUES (1, 'a')", "INSERT INTO t VALUES (3, 'a-three')"});
  write(store_b(), {"INSERT INTO t VALUES (2, 'b')", "INSERT INTO t VALUES (3, 'b-three')"});

  Digest a_revision = Digest::of(std::string("unset"));
  on_branch(store_a(), [&](LocalBranch& branch) {
    a_revision = published_revision(publish(branch, bucket_a_));
  });

  // B loses the head swap: a conflict of its frozen job.
  std::vector<std::string> b_transactions;
  on_branch(store_b(), [&](LocalBranch& branch) {
    // Read before publishing, in commit order: the genesis seed and schema at indexes 0 and 1,
    // then the inserts of keys 2 and 3 at indexes 2 and 3.
    for (const LocalCommit& commit : ok(branch.pending_commits())) {
      b_transactions.emplace_back(commit.transaction_id().text());
    }
    const LostPublication lost = lose(branch, bucket_b_);
    EXPECT_EQ(lost.conflict.remote_revision, a_revision);

    // Drops the reads made by the lost publication, so the counts below belong to prepare_rebase
    // alone.
    bucket_b_->reset_counts();
    PreparedRebase prepared = ok(prepare_rebase(branch, lost.job, lost.conflict, bucket_b_));
    EXPECT_EQ(prepared.state().remote_revision, a_revision);
    // Only what B lacks of A's image is fetched, each piece once.
    std::uint64_t fetched = 0;
    for (const Digest& digest : prepared.state().remote_piece_digests) {
      const bool held = std::ranges::find(genesis_pieces_, digest) != genesis_pieces_.end();
      EXPECT_EQ(piece_reads(digest), held ? 0u : 1u);
      fetched += held ? 0 : 1;
    }
    // Keeps the loop from passing emptily: if A's image held only genesis pieces, no fetch would
    // have been tested.
    EXPECT_GT(fetched, 0u);

    // The port fills this slot when the rebase begins, as checked below. It is declared first so
    // that it outlives the port.
    std::optional<RemoteReader> reader;
    DirectBranchRebasePort port(branch, reader);
    const RebaseResult begun = ok(rebase_orchestration::apply_rebase(port, prepared));
    // The genesis was in A's publication: seed and schema are published.
    EXPECT_EQ(begun.already_published.size(), 2u);
    EXPECT_EQ(begun.pending, (std::vector<std::string>{b_transactions[2], b_transactions[3]}));
    EXPECT_TRUE(reader.has_value());
  });

  // The begun rebase was stored in B's directory when the branch closed, so the session picks it
  // up from there and replays through a live SQLite connection.
  in_session(store_b(), [&] {
    WalConnection connection = ok(connect());
    test::WalReplayPort port(access(), *connection.sql, *connection.vfs);
    const RebaseResult replayed = ok(replay_runner::run(port, {}, false));
    EXPECT_EQ(replayed.replayed, std::vector<std::string>{b_transactions[2]});
    ASSERT_EQ(replayed.quarantined.size(), 1u);
    EXPECT_EQ(replayed.quarantined[0].transaction_id(), b_transactions[3]);
    EXPECT_EQ(replayed.quarantined[0].error_name, "sqlite_error");
    // SQLite's extended code for a primary key violation: the constraint code 19 plus 6 * 256. B's
    // key 3 meets the row 'a-three' already in A's image.
    EXPECT_EQ(replayed.quarantined[0].error_code, 1555);
    ASSERT_TRUE(connection.close().has_value());
  });

  Digest b_revision = a_revision;
  on_branch(store_b(), [&](LocalBranch& branch) {
    b_revision = published_revision(publish(branch, bucket_b_));
    EXPECT_EQ(ok(branch.base_revision()), b_revision);
    // The quarantine outlasts both the session and the publication, and clearing reports how many
    // were dropped: the one insert of key 3.
    EXPECT_EQ(ok(branch.clear_quarantines()), 1u);
  });
  // Read through A's instance, which shows that B's revision reached the shared directory. Its
  // parent being A's revision proves that B built on top of A and did not replace it.
  const Revision b_record = wire_records::decode_revision(
                                ok(bucket_a_->get(wire_records::revision_key(b_revision).value())))
                                .value();
  EXPECT_EQ(b_record.parent(), a_revision);

  // A follows the head.
  on_branch(store_a(), [&](LocalBranch& branch) {
    // A's publication was applied, so it has no frozen job or conflict to pass and resyncs from
    // the bucket's head alone.
    PreparedRebase prepared = ok(prepare_resync(branch, bucket_a_));
    EXPECT_FALSE(prepared.already_current());
    std::optional<RemoteReader> reader;
    DirectBranchRebasePort port(branch, reader);
    const RebaseResult followed = ok(rebase_orchestration::apply_rebase(port, prepared));
    // With nothing pending there is nothing to replay, so apply_rebase finishes the rebase itself:
    // the base is B's revision and no rebase state remains.
    EXPECT_TRUE(followed.pending.empty());
    EXPECT_EQ(ok(branch.base_revision()), b_revision);
    EXPECT_EQ(ok(branch.rebase_state()), std::nullopt);
  });

  // Key 3 carries A's text in both stores, because B's insert was quarantined and never published.
  const Rows expected{{1, "a"}, {2, "b"}, {3, "a-three"}};
  EXPECT_EQ(rows(store_a()), expected);
  EXPECT_EQ(rows(store_b()), expected);
}

TEST_F(ConflictRebaseTest, AClientThatSkippedApplyingItsPublicationFindsItAlreadyPublished) {
  write(store_a(), {"INSERT INTO t VALUES (1, 'a')"});
  write(store_b(), {"INSERT INTO t VALUES (2, 'b')"});

  std::vector<std::string> a_transactions;
  on_branch(store_a(), [&](LocalBranch& branch) {
    for (const LocalCommit& commit : ok(branch.pending_commits())) {
      a_transactions.emplace_back(commit.transaction_id().text());
    }
    (void)published_revision(publish(branch, bucket_a_, false));
  });
  on_branch(store_b(), [&](LocalBranch& branch) {
    // B loses even though A never applied its own success, since the head in the bucket had
    // already moved.
    const LostPublication lost = lose(branch, bucket_b_);
    PreparedRebase prepared = ok(prepare_rebase(branch, lost.job, lost.conflict, bucket_b_));
    std::optional<RemoteReader> reader;
    DirectBranchRebasePort port(branch, reader);
    (void)ok(rebase_orchestration::apply_rebase(port, prepared));
  });
  in_session(store_b(), [&] {
    WalConnection connection = ok(connect());
    test::WalReplayPort port(access(), *connection.sql, *connection.vfs);
    // Only key 2 is pending and A's image has no such row, so the replay applies it without a
    // quarantine.
    EXPECT_EQ(ok(replay_runner::run(port, {}, false)).replayed.size(), 1u);
    ASSERT_TRUE(connection.close().has_value());
  });
  // Puts a revision of B's on top of A's, so the head A meets next is not the one it published
  // itself.
  on_branch(store_b(),
            [&](LocalBranch& branch) { (void)published_revision(publish(branch, bucket_b_)); });

  // A's job is still frozen, and publishing it again meets B's revision;
  // A's own publication is in the history it rebases across.
  on_branch(store_a(), [&](LocalBranch& branch) {
    const LostPublication lost = lose(branch, bucket_a_);
    PreparedRebase prepared = ok(prepare_rebase(branch, lost.job, lost.conflict, bucket_a_));
    std::optional<RemoteReader> reader;
    DirectBranchRebasePort port(branch, reader);
    const RebaseResult result = ok(rebase_orchestration::apply_rebase(port, prepared));
    // The full list in commit order, genesis included, so A's insert is recognised by its
    // transaction id and is not replayed onto an image that already has key 1.
    EXPECT_EQ(result.already_published, a_transactions);
    EXPECT_TRUE(result.pending.empty());
    EXPECT_EQ(ok(branch.rebase_state()), std::nullopt);
  });
  const Rows expected{{1, "a"}, {2, "b"}};
  EXPECT_EQ(rows(store_a()), expected);
  EXPECT_EQ(rows(store_b()), expected);
}

}  // namespace
}  // namespace tessoradb::runtime::test_wal_vfs
