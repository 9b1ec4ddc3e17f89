/*
 * Drives the operating system's FileSystem with real files and checks both what the calls return
 * and what a second handle or std::filesystem sees afterwards. Locks and open files are owned by
 * pointers held inside results, so first->reset() drops the handle while the result itself stays.
 * The lock tests set a holder against a second attempt made through another handle, thread or
 * child process. The later tests cover names and directories, then reading and writing at explicit
 * offsets through one or more open files.
 */
#include "runtime/platform/file_system.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/scratch_directory.hpp"
#include "support/storage_test_helpers.hpp"
#include "support/test_support.hpp"

namespace tessoradb::runtime::platform {
namespace {

namespace fs = std::filesystem;
using test::bytes_of;

// GoogleTest builds a new fixture object for every test, so a test starts with its own scratch
// directory and names such as owner.lock can be used again without clashing.
class PlatformFileSystem : public ::testing::Test {
 protected:
  FileSystem& os() { return *os_; }
  std::shared_ptr<FileSystem> os_ = FileSystem::os();
  test::ScratchDirectory scratch_;
};

TEST_F(PlatformFileSystem, ANonWaitingLockIsRefusedWhileAnotherHandleHoldsIt) {
  const Path lock_path = scratch_ / "owner.lock";
  auto first = os().lock(lock_path, LockWait::Fail);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_TRUE(fs::is_regular_file(lock_path));
  // Taking a lock creates the missing anchor file but writes nothing into it.
  EXPECT_EQ(fs::file_size(lock_path), 0u);

  // The same process, another open of the same file: refused, because the
  // lock belongs to the open file description, not to the process.
  auto second = os().lock(lock_path, LockWait::Fail);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().is_lock_held());

  // Opening and closing other descriptors of the file keeps the lock held.
  { auto other = os().open(lock_path, OpenOptions::read_only()); }
  // Classic POSIX record locks would fail here: closing any descriptor of a file drops the locks
  // the process holds on it.
  EXPECT_FALSE(os().lock(lock_path, LockWait::Fail).has_value());

