// Batched uploads: which failure a write reports, how far the source runs
// ahead, the limit a policy's answers give, the worker threads, and the
// construction bounds.
#include "runtime/sync/batched_uploads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/platform/named_thread.hpp"
#include "runtime/storage/memory_stores/memory_bucket_storage.hpp"

namespace tessoradb::runtime {
namespace {

// The prefix "objects/" is eight characters long, and TestBucket::put drops exactly those eight to
// get the number back. Changing the prefix here means changing the offset there.
BucketKey key_of(std::uint64_t n) {
  return BucketKey::parse("objects/" + std::to_string(n)).value();
}

// Yields `count` objects; fails at `fail_at` (0-based) if given.
class CountingSource final : public ImmutableObjectSource {
 public:
  explicit CountingSource(std::uint64_t count, std::optional<std::uint64_t> fail_at = std::nullopt)
      : count_(count), fail_at_(fail_at) {}

  // The failure is tested before the end of the source, so a source of 6 objects that fails at 6
  // yields 0 to 5 and then an error instead of a normal end. The yielded count stays put after
  // either, so asking again gives the same answer.
  Result<std::optional<ImmutableObject>> next_object() override {
    if (fail_at_ && yielded_ == *fail_at_) return fail(ErrorKind::Integrity, "source broke");
    if (yielded_ == count_) return std::optional<ImmutableObject>();
    const std::uint64_t n = yielded_.fetch_add(1);
    // Object n holds the single byte n, so two sources yield identical bytes for the same key,
    // which lets a test write the same objects twice.
    return ImmutableObject{key_of(n), Bytes{static_cast<std::uint8_t>(n)}};
  }

  std::uint64_t yielded() const { return yielded_; }

 private:
  std::uint64_t count_;
  std::optional<std::uint64_t> fail_at_;
  // Atomic because a test reads it through yielded() from a put callback while the writer may
  // still be pulling objects.
  std::atomic<std::uint64_t> yielded_ = 0;
};

// Stores into memory; fails chosen objects, delays chosen objects, and
// records the most puts seen at once and the threads that ran them. With
// `gather` set, the first puts wait until that many have begun, so that many
// threads must be putting at once.
class TestBucket final : public BucketStorage {
 public:
  // Failures and delays are keyed by object number and read by put without the mutex, so tests
  // change them only between writes, never during one.
  std::map<std::uint64_t, TessoraDbRuntimeError> failures;
  std::map<std::uint64_t, std::chrono::milliseconds> delays;
  std::chrono::milliseconds every_put_delay{0};
  std::function<void()> on_put_done;
  // Zero turns the gathering off. Otherwise it must not exceed the number of puts that can be in
  // flight together, or the first ones sit out the whole timeout.
  std::uint64_t gather = 0;

  // A put counts itself in flight, records its thread, gathers and sleeps if asked, and only then
  // fails or stores. A chosen failure therefore takes as long as a chosen delay says, which lets
  // tests decide the order in which failures complete.
  Result<void> put(const BucketKey& key, std::span<const std::uint8_t> bytes) override {
    const std::uint64_t n = std::stoull(std::string(key.text().substr(8)));
    // The value returned by the increment is kept, since reading the counter again later could
    // miss this put's own peak if another one ended in between.
    const auto now = ++in_flight_;
    {
      const std::lock_guard lock(mutex_);
      most_in_flight_ = std::max(most_in_flight_, now);
      // A set keeps one entry per name, so its size tells how many differently named workers
      // served the puts, however many objects each took. A thread without a name leaves no entry.
      if (auto name = platform::current_thread_name()) threads_.insert(*name);
    }
    if (gather > 0) {
      std::unique_lock lock(mutex_);
      // The count of begun puts is never reset. With gather at 3 the first three puts wait for
      // each other, and a later write to the same bucket finds the count already past 3 and does
      // not wait.
      ++begun_;
      gathered_.notify_all();
      // Bounded only so that too few workers fail the test instead of hanging it.
      gathered_.wait_for(lock, std::chrono::seconds(30), [&] { return begun_ >= gather; });
    }
    // The sleeps happen with the mutex released; holding it would make puts run one after another
    // and hide the concurrency the tests measure.
    std::this_thread::sleep_for(every_put_delay);
    if (auto delay = delays.find(n); delay != delays.end())
      std::this_thread::sleep_for(delay->second);
    Result<void> result;
    if (auto failure = failures.find(n); failure != failures.end()) {
      result = std::unexpected(failure->second);
    } else {
      result = inner_.put(key, bytes);
    }
    --in_flight_;
    // The callback runs on the worker's thread before put returns, so the writer cannot yet know
    // that this object is finished.
    if (on_put_done) on_put_done();
    // Failed puts count too, so puts() tells how many were attempted and ended, not how many
    // objects were stored.
    ++puts_;
    return result;
  }

