#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "analytics/analytical_fixture.hpp"
#include "analytics/loader.hpp"
#include "analytics/real_duckdb.hpp"
#include "analytics/scan_reading.hpp"
#include "analytics/scanner.hpp"
#include "analytics/table_plan.hpp"

namespace tessoradb::analytics::testing {
namespace {

using ScanTest = AnalyticalSessionTest;

std::string mismatch_of(const std::string& column) {
  return "SQLite value in column " + column + " does not match its declared DuckDB type";
}

// One value stored in a column of a declared type, read through the scan.
struct ConversionCase {
  const char* declared;
  const char* stored;                               // SQL literal
  std::variant<DuckDbValue, std::string> expected;  // value, or the error text
};

TEST_F(ScanTest, ConvertsEachStoredValueByItsDeclaredType) {
  const std::vector<ConversionCase> cases = {
      {"DATE", "86399", text_value("1970-01-01")},
      {"DATE", "86400", text_value("1970-01-02")},
      {"DATE", "-1", text_value("1969-12-31")},
      {"DATE", "'2024-02-29'", text_value("2024-02-29")},
      {"DATE", "86400.5", text_value("1970-01-02")},
      {"DATE", "'not a date'", mismatch_of("c")},
      {"DATE", "x'01'", mismatch_of("c")},
      {"DATETIME", "'2024-02-29 12:34:56'", text_value("2024-02-29 12:34:56")},
      {"TIMESTAMP", "1", text_value("1970-01-01 00:00:01")},
      {"TIMESTAMP", "1.5", text_value("1970-01-01 00:00:01.5")},
      {"TIMESTAMP", "9223372036854775807", mismatch_of("c")},
      {"NUMERIC", "9007199254740993", mismatch_of("c")},
      {"NUMERIC", "9007199254740992", DuckDbValue(9007199254740992.0)},
      {"REAL", "2.5", DuckDbValue(2.5)},
      {"BLOB", "'abc'", DuckDbValue(std::vector<std::uint8_t>{'a', 'b', 'c'})},
      {"", "x'00ff'", DuckDbValue(std::vector<std::uint8_t>{0x00, 0xff})},
      // JSON is a VARCHAR for the scan but keeps numbers as numbers in SQLite.
      {"JSON", "1.5", mismatch_of("c")},
      {"JSON", "7", mismatch_of("c")},
      {"TEXT", "7", text_value("7")},
      {"INTEGER", "'seven'", mismatch_of("c")},
      {"BOOLEAN", "1", signed_value(1)},
      {"JSON", "'{}'", text_value("{}")},
      {"VARCHAR(20)", "NULL", DuckDbValue(DuckDbNull{})},
      {"DATE", "NULL", DuckDbValue(DuckDbNull{})},
      {"DOUBLE", "NULL", DuckDbValue(DuckDbNull{})},
  };
  int table = 0;
  for (const auto& c : cases) {
    // Appended rather than `"c" + ...`, which GCC 12 at -O3 warns of as an
    // overflowing copy.
    std::string name = "c";
    name += std::to_string(table++);
    SCOPED_TRACE(std::string(c.declared) + " holding " + c.stored);
    exec("CREATE TABLE " + name + "(id INTEGER PRIMARY KEY, c " + c.declared + ")");
    exec("INSERT INTO " + name + "(c) VALUES (" + c.stored + ")");
    auto result = query("SELECT c FROM " + name);
    if (const auto* value = std::get_if<DuckDbValue>(&c.expected)) {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      ASSERT_EQ(result->rows.size(), 1u);
      EXPECT_EQ(result->rows[0][0], *value);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_NE(result.error().message().find(std::get<std::string>(c.expected)), std::string::npos)
          << result.error().message();
    }
  }
}

}  // namespace
}  // namespace tessoradb::analytics::testing

