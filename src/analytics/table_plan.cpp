#include "analytics/table_plan.hpp"

#include <array>
#include <utility>

#include "runtime/domain/message_format.hpp"
#include "runtime/domain/unicode_text.hpp"

namespace tessoradb::analytics {
namespace {

using runtime::SqliteBindings;
using runtime::SqliteValue;

// Folds ASCII letters only and ignores the locale; bytes of multi-byte UTF-8 characters pass
// through unchanged.
char ascii_upper(char c) noexcept {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}
char ascii_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// SQLite also ignores only ASCII case when it matches column names, so this agrees with it on
// whether a column hides a rowid alias.
bool equal_ascii_folded(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

SqliteBindings one_text(std::string_view text) {
  return SqliteBindings::positional({SqliteValue::text(std::string(text))});
}

// The single row of `pragma_table_list` for `name`: {stored name, type,
// without-rowid flag}.
struct TableListing {
  std::string stored;
  std::string type;
  std::int64_t without_rowid = 0;
};

std::expected<TableListing, DuckDbError> list_table(const runtime::AnalyticalReadSnapshot& snapshot,
                                                    std::string_view name) {
  // The name is bound as a parameter and never becomes part of the SQL. NOCASE lets `Orders` find
  // `orders`, and the later steps use the stored spelling from the result.
  auto listed = snapshot.execute(0,
                                 "SELECT name, type, wr FROM pragma_table_list WHERE schema='main' "
                                 "AND name COLLATE NOCASE = ?1",
                                 one_text(name));
  if (!listed) {
    return std::unexpected(DuckDbError(runtime::format_message(
        "could not inspect tessoradb table: {}", listed.error().message())));
  }
  if (listed->rows.empty()) {
    return std::unexpected(DuckDbError(
        runtime::format_message("tessoradb main schema has no table or view named {}", name)));
  }
  if (listed->rows.size() > 1)
    return std::unexpected(DuckDbError("SQLite table-list metadata is ambiguous"));
  const auto& row = listed->rows.front();
  // The shape is checked before the values are dereferenced below; an empty optional there would
  // be undefined behavior.
  if (row.size() != 3 || !row[0].as_text() || !row[1].as_text() || !row[2].as_integer()) {
    return std::unexpected(DuckDbError("SQLite table-list metadata has an unexpected shape"));
  }
  return TableListing{std::string(*row[0].as_text()), std::string(*row[1].as_text()),
                      *row[2].as_integer()};
}

std::expected<std::vector<ScanColumn>, DuckDbError> readable_columns(
    const runtime::AnalyticalReadSnapshot& snapshot, const std::string& stored) {
  // `table_xinfo` is used because, unlike `table_info`, it also lists generated columns. Ordering
  // by `cid` keeps the table's own column order.
  auto described = snapshot.execute(
      0, "SELECT name, type, hidden FROM pragma_table_xinfo(?1) ORDER BY cid", one_text(stored));
  if (!described) {
    return std::unexpected(DuckDbError(runtime::format_message(
        "could not inspect tessoradb columns: {}", described.error().message())));
  }
  std::vector<ScanColumn> columns;
  for (const auto& row : described->rows) {
    const bool type_ok =
        row.size() == 3 && (row[1].as_text() || row[1].kind() == runtime::SqliteValueKind::Null);
    if (!type_ok || !row[0].as_text() || !row[2].as_integer()) {
      return std::unexpected(DuckDbError("SQLite column metadata has an unexpected shape"));
    }
    const std::string_view name = *row[0].as_text();
    const std::int64_t hidden = *row[2].as_integer();
    if (hidden == 1) continue;  // a virtual table's hidden column
    // Classes 2 and 3 are virtual and stored generated columns, which can be selected like
    // ordinary ones. Any other class stops the plan instead of being guessed at.
    if (hidden != 0 && hidden != 2 && hidden != 3) {
      return std::unexpected(DuckDbError(runtime::format_message(
          "SQLite column {} has an unknown hidden-column class {}", name, hidden)));
    }
    // A missing type is treated as an empty one, which `kind_of_declared_type` maps to Blob.
    const std::string_view declared = row[1].as_text().value_or(std::string_view());
    columns.push_back(ScanColumn{std::string(name), kind_of_declared_type(declared)});
  }
  return columns;
}

// A user column with one of these names hides the rowid behind it, so the first free name is
// taken: a table with a column `RowID` gets `_rowid_`. If all three are taken, the rowid cannot be
// reached and the table is not split.
std::optional<std::string> free_rowid_alias(const std::vector<ScanColumn>& columns) {
  for (const char* alias : {"rowid", "_rowid_", "oid"}) {
    bool taken = false;
    for (const auto& column : columns) taken = taken || equal_ascii_folded(column.name, alias);
    if (!taken) return std::string(alias);
  }
  return std::nullopt;
}

}  // namespace

std::int32_t duckdb_type_of(ScanColumnKind kind) noexcept {
  switch (kind) {
    case ScanColumnKind::Bigint: return 5;
    case ScanColumnKind::Double: return 11;
    case ScanColumnKind::Date: return 13;
    case ScanColumnKind::Timestamp: return 12;
    case ScanColumnKind::Varchar: return 17;
    case ScanColumnKind::Blob: return 18;
  }
  // Reached only for a value outside the enum; the switch covers each named kind.
  return 17;
}

// The order of the tests decides the result. The first ones follow SQLite's affinity rules, so
// `INTERVAL` becomes Bigint because it contains INT. DATE must match exactly: `DATETIME` falls
// through to the TIME test and becomes Timestamp. `DECIMAL(10,2)` becomes Double, and a type that
// matches nothing, such as `JSON`, becomes Varchar.
ScanColumnKind kind_of_declared_type(std::string_view declared) {
  std::string type = runtime::trimmed_unicode_white_space(declared);
  for (char& c : type) c = ascii_upper(c);
  const auto has = [&](std::string_view part) { return type.find(part) != std::string::npos; };
  if (has("INT") || has("BOOL")) return ScanColumnKind::Bigint;
  if (has("CHAR") || has("CLOB") || has("TEXT")) return ScanColumnKind::Varchar;
  if (type.empty() || has("BLOB")) return ScanColumnKind::Blob;
  if (has("REAL") || has("FLOA") || has("DOUB")) return ScanColumnKind::Double;
  if (type == "DATE") return ScanColumnKind::Date;
  if (has("TIME")) return ScanColumnKind::Timestamp;
  if (has("DEC") || has("NUM")) return ScanColumnKind::Double;
  return ScanColumnKind::Varchar;
}

// Doubles each inner quote so that the text cannot end the identifier early: `a"b` becomes
// `"a""b"`.
std::string quote_identifier(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted.push_back('"');
  for (char c : text) {
    quoted.push_back(c);
    if (c == '"') quoted.push_back('"');
  }
  quoted.push_back('"');
  return quoted;
}

std::expected<TablePlan, DuckDbError> table_plan(const runtime::AnalyticalReadSnapshot& snapshot,
                                                 std::string_view name) {
  auto listing = list_table(snapshot, name);
  if (!listing) return std::unexpected(std::move(listing.error()));
  auto columns = readable_columns(snapshot, listing->stored);
  if (!columns) return std::unexpected(std::move(columns.error()));
  if (columns->empty()) {
    return std::unexpected(DuckDbError(
        runtime::format_message("tessoradb table {} exposes no readable columns", name)));
  }
  std::optional<std::string> alias;
  // Views, virtual tables and WITHOUT ROWID tables get no alias, so they are never split by rowid.
  if (listing->type == "table" && listing->without_rowid == 0) alias = free_rowid_alias(*columns);
  auto ranges = partition_table(snapshot, listing->stored, alias);
  if (!ranges) return std::unexpected(std::move(ranges.error()));
  // An empty table comes back as one range without bounds. Dropping the alias keeps the rule that
  // a plan has an alias only when its ranges have bounds. `front` is valid because a successful
  // partition holds at least one range.
  if (alias && !ranges->front().lower) alias.reset();
  return TablePlan{std::move(listing->stored), std::move(*columns), std::move(*ranges),
                   std::move(alias)};
}

std::expected<std::vector<RowidRange>, DuckDbError> split_rowid_span(std::int64_t min,
                                                                     std::int64_t max,
                                                                     std::uint64_t requested) {
  // Zero requested ranges would make `count` zero and leave the plan with no range at all.
  if (min > max || requested == 0) {
    return std::unexpected(DuckDbError("invalid tessoradb rowid partition request"));
  }
  __extension__ using Wide = __int128;
  // 128 bits are needed because the full 64-bit rowid span holds 2^64 values, and `j * span` below
  // grows larger still.
  const Wide span = static_cast<Wide>(max) - min + 1;
  // Never more ranges than ids, so none is empty: ids 5 to 6 with 4 requested give two ranges.
  const Wide count = span < static_cast<Wide>(requested) ? span : static_cast<Wide>(requested);
  std::vector<RowidRange> ranges;
  ranges.reserve(static_cast<std::size_t>(count));
  for (Wide j = 0; j < count; ++j) {
    // Each upper bound is one less than the next lower bound, so the ranges cover the span without
    // gaps or overlap. For ids 1 to 10 in 3 ranges the result is 1 to 3, 4 to 6 and 7 to 10. The
    // split is by id, not by row, so gaps in the ids make the row counts uneven.
    const Wide lower = min + j * span / count;
    const Wide upper = min + (j + 1) * span / count - 1;
    ranges.push_back(RowidRange{static_cast<std::int64_t>(lower), static_cast<std::int64_t>(upper),
                                static_cast<std::uint64_t>(j)});
  }
  return ranges;
}

std::expected<std::vector<RowidRange>, DuckDbError> partition_table(
    const runtime::AnalyticalReadSnapshot& snapshot, std::string_view table,
    const std::optional<std::string>& alias) {
  const std::vector<RowidRange> whole{RowidRange{}};
  if (!alias) return whole;
  const std::string quoted_alias = quote_identifier(*alias);
  const std::string quoted_table = quote_identifier(table);
  // Ordering by the rowid with LIMIT 1 lets SQLite step to one end of the table's b-tree instead
  // of reading every row.
  const auto edge_sql = [&](std::string_view direction) {
    return runtime::format_message("SELECT {} FROM {} ORDER BY {} {} LIMIT 1", quoted_alias,
                                   quoted_table, quoted_alias, direction);
  };
  auto lowest = rowid_edge(snapshot, edge_sql("ASC"));
  if (!lowest) return std::unexpected(std::move(lowest.error()));
  auto highest = rowid_edge(snapshot, edge_sql("DESC"));
  if (!highest) return std::unexpected(std::move(highest.error()));
  // No edge means the table has no rows, so there is no span to divide.
  if (!*lowest || !*highest) return whole;
  return split_rowid_span(**lowest, **highest, snapshot.reader_count());
}

std::expected<std::optional<std::int64_t>, DuckDbError> rowid_edge(
    const runtime::AnalyticalReadSnapshot& snapshot, std::string sql) {
  auto edge = snapshot.execute(0, std::move(sql), SqliteBindings());
  if (!edge) {
    return std::unexpected(DuckDbError(
        runtime::format_message("could not inspect tessoradb rowids: {}", edge.error().message())));
  }
  // An empty optional inside a successful result means no rows; a failed query is reported as an
  // error instead, so the caller can tell the two apart.
  if (edge->rows.empty()) return std::optional<std::int64_t>();
  if (edge->rows.size() > 1) {
    return std::unexpected(DuckDbError("SQLite rowid metadata returned more than one boundary"));
  }
  const auto& row = edge->rows.front();
  if (row.size() != 1 || !row[0].as_integer()) {
    return std::unexpected(DuckDbError("SQLite rowid metadata has an unexpected shape"));
  }
  return std::optional<std::int64_t>(*row[0].as_integer());
}

}  // namespace tessoradb::analytics
