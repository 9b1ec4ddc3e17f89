// The native runtime over a directory bucket holding a revision published by
// hand: its workers read through a scripted bucket that can hold a get at a
// gate, and a queued installer hands sealed batches to the test, which
// installs them into a file-store branch and answers. Then the waits (a
// demand that must wait for a wave to clear, a demand interrupted by close),
// terminal failures, worker starts the system refuses, and a poisoned
// coordination lock.
#include "runtime/prefetch/prefetch_native.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "runtime/branch/local_branch/local_branch_fixture.hpp"
#include "runtime/domain/wire_records/object_keys.hpp"
#include "runtime/platform/named_thread.hpp"
#include "runtime/prefetch/sequential_background_policy.hpp"
#include "runtime/storage/filesystem_bucket/filesystem_bucket_storage.hpp"
#include "runtime/storage/filesystem_local_store/filesystem_local_storage.hpp"
#include "support/revision_chain.hpp"
#include "support/scratch_directory.hpp"
#include "support/scripted_bucket.hpp"
#include "support/test_support.hpp"

namespace tessoradb::runtime {
namespace prefetch_native_test {

using namespace std::chrono_literals;
constexpr std::uint64_t kNoCompaction = std::uint64_t{1} << 62;
// Long enough never to be reached by a working runtime; only a broken one
// turns a hang into a failure instead of a stuck suite.
constexpr auto kPatience = 20s;

std::vector<std::string> live_prefetch_workers() {
  std::vector<std::string> workers;
  for (std::string& name : platform::live_named_threads()) {
    if (name.starts_with("tessoradb_runtime-prefetch-")) workers.push_back(std::move(name));
  }
  std::sort(workers.begin(), workers.end());
  return workers;
}

// A started worker lists itself as its body starts: give it the moment.
std::vector<std::string> await_live_prefetch_workers(std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  std::vector<std::string> workers = live_prefetch_workers();
  while (workers.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
    workers = live_prefetch_workers();
  }
  return workers;
}

// The kernel names of this process's threads.
std::set<std::string> kernel_thread_names() {
  std::set<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.insert(name);
  }
  return names;
}

// A concurrency policy with a scripted answer, recording what it saw.
class ScriptedPolicy final : public ConcurrencyPolicy {
 public:
  ScriptedPolicy(std::uint64_t start, std::uint64_t after, std::vector<std::uint64_t>* seen)
      : start_(start), after_(after), seen_(seen) {}
  Result<std::uint64_t> start() override { return start_; }
  Result<std::uint64_t> observe(const TransferObservation& observation) override {
    if (seen_) seen_->push_back(observation.service_ns());
    return after_;
  }
  Result<std::uint64_t> reset() override { return start_; }

