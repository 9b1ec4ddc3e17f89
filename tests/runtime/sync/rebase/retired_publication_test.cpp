// A client is killed right after its publication won the head swap, before
// its branch took note of it. Other clients publish and a collection retires
// that publication. On its return the client resyncs: its frozen prefix must
// be recognised as held by the remote, from the copy the collector kept of
// the retired revision, and never be queued for replay. A publication that
// lost is queued once; without a copy (a bucket collected by a collector that
// keeps none) the prefix is queued as before; a tampered copy is refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "runtime/branch/direct_branch_rebase_port.hpp"
#include "runtime/branch/direct_branch_sync_port.hpp"
#include "runtime/branch/local_branch/commit_request_fixture.hpp"
#include "runtime/domain/wire_records/object_keys.hpp"
#include "runtime/storage/filesystem_bucket/filesystem_bucket_storage.hpp"
#include "runtime/storage/filesystem_local_store/filesystem_local_storage.hpp"
#include "runtime/sync/collection/collector.hpp"
#include "runtime/sync/publication.hpp"
#include "runtime/sync/rebase/rebase_preparation.hpp"
#include "support/child_process.hpp"
#include "support/protocol_publisher.hpp"
#include "support/scratch_directory.hpp"
#include "support/test_support.hpp"

namespace tessoradb::runtime::retired_publication_test {
namespace {

using test_local_branch::ok;
using Ids = std::vector<std::string>;

constexpr auto kProfile = SqliteEngineProfile::WalExclusiveV1;
constexpr std::uint32_t kPages = 4;

// How far the killed client's publication got.
enum class Publication { Won, Lost };
// What the bucket holds of the retired publication when the client returns.
enum class Copy { Kept, Removed, Tampered };

class RetiredPublicationTest : public ::testing::Test {
 protected:
  std::filesystem::path store() const { return scratch_ / "client-a"; }

  std::shared_ptr<BucketStorage> open_bucket() const {
    return std::shared_ptr<BucketStorage>(
        FilesystemBucketStorage::open(scratch_ / "bucket").value());
  }

  Result<std::unique_ptr<LocalBranch>> open_branch() const {
    auto local = FilesystemLocalStorage::open_with_threshold(
        store(), FilesystemLocalStorage::kDefaultCompactionThreshold);
    if (!local) return std::unexpected(std::move(local.error()));
    return LocalBranch::open(std::move(*local), test_local_branch::options(64, kProfile));
  }

  // Client A's commits, each rewriting every page.
  void commit(const Ids& transactions) {
    auto branch = ok(open_branch());
    std::uint32_t seed = 1;
    for (const std::string& id : transactions) {
      std::map<std::uint64_t, Bytes> pages;
      for (std::uint32_t index = 0; index < kPages; ++index) {
        pages.emplace(index, test_local_branch::page(seed++));
      }
      (void)ok(branch->append_commit(CommitRequest{test_local_branch::txn(id), CaptureProfile::Wal,
                                                   test_local_branch::recipe(id), std::move(pages),
                                                   kPages}));
    }
    ASSERT_TRUE(branch->close().has_value());
  }

  // A child process freezes A's commits and publishes them, then ends at
  // once: after a won head swap, before the branch acknowledges it. The
  // child's answer is the outcome it met.
  Publication publish_and_die() {
    const int status = test::exit_status_of_child([this] {
      auto branch = open_branch();
      if (!branch) return 2;
      DirectBranchSyncPort port(**branch, std::make_shared<BranchPieceSource>(**branch));
      auto prepared = port.prepare_sync(std::nullopt);
      if (!prepared || !*prepared) return 3;
      auto publisher = publication::Publisher::with_platform_transfers(open_bucket(), kProfile,
                                                                       std::nullopt, 4, 8, false);
      if (!publisher) return 4;
      auto outcome = publisher->exchange(**prepared);
      if (!outcome) return 5;
      return std::holds_alternative<PublishedSync>(*outcome) ? 0 : 1;
    });
    EXPECT_TRUE(status == 0 || status == 1) << "child status " << status;
    return status == 0 ? Publication::Won : Publication::Lost;
  }

