// Key rotation of a 64 MiB database (1,024 pages) from an encrypted
// in-memory bucket into an empty one, beside opening and resealing the same
// pieces in memory on one thread (the bound): the ratio says what reading
// through the pinned reader, the batches of 16 and the uploads cost on top
// of the cryptography itself. The argument is the read and write
// concurrency: at 1 no read worker is started; 16 is the default. Goal at 4:
// a `bound_ratio` of at least 1.5, which takes the workers.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "runtime/domain/page_size.hpp"
#include "runtime/domain/wire/piece_envelope.hpp"
#include "runtime/domain/wire_records/object_keys.hpp"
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

void BM_KeyRotation64MiB(benchmark::State& state) {
  static const Source* const source = new Source();
  tessoradb::bench::SideBySide timing(state);
  for (auto _ : state) {
    auto target = std::make_shared<rt::MemoryBucketStorage>();
    auto rotator = must(rt::KeyRotator::with_platform_transfers(
        source->bucket, target, rt::SqliteEngineProfile::WalExclusiveV1, source->old_key,
        source->new_key, "rotator", static_cast<std::uint64_t>(state.range(0)),
        static_cast<std::uint64_t>(state.range(0))));
    timing.ours([&] {
      if (!must(rotator.rotate(std::nullopt)).published) state.SkipWithError("not published");
    });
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
}
BENCHMARK(BM_KeyRotation64MiB)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace
