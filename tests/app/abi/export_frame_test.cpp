/*
 * Checks how the C boundary runs a body and reports its outcome as a status, 0 for success and 1
 * for failure, plus an error record. Most cases hand run_export a small lambda that returns a
 * Result or throws, then read the record's texts back through take_reported. The others cover the
 * two helpers around it: slice_text, which checks incoming text, and run_close_export, which first
 * asks whether a storage callback is active. Texts in a record are registered buffers, so a record
 * that is filled must later be given back.
 */
#include "app/abi/export_frame.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "abi_test_support.hpp"
#include "app/abi/handle_registries.hpp"
#include "interface/lib/storage_callback.hpp"

namespace tessoradb::app::abi {
namespace {

using abi_test::take_reported;

TEST(ApplicationExportFrame, SuccessLeavesTheRecordEmptyWhateverItHeld) {
  TessoraDbErrorV1 record;
  // Stands for a record the caller never initialised. run_export has to overwrite it without
  // acting on the old contents, since tokens made of 0xAA bytes name no real buffers.
  std::memset(&record, 0xAA, sizeof(record));
  EXPECT_EQ(run_export(&record, [] { return Result<void>{}; }), 0);
  EXPECT_EQ(std::memcmp(&record, &kEmptyErrorRecord, sizeof(record)), 0);
  // A null record is allowed: the status alone is returned.
  EXPECT_EQ(run_export(nullptr, [] { return Result<void>{}; }), 0);
}

TEST(ApplicationExportFrame, FailureWritesCodeMessageHintAndClassPlusOne) {
  TessoraDbErrorV1 record;
  tessoradb_error_init_v1(&record);
  auto fails = [] {
    return Result<void>(
        std::unexpected(TessoraDBError{"disk is full", "storage_full", "Free space.", 2}));
  };
  ASSERT_EQ(run_export(&record, fails), 1);
  auto reported = take_reported(record);
  EXPECT_EQ(reported.error_class, 3u);
  EXPECT_EQ(reported.code, "storage_full");
  EXPECT_EQ(reported.message, "disk is full");
  EXPECT_EQ(reported.hint, "Free space.");
  // With no record to write to, the failure still shows in the status.
  EXPECT_EQ(run_export(nullptr, fails), 1);

  // An empty text is the empty buffer, not a registered one.
  ASSERT_EQ(run_export(&record,
                       [] {
                         // Only the code has text, so one record shows both forms: token 0 for the
                         // empty message and hint, a nonzero token for the code.
                         return Result<void>(std::unexpected(TessoraDBError{"", "x", "", 0}));
                       }),
            1);
  EXPECT_EQ(record.message.token, 0u);
  EXPECT_EQ(record.hint.token, 0u);
  EXPECT_NE(record.code.token, 0u);
  EXPECT_EQ(tessoradb_error_release_v1(&record), 0);
}

TEST(ApplicationExportFrame, ASecondFailureReplacesTheFirst) {
  TessoraDbErrorV1 record;
  tessoradb_error_init_v1(&record);
  ASSERT_EQ(
      run_export(&record,
                 [] { return Result<void>(std::unexpected(invalid_argument("first", "h"))); }),
      1);
  // The next failure overwrites the record, so this copy holds the only tokens left for the first
  // error's buffers. Without it they could not be released.
  TessoraDbErrorV1 first = record;
  ASSERT_EQ(
      run_export(&record,
                 [] { return Result<void>(std::unexpected(invalid_argument("second", "h"))); }),
      1);
  EXPECT_EQ(take_reported(record).message, "second");
  // Succeeds only because the second failure left the first error's buffers registered: replacing
  // a record does not release what it held.
  EXPECT_EQ(tessoradb_error_release_v1(&first), 0);
}

TEST(ApplicationExportFrame, AnEscapingExceptionIsContainedAndPoisonsTheLockItHeld) {
  struct Fields {
    int value = 0;
  };
  // Lives outside the lambda so that it survives the exception and can be locked again afterwards.
  GuardedEntry<Fields> entry;
  TessoraDbErrorV1 record;
  tessoradb_error_init_v1(&record);
  ASSERT_EQ(run_export(&record,
                       [&]() -> Result<void> {
                         auto access = entry.lock("database");
                         if (!access) return std::unexpected(access.error());
                         // Thrown while access still holds the lock, so unwinding gives the lock
                         // up. That is the moment the entry becomes poisoned.
                         throw std::runtime_error("escaped");
                       }),
            1);
  auto reported = take_reported(record);
  EXPECT_EQ(reported.error_class, 4u);
  EXPECT_EQ(reported.code, "internal_failure");
  EXPECT_EQ(reported.message, "panic crossed the tessoradb Application ABI boundary");
  EXPECT_EQ(reported.hint, "Preserve the error details and report this failure.");

  // For good: every later locker is refused.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto again = entry.lock("database");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "database lock is poisoned");
    // Class 3 here but 4 in the record above: this error is read straight from the Result, before
    // the plus one is applied.
    EXPECT_EQ(again.error().error_class, 3);
  }
}

// Each row expects either a text or a refusal. Length is looked at before the pointer: with length
// 0 even the address 0x10 is accepted, as nothing is read from it.
TEST(ApplicationExportFrame, SliceTextReadsOnlyWhatItMay) {
  struct Row {
    const char* label;
    const void* data;
    std::uint64_t length;
    const char* text;     // null when refused
    const char* refusal;  // the message when refused
  };
  static const char kInvalid[] = {'\xFF'};
  // Six bytes for five characters: 1 for h, 2 for the accented letter, 3 for llo. The row's length
  // of 6 therefore counts bytes.
  static const char kWord[] = "h\xC3\xA9llo";
  const Row rows[] = {
      {"empty with null data", nullptr, 0, "", nullptr},
      {"empty with a dangling pointer", reinterpret_cast<const void*>(0x10), 0, "", nullptr},
      {"null data with a length", nullptr, 3, nullptr, "SQL data is null for a nonempty slice"},
      {"one byte 0xFF", kInvalid, 1, nullptr, "SQL is not valid UTF-8"},
      {"UTF-8", kWord, 6, "h\xC3\xA9llo", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto text =
        slice_text(TessoraDbSliceV1{static_cast<const std::uint8_t*>(row.data), row.length}, "SQL");
    // A null text marks a refusal, not an empty one: the first two rows expect "" and must
    // succeed.
    if (row.text != nullptr) {
      ASSERT_TRUE(text);
      EXPECT_EQ(*text, row.text);
    } else {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().message, row.refusal);
      EXPECT_EQ(text.error().code, "invalid_argument");
      EXPECT_EQ(text.error().error_class, 0);
    }
  }
}

TEST(ApplicationExportFrame, CloseIsRefusedInsideAStorageCallbackOnly) {
  TessoraDbErrorV1 record;
  tessoradb_error_init_v1(&record);
  bool ran = false;
  {
    // The guard must have a name: it marks the callback as active until the block ends, whereas an
    // unnamed temporary would be gone before the next line.
    auto inside = interface::StorageCallback::enter();
    EXPECT_EQ(tessoradb_internal_storage_callback_active_v1(), 1);
    ASSERT_EQ(run_close_export(&record,
                               [&] {
                                 ran = true;
                                 return Result<void>{};
                               }),
              1);
    auto reported = take_reported(record);
    EXPECT_EQ(reported.code, "invalid_state");
    EXPECT_EQ(reported.message, "recursive close from a storage callback is refused");
    EXPECT_EQ(reported.hint, "Close the owner after the storage callback returns.");
    EXPECT_EQ(reported.error_class, 1u);
  }
  // The refusal comes before the body, so a refused close has changed nothing and can be repeated
  // once the callback has returned.
  EXPECT_FALSE(ran);
  EXPECT_EQ(tessoradb_internal_storage_callback_active_v1(), 0);
  EXPECT_EQ(run_close_export(&record,
                             [&] {
                               ran = true;
                               return Result<void>{};
                             }),
            0);
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace tessoradb::app::abi
