/*
 * Exercises the directory bucket through its public calls and checks the files, flushes and
 * counters that result. Each test gets a fresh scratch directory, and tests that need failures or
 * exact timing open the bucket over a fault-injecting file system shared with the fixture. Hooks
 * on that file system run on the thread making the call, where they count operations, hold one
 * flush until another writer reaches a chosen step, or return an errno to make the call fail. The
 * last tests race compare-and-swap on the two cells from threads and forked processes, then merge
 * the rounds won to show that none was won twice or lost.
 */
#include "runtime/storage/filesystem_bucket/filesystem_bucket_storage.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "support/fault_injecting_file_system.hpp"
#include "support/scratch_directory.hpp"
#include "support/storage_test_helpers.hpp"
#include "support/test_support.hpp"

namespace tessoradb::runtime {
namespace {

namespace fs = std::filesystem;
using test::bucket_key;
using test::bucket_prefix;
using test::bytes_of;
using test::Fault;
using test::FaultInjectingFileSystem;
using test::FaultOp;
using test::file_bytes;
using test::write_file_bytes;
using Keys = std::vector<BucketKey>;
using Place = FilesystemBucketStorage::ObjectPlace;

// GoogleTest builds a new fixture for each test, so neither files nor injected faults carry over.
// Tests that open a bucket several times do so on the same root() and therefore see what earlier
// opens left behind.
class DirectoryBucket : public ::testing::Test {
 protected:
  // A path below the scratch directory that the fixture does not create, so a test's first open
  // has to make it.
  fs::path root() const { return scratch_ / "bucket"; }

  std::unique_ptr<FilesystemBucketStorage> open_bucket() {
    auto bucket = FilesystemBucketStorage::open(root());
    EXPECT_TRUE(bucket.has_value()) << bucket.error().debug_string();
    return bucket ? std::move(*bucket) : nullptr;
  }

  // Same directory as open_bucket(), but its calls pass through faults_, so a test can inject
  // faults and read call counts while the bucket is in use.
  std::unique_ptr<FilesystemBucketStorage> open_faulty() {
    auto bucket = FilesystemBucketStorage::open(faults_, root());
    EXPECT_TRUE(bucket.has_value()) << bucket.error().debug_string();
    return bucket ? std::move(*bucket) : nullptr;
  }

  std::vector<std::string> staging_names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root() / "staging")) {
      names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no defined order; sorting lets tests compare the result with a
    // sorted list.
    std::sort(names.begin(), names.end());
    return names;
  }

  test::ScratchDirectory scratch_;
  // Buckets opened with this pointer share one set of faults and counters, so call counts must be
  // taken as differences around the step under test.
  std::shared_ptr<FaultInjectingFileSystem> faults_ = std::make_shared<FaultInjectingFileSystem>();
};

TEST_F(DirectoryBucket, LaysOutObjectsCellsAndLocks) {
  auto bucket = open_bucket();
  for (const char* dir : {"objects", "cells", "locks", "staging"}) {
    EXPECT_TRUE(fs::is_directory(root() / dir)) << dir;
  }
  std::set<std::string> locks;
  for (const auto& entry : fs::directory_iterator(root() / "locks")) {
    EXPECT_EQ(entry.file_size(), 0u);
    locks.insert(entry.path().filename().string());
  }
  // 64 object stripes, numbered 00 to 63, plus one lock each for head and floor make 66. That
  // leaves no room for collector.lock, which appears only once the liveness lock is tried.
  EXPECT_EQ(locks.size(), 66u);
  EXPECT_TRUE(locks.contains("object-00.lock"));
  EXPECT_TRUE(locks.contains("object-07.lock"));
  EXPECT_TRUE(locks.contains("object-63.lock"));
  EXPECT_TRUE(locks.contains("head.lock"));
  EXPECT_TRUE(locks.contains("floor.lock"));

  TDB_ASSERT_OK(bucket->put(bucket_key("ab"), bytes_of("object bytes")));
  // The file name is the key's bytes in hexadecimal: "a" is 61 and "b" is 62, giving 6162.obj.
  EXPECT_EQ(file_bytes(root() / "objects" / "6162.obj"), bytes_of("object bytes"));
  // An expectation of nullopt means the cell must not exist yet, so this swap creates it. The
  // floor cell has no file until its own first swap.
  ASSERT_EQ(bucket->head_swap(std::nullopt, bytes_of("head bytes")), Result<bool>(true));
  EXPECT_EQ(file_bytes(root() / "cells" / "head"), bytes_of("head bytes"));
  EXPECT_FALSE(fs::exists(root() / "cells" / "floor"));
  EXPECT_TRUE(staging_names().empty());
}

