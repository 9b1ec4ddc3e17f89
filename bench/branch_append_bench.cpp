// Appending captured transactions to a branch over the file store, against
// the bound: the store's own group commit of the same size.
//
// - AppendCommit/N: `append_commit` of a transaction that changed N pages
//   (N = 1, 16, 256), each with content never seen before, so every page is
//   hashed and written as a new piece together with the outbox record and
//   the clock in one durable group. Pages 0..N-1 are rewritten each time, so
//   the database stays N pages long. Whenever the outbox would outgrow half
//   of the budget it is published (frozen and acknowledged, not timed), and
//   later appends evict the published pieces in their own groups: the steady
//   state of a busy branch.
// - RawGroupCommit/N: the file store committing groups of N 65,536-byte puts
//   plus two small records, built beforehand: what an append cannot beat.
//   AppendCommit runs one such commit, on its own store, after each append;
//   its `bound_ratio` is its throughput as a fraction of that commit's.
//
// Both report pages per second (items) and page bytes per second. Stores
// restart in a fresh directory, untimed, once 256 MiB were written, so long
// runs do not fill the disk. Files go to TESSORADB_BENCH_DIR, or to the
// system's temporary directory.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "runtime/branch/local_branch/local_branch.hpp"
#include "runtime/storage/filesystem_local_store/filesystem_local_storage.hpp"
#include "support/bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tessoradb::runtime;
using tessoradb::bench::BenchDirectory;
using tessoradb::bench::kNoCompaction;
using tessoradb::bench::kPiece;
using tessoradb::bench::must;
using tessoradb::bench::SideBySide;
using tessoradb::bench::synthetic_page;

constexpr std::uint64_t kRestartBytes = std::uint64_t{256} << 20;
constexpr std::uint64_t kBudgetPieces = 2'048;

std::unique_ptr<FilesystemLocalStorage> open_store(const fs::path& root) {
  return must(FilesystemLocalStorage::open_with_threshold(root, kNoCompaction));
}

std::unique_ptr<LocalBranch> open_branch(const fs::path& root) {
  BranchOpenOptions options{
      *ClientId::parse(std::string_view("bench")), kBudgetPieces * kPiece, 0, 100, std::nullopt,
      SqliteEngineProfile::WalExclusiveV1};
  return must(LocalBranch::open(open_store(root), std::move(options)));
}

// Groups of `pages` 65,536-byte puts plus two small records, built once: a
// store's commit of one is what an append of `pages` pages cannot beat.
std::vector<std::vector<LocalOperation>> raw_groups(std::uint64_t pages) {
  std::vector<std::vector<LocalOperation>> groups;
  for (std::uint64_t g = 0; g < 4; ++g) {
    std::vector<LocalOperation> operations;
    for (std::uint64_t index = 0; index < pages; ++index) {
      const Bytes page = synthetic_page(g * pages + index);
      operations.push_back(LocalOperation::put(branch_state::piece_name(Digest::of(page)), page));
    }
    operations.push_back(LocalOperation::put(*LocalName::parse(std::string_view("branch/outbox/x")),
                                             Bytes(200 + 80 * pages, 0x41)));
    operations.push_back(
        LocalOperation::put(branch_state::name(branch_state::kClockName), Bytes(48, 0x42)));
    groups.push_back(std::move(operations));
  }
  return groups;
}

// A file store committing prebuilt groups, restarted in a fresh directory at
// kRestartBytes.
class RawStore {
 public:
  RawStore(fs::path root, std::uint64_t pages)
      : root_(std::move(root)),
        pages_(pages),
        groups_(raw_groups(pages)),
        store_(open_store(root_)) {}

  bool full() const { return written_ >= kRestartBytes; }
  void restart() {
    store_.reset();
    fs::remove_all(root_);
    store_ = open_store(root_);
    written_ = 0;
  }
  void commit() {
    const auto group = *GroupId::parse("g" + std::to_string(n_));
    if (!must(store_->commit(group, groups_[n_ % groups_.size()]))) {
      throw std::runtime_error("group not applied");
    }
    ++n_;
    written_ += pages_ * kPiece;
  }

 private:
  fs::path root_;
  std::uint64_t pages_;
  std::vector<std::vector<LocalOperation>> groups_;
  std::unique_ptr<FilesystemLocalStorage> store_;
  std::uint64_t n_ = 0;
  std::uint64_t written_ = 0;
};

void AppendCommit(benchmark::State& state) {
  const auto pages = static_cast<std::uint64_t>(state.range(0));
  BenchDirectory directory;
  const fs::path root = directory.path() / "local";
  auto branch = open_branch(root);
  RawStore raw(directory.path() / "raw", pages);
  SideBySide timing(state);
  std::uint64_t next_page = 0;
  std::uint64_t commits = 0;
  std::uint64_t published = 0;
  std::uint64_t written = 0;
  std::uint64_t pending_pieces = 0;

  for (auto _ : state) {
    if (written >= kRestartBytes) {
      (void)branch->close();
      branch.reset();
      fs::remove_all(root);
      branch = open_branch(root);
      written = 0;
      pending_pieces = 0;
    }
    if (raw.full()) raw.restart();
    if (pending_pieces + pages > kBudgetPieces / 2) {
      const SharedFrozenPrefix frozen = must(branch->freeze_prefix());
      const Digest revision = Digest::of("revision " + std::to_string(published++));
      if (!must(branch->acknowledge_frozen_prefix(*frozen, revision))) {
        throw std::runtime_error("publication not applied");
      }
      pending_pieces = 0;
    }
    const std::string id = "t" + std::to_string(commits++);
    std::map<std::uint64_t, Bytes> images;
    for (std::uint64_t index = 0; index < pages; ++index) {
      images.emplace(index, synthetic_page(next_page++));
    }
    CommitRequest request{*TransactionId::parse(id), CaptureProfile::Wal,
                          *Recipe::create(id, {{"UPDATE t SET x = x + 1", {}}}), std::move(images),
                          pages};

    timing.ours([&] {
      if (!must(branch->append_commit(std::move(request)))) {
        throw std::runtime_error("append not applied");
      }
    });
    timing.bound([&] { raw.commit(); });
    pending_pieces += pages;
    written += pages * kPiece;
  }
  timing.report();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * pages));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pages * kPiece));
}
BENCHMARK(AppendCommit)->Arg(1)->Arg(16)->Arg(256)->UseManualTime()->Unit(benchmark::kMillisecond);

void RawGroupCommit(benchmark::State& state) {
  const auto pages = static_cast<std::uint64_t>(state.range(0));
  BenchDirectory directory;
  RawStore raw(directory.path() / "local", pages);
  for (auto _ : state) {
    if (raw.full()) {
      state.PauseTiming();
      raw.restart();
      state.ResumeTiming();
    }
    raw.commit();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * pages));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pages * kPiece));
}
BENCHMARK(RawGroupCommit)->Arg(1)->Arg(16)->Arg(256)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