  Result<Bytes> get(const BucketKey& key) override { return inner_.get(key); }
  Result<bool> exists(const BucketKey& key) override { return inner_.exists(key); }
  Result<std::vector<BucketKey>> list(const BucketPrefix& prefix) override {
    return inner_.list(prefix);
  }
  Result<void> remove(const BucketKey& key) override { return inner_.remove(key); }
  Result<CellPairReading> cell_pair_get() override { return inner_.cell_pair_get(); }
  Result<void> close() override { return inner_.close(); }
  BucketCounterSnapshot counters() const override { return inner_.counters(); }

  std::uint64_t puts() const { return puts_; }
  std::uint64_t most_in_flight() {
    const std::lock_guard lock(mutex_);
    return most_in_flight_;
  }
  std::set<std::string> threads() {
    const std::lock_guard lock(mutex_);
    return threads_;
  }
  // An error while looking the object up reads as not stored.
  bool stored(std::uint64_t n) { return inner_.exists(key_of(n)).value_or(false); }

 protected:
  // Cells go straight to the memory store through its head and floor calls, so the delays,
  // failures and counters above apply to object puts alone.
  Result<Bytes> cell_get(BucketCell cell) override {
    return cell == BucketCell::Head ? inner_.head_get() : inner_.floor_get();
  }
  Result<bool> cell_swap(BucketCell cell, const CellExpectation& expected,
                         std::span<const std::uint8_t> replacement) override {
    return cell == BucketCell::Head ? inner_.head_swap(expected, replacement)
                                    : inner_.floor_swap(expected, replacement);
  }

 private:
  MemoryBucketStorage inner_;
  std::atomic<std::uint64_t> in_flight_ = 0;
  std::atomic<std::uint64_t> puts_ = 0;
  // Guards the gathering count, the peak and the thread names; the two atomic counters are used
  // without it.
  std::mutex mutex_;
  std::condition_variable gathered_;
  std::uint64_t begun_ = 0;
  std::uint64_t most_in_flight_ = 0;
  std::set<std::string> threads_;
};

// Answers scripted limits and counts its calls.
class ScriptedPolicy final : public ConcurrencyPolicy {
 public:
  Result<std::uint64_t> start_answer = 16;
  Result<std::uint64_t> observe_answer = 16;
  // A plain vector with no lock, so it relies on observe calls not overlapping and on tests
  // reading it after the write has returned.
  std::vector<TransferOutcome> outcomes;
  int starts = 0;
  int resets = 0;

