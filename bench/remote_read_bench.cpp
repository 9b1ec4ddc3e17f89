// Remote reading. Pinned batch fetches of 1,000 pieces from a directory
// bucket at read concurrency 1, 16 and 64, beside decoding the same envelopes
// from memory on one thread: the ratio says what the bucket reads and the
// worker threads cost on top of the envelope work itself. Retained history
// stabilisation over 10, 100 and 1,000 revisions, answered from the cache,
// by the ancestry proof and by the parent walk, beside decoding the same
// revision records from memory. The header of a revision carrying one
// transaction of 100,000 statements, resolved by a fresh reader, beside
// hashing the same object from memory (the name check every read keeps).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/domain/wire_records/revision_reader.hpp"
#include "runtime/domain/page_size.hpp"
#include "runtime/domain/wire/piece_envelope.hpp"
#include "runtime/domain/wire_records/object_keys.hpp"
#include "runtime/remote/remote_reader.hpp"
#include "runtime/storage/filesystem_bucket/filesystem_bucket_storage.hpp"
#include "runtime/storage/memory_stores/memory_bucket_storage.hpp"
#include "support/bench_support.hpp"
#include "support/revision_chain.hpp"

namespace {

namespace rt = tessoradb::runtime;
using tessoradb::bench::BenchDirectory;
using tessoradb::bench::must;
using tessoradb::test::ChainOptions;
using tessoradb::test::RevisionChain;
using Clock = std::chrono::steady_clock;

// Used both as the page count of the revision and as the number of pieces, so byte rates can be
// computed as kPieces times the page size. 1,000 pieces make one batch.
constexpr std::size_t kPieces = 1000;

// Reads the steady clock, which never runs backwards, so an interval cannot come out negative when
// the system time is changed.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// One directory bucket holding a revision of 1,000 pieces, made once.
struct PieceBucket {
  // The order matters: the revision must be published before its piece digests can be read or a
  // read pinned. `envelopes` follows chain.pieces(0) and `reads` follows pinned.piece_digests();
  // the decode loops pair them by index, so both lists must keep the same order.
  PieceBucket() {
    bucket = must(rt::FilesystemBucketStorage::open(directory.path()));
    ChainOptions options;
    options.pages = kPieces;
    RevisionChain chain(bucket, options);
    revision = chain.publish();
    for (const auto& digest : chain.pieces(0)) {
      envelopes.push_back(must(bucket->get(must(rt::wire_records::piece_key(digest)))));
    }
    auto reader =
        must(rt::RemoteReader::with_platform_reader(bucket, options.profile, std::nullopt, 1));
    const rt::PinnedRevisionRead pinned = must(reader.pin_revision_read(revision));
    for (std::uint64_t index = 0; index < kPieces; ++index) {
      reads.push_back(
          must(reader.prepare_piece_read(pinned, index, pinned.piece_digests()[index])));
    }
    // The bound: the fastest of a few single-threaded decodes from memory.
    const rt::PreparedPieceDecoder decoder(std::nullopt);
    // A start value larger than any real round, so the first round replaces it. Rounds of 12, 10
    // and 11 ms leave 0.010 s; taking the minimum drops rounds slowed by other work on the
    // machine.
    memory_decode_seconds = 1e9;
    for (int round = 0; round < 3; ++round) {
      const auto start = Clock::now();
      for (std::size_t at = 0; at < kPieces; ++at) {
        benchmark::DoNotOptimize(must(decoder.decode(reads[at], envelopes[at])));
      }
      memory_decode_seconds = std::min(memory_decode_seconds, seconds_since(start));
    }
  }

