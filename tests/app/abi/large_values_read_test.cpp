// Values read back through both interfaces, at the sizes where their bytes
// change hands differently: empty, one byte, either side of the size from
// which a value shares its result's buffer instead of copying it, either
// side of a 64 KiB page, and 16 MiB. Each must come back with its kind and
// bytes, NULL, an empty text and an empty blob kept apart, and stay valid as
// long as the rows that hold it, whatever happens to the database meanwhile.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/abi/abi_test_support.hpp"
#include "app/integrator/client_values.hpp"
#include "app/sdk/database.hpp"
#include "support/scratch_directory.hpp"
#include "tessoradb/tessoradb.h"

namespace tessoradb::app::abi_test::large_values_read {
namespace {

using integrator::Bytes;
using integrator::kSharedValueBytes;

struct Case {
  std::uint32_t kind;  // TESSORADB_VALUE_*_V1
  std::size_t size;
};

std::vector<Case> cases() {
  std::vector<Case> all{{TESSORADB_VALUE_NULL_V1, 0}};
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, kSharedValueBytes - 1, kSharedValueBytes,
        std::size_t{65535}, std::size_t{65536}, std::size_t{65537}}) {
    all.push_back({TESSORADB_VALUE_TEXT_V1, size});
    all.push_back({TESSORADB_VALUE_BLOB_V1, size});
  }
  all.push_back({TESSORADB_VALUE_BLOB_V1, std::size_t{16} << 20});
  return all;
}

// A text of two-byte characters (one ASCII byte last when the size is odd);
// a blob of every byte value, zero included. Each case's bytes are made
// once in the program: made byte by byte for every check that needed them,
// the 16 MiB blob was a third of these tests' time under ThreadSanitizer.
const Bytes& bytes_of(const Case& value) {
  static std::map<std::pair<std::uint32_t, std::size_t>, Bytes> made;
  auto [at, added] = made.try_emplace({value.kind, value.size}, value.size);
  Bytes& bytes = at->second;
  if (!added) return bytes;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (value.kind == TESSORADB_VALUE_TEXT_V1) {
      bytes[i] = i + 1 == bytes.size() && bytes.size() % 2 == 1 ? 'a' : (i % 2 == 0 ? 0xC3 : 0xA9);
    } else {
      bytes[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 9));
    }
  }
  return bytes;
}

std::string describe(const Case& value) {
  const char* kind = value.kind == TESSORADB_VALUE_NULL_V1   ? "null"
                     : value.kind == TESSORADB_VALUE_TEXT_V1 ? "text"
                                                             : "blob";
  return std::string(kind) + " of " + std::to_string(value.size) + " bytes";
}

void execute(std::uint64_t database, std::string_view sql, const TessoraDbBindingsV1* bindings) {
  TessoraDbExecuteResultV1 result;
  tessoradb_execute_result_init_v1(&result);
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  ASSERT_EQ(tessoradb_database_execute_v1(database, text_slice(sql), bindings, &result,
                                          sizeof result, &error),
            0)
      << take_reported(error).message;
}

// Every case as row `id` of t(id, v), bound through the C interface.
void write_cases(std::uint64_t database, const std::vector<Case>& all) {
  execute(database, "CREATE TABLE t(id INTEGER PRIMARY KEY, v)", nullptr);
  for (std::size_t id = 0; id < all.size(); ++id) {
    const Bytes& bytes = bytes_of(all[id]);
    TessoraDbBindingV1 items[2];
    tessoradb_binding_init_v1(&items[0]);
    tessoradb_binding_init_v1(&items[1]);
    items[0].value.kind = TESSORADB_VALUE_INTEGER_V1;
    items[0].value.integer_value = static_cast<std::int64_t>(id);
    items[1].value.kind = all[id].kind;
    items[1].value.data = bytes.data();
    items[1].value.length = bytes.size();
    TessoraDbBindingsV1 bindings;
    tessoradb_bindings_init_v1(&bindings);
    bindings.kind = TESSORADB_BINDINGS_POSITIONAL_V1;
    bindings.items = items;
    bindings.count = 2;
    execute(database, "INSERT INTO t(id, v) VALUES (?1, ?2)", &bindings);
  }
}

std::uint64_t query(std::uint64_t database, std::string_view sql) {
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  std::uint64_t rows = 0;
  EXPECT_EQ(tessoradb_database_query_v1(database, text_slice(sql), nullptr, &rows, &error), 0)
      << take_reported(error).message;
  return rows;
}

TessoraDbValueV1 value_at(std::uint64_t rows, std::uint64_t row) {
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  TessoraDbValueV1 value;
  tessoradb_value_init_v1(&value);
  EXPECT_EQ(tessoradb_rows_value_v1(rows, row, 0, &value, sizeof value, &error), 0)
      << take_reported(error).message;
  return value;
}

void release_rows(std::uint64_t rows) {
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  EXPECT_EQ(tessoradb_rows_release_v1(rows, &error), 0) << take_reported(error).message;
}