  Result<std::uint64_t> start() override {
    ++starts;
    return start_answer;
  }
  Result<std::uint64_t> observe(const TransferObservation& observation) override {
    outcomes.push_back(observation.outcome());
    return observe_answer;
  }
  Result<std::uint64_t> reset() override {
    ++resets;
    return 1;
  }
};

// Takes the policy over, so a test that wants to look at it later keeps a reference from before
// the move and must keep the options alive while using it. The bounds must be valid, since the
// result is unwrapped unchecked.
UploadOptions options_with(std::unique_ptr<ConcurrencyPolicy> policy, std::uint64_t concurrency,
                           std::uint64_t pending) {
  return UploadOptions::create(std::move(policy), concurrency, pending).value();
}

TEST(BatchedUploads, EmptySourceStartsAndResetsThePolicyWithoutThreads) {
  auto owned = std::make_unique<ScriptedPolicy>();
  ScriptedPolicy& policy = *owned;
  auto options = options_with(std::move(owned), 128, 128);
  TestBucket bucket;
  CountingSource source(0);
  ASSERT_TRUE(options.write(bucket, source));
  EXPECT_EQ(policy.starts, 1);
  // The policy is reset even though no transfer was ever observed.
  EXPECT_EQ(policy.resets, 1);
  EXPECT_EQ(bucket.puts(), 0u);
}

TEST(BatchedUploads, DefaultOptionsStartOneNamedWorkerPerObjectAndJoinThem) {
  UploadOptions options;
  TestBucket bucket;
  // Each put waits for the other two: one worker cannot take a second
  // object while another has yet to be scheduled.
  bucket.gather = 3;
  CountingSource source(3);
  ASSERT_TRUE(options.write(bucket, source));
  // Each put raises the in-flight count before it gathers and none leaves until three have begun,
  // so the third sees exactly 3 whatever the scheduling.
  EXPECT_EQ(bucket.most_in_flight(), 3u);
  EXPECT_EQ(bucket.threads(), (std::set<std::string>{"tessoradb_runtime-immutable-write-0",
                                                     "tessoradb_runtime-immutable-write-1",
                                                     "tessoradb_runtime-immutable-write-2"}));
  for (std::uint64_t n = 0; n < 3; ++n) EXPECT_TRUE(bucket.stored(n));
  // Workers of this writer last for one write: by the time write returns, the first one has
  // already left the registry of live threads.
  EXPECT_EQ(platform::count_live_named_threads("tessoradb_runtime-immutable-write-0"), 0u);
  // Writing the same objects again succeeds: identical bytes are accepted.
  CountingSource again(3);
  EXPECT_TRUE(options.write(bucket, again));
}

// Objects 3 and 5 fail in each case, and the delays alone decide which failure is seen first.
// Delaying 3 by 50 ms lets 5 fail before it, yet the error reported must be the one that comes
// earlier in source order.
TEST(BatchedUploads, TheEarliestFailedObjectIsReportedAfterEveryWriteFinished) {
  struct Case {
    const char* name;
    std::map<std::uint64_t, std::chrono::milliseconds> delays;
    std::optional<std::uint64_t> source_fails_at;
    std::uint64_t pending;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"later failure completes first", {{3, std::chrono::milliseconds(50)}}, {}, 128, "put 3"},
      {"earlier failure completes first", {{5, std::chrono::milliseconds(50)}}, {}, 128, "put 3"},
      {"slow success between failures", {{4, std::chrono::milliseconds(50)}}, {}, 128, "put 3"},
      // A refill meeting the source error records it at the next sequence,
      // so the already pulled object 3 still wins.
      {"put beats a later source error", {{3, std::chrono::milliseconds(30)}}, 6, 6, "put 3"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // The policy's 16 is cut to the concurrency of 8, or to the pending bound of 6 in the last
    // case. Either leaves room for all six objects at once, so none has to wait for another to
    // finish.
    auto options = options_with(std::make_unique<ScriptedPolicy>(), 8, test.pending);
    TestBucket bucket;
    bucket.failures.emplace(3, TessoraDbRuntimeError(ErrorKind::Unavailable, "put 3"));
    bucket.failures.emplace(5, TessoraDbRuntimeError(ErrorKind::Conflict, "put 5"));
    bucket.delays = test.delays;
    // In the last case the six pending places are filled by objects 0 to 5 without touching the
    // error; only the request for a seventh, once a place is free, meets it.
    CountingSource source(6, test.source_fails_at);
    auto written = options.write(bucket, source);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), test.message);
    EXPECT_EQ(bucket.puts(), 6u);  // every write in flight was waited for
  }
}

TEST(BatchedUploads, SourceErrorsEndTheWrite) {
  {
    // The first fill meets the error: nothing is written.
    auto options = options_with(std::make_unique<ScriptedPolicy>(), 128, 128);
    TestBucket bucket;
    // The 128 pending places let the first fill ask for an eleventh object, which is where the
    // source breaks, before any put has been started.
    CountingSource source(20, 10);
    auto written = options.write(bucket, source);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "source broke");
    EXPECT_EQ(bucket.puts(), 0u);
  }
  {
    // A refill meets it: queued objects are dropped unwritten.
    auto options = options_with(std::make_unique<ScriptedPolicy>(), 1, 4);
    TestBucket bucket;
    // With four pending places the first fill gets only objects 0 to 3, so puts are under way
    // before the source breaks. Ten objects have been pulled by then, and fewer than ten puts
    // shows that some were still queued and given up.
    CountingSource source(20, 10);
    auto written = options.write(bucket, source);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "source broke");
    EXPECT_LT(bucket.puts(), 10u);
  }
}

