// Key rotation through its export, between exchanges over directory buckets
// whose source holds a published, sealed chain.
#include "interface/key_rotation.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "forwarding_hosts.hpp"
#include "runtime/remote/remote_reader.hpp"
#include "runtime/storage/filesystem_bucket/filesystem_bucket_storage.hpp"
#include "support/revision_chain.hpp"
#include "support/scratch_directory.hpp"
#include "support/test_support.hpp"

namespace tessoradb::interface {
namespace key_rotation_test {

// The source chains are published under kOldKey and rotated to kNewKey. The two must differ,
// because rotation refuses a new key equal to the source key.
const runtime::wire::EncryptionKey kOldKey = test::chain_key(7);
const runtime::wire::EncryptionKey kNewKey = test::chain_key(40);

// Opens an exchange over the directory and returns its handle. The view only borrows the bytes of
// root, with an explicit length. The check is an EXPECT because a gtest ASSERT cannot be used in a
// function that returns a value, so a failed open is reported but the test goes on.
std::uint64_t open_exchange_at(const std::string& root) {
  TessoraDbRuntimeExchangeOptionsV1 options;
  tessoradb_runtime_exchange_options_init_v1(&options);
  TessoraDbRuntimeBytesV1 view{reinterpret_cast<const std::uint8_t*>(root.data()), root.size()};
  std::uint64_t handle = 0;
  EXPECT_EQ(tessoradb_runtime_exchange_open_filesystem_v1(&options, &view, &handle, nullptr), 0);
  return handle;
}

// Builds options that pass every check, so a test can spoil one field and know which one caused
// the refusal. The init call must come first, since the flags and keys are set on top of its
// defaults.
TessoraDbRuntimeKeyRotationOptionsV1 rotation_options() {
  TessoraDbRuntimeKeyRotationOptionsV1 options;
  tessoradb_runtime_key_rotation_options_init_v1(&options);
  options.flags = 1;
  std::memcpy(options.source_key, kOldKey.data(), 32);
  std::memcpy(options.new_key, kNewKey.data(), 32);
  return options;
}

// Takes the message out of an error record. The text is copied before the release, because the
// bytes belong to the buffer behind the token. The record keeps the spent token afterwards, so
// call this once per filled record.
std::string message_of(const TessoraDbRuntimeErrorV1& error) {
  std::string text(reinterpret_cast<const char*>(error.message.data), error.message.length);
  tessoradb_runtime_buffer_release_v1(error.message.token, nullptr);
  return text;
}

// Gives each test a source directory holding two revisions under kOldKey and a target directory
// with nothing published, each behind its own open exchange.
class KeyRotationExport : public ::testing::Test {
 protected:
  void SetUp() override {
    auto source = runtime::FilesystemBucketStorage::open(scratch_ / "source");
    ASSERT_TRUE(source.has_value());
    test::ChainOptions chain;
    chain.key = kOldKey;
    test::RevisionChain(std::shared_ptr<runtime::BucketStorage>(std::move(*source)), chain)
        .publish_many(2);
    // The exchange is opened on the path after publishing, so it finds the chain through the
    // directory and not through the storage object used above.
    source_ = open_exchange_at((scratch_ / "source").string());
    target_ = open_exchange_at((scratch_ / "target").string());
  }

