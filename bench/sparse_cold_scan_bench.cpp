// A cold scan of a sparse branch that holds none of its base: every page a
// miss, read from a bucket that adds 5 ms to each piece get. Reading the
// misses one by one, as a connection without prefetch does, beside the
// pinned batch fetch of the same pieces at read concurrency 16, the bound a
// prefetching scan can approach. Reports wall time and piece gets per page.
// 64 pages by default; TDB_BENCH_SPARSE_SCAN_PAGES sets another count
// (4096 for the full scan, about 20 s per direct pass).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/branch/branch_access.hpp"
#include "runtime/branch/local_branch/local_branch.hpp"
#include "runtime/capture/sparse_access.hpp"
#include "runtime/prefetch/sparse_remote.hpp"
#include "runtime/storage/memory_stores/memory_bucket_storage.hpp"
#include "runtime/storage/memory_stores/memory_local_storage.hpp"
#include "support/bench_support.hpp"
#include "support/wal_branch.hpp"
#include "support/revision_chain.hpp"
#include "support/scripted_bucket.hpp"

namespace {

namespace rt = tessoradb::runtime;
using tessoradb::bench::must;
using tessoradb::test::BucketOperation;
using tessoradb::test::ChainOptions;
using tessoradb::test::RevisionChain;
using tessoradb::test::ScriptedBucket;

std::size_t scan_pages() {
  if (const char* text = std::getenv("TDB_BENCH_SPARSE_SCAN_PAGES")) {
    return static_cast<std::size_t>(std::stoull(text));
  }
  return 64;
}

// One published base of distinct pages behind a bucket whose piece gets
// take 5 ms; made once.
struct SlowBase {
  SlowBase() {
    ChainOptions options;
    options.pages = scan_pages();
    RevisionChain chain(inner, options);
    revision = chain.publish();
    pieces = chain.pieces(0);
    bucket->before_each([](const tessoradb::test::BucketCall& call) {
      if (call.operation == BucketOperation::Get && call.key &&
          call.key->text().starts_with("pieces/")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }

  std::unique_ptr<rt::LocalBranch> branch() const {
    auto opened = must(rt::LocalBranch::open(
        std::make_unique<rt::MemoryLocalStorage>(),
        tessoradb::bench::wal_branch_options((pieces.size() + 16) * rt::kPageBytes)));
    must(opened->install_base(revision, pieces));
    return opened;
  }

  std::uint64_t piece_gets() const {
    std::uint64_t gets = 0;
    for (const rt::Digest& piece : pieces) {
      gets += bucket->calls(BucketOperation::Get, must(rt::wire_records::piece_key(piece)).text());
    }
    return gets;
  }

  std::shared_ptr<rt::MemoryBucketStorage> inner = std::make_shared<rt::MemoryBucketStorage>();
  std::shared_ptr<ScriptedBucket> bucket = std::make_shared<ScriptedBucket>(inner);
  rt::Digest revision = rt::Digest::of(std::string_view("none"));
  std::vector<rt::Digest> pieces;
};

const SlowBase& slow_base() {
  static const SlowBase base;
  return base;
}

void per_page(benchmark::State& state, std::uint64_t gets, std::uint64_t scans) {
  const double pages = static_cast<double>(slow_base().pieces.size() * scans);
  state.counters["gets_per_page"] = static_cast<double>(gets) / pages;
  state.counters["pages"] = static_cast<double>(slow_base().pieces.size());
}

// Each miss resolved on its own, as a connection without prefetch reads.
void scan_without_prefetch(benchmark::State& state) {
  const SlowBase& base = slow_base();
  base.bucket->reset_counts();
  std::uint64_t scans = 0;
  for (auto _ : state) {
    rt::BranchAccess access = rt::BranchAccess::owned(base.branch());
    rt::SparseRemote remote(must(rt::RemoteReader::with_platform_reader(
        base.bucket, rt::SqliteEngineProfile::WalExclusiveV1, std::nullopt, 1)));
    for (std::uint64_t index = 0; index < base.pieces.size(); ++index) {
      auto page = rt::resolve_sparse_piece_access(
          access, &remote, index,
          std::unexpected(rt::TessoraDbRuntimeError::remote_read_required(
              index, base.pieces[index].text())));
      if (!page) state.SkipWithError(page.error().message().c_str());
    }
    ++scans;
  }
  per_page(state, base.piece_gets(), scans);
}

// The same pieces in one pinned batch at read concurrency 16.
void pinned_batch_at_16(benchmark::State& state) {
  const SlowBase& base = slow_base();
  auto reader = must(rt::RemoteReader::with_platform_reader(
      base.bucket, rt::SqliteEngineProfile::WalExclusiveV1, std::nullopt, 16));
  const rt::PinnedRevisionRead pinned = must(reader.pin_revision_read(base.revision));
  std::vector<rt::PreparedPieceRead> reads;
  for (std::uint64_t index = 0; index < base.pieces.size(); ++index) {
    reads.push_back(must(reader.prepare_piece_read(pinned, index, base.pieces[index])));
  }
  base.bucket->reset_counts();
  std::uint64_t scans = 0;
  for (auto _ : state) {
    auto pages = reader.fetch_prepared_pieces(reads);
    if (!pages) state.SkipWithError(pages.error().message().c_str());
    benchmark::DoNotOptimize(pages);
    ++scans;
  }
  per_page(state, base.piece_gets(), scans);
}

BENCHMARK(scan_without_prefetch)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(pinned_batch_at_16)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
