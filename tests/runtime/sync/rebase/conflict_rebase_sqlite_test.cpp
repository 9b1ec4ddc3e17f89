// Two clients of one bucket directory, each with its own bucket instance and
// its own branch from one genesis (a table t), write offline; A publishes
// first and B's publication loses the head swap. B prepares the rebase
// (fetching only the pieces it lacks), begins it, replays its transactions
// over A's image on real SQLite and publishes on top; A follows; both read
// the same rows. Publication is done by hand here: the objects of the plan,
// then the head swap, then the acknowledgement.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/branch/direct_branch_rebase_port.hpp"
#include "runtime/capture/wal_vfs_fixture.hpp"
#include "runtime/domain/wire_records/ancestry.hpp"
#include "runtime/domain/wire_records/cells.hpp"
#include "runtime/domain/wire_records/object_keys.hpp"
#include "runtime/storage/filesystem_bucket/filesystem_bucket_storage.hpp"
#include "runtime/sync/publication_object_source.hpp"
#include "runtime/sync/rebase/rebase_preparation.hpp"
#include "runtime/sync/rebase/replay_runner.hpp"
#include "support/scripted_bucket.hpp"
#include "support/wal_replay_port.hpp"

namespace tessoradb::runtime::test_wal_vfs {
namespace {

using Rows = std::vector<std::pair<std::int64_t, std::string>>;

class MapPieceSource final : public PreparedPieceSource {
 public:
  std::map<Digest, Bytes> pages;
  Result<std::optional<std::vector<std::uint8_t>>> read_piece(const Digest& digest) override {
    const auto found = pages.find(digest);
    if (found == pages.end()) return std::optional<std::vector<std::uint8_t>>();
    return std::optional<std::vector<std::uint8_t>>(found->second);
  }
};

// Publishes the whole outbox of `branch` onto what it believes is the head
// (its base): none when the head swap lost to another publication, leaving
// the job frozen. `acknowledge` applies a won publication to the branch.
Result<std::optional<Digest>> publish(LocalBranch& branch, BucketStorage& bucket,
                                      bool acknowledge = true) {
  auto pieces = std::make_shared<MapPieceSource>();
  auto prepared = branch.prepare_sync_with_piece_source(std::nullopt, pieces);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  const PreparedSync& job = **prepared;
  for (std::size_t index = 0; index < job.snapshot().piece_digests.size(); ++index) {
    auto page = branch.read_piece(index);
    if (!page) return std::unexpected(std::move(page.error()));
    pieces->pages.emplace(job.snapshot().piece_digests[index], std::move(*page));
  }

  // The proof names every revision from the first, as the remote history
  // the branch stands on holds them.
  std::vector<Digest> ancestry;
  std::optional<Bytes> expected_head;
  if (job.base_revision()) {
    auto head = bucket.head_get();
    if (!head) return std::unexpected(std::move(head.error()));
    expected_head = *head;
    auto history = RemoteReader::with_platform_reader(
                       std::shared_ptr<BucketStorage>(&bucket, [](BucketStorage*) {}),
                       job.engine_profile(), job.encryption_key(), 1)
                       .value()
                       .resolve_retained_history();
    if (!history) return std::unexpected(std::move(history.error()));
    for (const SharedRemoteRevision& revision : (*history)->revisions()) {
      ancestry.insert(ancestry.begin(), revision->digest);
    }
  }
  const Digest revision = job.plan()->revision_digest();
  ancestry.push_back(revision);
  const Bytes proof_bytes =
      wire_records::encode_ancestry_proof(AncestryProof::build(std::nullopt, ancestry).value());
  publication::EncodedProof proof{Digest::of(proof_bytes), proof_bytes};

  RemoteReader reader = RemoteReader::with_platform_reader(
                            std::shared_ptr<BucketStorage>(&bucket, [](BucketStorage*) {}),
                            job.engine_profile(), job.encryption_key(), 1)
                            .value();
  publication::PublicationObjectSource source(job, reader, proof, false);
  for (;;) {
    auto next = source.next_object();
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) break;
    if (auto put = bucket.put((*next)->key, (*next)->bytes); !put) {
      return std::unexpected(std::move(put.error()));
    }
  }
  const Bytes head =
      wire_records::encode_head(Head{revision, 1, HeadState::Open, proof.digest}).value();
  CellExpectation expected;
  if (expected_head) expected = std::span<const std::uint8_t>(*expected_head);
  auto swapped = bucket.head_swap(expected, head);
  if (!swapped) return std::unexpected(std::move(swapped.error()));
  if (!*swapped) return std::optional<Digest>();
  if (acknowledge) {
    auto frozen = branch.frozen_prefix();
    if (!frozen) return std::unexpected(std::move(frozen.error()));
    if (auto acknowledged = branch.acknowledge_frozen_prefix(**frozen, revision); !acknowledged) {
      return std::unexpected(std::move(acknowledged.error()));
    }
  }
  return std::optional<Digest>(revision);
}

class ConflictRebaseTest : public WalSessionTest {
 protected:
  ConflictRebaseTest() {
    WalConnection connection = ok(connect());
    run(connection, "CREATE TABLE t(x INTEGER PRIMARY KEY, y TEXT)");
    EXPECT_TRUE(connection.close().has_value());
    genesis_pieces_ =
        *ok(access().call([](LocalBranch& branch) { return branch.current_piece_digests(); }));
    EXPECT_TRUE(close_session().has_value());
    for (const auto& store : {store_a(), store_b()}) {
      std::filesystem::copy(store_path(), store, std::filesystem::copy_options::recursive);
    }
    std::filesystem::create_directory(bucket_directory());
    bucket_a_ = open_bucket();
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
    std::filesystem::remove_all(store_path());
    std::filesystem::copy(store, store_path(), std::filesystem::copy_options::recursive);
    open_session();
    work();
    ASSERT_TRUE(close_session().has_value());
    std::filesystem::remove_all(store);
    std::filesystem::copy(store_path(), store, std::filesystem::copy_options::recursive);
  }
  void write(const std::filesystem::path& store, const std::vector<std::string>& statements) {
    in_session(store, [&] {
      WalConnection connection = ok(connect());
      for (const std::string& sql : statements) run(connection, sql);
      ASSERT_TRUE(connection.close().has_value());
    });
  }
  Rows rows(const std::filesystem::path& store) {
    Rows out;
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
  write(store_a(), {"INSERT INTO t VALUES (1, 'a')", "INSERT INTO t VALUES (3, 'a-three')"});
  write(store_b(), {"INSERT INTO t VALUES (2, 'b')", "INSERT INTO t VALUES (3, 'b-three')"});

  Digest a_revision = Digest::of(std::string("unset"));
  on_branch(store_a(), [&](LocalBranch& branch) {
    auto published = ok(publish(branch, *bucket_a_));
    ASSERT_TRUE(published.has_value());
    a_revision = *published;
  });

  // B loses the head swap: a conflict of its frozen job.
  std::vector<std::string> b_transactions;
  on_branch(store_b(), [&](LocalBranch& branch) {
    for (const LocalCommit& commit : ok(branch.pending_commits())) {
      b_transactions.emplace_back(commit.transaction_id().text());
    }
    EXPECT_EQ(ok(publish(branch, *bucket_b_)), std::nullopt);
    const PreparedSync job = *ok(
        branch.prepare_sync_with_piece_source(std::nullopt, std::make_shared<MapPieceSource>()));

    bucket_b_->reset_counts();
    PreparedRebase prepared =
        ok(prepare_rebase(branch, job, {job.identifier(), job.base_revision()}, bucket_b_));
    EXPECT_EQ(prepared.state().remote_revision, a_revision);
    // Only what B lacks of A's image is fetched, each piece once.
    std::uint64_t fetched = 0;
    for (const Digest& digest : prepared.state().remote_piece_digests) {
      const bool held = std::ranges::find(genesis_pieces_, digest) != genesis_pieces_.end();
      EXPECT_EQ(piece_reads(digest), held ? 0u : 1u);
      fetched += held ? 0 : 1;
    }
    EXPECT_GT(fetched, 0u);

    std::optional<RemoteReader> reader;
    DirectBranchRebasePort port(branch, reader);
    const RebaseResult begun = ok(rebase_orchestration::apply_rebase(port, prepared));
    // The genesis was in A's publication: seed and schema are published.
    EXPECT_EQ(begun.already_published.size(), 2u);
    EXPECT_EQ(begun.pending, (std::vector<std::string>{b_transactions[2], b_transactions[3]}));
    EXPECT_TRUE(reader.has_value());
  });

  in_session(store_b(), [&] {
    WalConnection connection = ok(connect());
    test::WalReplayPort port(access(), *connection.sql, *connection.vfs);
    const RebaseResult replayed = ok(replay_runner::run(port, {}, false));
    EXPECT_EQ(replayed.replayed, std::vector<std::string>{b_transactions[2]});
    ASSERT_EQ(replayed.quarantined.size(), 1u);
    EXPECT_EQ(replayed.quarantined[0].transaction_id(), b_transactions[3]);
    EXPECT_EQ(replayed.quarantined[0].error_name, "sqlite_error");
    EXPECT_EQ(replayed.quarantined[0].error_code, 1555);
    ASSERT_TRUE(connection.close().has_value());
  });

  Digest b_revision = a_revision;
  on_branch(store_b(), [&](LocalBranch& branch) {
    auto published = ok(publish(branch, *bucket_b_));
    ASSERT_TRUE(published.has_value());
    b_revision = *published;
    EXPECT_EQ(ok(branch.base_revision()), b_revision);
    EXPECT_EQ(ok(branch.clear_quarantines()), 1u);
  });
  const Revision b_record = wire_records::decode_revision(
                                ok(bucket_a_->get(wire_records::revision_key(b_revision).value())))
                                .value();
  EXPECT_EQ(b_record.parent(), a_revision);

  // A follows the head.
  on_branch(store_a(), [&](LocalBranch& branch) {
    PreparedRebase prepared = ok(prepare_resync(branch, bucket_a_));
    EXPECT_FALSE(prepared.already_current());
    std::optional<RemoteReader> reader;
    DirectBranchRebasePort port(branch, reader);
    const RebaseResult followed = ok(rebase_orchestration::apply_rebase(port, prepared));
    EXPECT_TRUE(followed.pending.empty());
    EXPECT_EQ(ok(branch.base_revision()), b_revision);
    EXPECT_EQ(ok(branch.rebase_state()), std::nullopt);
  });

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
    EXPECT_TRUE(ok(publish(branch, *bucket_a_, false)).has_value());
  });
  on_branch(store_b(), [&](LocalBranch& branch) {
    EXPECT_EQ(ok(publish(branch, *bucket_b_)), std::nullopt);
    const PreparedSync job = *ok(
        branch.prepare_sync_with_piece_source(std::nullopt, std::make_shared<MapPieceSource>()));
    PreparedRebase prepared =
        ok(prepare_rebase(branch, job, {job.identifier(), job.base_revision()}, bucket_b_));
    std::optional<RemoteReader> reader;
    DirectBranchRebasePort port(branch, reader);
    (void)ok(rebase_orchestration::apply_rebase(port, prepared));
  });
  in_session(store_b(), [&] {
    WalConnection connection = ok(connect());
    test::WalReplayPort port(access(), *connection.sql, *connection.vfs);
    EXPECT_EQ(ok(replay_runner::run(port, {}, false)).replayed.size(), 1u);
    ASSERT_TRUE(connection.close().has_value());
  });
  on_branch(store_b(),
            [&](LocalBranch& branch) { EXPECT_TRUE(ok(publish(branch, *bucket_b_)).has_value()); });

  // A's job is still frozen; its own publication is in the history it
  // rebases across.
  on_branch(store_a(), [&](LocalBranch& branch) {
    const PreparedSync job = *ok(
        branch.prepare_sync_with_piece_source(std::nullopt, std::make_shared<MapPieceSource>()));
    PreparedRebase prepared =
        ok(prepare_rebase(branch, job, {job.identifier(), job.base_revision()}, bucket_a_));
    std::optional<RemoteReader> reader;
    DirectBranchRebasePort port(branch, reader);
    const RebaseResult result = ok(rebase_orchestration::apply_rebase(port, prepared));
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