namespace tessoradb::analytics::testing {
namespace {

TEST_F(ScanTest, ResolvesTablesAndViewsByTheirStoredNames) {
  exec("CREATE TABLE orders(id INTEGER PRIMARY KEY, qty INTEGER)");
  exec("INSERT INTO orders(qty) VALUES (2), (5)");
  exec("CREATE TABLE \"we\"\"ird\"(\"co\"\"l\" INTEGER)");
  exec("INSERT INTO \"we\"\"ird\" VALUES (7)");
  exec("CREATE VIEW big AS SELECT qty FROM orders WHERE qty > 3");
  exec("CREATE TABLE keyed(k TEXT PRIMARY KEY, v INTEGER) WITHOUT ROWID");
  exec("INSERT INTO keyed VALUES ('a', 1), ('b', 2)");

  const struct {
    const char* sql;
    std::vector<std::vector<DuckDbValue>> rows;
  } cases[] = {
      {"SELECT qty FROM Orders ORDER BY qty", {{signed_value(2)}, {signed_value(5)}}},
      {"SELECT sum(qty) FROM tessoradb_scan('ORDERS')", {{DuckDbValue(DuckDbSigned{7})}}},
      {"SELECT \"co\"\"l\" FROM \"we\"\"ird\"", {{signed_value(7)}}},
      {"SELECT qty FROM big", {{signed_value(5)}}},
      {"SELECT k, v FROM keyed ORDER BY k",
       {{text_value("a"), signed_value(1)}, {text_value("b"), signed_value(2)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(query_ok(c.sql).rows, c.rows);
  }
  EXPECT_EQ(query_error("SELECT * FROM nosuch"),
            "DuckDB could not prepare the query: Binder Error: tessoradb main schema has no table "
            "or view named nosuch");
}

class PlanTest : public AnalyticalSessionTest {
 protected:
  TablePlan plan(const std::string& name, std::uint64_t readers = 3) {
    auto snapshot = runtime::open_analytical_read_snapshot(*session_, readers);
    if (!snapshot) throw std::runtime_error(snapshot.error().debug_string());
    auto planned = table_plan(*snapshot, name);
    if (!planned) throw std::runtime_error(planned.error().message());
    return std::move(*planned);
  }
  std::string plan_error(const std::string& name) {
    auto snapshot = runtime::open_analytical_read_snapshot(*session_, 2);
    if (!snapshot) throw std::runtime_error(snapshot.error().debug_string());
    auto planned = table_plan(*snapshot, name);
    return planned ? "(planned)" : planned.error().message();
  }
};

RowidRange bounded(std::int64_t lower, std::int64_t upper, std::uint64_t index) {
  return RowidRange{lower, upper, index};
}

TEST_F(PlanTest, SplitsRowidsIntoEqualRangesAndFindsAFreeAlias) {
  exec("CREATE TABLE ten(id INTEGER PRIMARY KEY, v)");
  exec(
      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 10) "
      "INSERT INTO ten SELECT i, i FROM k");
  const TablePlan ten = plan("TEN");
  EXPECT_EQ(ten.table, "ten");
  EXPECT_EQ(ten.rowid_alias, "rowid");
  EXPECT_EQ(ten.ranges,
            (std::vector<RowidRange>{bounded(1, 3, 0), bounded(4, 6, 1), bounded(7, 10, 2)}));
  EXPECT_EQ(ten.columns,
            (std::vector<ScanColumn>{{"id", ScanColumnKind::Bigint}, {"v", ScanColumnKind::Blob}}));

  exec("CREATE TABLE two(\"rowid\" TEXT, v INTEGER)");
  exec("INSERT INTO two(_rowid_, v) VALUES (7, 1), (8, 2)");
  const TablePlan two = plan("two", 4);
  EXPECT_EQ(two.rowid_alias, "_rowid_");
  EXPECT_EQ(two.ranges, (std::vector<RowidRange>{bounded(7, 7, 0), bounded(8, 8, 1)}));

  exec("CREATE TABLE taken(ROWID INTEGER, _rowid_ INTEGER, OID INTEGER)");
  exec("INSERT INTO taken VALUES (1, 2, 3)");
  const TablePlan no_alias = plan("taken");
  EXPECT_EQ(no_alias.rowid_alias, std::nullopt);
  EXPECT_EQ(no_alias.ranges, std::vector<RowidRange>{RowidRange{}});

  exec("CREATE TABLE empty(id INTEGER PRIMARY KEY)");
  const TablePlan empty = plan("empty");
  EXPECT_EQ(empty.rowid_alias, std::nullopt);
  EXPECT_EQ(empty.ranges, std::vector<RowidRange>{RowidRange{}});

  exec("CREATE VIEW v AS SELECT id FROM ten");
  EXPECT_EQ(plan("v").ranges, std::vector<RowidRange>{RowidRange{}});
  EXPECT_EQ(plan("v").rowid_alias, std::nullopt);

  EXPECT_EQ(plan_error("nosuch"), "tessoradb main schema has no table or view named nosuch");
}

TEST(RowidSplitTest, TilesTheSpanWithoutGapsOrOverlaps) {
  const auto extremes = split_rowid_span(std::numeric_limits<std::int64_t>::min(),
                                         std::numeric_limits<std::int64_t>::max(), 3);
  ASSERT_TRUE(extremes.has_value());
  ASSERT_EQ(extremes->size(), 3u);
  EXPECT_EQ(extremes->front().lower, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(extremes->back().upper, std::numeric_limits<std::int64_t>::max());
  for (std::size_t i = 1; i < extremes->size(); ++i) {
    EXPECT_EQ(*(*extremes)[i].lower, *(*extremes)[i - 1].upper + 1);
  }
  EXPECT_EQ(split_rowid_span(5, 6, 4).value(),
            (std::vector<RowidRange>{bounded(5, 5, 0), bounded(6, 6, 1)}));
  EXPECT_EQ(split_rowid_span(2, 1, 4).error().message(),
            "invalid tessoradb rowid partition request");
  EXPECT_EQ(split_rowid_span(1, 2, 0).error().message(),
            "invalid tessoradb rowid partition request");
}

TEST(DeclaredTypeTest, MapsDeclaredTypesByTheFirstMatchingRule) {
  const struct {
    const char* declared;
    ScanColumnKind kind;
  } cases[] = {
      {"INTEGER", ScanColumnKind::Bigint},
      {"POINT", ScanColumnKind::Bigint},
      {"INTERVAL", ScanColumnKind::Bigint},
      {"boolean", ScanColumnKind::Bigint},
      {"VARCHAR(20)", ScanColumnKind::Varchar},
      {"CLOB", ScanColumnKind::Varchar},
      {"text", ScanColumnKind::Varchar},
      {"", ScanColumnKind::Blob},
      {" \t ", ScanColumnKind::Blob},
      {"BLOB", ScanColumnKind::Blob},
      {"REAL", ScanColumnKind::Double},
      {"FLOAT", ScanColumnKind::Double},
      {"DOUBLE PRECISION", ScanColumnKind::Double},
      {"date", ScanColumnKind::Date},
      {" DATE ", ScanColumnKind::Date},
      {"DATES", ScanColumnKind::Varchar},
      {"DATETIME", ScanColumnKind::Timestamp},
      {"TIMESTAMP", ScanColumnKind::Timestamp},
      {"DECIMAL(10,2)", ScanColumnKind::Double},
      {"NUMERIC", ScanColumnKind::Double},
      {"JSON", ScanColumnKind::Varchar},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kind_of_declared_type(c.declared), c.kind) << '"' << c.declared << '"';
  }
}

TEST(QuoteIdentifierTest, DoublesEveryQuote) {
  EXPECT_EQ(quote_identifier("plain"), "\"plain\"");
  EXPECT_EQ(quote_identifier("we\"ird\""), "\"we\"\"ird\"\"\"");
  EXPECT_EQ(quote_identifier(""), "\"\"");
}

// A failure inside any callback fails the query with the guard's text; no
// callback's failure ever lets the query succeed with rows missing.
TEST_F(ScanTest, AnUnexpectedFailureInEachCallbackFailsTheQuery) {
  make_t(100);
  using testing_hooks::CallbackFault;
  for (CallbackFault fault : {CallbackFault::Replacement, CallbackFault::Bind, CallbackFault::Init,
                              CallbackFault::Function}) {
    SCOPED_TRACE(static_cast<int>(fault));
    testing_hooks::inject_callback_fault(fault);
    const std::string error = query_error("SELECT count(*) FROM t");
    testing_hooks::inject_callback_fault(CallbackFault::None);
    EXPECT_NE(error.find("tessoradb DuckDB callback panicked: injected callback fault"),
              std::string::npos)
        << error;
  }
  EXPECT_EQ(query_ok("SELECT count(*) FROM t").rows[0][0], signed_value(100));
}

// A batch with several bad values fails as reading it column by column
// would: on the first projected column holding one, whichever row it is in.
// (A WITHOUT ROWID table is one range, so its rows come in one batch.)
TEST_F(ScanTest, ABatchFailsOnItsFirstColumnWithABadValue) {
  exec("CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, c TEXT) WITHOUT ROWID");
  exec("INSERT INTO t VALUES (1, 1, 'early in b', 'x'), (2, 2, 3, 'y'), (3, 'late in a', 4, 5)");
  const auto failed = query("SELECT a, b, c FROM t");
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find(mismatch_of("a")), std::string::npos)
      << failed.error().message();
  const auto later = query("SELECT b, c FROM t");
  ASSERT_FALSE(later.has_value());
  EXPECT_NE(later.error().message().find(mismatch_of("b")), std::string::npos)
      << later.error().message();
}

// Date texts the scan reads itself give the day the engine gives, and only
// the plain spelling of a real calendar day is read without the engine.
TEST(PlainDateTest, GivesTheEnginesDayForEveryTextItReads) {
  const std::string library = real_duckdb_library_path();
  if (library.empty()) GTEST_SKIP() << "TESSORADB_DUCKDB_LIBRARY is unset";
  auto api = acquire_api(library);
  ASSERT_TRUE(api.has_value()) << api.error().message();
  const auto& f = (*api)->functions();
  const auto engine_days = [&](const std::string& text) -> std::optional<std::int32_t> {
    duckdb::duckdb_value value = f.duckdb_create_varchar_length(text.data(), text.size());
    const duckdb::duckdb_date date = f.duckdb_get_date(value);
    duckdb::duckdb_logical_type type = f.duckdb_get_value_type(value);
    const bool converted = type != nullptr && f.duckdb_get_type_id(type) == 13;
    f.duckdb_destroy_value(&value);
    if (!converted) return std::nullopt;
    return date.days;
  };
  const auto two = [](int n) { return std::string(n < 10 ? "0" : "") + std::to_string(n); };
  std::vector<std::string> texts;
  // Every day of years around the century rules, the first and last days of
  // every month over the whole range, and spellings left to the engine.
  for (int year : {1000, 1600, 1899, 1900, 1969, 1970, 2000, 2023, 2024, 2100, 9999}) {
    for (int month = 1; month <= 12; ++month) {
      for (int day = 1; day <= 32; ++day) {
        texts.push_back(std::to_string(year) + "-" + two(month) + "-" + two(day));
      }
    }
  }
  for (int year = 1000; year <= 9999; year += 37) {
    for (int month = 1; month <= 12; ++month) {
      for (int day : {1, 28, 29, 30, 31}) {
        texts.push_back(std::to_string(year) + "-" + two(month) + "-" + two(day));
      }
    }
  }
  for (const char* other : {"0999-12-31", "2024-2-29", "2024-02-29 ", " 2024-02-29",
                            "2024/02/29", "2024-00-10", "2024-13-01", "20240229", "2024-02-2x",
                            "10000-01-01", "2024-02-29 10:00:00"}) {
    texts.emplace_back(other);
  }
  std::size_t read_plainly = 0;
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const auto plain = plain_date_days(text);
    if (!plain) continue;
    ++read_plainly;
    EXPECT_EQ(plain, engine_days(text));
  }
  // Leap days follow the Gregorian rules; years before 1000 go to the engine.
  EXPECT_EQ(plain_date_days("2024-02-29"), engine_days("2024-02-29"));
  EXPECT_FALSE(plain_date_days("2023-02-29").has_value());
  EXPECT_FALSE(plain_date_days("1900-02-29").has_value());
  EXPECT_TRUE(plain_date_days("2000-02-29").has_value());
  EXPECT_FALSE(plain_date_days("0999-12-31").has_value());
  EXPECT_GT(read_plainly, 4000u);
}

// A statement DuckDB prepared in one query and runs in a later one reads
// that query's snapshot: its ranges are planned again there, so rows
// written meanwhile are seen, and a table whose columns changed is refused
// rather than read through the old column list.
TEST_F(ScanTest, AStatementPreparedEarlierReadsTheNewSnapshotUnlessTheSchemaChanged) {
  make_t(3);
  ASSERT_TRUE(query("PREPARE counted AS SELECT count(*), sum(v) FROM t").has_value());
  EXPECT_EQ(query_ok("EXECUTE counted").rows[0],
            (std::vector<DuckDbValue>{signed_value(3), DuckDbValue(DuckDbSigned{6})}));
  exec("INSERT INTO t(v) VALUES (10)");
  EXPECT_EQ(query_ok("EXECUTE counted").rows[0],
            (std::vector<DuckDbValue>{signed_value(4), DuckDbValue(DuckDbSigned{16})}));

  exec("ALTER TABLE t ADD COLUMN w INTEGER");
  const std::string refused = query_error("EXECUTE counted");
  EXPECT_NE(
      refused.find("tessoradb table t changed schema after DuckDB prepared the query; prepare it "
                   "again"),
      std::string::npos)
      << refused;
  // Prepared again, it reads the new schema.
  ASSERT_TRUE(query("DEALLOCATE counted").has_value());
  ASSERT_TRUE(query("PREPARE counted AS SELECT count(*), count(w) FROM t").has_value());
  EXPECT_EQ(query_ok("EXECUTE counted").rows[0],
            (std::vector<DuckDbValue>{signed_value(4), signed_value(0)}));
}

TEST_F(ScanTest, ReadsEveryRowOfRangesLongerThanOneBatch) {
  make_t(10000);
  const auto result = query_ok("SELECT count(*), sum(v), count(s), min(d), max(ts) FROM t");
  ASSERT_EQ(result.rows.size(), 1u);
  EXPECT_EQ(result.rows[0],
            (std::vector<DuckDbValue>{signed_value(10000), DuckDbValue(DuckDbSigned{50005000}),
                                      signed_value(10000), text_value("2024-01-01"),
                                      text_value("2024-01-01 10:00:00")}));
  EXPECT_EQ(result.metrics.partitions, 3u);
  EXPECT_EQ(result.metrics.readers, 3u);
  EXPECT_EQ(result.metrics.rows, 10000u);
  // 2048-row batches over three ranges of about 3334 rows, plus the empty
  // reads that see each range end.
  EXPECT_GE(result.metrics.batches, 6u);
  EXPECT_GE(result.metrics.peak, 1u);
  EXPECT_LE(result.metrics.peak, 3u);
}


// Readers keep their share of a table cached between queries; every query
// still reads exactly what was committed before it started.
TEST_F(ScanTest, RepeatedQueriesSeeEveryCommitBetweenThem) {
  make_t(5000);
  const std::string sum = "SELECT count(*), sum(v) FROM t";
  EXPECT_EQ(query_ok(sum).rows[0],
            (std::vector<DuckDbValue>{signed_value(5000), DuckDbValue(DuckDbSigned{12502500})}));
  EXPECT_EQ(query_ok(sum).rows[0],
            (std::vector<DuckDbValue>{signed_value(5000), DuckDbValue(DuckDbSigned{12502500})}));
  struct Change {
    const char* sql;
    std::int64_t count;
    std::int64_t total;
  };
  for (const Change& change : {Change{"UPDATE t SET v = v + 1 WHERE id = 2500", 5000, 12502501},
                               Change{"DELETE FROM t WHERE id > 4000", 4000, 8002001},
                               Change{"UPDATE t SET v = 1", 4000, 4000}}) {
    SCOPED_TRACE(change.sql);
    exec(change.sql);
    for (int repeat = 0; repeat < 2; ++repeat) {
      EXPECT_EQ(query_ok(sum).rows[0], (std::vector<DuckDbValue>{
                                           signed_value(change.count),
                                           DuckDbValue(DuckDbSigned{change.total})}));
    }
  }
}

// The engine's rows per output chunk: the scan hands DuckDB one block of
// this many rows per call.
std::uint64_t vector_rows() {
  auto api = acquire_api(real_duckdb_library_path());
  if (!api) throw std::runtime_error(api.error().message());
  return (*api)->functions().duckdb_vector_size();
}

// One reader reads several blocks in one go; a bad value fails the query as
// if each block had been read on its own: the first block holding a bad
// value decides, and within it the lowest column.
TEST_F(ScanTest, ReadAheadBlocksFailAtTheFirstBadBlock) {
  runtime(1);
  const std::int64_t block = static_cast<std::int64_t>(vector_rows());
  struct BadValue {
    const char* column;
    std::int64_t id;
  };
  struct Case {
    std::vector<BadValue> bad;
    const char* named;
  };
  const std::vector<Case> cases = {
      // b goes bad in the first block, a only in the second.
      {{{"b", 100}, {"a", block + 100}}, "b"},
      // Both in the third block: a, though its bad row comes later.
      {{{"b", 2 * block + 10}, {"a", 2 * block + 20}}, "a"},
      // Only in the last, partial block.
      {{{"b", 4 * block + 3}}, "b"},
  };
  exec("CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b INTEGER)");
  exec("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " +
       std::to_string(4 * block + 10) + ") INSERT INTO t SELECT i, i, i FROM k");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    for (const BadValue& bad : c.bad) {
      exec(std::string("UPDATE t SET ") + bad.column + " = 'bad' WHERE id = " +
           std::to_string(bad.id));
    }
    const std::string error = query_error("SELECT sum(a), sum(b) FROM t");
    EXPECT_NE(error.find(mismatch_of(c.named)), std::string::npos) << error;
    exec("UPDATE t SET a = id, b = id");
  }
  EXPECT_EQ(query_ok("SELECT sum(a) FROM t").rows[0][0],
            DuckDbValue(DuckDbSigned{(4 * block + 10) * (4 * block + 11) / 2}));
}

// Texts, blobs and nulls keep their rows across blocks, including reads that
// end early because their values fill the read-ahead budget (many projected
// columns); the counters still count one batch per block and one empty read
// per range that ends on a block's end.
TEST_F(ScanTest, ReadAheadBlocksKeepEveryValueInItsRow) {
  runtime(1);
  const std::int64_t block = static_cast<std::int64_t>(vector_rows());
  struct Case {
    std::int64_t rows;
    int extra_columns;  // all null, projected through one coalesce
  };
  for (const Case& c : {Case{0, 0}, Case{2 * block, 0}, Case{2 * block + 1, 0},
                        Case{3 * block + 7, 80}}) {
    SCOPED_TRACE(std::to_string(c.rows) + " rows, " + std::to_string(c.extra_columns) + " more");
    std::string extra_declared;
    std::string extra_projected = "NULL";
    for (int column = 0; column < c.extra_columns; ++column) {
      extra_declared += ", x" + std::to_string(column) + " INTEGER";
      extra_projected += (column == 0 ? ", x" : ", x") + std::to_string(column);
    }
    exec("DROP TABLE IF EXISTS w");
    exec("CREATE TABLE w(id INTEGER PRIMARY KEY, s TEXT, b BLOB" + extra_declared + ")");
    if (c.rows > 0) {
      // Every seventh text and blob is null; the others say which row they
      // are in.
      exec("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " +
           std::to_string(c.rows) +
           ") INSERT INTO w(id, s, b) SELECT i, CASE WHEN i % 7 = 0 THEN NULL ELSE "
           "printf('%05d', i) END, CASE WHEN i % 7 = 3 THEN NULL ELSE CAST(i AS BLOB) END FROM k");
    }
    const auto result =
        query_ok("SELECT id, s, b, coalesce(" + extra_projected + ") FROM w ORDER BY id");
    ASSERT_EQ(result.rows.size(), static_cast<std::size_t>(c.rows));
    for (std::int64_t i = 1; i <= c.rows; ++i) {
      std::string text = std::to_string(i);
      text.insert(0, 5 - std::min<std::size_t>(text.size(), 5), '0');
      const std::string digits = std::to_string(i);
      const std::vector<DuckDbValue> expected = {
          signed_value(i), i % 7 == 0 ? DuckDbValue(DuckDbNull{}) : text_value(text),
          i % 7 == 3 ? DuckDbValue(DuckDbNull{})
                     : DuckDbValue(std::vector<std::uint8_t>(digits.begin(), digits.end())),
          DuckDbValue(DuckDbNull{})};
      ASSERT_EQ(result.rows[static_cast<std::size_t>(i - 1)], expected) << "row " << i;
    }
    EXPECT_EQ(result.metrics.rows, static_cast<std::uint64_t>(c.rows));
    const std::uint64_t blocks = static_cast<std::uint64_t>((c.rows + block - 1) / block);
    EXPECT_EQ(result.metrics.batches, blocks + (c.rows % block == 0 ? 1 : 0));
  }
}

}  // namespace
}  // namespace tessoradb::analytics::testing
