// Re-encryption through C between directory remotes, the source published
// through the SDK: what the report says, what the target then holds, what
// is refused before the buckets are touched, and two rotations in opposite
// directions at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "app/abi/abi_test_support.hpp"
#include "app/sdk/database.hpp"
#include "app/sdk/remote.hpp"
#include "support/scratch_directory.hpp"
#include "tessoradb/tessoradb.h"

namespace tessoradb::app::abi_test {
namespace {

namespace fs = std::filesystem;

using Key = std::array<std::uint8_t, 32>;

// Repeats one byte over all 32 places, so a test names a key by a single number and different
// bytes give different keys: filled(0x5A) and filled(0xC3) differ in every byte.
Key filled(std::uint8_t byte) {
  Key key;
  key.fill(byte);
  return key;
}

bool all_zero(const std::uint8_t* bytes, std::size_t size) {
  return std::all_of(bytes, bytes + size, [](std::uint8_t b) { return b == 0; });
}

// Every path below `directory` with its size: what a refused call must not
// change.
std::vector<std::pair<std::string, std::uintmax_t>> contents(const fs::path& directory) {
  std::vector<std::pair<std::string, std::uintmax_t>> found;
  for (const auto& item : fs::recursive_directory_iterator(directory)) {
    // A directory is listed with size 0, since a file size is asked for only where the item is a
    // regular file. An empty directory that appears or goes away still changes the list.
    found.emplace_back(item.path().string(), item.is_regular_file() ? item.file_size() : 0);
  }
  // The iterator promises no order, so two listings of the same tree compare equal only once they
  // are sorted.
  std::sort(found.begin(), found.end());
  return found;
}

// Tells whether a report is as a refusal must leave it: its own size in the first four bytes and
// zero in the rest. With the 152-byte report, that is 148 zero bytes after the size field.
bool is_initial(const TessoraDbKeyRotationReportV1& report) {
  return report.size == sizeof report &&
         all_zero(reinterpret_cast<const std::uint8_t*>(&report) + 4, sizeof report - 4);
}

// Starts from the library's initializer, which fills in the size, and adds only the new key. A
// test that also sets source_key or revision must set the matching flag, because those bytes
// without their flag are refused.
TessoraDbReencryptOptionsV1 options_with(const Key& new_key) {
  TessoraDbReencryptOptionsV1 options;
  tessoradb_reencrypt_options_init_v1(&options);
  std::memcpy(options.new_key, new_key.data(), sizeof options.new_key);
  return options;
}

// Gives each test three directory remotes: "a" holds a published table with the value 41, while
// "b" and "c" start as empty directories for rotations to write to. The tests pass the raw handles
// to the C function and read the results back through the SDK.
class ReencryptExports : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"a", "b", "c"}) fs::create_directories(dir_ / name);
    ASSERT_NO_FATAL_FAILURE(publish_through_sdk(dir_ / "a", dir_ / "writer",
                                                {"CREATE TABLE t(v)", "INSERT INTO t VALUES (41)"},
                                                published_));

    a_ = directory_remote(dir_ / "a");
    b_ = directory_remote(dir_ / "b");
    c_ = directory_remote(dir_ / "c");
  }

  // Google Test runs this even after a fatal failure in SetUp or in the test, so it must cope with
  // handles that were never opened. The results go unchecked because a test may have closed a
  // remote already.
  void TearDown() override {
    for (std::uint64_t remote : {a_, b_, c_}) {
      // Zero marks a handle that was never obtained, or one that a test released itself and then
      // cleared.
      if (remote == 0) continue;
      TessoraDbErrorV1 error;
      tessoradb_error_init_v1(&error);
      tessoradb_remote_close_v1(remote, &error);
      tessoradb_remote_release_v1(remote, &error);
      tessoradb_error_release_v1(&error);
    }
  }

  // 0 and the report, or 1 and the error.
  int reencrypt(std::uint64_t source, std::uint64_t target,
                const TessoraDbReencryptOptionsV1* options, TessoraDbKeyRotationReportV1& report,
                ReportedError* reported = nullptr) {
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    const int rc =
        tessoradb_admin_reencrypt_v1(source, target, options, &report, sizeof report, &error);
    // The error record is taken on success as well as on failure, so it is emptied on every path,
    // and a caller may pass no `reported` at all.
    ReportedError taken = take_reported(error);
    if (reported != nullptr) *reported = taken;
    return rc;
  }

  // The single value of `sql` on a database opened over `bucket` with `key`.
  std::int64_t read_back(const char* bucket, const Key& key, const char* local) {
    // Reads through the SDK rather than the C functions, so the target's content is checked apart
    // from the report. Every failure gives -1, which cannot be mistaken for the expected 41.
    auto remote = Remote::from_directory((dir_ / bucket).string());
    EXPECT_TRUE(remote);
    if (!remote) return -1;
    OpenOptions options;
    options.encryption_key = key;
    // Each call needs a `local` directory of its own name, such as "reader-b", so that the value
    // comes from the bucket and not from an earlier reader's local state.
    auto database = Database::open_with_remote_and_options(dir_ / local, *remote, options);
    EXPECT_TRUE(database) << database.error().message;
    if (!database) return -1;
    auto synced = (*database)->sync();
    EXPECT_TRUE(synced) << synced.error().message;
    auto rows = (*database)->query("SELECT v FROM t");
    EXPECT_TRUE(rows) << rows.error().message;
    std::int64_t value = -1;
    // The value counts only if there is exactly one row and its first column is an integer;
    // otherwise -1 stays and the caller's comparison fails.
    if (rows && rows->size() == 1 && (*rows)[0].value(0)->as_integer()) {
      value = *(*rows)[0].value(0)->as_integer();
    }
    EXPECT_TRUE((*database)->close());
    return value;
  }

  test::ScratchDirectory dir_;
  // Holds the revision that "a" was published at, not a key; the type fits because both are 32
  // bytes.
  Key published_{};
  std::uint64_t a_ = 0;
  std::uint64_t b_ = 0;
  std::uint64_t c_ = 0;
};