void close_database(std::uint64_t database) {
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  EXPECT_EQ(tessoradb_database_close_v1(database, &error), 0) << take_reported(error).message;
  EXPECT_EQ(tessoradb_database_release_v1(database, &error), 0) << take_reported(error).message;
}

// The record as the case was written: its kind, and its bytes (an empty one
// as {NULL, 0}).
void expect_record(const TessoraDbValueV1& value, const Case& expected) {
  EXPECT_EQ(value.kind, expected.kind);
  if (expected.kind == TESSORADB_VALUE_NULL_V1) return;
  const Bytes& bytes = bytes_of(expected);
  ASSERT_EQ(value.length, bytes.size());
  if (bytes.empty()) {
    EXPECT_EQ(value.data, nullptr);
  } else {
    EXPECT_EQ(std::memcmp(value.data, bytes.data(), bytes.size()), 0);
  }
}

TEST(LargeValuesRead, EveryKindAndSizeComesBackAsWrittenThroughTheCInterface) {
  test::ScratchDirectory scratch;
  const std::vector<Case> all = cases();
  const std::uint64_t database = open_database(scratch.path() / "db");
  write_cases(database, all);

  // All in one result, then each alone (a large value as the whole result).
  const std::uint64_t together = query(database, "SELECT v FROM t ORDER BY id");
  for (std::size_t id = 0; id < all.size(); ++id) {
    SCOPED_TRACE(describe(all[id]));
    expect_record(value_at(together, id), all[id]);
    const std::uint64_t alone = query(database, "SELECT v FROM t WHERE id = " + std::to_string(id));
    expect_record(value_at(alone, 0), all[id]);
    release_rows(alone);
  }

  // Lent bytes stay where they are, unchanged, until the rows are released:
  // through later writes and reads, and the database's close and release.
  std::vector<TessoraDbValueV1> lent;
  for (std::size_t id = 0; id < all.size(); ++id) lent.push_back(value_at(together, id));
  execute(database, "UPDATE t SET v = zeroblob(length(v))", nullptr);
  release_rows(query(database, "SELECT v FROM t"));
  close_database(database);
  for (std::size_t id = 0; id < all.size(); ++id) {
    SCOPED_TRACE(describe(all[id]));
    expect_record(lent[id], all[id]);
  }
  release_rows(together);
}

TEST(LargeValuesRead, EveryKindAndSizeComesBackAsWrittenThroughTheSdk) {
  test::ScratchDirectory scratch;
  const std::vector<Case> all = cases();
  const std::uint64_t written = open_database(scratch.path() / "db");
  write_cases(written, all);
  close_database(written);

  auto opened = Database::open_with_options(scratch.path() / "db", OpenOptions());
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  std::unique_ptr<Database> database = std::move(*opened);
  std::vector<SqlValue> kept;
  {
    auto rows = database->query("SELECT v FROM t ORDER BY id");
    ASSERT_TRUE(rows.has_value()) << rows.error().message;
    ASSERT_EQ(rows->size(), all.size());
    for (std::size_t id = 0; id < all.size(); ++id) {
      SCOPED_TRACE(describe(all[id]));
      const Row& row = (*rows)[id];
      constexpr std::size_t kFirst = 0;
      const SqlValue& value = *row.value(kFirst);
      const Bytes& bytes = bytes_of(all[id]);
      switch (all[id].kind) {
        case TESSORADB_VALUE_NULL_V1: EXPECT_TRUE(value.is_null()); break;
        case TESSORADB_VALUE_TEXT_V1: {
          const std::string text(bytes.begin(), bytes.end());
          EXPECT_EQ(value, SqlValue::text(text));
          EXPECT_EQ(row.get<std::string>(kFirst), text);
          EXPECT_EQ(row.get<Bytes>(kFirst), std::nullopt);
          break;
        }
        default:
          EXPECT_EQ(value, SqlValue::blob(bytes));
          EXPECT_EQ(row.get<Bytes>(kFirst), bytes);
          EXPECT_EQ(row.get<std::string>(kFirst), std::nullopt);
      }
      kept.push_back(value);
    }
  }
  // A value copied out of its rows outlives them and the database.
  ASSERT_TRUE(database->close().has_value());
  database.reset();
  for (std::size_t id = 0; id < all.size(); ++id) {
    SCOPED_TRACE(describe(all[id]));
    const Bytes& bytes = bytes_of(all[id]);
    if (all[id].kind == TESSORADB_VALUE_BLOB_V1) {
      ASSERT_TRUE(kept[id].as_blob().has_value());
      EXPECT_TRUE(std::ranges::equal(*kept[id].as_blob(), bytes));
    } else if (all[id].kind == TESSORADB_VALUE_TEXT_V1) {
      EXPECT_EQ(kept[id].as_text(),
                std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
  }
}

}  // namespace
}  // namespace tessoradb::app::abi_test::large_values_read