// Keys of up to 125 bytes sit directly in the objects directory, and longer ones move their
// leading bytes into a shard directory name. The decoder must accept exactly the names the encoder
// produces; otherwise two files could stand for one key.
TEST_F(DirectoryBucket, NamesEveryKeyInExactlyOnePlace) {
  EXPECT_EQ(FilesystemBucketStorage::encoded_name(bucket_key("ab")), (Place{"", "6162.obj"}));
  const std::string hex125 = [] {
    std::string h;
    for (int i = 0; i < 125; ++i) h += "61";
    return h;
  }();
  const auto k125 = FilesystemBucketStorage::encoded_name(bucket_key(std::string(125, 'a')));
  EXPECT_EQ(k125, (Place{"", hex125 + ".obj"}));
  // 125 bytes give 250 digits, and ".obj" makes 254. One more byte would make 256, over the
  // 255-byte name limit common to file systems, which is why sharding starts at 126.
  EXPECT_EQ(k125.file.size(), 254u);
  const auto k126 = FilesystemBucketStorage::encoded_name(bucket_key(std::string(126, 'a')));
  EXPECT_EQ(k126.shard, "61");
  EXPECT_EQ(k126.file, hex125 + ".obj");
  const auto k160 = FilesystemBucketStorage::encoded_name(bucket_key(std::string(160, 'a')));
  // 160 bytes are 320 digits. The last 250 stay in the file name, so 70 digits, or 35 bytes, go to
  // the shard.
  EXPECT_EQ(k160.shard.size(), 70u);
  EXPECT_EQ(k160.file.size(), 254u);

  for (const std::string& key :
       {std::string("ab"), std::string("chunks/x.y_z-1"), std::string(125, 'b'),
        std::string(126, 'c'), std::string(160, 'd')}) {
    // Round trips on both sides of the 125-byte boundary, and with a slash in the key, which is
    // encoded like any other byte and makes no directory.
    const Place place = FilesystemBucketStorage::encoded_name(bucket_key(key));
    EXPECT_EQ(FilesystemBucketStorage::decoded_name(place.shard, place.file),
              std::optional<BucketKey>(bucket_key(key)))
        << key;
  }
  struct Refused {
    std::string shard;
    std::string file;
  };
  // Each entry differs from a valid name in one respect. The first would decode to "ab", which
  // already belongs at 6162.obj, so accepting it would give that key a second place.
  for (const Refused& r : std::vector<Refused>{
           {"61", "62.obj"},        // a short key inside a shard
           {"", "6162.OBJ"},        // the suffix in upper case
           {"", "6162"},            // no suffix
           {"", "6A62.obj"},        // upper-case hexadecimal
           {"", "616.obj"},         // an odd number of digits
           {"", "2f61.obj"},        // "/a" is not a key
           {"", "2e2e.obj"},        // ".." is not a key
           {"", "ff61.obj"},        // not UTF-8
           {"", ".obj"},            // empty
           {"", "6x62.obj"},        // not hexadecimal
           {"", hex125 + "61.obj"}  // a long key at the top level
       }) {
    EXPECT_EQ(FilesystemBucketStorage::decoded_name(r.shard, r.file), std::nullopt)
        << r.shard << "/" << r.file;
  }
  // Pins the stripe number itself. The stripe selects the lock file, so processes that computed
  // different numbers for one key would not exclude each other.
  EXPECT_EQ(FilesystemBucketStorage::stripe(bucket_key("ab")), 14u);
}

TEST_F(DirectoryBucket, ListIgnoresWhatIsNotAnObject) {
  auto bucket = open_bucket();
  const std::string long_key(126, 'q');
  TDB_ASSERT_OK(bucket->put(bucket_key("ab"), bytes_of("1")));
  TDB_ASSERT_OK(bucket->put(bucket_key(long_key), bytes_of("2")));
  const fs::path objects = root() / "objects";
  // 71 is "q", so the put of the long key has already made this shard; create_directories accepts
  // a directory that exists.
  fs::create_directories(objects / "71");
  // Shard and file together would spell "qab", a short key whose only valid place is 716162.obj at
  // the top level.
  write_file_bytes(objects / "71" / "6162.obj", bytes_of("stray"));
  write_file_bytes(objects / "6162.OBJ", bytes_of("stray"));
  write_file_bytes(objects / "2f61.obj", bytes_of("stray"));
  write_file_bytes(objects / "notes.txt", bytes_of("stray"));
  // The link's name is valid for the key "ac" and its target is a real object, so only the check
  // on the file type keeps it out of the listing.
  fs::create_symlink(objects / "6162.obj", objects / "6163.obj");
  // Followed, this link would show the long object a second time, under a key that starts with "r"
  // (72) instead of "q".
  fs::create_directory_symlink(objects / "71", objects / "72");
  EXPECT_EQ(bucket->list(bucket_prefix("")),
            Result<Keys>(Keys{bucket_key("ab"), bucket_key(long_key)}));
  // A link where an object should be is not read through.
  TDB_ASSERT_ERROR(bucket->get(bucket_key("ac")), ErrorKind::Unavailable,
                   "bucket path is not a regular file: ac");
}

TEST_F(DirectoryBucket, LongKeysGetAShardDirectoryThatOutlivesThem) {
  auto bucket = FilesystemBucketStorage::open(faults_, root());
  ASSERT_TRUE(bucket.has_value());
  const BucketKey key = bucket_key(std::string(126, 'a'));
  // Taken after the open, because opening a bucket flushes the objects directory too.
  const std::size_t flushes_before = faults_->calls(FaultOp::SyncDirectory, "/objects");
  TDB_ASSERT_OK((*bucket)->put(key, bytes_of("long")));
  EXPECT_TRUE(fs::is_directory(root() / "objects" / "61"));
  EXPECT_EQ(faults_->calls(FaultOp::SyncDirectory, "/objects"), flushes_before + 1)
      << "a new shard directory is flushed into the objects directory";
  EXPECT_EQ((*bucket)->get(key), Result<Bytes>(bytes_of("long")));
  TDB_ASSERT_OK((*bucket)->remove(key));
  EXPECT_EQ((*bucket)->exists(key), Result<bool>(false));
  // Removing the shard's only object leaves the directory, so a later key with the same leading
  // byte finds it in place.
  EXPECT_TRUE(fs::is_directory(root() / "objects" / "61"));
}