TEST(BatchedUploads, TheSourceRunsAtMostMaximumPendingAheadOfCompletedWrites) {
  // The pending bound of 2 is the tighter one here: it limits both how far the source is read
  // ahead and, as an object in flight is also pending, how many puts can run together.
  auto options = options_with(std::make_unique<ScriptedPolicy>(), 16, 2);
  TestBucket bucket;
  bucket.every_put_delay = std::chrono::milliseconds(2);
  CountingSource source(12);
  std::atomic<std::uint64_t> completed = 0;
  std::atomic<std::uint64_t> most_ahead = 0;
  bucket.on_put_done = [&] {
    // The object whose put is ending is not in the completed count yet, so it still counts as
    // ahead: with objects 0 and 1 pulled and neither done, the gap is 2 - 0 = 2.
    const std::uint64_t ahead = source.yielded() - completed;
    most_ahead = std::max<std::uint64_t>(most_ahead, ahead);
    // Counted before put returns, so a completion is on record before the writer can pull a
    // replacement for it. After object 0 ends and object 2 is pulled, the gap is 3 - 1 = 2 again.
    ++completed;
  };
  ASSERT_TRUE(options.write(bucket, source));
  EXPECT_LE(most_ahead.load(), 2u);
  EXPECT_LE(bucket.most_in_flight(), 2u);
  EXPECT_EQ(bucket.puts(), 12u);
}

TEST(BatchedUploads, PolicyErrorsAndZeroLimitsGiveOneWriteInFlight) {
  auto owned = std::make_unique<ScriptedPolicy>();
  ScriptedPolicy& policy = *owned;
  // The two bad answers cover both moments a limit is taken: the error at the start and the zero
  // after each observed put. Both must fall back to one, although the other bounds would allow 16.
  policy.start_answer = fail(ErrorKind::Unavailable, "no limit");
  policy.observe_answer = 0;
  auto options = options_with(std::move(owned), 16, 16);
  TestBucket bucket;
  bucket.every_put_delay = std::chrono::milliseconds(2);
  CountingSource source(6);
  ASSERT_TRUE(options.write(bucket, source));
  EXPECT_EQ(bucket.most_in_flight(), 1u);
  EXPECT_EQ(bucket.threads().size(), 1u);
  // Each of the six puts is reported to the policy, even though its answers are unusable.
  EXPECT_EQ(policy.outcomes.size(), 6u);
  EXPECT_EQ(policy.resets, 1);

  // The limit is the smallest of the policy's answer and the two bounds, but at least one: 50 with
  // bounds 8 and 16 gives 8, and with 16 and 4 gives 4. An error or a zero gives 1, so a write can
  // still move forward.
  EXPECT_EQ(safe_policy_limit(fail(ErrorKind::Unavailable, "x"), 8, 8), 1u);
  EXPECT_EQ(safe_policy_limit(0, 8, 8), 1u);
  EXPECT_EQ(safe_policy_limit(50, 8, 16), 8u);
  EXPECT_EQ(safe_policy_limit(50, 16, 4), 4u);
}

TEST(BatchedUploads, FailedPutsAreObservedByKind) {
  auto owned = std::make_unique<ScriptedPolicy>();
  ScriptedPolicy& policy = *owned;
  auto options = options_with(std::move(owned), 1, 1);
  TestBucket bucket;
  bucket.failures.emplace(0, TessoraDbRuntimeError(ErrorKind::Unavailable, "slow down"));
  CountingSource first(1);
  ASSERT_FALSE(options.write(bucket, first));
  // The clear is needed because emplace leaves an existing entry alone; without it object 0 would
  // fail with the first error again and the second outcome would be Unavailable too.
  bucket.failures.clear();
  bucket.failures.emplace(0, TessoraDbRuntimeError(ErrorKind::Conflict, "refused"));
  CountingSource second(1);
  ASSERT_FALSE(options.write(bucket, second));
  // The same policy serves both writes, so the outcomes pile up in order. Only an Unavailable
  // error keeps its own outcome; the Conflict is observed as a plain failure.
  EXPECT_EQ(policy.outcomes,
            (std::vector<TransferOutcome>{TransferOutcome::Unavailable, TransferOutcome::Failed}));
}

