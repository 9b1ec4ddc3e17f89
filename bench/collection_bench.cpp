// Garbage collection of a bucket of 100 revisions and about 10,000 objects
// down to its head: how long the cleaning tenure is held (from the claim to
// the close), beside listing the same prefixes and removing the same keys
// directly. Both run over in-memory buckets refilled before each round, so
// the ratio is the collector's own cost: reading the history, marking and
// the tenure checks.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "runtime/storage/memory_stores/memory_bucket_storage.hpp"
#include "runtime/sync/collection/collector.hpp"
#include "support/bench_support.hpp"
#include "support/revision_chain.hpp"

namespace {

namespace rt = tessoradb::runtime;
using tessoradb::bench::must;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kRevisions = 100;
// Page 0 is shared; the others are new in every revision, which with the
// chunk, manifest, revision and proof gives 100 objects per revision.
constexpr std::size_t kPages = 97;
constexpr std::string_view kPrefixes[] = {"chunks/", "manifests/", "pieces/", "proofs/",
                                          "revisions/"};

// Forwards to a memory bucket and notes when the head was first and last
// swapped: the claim and the close of a collection.
class TenureClock final : public rt::BucketStorage {
 public:
  explicit TenureClock(std::shared_ptr<rt::BucketStorage> inner) : inner_(std::move(inner)) {}

  rt::Result<rt::Bytes> get(const rt::BucketKey& key) override { return inner_->get(key); }
  rt::Result<void> put(const rt::BucketKey& key, std::span<const std::uint8_t> bytes) override {
    return inner_->put(key, bytes);
  }
  rt::Result<bool> exists(const rt::BucketKey& key) override { return inner_->exists(key); }
  rt::Result<std::vector<rt::BucketKey>> list(const rt::BucketPrefix& prefix) override {
    return inner_->list(prefix);
  }
  rt::Result<void> remove(const rt::BucketKey& key) override { return inner_->remove(key); }
  rt::Result<rt::LivenessLockAttempt> try_lock_collector_liveness() override {
    return inner_->try_lock_collector_liveness();
  }
  rt::Result<void> close() override { return inner_->close(); }
  rt::BucketCounterSnapshot counters() const override { return inner_->counters(); }

  double tenure_seconds() const { return std::chrono::duration<double>(last_ - first_).count(); }

 protected:
  rt::Result<rt::Bytes> cell_get(rt::BucketCell cell) override {
    return cell == rt::BucketCell::Head ? inner_->head_get() : inner_->floor_get();
  }
  rt::Result<bool> cell_swap(rt::BucketCell cell, const rt::CellExpectation& expected,
                             std::span<const std::uint8_t> replacement) override {
    if (cell == rt::BucketCell::Floor) return inner_->floor_swap(expected, replacement);
    auto swapped = inner_->head_swap(expected, replacement);
    const auto now = Clock::now();
    if (swaps_++ == 0) first_ = now;
    last_ = now;
    return swapped;
  }

 private:
  std::shared_ptr<rt::BucketStorage> inner_;
  int swaps_ = 0;
  Clock::time_point first_{};
  Clock::time_point last_{};
};

void check(rt::Result<void> done) {
  if (!done) throw std::runtime_error(done.error().message());
}

rt::BucketPrefix prefix_of(std::string_view text) {
  return rt::BucketPrefix::parse(text).value();
}

// The published bucket, kept as its objects and cells so that every round
// starts from a fresh copy; and the keys a collection down to the head
// deletes.
struct Published {
  Published() {
    auto bucket = std::make_shared<rt::MemoryBucketStorage>();
    tessoradb::test::ChainOptions options;
    options.pages = kPages;
    tessoradb::test::RevisionChain chain(bucket, options);
    chain.publish_many(kRevisions);
    for (std::string_view prefix : kPrefixes) {
      for (rt::BucketKey& key : must(bucket->list(prefix_of(prefix)))) {
        rt::Bytes bytes = must(bucket->get(key));
        objects.emplace_back(std::move(key), std::move(bytes));
      }
    }
    head = must(bucket->head_get());
    must(rt::Collector(bucket, reader()).collect(1, false));
    std::set<std::string> kept;
    for (std::string_view prefix : kPrefixes) {
      for (const rt::BucketKey& key : must(bucket->list(prefix_of(prefix)))) kept.insert(key.str());
    }
    for (const auto& [key, bytes] : objects) {
      if (!kept.contains(key.str())) deleted.push_back(key);
    }
  }

  static std::shared_ptr<const rt::ImmutableBatchReader> reader() {
    return std::make_shared<const rt::PlatformImmutableBatchReader>(
        must(rt::PlatformImmutableBatchReader::create(16)));
  }

  std::shared_ptr<rt::MemoryBucketStorage> fresh() const {
    auto bucket = std::make_shared<rt::MemoryBucketStorage>();
    for (const auto& [key, bytes] : objects) check(bucket->put(key, bytes));
    must(bucket->head_swap(std::nullopt, head));
    return bucket;
  }

  std::vector<std::pair<rt::BucketKey, rt::Bytes>> objects;
  rt::Bytes head;
  std::vector<rt::BucketKey> deleted;
};

void BM_CollectionTenure(benchmark::State& state) {
  static const Published* const published = new Published();
  const auto reader = Published::reader();
  double tenure = 0;
  double bound = 0;
  for (auto _ : state) {
    auto clock = std::make_shared<TenureClock>(published->fresh());
    const rt::CollectionReport report = must(rt::Collector(clock, reader).collect(1, false));
    if (report.deleted != published->deleted.size()) state.SkipWithError("unexpected deletions");
    tenure += clock->tenure_seconds();
    state.SetIterationTime(clock->tenure_seconds());

    auto direct = published->fresh();
    bound += tessoradb::bench::seconds_of([&] {
      for (std::string_view prefix : kPrefixes) {
        benchmark::DoNotOptimize(must(direct->list(prefix_of(prefix))));
      }
      for (const rt::BucketKey& key : published->deleted) check(direct->remove(key));
    });
  }
  state.counters["objects"] = static_cast<double>(published->objects.size());
  state.counters["deleted"] = static_cast<double>(published->deleted.size());
  // The bound's time over the tenure's: the tenure's speed as a fraction of
  // listing and removing alone.
  state.counters["bound_ratio"] = tenure > 0 ? bound / tenure : 0;
  state.counters["bound_time"] = benchmark::Counter(bound, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_CollectionTenure)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
