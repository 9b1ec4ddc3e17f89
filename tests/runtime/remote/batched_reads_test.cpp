// Batched immutable reads: the bounded executor behind the platform batch
// reader, and the serial and pooled read services. Each distinct key is read
// once, results come back in request order, the earliest failing key in
// distinct order decides, workers carry their names and never outlive the
// call.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "runtime/platform/named_thread.hpp"
#include "runtime/remote/immutable_batch_reader.hpp"
#include "runtime/remote/immutable_read_service.hpp"
#include "runtime/remote/transfer_batch.hpp"
#include "runtime/storage/memory_stores/memory_bucket_storage.hpp"
#include "support/scripted_bucket.hpp"
#include "support/test_support.hpp"

namespace tessoradb::runtime {
namespace {

using test::BucketOperation;
using test::ScriptedBucket;

// A refused name is not reported as an error to the caller here, so this is only for names that
// parse; the tests of refused names pass plain strings to the adapter instead.
BucketKey key(std::string_view text) {
  return BucketKey::parse(text).value();
}

// The fixture stores each object's own key name as its bytes, so a result tells which key it was
// read from.
Bytes content(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// Service callbacks return Result<void>; this keeps the error of a read and drops its bytes, so
// that a failed read becomes the callback's own failure.
Result<void> discard(const Result<std::vector<Bytes>>& read) {
  if (!read) return std::unexpected(read.error());
  return {};
}

// The ways a batch is read, behind one signature.
enum class Reader { Executor, KeptWorkers, Serial, Pool };

const char* reader_name(Reader reader) {
  switch (reader) {
    case Reader::Executor: return "executor";
    case Reader::KeptWorkers: return "executor on kept workers";
    case Reader::Serial: return "serial";
    case Reader::Pool: return "pool";
  }
  // Reached only for a value that is none of the enumerators.
  return "?";
}

// Objects live in `inner_`, while the readers go through `bucket_`, which counts calls, injects
// failures and runs hooks around them. Filling `inner_` directly keeps the setup out of the
// counts.
class BatchedReadsTest : public ::testing::Test {
 protected:
  BatchedReadsTest() {
    for (const char* name : {"chunks/a", "chunks/b", "chunks/c", "chunks/d"}) {
      inner_->put(key(name), content(name)).value();
    }
  }

  // Reads `keys` with the chosen reader at `concurrency` (pool: a runner of
  // that concurrency with a bound of 4 distinct keys).
  Result<std::vector<Bytes>> read(Reader reader, const std::vector<BucketKey>& keys,
                                  std::uint64_t concurrency = 4) {
    // Each call builds its own reader, so no worker or state passes from one call to the next. The
    // serial reader ignores `concurrency`.
    switch (reader) {
      case Reader::Executor:
        return PlatformImmutableBatchReader::create(concurrency).value().read(*bucket_, keys);
      // The reader is a temporary, so its kept workers serve just this one batch; reuse across
      // batches is tested separately with a reader that stays alive.
      case Reader::KeptWorkers:
        return PlatformImmutableBatchReader::with_kept_workers(concurrency).value().read(*bucket_,
                                                                                        keys);
      case Reader::Serial: return SerialReadService(*bucket_, 4).read(keys);
      case Reader::Pool: {
        // The runner's callback can return only success or an error, so the read's result leaves
        // through `out`. The callback reports success even when the read failed, which keeps a
        // read error in `out` apart from an error of the runner itself in `ran`.
        Result<std::vector<Bytes>> out = std::vector<Bytes>();
        auto runner = PlatformImmutableReadServiceRunner::create(concurrency).value();
        const auto ran =
            runner.run(*bucket_, 4, [&](ImmutableReadService& service) -> Result<void> {
              out = service.read(keys);
              return {};
            });
        if (!ran) return std::unexpected(ran.error());
        return out;
      }
    }
    // Reached only for a value outside the enumeration, since each case above returns.
    return fail(ErrorKind::InternalFailure, "unknown reader");
  }

  // `inner_` must be declared before `bucket_`, whose initializer wraps it. Both exist before the
  // constructor body stores the four objects.
  std::shared_ptr<MemoryBucketStorage> inner_ = std::make_shared<MemoryBucketStorage>();
  std::shared_ptr<ScriptedBucket> bucket_ = std::make_shared<ScriptedBucket>(inner_);
};

TEST_F(BatchedReadsTest, EachDistinctKeyIsReadOnceAndResultsFollowTheRequest) {
  // Ten requests name three distinct keys, first met in the order b, a, c. Repeats are neither
  // neighbours nor evenly spread, so a result put back at the wrong position shows up.
  const std::vector<std::string> names = {"chunks/b", "chunks/a", "chunks/b", "chunks/c",
                                          "chunks/a", "chunks/a", "chunks/c", "chunks/b",
                                          "chunks/b", "chunks/a"};
  std::vector<BucketKey> keys;
  std::vector<Bytes> expected;
  for (const auto& name : names) {
    keys.push_back(key(name));
    expected.push_back(content(name));
  }
  for (Reader reader : {Reader::Executor, Reader::KeptWorkers, Reader::Serial, Reader::Pool}) {
    SCOPED_TRACE(reader_name(reader));
    // The four readers share one bucket, so the counts must start from zero for each or the 3
    // expected Gets would add up.
    bucket_->reset_counts();
    EXPECT_EQ(read(reader, keys).value(), expected);
    EXPECT_EQ(bucket_->calls(BucketOperation::Get), 3u);
    // chunks/b is asked for four times and read once; the other three answers come from that
    // single read.
    EXPECT_EQ(bucket_->calls(BucketOperation::Get, "chunks/b"), 1u);
    // An empty request is valid and gives an empty result, not an error.
    EXPECT_EQ(read(reader, {}).value(), std::vector<Bytes>());
  }
}

TEST_F(BatchedReadsTest, TheEarliestFailingKeyDecidesWhateverFinishedFirst) {
  // b fails at once; a waits until b's read has returned and then fails.
  const TessoraDbRuntimeError a_error(ErrorKind::StorageUnavailable, "a failed");
  const TessoraDbRuntimeError b_error(ErrorKind::StorageUnavailable, "b failed");
  for (Reader reader : {Reader::Executor, Reader::KeptWorkers, Reader::Serial, Reader::Pool}) {
    SCOPED_TRACE(reader_name(reader));
    // The hooks below refer to locals of this iteration, so each reader gets a new bucket with new
    // hooks, and its scripted first-call failures are unused.
    auto bucket = std::make_shared<ScriptedBucket>(inner_);
    bucket_ = bucket;
    std::mutex mutex;
    std::condition_variable done;
    bool b_done = false;
    bucket->fail_call(BucketOperation::Get, 1, a_error, key("chunks/a"));
    bucket->fail_call(BucketOperation::Get, 1, b_error, key("chunks/b"));
    bucket->before_each([&](const test::BucketCall& call) {
      // The serial reader takes a before b on the same thread, so waiting there for b would only
      // run into the timeout.
      if (reader == Reader::Serial || call.key->text() != "chunks/a") return;
      std::unique_lock lock(mutex);
      // The predicate covers b finishing before a starts to wait, when the notification has
      // already gone by. The time limit turns a read of b that never happens into a failed check
      // instead of a hang.
      done.wait_for(lock, std::chrono::seconds(10), [&] { return b_done; });
    });
    bucket->after_each([&](const test::BucketCall& call) {
      if (call.key->text() != "chunks/b") return;
      // The flag changes under the same mutex the waiter checks it with, so the wake-up cannot
      // fall between the check and the wait.
      const std::lock_guard lock(mutex);
      b_done = true;
      done.notify_all();
    });
    // Three workers are needed for three keys: the one reading a is blocked while others must
    // still get to b.
    const auto result = read(reader, {key("chunks/a"), key("chunks/b"), key("chunks/c")}, 3);
    ASSERT_FALSE(result.has_value());
    // Although b failed first in time, a comes first in the request, so the outcome does not
    // depend on scheduling.
    EXPECT_EQ(result.error(), a_error);
    // The serial service stops at its first failure; the others read every key.
    EXPECT_EQ(bucket->calls(BucketOperation::Get, "chunks/c"), reader == Reader::Serial ? 0u : 1u);
  }
}

// The base class's serial opening, for comparison with the workers' one.
class SerialOpeningReader final : public ImmutableBatchReader {
 public:
  // Only `read` is overridden, so read_and_open comes from the base class. Both readers compared
  // below thus read through the executor and differ in how they open what was read.
  Result<std::vector<Bytes>> read(BucketStorage& bucket,
                                  std::span<const BucketKey> keys) const override {
    return PlatformImmutableBatchReader::create(2).value().read(bucket, keys);
  }
};

TEST_F(BatchedReadsTest, ReadAndOpenOpensEachDistinctKeyOnceAndReadFailuresComeFirst) {
  const SerialOpeningReader serial;
  const auto workers = PlatformImmutableBatchReader::create(3).value();
  const ImmutableBatchReader* const readers[] = {&serial, &workers};
  // Five positions hold four distinct keys: chunks/c stands at 0 and 2, a at 1, b at 3 and d at 4.
  const std::vector<BucketKey> keys = {key("chunks/c"), key("chunks/a"), key("chunks/c"),
                                       key("chunks/b"), key("chunks/d")};
  const TessoraDbRuntimeError d_error(ErrorKind::StorageUnavailable, "d failed");
  const struct {
    const char* name;
    std::vector<std::string> refused;  // keys whose opening fails
    bool fail_read_of_d;
    std::optional<std::string> error;  // none: success
  } cases[] = {
      {"every object opened", {}, false, std::nullopt},
      {"the earliest refused opening in key order",
       {"chunks/b", "chunks/a"},
       false,
       "refused chunks/a"},
      {"a failed read before any refused opening", {"chunks/c"}, true, "d failed"},
  };
  for (const auto& c : cases) {
    for (const ImmutableBatchReader* reader : readers) {
      SCOPED_TRACE(std::string(c.name) + (reader == &serial ? ", serial" : ", workers"));
      // A new bucket for each reader gives each one its own first Get of chunks/d to fail.
      auto bucket = std::make_shared<ScriptedBucket>(inner_);
      if (c.fail_read_of_d) bucket->fail_call(BucketOperation::Get, 1, d_error, key("chunks/d"));
      std::mutex mutex;
      std::vector<std::size_t> opened;
      // The callback gets the position of a key's first request together with its bytes, and its
      // return value takes the place of those bytes in the result.
      const auto result = reader->read_and_open(
          *bucket, keys, [&](std::size_t position, Bytes bytes) -> Result<Bytes> {
            const std::string text(bytes.begin(), bytes.end());
            {
              // Openings may run on several workers at once, so the shared list of positions needs
              // a lock; `c.refused` is only read and needs none.
              const std::lock_guard lock(mutex);
              opened.push_back(position);
            }
            if (std::ranges::count(c.refused, text) != 0) {
              return fail(ErrorKind::Integrity, "refused {}", text);
            }
            return content("opened " + text);
          });
      if (c.error) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), *c.error);
        // Once an error is expected there are no values to compare, and the positions opened so
        // far are not checked.
        continue;
      }
      ASSERT_TRUE(result.has_value()) << result.error().debug_string();
      // The opened value of chunks/c appears at positions 0 and 2 even though the callback ran
      // once for it.
      EXPECT_EQ(*result, (std::vector<Bytes>{content("opened chunks/c"), content("opened chunks/a"),
                                             content("opened chunks/c"), content("opened chunks/b"),
                                             content("opened chunks/d")}));
      // A repeated key is opened once, at its first position.
      std::ranges::sort(opened);
      // Position 2 is absent because it repeats position 0. The list is sorted first since workers
      // may finish their openings in any order.
      EXPECT_EQ(opened, (std::vector<std::size_t>{0, 1, 3, 4}));
    }
  }
}