  first->reset();
  // The handle returned here is a temporary, so this lock is given up again at the end of the
  // statement.
  EXPECT_TRUE(os().lock(lock_path, LockWait::Fail).has_value());
  EXPECT_TRUE(fs::exists(lock_path)) << "the lock file stays";
}

TEST_F(PlatformFileSystem, AWaitingLockIsGrantedWhenTheHolderReleasesIt) {
  const Path lock_path = scratch_ / "cell.lock";
  auto holder = os().lock(lock_path, LockWait::Fail);
  ASSERT_TRUE(holder.has_value());
  std::atomic<bool> acquired = false;
  std::thread waiter([&] {
    // Blocks inside the call until the holder lets go. The handle is local to the lambda, so the
    // lock is released again as the thread finishes.
    auto lock = os().lock(lock_path, LockWait::Block);
    EXPECT_TRUE(lock.has_value());
    acquired = true;
  });
  // The pause gives the waiter time to reach the lock. The check after it cannot fail merely
  // because the thread started late, since acquired is then still false.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(acquired.load());
  holder->reset();
  // Joining before the last check matters: the flag is set after the grant, so it is sure to be
  // visible once the thread has ended.
  waiter.join();
  EXPECT_TRUE(acquired.load());
}

TEST_F(PlatformFileSystem, AnotherProcessCannotTakeAHeldLock) {
  const Path lock_path = scratch_ / "owner.lock";
  auto holder = os().lock(lock_path, LockWait::Fail);
  ASSERT_TRUE(holder.has_value());
  // The child reports through its exit status: 0 if the lock was refused as held, 1 if it was
  // granted or failed for another reason.
  EXPECT_EQ(test::exit_status_of_child([&] {
              auto attempt = os().lock(lock_path, LockWait::Fail);
              return !attempt.has_value() && attempt.error().is_lock_held() ? 0 : 1;
            }),
            0);
}

TEST_F(PlatformFileSystem, AForkedChildDroppingItsCopyLeavesTheLockWithTheParent) {
  const Path lock_path = scratch_ / "owner.lock";
  auto holder = os().lock(lock_path, LockWait::Fail);
  ASSERT_TRUE(holder.has_value());
  // The child shares the open file description; tidying up its handles
  // must not release the parent's lock.
  ASSERT_EQ(test::exit_status_of_child([&] {
              // This empties the child's copy of the pointer; the parent's holder still owns its
              // handle. An explicit unlock would act on the shared description and free the lock
              // for both, whereas closing one of several descriptors does not.
              holder->reset();
              return 0;
            }),
            0);
  auto intruder = os().lock(lock_path, LockWait::Fail);
  ASSERT_FALSE(intruder.has_value()) << "the parent's lock was released by its child";
  EXPECT_TRUE(intruder.error().is_lock_held());

  // Now the last handle goes, and the lock becomes free. This shows that the refusal above came
  // from the parent's hold.
  holder->reset();
  EXPECT_TRUE(os().lock(lock_path, LockWait::Fail).has_value());
}

TEST_F(PlatformFileSystem, ALockAnchorMustBeARegularFile) {
  fs::create_directory(scratch_ / "dir.lock");
  // The target is never created, so the link dangles.
  fs::create_symlink(scratch_ / "target", scratch_ / "link.lock");
  for (const char* name : {"dir.lock", "link.lock"}) {
    SCOPED_TRACE(name);
    // Even in blocking mode an unsuitable anchor is an immediate error, not something to wait for.
    auto lock = os().lock(scratch_ / name, LockWait::Block);
    ASSERT_FALSE(lock.has_value());
    EXPECT_EQ(lock.error().kind(), IoError::Kind::InvalidInput);
    EXPECT_EQ(lock.error().message(), "lock anchor is not a regular file");
  }
}

TEST_F(PlatformFileSystem, DirectoriesAreCreatedWithTheirParents) {
  const Path deep = scratch_ / "a" / "b" / "c";
  // The flag tells whether the call created the directory: true the first time, false when it was
  // already there, which is not an error.
  EXPECT_EQ(os().create_directories(deep), IoResult<bool>(true));
  EXPECT_EQ(os().create_directories(deep), IoResult<bool>(false));
  EXPECT_EQ(os().create_directory(deep), IoResult<bool>(false));
  test::write_file_bytes(scratch_ / "file", bytes_of("x"));
  // A plain mkdir answers EEXIST for a name already taken by a file. Here the answer is ENOTDIR,
  // the same as for a path that runs through a file.
  auto blocked = os().create_directories(scratch_ / "file");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().code(), ENOTDIR);
  auto below_file = os().create_directories(scratch_ / "file" / "sub");
  ASSERT_FALSE(below_file.has_value());
  EXPECT_EQ(below_file.error().code(), ENOTDIR);
}

TEST_F(PlatformFileSystem, ErrorsAreClassifiedByMeaning) {
  // A full disk, an exhausted quota and a file grown past its size limit all count as storage
  // full, while a plain I/O error does not.
  EXPECT_TRUE(IoError::system(ENOSPC).is_storage_full());
  EXPECT_TRUE(IoError::system(EDQUOT).is_storage_full());
  EXPECT_TRUE(IoError::system(EFBIG).is_storage_full());
  EXPECT_FALSE(IoError::system(EIO).is_storage_full());
  EXPECT_EQ(IoError::system(ENOENT).message(), "No such file or directory");
  EXPECT_TRUE(IoError::system(ENOENT).is_not_found());
  auto absolute = os().absolute("");
  ASSERT_FALSE(absolute.has_value());
  EXPECT_EQ(absolute.error().message(), "cannot make an empty path absolute");
  // The relative path is joined to the current directory, and x/y need not exist for that.
  EXPECT_EQ(os().absolute("x/y"), IoResult<Path>(fs::current_path() / "x/y"));
}