 private:
  std::uint64_t start_;
  std::uint64_t after_;
  std::vector<std::uint64_t>* seen_;
};

// A clock that never moves: every read takes 0 ns.
class StoppedClock final : public MonotonicClock {
 public:
  std::uint64_t now_ns() const override { return 500; }
};

struct Options {
  bool background = false;
  std::unique_ptr<ConcurrencyPolicy> policy;
  std::uint64_t memory_pages = 64;
};

Options with_background(std::uint64_t memory_pages = 64) {
  Options options;
  options.background = true;
  options.memory_pages = memory_pages;
  return options;
}

Options with_policy(std::unique_ptr<ConcurrencyPolicy> policy) {
  Options options;
  options.policy = std::move(policy);
  return options;
}

Result<void> without_value(const Result<Bytes>& result) {
  if (!result) return fail(result.error());
  return {};
}

PrefetchOptions prefetch_options(Options options) {
  std::unique_ptr<BackgroundFetchPolicy> background;
  if (options.background) background = std::make_unique<SequentialBackgroundFetchPolicy>();
  auto policy = options.policy ? std::move(options.policy)
                               : std::make_unique<FixedConcurrencyPolicy>(
                                     FixedConcurrencyPolicy::create(4).value());
  return PrefetchOptions::create(nullptr, std::move(background), std::move(policy), 0,
                                 options.memory_pages * kPageBytes, 4, 64)
      .value();
}

// Holds every get of the chosen keys until opened.
class Gate {
 public:
  void hold(const BucketKey& key) {
    const std::lock_guard lock(mutex_);
    held_.insert(key);
  }
  void pass(const test::BucketCall& call) {
    if (call.operation != test::BucketOperation::Get || !call.key) return;
    std::unique_lock lock(mutex_);
    if (!held_.contains(*call.key)) return;
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  // Whether a held get arrived in time.
  bool await_held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return waiting_ > 0; });
  }
  void open() {
    {
      const std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<BucketKey> held_;
  int waiting_ = 0;
  bool open_ = false;
};

// Keeps each submitted batch for the test to install and answer.
class QueuedInstaller final : public PrefetchInstallSubmitter {
 public:
  struct Submitted {
    SharedPrefetchInstallBatch batch;
    PrefetchInstallCallback callback;
  };

  Result<void> submit(SharedPrefetchInstallBatch batch, PrefetchInstallCallback callback) override {
    const std::lock_guard lock(mutex_);
    if (refuse) return fail(ErrorKind::Unavailable, "installer refused the batch");
    queue_.push_back({std::move(batch), std::move(callback)});
    changed_.notify_all();
    return {};
  }

  std::optional<Submitted> next() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kPatience, [&] { return !queue_.empty(); })) return std::nullopt;
    Submitted submitted = std::move(queue_.front());
    queue_.pop_front();
    return submitted;
  }

  bool refuse = false;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Submitted> queue_;
};

class NativePrefetchTest : public ::testing::Test {
 protected:
  NativePrefetchTest()
      : inner_(std::shared_ptr<BucketStorage>(
            FilesystemBucketStorage::open(scratch_ / "bucket").value())),
        chain_(inner_, eight_pages()),
        revision_(chain_.publish()),
        bucket_(std::make_shared<test::ScriptedBucket>(inner_)),
        reader_(test::platform_reader(bucket_)) {
    bucket_->before_each([gate = gate_](const test::BucketCall& call) { gate->pass(call); });
  }

  ~NativePrefetchTest() override {
    gate_->open();  // never leave a worker held when a test stops early
  }

  static test::ChainOptions eight_pages() {
    test::ChainOptions chain;
    chain.pages = 8;
    return chain;
  }

  std::unique_ptr<LocalBranch> based_branch(std::uint64_t budget_pages) {
    auto store = FilesystemLocalStorage::open_with_threshold(platform::FileSystem::os(),
                                                             scratch_ / "local", kNoCompaction);
    EXPECT_TRUE(store.has_value());
    auto branch = LocalBranch::open(std::move(*store), test_local_branch::options(budget_pages));
    EXPECT_TRUE(branch.has_value()) << branch.error().debug_string();
    EXPECT_TRUE((*branch)->install_base(revision_, chain_.pieces(0)).has_value());
    return std::move(*branch);
  }

  Result<NativePrefetchRuntime> start(Options options = {}) {
    return NativePrefetchRuntime::with_installer(reader_, prefetch_options(std::move(options)), 7,
                                                 installer_);
  }

  NativePrefetchRuntime bound(Options options = {}, std::uint64_t local_pages = 64) {
    auto runtime = start(std::move(options));
    EXPECT_TRUE(runtime.has_value()) << runtime.error().debug_string();
    EXPECT_TRUE(runtime->bind_generation(reader_.pin_revision_read(revision_).value(), {},
                                         local_pages * kPageBytes));
    return std::move(*runtime);
  }

  const Digest& digest(std::uint64_t index) const { return chain_.pieces(0).at(index); }
  BucketKey key(std::uint64_t index) const { return wire_records::piece_key(digest(index)).value(); }
  std::uint64_t gets(std::uint64_t index) const {
    return bucket_->calls(test::BucketOperation::Get, key(index).text());
  }