TEST_F(BatchedReadsTest, WorkersAreNamedCountedAndJoined) {
  std::mutex mutex;
  std::vector<std::string> names;
  // The hook runs on the thread that performs the read, so it records that thread's name, or
  // "caller" where the thread has none. Several workers may call it together, hence the lock.
  bucket_->before_each([&](const test::BucketCall&) {
    const std::lock_guard lock(mutex);
    names.push_back(platform::current_thread_name().value_or("caller"));
  });
  const std::vector<BucketKey> keys = {key("chunks/a"), key("chunks/b"), key("chunks/c")};

  // The executor: min(distinct keys, concurrency) workers, even for one.
  for (std::uint64_t concurrency : {1u, 2u, 8u}) {
    names.clear();
    TDB_ASSERT_OK(read(Reader::Executor, keys, concurrency));
    for (const auto& name : names) {
      EXPECT_TRUE(name.starts_with("tessoradb_runtime-transfer-")) << name;
      // The prefix is 27 characters long, so the rest of the name is the worker's number. With
      // three keys and a concurrency of 8 only the numbers 0 to 2 may occur; with a concurrency of
      // 1 only 0.
      EXPECT_LT(std::stoul(name.substr(27)), std::min<std::uint64_t>(concurrency, 3));
    }
  }
  // No waiting is needed here: the workers are joined before read returns, so the count must
  // already be zero.
  EXPECT_EQ(platform::count_live_named_threads("tessoradb_runtime-transfer-0"), 0u);

  // Kept workers: the same names, started once and kept by the reader (and
  // its copies) across batches.
  {
    names.clear();
    // The optional allows this reader to be destroyed with reset while its copy lives on.
    std::optional<PlatformImmutableBatchReader> kept =
        PlatformImmutableBatchReader::with_kept_workers(2).value();
    const PlatformImmutableBatchReader copy = *kept;
    for (int batch = 0; batch < 5; ++batch) TDB_ASSERT_OK(kept->read(*bucket_, keys));
    TDB_ASSERT_OK(copy.read(*bucket_, keys));
    // Six batches, five through the original and one through the copy, of three distinct keys each
    // make 18 reads. Nothing is remembered between batches, so the same keys are read again.
    EXPECT_EQ(names.size(), 18u);
    for (const auto& name : names) {
      EXPECT_TRUE(name == "tessoradb_runtime-transfer-0" || name == "tessoradb_runtime-transfer-1")
          << name;
    }
    kept.reset();
    // The copy keeps them: the first worker, started for the first batch,
    // lives on (it enters the registry once it runs; give it a moment).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (platform::count_live_named_threads("tessoradb_runtime-transfer-0") == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    EXPECT_EQ(platform::count_live_named_threads("tessoradb_runtime-transfer-0"), 1u);
  }
  // The copy was the last owner and went away with the block, which ends and joins both workers.
  EXPECT_EQ(platform::count_live_named_threads("tessoradb_runtime-transfer-0"), 0u);
  EXPECT_EQ(platform::count_live_named_threads("tessoradb_runtime-transfer-1"), 0u);

  // The runner: a serial service on the caller's thread for one worker.
  auto runner = PlatformImmutableReadServiceRunner::create(8).value();
  // The worker count is the smaller of the concurrency 8 and the batch bound: a bound of 1 gives
  // the serial service, a bound of 5 gives five workers.
  for (std::uint64_t bound : {1u, 5u}) {
    SCOPED_TRACE(bound);
    names.clear();
    // There are six slots for at most five workers, so that one worker too many would be noticed
    // in the last slot.
    std::vector<std::size_t> live(6);
    TDB_ASSERT_OK(runner.run(*bucket_, bound, [&](ImmutableReadService& service) -> Result<void> {
      // Workers enter the registry once they run; give them a moment.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      // Repeats until `bound` names are live once each or the time is up; the comma expression at
      // the end yields the processor and then gives true. For a bound of 1 the first test is
      // false, so a single pass is made.
      do {
        for (std::size_t n = 0; n < live.size(); ++n) {
          live[n] = platform::count_live_named_threads("tessoradb_runtime-immutable-read-" +
                                                       std::to_string(n));
        }
      } while (bound > 1 &&
               static_cast<std::uint64_t>(std::count(live.begin(), live.end(), 1u)) < bound &&
               std::chrono::steady_clock::now() < deadline && (std::this_thread::yield(), true));
      // One key is enough to see which thread reads: the caller for a bound of 1, a pool worker
      // for a bound of 5.
      return discard(service.read(std::span(keys).first(1)));
    }));
    if (bound == 1) {
      EXPECT_EQ(live, std::vector<std::size_t>(6, 0));
      EXPECT_EQ(names, std::vector<std::string>{"caller"});
    } else {
      // All five workers are live before the first read is asked for, so they start with the run
      // and not on demand.
      EXPECT_EQ(live, (std::vector<std::size_t>{1, 1, 1, 1, 1, 0}));
      EXPECT_TRUE(names.at(0).starts_with("tessoradb_runtime-immutable-read-"));
    }
  }
  auto serial = PlatformImmutableReadServiceRunner::create(1).value();
  // A large bound does not bring workers when the concurrency is 1; the smaller of the two decides
  // here as well.
  TDB_ASSERT_OK(serial.run(*bucket_, 100, [&](ImmutableReadService&) -> Result<void> {
    EXPECT_EQ(platform::count_live_named_threads("tessoradb_runtime-immutable-read-0"), 0u);
    return {};
  }));
  EXPECT_EQ(platform::count_live_named_threads("tessoradb_runtime-immutable-read-0"), 0u);
}

