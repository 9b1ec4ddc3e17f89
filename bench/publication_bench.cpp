// Publication of a prefix of 1, 10 and 100 commits of 16 pages each, plain
// and sealed, beside its bound; `bound_ratio` is the bound's time over the
// publication's.
//
// To a fresh directory bucket, the bound is the work a publication cannot
// avoid, done on one thread: compressing and hashing (and sealing) the same
// pages and writing the same objects with the same durable steps (file
// flush, rename, directory flush) into a fresh directory (goal: at least
// 0.7). `flushes_per_object` counts the publication's file and directory
// flushes per object stored.
//
// To the in-memory bucket, the bound is the CPU work alone: compressing and
// hashing (and sealing) the pages on one core (goal at concurrency 4: at
// least 1.5, which takes the worker threads).
//
// Reported per commit: objects and bytes written. Write concurrency 1, 4
// and 16 (the argument after the commit count) shows what the worker
// threads buy.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "runtime/domain/local_commit.hpp"
#include "runtime/domain/page_size.hpp"
#include "runtime/domain/prepared_piece_source.hpp"
#include "runtime/domain/wire/hashing.hpp"
#include "runtime/domain/wire/piece_envelope.hpp"
#include "runtime/domain/wire_records/manifest.hpp"
#include "runtime/platform/file_system.hpp"
#include "runtime/storage/filesystem_bucket/filesystem_bucket_storage.hpp"
#include "runtime/storage/memory_stores/memory_bucket_storage.hpp"
#include "runtime/sync/prepared_sync.hpp"
#include "runtime/sync/publication.hpp"
#include "runtime/sync/publication_plan.hpp"
#include "support/bench_support.hpp"
#include "support/fault_injecting_file_system.hpp"

namespace tessoradb::runtime {
namespace {

using bench::must;

constexpr std::uint64_t kPagesPerCommit = 16;
constexpr auto kProfile = SqliteEngineProfile::RollbackV1;

// Text-like pages, distinct per number, that compress about as table pages
// do.
Bytes text_page(std::uint64_t n) {
  static constexpr const char* kWords[] = {"alpha ",   "beta ", "gamma ",  "delta ",
                                           "tessora ", "page ", "row 17 ", "null "};
  std::mt19937_64 random(n + 1);
  Bytes page(kPageBytes);
  std::size_t at = 0;
  while (at < kPageBytes) {
    for (const char* c = kWords[random() % 8]; *c != '\0' && at < kPageBytes; ++c) {
      page[at++] = static_cast<std::uint8_t>(*c);
    }
    if (at + 8 < kPageBytes && random() % 4 == 0) {
      const std::uint64_t value = random();
      for (int i = 0; i < 8; ++i) page[at++] = static_cast<std::uint8_t>(value >> (8 * i));
    }
  }
  return page;
}

class MemoryPieces final : public PreparedPieceSource {
 public:
  std::map<Digest, Bytes> pages;

  Result<std::optional<std::vector<std::uint8_t>>> read_piece(const Digest& digest) override {
    const auto found = pages.find(digest);
    if (found == pages.end()) return std::optional<std::vector<std::uint8_t>>();
    return std::optional<std::vector<std::uint8_t>>(found->second);
  }
};

// A first publication: commit c writes pages c * 16 to c * 16 + 15.
struct Workload {
  std::shared_ptr<MemoryPieces> pieces = std::make_shared<MemoryPieces>();
  std::optional<wire::EncryptionKey> key;
  std::optional<PreparedSync> prepared;