TEST_F(PlatformFileSystem, ReplaceMovesAFileOverAnother) {
  test::write_file_bytes(scratch_ / "new", bytes_of("new"));
  test::write_file_bytes(scratch_ / "old", bytes_of("old"));
  ASSERT_TRUE(os().replace_file(scratch_ / "new", scratch_ / "old").has_value());
  EXPECT_EQ(test::file_bytes(scratch_ / "old"), bytes_of("new"));
  EXPECT_FALSE(fs::exists(scratch_ / "new"));
  // A rename becomes durable once the directory holding the names is flushed, so directory sync is
  // checked alongside it.
  EXPECT_TRUE(os().sync_directory(scratch_.path()).has_value());
  EXPECT_TRUE(os().sync_directory(scratch_ / "missing").error().is_not_found());
}

TEST_F(PlatformFileSystem, LinkGivesASecondNameButNeverReplacesOne) {
  test::write_file_bytes(scratch_ / "first", bytes_of("first"));
  test::write_file_bytes(scratch_ / "taken", bytes_of("taken"));
  ASSERT_TRUE(os().link_file(scratch_ / "first", scratch_ / "second").has_value());
  EXPECT_EQ(test::file_bytes(scratch_ / "second"), bytes_of("first"));
  EXPECT_TRUE(fs::exists(scratch_ / "first"));

  // Unlike replace_file, linking onto an existing name fails and leaves that file's bytes alone.
  auto refused = os().link_file(scratch_ / "first", scratch_ / "taken");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), EEXIST);
  EXPECT_EQ(test::file_bytes(scratch_ / "taken"), bytes_of("taken"));
  EXPECT_TRUE(os().link_file(scratch_ / "missing", scratch_ / "third").error().is_not_found());
}

TEST_F(PlatformFileSystem, DirectoryChainFlushIgnoresMissingAncestors) {
  // No outcome is inspected: the test passes if the calls return normally for a path whose last
  // three levels are missing, an empty path and one with a trailing slash.
  sync_directory_chain(os(), scratch_ / "does" / "not" / "exist");
  sync_directory_chain(os(), "");
  sync_directory_chain(os(), scratch_.path().string() + "/");
}

TEST_F(PlatformFileSystem, FilesReadAndWriteAtPositions) {
  auto file = os().open(scratch_ / "data", OpenOptions::read_write_create());
  ASSERT_TRUE(file.has_value());
  // Writing at offset 4 of an empty file leaves a gap that reads as zeros, so the size becomes 4 +
  // 4 = 8.
  ASSERT_TRUE((*file)->write_at(4, bytes_of("tail")).has_value());
  EXPECT_EQ((*file)->size(), IoResult<std::uint64_t>(8));
  std::vector<std::uint8_t> buffer(8);
  ASSERT_TRUE((*file)->read_exact(0, buffer).has_value());
  EXPECT_EQ(buffer, test::hex_bytes("00000000 7461696c"));
  // Eight bytes from offset 1 would need the file to reach offset 9, but it ends at 8. A short
  // read counts as an error here.
  EXPECT_EQ((*file)->read_exact(1, buffer).error().message(), "unexpected end of file");
  ASSERT_TRUE((*file)->truncate(2).has_value());
  ASSERT_TRUE((*file)->sync().has_value());
  EXPECT_EQ((*file)->metadata()->type, FileType::Regular);
  ASSERT_TRUE((*file)->close().has_value());
  EXPECT_FALSE((*file)->close().has_value());
  // Exclusive creation refuses an existing file; links are never followed.
  EXPECT_EQ(os().open(scratch_ / "data", OpenOptions::write_new()).error().code(), EEXIST);
  // The link points at an existing regular file, so ELOOP comes from refusing the link itself.
  fs::create_symlink(scratch_ / "data", scratch_ / "alias");
  EXPECT_EQ(os().open(scratch_ / "alias", OpenOptions::read_only()).error().code(), ELOOP);
}