TEST(BatchedUploads, AWorkerThatCannotStartFailsTheWrite) {
  auto writer = PlatformImmutableBatchWriter::create(4).value();
  TestBucket bucket;
  CountingSource source(3);
  // Set just before the write so that the refusal hits its first worker. With no worker running,
  // no object is put.
  platform::testing::fail_next_thread_start(std::errc::resource_unavailable_try_again);
  auto written = writer.write(bucket, source);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), ErrorKind::Unavailable);
  // Only the start of the message is compared, since what follows the colon is not fixed by this
  // test.
  EXPECT_TRUE(written.error().message().starts_with("immutable write worker could not start: "));
  EXPECT_EQ(bucket.puts(), 0u);
}

// A writer that keeps its workers: every write is served by the same few
// named threads, failures are still the earliest object's after every put
// ended, and a refused thread fails only the write that needed it.
TEST(BatchedUploads, KeptWorkersServeWriteAfterWrite) {
  {
    // The writer lives in its own block so that the check after the closing brace can see what its
    // destruction does to the workers.
    auto writer = PlatformImmutableBatchWriter::with_kept_workers(4).value();
    TestBucket bucket;
    bucket.failures.emplace(3, TessoraDbRuntimeError(ErrorKind::Unavailable, "put 3"));
    bucket.failures.emplace(5, TessoraDbRuntimeError(ErrorKind::Conflict, "put 5"));
    // While object 3 sleeps, the other three workers finish 0 to 2 and go on to 4 and 5. Object 5
    // therefore fails first, and all six puts have started before the failure of 3 is known.
    bucket.delays.emplace(3, std::chrono::milliseconds(30));
    CountingSource failing(6);
    auto written = writer.write(bucket, failing);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "put 3");
    EXPECT_EQ(bucket.puts(), 6u);

    bucket.failures.clear();
    bucket.delays.clear();
    for (int round = 0; round < 5; ++round) {
      CountingSource source(9);
      // Each round puts the same nine keys with the same bytes, which the store accepts, so a
      // failing round would point at the workers and not at the data.
      ASSERT_TRUE(writer.write(bucket, source));
    }
    for (std::uint64_t n = 0; n < 9; ++n) EXPECT_TRUE(bucket.stored(n));
    for (const std::string& name : bucket.threads()) {
      EXPECT_TRUE(name.starts_with("tessoradb_runtime-immutable-write-")) << name;
      // The name prefix is 34 characters long, so the rest is the worker's number. Numbers 0 to 3
      // over all six writes show that later writes brought in no further names.
      EXPECT_LT(std::stoul(name.substr(34)), 4u) << name;
    }
    // Kept between writes: the first worker lives on (it enters the
    // registry once it runs; give it a moment).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (platform::count_live_named_threads("tessoradb_runtime-immutable-write-0") == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    EXPECT_EQ(platform::count_live_named_threads("tessoradb_runtime-immutable-write-0"), 1u);
  }
  // Destroying the writer ends its kept workers and waits for them, so the name is gone from the
  // registry at once and no polling is needed here.
  EXPECT_EQ(platform::count_live_named_threads("tessoradb_runtime-immutable-write-0"), 0u);

  auto writer = PlatformImmutableBatchWriter::with_kept_workers(4).value();
  TestBucket bucket;
  CountingSource refused(3);
  // Armed after the writer was built: kept workers are started by a write that needs them, so the
  // refusal surfaces from write and not from with_kept_workers.
  platform::testing::fail_next_thread_start(std::errc::resource_unavailable_try_again);
  auto written = writer.write(bucket, refused);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), ErrorKind::Unavailable);
  EXPECT_TRUE(written.error().message().starts_with("immutable write worker could not start: "));
  EXPECT_EQ(bucket.puts(), 0u);
  // A fresh source, because the refused write may already have pulled objects from the first one.
  CountingSource again(3);
  EXPECT_TRUE(writer.write(bucket, again));
}