// Follows one table along a chain: from the unsealed "a" into "b", the same rotation once more,
// then from "b" into "c" under another key. Each report is compared with the one before it, so the
// order of the calls matters.
TEST_F(ReencryptExports, RotatesIntoTheTargetReportsItAndRepeatsWithoutPublishing) {
  const Key first_key = filled(0x5A);
  const TessoraDbReencryptOptionsV1 options = options_with(first_key);
  TessoraDbKeyRotationReportV1 first;
  ReportedError reported;
  ASSERT_EQ(reencrypt(a_, b_, &options, first, &reported), 0) << reported.message;
  EXPECT_EQ(first.size, 152u);
  EXPECT_EQ(first.published, 1u);
  EXPECT_EQ(first.reserved, 0u);
  // The source was never sealed.
  EXPECT_EQ(first.source_key_identity_present, 0u);
  EXPECT_TRUE(all_zero(first.source_key_identity, 32));
  EXPECT_EQ(std::memcmp(first.source_revision, published_.data(), 32), 0);
  EXPECT_FALSE(all_zero(first.target_revision, 32));
  // The target gets a revision of its own, so the source's revision cannot be used to name the
  // copy.
  EXPECT_NE(std::memcmp(first.target_revision, published_.data(), 32), 0);
  EXPECT_FALSE(all_zero(first.target_key_identity, 32));
  EXPECT_GT(first.piece_count, 0u);

  // Again, naming the revision this time: the target already holds it.
  TessoraDbReencryptOptionsV1 named = options;
  // The flag and the bytes go together; revision bytes without this flag are refused.
  named.flags = TESSORADB_REENCRYPT_REVISION_V1;
  std::memcpy(named.revision, published_.data(), 32);
  TessoraDbKeyRotationReportV1 again;
  ASSERT_EQ(reencrypt(a_, b_, &named, again, &reported), 0) << reported.message;
  // A repeat is a success that publishes nothing, which the caller can tell only from this field,
  // as the return code is 0 both times.
  EXPECT_EQ(again.published, 0u);
  // The 128 bytes are four fields of 32 that lie next to each other: the two revisions and the two
  // key identities. Moving or adding a field among them in the header would break this comparison.
  EXPECT_EQ(std::memcmp(&again.source_revision, &first.source_revision, 128), 0)
      << "revisions and key identities differ from the first rotation";
  EXPECT_EQ(again.piece_count, first.piece_count);

  // The target's copy opens with the new key; rotating it on into a third
  // remote needs that key to read it, and reports it as the source's.
  EXPECT_EQ(read_back("b", first_key, "reader-b"), 41);
  TessoraDbReencryptOptionsV1 onward = options_with(filled(0xC3));
  onward.flags = TESSORADB_REENCRYPT_SOURCE_KEY_V1;
  std::memcpy(onward.source_key, first_key.data(), 32);
  TessoraDbKeyRotationReportV1 third;
  ASSERT_EQ(reencrypt(b_, c_, &onward, third, &reported), 0) << reported.message;
  EXPECT_EQ(third.published, 1u);
  EXPECT_EQ(third.source_key_identity_present, 1u);
  // The key identity links the two steps: what the first rotation reported for its target must
  // come back as the source's identity here, since both stand for the key filled with 0x5A.
  EXPECT_EQ(std::memcmp(third.source_key_identity, first.target_key_identity, 32), 0);
  EXPECT_EQ(std::memcmp(third.source_revision, first.target_revision, 32), 0);
  EXPECT_NE(std::memcmp(third.target_key_identity, first.target_key_identity, 32), 0);
  EXPECT_EQ(read_back("c", filled(0xC3), "reader-c"), 41);

  // Both remotes stay open and usable.
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  TessoraDbRemoteStatusV1 status;
  for (std::uint64_t remote : {a_, b_, c_}) {
    ASSERT_EQ(tessoradb_remote_status_v1(remote, &status, sizeof status, &error), 0);
    EXPECT_EQ(status.closed, 0u);
  }
}