  // Declared before `bucket` because members are initialised in this order and the constructor
  // body opens the bucket on this directory's path.
  BenchDirectory directory;
  std::shared_ptr<rt::FilesystemBucketStorage> bucket;
  // A placeholder to give the member a value; the constructor replaces it with the published
  // revision's digest.
  rt::Digest revision = rt::Digest::of(std::string_view());
  std::vector<rt::Bytes> envelopes;
  std::vector<rt::PreparedPieceRead> reads;
  double memory_decode_seconds = 0;
};

// Builds the fixture on the first call and hands the same one to both piece benchmarks. Callers
// fetch it before their timed loop, so the setup is not counted in their results.
PieceBucket& piece_bucket() {
  static PieceBucket* const bucket = new PieceBucket();
  return *bucket;
}

void BM_PinnedBatchFetch(benchmark::State& state) {
  PieceBucket& fixture = piece_bucket();
  auto reader = must(rt::RemoteReader::with_platform_reader(
      fixture.bucket, rt::SqliteEngineProfile::WalExclusiveV1, std::nullopt,
      static_cast<std::uint64_t>(state.range(0))));
  // The baseline reads the same batch at concurrency 1 in every iteration, so both sums cover the
  // same number of batches under similar machine conditions.
  auto serial = must(rt::RemoteReader::with_platform_reader(
      fixture.bucket, rt::SqliteEngineProfile::WalExclusiveV1, std::nullopt, 1));
  double fetch_seconds = 0;
  double serial_seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(must(reader.fetch_prepared_pieces(fixture.reads)));
    fetch_seconds += seconds_since(start);
    // The baseline batch runs while the benchmark's timer is paused, so the reported time covers
    // the first fetch alone; the baseline is timed by its own clock.
    state.PauseTiming();
    const auto serial_start = Clock::now();
    benchmark::DoNotOptimize(must(serial.fetch_prepared_pieces(fixture.reads)));
    serial_seconds += seconds_since(serial_start);
    state.ResumeTiming();
  }
  // A speed-up, so higher is better: 400 ms serial against 50 ms gives 8. Both sums span all
  // iterations, so no division by their count is needed.
  state.counters["x_concurrency_1"] = fetch_seconds > 0 ? serial_seconds / fetch_seconds : 0;
  const auto iterations = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kPieces * rt::kPageBytes));
  // Here the sum must first be averaged, since the decode time is for one pass. Ten iterations
  // taking 2 s in all, against a 0.05 s decode, give 0.2 / 0.05 = 4.
  state.counters["x_memory_decode"] = fetch_seconds / iterations / fixture.memory_decode_seconds;
}
// The argument is the read concurrency. Wall time is used because work done on other threads, and
// waiting for reads, would not show in the calling thread's CPU time.
BENCHMARK(BM_PinnedBatchFetch)
    ->Arg(1)
    ->Arg(16)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_DecodeEnvelopesFromMemory(benchmark::State& state) {
  PieceBucket& fixture = piece_bucket();
  const rt::PreparedPieceDecoder decoder(std::nullopt);
  for (auto _ : state) {
    for (std::size_t at = 0; at < kPieces; ++at) {
      benchmark::DoNotOptimize(must(decoder.decode(fixture.reads[at], fixture.envelopes[at])));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kPieces * rt::kPageBytes));
}
BENCHMARK(BM_DecodeEnvelopesFromMemory)->Unit(benchmark::kMillisecond);

// --- Stabilisation

enum class Path { CacheHit = 0, Proof = 1, Walk = 2 };

// A memory bucket with a chain of `count` revisions whose head names a proof
// (or none, for the walk), and the time to decode its records from memory.
struct HistoryBucket {
  HistoryBucket(std::size_t count, bool proof) {
    ChainOptions options;
    options.pages = 1;
    // Publishing makes no proofs, so the `proof` flag alone decides whether the finished chain
    // gets one, for its head, after the last revision is published.
    options.proofs = false;
    RevisionChain chain(bucket, options);
    chain.publish_many(count);
    if (proof) chain.prove_head();
    revision_bytes.reserve(count);
    for (std::size_t n = 0; n < count; ++n) revision_bytes.push_back(chain.revision_bytes(n));
    decode_seconds = 1e9;
    for (int round = 0; round < 3; ++round) {
      const auto start = Clock::now();
      // One round decodes the whole chain, so the bound grows with `count`: for 1,000 revisions it
      // is the cost of 1,000 records.
      for (const auto& bytes : revision_bytes) {
        benchmark::DoNotOptimize(
            must(rt::wire::to_result(rt::wire_records::decode_revision(bytes))));
      }
      decode_seconds = std::min(decode_seconds, seconds_since(start));
    }
  }

  std::shared_ptr<rt::MemoryBucketStorage> bucket = std::make_shared<rt::MemoryBucketStorage>();
  std::vector<rt::Bytes> revision_bytes;
  double decode_seconds = 0;
};

// Keeps one bucket per pair of count and proof, built when first asked for. The nine benchmark
// runs need six buckets, since the cache and proof paths share theirs. The map holds pointers, so
// a returned reference stays valid as further buckets are added.
HistoryBucket& history_bucket(std::size_t count, bool proof) {
  static std::map<std::pair<std::size_t, bool>, std::unique_ptr<HistoryBucket>> buckets;
  auto& slot = buckets[{count, proof}];
  if (!slot) slot = std::make_unique<HistoryBucket>(count, proof);
  return *slot;
}