// Objects whose bytes another owner keeps: the put stores those bytes, the
// object's check still runs first and its refusal is the object's, and a
// consumer that takes the bytes gets a copy of its own.
TEST(BatchedUploads, HeldBytesAreStoredInPlaceAfterTheirCheck) {
  class HeldSource final : public ImmutableObjectSource {
   public:
    explicit HeldSource(std::vector<std::shared_ptr<const Bytes>> held) : held_(std::move(held)) {}
    Result<std::optional<ImmutableObject>> next_object() override {
      if (next_ == held_.size()) return std::optional<ImmutableObject>();
      const std::uint64_t n = next_++;
      // The check shares ownership of the held bytes and reads them from its capture, while its
      // argument must arrive empty. It looks at the first byte, so held bytes in this test are
      // never empty.
      auto check = [bytes = held_[n]](Bytes given) -> Result<Bytes> {
        if (!given.empty()) return fail(ErrorKind::ContractViolation, "bytes were given");
        if (bytes->front() == 0xff) return fail(ErrorKind::Integrity, "held bytes refused");
        // A result that differs from the held bytes on purpose: if the writer stored what the
        // check returns, the comparisons below would find 9, 9 instead.
        return Bytes{9, 9};
      };
      return ImmutableObject{key_of(n), Bytes{}, check, held_[n]};
    }

   private:
    std::vector<std::shared_ptr<const Bytes>> held_;
    std::size_t next_ = 0;
  };
  const auto first = std::make_shared<const Bytes>(Bytes{1, 2, 3});
  const auto second = std::make_shared<const Bytes>(Bytes(100'000, 7));
  const auto refused = std::make_shared<const Bytes>(Bytes{0xff});

  for (const bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "kept workers" : "workers per write");
    auto writer = kept ? PlatformImmutableBatchWriter::with_kept_workers(4).value()
                       : PlatformImmutableBatchWriter::create(4).value();
    TestBucket bucket;
    HeldSource source({first, second});
    ASSERT_TRUE(writer.write(bucket, source));
    EXPECT_EQ(bucket.get(key_of(0)).value(), *first);
    EXPECT_EQ(bucket.get(key_of(1)).value(), *second);

    // Key 0 already holds the same bytes, so putting them again succeeds and the refusal of object
    // 1 is the only error left to report.
    HeldSource failing({first, refused});
    auto written = writer.write(bucket, failing);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "held bytes refused");
  }

  HeldSource source({first});
  auto object = source.next_object().value().value();
  // The object is used again further down, so this call must leave its held bytes in place.
  auto for_put = finished_for_put(object);
  ASSERT_TRUE(for_put);
  // An empty finish shows that the check has already run and cannot run a second time at the put.
  EXPECT_FALSE(for_put->finish);
  EXPECT_EQ(for_put->held, first);
  EXPECT_TRUE(for_put->bytes.empty());
  // Comparing addresses, not contents, proves that the put would read the owner's buffer itself
  // and that no copy was made.
  EXPECT_EQ(stored_bytes(*for_put).data(), first->data());
  auto taken = finished(std::move(object));
  ASSERT_TRUE(taken);
  // The consumer's object no longer refers to the owner's buffer: the bytes are its own, and
  // stored_bytes now points into them.
  EXPECT_EQ(taken->held, nullptr);
  EXPECT_EQ(taken->bytes, *first);
  EXPECT_EQ(stored_bytes(*taken).data(), taken->bytes.data());
}

