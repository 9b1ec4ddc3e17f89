// A backlog published round by round, each round its own revision, by a
// process killed between rounds, within a round, or right after a round's
// won swap. Each time the parent reopens both and publishes what is left:
// the bucket's history must then hold every commit made so far exactly
// once, in commit order, and the branch nothing pending.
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
#include <vector>

#include "directory_publisher.hpp"
#include "local_branch/commit_request_fixture.hpp"
#include "runtime/branch/direct_branch_sync_port.hpp"
#include "runtime/domain/wire_records/revision_reader.hpp"
#include "runtime/storage/filesystem_bucket/filesystem_bucket_storage.hpp"
#include "runtime/storage/filesystem_local_store/filesystem_local_storage.hpp"
#include "runtime/sync/publication.hpp"
#include "support/child_process.hpp"
#include "support/published_objects.hpp"
#include "support/scratch_directory.hpp"

namespace tessoradb::runtime::test_local_branch::publication_rounds_crash_test {
namespace {

constexpr int kBacklogs = 9;
constexpr std::uint64_t kRound = 4;
// Each backlog spans three boundaries and then some.
constexpr std::uint32_t kCommitsPerBacklog = 14;
constexpr std::uint32_t kPages = 6;
constexpr auto kProfile = SqliteEngineProfile::WalExclusiveV1;

// What the child reports, one byte per step it finished.
enum Step : std::uint8_t { kPublished = 1, kApplied = 2 };

Result<std::unique_ptr<LocalBranch>> open_branch(const std::filesystem::path& root) {
  auto store = FilesystemLocalStorage::open_with_threshold(
      root, FilesystemLocalStorage::kDefaultCompactionThreshold);
  if (!store) return std::unexpected(std::move(store.error()));
  BranchOpenOptions opts = options(1 << 10, kProfile);
  opts.publication_round_commits = kRound;
  return LocalBranch::open(std::move(*store), std::move(opts));
}

// Publishes round after round until nothing is pending, reporting each
// step on `report` (none when -1); with `crash_after_swap`, ends the
// process as soon as the second round's swap is won. The rounds published.
Result<int> publish_rounds(LocalBranch& branch, const std::filesystem::path& bucket_directory,
                           int report, bool crash_after_swap = false) {
  const auto step = [&](Step done) {
    if (report >= 0 && write(report, &done, 1) != 1) _exit(5);
  };
  auto context = test::directory_publisher(bucket_directory, kProfile);
  if (!context) return std::unexpected(std::move(context.error()));
  DirectBranchSyncPort port(branch, std::make_shared<BranchPieceSource>(branch));
  for (int rounds = 0;; ++rounds) {
    auto prepared = port.prepare_sync(std::nullopt);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    if (!*prepared) return rounds;
    if ((*prepared)->snapshot().commits.size() > kRound) {
      return fail(ErrorKind::InternalFailure, "a round of more than {} commits", kRound);
    }
    auto outcome = context->exchange(**prepared);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    const auto* published = std::get_if<PublishedSync>(&*outcome);
    if (published == nullptr) {
      return fail(ErrorKind::Conflict, std::get<SyncConflict>(*outcome).debug_string());
    }
    step(kPublished);
    if (crash_after_swap && rounds == 1) _exit(0);
    auto applied = port.apply_sync(*published);
    if (!applied) return std::unexpected(std::move(applied.error()));
    if (!*applied) return fail(ErrorKind::InternalFailure, "the publication was already applied");
    step(kApplied);
  }
}

// The transaction ids of every revision the head's proof lists, oldest
// first; an entry "?" for a revision that cannot be read.
std::vector<std::string> published_transactions(BucketStorage& bucket) {
  std::vector<std::string> ids;
  for (const Digest& revision : test::head_proof_revisions(bucket)) {
    auto bytes = bucket.get(wire_records::revision_key(revision).value());
    if (!bytes) {
      ids.emplace_back("?");
      continue;
    }
    auto record = wire_records::decode_revision(*bytes);
    if (!record) {
      ids.emplace_back("?");
      continue;
    }
    const std::vector<std::string> listed = record->transaction_ids().strings();
    ids.insert(ids.end(), listed.begin(), listed.end());
  }
  return ids;
}

TEST(PublicationRoundsCrash, AKilledBacklogPublicationLosesNothingAndRepeatsNothing) {
  test::ScratchDirectory scratch;
  const std::filesystem::path root = scratch / "local";
  const std::filesystem::path bucket_directory = scratch / "bucket";
  std::mt19937 random(20'261'216u);
  std::vector<std::string> made;
  int killed_between_rounds = 0;
  int killed_after_swap = 0;

  for (int backlog = 0; backlog < kBacklogs; ++backlog) {
    SCOPED_TRACE("backlog " + std::to_string(backlog));
    {
      auto branch = open_branch(root);
      ASSERT_TRUE(branch) << branch.error().debug_string();
      for (std::uint32_t k = 0; k < kCommitsPerBacklog; ++k) {
        const std::uint32_t n = static_cast<std::uint32_t>(made.size());
        // The first commit creates every page; each later one rewrites one.
        std::map<std::uint64_t, Bytes> pages;
        for (std::uint32_t index = n == 0 ? 0 : n % kPages; index < kPages;
             index += n == 0 ? 1 : kPages) {
          pages.emplace(index, page(n * kPages + index + 1));
        }
        made.push_back("c" + std::to_string(n));
        CommitRequest commit{txn(made.back()), CaptureProfile::Wal, recipe(made.back()),
                             std::move(pages), kPages};
        auto appended = (*branch)->append_commit(std::move(commit));
        ASSERT_TRUE(appended) << appended.error().debug_string();
      }
      ASSERT_TRUE((*branch)->close());
    }

    const int kind = backlog % 3;
    test::ReportingChild child([&](int report) {
      auto branch = open_branch(root);
      if (!branch) _exit(2);
      auto rounds = publish_rounds(**branch, bucket_directory, report, kind == 2);
      _exit(rounds ? 0 : 4);
    });
    ASSERT_TRUE(child.started());
    const int reports = child.reports();
    std::uint8_t step = 0;
    if (kind == 0) {
      // Killed once the first round is applied: between rounds, or early
      // in the second.
      while (step != kApplied && read(reports, &step, 1) == 1) {
      }
      kill(child.pid(), SIGKILL);
      if (step == kApplied) ++killed_between_rounds;
    } else if (kind == 1) {
      std::this_thread::sleep_for(
          std::chrono::microseconds(std::uniform_int_distribution<int>(0, 40'000)(random)));
      kill(child.pid(), SIGKILL);
    }
    ASSERT_NE(child.wait(), -1);
    // `step` ends as the last step the child reported.
    while (read(reports, &step, 1) == 1) {
    }
    if (kind == 2 && step == kPublished) ++killed_after_swap;

    auto branch = open_branch(root);
    ASSERT_TRUE(branch) << branch.error().debug_string();
    auto rounds = publish_rounds(**branch, bucket_directory, -1);
    ASSERT_TRUE(rounds) << rounds.error().debug_string();
    EXPECT_EQ(ok((*branch)->pending_commit_count()), 0u);
    auto bucket = FilesystemBucketStorage::open(bucket_directory);
    ASSERT_TRUE(bucket);
    std::shared_ptr<BucketStorage> shared(std::move(*bucket));
    EXPECT_EQ(test::read_head(*shared)->revision, ok((*branch)->base_revision()));
    EXPECT_EQ(test::unreachable_objects(shared, kProfile, std::nullopt), "");
    EXPECT_EQ(published_transactions(*shared), made);
    // Rounds, not one revision per backlog.
    EXPECT_GT(test::head_proof_revisions(*shared).size(), static_cast<std::size_t>(backlog + 1));
    ASSERT_TRUE((*branch)->close());
  }
  EXPECT_GT(killed_between_rounds, 0) << "no kill landed after a round was applied";
  EXPECT_GT(killed_after_swap, 0) << "no kill landed between a round's swap and its apply";
}

}  // namespace
}  // namespace tessoradb::runtime::test_local_branch::publication_rounds_crash_test
