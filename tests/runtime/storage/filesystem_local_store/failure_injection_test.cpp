// Durability of the file store when the file system fails: every failure after
// writing began poisons the store, and the next open settles whether the
// interrupted group survived. A compaction copy is the exception until it
// replaces the container: failing, it is dropped and the store goes on.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "runtime/storage/filesystem_local_store/local_store_fixture.hpp"
#include "runtime/storage/local_codec.hpp"
#include "support/fault_injecting_file_system.hpp"
#include "support/storage_test_helpers.hpp"
#include "support/test_support.hpp"

namespace tessoradb::runtime {
namespace {

namespace fs = std::filesystem;
using test::bytes_of;
using test::Fault;
using test::FaultInjectingFileSystem;
using test::FaultOp;
using test::file_bytes;
using test::group_id;
using test::local_name;
using test::local_prefix;

const std::string kContainer(local_codec::kContainerFileName);

class LocalStoreFailures : public LocalStoreTest {
 protected:
  std::unique_ptr<FilesystemLocalStorage> open_faulty(std::uint64_t threshold = kNoCompaction) {
    auto store = FilesystemLocalStorage::open_with_threshold(faults_, root(), threshold);
    EXPECT_TRUE(store.has_value()) << store.error().debug_string();
    return store ? std::move(*store) : nullptr;
  }

  static void expect_poisoned(FilesystemLocalStorage& store) {
    constexpr std::string_view kPoisoned = "local storage must be reopened after failure";
    TDB_ASSERT_ERROR(store.read(local_name("a")), ErrorKind::StorageUnavailable, kPoisoned);
    TDB_ASSERT_ERROR(store.list(local_prefix("")), ErrorKind::StorageUnavailable, kPoisoned);
    const std::vector<LocalOperation> ops{LocalOperation::remove(local_name("a"))};
    TDB_ASSERT_ERROR(store.commit(group_id("after"), ops), ErrorKind::StorageUnavailable,
                     kPoisoned);
    (void)store.counters();
    TDB_ASSERT_OK(store.close());
    TDB_ASSERT_ERROR(store.read(local_name("a")), ErrorKind::StorageUnavailable,
                     "local storage is closed");
  }

