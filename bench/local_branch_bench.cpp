// The local branch's piece paths against the hashing they cannot avoid.
//
// - Sha256Page: raw SHA-256 of 65,536-byte pages, the bound of every path
//   that verifies a piece.
// - ReadVerifiedPiece: a page read of a resident piece already checked since
//   open (length check and the store's copy, no hash).
// - ReadFirstPiece: a page read of a resident piece not yet checked (the
//   store's copy and one hash).
// - PlanEvictions: choosing the pieces to evict among 10,000 resident ones,
//   with some of the oldest protected (Args: pieces to evict, protected), as
//   the branch's residency plans it for every commit that evicts.
// - OpenWithResidentPieces: opening a branch over an open file store holding
//   this many MiB of pieces, which reads and hashes every piece (the store's
//   own recovery is not counted). The registered
//   sizes keep brief runs short; TDB_BENCH_OPEN_MIB="1024,4096" adds larger
//   ones (for 1 GiB and 4 GiB).
// - FreezePendingPrefix: freezing the whole outbox of this many pending
//   commits of a one-statement recipe for a publication, then abandoning it
//   (each a durable group of one small record): the snapshot the publication
//   takes, recipes included, of a branch that did not publish for a while.
// - FirstCommitAfterRelease: a one-page commit right after this many
//   resident pieces lost their last reader (the WAL's main file moved on),
//   so its group deletes them all.
//
// - OpenPendingBranch: opening a branch over an open file store holding this
//   many pending one-row commits (the store's own recovery is not counted),
//   first from the outbox records (`records_ms`, a store written before the
//   outbox checkpoint), then, after a close that wrote the checkpoint, from
//   it (`checkpoint_ms`); `heap_bytes_per_commit`, the heap the open branch
//   holds per pending commit (malloc's count), `store_heap_bytes_per_commit`
//   the same for the open store under it (one record a commit here, its
//   outbox record), and `close_ms`, the close that writes the
//   checkpoint. Ids are 32 hex digits, as a capture draws them.
//
// Files go to TESSORADB_BENCH_DIR, or to the system's temporary directory.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <chrono>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/branch/branch_state.hpp"
#include "runtime/branch/commit/local_commit_record.hpp"
#include "runtime/branch/local_branch/local_branch.hpp"
#include "runtime/branch/local_branch/resident_pieces.hpp"
#include "runtime/domain/wire/hashing.hpp"
#include "runtime/storage/filesystem_local_store/filesystem_local_storage.hpp"
#include "runtime/storage/memory_stores/memory_local_storage.hpp"
#include "support/bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tessoradb::runtime;
using tessoradb::bench::BenchDirectory;
using tessoradb::bench::kNoCompaction;
using tessoradb::bench::kPiece;
using tessoradb::bench::must;
using tessoradb::bench::synthetic_page;

BranchOpenOptions options(std::uint64_t budget_pieces) {
  return BranchOpenOptions{
      *ClientId::parse(std::string_view("bench")), budget_pieces * kPiece, 0, 100, std::nullopt,
      SqliteEngineProfile::WalExclusiveV1};
}

// The records of a branch based on the given pages, plus a put of each page.
std::vector<LocalOperation> branch_records(const std::vector<Digest>& base) {
  std::vector<LocalOperation> operations{
      LocalOperation::put(
          branch_state::name(branch_state::kIdentityName),
          branch_state::identity_bytes({*ClientId::parse(std::string_view("bench")), std::nullopt,
                                        SqliteEngineProfile::WalExclusiveV1})),
      LocalOperation::put(branch_state::name(branch_state::kBaseName),
                          branch_state::base_bytes(Digest::of(std::string_view("base")), base)),
      LocalOperation::put(branch_state::name(branch_state::kClockName),
                          branch_state::clock_bytes(0, 0).value()),
      LocalOperation::put(branch_state::name(branch_state::kQuarantineTombstoneMigrationName),
                          Bytes{'1'}),
  };
  return operations;
}