// Sends one bad call after another at the same remotes and checks three things each time: the
// exact message, a report reset to its initial state, and, at the end, buckets with the same paths
// and sizes as before.
TEST_F(ReencryptExports, RefusalsLeaveTheReportEmptyAndTheTargetUntouched) {
  const auto b_before = contents(dir_ / "b");
  const auto c_before = contents(dir_ / "c");
  const TessoraDbReencryptOptionsV1 good = options_with(filled(0x11));
  TessoraDbReencryptOptionsV1 short_size = good;
  short_size.size = 103;
  TessoraDbReencryptOptionsV1 unknown_flag = good;
  unknown_flag.flags = 4;
  TessoraDbReencryptOptionsV1 stray_source_key = good;
  // Only the last of the 32 bytes is set, so a check that stopped early would miss it.
  stray_source_key.source_key[31] = 1;
  TessoraDbReencryptOptionsV1 stray_revision = good;
  // The source-key flag is set here to show that it does not excuse the revision bytes, which need
  // a flag of their own.
  stray_revision.flags = TESSORADB_REENCRYPT_SOURCE_KEY_V1;
  stray_revision.revision[0] = 1;
  constexpr std::uint64_t kUnregistered = 0xFFFF'0000'0000ull;

  struct Case {
    const char* what;
    std::uint64_t source;
    std::uint64_t target;
    const TessoraDbReencryptOptionsV1* options;
    const char* message;
  };
  const std::vector<Case> cases{
      {"equal handles", a_, a_, &good, "source and target Remote handles must be distinct"},
      // Compared as numbers, before any lookup or options.
      {"both zero", 0, 0, nullptr, "source and target Remote handles must be distinct"},
      {"both unregistered", kUnregistered, kUnregistered, &good,
       "source and target Remote handles must be distinct"},
      {"null options", a_, b_, nullptr, "reencryption options are null"},
      {"options size", a_, b_, &short_size, "reencryption options has the wrong structure size"},
      {"zero source", 0, b_, &good, "remote handle must be nonzero"},
      {"unregistered target", a_, kUnregistered, &good, "remote handle is invalid or released"},
      {"unknown flag", a_, b_, &unknown_flag, "reencryption options contain unknown flags"},
      {"source key without its flag", a_, b_, &stray_source_key,
       "source-key bytes require the source-key flag"},
      {"revision without its flag", a_, b_, &stray_revision,
       "revision bytes require the revision flag"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TessoraDbKeyRotationReportV1 report;
    // Filled with 0xEE first, so the report can pass as initial only if the refused call really
    // wrote to it.
    std::memset(&report, 0xEE, sizeof report);
    ReportedError reported;
    EXPECT_EQ(reencrypt(c.source, c.target, c.options, report, &reported), 1);
    EXPECT_EQ(reported.message, c.message);
    EXPECT_EQ(reported.code, "invalid_argument");
    EXPECT_EQ(reported.error_class, 1u);
    EXPECT_TRUE(is_initial(report));
  }

  // The report output itself.
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  TessoraDbKeyRotationReportV1 report;
  // Called directly because the helper takes the report by reference and so cannot pass null.
  EXPECT_EQ(tessoradb_admin_reencrypt_v1(a_, b_, &good, nullptr, sizeof report, &error), 1);
  EXPECT_EQ(take_reported(error).message, "key-rotation report output is null");
  std::memset(&report, 0xEE, sizeof report);
  // One byte less than the 152 of the real structure. A wrong size is refused before anything is
  // written, so the 0xEE pattern must survive in the size field, unlike in the refusals above,
  // which reset the report.
  EXPECT_EQ(tessoradb_admin_reencrypt_v1(a_, b_, &good, &report, 151, &error), 1);
  EXPECT_EQ(take_reported(error).message, "key-rotation report output has the wrong structure size");
  EXPECT_EQ(report.size, 0xEEEEEEEEu);

  // A failure of the rotation itself comes back as the SDK gives it.
  ReportedError reported;
  // Nothing was ever published to "c", so the arguments pass and the rotation itself fails. The
  // report still holds 0xEE from the call before, which shows that this kind of failure resets it
  // too.
  EXPECT_EQ(reencrypt(c_, b_, &good, report, &reported), 1);
  EXPECT_EQ(reported.message, "key rotation requires a published source");
  EXPECT_TRUE(is_initial(report));

  EXPECT_EQ(contents(dir_ / "b"), b_before);
  EXPECT_EQ(contents(dir_ / "c"), c_before);
}

// Checks which remote an error names as the handles go from open to closed to released. A closed
// remote is still found and is named as source or target; a released one gets the same general
// message in either role.
TEST_F(ReencryptExports, ClosedAndReleasedRemotesAreNamedByTheirRole) {
  const TessoraDbReencryptOptionsV1 good = options_with(filled(0x22));
  const auto c_before = contents(dir_ / "c");
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  ASSERT_EQ(tessoradb_remote_close_v1(b_, &error), 0);

  TessoraDbKeyRotationReportV1 report;
  ReportedError reported;
  EXPECT_EQ(reencrypt(a_, b_, &good, report, &reported), 1);
  EXPECT_EQ(reported.message, "target remote is closed");
  EXPECT_EQ(reported.code, "remote_closed");
  EXPECT_EQ(reported.hint, "Open a new Remote and retry.");
  EXPECT_EQ(reported.error_class, 1u);
  EXPECT_TRUE(is_initial(report));

  // Source before target, whichever handle is lower.
  ASSERT_EQ(tessoradb_remote_close_v1(a_, &error), 0);
  // With both remotes closed, the call is made both ways round. One of the two has the higher
  // handle as its source, so naming the source each time shows that the handle order does not
  // decide the message.
  EXPECT_EQ(reencrypt(b_, a_, &good, report, &reported), 1);
  EXPECT_EQ(reported.message, "source remote is closed");
  EXPECT_EQ(reencrypt(a_, b_, &good, report, &reported), 1);
  EXPECT_EQ(reported.message, "source remote is closed");

  // A released handle is gone from the registry.
  ASSERT_EQ(tessoradb_remote_release_v1(a_, &error), 0);
  const std::uint64_t released = a_;
  // Cleared so that TearDown does not close and release the handle a second time; the number lives
  // on in `released` for the calls below.
  a_ = 0;
  EXPECT_EQ(reencrypt(released, c_, &good, report, &reported), 1);
  EXPECT_EQ(reported.message, "remote handle is invalid or released");
  EXPECT_EQ(reencrypt(c_, released, &good, report, &reported), 1);
  EXPECT_EQ(reported.message, "remote handle is invalid or released");
  EXPECT_EQ(contents(dir_ / "c"), c_before);
}

// Rotations A to B and B to A at the same time each lock both remotes; in
// handle order they take turns instead of waiting on each other for ever.
TEST_F(ReencryptExports, OppositeRotationsBetweenTwoRemotesDoNotDeadlock) {
  const TessoraDbReencryptOptionsV1 forward = options_with(filled(0x33));
  TessoraDbKeyRotationReportV1 report;
  ReportedError reported;
  // This first rotation has to finish before the threads start: it gives "b" the sealed copy that
  // the backward calls read, and it makes each forward call below a repeat that succeeds.
  ASSERT_EQ(reencrypt(a_, b_, &forward, report, &reported), 0) << reported.message;
  // B now holds a sealed copy; rotating it back into A, which has a history
  // of its own, is refused, but only after both remotes were locked.
  TessoraDbReencryptOptionsV1 backward = options_with(filled(0x44));
  backward.flags = TESSORADB_REENCRYPT_SOURCE_KEY_V1;
  std::memcpy(backward.source_key, filled(0x33).data(), 32);

  constexpr int kRounds = 40;
  // Runs on two threads at once, so it keeps its report and results in locals and leaves the
  // comparisons to the main thread.
  auto run = [&](std::uint64_t source, std::uint64_t target,
                 const TessoraDbReencryptOptionsV1& options) {
    std::vector<int> outcomes;
    for (int round = 0; round < kRounds; ++round) {
      TessoraDbKeyRotationReportV1 out;
      outcomes.push_back(reencrypt(source, target, &options, out));
    }
    return outcomes;
  };
  // The async policy matters: a deferred task would run only when its result is asked for, so the
  // rotations would never overlap and wait_until would not report them ready.
  auto there = std::async(std::launch::async, run, a_, b_, std::cref(forward));
  auto back = std::async(std::launch::async, run, b_, a_, std::cref(backward));
  // One deadline serves both waits, so the test gives up after two minutes in all, not two for
  // each thread.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  if (there.wait_until(deadline) != std::future_status::ready ||
      back.wait_until(deadline) != std::future_status::ready) {
    ADD_FAILURE() << "the opposite rotations deadlocked";
    // Leaving the function normally would hang, because the destructor of a future from std::async
    // waits for its thread. _Exit ends the process without running destructors.
    std::_Exit(1);
  }
  EXPECT_EQ(there.get(), std::vector<int>(kRounds, 0));
  // All 40 backward calls must be refused. A 0 here would mean that "a" had been overwritten in
  // spite of its own history.
  EXPECT_EQ(back.get(), std::vector<int>(kRounds, 1));
}

}  // namespace
}  // namespace tessoradb::app::abi_test