  const std::vector<LocalOperation> first_{LocalOperation::put(local_name("a"), bytes_of("first"))};
  const std::vector<LocalOperation> second_{
      // Large enough to be written from where it lies, a part of its own.
      LocalOperation::put(local_name("b"), Bytes(5000, 'b')),
      LocalOperation::append(local_name("a"), bytes_of("+second")),
  };
  std::shared_ptr<FaultInjectingFileSystem> faults_ = std::make_shared<FaultInjectingFileSystem>();
};

TEST_F(LocalStoreFailures, NoRoomForTheZerosAheadStillAppendsTheRecord) {
  // The first append grows the container ahead of its record; the disk
  // fills within those zeros, then (second case) within the record too.
  for (const bool record_fits : {true, false}) {
    SCOPED_TRACE(record_fits);
    fs::remove_all(root());
    {
      auto store = open_faulty();
      faults_->inject(Fault::on(FaultOp::Write, kContainer).with_errno(ENOSPC).torn_after(100));
      if (!record_fits) {
        faults_->inject(Fault::on(FaultOp::Write, kContainer).with_errno(ENOSPC).torn_after(10));
      }
      const auto committed = store->commit(group_id("g1"), first_);
      if (!record_fits) {
        TDB_ASSERT_ERROR(committed, ErrorKind::StorageFull,
                         "local storage is full during group commit");
        expect_poisoned(*store);
        continue;
      }
      ASSERT_EQ(committed, Result<bool>(true));
      EXPECT_EQ(fs::file_size(container()), store->container_end())
          << "the zeros that went out are cut";
      ASSERT_EQ(store->commit(group_id("g2"), second_), Result<bool>(true));
    }
    auto store = open_store();
    EXPECT_EQ(store->read(local_name("a")), Result<Bytes>(bytes_of("first+second")));
    EXPECT_EQ(store->counters().tail_recoveries, 0u);
    EXPECT_EQ(store->commit(group_id("g2"), second_), Result<bool>(false));
  }
}

TEST_F(LocalStoreFailures, OutOfSpaceOnAppendIsStorageFullAndLosesOnlyThatGroup) {
  struct Case {
    std::string name;
    Fault fault;
  };
  // The record goes out in one write: refused whole, torn within the
  // encoded fields, within the large value and within the header; each
  // out-of-space errno by meaning.
  const std::vector<Case> cases{
      {"ENOSPC on the header", Fault::on(FaultOp::Write, kContainer).with_errno(ENOSPC)},
      {"EDQUOT on the payload, torn",
       Fault::on(FaultOp::Write, kContainer).with_errno(EDQUOT).torn_after(16 + 10)},
      {"ENOSPC in the large value, torn",
       Fault::on(FaultOp::Write, kContainer).with_errno(ENOSPC).torn_after(16 + 3000)},
      {"EFBIG on the header, torn",
       Fault::on(FaultOp::Write, kContainer).with_errno(EFBIG).torn_after(9)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    {
      auto store = open_faulty();
      ASSERT_EQ(store->commit(group_id("g1"), first_), Result<bool>(true));
      faults_->inject(c.fault);
      TDB_ASSERT_ERROR(store->commit(group_id("g2"), second_), ErrorKind::StorageFull,
                       "local storage is full during group commit");
      expect_poisoned(*store);
    }
    auto store = open_store();
    EXPECT_EQ(store->read(local_name("a")), Result<Bytes>(bytes_of("first")));
    EXPECT_EQ(store->commit(group_id("g2"), second_), Result<bool>(true));
    EXPECT_EQ(store->read(local_name("a")), Result<Bytes>(bytes_of("first+second")));
  }
}

TEST_F(LocalStoreFailures, AFailedFlushPoisonsAndTheNextOpenKeepsWhatReachedTheFile) {
  {
    auto store = open_faulty();
    faults_->inject(Fault::on(FaultOp::Sync, kContainer));
    TDB_ASSERT_ERROR(store->commit(group_id("g1"), first_), ErrorKind::StorageUnavailable,
                     "local storage failed during group commit: Input/output error");
    expect_poisoned(*store);
  }
  // The record is whole in the file, so the group survived: a retry is a
  // duplicate, not a second application.
  auto store = open_store();
  EXPECT_EQ(store->commit(group_id("g1"), first_), Result<bool>(false));
  EXPECT_EQ(store->read(local_name("a")), Result<Bytes>(bytes_of("first")));
}

TEST_F(LocalStoreFailures, AReadFailurePoisonsWithoutChangingAnything) {
  auto store = open_faulty();
  ASSERT_EQ(store->commit(group_id("g1"), first_), Result<bool>(true));
  faults_->inject(Fault::on(FaultOp::Read, kContainer));
  TDB_ASSERT_ERROR(store->read(local_name("a")), ErrorKind::StorageUnavailable,
                   "local storage failed during read: Input/output error");
  EXPECT_EQ(store->counters().reads, 0u);
  expect_poisoned(*store);
  auto reopened = open_store();
  EXPECT_EQ(reopened->read(local_name("a")), Result<Bytes>(bytes_of("first")));
}

TEST_F(LocalStoreFailures, AFailedReadBackOfARepeatedGroupPoisonsWithoutAnAnswer) {
  // A group written in this session is judged against its stored bytes.
  auto store = open_faulty();
  ASSERT_EQ(store->commit(group_id("g1"), first_), Result<bool>(true));
  faults_->inject(Fault::on(FaultOp::Read, kContainer));
  TDB_ASSERT_ERROR(store->commit(group_id("g1"), first_), ErrorKind::StorageUnavailable,
                   "local storage failed during group commit: Input/output error");
  expect_poisoned(*store);
  auto reopened = open_store();
  EXPECT_EQ(reopened->commit(group_id("g1"), first_), Result<bool>(false));
}

TEST_F(LocalStoreFailures, AnUnreadableContainerLengthPoisonsTheCommit) {
  auto store = open_faulty();
  faults_->inject(Fault::on(FaultOp::FileMetadata, kContainer));
  TDB_ASSERT_ERROR(
      store->commit(group_id("g1"), first_), ErrorKind::StorageUnavailable,
      "local storage failed during inspect container for group commit: Input/output error");
  expect_poisoned(*store);
}

TEST_F(LocalStoreFailures, RefusalsBeforeWritingDoNotPoison) {
  auto store = open_faulty();
  const std::vector<LocalOperation> none;
  TDB_ASSERT_ERROR(store->commit(group_id("g"), none), ErrorKind::ContractViolation,
                   "local operation group cannot be empty");
  EXPECT_EQ(store->counters().commit_calls, 0u);
  TDB_ASSERT_ERROR(store->read(local_name("missing")), ErrorKind::Missing,
                   "local value is missing: missing");
  EXPECT_EQ(store->commit(group_id("g"), first_), Result<bool>(true));
}

TEST_F(LocalStoreFailures, AnOpenThatCreatedDirectoriesFailsWhenTheyCannotBeMadeDurable) {
  const std::string parent_name = scratch_.path().filename().string();
  // The root is new: its entry in the parent must be flushed.
  faults_->inject(Fault::on(FaultOp::SyncDirectory, parent_name));
  TDB_ASSERT_ERROR(FilesystemLocalStorage::open_with_threshold(faults_, root(), kNoCompaction),
                   ErrorKind::StorageUnavailable,
                   "local storage failed during flush created root: Input/output error");
  faults_->clear();

  // The root exists but the container is new: its entry in the root must be
  // flushed. The failed open above released its lock.
  fs::remove(container());
  faults_->inject(Fault::on(FaultOp::SyncDirectory, "/local"));
  TDB_ASSERT_ERROR(FilesystemLocalStorage::open_with_threshold(faults_, root(), kNoCompaction),
                   ErrorKind::StorageUnavailable,
                   "local storage failed during flush created container: Input/output error");
  faults_->clear();

  // Nothing new here, but a killed opener may have made the root without
  // flushing its entry: the chain is flushed on every open, and a failure
  // refuses it.
  faults_->inject(Fault::on(FaultOp::SyncDirectory, parent_name));
  TDB_ASSERT_ERROR(FilesystemLocalStorage::open_with_threshold(faults_, root(), kNoCompaction),
                   ErrorKind::StorageUnavailable,
                   "local storage failed during flush root directories: Input/output error");
  faults_->clear();
  auto store = FilesystemLocalStorage::open_with_threshold(faults_, root(), kNoCompaction);
  TDB_ASSERT_OK(store);
  EXPECT_GT(faults_->calls(FaultOp::SyncDirectory), 1u);
}

TEST_F(LocalStoreFailures, FailuresDuringOpenReleaseTheLock) {
  {
    auto store = open_faulty();
    ASSERT_EQ(store->commit(group_id("g1"), first_), Result<bool>(true));
  }
  faults_->inject(Fault::on(FaultOp::Read, kContainer));
  TDB_ASSERT_ERROR(FilesystemLocalStorage::open_with_threshold(faults_, root(), kNoCompaction),
                   ErrorKind::StorageUnavailable,
                   "local storage failed during read recovery log: Input/output error");

  faults_->inject(Fault::on(FaultOp::Lock).with_errno(EIO));
  TDB_ASSERT_ERROR(FilesystemLocalStorage::open_with_threshold(faults_, root(), kNoCompaction),
                   ErrorKind::StorageUnavailable,
                   "local storage failed during acquire owner lock: Input/output error");

  // A torn tail whose cut fails.
  std::vector<std::uint8_t> torn = file_bytes(container());
  torn.push_back('G');
  test::write_file_bytes(container(), torn);
  faults_->inject(Fault::on(FaultOp::Truncate, kContainer).with_errno(ENOSPC));
  TDB_ASSERT_ERROR(FilesystemLocalStorage::open_with_threshold(faults_, root(), kNoCompaction),
                   ErrorKind::StorageFull, "local storage is full during tail recovery");
  EXPECT_EQ(file_bytes(container()), torn);

  auto store = open_store();
  EXPECT_EQ(store->read(local_name("a")), Result<Bytes>(bytes_of("first")));
}

// Compaction with threshold 1: the first group is appended, the second
// (which deletes the large value) starts a compaction, which fails.
class LocalStoreCompactionFailures : public LocalStoreFailures {
 protected:
  const std::vector<LocalOperation> large_{LocalOperation::put(local_name("a"), Bytes(200, 'x')),
                                           LocalOperation::put(local_name("k"), bytes_of("keep"))};
  const std::vector<LocalOperation> shrink_{LocalOperation::remove(local_name("a"))};
  const std::vector<LocalOperation> later_{LocalOperation::put(local_name("l"), bytes_of("later"))};

  // Fails the compaction the second commit starts with `fault`, and answers
  // whether that poisoned the store. Either way the group that started it is
  // applied and kept; a store left usable goes on as it was.
  bool compaction_poisons(const Fault& fault, ErrorKind kind, std::string_view message) {
    fs::remove_all(root());
    bool poisoned = false;
    {
      auto store = open_faulty(1);
      EXPECT_EQ(store->commit(group_id("g1"), large_), Result<bool>(true));
      faults_->inject(fault);
      EXPECT_EQ(store->commit(group_id("g2"), shrink_), Result<bool>(true));
      auto failed = store->finish_compaction();
      EXPECT_FALSE(failed.has_value());
      if (!failed) {
        EXPECT_EQ(failed.error().kind(), kind);
        EXPECT_EQ(failed.error().message(), message);
      }
      EXPECT_FALSE(fs::exists(root() / local_codec::kCompactionFileName));
      EXPECT_EQ(store->counters().compactions, 0u);
      faults_->clear();
      poisoned = !store->read(local_name("k")).has_value();
      if (poisoned) {
        expect_poisoned(*store);
      } else {
        EXPECT_EQ(store->read(local_name("k")), Result<Bytes>(bytes_of("keep")));
        EXPECT_FALSE(store->read(local_name("a")).has_value());
        EXPECT_EQ(store->commit(group_id("g2"), shrink_), Result<bool>(false));
        EXPECT_EQ(store->commit(group_id("g3"), later_), Result<bool>(true));
        // A failed copy is not retried at once.
        EXPECT_EQ(store->finish_compaction(), Result<bool>(false));
      }
    }
    auto store = open_store(1);
    EXPECT_EQ(store->read(local_name("k")), Result<Bytes>(bytes_of("keep")));
    EXPECT_FALSE(store->read(local_name("a")).has_value());
    EXPECT_EQ(store->commit(group_id("g2"), shrink_), Result<bool>(false));
    if (!poisoned) {
      EXPECT_EQ(store->read(local_name("l")), Result<Bytes>(bytes_of("later")));
    }
    return poisoned;
  }
};

TEST_F(LocalStoreCompactionFailures, FailuresBeforeTheReplaceDropTheCopyAndKeepTheStore) {
  const std::string compaction(local_codec::kCompactionFileName);
  EXPECT_FALSE(compaction_poisons(
      Fault::on(FaultOp::Write, compaction).with_errno(ENOSPC).skipping(1).torn_after(5),
      ErrorKind::StorageFull, "local storage is full during compaction"));
  EXPECT_FALSE(compaction_poisons(Fault::on(FaultOp::Sync, compaction),
                                  ErrorKind::StorageUnavailable,
                                  "local storage failed during compaction: Input/output error"));
  EXPECT_FALSE(compaction_poisons(Fault::on(FaultOp::ReplaceFile, compaction),
                                  ErrorKind::StorageUnavailable,
                                  "local storage failed during compaction: Input/output error"));
  EXPECT_FALSE(compaction_poisons(Fault::on(FaultOp::Open, compaction).with_errno(EEXIST),
                                  ErrorKind::StorageUnavailable,
                                  "local storage failed during compaction: File exists"));
}

TEST_F(LocalStoreCompactionFailures, FailuresAfterTheReplacePoisonAndKeepTheGroup) {
  EXPECT_TRUE(compaction_poisons(Fault::on(FaultOp::SyncDirectory, "/local"),
                                 ErrorKind::StorageUnavailable,
                                 "local storage failed during compaction: Input/output error"));
  EXPECT_TRUE(compaction_poisons(Fault::on(FaultOp::Open, kContainer).with_errno(EMFILE),
                                 ErrorKind::StorageUnavailable,
                                 "local storage failed during compaction: Too many open files"));
}

TEST_F(LocalStoreCompactionFailures, AnInstallWhoseDirectoryFlushFailsFailsItsCommitAsAFlushWould) {
  // The commit that installs a copy writes its record to the new container
  // and waits for the directory flush that makes the rename durable beside
  // its own: a failed one fails the commit and poisons the store as a
  // failed flush does, and the next open keeps what reached the files.
  {
    auto store = open_faulty(1);
    ASSERT_EQ(store->commit(group_id("g1"), large_), Result<bool>(true));
    ASSERT_EQ(store->commit(group_id("g2"), shrink_), Result<bool>(true));
    faults_->inject(Fault::on(FaultOp::SyncDirectory, "/local"));
    // The next commit installs the copy once it has caught up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!store->compaction_caught_up() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    TDB_ASSERT_ERROR(store->commit(group_id("g3"), later_), ErrorKind::StorageUnavailable,
                     "local storage failed during group commit: Input/output error");
    EXPECT_EQ(faults_->calls(FaultOp::ReplaceFile), 1u);
    faults_->clear();
    expect_poisoned(*store);
  }
  auto store = open_store(1);
  EXPECT_EQ(store->commit(group_id("g2"), shrink_), Result<bool>(false));
  EXPECT_EQ(store->read(local_name("l")), Result<Bytes>(bytes_of("later")));
  EXPECT_EQ(store->commit(group_id("g3"), later_), Result<bool>(false));
  EXPECT_FALSE(store->read(local_name("a")).has_value());
}

}  // namespace
}  // namespace tessoradb::runtime