// A local store whose pieces are generated on read rather than held, so that
// tens of thousands of resident pieces cost no memory; other records live in
// an in-memory store. The pieces are the base's, or (`in_base` false) pieces
// of no base that only a cache would hold. Can hand out one cut piece, to
// unverify it.
class SyntheticPieceStore final : public LocalStorage {
 public:
  explicit SyntheticPieceStore(std::uint64_t count, bool in_base = true) {
    for (std::uint64_t n = 0; n < count; ++n) {
      const Digest digest = Digest::of(synthetic_page(n));
      digests_.push_back(digest);
      pieces_.emplace(branch_state::piece_name(digest).str(), n);
    }
    auto applied = records_.commit(*GroupId::parse(std::string_view("seed")),
                                   branch_records(in_base ? digests_ : std::vector<Digest>{}));
    if (!applied || !*applied) throw std::runtime_error("seeding failed");
  }

  const std::vector<Digest>& digests() const { return digests_; }
  void cut_next_read() { cut_next_read_ = true; }

  Result<Bytes> read(const LocalName& name) override {
    auto piece = pieces_.find(name.str());
    if (piece == pieces_.end()) return records_.read(name);
    Bytes bytes = synthetic_page(piece->second);
    if (cut_next_read_) {
      cut_next_read_ = false;
      bytes.pop_back();
    }
    return bytes;
  }
  Result<std::vector<LocalName>> list(const LocalPrefix& prefix) override {
    auto names = records_.list(prefix);
    if (!names) return names;
    for (auto it = pieces_.lower_bound(prefix.str());
         it != pieces_.end() && it->first.starts_with(prefix.text()); ++it) {
      names->push_back(*LocalName::parse(std::string_view(it->first)));
    }
    return names;
  }
  Result<bool> commit(const GroupId& group, std::span<const LocalOperation> operations) override {
    return records_.commit(group, operations);
  }
  Result<void> close() override { return records_.close(); }
  LocalCounterSnapshot counters() const override { return records_.counters(); }

 private:
  MemoryLocalStorage records_;
  std::vector<Digest> digests_;
  std::map<std::string, std::uint64_t, std::less<>> pieces_;
  bool cut_next_read_ = false;
};

struct SyntheticBranch {
  SyntheticPieceStore* store = nullptr;
  std::unique_ptr<LocalBranch> branch;
};

SyntheticBranch open_synthetic(std::uint64_t pieces, std::uint64_t budget_pieces) {
  auto owned = std::make_unique<SyntheticPieceStore>(pieces);
  SyntheticBranch opened;
  opened.store = owned.get();
  opened.branch = must(LocalBranch::open(std::move(owned), options(budget_pieces)));
  return opened;
}

void Sha256Page(benchmark::State& state) {
  const Bytes page = synthetic_page(1);
  for (auto _ : state) benchmark::DoNotOptimize(wire::sha256(page));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPiece));
}
BENCHMARK(Sha256Page);

void ReadVerifiedPiece(benchmark::State& state) {
  constexpr std::uint64_t kPieces = 256;
  SyntheticBranch opened = open_synthetic(kPieces, kPieces);
  std::uint64_t index = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(must(opened.branch->read_piece(index)));
    index = (index + 1) % kPieces;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPiece));
}
BENCHMARK(ReadVerifiedPiece);

void ReadFirstPiece(benchmark::State& state) {
  constexpr std::uint64_t kPieces = 256;
  SyntheticBranch opened = open_synthetic(kPieces, kPieces);
  std::uint64_t index = 0;
  for (auto _ : state) {
    // A cut copy fails its length check and unverifies the piece, so the
    // next read must hash it again, as the first read after it was stored.
    state.PauseTiming();
    opened.store->cut_next_read();
    if (opened.branch->read_piece(index)) throw std::runtime_error("cut read accepted");
    state.ResumeTiming();
    benchmark::DoNotOptimize(must(opened.branch->read_piece(index)));
    index = (index + 1) % kPieces;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPiece));
}
BENCHMARK(ReadFirstPiece);