TEST_F(BatchedReadsTest, ARefusedWorkerStartIsUnavailable) {
  // The wording of a system error differs between platforms, so the expected text is built from
  // the same error code that is injected.
  const std::string text =
      std::make_error_code(std::errc::resource_unavailable_try_again).message();
  const std::vector<BucketKey> keys = {key("chunks/a"), key("chunks/b")};

  // The injected refusal hits one thread start, and that is enough to fail the whole batch.
  platform::testing::fail_next_thread_start(std::errc::resource_unavailable_try_again);
  TDB_ASSERT_ERROR(read(Reader::Executor, keys), ErrorKind::Unavailable,
                   "transfer worker could not start: " + text);

  bool ran = false;
  platform::testing::fail_next_thread_start(std::errc::resource_unavailable_try_again);
  // Creating the runner succeeds with the refusal already set, and the error comes from run:
  // workers are started there, not in create.
  auto runner = PlatformImmutableReadServiceRunner::create(4).value();
  TDB_ASSERT_ERROR(runner.run(*bucket_, 4,
                              [&](ImmutableReadService&) -> Result<void> {
                                ran = true;
                                return {};
                              }),
                   ErrorKind::Unavailable, "immutable read worker could not start: " + text);
  // The callback must not see a service whose workers could not all be started.
  EXPECT_FALSE(ran);
}