TEST_F(DirectoryBucket, AShardLeftUndurableByAFailedFlushIsFlushedByTheNextPutIntoIt) {
  auto bucket = FilesystemBucketStorage::open(faults_, root());
  ASSERT_TRUE(bucket.has_value());
  // Opened before the shard exists, so its open cannot have flushed it.
  auto other = FilesystemBucketStorage::open(faults_, root());
  ASSERT_TRUE(other.has_value());
  const BucketKey first = bucket_key(std::string(126, 'a'));
  // The keys differ only in their last byte. The shard is named after the first byte, so both land
  // in shard 61 under different file names.
  const BucketKey second = bucket_key(std::string(125, 'a') + "b");
  ASSERT_EQ(FilesystemBucketStorage::encoded_name(first).shard,
            FilesystemBucketStorage::encoded_name(second).shard);

  // The put that creates the shard fails to make its entry durable.
  faults_->inject(Fault::on(FaultOp::SyncDirectory, "/objects"));
  EXPECT_FALSE((*bucket)->put(first, bytes_of("one")).has_value());
  // The failed put leaves the directory behind, which sets up the hazard: a later put can see the
  // shard although its entry may not survive a crash.
  ASSERT_TRUE(fs::is_directory(root() / "objects" / "61"));

  // The next put finds the shard on disk; it must not report success until
  // the objects directory has been flushed after all.
  faults_->inject(Fault::on(FaultOp::SyncDirectory, "/objects"));
  EXPECT_FALSE((*bucket)->put(second, bytes_of("two")).has_value());
  const std::size_t flushes_before = faults_->calls(FaultOp::SyncDirectory, "/objects");
  TDB_ASSERT_OK((*bucket)->put(second, bytes_of("two")));
  // Exactly one flush is counted here, because the baseline was taken after the failed attempt
  // above.
  EXPECT_EQ(faults_->calls(FaultOp::SyncDirectory, "/objects"), flushes_before + 1);

  // Once flushed, further puts into the shard need no flush of it.
  TDB_ASSERT_OK((*bucket)->put(first, bytes_of("one")));
  EXPECT_EQ(faults_->calls(FaultOp::SyncDirectory, "/objects"), flushes_before + 1);

  // Nor does a second bucket object trust a shard it found: its first put
  // into it flushes once.
  const std::size_t other_before = faults_->calls(FaultOp::SyncDirectory, "/objects");
  TDB_ASSERT_OK((*other)->put(bucket_key(std::string(125, 'a') + "c"), bytes_of("three")));
  EXPECT_EQ(faults_->calls(FaultOp::SyncDirectory, "/objects"), other_before + 1);
}

TEST_F(DirectoryBucket, OpenRemovesOnlyItsOwnTemporaryFiles) {
  { auto bucket = open_bucket(); }
  // Temporary names have the form write-NUMBER-NUMBER.tmp, optionally with 64 lower-case
  // hexadecimal digits before the suffix. The earlier open only creates the staging directory; the
  // one after the files are planted does the cleaning.
  const std::string digest(64, 'a');
  const std::vector<std::string> ours{"write-17-3-" + digest + ".tmp", "write-17-3.tmp",
                                      "write-0-0.tmp"};
  // Near misses that must survive: another prefix, a letter for a number, 63 digits, upper-case
  // digits, an empty number, and a third part that is not a digest.
  const std::vector<std::string> others{"notes.tmp",
                                        "write-x-3.tmp",
                                        "write-17-3-" + digest.substr(1) + ".tmp",
                                        "write-17-3-" + std::string(64, 'A') + ".tmp",
                                        "write--3.tmp",
                                        "write-1-2-3.tmp"};
  for (const auto& name : ours) write_file_bytes(root() / "staging" / name, bytes_of("x"));
  for (const auto& name : others) write_file_bytes(root() / "staging" / name, bytes_of("x"));
  // The name fits the pattern but belongs to a directory, and only regular files are cleaned up.
  fs::create_directory(root() / "staging" / "write-1-2.tmp");
  { auto bucket = open_bucket(); }
  std::vector<std::string> expected = others;
  expected.push_back("write-1-2.tmp");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(staging_names(), expected);
}

TEST_F(DirectoryBucket, OpenRefusesPathsThatAreNotDirectories) {
  write_file_bytes(scratch_ / "file", bytes_of("x"));
  TDB_ASSERT_ERROR(FilesystemBucketStorage::open(scratch_ / "file"), ErrorKind::InvalidArgument,
                   "bucket directory path " + (scratch_ / "file").string() +
                       " is not a directory: Not a directory");
  // Here the obstacle is a parent of the path, and the message still names the full path that was
  // asked for.
  TDB_ASSERT_ERROR(FilesystemBucketStorage::open(scratch_ / "file" / "below"),
                   ErrorKind::InvalidArgument,
                   "bucket directory path " + (scratch_ / "file" / "below").string() +
                       " is not a directory: Not a directory");
  TDB_ASSERT_ERROR(FilesystemBucketStorage::open(""), ErrorKind::Unavailable,
                   "bucket filesystem open failed: cannot make an empty path absolute");

  fs::create_directories(root());
  fs::create_directory(scratch_ / "elsewhere");
  // The link leads to a real directory, yet the open refuses it, since following it would put
  // objects outside the bucket's root.
  fs::create_directory_symlink(scratch_ / "elsewhere", root() / "objects");
  TDB_ASSERT_ERROR(
      FilesystemBucketStorage::open(root()), ErrorKind::Unavailable,
      "bucket internal path is not a real directory: " + (root() / "objects").string());
  // Removes the link and not the directory it points to, so that the next open gets as far as the
  // lock files.
  fs::remove(root() / "objects");

  fs::create_directories(root() / "locks" / "object-05.lock");
  TDB_ASSERT_ERROR(
      FilesystemBucketStorage::open(root()), ErrorKind::Unavailable,
      "bucket filesystem lock initialization failed: lock anchor is not a regular file");
  fs::remove(root() / "locks" / "object-05.lock");

  auto bucket = open_bucket();
  // Put there after the open has succeeded, so the read and the swap have to notice it themselves.
  // The swap must report an error and neither take the cell as absent nor answer false.
  fs::create_directory(root() / "cells" / "head");
  TDB_ASSERT_ERROR(bucket->head_get(), ErrorKind::Unavailable,
                   "bucket path is not a regular file: head");
  TDB_ASSERT_ERROR(bucket->head_swap(std::nullopt, bytes_of("x")), ErrorKind::Unavailable,
                   "bucket path is not a regular file: head");
}