void PlanEvictions(benchmark::State& state) {
  constexpr std::uint64_t kResident = 10'000;
  const auto evicted = static_cast<std::uint64_t>(state.range(0));
  const auto protected_count = static_cast<std::uint64_t>(state.range(1));
  // The residency an open leaves: it numbers pieces in digest order, so
  // the protected ones are the oldest and the planner must walk past all of
  // them. The budget holds exactly the resident pieces.
  static const local_branch::ResidentPieces resident = [] {
    std::set<Digest> digests;
    for (std::uint64_t n = 0; n < kResident; ++n) digests.insert(Digest::of(synthetic_page(n)));
    local_branch::ResidentPieces pieces;
    for (const Digest& digest : digests) pieces.add(digest);
    return pieces;
  }();
  const std::set<Digest> digests = resident.digests();
  std::set<Digest> protected_set;
  for (auto it = digests.begin(); protected_set.size() < protected_count; ++it) {
    protected_set.insert(*it);
  }
  std::set<Digest> incoming;
  for (std::uint64_t n = 0; n < evicted; ++n) {
    incoming.insert(Digest::of(synthetic_page(kResident + n)));
  }
  for (auto _ : state) {
    auto plan = must(resident.plan_evictions(incoming, protected_set, kResident * kPiece));
    if (!plan || plan->size() != evicted) throw std::runtime_error("unexpected plan");
    benchmark::DoNotOptimize(plan);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(PlanEvictions)->Args({1, 0})->Args({1, 1'000})->Args({1'000, 1'000});

// A file store holding a branch with this many resident pieces.
void write_branch(const fs::path& root, std::uint64_t pieces) {
  auto store = must(FilesystemLocalStorage::open_with_threshold(root, kNoCompaction));
  std::vector<Digest> base;
  for (std::uint64_t n = 0; n < pieces; ++n) base.push_back(Digest::of(synthetic_page(n)));
  std::uint64_t group = 0;
  auto commit = [&](std::vector<LocalOperation> operations) {
    auto id = *GroupId::parse("seed-" + std::to_string(group++));
    auto applied = store->commit(id, operations);
    if (!applied || !*applied) throw std::runtime_error("seeding failed");
  };
  commit(branch_records(base));
  constexpr std::uint64_t kPerGroup = 64;
  for (std::uint64_t first = 0; first < pieces; first += kPerGroup) {
    std::vector<LocalOperation> operations;
    for (std::uint64_t n = first; n < std::min(pieces, first + kPerGroup); ++n) {
      operations.push_back(
          LocalOperation::put(branch_state::piece_name(base[n]), synthetic_page(n)));
    }
    commit(std::move(operations));
  }
  (void)store->close();
}

void OpenWithResidentPieces(benchmark::State& state) {
  const auto mib = static_cast<std::uint64_t>(state.range(0));
  const std::uint64_t pieces = mib * 16;
  // Written once per size: the runner may call this function more than once.
  static std::map<std::uint64_t, std::unique_ptr<BenchDirectory>> directories;
  auto& directory = directories[mib];
  if (!directory) {
    directory = std::make_unique<BenchDirectory>();
    write_branch(directory->path() / "local", pieces);
  }
  const fs::path root = directory->path() / "local";
  for (auto _ : state) {
    // The store's own recovery is the local store benchmark's business.
    state.PauseTiming();
    auto store = must(FilesystemLocalStorage::open_with_threshold(root, kNoCompaction));
    state.ResumeTiming();
    auto branch = must(LocalBranch::open(std::move(store), options(pieces)));
    if (must(branch->status()).resident_piece_bytes != pieces * kPiece) {
      throw std::runtime_error("pieces were lost");
    }
    benchmark::DoNotOptimize(branch.get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pieces * kPiece));
}

// The id a capture would draw for the commit of `sequence`: 32 hex digits.
std::string captured_id(std::uint64_t sequence) {
  std::string id(32, '0');
  std::uint64_t mixed = sequence * 0x9e3779b97f4a7c15ULL + 1;
  for (std::size_t at = 0; at < id.size(); ++at) {
    id[at] = "0123456789abcdef"[mixed & 15];
    mixed = (mixed >> 4) | (mixed << 60);
    if (at == 15) mixed ^= sequence;
  }
  return id;
}

// A file store holding a branch of one resident page and `commits` pending
// commits, each rewriting that page with a one-row INSERT's recipe.
void write_pending_branch(const fs::path& root, std::uint64_t commits) {
  auto store = must(FilesystemLocalStorage::open_with_threshold(root, kNoCompaction));
  const Bytes page = synthetic_page(0);
  const Digest digest = Digest::of(page);
  std::vector<LocalOperation> operations = branch_records({digest});
  operations[2] = LocalOperation::put(branch_state::name(branch_state::kClockName),
                                      branch_state::clock_bytes(commits, 0).value());
  operations.push_back(LocalOperation::put(branch_state::piece_name(digest), page));
  for (std::uint64_t sequence = 0; sequence < commits; ++sequence) {
    const std::string id = captured_id(sequence);
    auto recipe = Recipe::create(id, {{"INSERT INTO notes(body) VALUES ('a short note')", {}}});
    if (!recipe) throw std::runtime_error("recipe refused");
    auto commit =
        LocalCommit::create(sequence, *TransactionId::parse(std::string_view(id)),
                            CaptureProfile::Wal, 1, 1, std::move(*recipe), {AfterImage{0, digest}});
    if (!commit) throw std::runtime_error("commit refused");
    auto record = commit::encode_local_commit(*commit);
    if (!record) throw std::runtime_error("record refused");
    operations.push_back(
        LocalOperation::put(branch_state::outbox_name(*commit), std::move(*record)));
  }
  auto applied = store->commit(*GroupId::parse(std::string_view("seed")), operations);
  if (!applied || !*applied) throw std::runtime_error("seeding failed");
  (void)store->close();
}

void FreezePendingPrefix(benchmark::State& state) {
  const auto commits = static_cast<std::uint64_t>(state.range(0));
  BenchDirectory directory;
  write_pending_branch(directory.path() / "local", commits);
  // The whole outbox in one freeze, as before publication went in rounds:
  // the row keeps measuring how a freeze grows with the commits it holds.
  BranchOpenOptions whole = options(16);
  whole.publication_round_commits = 0;
  auto branch = must(LocalBranch::open(
      must(FilesystemLocalStorage::open_with_threshold(directory.path() / "local", kNoCompaction)),
      std::move(whole)));
  for (auto _ : state) {
    const SharedFrozenPrefix frozen = must(branch->freeze_prefix());
    if (!frozen || frozen->snapshot.commits.size() != commits) {
      throw std::runtime_error("the prefix is not the outbox");
    }
    if (!must(branch->abandon_frozen_prefix(frozen->identifier))) {
      throw std::runtime_error("nothing was abandoned");
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * commits));
}
BENCHMARK(FreezePendingPrefix)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000);

std::size_t heap_in_use() { return mallinfo2().uordblks; }

template <class Work>
double milliseconds_of(Work&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

void OpenPendingBranch(benchmark::State& state) {
  const auto commits = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    BenchDirectory directory;
    const fs::path root = directory.path() / "local";
    write_pending_branch(root, commits);
    std::size_t store_heap = 0;
    auto open_timed = [&](double& ms, std::size_t* heap) {
      const std::size_t before_store = heap_in_use();
      auto store = must(FilesystemLocalStorage::open_with_threshold(root, kNoCompaction));
      if (heap != nullptr) store_heap = heap_in_use() - before_store;
      const std::size_t before = heap_in_use();
      std::unique_ptr<LocalBranch> branch;
      ms = milliseconds_of([&] { branch = must(LocalBranch::open(std::move(store), options(16))); });
      if (heap != nullptr) *heap = heap_in_use() - before;
      if (must(branch->pending_commit_count()) != commits) {
        throw std::runtime_error("pending commits were lost");
      }
      return branch;
    };
    double records_ms = 0;
    double checkpoint_ms = 0;
    std::size_t heap = 0;
    auto branch = open_timed(records_ms, nullptr);
    const double close_ms = milliseconds_of([&] { must(branch->close()); });
    branch.reset();
    branch = open_timed(checkpoint_ms, &heap);
    branch.reset();
    state.counters["records_ms"] = records_ms;
    state.counters["checkpoint_ms"] = checkpoint_ms;
    state.counters["close_ms"] = close_ms;
    state.counters["heap_bytes_per_commit"] =
        static_cast<double>(heap) / static_cast<double>(commits);
    state.counters["store_heap_bytes_per_commit"] =
        static_cast<double>(store_heap) / static_cast<double>(commits);
  }
}
const bool kOpenPendingBranchRegistered = [] {
  auto* bench = benchmark::RegisterBenchmark("OpenPendingBranch", OpenPendingBranch);
  bench->Unit(benchmark::kMillisecond)->Iterations(1)->Arg(10'000);
  // Writing a million pending commits takes minutes: a measured run only.
  if (!tessoradb::bench::brief_run()) bench->Arg(100'000)->Arg(1'000'000);
  return true;
}();

// The first commit after the WAL's main file stopped serving `released`
// resident pieces of no base (a checkpoint moved on), which leaves every one
// of them to that commit's group to delete: its planning of what it
// supersedes and deletes against their count. Built afresh, untimed, for each
// iteration, since the commit consumes the release.
void FirstCommitAfterRelease(benchmark::State& state) {
  const auto released = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<SyntheticPieceStore>(released, false);
    WalView served(store->digests().begin(), store->digests().end());
    auto branch = must(LocalBranch::open(std::move(store), options(released + 16)));
    branch->set_wal_view(std::move(served));
    branch->set_wal_view(std::nullopt);
    std::map<std::uint64_t, Bytes> images;
    images.emplace(0, synthetic_page(released));
    CommitRequest request{*TransactionId::parse(std::string_view("t")), CaptureProfile::Wal,
                          *Recipe::create("t", {{"UPDATE t SET x = x + 1", {}}}), std::move(images),
                          1};
    state.ResumeTiming();
    if (!must(branch->append_commit(std::move(request)))) {
      throw std::runtime_error("append not applied");
    }
    state.PauseTiming();
    if (must(branch->status()).resident_piece_bytes != kPiece) {
      throw std::runtime_error("the released pieces were kept");
    }
    branch.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * released));
}
const bool kFirstCommitAfterReleaseRegistered = [] {
  auto* bench = benchmark::RegisterBenchmark("FirstCommitAfterRelease", FirstCommitAfterRelease);
  bench->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Arg(1'000)->Arg(10'000);
  // Opening over this many pieces hashes 2 GiB: a measured run only.
  if (!tessoradb::bench::brief_run()) bench->Arg(32'768);
  return true;
}();

// Sizes in MiB: the registered ones, plus any listed in TDB_BENCH_OPEN_MIB.
const bool kOpenRegistered = [] {
  auto* bench = benchmark::RegisterBenchmark("OpenWithResidentPieces", OpenWithResidentPieces);
  bench->Unit(benchmark::kMillisecond)->UseRealTime()->Arg(64)->Arg(256);
  if (const char* extra = std::getenv("TDB_BENCH_OPEN_MIB")) {
    std::stringstream sizes(extra);
    std::string size;
    while (std::getline(sizes, size, ',')) {
      if (!size.empty()) bench->Arg(std::stoll(size));
    }
  }
  return true;
}();

}  // namespace
