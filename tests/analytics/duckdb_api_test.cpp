// The hand-written declarations against the real library: every function
// the bridge calls is called here once through the table, so a signature
// that disagrees with the library shows up as a wrong value or a crash
// (in the sanitizer trees, as a report).
#include "analytics/duckdb_api.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "analytics/loader.hpp"
#include "real_duckdb.hpp"

namespace tessoradb::analytics {
namespace {

using namespace duckdb;

// DuckDB's public type numbers used here.
constexpr duckdb_type kProbeBigint = 5;
constexpr duckdb_type kProbeDouble = 11;
constexpr duckdb_type kProbeTimestamp = 12;
constexpr duckdb_type kProbeDate = 13;
constexpr duckdb_type kProbeVarchar = 17;
constexpr duckdb_type kProbeBlob = 18;

// Callbacks get bare C pointers: the table reaches them through this.
const Functions* probe_table = nullptr;

// What the probe's table function saw, reached through its extra info.
struct ProbeScan {
  // Gains one entry per bind, refused binds included, so back() is the argument of the latest
  // call.
  std::vector<std::string> bound_arguments;
  idx_t parameter_count = 0;
  // Stays 0 until an init succeeds. Bind cannot fill it, because the projection is read from the
  // init info.
  idx_t projected_columns = 0;
  // Set by the delete callback of the extra info. The object is a local of the test, so that
  // callback marks it instead of freeing it.
  bool extra_info_deleted = false;
  // Counts only lookups of "probe_rows"; a refused name leaves it unchanged.
  int replacements = 0;
};

// Allocated by each bind that succeeds and freed by DuckDB through the deleter given with it. The
// scan pointer is borrowed.
struct ProbeBindData {
  ProbeScan* scan = nullptr;
  std::string argument;
};

// Per-execution state. It borrows the bind data, so it must not be used after that is freed.
struct ProbeInitData {
  ProbeBindData* bind = nullptr;
  bool done = false;
};

// Copies a value's text, cast by the library when the value is not a varchar, which is how dates
// and timestamps become readable. The caller still owns the value; the returned buffer is the
// library's allocation and goes back through duckdb_free once copied.
std::string probe_varchar(duckdb_value value) {
  char* text = probe_table->duckdb_get_varchar(value);
  std::string copy = text != nullptr ? text : "";
  probe_table->duckdb_free(text);
  return copy;
}

// Runs while a query is planned. It records the argument, declares the columns n and s, and hands
// the argument on to init and the function through the bind data.
void probe_bind(duckdb_bind_info info) {
  const Functions& f = *probe_table;
  auto* scan = static_cast<ProbeScan*>(f.duckdb_bind_get_extra_info(info));
  scan->parameter_count = f.duckdb_bind_get_parameter_count(info);
  duckdb_value parameter = f.duckdb_bind_get_parameter(info, 0);
  const std::string argument = probe_varchar(parameter);
  // The parameter handle belongs to this callback, so it is destroyed before the error path can
  // return.
  f.duckdb_destroy_value(&parameter);
  scan->bound_arguments.push_back(argument);
  if (argument == "fail bind") {
    // The error on the info fails the query. Returning here leaves no columns and no bind data
    // behind.
    f.duckdb_bind_set_error(info, "probe bind refused");
    return;
  }
  duckdb_logical_type bigint = f.duckdb_create_logical_type(kProbeBigint);
  duckdb_logical_type varchar = f.duckdb_create_logical_type(kProbeVarchar);
  f.duckdb_bind_add_result_column(info, "n", bigint);
  f.duckdb_bind_add_result_column(info, "s", varchar);
  // The column keeps what it needs of the type, so both handles can go at once.
  f.duckdb_destroy_logical_type(&bigint);
  f.duckdb_destroy_logical_type(&varchar);
  f.duckdb_bind_set_bind_data(info, new ProbeBindData{scan, argument},
                              [](void* data) { delete static_cast<ProbeBindData*>(data); });
}

// Runs after a successful bind, so the bind data is there to read. It reports the projection back
// to the test and sets up the row state.
void probe_init(duckdb_init_info info) {
  const Functions& f = *probe_table;
  auto* bind = static_cast<ProbeBindData*>(f.duckdb_init_get_bind_data(info));
  if (bind->argument == "fail init") {
    f.duckdb_init_set_error(info, "probe init refused");
    return;
  }
  bind->scan->projected_columns = f.duckdb_init_get_column_count(info);
  // Projection pushdown is switched off at registration, so output column i must be declared
  // column i.
  for (idx_t i = 0; i < bind->scan->projected_columns; ++i) {
    EXPECT_EQ(f.duckdb_init_get_column_index(info, i), i);
  }
  // The done flag is a plain bool without locking, which is enough only while a single thread runs
  // the scan.
  f.duckdb_init_set_max_threads(info, 1);
  f.duckdb_init_set_init_data(info, new ProbeInitData{bind, false},
                              [](void* data) { delete static_cast<ProbeInitData*>(data); });
}

// Three rows: (1, "one"), (NULL, "a string longer than twelve bytes"), (3, NULL).
void probe_function(duckdb_function_info info, duckdb_data_chunk output) {
  const Functions& f = *probe_table;
  auto* init = static_cast<ProbeInitData*>(f.duckdb_function_get_init_data(info));
  if (init->bind->argument == "fail function") {
    f.duckdb_function_set_error(info, "probe function refused");
    return;
  }
  // DuckDB keeps calling until a chunk comes back empty: the first call yields three rows, the
  // second yields size 0 and ends the scan.
  if (init->done) {
    f.duckdb_data_chunk_set_size(output, 0);
    return;
  }
  init->done = true;
  EXPECT_GE(f.duckdb_vector_size(), 3u);
  EXPECT_EQ(f.duckdb_data_chunk_get_column_count(output), 2u);
  duckdb_vector numbers = f.duckdb_data_chunk_get_vector(output, 0);
  duckdb_vector strings = f.duckdb_data_chunk_get_vector(output, 1);
  // Only elements 0 and 2 are written below. Element 1 stays unset because its row is marked null.
  auto* values = static_cast<std::int64_t*>(f.duckdb_vector_get_data(numbers));
  // A vector may have no validity mask until one is asked for, so both calls must come before the
  // mask pointers are fetched.
  f.duckdb_vector_ensure_validity_writable(numbers);
  f.duckdb_vector_ensure_validity_writable(strings);
  std::uint64_t* number_validity = f.duckdb_vector_get_validity(numbers);
  std::uint64_t* string_validity = f.duckdb_vector_get_validity(strings);
  values[0] = 1;
  values[2] = 3;
  f.duckdb_validity_set_row_invalid(number_validity, 1);
  // Row 2 was not marked null, so this leaves the result as it is and only puts the call itself to
  // use.
  f.duckdb_validity_set_row_valid(number_validity, 2);
  const std::string long_text = "a string longer than twelve bytes";
  // DuckDB stores up to 12 bytes inside the string struct itself. "one" fits and the 33-byte text
  // does not, so the two rows cover both layouts.
  f.duckdb_vector_assign_string_element_len(strings, 0, "one", 3);
  f.duckdb_vector_assign_string_element_len(strings, 1, long_text.data(), long_text.size());
  f.duckdb_validity_set_row_invalid(string_validity, 2);
  // Without the size the rows written above would not be seen by the engine.
  f.duckdb_data_chunk_set_size(output, 3);
}

// DuckDB calls this for table names it cannot find. Names other than the two below are left alone,
// so the lookup goes on as if no scan were registered.
void probe_replacement(duckdb_replacement_scan_info info, const char* table_name, void* data) {
  const Functions& f = *probe_table;
  auto* scan = static_cast<ProbeScan*>(data);
  const std::string name = table_name;
  if (name == "probe_rows") {
    ++scan->replacements;
    f.duckdb_replacement_scan_set_function_name(info, "tdb_probe");
    // The length is passed explicitly and must match the literal: 4 + 1 + 11 = 16 bytes.
    duckdb_value argument = f.duckdb_create_varchar_length("from replacement", 16);
    f.duckdb_replacement_scan_add_parameter(info, argument);
    f.duckdb_destroy_value(&argument);
  } else if (name == "probe_refused") {
    f.duckdb_replacement_scan_set_error(info, "probe replacement refused");
  }
}

// One materialised result: column names, types, and every value as text
// ("NULL" for a null).
struct ProbeResult {
  std::vector<std::string> names;
  std::vector<duckdb_type> types;
  std::vector<std::vector<std::string>> rows;
};

// Turns one cell into text. Validity is checked first because the data slot of a null row holds
// nothing meaningful.
std::string probe_cell(const Functions& f, duckdb_type type, duckdb_vector vector, idx_t row) {
  if (!f.duckdb_validity_row_is_valid(f.duckdb_vector_get_validity(vector), row)) return "NULL";
  void* data = f.duckdb_vector_get_data(vector);
  switch (type) {
    case kProbeBigint: return std::to_string(static_cast<std::int64_t*>(data)[row]);
    // std::to_string prints six decimals, so 2.5 reads as "2.500000".
    case kProbeDouble: return std::to_string(static_cast<double*>(data)[row]);
    case kProbeVarchar:
    case kProbeBlob: {
      // Goes through the bridge's own read_string with the table's two accessors, so real strings
      // exercise it too. A failure is reported and the cell becomes "?".
      auto bytes = read_string(f.duckdb_string_t_length, f.duckdb_string_t_data,
                               static_cast<const duckdb_string_t*>(data), row);
      EXPECT_TRUE(bytes.has_value());
      return bytes.value_or("?");
    }
    case kProbeDate: {
      // The raw day count is wrapped in a value so that the library does the formatting: 19724
      // becomes "2024-01-02".
      duckdb_value value = f.duckdb_create_date(static_cast<duckdb_date*>(data)[row]);
      std::string text = probe_varchar(value);
      f.duckdb_destroy_value(&value);
      return text;
    }
    case kProbeTimestamp: {
      duckdb_value value = f.duckdb_create_timestamp(static_cast<duckdb_timestamp*>(data)[row]);
      std::string text = probe_varchar(value);
      f.duckdb_destroy_value(&value);
      return text;
    }
  }
  // A type without a case shows up as a mismatch in the row comparison instead of being misread.
  return "unexpected type " + std::to_string(type);
}

// Runs a statement and drains all its chunks into text. It writes the error only on failure and
// leaves the statement for the caller to destroy.
std::optional<ProbeResult> probe_execute(const Functions& f, duckdb_prepared_statement statement,
                                         std::string* error) {
  duckdb_result result;
  // Zeroed so that reading the error and destroying the result never touch indeterminate fields.
  std::memset(&result, 0, sizeof result);
  if (f.duckdb_execute_prepared(statement, &result) != DuckDBSuccess) {
    *error = f.duckdb_result_error(&result);
    // The error text belongs to the result, so it is copied out first. A failed execution still
    // needs its result destroyed.
    f.duckdb_destroy_result(&result);
    return std::nullopt;
  }
  ProbeResult out;
  const idx_t columns = f.duckdb_column_count(&result);
  for (idx_t c = 0; c < columns; ++c) {
    out.names.push_back(f.duckdb_column_name(&result, c));
    out.types.push_back(f.duckdb_column_type(&result, c));
  }
  for (;;) {
    // Takes the result by value, unlike its neighbours. Each chunk belongs to the caller, and null
    // marks the end.
    duckdb_data_chunk chunk = f.duckdb_fetch_chunk(result);
    if (chunk == nullptr) break;
    EXPECT_EQ(f.duckdb_data_chunk_get_column_count(chunk), columns);
    const idx_t size = f.duckdb_data_chunk_get_size(chunk);
    for (idx_t row = 0; row < size; ++row) {
      std::vector<std::string> cells;
      for (idx_t c = 0; c < columns; ++c) {
        cells.push_back(probe_cell(f, out.types[c], f.duckdb_data_chunk_get_vector(chunk, c), row));
      }
      out.rows.push_back(std::move(cells));
    }
    f.duckdb_destroy_data_chunk(&chunk);
    // Destroying clears the caller's handle, which shows that the declaration passes it by address
    // correctly.
    EXPECT_EQ(chunk, nullptr);
  }
  f.duckdb_destroy_result(&result);
  return out;
}

class DuckDbApiTest : public ::testing::Test {
 protected:
  // A failed assertion here skips the test body but not TearDown, which copes because resetting an
  // empty optional does nothing.
  void SetUp() override {
    const std::string library = testing::real_duckdb_library_path();
    ASSERT_FALSE(library.empty()) << "TESSORADB_DUCKDB_LIBRARY is not set";
    auto api = acquire_api(library);
    ASSERT_TRUE(api.has_value()) << api.error().message();
    api_ = *api;
    // Must be set before any query runs, since the callbacks have no other way to the table.
    probe_table = &api_->functions();
    engine_.emplace(api_);
  }
  void TearDown() override {
    // The engine closes while the table pointer is still set; clearing the pointer first would
    // leave a callback run during closing with null.
    engine_.reset();
    probe_table = nullptr;
  }