  // A demand on its own thread, with its own reader as a connection has.
  std::future<Result<Bytes>> demand_async(const NativePrefetchRuntime& runtime,
                                          std::uint64_t index) {
    return std::async(std::launch::async, [this, &runtime, index] {
      RemoteReader reader = reader_;
      return runtime.demand(reader, index, digest(index));
    });
  }

  test::ScratchDirectory scratch_;
  std::shared_ptr<BucketStorage> inner_;
  test::RevisionChain chain_;
  Digest revision_;
  std::shared_ptr<test::ScriptedBucket> bucket_;
  RemoteReader reader_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::shared_ptr<QueuedInstaller> installer_ = std::make_shared<QueuedInstaller>();
};

TEST_F(NativePrefetchTest, DemandsAreReadOnceByWorkersAndAbsentPiecesClassified) {
  auto runtime = bound();
  EXPECT_EQ(await_live_prefetch_workers(4),
            (std::vector<std::string>{"tessoradb_runtime-prefetch-0", "tessoradb_runtime-prefetch-1",
                                      "tessoradb_runtime-prefetch-2",
                                      "tessoradb_runtime-prefetch-3"}));
  EXPECT_TRUE(kernel_thread_names().contains("tdb-prefetch-3"));
  ASSERT_TRUE(inner_->remove(key(5)));

  struct Row {
    std::uint64_t index;
    bool present;
  };
  for (const Row& row : {Row{1, true}, Row{2, true}, Row{5, false}}) {
    SCOPED_TRACE(row.index);
    auto page = runtime.demand(reader_, row.index, digest(row.index));
    if (row.present) {
      ASSERT_TRUE(page.has_value()) << page.error().debug_string();
      EXPECT_EQ(*page, test::RevisionChain::page(0, row.index));
    } else {
      TDB_ASSERT_ERROR(page, ErrorKind::Integrity, "retained revision piece is missing");
    }
    EXPECT_EQ(gets(row.index), 1u);
  }
  const PrefetchStatus status = runtime.status().value();
  EXPECT_EQ(status.counters.demand_requests, 3u);
  EXPECT_EQ(status.active, 0u);
  TDB_ASSERT_OK(runtime.close());
  EXPECT_TRUE(live_prefetch_workers().empty());
}