// Room reserved past the end changes nothing a reader or the next open
// sees: the size, the bytes, the end of file. Where the file lives in memory
// the room is taken at once.
TEST_F(PlatformFileSystem, AReservationPastTheEndKeepsTheSizeAndTheBytes) {
  std::vector<Path> places = {scratch_ / "reserved"};
  std::error_code error;
  // This file lies outside the scratch directory, so the process id keeps concurrent runs apart
  // and the loop removes it by hand.
  const Path in_memory = fs::path("/dev/shm") / ("tdb-reserve-" + std::to_string(::getpid()));
  if (fs::is_directory("/dev/shm", error)) places.push_back(in_memory);
  for (const Path& path : places) {
    SCOPED_TRACE(path.string());
    auto file = os().open(path, OpenOptions::read_write_create());
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE((*file)->write_at(0, bytes_of("head")).has_value());
    (*file)->reserve(4, std::uint64_t{1} << 20);
    // Out of range: ignored.
    (*file)->reserve(std::uint64_t{1} << 63, std::uint64_t{1} << 63);
    // Neither reservation moved the end of file. In the second, offset plus length is 2^63 + 2^63,
    // which wraps to 0 in 64 bits.
    EXPECT_EQ((*file)->size(), IoResult<std::uint64_t>(4));
    std::vector<std::uint8_t> buffer(8);
    // Eight bytes are asked for and four arrive: read_at reports a short count where read_exact
    // would fail.
    EXPECT_EQ((*file)->read_at(0, buffer), IoResult<std::size_t>(4));
    ASSERT_TRUE((*file)->write_at(4, bytes_of("tail")).has_value());
    EXPECT_EQ((*file)->size(), IoResult<std::uint64_t>(8));
    ASSERT_TRUE((*file)->read_exact(0, buffer).has_value());
    EXPECT_EQ(buffer, bytes_of("headtail"));
    if ((*file)->held_in_memory()) {
      struct stat status {};
      ASSERT_EQ(::stat(path.c_str(), &status), 0);
      // st_blocks counts units of 512 bytes, so 1 MiB needs at least 2,048 of them, although the
      // file's size is just 8.
      EXPECT_GE(static_cast<std::uint64_t>(status.st_blocks) * 512, std::uint64_t{1} << 20);
    }
    file->reset();
    fs::remove(path, error);
  }
}

TEST_F(PlatformFileSystem, AViewShowsTheFileInPlaceAndFailsWhereAReadWould) {
  std::vector<std::uint8_t> bytes(3 * 4096 + 123);
  // Byte i is (31i + 7) mod 256, giving 7, 38, 69 and so on, so data shifted by a few bytes would
  // not match.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
  auto file = os().open(scratch_ / "viewed", OpenOptions::read_write_create());
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE((*file)->write_at(0, bytes).has_value());
  // An empty range yields no view.
  EXPECT_EQ((*file)->view(5, 0), nullptr);

  // A view may start anywhere, not only at a page.
  auto view = (*file)->view(100, bytes.size() - 100);
  ASSERT_NE(view, nullptr);
  // load takes offsets in the file, while data() starts at the view's first byte: file offset 100
  // is data()[0]. Bytes are loaded before they are touched.
  ASSERT_TRUE(view->load(100, bytes.size() - 100).has_value());
  EXPECT_TRUE(std::equal(bytes.begin() + 100, bytes.end(), view->data()));
  // Released pages come back as they were once loaded again.
  view->release(100, 2 * 4096);
  ASSERT_TRUE(view->load(100, bytes.size() - 100).has_value());
  EXPECT_TRUE(std::equal(bytes.begin() + 100, bytes.end(), view->data()));

  // Another handle shortens the file: what is gone fails to load, with the
  // read's own answer, instead of killing the process when touched.
  auto other = os().open(scratch_ / "viewed", OpenOptions::read_write());
  ASSERT_TRUE(other.has_value());
  // The file now ends at 4,106, so the range starting at 8,192 lies wholly past the end.
  ASSERT_TRUE((*other)->truncate(4096 + 10).has_value());
  std::vector<std::uint8_t> buffer(4096);
  const auto read = (*file)->read_exact(2 * 4096, buffer);
  ASSERT_FALSE(read.has_value());
  const auto loaded = view->load(2 * 4096, 4096);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(), read.error());
  // From 100 up to exactly the new end, 4,006 bytes, still loads. The check below reads the last
  // of them, data()[4005], which is file byte 4,105.
  EXPECT_TRUE(view->load(100, 4096 + 10 - 100).has_value());
  EXPECT_EQ(view->data()[4096 + 9 - 100], bytes[4096 + 9]);
}