void BM_Stabilisation(benchmark::State& state) {
  const auto path = static_cast<Path>(state.range(0));
  const auto count = static_cast<std::size_t>(state.range(1));
  HistoryBucket& fixture = history_bucket(count, path != Path::Walk);
  // One batch reader is shared by all readers below, so making a fresh reader does not also create
  // a new batch reader.
  const auto batch_reader = std::make_shared<const rt::PlatformImmutableBatchReader>(
      must(rt::PlatformImmutableBatchReader::create(1)));
  const auto fresh_reader = [&] {
    return rt::RemoteReader(fixture.bucket, rt::SqliteEngineProfile::WalExclusiveV1, std::nullopt,
                            batch_reader);
  };
  auto warm = fresh_reader();
  // Fills this reader's cache before the loop; without it the first timed cache hit would include
  // a full resolution.
  must(warm.resolve_retained_history());
  double seconds = 0;
  for (auto _ : state) {
    if (path == Path::CacheHit) {
      const auto start = Clock::now();
      benchmark::DoNotOptimize(must(warm.resolve_retained_history()));
      seconds += seconds_since(start);
    } else {
      // Made anew in each iteration, since a reused reader would answer from its cache. It is
      // built before the inner clock starts, so the counter leaves its construction out, while the
      // benchmark's own time includes it.
      auto reader = fresh_reader();  // an empty cache
      const auto start = Clock::now();
      benchmark::DoNotOptimize(must(reader.resolve_retained_history()));
      seconds += seconds_since(start);
    }
  }
  static constexpr const char* kNames[] = {"cache hit", "proof path", "parent walk"};
  state.SetLabel(kNames[state.range(0)]);
  // Average time per resolution over the time to decode the full chain once: 0.2 ms against 0.1 ms
  // gives 2. A value below 1 means the path costs less than decoding every record.
  state.counters["x_decode_records"] =
      seconds / static_cast<double>(state.iterations()) / fixture.decode_seconds;
}
BENCHMARK(BM_Stabilisation)
    ->ArgsProduct({{0, 1, 2}, {10, 100, 1000}})
    ->Unit(benchmark::kMicrosecond);

// --- A revision with a long transaction

// A memory bucket holding one revision whose single recipe has `statements`
// statements of about 300 bytes each.
struct LargeRevisionBucket {
  explicit LargeRevisionBucket(std::size_t statements) {
    // The page serves only to give the manifest a digest. It is never put in the bucket, which
    // holds the revision object alone.
    const rt::Bytes page(rt::kPageBytes, 1);
    const std::vector<rt::Digest> pieces{rt::Digest::of(page)};
    const rt::Manifest manifest = rt::wire_records::build_manifest(pieces);
    // The text is 61 + 220 = 281 bytes, and the 8 bytes beside it in each statement make 289. With
    // 100,000 statements that is about 28.9 MB before encoding.
    const std::string sql = "INSERT INTO notes(body, tag, created) VALUES (?1, ?2, ?3) -- " +
                            std::string(220, 'x');
    std::vector<rt::Statement> list;
    list.reserve(statements);
    for (std::size_t n = 0; n < statements; ++n) {
      list.push_back(rt::Statement{sql, {'S', 'V', 'B', '1', 0, 0, 0, 0}});
    }
    rt::Recipe recipe = rt::Recipe::create("tx-long", std::move(list)).value();
    const rt::Revision revision =
        rt::wire_records::make_revision(std::nullopt, manifest, "client-1",
                                        rt::SqliteEngineProfile::WalExclusiveV1, 1,
                                        {std::move(recipe)}, {0}, std::nullopt)
            .value();
    bytes = rt::wire_records::encode_revision(revision).value();
    // The digest is taken over the encoded bytes and also gives the object its key, so encoding
    // must come first and the stored bytes must be exactly these.
    digest = rt::Digest::of(bytes);
    must(bucket->put(must(rt::wire_records::revision_key(digest)), bytes));
  }

  std::shared_ptr<rt::MemoryBucketStorage> bucket = std::make_shared<rt::MemoryBucketStorage>();
  rt::Bytes bytes;
  rt::Digest digest = rt::Digest::of(std::string_view());
};

void BM_LargeRevisionHeader(benchmark::State& state) {
  // Static because the library may call this function several times while it settles the iteration
  // count; the large object is then built once.
  static LargeRevisionBucket* const fixture = new LargeRevisionBucket(100'000);
  const auto batch_reader = std::make_shared<const rt::PlatformImmutableBatchReader>(
      must(rt::PlatformImmutableBatchReader::create(1)));
  double resolve_seconds = 0;
  double hash_seconds = 0;
  for (auto _ : state) {
    rt::RemoteReader reader(fixture->bucket, rt::SqliteEngineProfile::WalExclusiveV1,
                            std::nullopt, batch_reader);  // nothing cached
    const auto start = Clock::now();
    benchmark::DoNotOptimize(must(reader.resolve_revision_header(fixture->digest)));
    resolve_seconds += seconds_since(start);
    state.PauseTiming();
    // Hashes the very bytes that were stored, with the benchmark's timer paused, so this reference
    // cost stays out of the reported time.
    const auto hash_start = Clock::now();
    benchmark::DoNotOptimize(rt::Digest::of(fixture->bytes));
    hash_seconds += seconds_since(hash_start);
    state.ResumeTiming();
  }
  state.counters["object_MB"] = static_cast<double>(fixture->bytes.size()) / 1e6;
  // Both sums cover the same iterations, so their ratio needs no averaging: 60 ms against 40 ms
  // gives 1.5, meaning half a hash's worth of work beyond the hash itself.
  state.counters["x_hash"] = hash_seconds > 0 ? resolve_seconds / hash_seconds : 0;
}
BENCHMARK(BM_LargeRevisionHeader)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
