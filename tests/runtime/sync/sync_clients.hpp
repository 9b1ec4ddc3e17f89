// Clients for the exchange and sync-operation tests: each has its own
// branch over a memory store, served by the direct sync port, and its own
// exchange context over a bucket store opened on a shared bucket directory.
// The collector is scripted.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "../branch/local_branch/commit_request_fixture.hpp"
#include "runtime/branch/direct_branch_sync_port.hpp"
#include "runtime/storage/filesystem_bucket/filesystem_bucket_storage.hpp"
#include "runtime/storage/memory_stores/memory_local_storage.hpp"
#include "runtime/sync/collection.hpp"
#include "runtime/sync/collection/collector.hpp"
#include "runtime/sync/exchange_context.hpp"
#include "support/scripted_bucket.hpp"

namespace tessoradb::runtime::test_sync {

using test_local_branch::ok;

// Answers each collection with the next scripted result, and with a
// completed empty report once the script has run out.
class ScriptedCollector final : public CollectorPort {
 public:
  struct Call {
    std::uint64_t keep_last = 0;
    bool recover = false;
    bool operator==(const Call&) const = default;
  };

  void script(Result<CollectionReport> result) { results_.push_back(std::move(result)); }

  Result<CollectionReport> collect(std::uint64_t keep_last, bool recover) override {
    calls.push_back({keep_last, recover});
    if (on_collect) on_collect();
    if (results_.empty()) return CollectionReport{};
    Result<CollectionReport> result = std::move(results_.front());
    results_.pop_front();
    return result;
  }

  std::vector<Call> calls;
  // Runs at each collection, before its result is given.
  std::function<void()> on_collect;

 private:
  std::deque<Result<CollectionReport>> results_;
};

inline CollectionReport deferred_report() {
  CollectionReport report;
  report.deferred = true;
  return report;
}

constexpr auto kProfile = SqliteEngineProfile::WalExclusiveV1;

struct SyncClient {
  SyncClient(const std::filesystem::path& bucket_directory, std::string_view client_id,
             std::unique_ptr<RetentionPolicy> policy = nullptr,
             std::optional<std::array<std::uint8_t, 32>> key = std::nullopt,
             bool real_collector = false)
      : files(FilesystemBucketStorage::open(bucket_directory).value()),
        bucket(std::make_shared<test::ScriptedBucket>(files)),
        branch(LocalBranch::open(std::make_unique<MemoryLocalStorage>(),
                                 test_local_branch::options(64, kProfile, key, client_id))
                   .value()),
        port(*branch, std::make_shared<BranchPieceSource>(*branch)),
        collector(std::make_shared<ScriptedCollector>()),
        context(ExchangeContext::with_platform_transfers(
                    bucket, std::move(policy), 4, 8,
                    real_collector ? std::shared_ptr<CollectorPort>(std::make_shared<Collector>(
                                         Collector::with_platform_reader(bucket, 4).value()))
                                   : collector)
                    .value()) {}

  // A commit of a two-page database; each image is (index, page seed).
  void commit(std::string_view transaction_id,
              std::initializer_list<std::pair<std::uint64_t, std::uint32_t>> images) {
    auto appended = branch->append_commit(test_local_branch::request(transaction_id, 2, images));
    ASSERT_TRUE(appended) << appended.error().debug_string();
  }

  PreparedSync prepare() {
    auto prepared = port.prepare_sync(std::nullopt);
    EXPECT_TRUE(prepared) << prepared.error().debug_string();
    auto value = ok(std::move(prepared));
    if (!value) throw std::runtime_error("nothing to prepare");
    return std::move(*value);
  }

  // Commits one transaction, publishes it and applies the outcome.
  PublishedSync publish_one(std::string_view transaction_id, std::uint32_t seed) {
    commit(transaction_id, {{0, seed}, {1, seed + 1}});
    auto outcome = ok(context.exchange(prepare()));
    const auto* published = std::get_if<PublishedSync>(&outcome);
    if (published == nullptr) throw std::runtime_error("not published");
    EXPECT_EQ(port.apply_sync(*published), true);
    return *published;
  }

  std::shared_ptr<FilesystemBucketStorage> files;
  std::shared_ptr<test::ScriptedBucket> bucket;
  std::unique_ptr<LocalBranch> branch;
  DirectBranchSyncPort port;
  // Scripted unless the client was made with the real collector.
  std::shared_ptr<ScriptedCollector> collector;
  ExchangeContext context;
};

}  // namespace tessoradb::runtime::test_sync
