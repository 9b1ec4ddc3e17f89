// A process publishing a large prefix from a branch in a file store to a
// bucket directory is killed at arbitrary points: while freezing, while
// uploading, around the head swap, while applying. Each time the parent
// reopens both, prepares again (a prefix the child froze is reused as it
// was) and publishes; everything the head reaches must be stored, and the
// branch must end on the head's revision with nothing pending.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "directory_publisher.hpp"
#include "local_branch/commit_request_fixture.hpp"
#include "runtime/branch/direct_branch_sync_port.hpp"
#include "runtime/storage/filesystem_bucket/filesystem_bucket_storage.hpp"
#include "runtime/storage/filesystem_local_store/filesystem_local_storage.hpp"
#include "runtime/sync/publication.hpp"
#include "support/child_process.hpp"
#include "support/published_objects.hpp"
#include "support/scratch_directory.hpp"

namespace tessoradb::runtime::test_local_branch::publication_crash_test {
namespace {

constexpr int kRounds = 12;
// Pages of the database; each round's prefix rewrites all of them over a
// few commits, so that an upload has many objects to be killed among.
constexpr std::uint32_t kPages = 48;
constexpr std::uint32_t kCommitsPerRound = 4;
constexpr auto kProfile = SqliteEngineProfile::WalExclusiveV1;

// What the child reports, one byte per step it finished.
enum Step : std::uint8_t { kPrepared = 1, kPublished = 2, kApplied = 3 };

Result<std::unique_ptr<LocalBranch>> open_branch(const std::filesystem::path& root) {
  auto store = FilesystemLocalStorage::open_with_threshold(
      root, FilesystemLocalStorage::kDefaultCompactionThreshold);
  if (!store) return std::unexpected(std::move(store.error()));
  return LocalBranch::open(std::move(*store), options(1 << 14, kProfile));
}

// Publishes whatever the branch has pending and applies it; the steps
// finished are reported on `report` (none when -1). With `crash_before_apply`
// the process ends as soon as the swap is won.
Result<std::optional<PublishedSync>> publish_pending(LocalBranch& branch,
                                                     const std::filesystem::path& bucket_directory,
                                                     int report, bool crash_before_apply = false) {
  const auto step = [&](Step done) {
    if (report >= 0 && write(report, &done, 1) != 1) _exit(5);
  };
  auto context = test::directory_publisher(bucket_directory, kProfile);
  if (!context) return std::unexpected(std::move(context.error()));
  DirectBranchSyncPort port(branch, std::make_shared<BranchPieceSource>(branch));
  auto prepared = port.prepare_sync(std::nullopt);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  if (!*prepared) return std::optional<PublishedSync>();
  step(kPrepared);
  auto outcome = context->exchange(**prepared);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  const auto* published = std::get_if<PublishedSync>(&*outcome);
  if (published == nullptr) {
    return fail(ErrorKind::Conflict, std::get<SyncConflict>(*outcome).debug_string());
  }
  step(kPublished);
  if (crash_before_apply) _exit(0);
  auto applied = port.apply_sync(*published);
  if (!applied) return std::unexpected(std::move(applied.error()));
  if (!*applied) return fail(ErrorKind::InternalFailure, "the publication was already applied");
  step(kApplied);
  return std::optional<PublishedSync>(*published);
}

// The child: publishes the branch's pending commits. Never returns.
[[noreturn]] void publish_until_killed(const std::filesystem::path& root,
                                       const std::filesystem::path& bucket_directory, int report,
                                       bool crash_before_apply) {
  auto branch = open_branch(root);
  if (!branch) _exit(2);
  auto published = publish_pending(**branch, bucket_directory, report, crash_before_apply);
  _exit(published && *published ? 0 : 4);
}

TEST(PublicationCrashTest, AKilledPublicationIsCompletedByTheNextPrepareAndPublish) {
  test::ScratchDirectory scratch;
  const std::filesystem::path root = scratch / "local";
  const std::filesystem::path bucket_directory = scratch / "bucket";
  std::mt19937 random(20'261'212u);
  int killed_after_prepare = 0;
  int killed_after_swap = 0;
  std::uint32_t next_commit = 0;

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    {
      auto branch = open_branch(root);
      ASSERT_TRUE(branch) << branch.error().debug_string();
      for (std::uint32_t k = 0; k < kCommitsPerRound; ++k, ++next_commit) {
        std::map<std::uint64_t, Bytes> pages;
        // The very first commit creates every page.
        const std::uint32_t stride = next_commit == 0 ? 1 : kCommitsPerRound;
        for (std::uint32_t index = next_commit == 0 ? 0 : k; index < kPages; index += stride) {
          pages.emplace(index, page(next_commit * kPages + index + 1));
        }
        CommitRequest commit{txn("c" + std::to_string(next_commit)), CaptureProfile::Wal,
                             recipe("c" + std::to_string(next_commit)), std::move(pages), kPages};
        auto appended = (*branch)->append_commit(std::move(commit));
        ASSERT_TRUE(appended) << appended.error().debug_string();
      }
      ASSERT_TRUE((*branch)->close());
    }

    test::ReportingChild child(
        [&](int report) { publish_until_killed(root, bucket_directory, report, round % 3 == 2); });
    ASSERT_TRUE(child.started());
    const int reports = child.reports();
    // A third of the rounds wait until the prefix is frozen, so that kills
    // also land late in the upload; another third crash right after the
    // won swap, before the outcome is applied.
    std::uint8_t step = 0;
    if (round % 3 == 1) {
      ASSERT_EQ(read(reports, &step, 1), 1);
    }
    if (round % 3 != 2) {
      std::this_thread::sleep_for(
          std::chrono::microseconds(std::uniform_int_distribution<int>(0, 60'000)(random)));
      kill(child.pid(), SIGKILL);
    }
    ASSERT_NE(child.wait(), -1);
    while (read(reports, &step, 1) == 1) {
    }
    if (step >= kPrepared) ++killed_after_prepare;
    if (step == kPublished) ++killed_after_swap;

    auto branch = open_branch(root);
    ASSERT_TRUE(branch) << branch.error().debug_string();
    const SharedFrozenPrefix frozen = ok((*branch)->frozen_prefix());
    auto published = publish_pending(**branch, bucket_directory, -1);
    ASSERT_TRUE(published) << published.error().debug_string();
    if (frozen) {
      // The child's frozen prefix is the one published now.
      ASSERT_TRUE(*published);
      EXPECT_EQ((*published)->identifier, frozen->identifier);
    }
    EXPECT_EQ(ok((*branch)->pending_commit_count()), 0u);
    auto bucket = FilesystemBucketStorage::open(bucket_directory);
    ASSERT_TRUE(bucket);
    std::shared_ptr<BucketStorage> shared(std::move(*bucket));
    EXPECT_EQ(test::read_head(*shared)->revision, ok((*branch)->base_revision()));
    EXPECT_EQ(test::unreachable_objects(shared, kProfile, std::nullopt), "");
    EXPECT_EQ(test::head_proof_revisions(*shared).size(), static_cast<std::size_t>(round + 1));
    ASSERT_TRUE((*branch)->close());
  }
  EXPECT_GT(killed_after_prepare, 0) << "no kill landed after a prefix was frozen";
  EXPECT_GT(killed_after_swap, 0) << "no kill landed between a won swap and its apply";
}

}  // namespace
}  // namespace tessoradb::runtime::test_local_branch::publication_crash_test