TEST_F(BatchedReadsTest, LimitsAndBoundsAreChecked) {
  // These are the nearest values outside the range on either side; the values 1 and 256 themselves
  // are accepted further down.
  for (std::uint64_t concurrency : {0u, 257u}) {
    SCOPED_TRACE(concurrency);
    const std::string message = "immutable read concurrency must be between 1 and 256";
    TDB_ASSERT_ERROR(PlatformImmutableBatchReader::create(concurrency),
                     ErrorKind::ContractViolation, message);
    TDB_ASSERT_ERROR(PlatformImmutableReadServiceRunner::create(concurrency),
                     ErrorKind::ContractViolation, message);
    BucketStorageReadAdapter adapter(*bucket_);
    const std::vector<std::string> keys = {"chunks/a"};
    // The executor checks the limit itself too, and answers with a typed error that carries the
    // refused number instead of a message.
    const auto executed = execute_native_read_batch(adapter, PreparedReadBatch(keys), concurrency);
    ASSERT_FALSE(executed.has_value());
    const auto* invalid =
        std::get_if<TransferBatchError::InvalidConcurrency>(&executed.error().value);
    // get_if gives null when the error holds another alternative, so this check has to stop the
    // test before the pointer is used.
    ASSERT_NE(invalid, nullptr);
    EXPECT_EQ(invalid->concurrency, concurrency);
  }
  for (std::uint64_t concurrency : {1u, 256u}) {
    TDB_ASSERT_OK(PlatformImmutableBatchReader::create(concurrency));
    TDB_ASSERT_OK(PlatformImmutableReadServiceRunner::create(concurrency));
  }

  auto runner = PlatformImmutableReadServiceRunner::create(8).value();
  // The concurrency is valid here, so the refusal is due to the batch bound of 0 alone.
  TDB_ASSERT_ERROR(
      runner.run(*bucket_, 0, [](ImmutableReadService&) -> Result<void> { return {}; }),
      ErrorKind::ContractViolation, "immutable read service requires a positive batch bound");
  // A concurrency of 1 reaches the serial service and 8 the pooled one; both must refuse with the
  // same error.
  for (std::uint64_t concurrency : {1u, 8u}) {
    SCOPED_TRACE(concurrency);
    bucket_->reset_counts();
    auto bounded = PlatformImmutableReadServiceRunner::create(concurrency).value();
    TDB_ASSERT_ERROR(
        bounded.run(*bucket_, 3,
                    [&](ImmutableReadService& service) -> Result<void> {
                      return discard(service.read(std::vector{key("chunks/a"), key("chunks/b"),
                                                              key("chunks/c"), key("chunks/d")}));
                    }),
        ErrorKind::ContractViolation, "immutable read batch exceeds its preparation-scoped bound");
    // Four distinct keys exceed the bound of 3, and the batch is refused as a whole: not even the
    // first three keys are read.
    EXPECT_EQ(bucket_->calls(BucketOperation::Get), 0u);
  }

  // The executor's adapter refuses keys that are not bucket keys unread.
  BucketStorageReadAdapter adapter(*bucket_);
  bucket_->reset_counts();
  TDB_ASSERT_ERROR(adapter.get(".chunks/a"), ErrorKind::InternalFailure,
                   "bucket key is not a portable relative name");
  // A name of 161 characters is refused for its length, as its characters alone are ordinary
  // letters.
  EXPECT_EQ(adapter.get(std::string(161, 'a')).error().kind(), ErrorKind::InternalFailure);
  EXPECT_EQ(bucket_->calls(BucketOperation::Get), 0u);
}

