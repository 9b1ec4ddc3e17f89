// Sparse reads: the CPU one missing page costs, from the remote_read_required
// of the branch's read to the page's bytes (the branch's base, the pinned
// revision and its verification, the bucket get and envelope opening from a
// memory bucket, and caching the piece), over bases of 1,024 and 65,536
// pages, and 1,048,576 with TDB_BENCH_SPARSE_LARGE=1 set (building that base
// takes a while). The cost must not grow with the base: the pinned revision
// and the verified base list are reused from one miss to the next.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "runtime/branch/branch_access.hpp"
#include "runtime/branch/local_branch/local_branch.hpp"
#include "runtime/capture/sparse_access.hpp"
#include "runtime/prefetch/sparse_remote.hpp"
#include "runtime/storage/memory_stores/memory_bucket_storage.hpp"
#include "runtime/storage/memory_stores/memory_local_storage.hpp"
#include "support/bench_support.hpp"
#include "support/revision_chain.hpp"

namespace {

namespace rt = tessoradb::runtime;
using tessoradb::bench::must;
using tessoradb::test::ChainOptions;
using tessoradb::test::RevisionChain;

// Distinct pieces of every base: the pages repeat them, so that a base of a
// million pages needs no million pieces in the bucket.
constexpr std::size_t kDistinct = 64;

void missing_page(benchmark::State& state) {
  const auto pages = static_cast<std::size_t>(state.range(0));
  auto bucket = std::make_shared<rt::MemoryBucketStorage>();
  ChainOptions options;
  options.pages = pages;
  options.repeat_after = kDistinct;
  RevisionChain chain(bucket, options);
  const rt::Digest revision = chain.publish();
  const std::vector<rt::Digest>& pieces = chain.pieces(0);

  auto branch = must(rt::LocalBranch::open(
      std::make_unique<rt::MemoryLocalStorage>(),
      rt::BranchOpenOptions{*rt::ClientId::parse(std::string_view("bench-client")),
                            4 * kDistinct * rt::kPageBytes, rt::kPageBytes, 100, std::nullopt,
                            options.profile}));
  must(branch->install_base(revision, pieces));
  rt::BranchAccess access = rt::BranchAccess::owned(std::move(branch));
  rt::SparseRemote remote(
      must(rt::RemoteReader::with_platform_reader(bucket, options.profile, std::nullopt, 1)));

  const auto miss = [&](std::uint64_t index) {
    auto page = rt::resolve_sparse_piece_access(
        access, &remote, index,
        std::unexpected(rt::TessoraDbRuntimeError::remote_read_required(index, pieces[index].text())));
    if (!page) state.SkipWithError(page.error().message().c_str());
    benchmark::DoNotOptimize(page);
  };
  // The first miss pins the revision and verifies the base in full.
  miss(0);
  std::uint64_t index = 0;
  for (auto _ : state) {
    // A stride through the whole base, touching every distinct piece.
    index = (index + 7919) % pages;
    miss(index);
  }
  state.counters["pages"] = static_cast<double>(pages);
}

void sizes(benchmark::internal::Benchmark* bench) {
  bench->Arg(1024)->Arg(65536);
  if (std::getenv("TDB_BENCH_SPARSE_LARGE")) bench->Arg(1048576);
}

BENCHMARK(missing_page)->Apply(sizes)->Unit(benchmark::kMicrosecond);

}  // namespace