  test::ScratchDirectory scratch_;
  std::uint64_t source_ = 0;
  std::uint64_t target_ = 0;
};

TEST_F(KeyRotationExport, RotatesOnceAndARerunWritesNothing) {
  const auto options = rotation_options();
  TessoraDbRuntimeKeyRotationReportV1 report;
  TessoraDbRuntimeErrorV1 error;
  // The message is streamed only when the assertion fails, so message_of runs only if the call did
  // not return 0.
  ASSERT_EQ(tessoradb_runtime_rotate_encryption_key_v1(&options, source_, target_, &report,
                                                       sizeof(report), &error),
            0)
      << message_of(error);
  EXPECT_EQ(report.size, 152u);
  EXPECT_EQ(report.published, 1u);
  EXPECT_EQ(report.has_source_key_id, 1u);
  // Three pieces match the three pages that the host bucket test below reads back from a chain
  // made the same way.
  EXPECT_EQ(report.piece_count, 3u);

  // The target's head is the rotated revision.
  std::uint8_t head[32];
  std::uint32_t present = 0;
  ASSERT_EQ(tessoradb_runtime_exchange_current_revision_v1(target_, head, &present, nullptr), 0);
  EXPECT_EQ(present, 1u);
  EXPECT_EQ(std::memcmp(head, report.target_revision, 32), 0);

  // A separate report keeps the first run's values for comparison. The rerun publishes nothing,
  // yet it must still name the same target revision and key id.
  TessoraDbRuntimeKeyRotationReportV1 again;
  ASSERT_EQ(tessoradb_runtime_rotate_encryption_key_v1(&options, source_, target_, &again,
                                                       sizeof(again), &error),
            0)
      << message_of(error);
  EXPECT_EQ(again.published, 0u);
  EXPECT_EQ(std::memcmp(again.target_revision, report.target_revision, 32), 0);
  EXPECT_EQ(std::memcmp(again.target_key_id, report.target_key_id, 32), 0);
}

TEST_F(KeyRotationExport, RefusesBadOptionsAndHandlesBeforeTouchingABucket) {
  // Opens the target directory by a relative path. The current directory belongs to the whole
  // process, so it is put back at once. The rotation runs after that, when "target" would no
  // longer lead here, so the comparison cannot rely on resolving the path late.
  const auto same_directory = [&] {
    const auto saved = std::filesystem::current_path();
    std::filesystem::current_path(scratch_.path());
    auto handle = open_exchange_at("target");
    std::filesystem::current_path(saved);
    return handle;
  }();
  // The same directory again, now as an absolute path with a trailing slash. The handles differ,
  // so only a comparison of the directories behind them can catch the pair.
  const auto also_target = open_exchange_at((scratch_ / "target").string() + "/");
  struct Row {
    const char* name;
    std::function<void(TessoraDbRuntimeKeyRotationOptionsV1&)> change;
    std::uint64_t source;
    std::uint64_t target;
    const char* message;
  };
  // Some rows also fix the order of the checks. The first spoils both flags and engine_profile and
  // expects the flags message; the same-keys row passes zero handles and expects the key message;
  // with both handles zero, the source is the one named.
  const std::vector<Row> rows = {
      {"unknown flags before the profile",
       [](auto& o) {
         o.flags = 4;
         o.engine_profile = 3;
       },
       source_, target_, "key-rotation options contain unknown flags"},
      {"version", [](auto& o) { o.version = 2; }, source_, target_,
       "key-rotation options have an unsupported ABI version"},
      {"read 257", [](auto& o) { o.read_concurrency = 257; }, source_, target_,
       "immutable read concurrency must be between 1 and 256"},
      {"write 129", [](auto& o) { o.write_concurrency = 129; }, source_, target_,
       "immutable write concurrency must be between 1 and 128"},
      {"same keys", [](auto& o) { std::memcpy(o.new_key, o.source_key, 32); }, 0, 0,
       "new encryption key must differ from the source key"},
      {"both handles zero", [](auto&) {}, 0, 0, "source exchange handle must be nonzero"},
      {"equal handles", [](auto&) {}, source_, source_,
       "key rotation requires distinct source and target exchange handles"},
      {"one directory by a relative and an absolute path", [](auto&) {}, same_directory,
       also_target, "key rotation requires distinct source and target bucket namespaces"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto options = rotation_options();
    row.change(options);
    TessoraDbRuntimeKeyRotationReportV1 report;
    // The 0xAA fill proves that the call itself resets the report when it refuses: size 152 and
    // published 0 cannot be left over from before.
    std::memset(&report, 0xAA, sizeof(report));
    TessoraDbRuntimeErrorV1 error;
    EXPECT_EQ(tessoradb_runtime_rotate_encryption_key_v1(&options, row.source, row.target, &report,
                                                         sizeof(report), &error),
              18);
    EXPECT_EQ(message_of(error), row.message);
    EXPECT_EQ(report.size, 152u);
    EXPECT_EQ(report.published, 0u);
  }

  // A report of the wrong size is refused before anything, and left alone.
  const auto options = rotation_options();
  TessoraDbRuntimeKeyRotationReportV1 report;
  std::memset(&report, 0xAA, sizeof(report));
  TessoraDbRuntimeErrorV1 error;
  EXPECT_EQ(
      tessoradb_runtime_rotate_encryption_key_v1(&options, source_, target_, &report, 144, &error),
      18);
  EXPECT_EQ(message_of(error), "key-rotation report output has the wrong structure size");
  // Four bytes of 0xAA read back as this value, so a call told 144 instead of 152 wrote nothing to
  // the size field.
  EXPECT_EQ(report.size, 0xAAAAAAAAu);

  // Closed exchanges: the source is named first.
  for (auto handle : {source_, target_}) {
    // The handles are closed but not released, and the refusal can still tell that the source is
    // closed.
    ASSERT_EQ(tessoradb_runtime_exchange_close_v1(handle, nullptr), 0);
  }
  EXPECT_EQ(tessoradb_runtime_rotate_encryption_key_v1(&options, source_, target_, &report,
                                                       sizeof(report), &error),
            18);
  EXPECT_EQ(message_of(error), "source exchange handle is closed");
}

// Reads the pages of `revision` under `key`: piece digests and contents.
std::pair<std::vector<runtime::Digest>, std::vector<runtime::Bytes>> pages_of(
    std::shared_ptr<runtime::BucketStorage> bucket, const runtime::wire::EncryptionKey& key,
    const runtime::Digest& revision) {
  // The reader is bound to one key, so calling this with kNewKey tests that the revision opens
  // under it. Each value() takes success for granted; use this only where the read is expected to
  // work.
  auto reader = runtime::RemoteReader::with_platform_reader(
                    std::move(bucket), runtime::SqliteEngineProfile::WalExclusiveV1, key, 4)
                    .value();
  const auto pinned = reader.pin_revision_read(revision).value();
  std::vector<runtime::Digest> digests(pinned.piece_digests().begin(),
                                       pinned.piece_digests().end());
  std::vector<runtime::Bytes> pages;
  for (std::uint64_t index = 0; index < digests.size(); ++index) {
    // Each fetch pairs an index with the digest pinned at that index, so pages come back in the
    // revision's own piece order.
    pages.push_back(reader.fetch_piece(revision, index, digests[index]).value());
  }
  return {digests, pages};
}

TEST(KeyRotationOverHostBuckets, RotatesFromOneHostToAnotherKeepingEveryPage) {
  test::ScratchDirectory scratch;
  // Each host keeps its bucket in its own directory; the source chain is
  // published through the source host's adapter.
  test_hosts::BucketHost source_host(
      runtime::FilesystemBucketStorage::open(scratch / "source").value());
  // Only the target host offers the optional callback, so one rotation covers a table with it and
  // one without it.
  test_hosts::BucketHost target_host(
      runtime::FilesystemBucketStorage::open(scratch / "target").value(), /*with_cell_pair=*/true);
  test::ChainOptions chain_options;
  chain_options.key = kOldKey;
  test::RevisionChain chain(std::shared_ptr<runtime::BucketStorage>(source_host.adapter()),
                            chain_options);
  chain.publish_many(2);

  TessoraDbRuntimeExchangeOptionsV1 exchange_options;
  tessoradb_runtime_exchange_options_init_v1(&exchange_options);
  std::uint64_t source = 0;
  std::uint64_t target = 0;
  const auto source_table = source_host.table();
  const auto target_table = target_host.table();
  ASSERT_EQ(tessoradb_runtime_exchange_open_with_bucket_v1(&exchange_options, &source_table,
                                                           &source, nullptr),
            0);
  ASSERT_EQ(tessoradb_runtime_exchange_open_with_bucket_v1(&exchange_options, &target_table,
                                                           &target, nullptr),
            0);

  const auto options = rotation_options();
  TessoraDbRuntimeKeyRotationReportV1 report;
  TessoraDbRuntimeErrorV1 error;
  ASSERT_EQ(tessoradb_runtime_rotate_encryption_key_v1(&options, source, target, &report,
                                                       sizeof(report), &error),
            0)
      << message_of(error);
  EXPECT_EQ(report.published, 1u);
  // Revisions count from 0, so after publish_many(2) the newest is revision 1, and that is the one
  // rotated.
  EXPECT_EQ(std::memcmp(report.source_revision, chain.revision(1).bytes().data(), 32), 0);

  // The same pages under the new key, and the old key no longer opens them.
  const auto rotated = runtime::Digest::from_bytes(
      std::span<const std::uint8_t, 32>(report.target_revision));
  const auto [digests, pages] = pages_of(target_host.adapter(), kNewKey, rotated);
  // The piece digests equal those of the source chain although the key has changed, so they do not
  // depend on the encryption key.
  EXPECT_EQ(digests, chain.pieces(1));
  ASSERT_EQ(pages.size(), 3u);
  for (std::uint64_t index = 0; index < pages.size(); ++index) {
    EXPECT_EQ(pages[index], test::RevisionChain::page(1, index)) << index;
  }
  // Making the reader with the old key still succeeds; the wrong key shows only when the revision
  // is resolved.
  EXPECT_FALSE(runtime::RemoteReader::with_platform_reader(
                   target_host.adapter(), runtime::SqliteEngineProfile::WalExclusiveV1, kOldKey, 4)
                   .value()
                   .resolve_revision(rotated)
                   .has_value());
  // Checked after publishing, rotating and reading back, so the calls of all three stages count.
  EXPECT_TRUE(source_host.every_call_marked());
  EXPECT_TRUE(target_host.every_call_marked());
  // Each handle is closed before it is released, while the host objects behind it are still alive.
  for (auto handle : {source, target}) {
    EXPECT_EQ(tessoradb_runtime_exchange_close_v1(handle, nullptr), 0);
    EXPECT_EQ(tessoradb_runtime_exchange_release_v1(handle, nullptr), 0);
  }
}

}  // namespace key_rotation_test
}  // namespace tessoradb::interface