  Workload(std::uint64_t commits, bool sealed) {
    if (sealed) {
      key.emplace();
      for (std::size_t i = 0; i < key->size(); ++i) (*key)[i] = static_cast<std::uint8_t>(i * 7);
    }
    PrefixSnapshot snapshot;
    for (std::uint64_t c = 0; c < commits; ++c) {
      std::vector<AfterImage> images;
      for (std::uint64_t k = 0; k < kPagesPerCommit; ++k) {
        const std::uint64_t index = c * kPagesPerCommit + k;
        Bytes page = text_page(index);
        const Digest digest = Digest::of(page);
        images.push_back({index, digest});
        snapshot.piece_digests.push_back(digest);
        pieces->pages.emplace(digest, std::move(page));
      }
      const std::string id = "tx-" + std::to_string(c);
      auto recipe = Recipe::create(id, {{"INSERT INTO t(a) VALUES (1)", {}}}).value();
      snapshot.commits.push_back(
          LocalCommit::create(c + 1, *TransactionId::parse(std::string_view(id)),
                              CaptureProfile::Rollback, c * kPagesPerCommit,
                              (c + 1) * kPagesPerCommit, std::move(recipe), std::move(images))
              .value());
    }
    const ClientId client = *ClientId::parse(std::string_view("bench-client"));
    const Digest identifier = Digest::of(std::string_view("bench prefix"));
    std::optional<wire::KeyBytes> key_bytes;
    if (key) key_bytes.emplace(*key);
    auto plan = must(publication::make_publication_plan(
        identifier, snapshot, wire_records::build_manifest(snapshot.piece_digests), client,
        kProfile, key_bytes));
    prepared.emplace(
        must(PreparedSync::create(identifier, std::move(snapshot), client, kProfile, key, pieces,
                                  std::make_shared<const PublicationPlan>(std::move(plan)))));
  }
};

// Writes `bytes` as a new file in `directory` the way a durable store must:
// a temporary file in `staging`, flushed, renamed into place, the directory
// flushed.
void write_durably(platform::FileSystem& fs, const std::filesystem::path& staging,
                   const std::filesystem::path& directory, const std::string& name,
                   std::span<const std::uint8_t> bytes) {
  const std::filesystem::path temporary = staging / (name + ".tmp");
  auto file = fs.open(temporary, platform::OpenOptions::write_new());
  if (!file) throw std::runtime_error(file.error().message());
  if (!(*file)->write_at(0, bytes) || !(*file)->sync() || !(*file)->close()) {
    throw std::runtime_error("bound write failed");
  }
  if (!fs.replace_file(temporary, directory / (name + ".obj")) || !fs.sync_directory(directory)) {
    throw std::runtime_error("bound rename failed");
  }
}

// What a publication stores besides its pieces (chunks, manifest, revision,
// and the head cell it swaps last), read back from the bucket it went to.
std::vector<std::pair<std::string, Bytes>> non_piece_objects(BucketStorage& bucket) {
  std::vector<std::pair<std::string, Bytes>> objects;
  for (const BucketKey& key : must(bucket.list(BucketPrefix::empty()))) {
    if (key.text().starts_with(wire_records::kPiecePrefix)) continue;
    objects.emplace_back(Digest::of(key.text()).text(), must(bucket.get(key)));
  }
  objects.emplace_back("head", must(bucket.head_get()));
  return objects;
}

std::uint64_t directory_bytes(const std::filesystem::path& directory) {
  std::uint64_t total = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
    if (entry.is_regular_file()) total += entry.file_size();
  }
  return total;
}

// Arguments: commits, write concurrency, sealed, and whether the bucket is
// the in-memory one (context: what publication costs apart from the disk).
void BM_Publication(benchmark::State& state) {
  const auto commits = static_cast<std::uint64_t>(state.range(0));
  const auto concurrency = static_cast<std::uint64_t>(state.range(1));
  const bool sealed = state.range(2) != 0;
  const bool in_memory = state.range(3) != 0;
  const Workload workload(commits, sealed);
  bench::BenchDirectory scratch;
  bench::SideBySide timing(state);
  std::uint64_t round = 0;
  double objects = 0;
  double bytes = 0;
  double flushes = 0;
  for (auto _ : state) {
    const std::filesystem::path directory = scratch.path() / std::to_string(round++);
    std::shared_ptr<BucketStorage> bucket;
    // Counts the flushes; forwards everything to the operating system.
    const auto counting = std::make_shared<test::FaultInjectingFileSystem>();
    if (in_memory) {
      bucket = std::make_shared<MemoryBucketStorage>();
    } else {
      bucket = must(FilesystemBucketStorage::open(counting, directory));
    }
    auto context = must(publication::Publisher::with_platform_transfers(
        bucket, kProfile, workload.key, 16, concurrency, false));
    const std::size_t flushes_before =
        counting->calls(test::FaultOp::Sync) + counting->calls(test::FaultOp::SyncDirectory);
    timing.ours([&] {
      auto outcome = must(context.exchange(*workload.prepared));
      if (!std::holds_alternative<PublishedSync>(outcome)) throw std::runtime_error("conflict");
    });
    flushes += static_cast<double>(counting->calls(test::FaultOp::Sync) +
                                   counting->calls(test::FaultOp::SyncDirectory) - flushes_before);
    std::vector<std::pair<std::string, Bytes>> others;
    std::filesystem::path bound_objects;
    std::filesystem::path bound_staging;
    if (!in_memory) {
      others = non_piece_objects(*bucket);
      bound_objects = directory / "bound-objects";
      bound_staging = directory / "bound-staging";
      std::filesystem::create_directories(bound_objects);
      std::filesystem::create_directories(bound_staging);
    }
    platform::FileSystem& os = *platform::FileSystem::os();
    timing.bound([&] {
      for (const auto& [digest, page] : workload.pieces->pages) {
        benchmark::DoNotOptimize(Digest::of(page));
        auto envelope = workload.key ? wire::encode_sealed_piece(*workload.key, page)
                                     : wire::encode_plain_piece(page);
        benchmark::DoNotOptimize(envelope);
        if (!in_memory) {
          write_durably(os, bound_staging, bound_objects, std::string(digest.text()), *envelope);
        }
      }
      for (const auto& [name, object] : others) {
        write_durably(os, bound_staging, bound_objects, name, object);
      }
    });
    objects += static_cast<double>(bucket->counters().puts);
    if (!in_memory) {
      bytes += static_cast<double>(directory_bytes(directory));
      std::filesystem::remove_all(directory);
    }
  }
  timing.report();
  const double per_commit = static_cast<double>(state.iterations() * commits);
  state.counters["objects_per_commit"] = objects / per_commit;
  state.counters["bytes_per_commit"] = bytes / per_commit;
  if (!in_memory) state.counters["flushes_per_object"] = objects > 0 ? flushes / objects : 0;
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * commits * kPagesPerCommit * kPageBytes));
  state.SetLabel(std::string(sealed ? "sealed" : "plain") + (in_memory ? ", memory bucket" : ""));
}

void publication_arguments(benchmark::internal::Benchmark* bench) {
  bench->ArgNames({"commits", "concurrency", "sealed", "memory"});
  for (const std::int64_t sealed : {0, 1}) {
    for (const std::int64_t commits : {1, 10, 100}) bench->Args({commits, 16, sealed, 0});
    for (const std::int64_t concurrency : {1, 4}) bench->Args({10, concurrency, sealed, 0});
    for (const std::int64_t commits : {10, 100}) bench->Args({commits, 16, sealed, 1});
    for (const std::int64_t concurrency : {1, 4}) bench->Args({100, concurrency, sealed, 1});
  }
}

BENCHMARK(BM_Publication)
    ->Apply(publication_arguments)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessoradb::runtime