TEST_F(NativePrefetchTest, BackgroundWavesAreSealedInstalledAndAnswered) {
  struct Row {
    const char* name;
    bool refuse;
    BackgroundState state;
    std::uint64_t installed;
  };
  for (const Row& row : {Row{"installed", false, BackgroundState::NothingToFetch, 5},
                         Row{"refused", true, BackgroundState::Failed, 0}}) {
    SCOPED_TRACE(row.name);
    installer_->refuse = row.refuse;
    auto runtime = bound(with_background(), 5);
    std::unique_ptr<LocalBranch> branch;
    if (!row.refuse) {
      branch = based_branch(5);
      auto submitted = installer_->next();
      ASSERT_TRUE(submitted.has_value());
      const PrefetchInstallGeneration generation = submitted->batch->generation();
      EXPECT_EQ(generation.runtime_id, 7u);
      EXPECT_EQ(runtime.install_generation().value()->cache_generation,
                generation.cache_generation);
      submitted->callback(prefetch_install::install_prefetch_batch(*branch, generation,
                                                                   std::move(submitted->batch)));
    }
    // The verdict reaches the coordinator on a worker; look until it did.
    PrefetchStatus status;
    for (int attempt = 0; attempt < 2000; ++attempt) {
      status = runtime.status().value();
      if (status.state == row.state) break;
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(status.state, row.state);
    EXPECT_EQ(status.counters.background_pages_installed, row.installed);
    EXPECT_EQ(status.counters.background_batches_rejected, row.refuse ? 1u : 0u);
    TDB_ASSERT_OK(runtime.close());
    if (branch) {
      EXPECT_EQ(branch->read_piece(4).value(), test::RevisionChain::page(0, 4));
      ASSERT_TRUE(branch->close());
      std::filesystem::remove_all(scratch_ / "local");
    }
  }
}

// Two threads demanding one page join one request: one get, and both
// receive the page.
TEST_F(NativePrefetchTest, DemandsJoiningOneRequestAllReceiveItsPage) {
  gate_->hold(key(4));
  auto runtime = bound();
  auto first = demand_async(runtime, 4);
  ASSERT_TRUE(gate_->await_held());
  auto second = demand_async(runtime, 4);
  // The second joins while the get is held (its own read would be a second get).
  for (int attempt = 0; attempt < 2000 && runtime.status().value().counters.demand_joins == 0;
       ++attempt) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(runtime.status().value().counters.demand_joins, 1u);
  gate_->open();
  for (auto* demanded : {&first, &second}) {
    ASSERT_EQ(demanded->wait_for(kPatience), std::future_status::ready);
    auto page = demanded->get();
    ASSERT_TRUE(page.has_value()) << page.error().debug_string();
    EXPECT_EQ(*page, test::RevisionChain::page(0, 4));
  }
  EXPECT_EQ(gets(4), 1u);
}

// One page of memory and a background wave holding it: the demand cannot
// make a request, so it waits, reads nothing itself, and asks again once the
// wave was sealed and its page left the scheduler.
TEST_F(NativePrefetchTest, ADemandThatMustWaitReadsNothingUntilTheWaveClears) {
  gate_->hold(key(0));
  auto runtime = bound(with_background(1));
  ASSERT_TRUE(gate_->await_held());
  auto demanded = demand_async(runtime, 3);
  EXPECT_EQ(demanded.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(gets(3), 0u);

  gate_->open();
  auto submitted = installer_->next();
  ASSERT_TRUE(submitted.has_value());
  EXPECT_EQ(submitted->batch->indexes(), (std::vector<std::uint64_t>{0}));
  ASSERT_EQ(demanded.wait_for(kPatience), std::future_status::ready);
  auto page = demanded.get();
  ASSERT_TRUE(page.has_value()) << page.error().debug_string();
  EXPECT_EQ(*page, test::RevisionChain::page(0, 3));
  EXPECT_EQ(gets(3), 1u);
  EXPECT_EQ(gets(0), 1u);
  // A batch that is answered after close is dropped.
  TDB_ASSERT_OK(runtime.close());
  submitted->callback(prefetch_install::stale_prefetch_batch(std::move(submitted->batch)));
  EXPECT_EQ(runtime.status().value().state, BackgroundState::Closed);
}

// Close wakes the waiting demand at once, then waits for the worker still
// reading: the read completes and close returns only once every worker ended.
TEST_F(NativePrefetchTest, CloseWakesAWaitingDemandAndJoinsTheWorkerStillReading) {
  gate_->hold(key(2));
  auto runtime = bound();
  auto demanded = demand_async(runtime, 2);
  ASSERT_TRUE(gate_->await_held());

  auto closed = std::async(std::launch::async, [&] { return runtime.close(); });
  ASSERT_EQ(demanded.wait_for(kPatience), std::future_status::ready);
  TDB_ASSERT_ERROR(demanded.get(), ErrorKind::ContractViolation,
                   "native prefetch runtime is closed");
  EXPECT_EQ(closed.wait_for(50ms), std::future_status::timeout);
  EXPECT_FALSE(live_prefetch_workers().empty());

  gate_->open();
  ASSERT_EQ(closed.wait_for(kPatience), std::future_status::ready);
  TDB_ASSERT_OK(closed.get());
  EXPECT_EQ(gets(2), 1u);
  EXPECT_TRUE(live_prefetch_workers().empty());
  TDB_ASSERT_OK(runtime.close());
  TDB_ASSERT_ERROR(runtime.demand(reader_, 1, digest(1)), ErrorKind::ContractViolation,
                   "native prefetch runtime is closed");
  EXPECT_EQ(runtime.install_generation().value(), std::nullopt);
  TDB_ASSERT_OK(runtime.fail_demand_install());
  EXPECT_FALSE(runtime.pinned_holds(1, digest(1)).value());
}

// A failure of background work becomes terminal: every guarded operation
// then fails with a copy of it, after close too, while the unguarded ones
// still answer.
TEST_F(NativePrefetchTest, ATerminalFailureIsCopiedToEveryGuardedOperation) {
  auto runtime = bound(with_background(), 5);
  auto submitted = installer_->next();
  ASSERT_TRUE(submitted.has_value());
  // Installed, says the report, but without the branch's residency.
  const PrefetchInstallReport report{std::nullopt, submitted->batch->indexes(), {},
                                     submitted->batch->generation(),
                                     PrefetchInstallOutcome::Installed};
  submitted->callback(report);

  const TessoraDbRuntimeError expected(ErrorKind::InternalFailure,
                                       "applied background installation omitted local residency");
  for (bool closed : {false, true}) {
    SCOPED_TRACE(closed);
    if (closed) TDB_ASSERT_OK(runtime.close());
    const std::vector<std::pair<const char*, Result<void>>> calls = {
        {"begin_statement", runtime.begin_statement(StatementHint::create("SELECT 1", true, {}))},
        {"end_statement", runtime.end_statement(std::nullopt)},
        {"bind_generation",
         runtime.bind_generation(reader_.pin_revision_read(revision_).value(), {}, kPageBytes)},
        {"fail_resolution", runtime.fail_resolution()},
        {"observe_success", runtime.observe_success(1)},
        {"enter_foreground", runtime.enter_foreground()},
        {"leave_foreground", runtime.leave_foreground()},
        {"apply_demand_install", runtime.apply_demand_install(report, false)},
        {"demand", without_value(runtime.demand(reader_, 1, digest(1)))},
    };
    for (const auto& [name, result] : calls) {
      SCOPED_TRACE(name);
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), expected.kind());
      EXPECT_EQ(result.error().message(), expected.message());
    }
    EXPECT_TRUE(runtime.status().has_value());
    EXPECT_EQ(runtime.pinned_holds(1, digest(1)).value(), !closed);
  }
}