TEST_F(DirectoryBucket, TwoStoresOnOneDirectorySeeEachOther) {
  auto first = open_bucket();
  auto second = open_bucket();
  TDB_ASSERT_OK(first->put(bucket_key("k"), bytes_of("v")));
  EXPECT_EQ(second->get(bucket_key("k")), Result<Bytes>(bytes_of("v")));
  ASSERT_EQ(second->floor_swap(std::nullopt, bytes_of("f")), Result<bool>(true));
  EXPECT_EQ(first->floor_get(), Result<Bytes>(bytes_of("f")));
  // A cell that is already set makes a swap expecting none answer false. Losing the comparison is
  // a normal result and not an error.
  EXPECT_EQ(first->floor_swap(std::nullopt, bytes_of("g")), Result<bool>(false));
  // Repeating a put with the same bytes succeeds, but other bytes under a stored key are a
  // conflict, even when another bucket object stored them.
  TDB_ASSERT_ERROR(second->put(bucket_key("k"), bytes_of("w")), ErrorKind::Conflict,
                   "immutable bucket object disagrees: k");
}

// Tries the lock and tells whether the attempt ended as asked: held=true expects to obtain it,
// held=false expects it to be busy. An obtained lock lives in the local result and is released on
// return, so a probe leaves the lock free. An error answers false for either value, so it cannot
// pass for a busy lock.
bool liveness_lock_is(BucketStorage& bucket, bool held) {
  auto attempt = bucket.try_lock_collector_liveness();
  if (!attempt) return false;
  return held ? std::holds_alternative<std::unique_ptr<CollectorLivenessLock>>(*attempt)
              : std::holds_alternative<LivenessLockBusy>(*attempt);
}

