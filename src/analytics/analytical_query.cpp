// One analytical statement, from preparing it in DuckDB to the materialised
// result: the query's state goes into the runtime's single active-query slot
// (the scan's callbacks find the snapshot there), the statement is prepared,
// admitted when asked, bound and executed, and its result read chunk by
// chunk into values of the result surface. Every DuckDB object is released
// and the slot emptied on every path.
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "analytics/admission.hpp"
#include "analytics/analytical_runtime.hpp"
#include "analytics/duckdb_text.hpp"
#include "runtime/domain/message_format.hpp"
#include "runtime/domain/utf8.hpp"
#include "runtime/sql/sql_errors.hpp"

namespace tessoradb::analytics {

using namespace duckdb;
using runtime::SqliteBindings;
using runtime::SqliteValue;

namespace {

// DuckDB's result type numbers on the result surface.
enum ResultType : std::int32_t {
  kBoolean = 1,
  kTinyint = 2,
  kSmallint = 3,
  kInteger = 4,
  kBigint = 5,
  kUtinyint = 6,
  kUsmallint = 7,
  kUinteger = 8,
  kUbigint = 9,
  kFloat = 10,
  kDouble = 11,
  kTimestamp = 12,
  kDate = 13,
  kHugeint = 16,
  kVarchar = 17,
  kBlob = 18,
  kUhugeint = 32,
};

// Runs for each result column before the first chunk is fetched, so an unsupported type fails the
// query even when it returns no rows. Several widths share one kind (TINYINT and HUGEINT are both
// Signed), which is why run_statement keeps the raw type numbers for read_value. A type added here
// needs a case in read_value as well, or it passes this check and fails at its first non-null
// value.
std::expected<DuckDbColumnKind, DuckDbError> column_kind(std::int32_t type) {
  switch (type) {
    case kBoolean: return DuckDbColumnKind::Boolean;
    case kTinyint:
    case kSmallint:
    case kInteger:
    case kBigint:
    case kHugeint: return DuckDbColumnKind::Signed;
    case kUtinyint:
    case kUsmallint:
    case kUinteger:
    case kUbigint:
    case kUhugeint: return DuckDbColumnKind::Unsigned;
    case kFloat:
    case kDouble: return DuckDbColumnKind::Double;
    case kTimestamp:
    case kDate:
    case kVarchar: return DuckDbColumnKind::Text;
    case kBlob: return DuckDbColumnKind::Blob;
    default:
      return std::unexpected(DuckDbError(runtime::format_message(
          "DuckDB result type {} is outside the tessoradb analytical result surface", type)));
  }
}

// Owns the prepared statement; destroyed on every exit.
class PreparedGuard {
 public:
  explicit PreparedGuard(const Api& api) : api_(api) {}
  PreparedGuard(const PreparedGuard&) = delete;
  PreparedGuard& operator=(const PreparedGuard&) = delete;
  ~PreparedGuard() {
    // A statement that failed to prepare can still leave a handle here, because its error text is
    // read from it; that handle is destroyed too. Null means there was nothing to release.
    if (statement != nullptr) api_->duckdb_destroy_prepare(&statement);
  }
  duckdb_prepared_statement statement = nullptr;

 private:
  const Api& api_;
};

// Owns the result of one execution. It is declared after the PreparedGuard in run_statement, so it
// is destroyed before the statement it came from.
class ResultGuard {
 public:
  explicit ResultGuard(const Api& api) : api_(api) {}
  ResultGuard(const ResultGuard&) = delete;
  ResultGuard& operator=(const ResultGuard&) = delete;
  ~ResultGuard() {
    if (filled) api_->duckdb_destroy_result(&result);
  }
  duckdb_result result{};
  // Set before the execute call, not after its success, because a failed execution also leaves a
  // result (the error text lives in it) that has to be destroyed.
  bool filled = false;