TEST_F(NativePrefetchTest, ARecordedFailureStopsTheNextStatementAndTheFirstOneStays) {
  auto runtime = bound(with_background(), 5);
  TDB_ASSERT_OK(runtime.enter_foreground());
  runtime.record_terminal_failure(
      TessoraDbRuntimeError(ErrorKind::StorageUnavailable, "local owner is closed"));
  runtime.record_terminal_failure(TessoraDbRuntimeError(ErrorKind::InternalFailure, "later"));
  for (Result<void> result :
       {runtime.enter_foreground(),
        runtime.begin_statement(StatementHint::create("SELECT 1", true, {}))}) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ErrorKind::StorageUnavailable);
    EXPECT_EQ(result.error().message(), "local owner is closed");
  }
  EXPECT_TRUE(runtime.status().has_value());
  TDB_ASSERT_OK(runtime.close());
}

TEST_F(NativePrefetchTest, AFirstWorkerTheSystemRefusesFailsConstruction) {
  platform::testing::fail_next_thread_start(std::errc::resource_unavailable_try_again);
  TDB_ASSERT_ERROR(start(), ErrorKind::Unavailable,
                   "native prefetch worker could not start: " +
                       std::make_error_code(std::errc::resource_unavailable_try_again).message());
  EXPECT_TRUE(live_prefetch_workers().empty());
}