TEST_F(PlatformFileSystem, AGatheredWriteWritesThePartsInOrder) {
  // More parts than one system call takes (IOV_MAX is 1,024), empty ones
  // among them, and parts of every size from one byte to 1 MiB.
  std::vector<std::vector<std::uint8_t>> buffers;
  for (std::size_t i = 0; i < 2'500; ++i) {
    // The first matching rule wins. Part 0 is empty, part 1 is 1 MiB and part 2 has 3 bytes; part
    // 1,001 fits both special rules and is empty because 1,001 is a multiple of 7.
    const std::size_t size = i % 7 == 0 ? 0 : i % 500 == 1 ? std::size_t{1} << 20 : i % 13 + 1;
    buffers.emplace_back(size, static_cast<std::uint8_t>(i * 31 + 5));
  }
  struct Case {
    std::string name;
    std::size_t from;
    std::size_t to;
  };
  // Each case takes the half-open range from..to of the buffers, so 0 to 1 is the empty part 0 and
  // 1 to 2 is a single 1 MiB part. The ends differ, which keeps the file names below distinct.
  const std::vector<Case> cases{{"no parts", 0, 0},
                                {"one empty part", 0, 1},
                                {"one part", 1, 2},
                                {"every part", 0, buffers.size()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Path path = scratch_ / ("gathered-" + std::to_string(c.to));
    auto file = os().open(path, OpenOptions::read_write_create());
    ASSERT_TRUE(file.has_value());
    // The gathered write starts behind these three bytes, which shows that it honours its offset
    // and leaves earlier data alone.
    ASSERT_TRUE((*file)->write_at(0, bytes_of("abc")).has_value());
    // The spans borrow from buffers, which is not changed after this point and outlives the write.
    std::vector<std::span<const std::uint8_t>> parts;
    std::vector<std::uint8_t> expected = bytes_of("abc");
    for (std::size_t i = c.from; i < c.to; ++i) {
      parts.emplace_back(buffers[i]);
      expected.insert(expected.end(), buffers[i].begin(), buffers[i].end());
    }
    ASSERT_TRUE((*file)->write_gathered_at(3, parts).has_value());
    std::vector<std::uint8_t> written(expected.size());
    ASSERT_TRUE((*file)->read_exact(0, written).has_value());
    // With no parts, or one empty part, the size stays at 3.
    EXPECT_EQ((*file)->size(), IoResult<std::uint64_t>(expected.size()));
    EXPECT_TRUE(written == expected);
  }
}

TEST_F(PlatformFileSystem, ListsEntriesWithTheirOwnTypes) {
  fs::create_directory(scratch_ / "d");
  test::write_file_bytes(scratch_ / "f", bytes_of(""));
  fs::create_symlink(scratch_ / "d", scratch_ / "l");
  auto entries = os().list_directory(scratch_.path());
  ASSERT_TRUE(entries.has_value());
  std::map<std::string, FileType> types;
  // Keying by name makes the comparison independent of the listing order. An extra entry such as
  // "." would make the maps differ.
  for (const auto& entry : *entries) types[entry.name] = entry.type;
  // The link to a directory is listed as a link, not as what it points to.
  EXPECT_EQ(types,
            (std::map<std::string, FileType>{
                {"d", FileType::Directory}, {"f", FileType::Regular}, {"l", FileType::Symlink}}));
}

}  // namespace
}  // namespace tessoradb::runtime::platform
