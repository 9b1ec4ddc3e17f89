// Key rotation of a 64 MiB database (1,024 pages) from an encrypted
// in-memory bucket into an empty one, beside opening and resealing the same
// pieces in memory on one thread (the bound): the ratio says what reading
// through the pinned reader, the batches of 16 and the uploads cost on top
// of the cryptography itself. The argument is the read and write
// concurrency; 16 is the default. Goal at 4: a `bound_ratio` of at least
// 1.5, which takes the workers.
//
// The copy goes in batches of 16 pieces, read and written by workers the
// rotator keeps for its whole run (each batch read while the one before is
// written by a read-ahead thread of the copy). Two shares of the rotation's
// time, timed in the same loop:
// - `start_join_share`: starting and joining as many threads as the
//   rotation starts, once per run: min(16, concurrency) read and write
//   workers and the read-ahead thread (goal: below 0.05);
// - `handoff_share`: handing the batches to workers already running: as
//   many batches of 16 empty reads and 16 puts of empty objects into a
//   memory bucket, at the same concurrency, one after the other (the
//   rotation overlaps the reads with the writes, so this is an upper bound).

#include <benchmark/benchmark.h>

#include <deque>
#include <latch>
#include <memory>
#include <string>
#include <vector>

#include "runtime/domain/page_size.hpp"
#include "runtime/domain/wire/piece_envelope.hpp"
#include "runtime/domain/wire_records/object_keys.hpp"
#include "runtime/platform/worker_pool.hpp"
#include "runtime/remote/transfer_batch.hpp"
#include "runtime/sync/batched_uploads.hpp"
#include "runtime/storage/memory_stores/memory_bucket_storage.hpp"
#include "runtime/sync/key_rotation/key_rotator.hpp"
#include "support/bench_support.hpp"
#include "support/revision_chain.hpp"

namespace {

namespace rt = tessoradb::runtime;
using tessoradb::bench::must;

constexpr std::size_t kPages = (std::size_t{64} << 20) / rt::kPageBytes;

struct Source {
  Source() {
    tessoradb::test::ChainOptions options;
    options.pages = kPages;
    options.key = old_key;
    tessoradb::test::RevisionChain chain(bucket, options);
    chain.publish();
    for (const rt::Digest& digest : chain.pieces(0)) {
      names.emplace_back(digest.text());
      envelopes.push_back(must(bucket->get(must(rt::wire_records::piece_key(digest)))));
    }
  }

  rt::wire::EncryptionKey old_key = tessoradb::test::chain_key(7);
  rt::wire::EncryptionKey new_key = tessoradb::test::chain_key(40);
  std::shared_ptr<rt::MemoryBucketStorage> bucket = std::make_shared<rt::MemoryBucketStorage>();
  std::vector<std::string> names;
  std::vector<rt::Bytes> envelopes;
};

constexpr std::size_t kBatch = 16;
constexpr std::size_t kBatches = (kPages + kBatch - 1) / kBatch;

class EmptyReads final : public rt::ImmutableReadAdapter {
 public:
  rt::Result<rt::Bytes> get(std::string_view) override { return rt::Bytes(); }
};

class EmptyObjects final : public rt::ImmutableObjectSource {
 public:
  explicit EmptyObjects(const std::vector<rt::BucketKey>& keys) {
    for (const rt::BucketKey& key : keys) objects_.push_back({key, {}});
  }
  rt::Result<std::optional<rt::ImmutableObject>> next_object() override {
    if (objects_.empty()) return std::optional<rt::ImmutableObject>();
    rt::ImmutableObject front = std::move(objects_.front());
    objects_.pop_front();
    return std::optional<rt::ImmutableObject>(std::move(front));
  }