TEST_F(DirectoryBucket, TheLivenessLockExcludesOtherStoresAndDiesWithItsProcess) {
  auto first = open_bucket();
  auto second = open_bucket();
  {
    // The lock is owned by this result and is released when the block ends, which the probe after
    // the block relies on.
    auto held = first->try_lock_collector_liveness();
    ASSERT_TRUE(held.has_value());
    EXPECT_TRUE(liveness_lock_is(*second, /*held=*/false)) << "another store in this process";
  }
  EXPECT_TRUE(liveness_lock_is(*second, /*held=*/true));
  EXPECT_TRUE(fs::is_regular_file(root() / "locks" / "collector.lock"));

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child opens a bucket of its own, so the lock it takes belongs to the child process
    // alone.
    auto bucket = FilesystemBucketStorage::open(root());
    if (!bucket) ::_exit(1);
    auto lock = (*bucket)->try_lock_collector_liveness();
    const bool held = lock && std::holds_alternative<std::unique_ptr<CollectorLivenessLock>>(*lock);
    const char answer = held ? 'y' : 'n';
    // Sent only after the attempt, so the parent's read blocks until the lock has been taken or
    // refused.
    if (::write(ready[1], &answer, 1) != 1) ::_exit(1);
    // Keeps the lock until the process is killed. SIGKILL runs no destructors, so the release seen
    // later comes from the system and not from the lock object.
    for (;;) ::pause();
  }
  char answer = 0;
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  ASSERT_EQ(answer, 'y');
  EXPECT_TRUE(liveness_lock_is(*first, /*held=*/false)) << "held by the child";
  ::kill(child, SIGKILL);
  // kill only sends the signal. Waiting for the child ensures it has ended, and its locks with it,
  // before the next probe.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_TRUE(liveness_lock_is(*first, /*held=*/true)) << "released when the child died";
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST_F(DirectoryBucket, FailedStagedWritesLeaveThePreviousContentAndNoTemporaryFile) {
  auto bucket = open_faulty();
  ASSERT_EQ(bucket->head_swap(std::nullopt, bytes_of("old")), Result<bool>(true));
  // Kept in a variable for the whole test because the expectation passed to head_swap is a span
  // that only views these bytes.
  const Bytes old = bytes_of("old");
  struct Case {
    Fault fault;
    std::string message;
  };
  // One fault for each stage of a swap: a write cut short after one byte, the file flush, the
  // rename, the creation of the temporary file and the lock. A fault with no errno given shows up
  // as an input/output error.
  const std::vector<Case> cases{
      {Fault::on(FaultOp::Write, ".tmp").with_errno(ENOSPC).torn_after(1),
       "bucket filesystem staging write or durability failed: No space left on device"},
      {Fault::on(FaultOp::Sync, ".tmp"),
       "bucket filesystem staging write or durability failed: Input/output error"},
      {Fault::on(FaultOp::ReplaceFile, ".tmp"),
       "bucket filesystem publication failed: Input/output error"},
      {Fault::on(FaultOp::Open, ".tmp").with_errno(EACCES),
       "bucket filesystem staging create failed: Permission denied"},
      {Fault::on(FaultOp::Lock, "head.lock"),
       "bucket filesystem locking failed: Input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    faults_->inject(c.fault);
    TDB_ASSERT_ERROR(bucket->head_swap(std::span<const std::uint8_t>(old), bytes_of("new")),
                     ErrorKind::Unavailable, c.message);
    EXPECT_EQ(bucket->head_get(), Result<Bytes>(old));
    // Failures after the file was created must also remove it; they cannot leave that to the
    // cleanup at the next open.
    EXPECT_TRUE(staging_names().empty());
    // Drops a fault that was not used up, so that it cannot strike in the next case.
    faults_->clear();
  }
  // A temporary name taken by someone else is skipped, not a failure.
  const std::size_t creations = faults_->calls(FaultOp::Open, ".tmp");
  faults_->inject(Fault::on(FaultOp::Open, ".tmp").with_errno(EEXIST));
  EXPECT_EQ(bucket->head_swap(std::span<const std::uint8_t>(old), bytes_of("new")),
            Result<bool>(true));
  // Two creations: the one refused with EEXIST and a second under another name.
  EXPECT_EQ(faults_->calls(FaultOp::Open, ".tmp"), creations + 2);
}

TEST_F(DirectoryBucket, ASwapFailingAtItsDirectoryFlushHasAlreadyReplacedTheCell) {
  // Callers must treat this failure as ambiguous and read the cell again.
  auto bucket = open_faulty();
  // Injected after the open, which flushes the cells directory as well and could use up the fault.
  faults_->inject(Fault::on(FaultOp::SyncDirectory, "/cells"));
  TDB_ASSERT_ERROR(bucket->head_swap(std::nullopt, bytes_of("new")), ErrorKind::Unavailable,
                   "bucket filesystem directory durability failed: Input/output error");
  // The rename comes before the directory flush, so the new bytes are already visible when the
  // flush fails. A caller that took the error to mean "unchanged" would go on with a stale
  // expectation.
  EXPECT_EQ(bucket->head_get(), Result<Bytes>(bytes_of("new")));
  // Only swaps reported as successful are counted, so this one is not, although the cell has
  // changed.
  EXPECT_EQ(bucket->counters().cell_swaps, 0u);
}

TEST_F(DirectoryBucket, ARepeatedPutFlushesBeforeReportingSuccess) {
  auto bucket = open_faulty();
  const BucketKey key = bucket_key("piece");
  // The first put lands its file but fails to flush the directory.
  faults_->inject(Fault::on(FaultOp::SyncDirectory, "/objects"));
  TDB_ASSERT_ERROR(bucket->put(key, bytes_of("bytes")), ErrorKind::Unavailable,
                   "bucket filesystem directory durability failed: Input/output error");
  // The letters of "piece" in hexadecimal: 70 69 65 63 65.
  EXPECT_TRUE(fs::exists(root() / "objects" / "7069656365.obj"));

  // The retry finds identical bytes: it may answer success only once the
  // directory entry is durable.
  faults_->inject(Fault::on(FaultOp::SyncDirectory, "/objects"));
  TDB_ASSERT_ERROR(bucket->put(key, bytes_of("bytes")), ErrorKind::Unavailable,
                   "bucket filesystem directory durability failed: Input/output error");
  EXPECT_EQ(bucket->counters().put_duplicates, 0u);
  const std::size_t flushes = faults_->calls(FaultOp::SyncDirectory, "/objects");
  TDB_ASSERT_OK(bucket->put(key, bytes_of("bytes")));
  EXPECT_EQ(faults_->calls(FaultOp::SyncDirectory, "/objects"), flushes + 1);
  EXPECT_EQ(bucket->counters().put_duplicates, 1u);
  // puts counts attempts, here two failed and one successful, while put_duplicates counts only the
  // repeat that was reported as a success.
  EXPECT_EQ(bucket->counters().puts, 3u);
}

TEST_F(DirectoryBucket, PutsRenamedDuringAFlushShareTheNextOne) {
  // Eight writers put at once into the objects directory, each under its own
  // stripe lock. The first directory flush is held back until every writer
  // has renamed its file: the others must then share the next flush (one per
  // put would make eight), and a failing flush must reach every writer it
  // was to cover, not only the writer that ran it.
  auto bucket = open_faulty();
  for (const bool fail_shared_flush : {false, true}) {
    SCOPED_TRACE(fail_shared_flush);
    Keys keys;
    std::set<unsigned> stripes;
    for (int n = 0; keys.size() < 8; ++n) {
      // to_string turns the flag into 0 or 1, so the second pass uses new keys. Reused keys would
      // be found in place and never renamed, and the hook would wait for renames that do not come.
      BucketKey key =
          bucket_key("object-" + std::to_string(fail_shared_flush) + "-" + std::to_string(n));
      // insert reports whether the stripe is new, so the loop collects eight keys on eight
      // different stripes and no writer waits for another's lock.
      if (stripes.insert(FilesystemBucketStorage::stripe(key)).second) keys.push_back(key);
    }
    std::atomic<int> renamed = 0;
    std::atomic<int> flushes = 0;
    // The hook runs before the real call: nullopt lets the call go ahead and an errno makes it
    // fail. A counted rename is therefore one about to happen, not one completed.
    faults_->before_every_call([&](FaultOp op, const platform::Path& path) -> std::optional<int> {
      if (op == FaultOp::ReplaceFile) ++renamed;
      if (op != FaultOp::SyncDirectory || !path.native().ends_with("/objects")) {
        return std::nullopt;
      }
      if (++flushes == 1) {
        // The deadline turns a bucket that cannot get all eight renames through during a flush
        // into a failed assertion instead of a hang.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (renamed.load() < 8 && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Time for the last renames to finish and join the wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      if (fail_shared_flush) return EIO;
      return std::nullopt;
    });
    // Sized before the threads start. Each writer assigns only its own element, so the vector
    // needs no lock.
    std::vector<Result<void>> results(keys.size());
    std::vector<std::thread> writers;
    for (std::size_t at = 0; at < keys.size(); ++at) {
      writers.emplace_back([&, at] { results[at] = bucket->put(keys[at], bytes_of("bytes")); });
    }
    for (std::thread& writer : writers) writer.join();
    // The hook refers to locals of this pass, so it is removed before they go out of scope.
    faults_->before_every_call({});
    // An upper bound and not an exact count, since thread timing decides which writers a given
    // flush covers.
    EXPECT_LE(flushes.load(), 3);
    std::size_t failed = 0;
    for (const Result<void>& result : results) {
      if (result) continue;
      ++failed;
      EXPECT_EQ(result.error().message(),
                "bucket filesystem directory durability failed: Input/output error");
    }
    // Every flush failing, yet at most three of them: most writers learnt of
    // a failure from a flush they did not run.
    EXPECT_EQ(failed, fail_shared_flush ? keys.size() : 0u);
  }
}

TEST_F(DirectoryBucket, AFlushWaitsForTheRenameOfAWriterAlreadyOnItsWay) {
  // Two writers: the first to flush its file is held there until the other
  // has renamed. The other's directory flush must not start before the held
  // writer has renamed too (one flush for both), nor wait for good when the
  // held writer fails instead.
  for (const bool held_writer_fails : {false, true}) {
    SCOPED_TRACE(held_writer_fails);
    auto bucket = open_faulty();
    const std::string tag = held_writer_fails ? "failing-" : "renaming-";
    // The tag changes with each pass because both use the same directory; old keys would be found
    // in place and skip the rename.
    const Keys keys = {bucket_key(tag + "a"), bucket_key(tag + "b")};
    std::atomic<int> file_flushes = 0;
    std::atomic<int> renamed = 0;
    std::atomic<int> directory_flushes = 0;
    // Installed after the open, whose own flush of the objects directory would otherwise be
    // counted.
    faults_->before_every_call([&](FaultOp op, const platform::Path& path) -> std::optional<int> {
      if (op == FaultOp::ReplaceFile) ++renamed;
      if (op == FaultOp::SyncDirectory && path.native().ends_with("/objects")) {
        ++directory_flushes;
      }
      // The count rises only for file flushes, thanks to the short-circuit, and only the first one
      // passes this line to be held. The other writer's flush goes straight through.
      if (op != FaultOp::Sync || ++file_flushes != 1) return std::nullopt;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      // Waits for the other writer's rename, since the held writer has not reached its own.
      while (renamed.load() < 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // Time for a wrong flush of the other writer to happen.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      // Fails the held file flush itself, so that writer gives up before its rename. The other
      // must stop waiting for it and flush alone.
      if (held_writer_fails) return EIO;
      return std::nullopt;
    });
    std::vector<Result<void>> results(keys.size());
    std::vector<std::thread> writers;
    for (std::size_t at = 0; at < keys.size(); ++at) {
      writers.emplace_back([&, at] { results[at] = bucket->put(keys[at], bytes_of("bytes")); });
    }
    for (std::thread& writer : writers) writer.join();
    faults_->before_every_call({});
    // One flush in both passes: shared by two renames, or run for the only rename there was. Two
    // would mean the first had started without the held writer.
    EXPECT_EQ(directory_flushes.load(), 1);
    std::size_t failed = 0;
    for (const Result<void>& result : results) {
      if (result) continue;
      ++failed;
      EXPECT_EQ(result.error().message(),
                "bucket filesystem staging write or durability failed: Input/output error");
    }
    // Only the held writer may fail, and with the error of its own file flush; the other put is
    // unaffected.
    EXPECT_EQ(failed, held_writer_fails ? 1u : 0u);
  }
}

TEST_F(DirectoryBucket, AStripesNextWriterDoesNotWaitForTheLastOnesDirectoryFlush) {
  // The first put's directory flush is held until the second writer of its
  // stripe has gone past the lock: it renames another key's file, or finds
  // the same key's file in place. Either must then have a flush of its own
  // that starts after that, before it reports success.
  struct Case {
    const char* name;
    bool same_key;
  };
  for (const Case& c : {Case{"stripe-mate", false}, Case{"same-key", true}}) {
    SCOPED_TRACE(c.name);
    auto bucket = open_faulty();
    const BucketKey first = bucket_key(std::string("first-") + c.name);
    BucketKey second = first;
    // Starts with second equal to first and tries numbered keys until one falls on the same
    // stripe. In the same-key case the loop does not run and both puts use one key.
    for (int n = 0; !c.same_key && second == first; ++n) {
      BucketKey candidate = bucket_key("stripe-mate-" + std::to_string(n));
      if (FilesystemBucketStorage::stripe(candidate) == FilesystemBucketStorage::stripe(first)) {
        second = candidate;
      }
    }
    const std::string first_file = FilesystemBucketStorage::encoded_name(first).file;
    std::atomic<int> renamed = 0;
    std::atomic<int> lookups_of_first = 0;
    std::atomic<int> flushes = 0;
    std::atomic<bool> flush_held = false;
    std::atomic<bool> waited_in_vain = false;
    faults_->before_every_call([&](FaultOp op, const platform::Path& path) -> std::optional<int> {
      if (op == FaultOp::ReplaceFile) ++renamed;
      // Looking at the file of the first key is the sign that a put has taken the stripe lock and
      // is checking for an existing object.
      if (op == FaultOp::Metadata && path.native().ends_with(first_file)) ++lookups_of_first;
      if (op != FaultOp::SyncDirectory || !path.native().ends_with("/objects")) {
        return std::nullopt;
      }
      if (++flushes > 1) return std::nullopt;
      flush_held = true;
      // A put of the same key renames nothing, so its progress shows as a second lookup, the first
      // being the first put's own. A different key shows as a second rename.
      const auto passed = [&] { return c.same_key ? lookups_of_first >= 2 : renamed >= 2; };
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!passed() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // If the lock were held through the directory flush, the second writer could not pass while
      // this hook waits. The wait would time out and set the flag.
      waited_in_vain = !passed();
      return std::nullopt;
    });
    Result<void> first_put;
    std::thread first_writer([&] { first_put = bucket->put(first, bytes_of("bytes")); });
    const auto held_by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The second put may start only once the first is inside its flush; otherwise the two could
    // swap roles.
    while (!flush_held && std::chrono::steady_clock::now() < held_by) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Result<void> second_put = bucket->put(second, bytes_of("bytes"));
    first_writer.join();
    faults_->before_every_call({});
    TDB_ASSERT_OK(first_put);
    TDB_ASSERT_OK(second_put);
    EXPECT_FALSE(waited_in_vain.load());
    // The first flush began before the second writer's rename or lookup, so it proves nothing for
    // that put, which needs a second flush.
    EXPECT_EQ(flushes.load(), 2);
    EXPECT_EQ(bucket->counters().put_duplicates, c.same_key ? 1u : 0u);
  }
}

TEST_F(DirectoryBucket, AVerifiedPutChecksBetweenTheStagedFlushAndTheMoveIntoPlace) {
  // The check runs while the bytes are staged and flushed, never seen under
  // the key: a refusal leaves nothing stored and no temporary file, and wins
  // over whatever the put itself found.
  struct Case {
    const char* name;
    std::optional<std::string> stored_before;
    bool passes;
    bool stored_after;
  };
  // With other bytes already stored, the put alone would end in a conflict. The refused check must
  // still be the error that is reported.
  const std::vector<Case> cases = {
      {"new object, check passes", std::nullopt, true, true},
      {"new object, check refuses", std::nullopt, false, false},
      {"identical bytes stored, check refuses", "bytes", false, true},
      {"other bytes stored, check refuses", "other", false, true},
      {"identical bytes stored, check passes", "bytes", true, true},
  };
  auto bucket = open_faulty();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BucketKey key = bucket_key("verified-" + std::to_string(n++));
    // Done before the hook is installed, so the steps of this preparatory put are not recorded.
    if (c.stored_before) TDB_ASSERT_OK(bucket->put(key, bytes_of(*c.stored_before)));
    std::vector<std::string> steps;
    faults_->before_every_call([&](FaultOp op, const platform::Path&) -> std::optional<int> {
      if (op == FaultOp::Sync) steps.emplace_back("staged flush");
      if (op == FaultOp::ReplaceFile) steps.emplace_back("move into place");
      return std::nullopt;
    });
    auto put = bucket->put_verified(key, bytes_of("bytes"), [&]() -> Result<void> {
      steps.emplace_back("check");
      if (!c.passes) return fail(ErrorKind::Integrity, "bytes disagree with their name");
      return {};
    });
    faults_->before_every_call({});
    if (c.passes) {
      TDB_ASSERT_OK(put);
    } else {
      TDB_ASSERT_ERROR(put, ErrorKind::Integrity, "bytes disagree with their name");
    }
    using Steps = std::vector<std::string>;
    // The check always runs. A new object is flushed in staging before it and moved into place
    // only if it passes; for a stored key nothing is staged. The first case thus gives staged
    // flush, check, move into place, and the third gives the check alone.
    Steps expected = {"check"};
    if (!c.stored_before) expected.insert(expected.begin(), "staged flush");
    if (!c.stored_before && c.passes) expected.emplace_back("move into place");
    EXPECT_EQ(steps, expected);
    EXPECT_EQ(bucket->exists(key).value(), c.stored_after);
    EXPECT_TRUE(staging_names().empty());
  }
}

TEST_F(DirectoryBucket, DeletesFlushTheirDirectoryAndReportFailures) {
  auto bucket = open_faulty();
  TDB_ASSERT_OK(bucket->put(bucket_key("k"), bytes_of("v")));
  // 6b is "k". This fault stops the removal itself, so the object is still there for the next
  // attempt.
  faults_->inject(Fault::on(FaultOp::RemoveFile, "6b.obj").with_errno(EACCES));
  TDB_ASSERT_ERROR(bucket->remove(bucket_key("k")), ErrorKind::Unavailable,
                   "bucket filesystem delete failed: Permission denied");
  faults_->inject(Fault::on(FaultOp::SyncDirectory, "/objects"));
  TDB_ASSERT_ERROR(bucket->remove(bucket_key("k")), ErrorKind::Unavailable,
                   "bucket filesystem delete durability failed: Input/output error");
  // Neither failed call counts, though the second had removed the file before its flush failed.
  EXPECT_EQ(bucket->counters().deletes, 0u);
  // Nothing left to remove, and a long key's missing shard: both succeed.
  TDB_ASSERT_OK(bucket->remove(bucket_key("k")));
  // 130 bytes put the first five into a shard name, and that directory was never created.
  TDB_ASSERT_OK(bucket->remove(bucket_key(std::string(130, 'z'))));
  EXPECT_EQ(bucket->counters().deletes, 2u);
}

TEST_F(DirectoryBucket, AnOpenThatCreatedDirectoriesFailsWhenTheyCannotBeMadeDurable) {
  // Making the inner directories changes the root, so the root has to be flushed, and a failure
  // there must fail the open.
  faults_->inject(Fault::on(FaultOp::SyncDirectory, "/bucket"));
  TDB_ASSERT_ERROR(FilesystemBucketStorage::open(faults_, root()), ErrorKind::Unavailable,
                   "bucket filesystem directory durability failed: Input/output error");
  faults_->clear();
  fs::remove_all(root());
  fs::create_directories(root() / "objects");
  // Aimed at the root's parent. Its flush matters only when the root's own entry is new, which is
  // not so here.
  faults_->inject(Fault::on(FaultOp::SyncDirectory, scratch_.path().filename().string()));
  // The root exists; only its inner directories are new.
  auto bucket = FilesystemBucketStorage::open(faults_, root());
  TDB_ASSERT_OK(bucket);
  faults_->clear();

  fs::remove_all(root());
  // The same fault as before, but the root is now missing. Its new entry in the parent has to be
  // durable, so the open must fail.
  faults_->inject(Fault::on(FaultOp::SyncDirectory, scratch_.path().filename().string()));
  TDB_ASSERT_ERROR(FilesystemBucketStorage::open(faults_, root()), ErrorKind::Unavailable,
                   "bucket filesystem directory durability failed: Input/output error");
  faults_->clear();

  // Nothing new: flushing the ancestors stays best effort.
  faults_->inject(Fault::on(FaultOp::SyncDirectory, scratch_.path().filename().string()).always());
  TDB_ASSERT_OK(FilesystemBucketStorage::open(faults_, root()));
  faults_->clear();

  // But what the bucket shows must be durable before anyone relies on it.
  for (const char* inner : {"/objects", "/cells"}) {
    SCOPED_TRACE(inner);
    faults_->inject(Fault::on(FaultOp::SyncDirectory, inner));
    // A put or swap whose flush failed leaves an entry that is visible but perhaps not durable.
    // The open flushes both directories, so later readers do not build on an entry a crash could
    // undo.
    TDB_ASSERT_ERROR(FilesystemBucketStorage::open(faults_, root()), ErrorKind::Unavailable,
                     "bucket filesystem recovery durability failed: Input/output error");
    faults_->clear();
  }
}

// One contender: reads the cell and tries to swap it from what it read to the
// next round, until the cell reaches `rounds`. Answers the rounds it won.
std::vector<int> contend(BucketStorage& bucket, BucketCell cell, int rounds,
                         const std::string& who) {
  std::vector<int> won;
  for (;;) {
    auto current = cell == BucketCell::Head ? bucket.head_get() : bucket.floor_get();
    int round = 0;
    if (current) {
      // The cell holds text such as "7:p/0", and stoi stops at the colon, giving 7. A missing cell
      // counts as round 0.
      round = std::stoi(test::text_of(*current));
    } else if (current.error().kind() != ErrorKind::Missing) {
      // No expected list contains -1, so an unexpected error fails the final comparison even
      // though no assertion is made on this thread.
      return {-1};
    }
    if (round >= rounds) return won;
    // The contender's name makes the bytes unique. Two contenders writing the same round would
    // otherwise store equal bytes, and a stale expectation could match.
    const Bytes next = bytes_of(std::to_string(round + 1) + ":" + who);
    // Stays empty when the cell is missing, so round 1 goes to whoever creates it. Otherwise it
    // views the bytes in current, which live until the swap has returned.
    CellExpectation expected;
    if (current) expected = std::span<const std::uint8_t>(*current);
    auto swapped = cell == BucketCell::Head ? bucket.head_swap(expected, next)
                                            : bucket.floor_swap(expected, next);
    if (!swapped) return {-1};
    // A false answer means another contender moved the cell first; the loop reads it again and
    // tries the following round.
    if (*swapped) won.push_back(round + 1);
  }
}

// Runs contenders on both cells from several threads, each with its own
// bucket object over `root`, and answers every round won.
std::vector<int> contend_from_threads(const fs::path& root, int threads, int rounds,
                                      const std::string& who) {
  // One slot for each thread, allocated before the threads start, so they store results without a
  // lock.
  std::vector<std::vector<int>> results(static_cast<std::size_t>(threads));
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      auto bucket = FilesystemBucketStorage::open(root);
      if (!bucket) {
        results[t] = {-1};
        return;
      }
      // Even threads take head and odd threads floor, so six threads put three contenders on each
      // cell.
      const BucketCell cell = t % 2 == 0 ? BucketCell::Head : BucketCell::Floor;
      results[t] = contend(**bucket, cell, rounds, who + "/" + std::to_string(t));
      // Floor rounds are told apart from head rounds by their sign.
      if (cell == BucketCell::Floor) {
        // Floor round 1 becomes -1001 and round 60 becomes -1060. The error marker -1 becomes
        // -999, which still lies outside the expected values.
        for (int& round : results[t]) round = -round - 1000;
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  std::vector<int> all;
  for (const auto& result : results) all.insert(all.end(), result.begin(), result.end());
  return all;
}

// Compares the merged wins with the full set for both cells. For two rounds the sorted list is
// -1002, -1001, 1, 2. A round won twice, a round nobody reported and an error marker each make the
// lists differ.
void expect_each_round_won_once(std::vector<int> wins, int rounds) {
  std::sort(wins.begin(), wins.end());
  std::vector<int> expected;
  // Counts down because higher floor rounds are more negative and sort first.
  for (int r = rounds; r >= 1; --r) expected.push_back(-r - 1000);
  for (int r = 1; r <= rounds; ++r) expected.push_back(r);
  EXPECT_EQ(wins, expected);
}

TEST_F(DirectoryBucket, CompareAndSwapIsAtomicAcrossBucketObjectsAndThreads) {
  { auto bucket = open_bucket(); }
  constexpr int kRounds = 60;
  // The 60 rounds are shared by the contenders of a cell, so 120 wins are expected in all, however
  // many threads there are.
  expect_each_round_won_once(contend_from_threads(root(), 6, kRounds, "p"), kRounds);
}

TEST_F(DirectoryBucket, CompareAndSwapIsAtomicAcrossProcesses) {
  { auto bucket = open_bucket(); }
  constexpr int kRounds = 60;
  constexpr int kChildren = 2;
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    // All children are forked before the parent starts its own threads, because fork copies only
    // the calling thread and would carry over any lock another thread held.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const std::vector<int> wins =
          contend_from_threads(root(), 4, kRounds, "child" + std::to_string(c));
      // Memory is not shared after the fork, so each child hands its wins to the parent in a file
      // of its own.
      std::ofstream out(scratch_ / ("wins-" + std::to_string(c)));
      for (int round : wins) out << round << "\n";
      // _exit runs no destructors, so the stream must be closed here to write out its buffer. The
      // exit status then tells whether that worked.
      out.close();
      ::_exit(out ? 0 : 1);
    }
    children.push_back(child);
  }
  std::vector<int> wins = contend_from_threads(root(), 4, kRounds, "parent");
  for (int c = 0; c < kChildren; ++c) {
    int status = 0;
    // The file is read only after the child has exited successfully, when it is known to be
    // complete.
    ASSERT_EQ(::waitpid(children[c], &status, 0), children[c]);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::ifstream in(scratch_ / ("wins-" + std::to_string(c)));
    for (int round; in >> round;) wins.push_back(round);
  }
  // Three processes with four threads each put six contenders on each cell. Only the merged list
  // can show a round won in two processes, since each process sees just its own wins.
  expect_each_round_won_once(wins, kRounds);
}

}  // namespace
}  // namespace tessoradb::runtime