// The pool starts with the policy's first limit and grows when a later one
// is larger; a worker the system refuses then is only not started, and the
// next growth tries again.
TEST_F(NativePrefetchTest, ALaterWorkerTheSystemRefusesLeavesThePoolAsItIs) {
  auto runtime = bound(with_policy(std::make_unique<ScriptedPolicy>(1, 3, nullptr)));
  EXPECT_EQ(await_live_prefetch_workers(1), (std::vector<std::string>{"tessoradb_runtime-prefetch-0"}));
  TDB_ASSERT_OK(runtime.demand(reader_, 1, digest(1)));
  EXPECT_EQ(runtime.status().value().limit, 3u);

  platform::testing::fail_next_thread_start(std::errc::resource_unavailable_try_again);
  auto page = runtime.demand(reader_, 2, digest(2));
  ASSERT_TRUE(page.has_value()) << page.error().debug_string();
  EXPECT_EQ(*page, test::RevisionChain::page(0, 2));
  EXPECT_EQ(live_prefetch_workers(), (std::vector<std::string>{"tessoradb_runtime-prefetch-0"}));

  TDB_ASSERT_OK(runtime.demand(reader_, 3, digest(3)));
  EXPECT_EQ(await_live_prefetch_workers(3).size(), 3u);
  TDB_ASSERT_OK(runtime.close());
  EXPECT_TRUE(live_prefetch_workers().empty());
}

// A policy answering 0 still leaves one worker; a read that took 0 ns on
// the clock is reported as 1 ns.
TEST_F(NativePrefetchTest, ALimitOfZeroStillRunsOneWorkerAndZeroNanosecondsReportOne) {
  std::vector<std::uint64_t> seen;
  auto runtime = NativePrefetchRuntime::with_clock(
      reader_, prefetch_options(with_policy(std::make_unique<ScriptedPolicy>(0, 0, &seen))), 7,
      installer_, std::make_shared<StoppedClock>());
  ASSERT_TRUE(runtime.has_value()) << runtime.error().debug_string();
  TDB_ASSERT_OK(runtime->bind_generation(reader_.pin_revision_read(revision_).value(), {},
                                         64 * kPageBytes));
  for (std::uint64_t index : {1, 2}) {
    auto page = runtime->demand(reader_, index, digest(index));
    ASSERT_TRUE(page.has_value()) << page.error().debug_string();
  }
  EXPECT_EQ(live_prefetch_workers(), (std::vector<std::string>{"tessoradb_runtime-prefetch-0"}));
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 1}));
  EXPECT_EQ(runtime->status().value().limit, 1u);
}

// A poisoned coordination lock fails the waiting demand and every later
// call, but close still shuts the pool down and joins every worker before
// it reports the poisoning.
TEST_F(NativePrefetchTest, CloseJoinsEveryWorkerEvenWhenTheLockIsPoisoned) {
  gate_->hold(key(2));
  std::optional<NativePrefetchRuntime> runtime = bound();
  auto demanded = demand_async(*runtime, 2);
  ASSERT_TRUE(gate_->await_held());

  runtime->poison_coordination_lock_for_testing();
  gate_->open();  // the worker finds the lock poisoned and wakes the demand
  ASSERT_EQ(demanded.wait_for(kPatience), std::future_status::ready);
  const char* const poisoned = "native prefetch coordination lock is poisoned";
  TDB_ASSERT_ERROR(demanded.get(), ErrorKind::InternalFailure, poisoned);
  TDB_ASSERT_ERROR(runtime->begin_statement(StatementHint::create("SELECT 1", true, {})),
                   ErrorKind::InternalFailure, poisoned);
  TDB_ASSERT_ERROR(runtime->status(), ErrorKind::InternalFailure, poisoned);

  TDB_ASSERT_ERROR(runtime->close(), ErrorKind::InternalFailure, poisoned);
  EXPECT_TRUE(live_prefetch_workers().empty());
  TDB_ASSERT_ERROR(runtime->close(), ErrorKind::InternalFailure, poisoned);
  runtime.reset();  // dropping it closes once more, joining nothing
  EXPECT_TRUE(live_prefetch_workers().empty());
}

// Idle workers too: nothing was in flight when the lock was poisoned.
TEST_F(NativePrefetchTest, DroppingAPoisonedRuntimeLeavesNoWorkerBehind) {
  {
    auto runtime = bound();
    runtime.poison_coordination_lock_for_testing();
  }
  EXPECT_TRUE(live_prefetch_workers().empty());
}

}  // namespace prefetch_native_test
}  // namespace tessoradb::runtime