  // The restarted client resolves as after a conflict without a staged
  // rebase: it resyncs to the head and begins the rebase.
  Result<RebaseResult> restart_and_resync() {
    auto branch = open_branch();
    if (!branch) return std::unexpected(std::move(branch.error()));
    auto prepared = prepare_resync(**branch, open_bucket());
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    std::optional<RemoteReader> reader;
    DirectBranchRebasePort port(**branch, reader);
    auto result = rebase_orchestration::apply_rebase(port, *prepared);
    EXPECT_TRUE((*branch)->close().has_value());
    return result;
  }

  std::vector<BucketKey> copies_of(std::string_view client) const {
    return open_bucket()
        ->list(
            wire_records::retired_client_prefix(wire_records::retired_client_name(client)).value())
        .value();
  }

  test::ScratchDirectory scratch_;
};

TEST_F(RetiredPublicationTest, APrefixPublishedBeforeACrashIsNeverReplayedAfterRetention) {
  struct Case {
    const char* name;
    Publication publication;
    Copy copy;
    // The resync's answer: already held, or still to replay.
    bool held;
  };
  const std::vector<Case> cases = {
      {"won, copy kept: held by the remote", Publication::Won, Copy::Kept, true},
      {"lost: replayed once", Publication::Lost, Copy::Kept, false},
      {"won, bucket collected without copies: replayed as before", Publication::Won, Copy::Removed,
       false},
  };
  const Ids transactions = {"a-1", "a-2", "a-3"};
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(store());
    std::filesystem::remove_all(scratch_ / "bucket");
    commit(transactions);
    test::ProtocolPublisher other(open_bucket(), "client-b");
    // A lost publication meets a head that another client set first.
    if (row.publication == Publication::Lost) {
      ASSERT_TRUE(other.publish());
    }
    ASSERT_EQ(publish_and_die(), row.publication);
    ASSERT_TRUE(other.publish());
    ASSERT_TRUE(other.publish());

    const CollectionReport report = collect(open_bucket(), 1, false).value();
    ASSERT_FALSE(report.deferred);
    const std::vector<BucketKey> copies = copies_of("client-a");
    EXPECT_EQ(copies.size(), row.publication == Publication::Won ? 1u : 0u);
    EXPECT_TRUE(copies_of("client-b").empty()) << "client-b keeps a revision";
    if (row.copy == Copy::Removed) {
      for (const BucketKey& key : copies) TDB_ASSERT_OK(open_bucket()->remove(key));
    }

    const RebaseResult result = ok(restart_and_resync());
    EXPECT_TRUE(result.quarantined.empty());
    EXPECT_EQ(result.already_published, row.held ? transactions : Ids{});
    EXPECT_EQ(result.pending, row.held ? Ids{} : transactions);
  }
}

TEST_F(RetiredPublicationTest, ATamperedCopyIsRefused) {
  commit({"a-1"});
  test::ProtocolPublisher other(open_bucket(), "client-b");
  ASSERT_EQ(publish_and_die(), Publication::Won);
  ASSERT_TRUE(other.publish());
  ASSERT_TRUE(other.publish());
  ASSERT_FALSE(collect(open_bucket(), 1, false).value().deferred);
  const std::vector<BucketKey> copies = copies_of("client-a");
  ASSERT_EQ(copies.size(), 1u);
  const std::shared_ptr<BucketStorage> bucket = open_bucket();
  Bytes bytes = bucket->get(copies[0]).value();
  bytes.back() = bytes.back() == '}' ? ' ' : '}';
  TDB_ASSERT_OK(bucket->remove(copies[0]));
  TDB_ASSERT_OK(bucket->put(copies[0], bytes));

  TDB_ASSERT_ERROR(restart_and_resync(), ErrorKind::Integrity,
                   "content-addressed object digest disagrees with its name");
  auto branch = ok(open_branch());
  EXPECT_TRUE(ok(branch->frozen_prefix())) << "nothing of the prefix was given up";
  EXPECT_TRUE(branch->close().has_value());
}

}  // namespace
}  // namespace tessoradb::runtime::retired_publication_test
