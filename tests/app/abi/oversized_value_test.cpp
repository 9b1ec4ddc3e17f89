// A text or blob longer than SQLite binds is refused as SQLite refuses it,
// before a byte of it is read: the value sits in address space that faults on
// any read, so a copy, an encoding or a UTF-8 check would end the test.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "app/abi/abi_test_support.hpp"
#include "support/scratch_directory.hpp"
#include "support/unreadable_region.hpp"
#include "tessoradb/tessoradb.h"

namespace tessoradb::app::abi_test::oversized {
namespace {

// SQLite's default maximum length for a string or blob. The limit is inclusive, so 1,000,000,001
// is the first length it refuses.
constexpr std::uint64_t kSqliteLimit = 1'000'000'000;

// Gives a test its own local database with a table t(v), and a helper that runs one statement with
// at most one bound value.
class OversizedValues : public ::testing::Test {
 protected:
  void SetUp() override {
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    const std::string path = (dir_.path() / "db").string();
    ASSERT_EQ(tessoradb_open_v1(text_slice(path), 0, nullptr, &database_, &error), 0)
        << take_reported(error).message;
    // The column has no declared type, so it takes text and blobs alike.
    ASSERT_EQ(execute("CREATE TABLE t(v)", nullptr).rc, 0);
  }

  void TearDown() override {
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    // Close has to come before release, because an open database refuses to be released.
    EXPECT_EQ(tessoradb_database_close_v1(database_, &error), 0);
    EXPECT_EQ(tessoradb_database_release_v1(database_, &error), 0);
    tessoradb_error_release_v1(&error);
  }

  struct Outcome {
    int rc;
    std::uint64_t changes;
    ReportedError error;
  };

  // A null value is for statements without parameters: the bindings then stay as initialised.
  // Otherwise the value becomes the single positional binding.
  Outcome execute(std::string_view sql, const TessoraDbValueV1* value) {
    TessoraDbBindingV1 item;
    tessoradb_binding_init_v1(&item);
    TessoraDbBindingsV1 bindings;
    tessoradb_bindings_init_v1(&bindings);
    if (value != nullptr) {
      // Copies the pointer and the length, not the bytes, so a value in the unreadable region can
      // pass through here.
      item.value = *value;
      bindings.kind = TESSORADB_BINDINGS_POSITIONAL_V1;
      // bindings points at the local item, so both have to live until the execute call returns.
      bindings.items = &item;
      bindings.count = 1;
    }
    TessoraDbExecuteResultV1 result;
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    Outcome outcome;
    outcome.rc = tessoradb_database_execute_v1(database_, text_slice(sql), &bindings, &result,
                                               sizeof result, &error);
    outcome.changes = result.changes;
    outcome.error = take_reported(error);
    return outcome;
  }

  test::ScratchDirectory dir_;
  std::uint64_t database_ = 0;
};

TEST_F(OversizedValues, AValueBeyondSqlitesLimitIsRefusedBeforeItIsRead) {
  const test::UnreadableRegion region(1'100'000'000);
  // Without a real region a refusal could be due to the null pointer instead of the length.
  ASSERT_NE(region.data(), nullptr);
  struct Case {
    const char* name;
    std::uint32_t kind;
    std::uint64_t length;
  };
  // Each kind is tried well past the limit and one byte past it, and both lengths fit in the
  // region of 1,100,000,000 bytes.
  const Case cases[] = {
      {"1.1 GB blob", TESSORADB_VALUE_BLOB_V1, region.size()},
      {"1.1 GB text", TESSORADB_VALUE_TEXT_V1, region.size()},
      {"blob one byte past the limit", TESSORADB_VALUE_BLOB_V1, kSqliteLimit + 1},
      {"text one byte past the limit", TESSORADB_VALUE_TEXT_V1, kSqliteLimit + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TessoraDbValueV1 value;
    tessoradb_value_init_v1(&value);
    value.kind = c.kind;
    value.data = region.data();
    value.length = c.length;
    const Outcome refused = execute("INSERT INTO t VALUES (?)", &value);
    EXPECT_EQ(refused.rc, 1);
    // The error must read as if SQLite had refused the value itself: 18 is SQLITE_TOOBIG, and the
    // text after the colon is SQLite's message for that code.
    EXPECT_EQ(refused.error.code, "sqlite_error");
    EXPECT_EQ(refused.error.message,
              "bind SQLite value failed with SQLite code 18: string or blob too big");
    EXPECT_EQ(refused.error.error_class,
              static_cast<std::uint32_t>(TESSORADB_ERROR_CLASS_CALLER_V1));
  }

  // Nothing was written, and the database takes the next value as usual.
  const std::string small(1024, 'x');
  TessoraDbValueV1 value;
  tessoradb_value_init_v1(&value);
  value.kind = TESSORADB_VALUE_BLOB_V1;
  value.data = reinterpret_cast<const std::uint8_t*>(small.data());
  value.length = small.size();
  const Outcome inserted = execute("INSERT INTO t VALUES (?)", &value);
  ASSERT_EQ(inserted.rc, 0) << inserted.error.message;
  const Outcome deleted = execute("DELETE FROM t", nullptr);
  ASSERT_EQ(deleted.rc, 0) << deleted.error.message;
  // The one deleted row is the small blob. Had a refused value been stored, the count would be
  // higher.
  EXPECT_EQ(deleted.changes, 1u);
}

}  // namespace
}  // namespace tessoradb::app::abi_test::oversized