// An object's check before it may be seen reaches the bucket with the put:
// a refusal fails the write as that object's and stores nothing under its
// key; a consumer that takes the bytes runs the check itself.
TEST(BatchedUploads, AnObjectsCheckGoesWithItsPutAndItsRefusalStoresNothing) {
  // Atomic because the checks may run on several worker threads at once.
  std::atomic<int> checks = 0;
  const auto object_of = [&](std::uint64_t n, bool passes) {
    return ImmutableObject{key_of(n),
                           Bytes{static_cast<std::uint8_t>(n)},
                           {},
                           {},
                           [&checks, passes]() -> Result<void> {
                             ++checks;
                             if (!passes) return fail(ErrorKind::Integrity, "check refused");
                             return {};
                           }};
  };
  class ListSource final : public ImmutableObjectSource {
   public:
    explicit ListSource(std::vector<ImmutableObject> objects) : objects_(std::move(objects)) {}
    Result<std::optional<ImmutableObject>> next_object() override {
      if (next_ == objects_.size()) return std::optional<ImmutableObject>();
      // Moves the object out of the list, so each one can be handed over only once.
      return std::move(objects_[next_++]);
    }

   private:
    std::vector<ImmutableObject> objects_;
    std::size_t next_ = 0;
  };
  auto writer = PlatformImmutableBatchWriter::create(4).value();
  TestBucket bucket;
  std::vector<ImmutableObject> objects;
  objects.push_back(object_of(0, true));
  objects.push_back(object_of(1, false));
  objects.push_back(object_of(2, true));
  ListSource source(std::move(objects));
  auto written = writer.write(bucket, source);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "check refused");
  // All three checks ran, so the refusal of object 1 did not keep its neighbours from being
  // checked and stored.
  EXPECT_EQ(checks.load(), 3);
  EXPECT_TRUE(bucket.stored(0));
  EXPECT_FALSE(bucket.stored(1));
  EXPECT_TRUE(bucket.stored(2));

  checks = 0;
  auto for_put = finished_for_put(object_of(3, false));
  ASSERT_TRUE(for_put);
  // Preparing an object for a put hands its check on without running it; the count of zero
  // confirms that it is left for the put to run.
  EXPECT_TRUE(for_put->verify);
  EXPECT_EQ(checks.load(), 0);
  auto taken = finished(object_of(4, false));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "check refused");
  auto passed = finished(object_of(5, true));
  ASSERT_TRUE(passed);
  // A check that passed is dropped from the object, so a later consumer does not run it again.
  EXPECT_FALSE(passed->verify);
  // One refused and one passed check from the two finished calls; the object prepared for a put
  // added none.
  EXPECT_EQ(checks.load(), 2);
}

TEST(BatchedUploads, ConstructionRefusesBoundsOutsideOneTo128) {
  struct Case {
    std::uint64_t first;
    std::uint64_t second;
    const char* options_message;
    const char* platform_message;
  };
  // The rows step just outside each bound. The pair 129 and 0 breaks both and must report the
  // concurrency, which fixes the order of the checks; 128 with 129 shows that 128 itself passes
  // before the pending bound is refused.
  const std::vector<Case> cases = {
      {0, 1, "upload concurrency maximum must be between 1 and 128",
       "immutable write concurrency must be between 1 and 128"},
      {129, 0, "upload concurrency maximum must be between 1 and 128",
       "immutable write concurrency must be between 1 and 128"},
      {1, 0, "upload pending-object maximum must be between 1 and 128",
       "maximum pending immutable writes must be between 1 and 128"},
      {128, 129, "upload pending-object maximum must be between 1 and 128",
       "maximum pending immutable writes must be between 1 and 128"},
  };
  for (const auto& test : cases) {
    auto options =
        UploadOptions::create(std::make_unique<ScriptedPolicy>(), test.first, test.second);
    ASSERT_FALSE(options);
    EXPECT_EQ(options.error().kind(), ErrorKind::ContractViolation);
    EXPECT_EQ(options.error().message(), test.options_message);
    auto writer = PlatformImmutableBatchWriter::create(test.first, test.second);
    ASSERT_FALSE(writer);
    EXPECT_EQ(writer.error().message(), test.platform_message);
  }
  // Both ends of the range are accepted, 128 for either bound and 1 for the pending one, and the
  // pending bound may be smaller than the concurrency.
  EXPECT_TRUE(UploadOptions::create(std::make_unique<ScriptedPolicy>(), 128, 128));
  EXPECT_TRUE(PlatformImmutableBatchWriter::create(128, 1));
}

}  // namespace
}  // namespace tessoradb::runtime