TEST_F(BatchedReadsTest, AThrowingReadNeverEscapesAWorker) {
  // The exception is thrown on the reading thread, before the read itself, and only for chunks/b.
  bucket_->before_each([](const test::BucketCall& call) {
    if (call.key->text() == "chunks/b") throw std::runtime_error("injected");
  });
  // An exception leaving a thread's function would end the process, so the executor has to turn it
  // into an error of the batch.
  TDB_ASSERT_ERROR(read(Reader::Executor, {key("chunks/a"), key("chunks/b")}),
                   ErrorKind::InternalFailure, "a scoped thread panicked");

  // The pool answers the key and keeps serving.
  auto runner = PlatformImmutableReadServiceRunner::create(2).value();
  TDB_ASSERT_OK(runner.run(*bucket_, 2, [&](ImmutableReadService& service) -> Result<void> {
    // The exception costs only the batch that asked for the key. The next read goes through the
    // same service and workers and succeeds, so the throw has not ended the service.
    const auto thrown = service.read(std::vector{key("chunks/a"), key("chunks/b")});
    EXPECT_EQ(thrown.error(),
              TessoraDbRuntimeError(ErrorKind::InternalFailure, "bucket immutable get panicked"));
    EXPECT_EQ(service.read(std::vector{key("chunks/c")}).value(),
              std::vector<Bytes>{content("chunks/c")});
    return {};
  }));
}

}  // namespace
}  // namespace tessoradb::runtime
