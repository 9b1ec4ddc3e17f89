// Cost of building a publication plan for a frozen prefix of 1, 100 and
// 10,000 commits over a 1 GiB database (16,384 pieces of 64 KiB), with plain
// and with sealed recipes. Each commit rewrites four pieces spread over the
// database and carries a two-statement legacy recipe. Every iteration
// includes copying the snapshot and manifest into the plan, as preparing a
// sync does. Reported per plan, per commit and per piece.
//
// Beside it, a one-commit plan over 64 MiB, 256 MiB and 1 GiB, timed side by
// side: `plan_size_growth` is the 1 GiB plan's time over the 64 MiB one's
// (goal: at most 2; a plan should cost what the change costs, not what the
// database weighs).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/domain/local_commit.hpp"
#include "runtime/domain/page_size.hpp"
#include "runtime/domain/wire/hashing.hpp"
#include "runtime/domain/wire_records/manifest.hpp"
#include "runtime/sync/publication_plan.hpp"

namespace tessoradb::runtime {
namespace {

constexpr std::uint64_t kPieces = 16384;
constexpr std::uint64_t kImagesPerCommit = 4;

Digest numbered(std::uint64_t index) {
  return Digest::of("piece-" + std::to_string(index));
}

struct Prefix {
  PrefixSnapshot snapshot;
  Manifest manifest;
};

Prefix make_prefix(std::uint64_t commit_count, std::uint64_t piece_count = kPieces) {
  Prefix prefix;
  prefix.snapshot.base_revision = Digest::of(std::string("base revision"));
  std::vector<Digest>& pieces = prefix.snapshot.piece_digests;
  pieces.reserve(piece_count);
  for (std::uint64_t i = 0; i < piece_count; ++i) pieces.push_back(numbered(i));

  const std::vector<std::uint8_t> params = {'S', 'V', 'B', '1', 0, 0, 0, 0};
  for (std::uint64_t c = 0; c < commit_count; ++c) {
    const std::string id = "tx-" + std::to_string(c);
    std::vector<AfterImage> images;
    for (std::uint64_t k = 0; k < kImagesPerCommit; ++k) {
      // Spread over the database so that many chunks change.
      const std::uint64_t index = (c * 7919 + k * (piece_count / kImagesPerCommit)) % piece_count;
      images.push_back({index, numbered(piece_count + c * kImagesPerCommit + k)});
    }
    std::ranges::sort(images, {}, &AfterImage::index);
    for (const AfterImage& image : images) pieces[image.index] = image.digest;
    auto recipe =
        Recipe::create(id, {{"INSERT INTO t(a, b) VALUES (?1, ?2)", params}, {"COMMIT", {}}});
    auto commit = LocalCommit::create(c + 1, *TransactionId::parse(std::string_view(id)),
                                      CaptureProfile::Rollback, piece_count, piece_count,
                                      std::move(*recipe), std::move(images));
    prefix.snapshot.commits.push_back(std::move(*commit));
  }
  prefix.manifest = wire_records::build_manifest(pieces);
  return prefix;
}

void BM_MakePublicationPlan(benchmark::State& state) {
  const auto commit_count = static_cast<std::uint64_t>(state.range(0));
  const bool sealed = state.range(1) != 0;
  const Prefix prefix = make_prefix(commit_count);
  const ClientId client = *ClientId::parse(std::string_view("bench-client"));
  const Digest identifier = Digest::of(std::string("frozen prefix"));
  wire::EncryptionKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  std::optional<wire::KeyBytes> view;
  if (sealed) view.emplace(key);

  for (auto _ : state) {
    auto plan = publication::make_publication_plan(identifier, prefix.snapshot, prefix.manifest,
                                                   client, SqliteEngineProfile::RollbackV1, view);
    if (!plan) {
      state.SkipWithError(plan.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(plan->revision_digest());
  }
  using benchmark::Counter;
  state.counters["per_commit"] = Counter(static_cast<double>(commit_count),
                                         Counter::kIsIterationInvariantRate | Counter::kInvert);
  state.counters["per_piece"] =
      Counter(static_cast<double>(kPieces), Counter::kIsIterationInvariantRate | Counter::kInvert);
}

BENCHMARK(BM_MakePublicationPlan)
    ->ArgNames({"commits", "sealed"})
    ->ArgsProduct({{1, 100, 10000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

void BM_OneCommitPlanGrowth(benchmark::State& state) {
  constexpr std::uint64_t kMiB = 1 << 20;
  const std::vector<std::uint64_t> sizes = {64 * kMiB, 256 * kMiB, 1024 * kMiB};
  std::vector<Prefix> prefixes;
  for (const std::uint64_t size : sizes) prefixes.push_back(make_prefix(1, size / kPageBytes));
  const ClientId client = *ClientId::parse(std::string_view("bench-client"));
  const Digest identifier = Digest::of(std::string("frozen prefix"));
  std::vector<double> seconds(sizes.size(), 0);
  for (auto _ : state) {
    for (std::size_t at = 0; at < prefixes.size(); ++at) {
      const auto start = std::chrono::steady_clock::now();
      auto plan = publication::make_publication_plan(identifier, prefixes[at].snapshot,
                                                     prefixes[at].manifest, client,
                                                     SqliteEngineProfile::RollbackV1, std::nullopt);
      const double elapsed =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (!plan) {
        state.SkipWithError(plan.error().message().c_str());
        return;
      }
      benchmark::DoNotOptimize(plan->revision_digest());
      seconds[at] += elapsed;
      if (at + 1 == prefixes.size()) state.SetIterationTime(elapsed);
    }
  }
  using benchmark::Counter;
  const char* const names[] = {"plan_64MiB_ms", "plan_256MiB_ms", "plan_1GiB_ms"};
  for (std::size_t at = 0; at < sizes.size(); ++at) {
    state.counters[names[at]] = Counter(seconds[at] * 1e3, Counter::kAvgIterations);
  }
  state.counters["plan_size_growth"] = seconds[0] > 0 ? seconds[2] / seconds[0] : 0;
}
BENCHMARK(BM_OneCommitPlanGrowth)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessoradb::runtime