 private:
  const Api& api_;
};

// Owns one fetched chunk for one turn of the fetch loop. Values must be copied out before the turn
// ends, since the chunk's vectors go with it.
class ChunkGuard {
 public:
  ChunkGuard(const Api& api, duckdb_data_chunk chunk) : api_(api), chunk_(chunk) {}
  ChunkGuard(const ChunkGuard&) = delete;
  ChunkGuard& operator=(const ChunkGuard&) = delete;
  // There is no null test here: the fetch loop leaves on a null chunk before it builds a guard.
  ~ChunkGuard() { api_->duckdb_destroy_data_chunk(&chunk_); }
  duckdb_data_chunk get() const noexcept { return chunk_; }

 private:
  const Api& api_;
  duckdb_data_chunk chunk_;
};

// Binds one value by its kind. `index` counts from 1, as DuckDB numbers parameters.
std::expected<void, DuckDbError> bind_one(const Api::Functions& f,
                                          duckdb_prepared_statement statement, idx_t index,
                                          const SqliteValue& value) {
  // Starts as a failure, so a kind that no case handles is reported as a refused binding instead
  // of passing as bound.
  duckdb_state state = DuckDBError;
  switch (value.kind()) {
    case runtime::SqliteValueKind::Null: state = f.duckdb_bind_null(statement, index); break;
    case runtime::SqliteValueKind::Boolean:
      // A boolean is bound as the 64-bit integer 1 or 0, so the statement sees a number and not a
      // DuckDB BOOLEAN.
      state = f.duckdb_bind_int64(statement, index, *value.as_boolean() ? 1 : 0);
      break;
    case runtime::SqliteValueKind::Integer:
      state = f.duckdb_bind_int64(statement, index, *value.as_integer());
      break;
    case runtime::SqliteValueKind::Real:
      state = f.duckdb_bind_double(statement, index, *value.as_real());
      break;
    case runtime::SqliteValueKind::Text: {
      const auto text = *value.as_text();
      // The length is passed along, so the text needs no terminator and is not cut at a NUL byte
      // inside it.
      state = f.duckdb_bind_varchar_length(statement, index, text.data(), text.size());
      break;
    }
    case runtime::SqliteValueKind::Blob: {
      const auto blob = *value.as_blob();
      state = f.duckdb_bind_blob(statement, index, blob.data(), blob.size());
      break;
    }
  }
  if (state != DuckDBSuccess) {
    return std::unexpected(
        DuckDbError(runtime::format_message("DuckDB refused the binding at position {}", index)));
  }
  return {};
}

DuckDbError wrong_binding_count(idx_t expected, std::size_t supplied) {
  return DuckDbError(runtime::format_message("the analytical query takes {} {}, {} supplied",
                                             expected, expected == 1 ? "binding" : "bindings",
                                             supplied));
}

// Drops at most one leading marker, the form in which DuckDB is asked for a name: ":id", "$id" and
// "id" all give "id", while "$$id" gives "$id". An empty name stays empty. The view points into
// `name`, which must outlive it.
std::string_view bound_form(std::string_view name) {
  if (!name.empty() && (name[0] == '$' || name[0] == ':' || name[0] == '?' || name[0] == '@')) {
    name.remove_prefix(1);
  }
  return name;
}

// Checks the number of bindings before the first one is bound, then binds by position or by name.
// The first failure ends the work and leaves earlier parameters bound, which does no harm because
// run_statement then destroys the statement.
std::expected<void, DuckDbError> bind_parameters(const Api::Functions& f,
                                                 duckdb_prepared_statement statement,
                                                 const SqliteBindings& bindings) {
  const idx_t expected = f.duckdb_nparams(statement);
  if (const auto* positional = bindings.as_positional()) {
    if (positional->size() != expected)
      return std::unexpected(wrong_binding_count(expected, positional->size()));
    for (std::size_t i = 0; i < positional->size(); ++i) {
      // The list counts from 0 and DuckDB from 1: the first value, i = 0, goes to position 1.
      auto bound = bind_one(f, statement, i + 1, (*positional)[i]);
      if (!bound) return bound;
    }
    return {};
  }
  const auto& named = *bindings.as_named();
  // Two different keys such as ":id" and "id" name the same DuckDB parameter, and the later value
  // would replace the earlier one. The set holds views into the keys of `named`, which stay in
  // place while it is used.
  std::set<std::string_view> forms;
  for (const auto& [name, value] : named) {
    if (!forms.insert(bound_form(name)).second) {
      return std::unexpected(DuckDbError(runtime::sql::binding_named_twice_text(name)));
    }
  }
  // Compared after the duplicate test, so ":id" and "id" given to a query with one parameter are
  // reported as a name bound twice, not as a count of 2 against 1.
  if (named.size() != expected) return std::unexpected(wrong_binding_count(expected, named.size()));
  for (const auto& [name, value] : named) {
    const std::string form(bound_form(name));
    // The lookup below takes a C string, which ends at the first NUL, so a name like "a", NUL, "b"
    // would be looked up as "a".
    if (form.find('\0') != std::string::npos) {
      return std::unexpected(
          DuckDbError("an analytical binding name contains an interior NUL byte"));
    }
    // Positions start at 1, so 0 can serve as "not found" even if the lookup itself reports
    // success.
    idx_t index = 0;
    if (f.duckdb_bind_parameter_index(statement, &index, form.c_str()) != DuckDBSuccess ||
        index == 0) {
      return std::unexpected(DuckDbError(
          runtime::format_message("the analytical query has no binding named {}", name)));
    }
    auto bound = bind_one(f, statement, index, value);
    if (!bound) return bound;
  }
  return {};
}

// Reads entry `row` of a packed column array: for a 4-byte T, row 3 is copied from byte 12. The
// copy avoids any demand on alignment or aliasing. T must have exactly the width DuckDB stores for
// the column's type, or every row after the first is read from the wrong place.
template <class T>
T element(const void* data, idx_t row) {
  T value;
  std::memcpy(&value, static_cast<const char*>(data) + row * sizeof(T), sizeof(T));
  return value;
}

// DuckDB's own text for a DATE or TIMESTAMP value it made.
std::expected<std::string, DuckDbError> formatted(const Api::Functions& f, duckdb_value value,
                                                  std::string_view context) {
  // This function takes over `value`: from here on, each path that returns has destroyed it, and
  // callers must not use it again.
  if (value == nullptr) {
    return std::unexpected(
        DuckDbError(runtime::format_message("DuckDB could not allocate {}", context)));
  }
  char* text = f.duckdb_get_varchar(value);
  if (text == nullptr) {
    f.duckdb_destroy_value(&value);
    return std::unexpected(
        DuckDbError(runtime::format_message("DuckDB could not format {}", context)));
  }
  // The outcome is held until the text and the value are both released, so a failed copy frees
  // them as well. The copy has to come before the free, as `text` points at DuckDB's memory.
  auto copied = c_string(text, context);
  f.duckdb_free(text);
  f.duckdb_destroy_value(&value);
  return copied;
}

// Converts one cell that the caller has already found to be non-null. `data` is the start of the
// column's array, and `type` decides the width at which it is read, so the two must belong to the
// same column.
std::expected<DuckDbValue, DuckDbError> read_value(const Api& api, std::int32_t type,
                                                   const void* data, idx_t row) {
  const auto& f = api.functions();
  switch (type) {
    case kBoolean: return DuckDbValue(element<std::uint8_t>(data, row) != 0);
    case kTinyint: return DuckDbValue(DuckDbSigned{element<std::int8_t>(data, row)});
    case kSmallint: return DuckDbValue(DuckDbSigned{element<std::int16_t>(data, row)});
    case kInteger: return DuckDbValue(DuckDbSigned{element<std::int32_t>(data, row)});
    case kBigint: return DuckDbValue(DuckDbSigned{element<std::int64_t>(data, row)});
    // The halves are joined as unsigned bits and only then read as signed. Going through uint64
    // first keeps the sign of `upper` from spreading and avoids shifting a negative number. With
    // upper = -1 and lower = 2^64 - 2, every bit but the lowest is set, which is -2; with upper =
    // 1 and lower = 5 the value is 2^64 + 5.
    case kHugeint: {
      const auto huge = element<duckdb_hugeint>(data, row);
      return DuckDbValue(static_cast<DuckDbSigned>(
          (static_cast<DuckDbUnsigned>(static_cast<std::uint64_t>(huge.upper)) << 64) |
          huge.lower));
    }
    case kUtinyint: return DuckDbValue(DuckDbUnsigned{element<std::uint8_t>(data, row)});
    case kUsmallint: return DuckDbValue(DuckDbUnsigned{element<std::uint16_t>(data, row)});
    case kUinteger: return DuckDbValue(DuckDbUnsigned{element<std::uint32_t>(data, row)});
    case kUbigint: return DuckDbValue(DuckDbUnsigned{element<std::uint64_t>(data, row)});
    case kUhugeint: {
      const auto huge = element<duckdb_uhugeint>(data, row);
      return DuckDbValue((static_cast<DuckDbUnsigned>(huge.upper) << 64) | huge.lower);
    }
    // Widening is exact, so a FLOAT shows its stored value: 0.1 comes out as about
    // 0.100000001490116.
    case kFloat: return DuckDbValue(static_cast<double>(element<float>(data, row)));
    case kDouble: return DuckDbValue(element<double>(data, row));
    case kTimestamp: {
      auto text = formatted(f, f.duckdb_create_timestamp(element<duckdb_timestamp>(data, row)),
                            "DuckDB TIMESTAMP result");
      if (!text) return std::unexpected(std::move(text.error()));
      return DuckDbValue(std::move(*text));
    }
    case kDate: {
      auto text =
          formatted(f, f.duckdb_create_date(element<duckdb_date>(data, row)), "DuckDB DATE result");
      if (!text) return std::unexpected(std::move(text.error()));
      return DuckDbValue(std::move(*text));
    }
    case kVarchar:
    case kBlob: {
      auto bytes = read_string(f.duckdb_string_t_length, f.duckdb_string_t_data,
                               static_cast<const duckdb_string_t*>(data), row);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      // A blob leaves before the UTF-8 test, since its bytes may be anything.
      if (type == kBlob)
        return DuckDbValue(std::vector<std::uint8_t>(bytes->begin(), bytes->end()));
      // Result text is data, so bad UTF-8 fails the query here; DuckDB's error messages are
      // repaired instead.
      if (!runtime::is_valid_utf8(*bytes)) {
        return std::unexpected(DuckDbError("DuckDB returned invalid UTF-8 text"));
      }
      return DuckDbValue(std::move(*bytes));
    }
    default: break;
  }
  // Column types were checked before the first chunk.
  return std::unexpected(DuckDbError(runtime::format_message(
      "DuckDB result type {} is outside the tessoradb analytical result surface", type)));
}

// Turns DuckDB's column arrays into rows. They are collected in `read` first and appended to
// `rows` only once the whole chunk has converted, so a failure adds no part of the chunk.
std::expected<void, DuckDbError> read_chunk(const Api& api, duckdb_data_chunk chunk,
                                            const std::vector<std::int32_t>& types,
                                            std::vector<std::vector<DuckDbValue>>& rows) {
  const auto& f = api.functions();
  // The loops below index the chunk's columns by position in `types`, so the two counts have to
  // agree first.
  if (f.duckdb_data_chunk_get_column_count(chunk) != types.size()) {
    return std::unexpected(
        DuckDbError("DuckDB result chunk column count does not match its schema"));
  }
  const idx_t size = f.duckdb_data_chunk_get_size(chunk);
  std::vector<duckdb_vector> vectors(types.size());
  for (std::size_t column = 0; column < types.size(); ++column) {
    vectors[column] = f.duckdb_data_chunk_get_vector(chunk, column);
    if (size != 0 && vectors[column] == nullptr) {
      return std::unexpected(DuckDbError("DuckDB result chunk contains a null vector"));
    }
  }
  // A validity pointer left null means that the column has no nulls in this chunk, not that
  // something is missing.
  std::vector<std::uint64_t*> validity(types.size(), nullptr);
  std::vector<void*> data(types.size(), nullptr);
  // The size test is in the loop condition so that an empty chunk, whose vectors were allowed to
  // be null above, is never asked for its data.
  for (std::size_t column = 0; column < types.size() && size != 0; ++column) {
    validity[column] = f.duckdb_vector_get_validity(vectors[column]);
    data[column] = f.duckdb_vector_get_data(vectors[column]);
  }
  std::vector<std::vector<DuckDbValue>> read;
  read.reserve(size);
  for (idx_t row = 0; row < size; ++row) {
    std::vector<DuckDbValue> values;
    values.reserve(types.size());
    for (std::size_t column = 0; column < types.size(); ++column) {
      // Validity is tested before the data pointer: the slot of a NULL holds no meaningful value,
      // and a column without data is accepted as long as all its rows are NULL.
      if (validity[column] != nullptr && !f.duckdb_validity_row_is_valid(validity[column], row)) {
        values.emplace_back(DuckDbNull{});
        continue;
      }
      if (data[column] == nullptr)
        return std::unexpected(DuckDbError("DuckDB result vector contains null data"));
      auto value = read_value(api, types[column], data[column], row);
      if (!value) return std::unexpected(std::move(value.error()));
      values.push_back(std::move(*value));
    }
    read.push_back(std::move(values));
  }
  for (auto& row : read) rows.push_back(std::move(row));
  return {};
}

// Copies the message, because DuckDB's text belongs to the statement and goes when the guard
// destroys it. A null statement or a null text gives the fallback wording.
std::string prepare_error_text(const Api::Functions& f, duckdb_prepared_statement statement) {
  const char* text = statement != nullptr ? f.duckdb_prepare_error(statement) : nullptr;
  if (text == nullptr) return "unknown DuckDB error";
  return runtime::repaired_utf8(std::string(text));
}

// The statement's run, from prepare to the last chunk.
std::expected<DuckDbQueryResult, DuckDbError> run_statement(const Api& api,
                                                            duckdb_connection connection,
                                                            const std::string& sql,
                                                            const SqliteBindings& bindings,
                                                            bool admission) {
  const auto& f = api.functions();
  PreparedGuard prepared(api);
  if (f.duckdb_prepare(connection, sql.c_str(), &prepared.statement) != DuckDBSuccess) {
    // Only the error text may be asked of a statement that failed to prepare.
    return std::unexpected(DuckDbError(runtime::format_message(
        "DuckDB could not prepare the query: {}", prepare_error_text(f, prepared.statement))));
  }
  // Admission needs the type number of the prepared statement, so it cannot come before the
  // prepare; it comes before binding and execution, so a refused statement is never executed.
  if (admission) {
    auto admitted = admit_statement(f.duckdb_prepared_statement_type(prepared.statement), sql);
    if (!admitted) return std::unexpected(std::move(admitted.error()));
  }
  auto bound = bind_parameters(f, prepared.statement, bindings);
  if (!bound) return std::unexpected(std::move(bound.error()));

  ResultGuard result(api);
  result.filled = true;
  if (f.duckdb_execute_prepared(prepared.statement, &result.result) != DuckDBSuccess) {
    const char* text = f.duckdb_result_error(&result.result);
    return std::unexpected(DuckDbError(runtime::format_message(
        "DuckDB query failed: {}", text != nullptr ? runtime::repaired_utf8(std::string(text))
                                                   : std::string("unknown DuckDB error"))));
  }
  DuckDbQueryResult output;
  std::vector<std::int32_t> types;
  const idx_t columns = f.duckdb_column_count(&result.result);
  // Names and types are settled before any chunk is read, so a query without rows still returns
  // its columns. `types` and `output.columns` grow together and stay in the same order.
  for (idx_t column = 0; column < columns; ++column) {
    auto name = c_string(f.duckdb_column_name(&result.result, column), "DuckDB result column name");
    if (!name) return std::unexpected(std::move(name.error()));
    const std::int32_t type = f.duckdb_column_type(&result.result, column);
    auto kind = column_kind(type);
    if (!kind) return std::unexpected(std::move(kind.error()));
    output.columns.push_back(DuckDbColumn{std::move(*name), *kind});
    types.push_back(type);
  }
  // Each chunk is copied and destroyed before the next is fetched, so one raw chunk is held at a
  // time while the converted rows build up in memory.
  for (;;) {
    duckdb_data_chunk raw = f.duckdb_fetch_chunk(result.result);
    if (raw == nullptr) break;
    ChunkGuard chunk(api, raw);
    auto read = read_chunk(api, chunk.get(), types, output.rows);
    if (!read) return std::unexpected(std::move(read.error()));
  }
  return output;
}

}  // namespace

std::expected<DuckDbQueryResult, DuckDbError> DuckDbAnalyticalRuntime::query(
    runtime::SqliteSession& session, const std::string& sql) {
  return query_with(session, sql, SqliteBindings());
}

std::expected<DuckDbQueryResult, DuckDbError> DuckDbAnalyticalRuntime::query_with(
    runtime::SqliteSession& session, const std::string& sql, const SqliteBindings& bindings) {
  auto snapshot = runtime::open_analytical_read_snapshot(session, reader_count_);
  if (!snapshot) {
    return std::unexpected(DuckDbError(runtime::format_message(
        "could not pin analytical snapshot: {}", snapshot.error().message())));
  }
  // The session forms pass no admission check; a caller that needs one has to use
  // query_snapshot_with.
  return query_snapshot_with(std::move(*snapshot), sql, bindings, false);
}

std::expected<DuckDbQueryResult, DuckDbError> DuckDbAnalyticalRuntime::query_snapshot(
    runtime::AnalyticalReadSnapshot snapshot, const std::string& sql) {
  return query_snapshot_with(std::move(snapshot), sql, SqliteBindings(), false);
}

// The other query forms all end here. The slot is filled before the prepare, because the scan's
// callbacks look there for the snapshot, and emptied only after run_statement has returned and its
// guards have destroyed the result and the statement.
std::expected<DuckDbQueryResult, DuckDbError> DuckDbAnalyticalRuntime::query_snapshot_with(
    runtime::AnalyticalReadSnapshot snapshot, const std::string& sql,
    const SqliteBindings& bindings, bool admission) {
  if (!open_) return std::unexpected(DuckDbError("DuckDB analytical runtime is closed"));
  // DuckDB is given a C string and would stop at the NUL, while admission reads the whole string;
  // refusing it keeps both looking at the same text.
  if (sql.find('\0') != std::string::npos) {
    return std::unexpected(DuckDbError("DuckDB SQL contains an interior NUL byte"));
  }
  // The local reference keeps the metrics readable after the slot has let go of the query.
  auto query = std::make_shared<QueryState>(
      QueryState{std::make_shared<const runtime::AnalyticalReadSnapshot>(std::move(snapshot)),
                 std::make_shared<ScanMetrics>()});
  auto begun = extra_->begin_query(query);
  if (!begun) return std::unexpected(std::move(begun.error()));
  // From here the slot holds the query until it is finished, on every path;
  // an exception leaves it through the guard.
  struct ActiveQuery {
    ScannerExtra& extra;
    bool armed = true;
    ~ActiveQuery() {
      // The result is dropped because a destructor running during an exception has no way to
      // report it.
      if (armed) (void)extra.finish_query();
    }
  } active{*extra_};
  auto outcome = run_statement(*api_, connection_, sql, bindings, admission);
  // Disarmed before the explicit call, so the slot is not finished twice. The explicit call exists
  // because its failure has to reach the caller.
  active.armed = false;
  auto finished = extra_->finish_query();
  // A slot that could not be emptied outranks the query's own outcome, even a successful one.
  if (!finished) return std::unexpected(std::move(finished.error()));
  if (!outcome) return outcome;
  outcome->metrics = query->metrics->report();
  return outcome;
}

}  // namespace tessoradb::analytics