 private:
  std::deque<rt::ImmutableObject> objects_;
};

// Seconds of starting and joining the rotation's threads without work.
double start_join_seconds_of(std::uint64_t concurrency) {
  const std::size_t workers = std::min<std::size_t>(kBatch, concurrency);
  return tessoradb::bench::seconds_of([&] {
    rt::platform::WorkerPool pools[] = {{workers, "bench-read-", "bench-read-"},
                                        {workers, "bench-write-", "bench-write-"},
                                        {1, "bench-ahead-", "bench-ahead-"}};
    // Jobs that end together, so each pool starts a thread per job.
    std::latch together(static_cast<std::ptrdiff_t>(2 * workers + 1));
    rt::platform::WorkerPool::Group groups[3];
    bool refused = false;
    for (std::size_t at = 0; at < 3; ++at) {
      for (std::size_t n = 0; n < pools[at].size(); ++n) {
        if (refused || !pools[at].run(groups[at], [&] { together.arrive_and_wait(); })) {
          refused = true;
          together.count_down();  // for the job that never came
        }
      }
    }
    if (refused) throw std::runtime_error("thread start refused");
  });
}

// Seconds of the rotation's worker hand-offs without its work: as many
// batches of 16 reads and 16 writes that do nothing, on running workers.
double empty_batches_seconds(std::uint64_t concurrency, const std::vector<std::string>& names) {
  std::vector<std::string> texts;
  std::vector<rt::BucketKey> keys;
  for (std::size_t at = 0; at < kBatch; ++at) {
    keys.push_back(must(rt::wire_records::piece_key(*rt::Digest::parse(names[at]))));
    texts.push_back(keys.back().str());
  }
  const rt::PreparedReadBatch reads(texts);
  EmptyReads adapter;
  const auto read_workers = rt::transfer_worker_pool(concurrency);
  auto writer = must(rt::PlatformImmutableBatchWriter::with_kept_workers(concurrency));
  const auto batch = [&] {
    if (!rt::execute_native_read_batch(adapter, reads, concurrency, {}, read_workers.get())) {
      throw std::runtime_error("empty read batch failed");
    }
    rt::MemoryBucketStorage bucket;
    EmptyObjects objects(keys);
    must(writer.write(bucket, objects));
  };
  batch();  // starts the workers
  return tessoradb::bench::seconds_of([&] {
    for (std::size_t n = 0; n < kBatches; ++n) batch();
  });
}

void BM_KeyRotation64MiB(benchmark::State& state) {
  static const Source* const source = new Source();
  tessoradb::bench::SideBySide timing(state);
  double rotation_seconds = 0;
  double start_join_seconds = 0;
  double handoff_seconds = 0;
  for (auto _ : state) {
    auto target = std::make_shared<rt::MemoryBucketStorage>();
    auto rotator = must(rt::KeyRotator::with_platform_transfers(
        source->bucket, target, rt::SqliteEngineProfile::WalExclusiveV1, source->old_key,
        source->new_key, "rotator", static_cast<std::uint64_t>(state.range(0)),
        static_cast<std::uint64_t>(state.range(0))));
    rotation_seconds += tessoradb::bench::seconds_of([&] {
      timing.ours([&] {
        if (!must(rotator.rotate(std::nullopt)).published) state.SkipWithError("not published");
      });
    });
    start_join_seconds += start_join_seconds_of(static_cast<std::uint64_t>(state.range(0)));
    handoff_seconds +=
        empty_batches_seconds(static_cast<std::uint64_t>(state.range(0)), source->names);
    timing.bound([&] {
      for (std::size_t at = 0; at < kPages; ++at) {
        const rt::Bytes page = must(rt::wire::to_result(rt::wire::decode_piece(
            source->names[at], source->envelopes[at], rt::wire::KeyBytes(source->old_key))));
        benchmark::DoNotOptimize(
            must(rt::wire::to_result(rt::wire::encode_sealed_piece(source->new_key, page))));
      }
    });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kPages * rt::kPageBytes));
  timing.report();
  state.counters["start_join_share"] =
      rotation_seconds > 0 ? start_join_seconds / rotation_seconds : 0;
  state.counters["handoff_share"] = rotation_seconds > 0 ? handoff_seconds / rotation_seconds : 0;
}
BENCHMARK(BM_KeyRotation64MiB)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace
