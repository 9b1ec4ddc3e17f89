// Two clients publish and read through exchanges over host buckets: each
// client's host forwards its callbacks to its own directory bucket store
// opened on one shared directory, as two processes sharing a bucket would.
// Who wins, what the loser is told, what a reader of the other client sees,
// and how a failing host callback reaches the caller.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "forwarding_hosts.hpp"
#include "interface/exchange_handles.hpp"
#include "runtime/branch/direct_branch_sync_port.hpp"
#include "runtime/branch/local_branch/commit_request_fixture.hpp"
#include "runtime/remote/remote_reader.hpp"
#include "runtime/storage/filesystem_bucket/filesystem_bucket_storage.hpp"
#include "runtime/storage/memory_stores/memory_local_storage.hpp"
#include "support/published_objects.hpp"
#include "support/scratch_directory.hpp"
#include "support/scripted_bucket.hpp"
#include "support/test_support.hpp"

namespace tessoradb::interface {
namespace host_bucket_scenario_test {

using runtime::Digest;
using runtime::ErrorKind;
using runtime::PublicationOutcome;
using runtime::PublishedSync;
using runtime::Result;
using runtime::SyncConflict;
using runtime::test_local_branch::ok;
using test::BucketOperation;

constexpr auto kProfile = runtime::SqliteEngineProfile::WalExclusiveV1;

// A client: its branch over a memory store and an exchange over its host's
// bucket, opened through the export.
struct HostClient {
  HostClient(const std::filesystem::path& bucket_directory, std::string_view client_id,
             std::uint64_t retention_target = 0, std::uint64_t retention_high_watermark = 0)
      : files(runtime::FilesystemBucketStorage::open(bucket_directory).value()),
        scripted(std::make_shared<test::ScriptedBucket>(files)),
        host(scripted),
        branch(runtime::LocalBranch::open(
                   std::make_unique<runtime::MemoryLocalStorage>(),
                   runtime::test_local_branch::options(64, kProfile, std::nullopt, client_id))
                   .value()),
        port(*branch, std::make_shared<runtime::BranchPieceSource>(*branch)) {
    TessoraDbRuntimeExchangeOptionsV1 options;
    tessoradb_runtime_exchange_options_init_v1(&options);
    options.read_concurrency = 4;
    options.write_concurrency = 8;  // uploads run on transfer workers
    options.retention_target = retention_target;
    options.retention_high_watermark = retention_high_watermark;
    const auto table = host.table();
    EXPECT_EQ(tessoradb_runtime_exchange_open_with_bucket_v1(&options, &table, &exchange, nullptr),
              0);
  }

  ~HostClient() {
    EXPECT_EQ(tessoradb_runtime_exchange_close_v1(exchange, nullptr), 0);
    EXPECT_EQ(tessoradb_runtime_exchange_release_v1(exchange, nullptr), 0);
  }

  // A commit of a two-page database; each image is (index, page seed).
  void commit(std::string_view transaction_id,
              std::initializer_list<std::pair<std::uint64_t, std::uint32_t>> images) {
    auto appended =
        branch->append_commit(runtime::test_local_branch::request(transaction_id, 2, images));
    ASSERT_TRUE(appended) << appended.error().debug_string();
  }

  Result<PublicationOutcome> sync() {
    auto prepared = port.prepare_sync(std::nullopt);
    if (!prepared) return std::unexpected(prepared.error());
    if (!prepared->has_value()) {
      return runtime::fail(ErrorKind::ContractViolation, "the test committed nothing to sync");
    }
    return with_open_exchange(exchange, [&](runtime::ExchangeContext& context, AbiExchange&) {
      return context.exchange(**prepared);
    });
  }

  PublishedSync publish_and_apply() {
    auto outcome = ok(sync());
    const auto* published = std::get_if<PublishedSync>(&outcome);
    if (published == nullptr) throw std::runtime_error("not published");
    EXPECT_EQ(port.apply_sync(*published), true);
    return *published;
  }

  // The head revision as the current-revision export reads it.
  std::optional<Digest> current_revision() {
    std::uint8_t raw[32];
    std::uint32_t present = 7;
    TessoraDbRuntimeErrorV1 error;
    EXPECT_EQ(tessoradb_runtime_exchange_current_revision_v1(exchange, raw, &present, &error), 0);
    if (present == 0) return std::nullopt;
    return Digest::from_bytes(std::span<const std::uint8_t, 32>(raw));
  }

  // A reader over this client's host bucket: the exchange's own storage.
  runtime::RemoteReader reader() {
    auto entry = lookup_exchange(exchange);
    EXPECT_TRUE(entry.has_value());
    return runtime::RemoteReader::with_platform_reader((*entry)->bucket(), kProfile, std::nullopt,
                                                       4)
        .value();
  }

  std::shared_ptr<runtime::FilesystemBucketStorage> files;
  std::shared_ptr<test::ScriptedBucket> scripted;
  test_hosts::BucketHost host;
  std::unique_ptr<runtime::LocalBranch> branch;
  runtime::DirectBranchSyncPort port;
  std::uint64_t exchange = 0;
};

class HostBucketScenario : public ::testing::Test {
 protected:
  test::ScratchDirectory scratch;
  HostClient a{scratch / "bucket", "client-a"};
  HostClient b{scratch / "bucket", "client-b"};
};

TEST_F(HostBucketScenario, TheFirstPublisherWinsAndTheOtherReadsWhatItPublished) {
  ASSERT_NE(a.exchange, 0u);
  ASSERT_NE(b.exchange, 0u);
  EXPECT_EQ(b.current_revision(), std::nullopt);

  a.commit("a1", {{0, 100}, {1, 200}});
  const PublishedSync first = a.publish_and_apply();
  EXPECT_EQ(first.base_revision, std::nullopt);
  EXPECT_GT(a.scripted->calls(BucketOperation::Put), 0u);

  b.commit("b1", {{0, 300}, {1, 301}});
  auto lost = ok(b.sync());
  const auto* conflict = std::get_if<SyncConflict>(&lost);
  ASSERT_NE(conflict, nullptr);
  EXPECT_EQ(conflict->remote_revision, first.revision);
  EXPECT_EQ(conflict->reason, "remote head is not the prepared base");

  // b reads a's revision through its own host: the head, then the pages.
  EXPECT_EQ(b.current_revision(), first.revision);
  auto reader = b.reader();
  auto head = reader.resolve_head();
  TDB_ASSERT_OK(head);
  ASSERT_TRUE(head->has_value());
  EXPECT_EQ((*head)->head.revision, first.revision);
  const auto pinned = reader.pin_revision_read(first.revision).value();
  ASSERT_EQ(pinned.piece_digests().size(), 2u);
  for (std::uint64_t index = 0; index < 2; ++index) {
    EXPECT_EQ(reader.fetch_piece(first.revision, index, pinned.piece_digests()[index]),
              Result<runtime::Bytes>(runtime::test_local_branch::page(index == 0 ? 100 : 200)));
  }

  // a goes on; b's exchange follows the head, and the proof links all three.
  a.commit("a2", {{0, 101}});
  a.publish_and_apply();
  a.commit("a3", {{1, 201}});
  const PublishedSync third = a.publish_and_apply();
  EXPECT_EQ(b.current_revision(), third.revision);
  const auto proof = test::head_proof_revisions(*b.files);
  ASSERT_EQ(proof.size(), 3u);
  EXPECT_EQ(proof.front(), first.revision);
  EXPECT_EQ(proof.back(), third.revision);
  EXPECT_EQ(test::unreachable_objects(a.files, kProfile, std::nullopt), "");

  // Every callback, the transfer workers' included, ran under the mark.
  EXPECT_TRUE(a.host.every_call_marked());
  EXPECT_TRUE(b.host.every_call_marked());
}

TEST_F(HostBucketScenario, AFailingHostCallbackReachesTheCallerAsTheHostReportedIt) {
  a.commit("a1", {{0, 100}, {1, 200}});
  // The host's upload of an object fails: the publication fails with the
  // host's kind and message, and the head is untouched.
  a.scripted->fail_call(BucketOperation::Put, 1,
                        runtime::TessoraDbRuntimeError(ErrorKind::Unavailable, "host bucket offline"));
  TDB_ASSERT_ERROR(a.sync(), ErrorKind::Unavailable, "host bucket offline");
  EXPECT_EQ(test::read_head(*a.files), std::nullopt);
  EXPECT_EQ(a.scripted->calls(BucketOperation::HeadSwap), 0u);
  // The next attempt publishes.
  const PublishedSync published = a.publish_and_apply();
  EXPECT_EQ(b.current_revision(), published.revision);

  // A failing head read reaches the export's error record: its code and
  // the host's message.
  b.scripted->fail_call(BucketOperation::HeadGet, 1,
                        runtime::TessoraDbRuntimeError(ErrorKind::StorageUnavailable,
                                                       "host bucket lost its cell"));
  std::uint8_t raw[32];
  std::uint32_t present = 0;
  TessoraDbRuntimeErrorV1 error;
  const std::int32_t code =
      tessoradb_runtime_exchange_current_revision_v1(b.exchange, raw, &present, &error);
  EXPECT_EQ(code, runtime_interface_code(ErrorKind::StorageUnavailable));
  EXPECT_EQ(error.code, code);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(error.message.data),
                             error.message.length),
            "host bucket lost its cell");
  EXPECT_EQ(present, 0u);
  tessoradb_runtime_buffer_release_v1(error.message.token, nullptr);
  EXPECT_EQ(b.current_revision(), published.revision);
}

