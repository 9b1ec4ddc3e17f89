// A process appending local commits over the file store is killed at
// arbitrary points. Every later open must succeed and keep every commit
// whose append had returned: the child reports each returned append through
// a pipe before it starts the next one, so the parent knows exactly which
// commits were promised durable when the kill landed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "commit_request_fixture.hpp"
#include "runtime/storage/filesystem_local_store/filesystem_local_storage.hpp"
#include "support/child_process.hpp"
#include "support/scratch_directory.hpp"

namespace tessoradb::runtime::test_local_branch {
namespace {

// Small, so that kills also land inside compactions.
constexpr std::uint64_t kThreshold = 1 << 20;
constexpr int kRounds = 12;

Result<std::unique_ptr<LocalBranch>> open_branch(const std::filesystem::path& root) {
  auto store = FilesystemLocalStorage::open_with_threshold(root, kThreshold);
  if (!store) return std::unexpected(std::move(store.error()));
  return LocalBranch::open(std::move(*store), options(1 << 14));
}

// The child: appends commits "c<n>" from the outbox's end on, reporting n
// after each append returns. Never returns.
[[noreturn]] void append_until_killed(const std::filesystem::path& root, int report) {
  auto branch = open_branch(root);
  if (!branch) _exit(2);
  std::uint32_t next = static_cast<std::uint32_t>((*branch)->pending_commit_count().value_or(0));
  const std::uint32_t ready = 0xFFFF'FFFFu;
  if (write(report, &ready, sizeof ready) != sizeof ready) _exit(3);
  for (;; ++next) {
    const std::string id = "c" + std::to_string(next);
    auto appended = (*branch)->append_commit(request(id, 1, {{0, next + 100}}));
    if (!appended || !*appended) _exit(4);
    if (write(report, &next, sizeof next) != sizeof next) _exit(5);
  }
}

TEST(AppendCrashTest, EveryReturnedAppendSurvivesAKillAtAnyPoint) {
  test::ScratchDirectory scratch;
  const std::filesystem::path root = scratch / "local";
  std::mt19937 random(20'240'917u);
  std::set<std::uint32_t> promised;

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    test::ReportingChild child([&](int report) { append_until_killed(root, report); });
    ASSERT_TRUE(child.started());

    // Wait until the child has opened the branch, let it append for a
    // while, then kill it wherever it is.
    const auto delay =
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30'000)(random));
    ASSERT_EQ(test::kill_after_promises(child, 0xFFFF'FFFFu, round % 2 == 1, delay, promised),
              std::nullopt);

    auto branch = open_branch(root);
    ASSERT_TRUE(branch.has_value()) << branch.error().debug_string();
    std::set<std::uint32_t> kept;
    for (const LocalCommit& commit : ok((*branch)->pending_commits())) {
      kept.insert(static_cast<std::uint32_t>(
          std::stoul(std::string(commit.transaction_id().text()).substr(1))));
    }
    for (std::uint32_t n : promised) EXPECT_TRUE(kept.contains(n)) << "lost c" << n;
    // The outbox is the contiguous run the child wrote, possibly one more
    // than it reported.
    EXPECT_EQ(kept.size(), kept.empty() ? 0u : *kept.rbegin() + 1);
    TDB_ASSERT_OK((*branch)->close());
  }
  EXPECT_FALSE(promised.empty()) << "no append ever returned before a kill";
}

}  // namespace
}  // namespace tessoradb::runtime::test_local_branch