  const Functions& f() const { return api_->functions(); }

  // Returns null when the SQL cannot be prepared. With an error pointer the text goes there and
  // the test carries on; without one the failure is recorded against the test.
  duckdb_prepared_statement prepare(const std::string& sql, std::string* error = nullptr) {
    duckdb_prepared_statement statement = nullptr;
    if (f().duckdb_prepare(engine_->connection(), sql.c_str(), &statement) != DuckDBSuccess) {
      const char* text = f().duckdb_prepare_error(statement);
      if (error != nullptr) *error = text != nullptr ? text : "";
      else ADD_FAILURE() << sql << ": " << (text != nullptr ? text : "");
      // A failed prepare still hands back a statement, which owns the error text. It is destroyed
      // only after that text has been copied.
      f().duckdb_destroy_prepare(&statement);
      EXPECT_EQ(statement, nullptr);
      return nullptr;
    }
    return statement;
  }

  // Consumes the statement. The handle is passed by value, so the caller's copy is not cleared and
  // must not be used again.
  std::optional<ProbeResult> run(duckdb_prepared_statement statement, std::string* error) {
    auto result = probe_execute(f(), statement, error);
    f().duckdb_destroy_prepare(&statement);
    return result;
  }

  // Declared before the engine so that it is destroyed after it.
  std::shared_ptr<const Api> api_;
  std::optional<testing::RealDuckDb> engine_;
};

TEST_F(DuckDbApiTest, BindsParametersAndReadsResultsBack) {
  duckdb_prepared_statement positional =
      prepare("SELECT ?::BIGINT AS i, ?::DOUBLE AS d, ?::VARCHAR AS t, ?::BLOB AS b, "
              "?::BIGINT AS n, DATE '2024-01-02' AS day, TIMESTAMP '2024-01-02 03:04:05' AS ts");
  ASSERT_NE(positional, nullptr);
  EXPECT_EQ(f().duckdb_nparams(positional), 5u);
  EXPECT_EQ(f().duckdb_prepared_statement_type(positional), 1);
  const std::string text = "h\xc3\xa9llo, a text past the inline size";
  // The leading zero byte would cut a C string to nothing, so the blob survives only if its length
  // is carried all the way.
  const unsigned char blob[] = {0x00, 'z', 0xff};
  // Parameters count from 1. The value does not fit in 32 bits, so a too narrow argument type
  // would change it.
  EXPECT_EQ(f().duckdb_bind_int64(positional, 1, -9'000'000'000'000), DuckDBSuccess);
  EXPECT_EQ(f().duckdb_bind_double(positional, 2, 2.5), DuckDBSuccess);
  EXPECT_EQ(f().duckdb_bind_varchar_length(positional, 3, text.data(), text.size()), DuckDBSuccess);
  EXPECT_EQ(f().duckdb_bind_blob(positional, 4, blob, sizeof blob), DuckDBSuccess);
  EXPECT_EQ(f().duckdb_bind_null(positional, 5), DuckDBSuccess);
  std::string error;
  auto result = run(positional, &error);
  ASSERT_TRUE(result.has_value()) << error;
  EXPECT_EQ(result->names, (std::vector<std::string>{"i", "d", "t", "b", "n", "day", "ts"}));
  EXPECT_EQ(result->types, (std::vector<duckdb_type>{kProbeBigint, kProbeDouble, kProbeVarchar,
                                                      kProbeBlob, kProbeBigint, kProbeDate,
                                                      kProbeTimestamp}));
  ASSERT_EQ(result->rows.size(), 1u);
  EXPECT_EQ(result->rows[0],
            (std::vector<std::string>{"-9000000000000", "2.500000", text,
                                      std::string("\0z\xff", 3), "NULL", "2024-01-02",
                                      "2024-01-02 03:04:05"}));

  duckdb_prepared_statement named = prepare("SELECT $x::BIGINT + 1 AS y");
  ASSERT_NE(named, nullptr);
  idx_t index = 0;
  // The name is looked up without its dollar sign. The index found is then used like a positional
  // one, and 41 + 1 gives 42.
  ASSERT_EQ(f().duckdb_bind_parameter_index(named, &index, "x"), DuckDBSuccess);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(f().duckdb_bind_int64(named, index, 41), DuckDBSuccess);
  result = run(named, &error);
  ASSERT_TRUE(result.has_value()) << error;
  EXPECT_EQ(result->rows, (std::vector<std::vector<std::string>>{{"42"}}));

  std::string prepare_error;
  EXPECT_EQ(prepare("SELEKT 1", &prepare_error), nullptr);
  EXPECT_NE(prepare_error.find("syntax error"), std::string::npos) << prepare_error;

  // The syntax is valid, so preparing succeeds and the conversion error has to come from
  // execution.
  duckdb_prepared_statement failing = prepare("SELECT CAST('x' AS INTEGER)");
  ASSERT_NE(failing, nullptr);
  EXPECT_FALSE(run(failing, &error).has_value());
  EXPECT_NE(error.find("Conversion Error"), std::string::npos) << error;
}

TEST_F(DuckDbApiTest, ConvertsValues) {
  duckdb_value day = f().duckdb_create_date(duckdb_date{19724});
  EXPECT_EQ(f().duckdb_get_date(day).days, 19724);
  // The type handle is owned by the value, so it is not destroyed separately.
  EXPECT_EQ(f().duckdb_get_type_id(f().duckdb_get_value_type(day)), kProbeDate);
  EXPECT_EQ(probe_varchar(day), "2024-01-02");
  f().duckdb_destroy_value(&day);
  EXPECT_EQ(day, nullptr);

  // Day 19724 is 1,704,153,600 seconds after the epoch; 03:04:05 adds 11,045, and the total is
  // counted in microseconds.
  duckdb_value moment = f().duckdb_create_timestamp(duckdb_timestamp{1'704'164'645'000'000});
  EXPECT_EQ(f().duckdb_get_timestamp(moment).micros, 1'704'164'645'000'000);
  EXPECT_EQ(probe_varchar(moment), "2024-01-02 03:04:05");
  f().duckdb_destroy_value(&moment);

  duckdb_value real = f().duckdb_create_double(-7.0);
  EXPECT_EQ(f().duckdb_get_type_id(f().duckdb_get_value_type(real)), kProbeDouble);
  // The getter casts, so a double value can be read as an integer.
  EXPECT_EQ(f().duckdb_get_int64(real), -7);
  f().duckdb_destroy_value(&real);

  // Only the first 10 of the 13 bytes are taken, which drops "xyz" and leaves text that casts to a
  // date.
  duckdb_value written = f().duckdb_create_varchar_length("2024-01-02xyz", 10);
  EXPECT_EQ(f().duckdb_get_type_id(f().duckdb_get_value_type(written)), kProbeVarchar);
  EXPECT_EQ(probe_varchar(written), "2024-01-02");
  EXPECT_EQ(f().duckdb_get_date(written).days, 19724);
  f().duckdb_destroy_value(&written);
}

TEST_F(DuckDbApiTest, RunsATableFunctionAndAReplacementScan) {
  ProbeScan scan;
  duckdb_table_function function = f().duckdb_create_table_function();
  f().duckdb_table_function_set_name(function, "tdb_probe");
  duckdb_logical_type varchar = f().duckdb_create_logical_type(kProbeVarchar);
  f().duckdb_table_function_add_parameter(function, varchar);
  f().duckdb_destroy_logical_type(&varchar);
  EXPECT_EQ(varchar, nullptr);
  f().duckdb_table_function_set_extra_info(
      function, &scan, [](void* data) { static_cast<ProbeScan*>(data)->extra_info_deleted = true; });
  f().duckdb_table_function_set_bind(function, probe_bind);
  f().duckdb_table_function_set_init(function, probe_init);
  f().duckdb_table_function_set_function(function, probe_function);
  f().duckdb_table_function_supports_projection_pushdown(function, false);
  EXPECT_EQ(f().duckdb_register_table_function(engine_->connection(), function), DuckDBSuccess);
  // Registration has already given the database its own copy, so the builder can go while
  // tdb_probe stays callable.
  f().duckdb_destroy_table_function(&function);
  EXPECT_EQ(function, nullptr);
  // The last argument is a delete callback. It is null here because the test owns the scan object.
  f().duckdb_add_replacement_scan(engine_->database(), probe_replacement, &scan, nullptr);

  std::string error;
  auto direct = run(prepare("SELECT n, s FROM tdb_probe('direct')"), &error);
  ASSERT_TRUE(direct.has_value()) << error;
  const std::vector<std::vector<std::string>> rows{
      {"1", "one"}, {"NULL", "a string longer than twelve bytes"}, {"3", "NULL"}};
  EXPECT_EQ(direct->rows, rows);
  EXPECT_EQ(scan.parameter_count, 1u);
  EXPECT_EQ(scan.projected_columns, 2u);

  // No table has this name, so the query works only if the replacement turns it into
  // tdb_probe('from replacement').
  auto replaced = run(prepare("SELECT * FROM probe_rows"), &error);
  ASSERT_TRUE(replaced.has_value()) << error;
  EXPECT_EQ(replaced->rows, rows);
  EXPECT_EQ(scan.replacements, 1);
  EXPECT_EQ(scan.bound_arguments.back(), "from replacement");

  struct Refusal {
    const char* sql;
    const char* text;
  };
  const Refusal refusals[] = {
      {"SELECT * FROM tdb_probe('fail bind')", "probe bind refused"},
      {"SELECT * FROM tdb_probe('fail init')", "probe init refused"},
      {"SELECT * FROM tdb_probe('fail function')", "probe function refused"},
      {"SELECT * FROM probe_refused", "probe replacement refused"},
  };
  // A refusal may surface while preparing or while executing. The message starts as the prepare
  // error and is overwritten by run if the statement got that far.
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.sql);
    std::string prepare_error;
    duckdb_prepared_statement statement = prepare(refusal.sql, &prepare_error);
    std::string message = prepare_error;
    if (statement != nullptr) {
      EXPECT_FALSE(run(statement, &message).has_value());
    }
    EXPECT_NE(message.find(refusal.text), std::string::npos) << message;
  }

  engine_.reset();  // closing the database frees the function's extra info
  EXPECT_TRUE(scan.extra_info_deleted);
}

TEST(ReadStringTest, CopiesBytesAndAsksForDataOnlyWhenThereAreSome) {
  // Static so that the lambdas can use them without capturing, which keeps them convertible to
  // plain function pointers.
  static int data_calls = 0;
  static const char* data_answer = nullptr;
  // Statics outlive one run of the test, so a repeated run has to start the count again.
  data_calls = 0;
  const auto length_of = [](duckdb_string_t value) { return value.value.inlined.length; };
  const auto data_of = [](duckdb_string_t*) {
    ++data_calls;
    return data_answer;
  };
  duckdb_string_t strings[2];
  std::memset(strings, 0, sizeof strings);
  // String 0 keeps length 0 from the memset; string 1 claims three bytes.
  strings[1].value.inlined.length = 3;

  auto empty = read_string(length_of, data_of, strings, 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");
  EXPECT_EQ(data_calls, 0);

  // Six bytes are on offer but the length says 3, so the copy must stop at "abc".
  data_answer = "abcdef";
  auto three = read_string(length_of, data_of, strings, 1);
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(*three, "abc");

  // Null data is an error only because the length is not zero.
  data_answer = nullptr;
  auto missing = read_string(length_of, data_of, strings, 1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "DuckDB string contains null data");
  // One call for "abc" and one for the null answer; the empty string added none.
  EXPECT_EQ(data_calls, 2);
}

}  // namespace
}  // namespace tessoradb::analytics