TEST(HostBucketCollection, RetentionCollectsThroughTheHostAndOthersStillRead) {
  test::ScratchDirectory scratch;
  // Keeps two revisions once five are retained.
  HostClient a{scratch / "bucket", "client-a", 2, 5};
  HostClient b{scratch / "bucket", "client-b"};
  for (std::uint32_t n = 1; n <= 5; ++n) {
    a.commit("a" + std::to_string(n), {{0, 100 + 2 * n}, {1, 101 + 2 * n}});
    a.publish_and_apply();
  }
  a.commit("a6", {{1, 210}});
  const PublishedSync sixth = a.publish_and_apply();
  EXPECT_GT(a.scripted->calls(BucketOperation::Remove), 0u);
  EXPECT_GT(a.scripted->calls(BucketOperation::List), 0u);

  TessoraDbRuntimeExchangeStatusV1 status;
  tessoradb_runtime_exchange_status_init_v1(&status);
  ASSERT_EQ(tessoradb_runtime_exchange_status_v1(a.exchange, &status, sizeof(status), nullptr), 0);
  EXPECT_EQ(status.last_collection.available, 1u);
  EXPECT_EQ(status.last_collection.deferred, 0u);
  EXPECT_GT(status.last_collection.deleted_objects, 0u);
  EXPECT_EQ(status.last_collection.head_epoch, 1u);
  EXPECT_EQ(status.pending_maintenance, 0u);
  EXPECT_EQ(status.retained_revisions, 3u);  // the two kept and the new one

  // Nothing the kept history needs went, nothing it does not need stayed.
  EXPECT_EQ(test::unreachable_objects(a.files, kProfile, std::nullopt), "");
  EXPECT_EQ(b.current_revision(), sixth.revision);
  auto reader = b.reader();
  const auto pinned = reader.pin_revision_read(sixth.revision).value();
  EXPECT_EQ(reader.fetch_piece(sixth.revision, 1, pinned.piece_digests()[1]),
            Result<runtime::Bytes>(runtime::test_local_branch::page(210)));
  EXPECT_TRUE(a.host.every_call_marked());
}

}  // namespace host_bucket_scenario_test
}  // namespace tessoradb::interface
