// What queries return to the application: a result's rows, each row sharing
// the one list of column names of its result, and the outcome of an execute.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/integrator/client_values.hpp"

namespace tessoradb::app {

using integrator::SqlValue;
using ColumnNames = std::vector<std::string>;

// How a caller names a column: by position or by name.
class ColumnIndex {
 public:
  ColumnIndex(std::size_t position) : key_(position) {}
  ColumnIndex(std::string name) : key_(std::move(name)) {}
  ColumnIndex(std::string_view name) : key_(std::string(name)) {}
  ColumnIndex(const char* name) : key_(std::string(name)) {}

  // A position is taken as it is (a value past the columns is simply not
  // there to read); a name resolves to the rightmost column of exactly that
  // name, compared byte for byte.
  std::optional<std::size_t> position(const ColumnNames& columns) const;
  // For messages: the decimal position, or the name quoted with escapes.
  std::string describe() const;

  bool operator==(const ColumnIndex&) const = default;

 private:
  std::variant<std::size_t, std::string> key_;
};

// How one value converts to a caller type: `SqlValue` takes any value, a
// byte list only a blob, a string only a text. Nothing otherwise.
template <typename T>
struct FromSqlValue;

template <>
struct FromSqlValue<SqlValue> {
  static std::optional<SqlValue> from(const SqlValue& value) { return value; }
};
template <>
struct FromSqlValue<integrator::Bytes> {
  static std::optional<integrator::Bytes> from(const SqlValue& value) {
    if (const auto blob = value.as_blob()) return integrator::Bytes(blob->begin(), blob->end());
    return std::nullopt;
  }
};
template <>
struct FromSqlValue<std::string> {
  static std::optional<std::string> from(const SqlValue& value) {
    if (const auto text = value.as_text()) return std::string(*text);
    return std::nullopt;
  }
};

// One row of a result. The number of values is not checked against the
// number of columns; only values that have a column can be read.
class Row {
 public:
  Row(std::vector<SqlValue> values, std::shared_ptr<const ColumnNames> columns)
      : values_(std::move(values)), columns_(std::move(columns)) {}

  // The value at `index` when the row has a value and the result a column
  // there; none otherwise.
  const SqlValue* value(std::size_t index) const noexcept;
  const SqlValue* value(const ColumnIndex& column) const;
  // The value converted to `T`; none when it is absent or does not convert.
  template <typename T>
  std::optional<T> get(const ColumnIndex& column) const {
    const SqlValue* found = value(column);
    if (found == nullptr) return std::nullopt;
    return FromSqlValue<T>::from(*found);
  }

  const ColumnNames& columns() const noexcept { return *columns_; }
  const std::vector<SqlValue>& values() const noexcept { return values_; }
  std::vector<SqlValue> into_values() && { return std::move(values_); }

  auto begin() const noexcept { return values_.begin(); }
  auto end() const noexcept { return values_.end(); }
  std::size_t size() const noexcept { return values_.size(); }

  // Values alone; column names are not compared.
  friend bool operator==(const Row& row, const std::vector<SqlValue>& values) {
    return row.values_ == values;
  }
  friend bool operator==(const Row& left, const Row& right) {
    return left.values_ == right.values_;
  }

 private:
  std::vector<SqlValue> values_;
  std::shared_ptr<const ColumnNames> columns_;
};

// The rows of one result and its column names, held once.
class Rows {
 public:
  // No columns and no rows.
  Rows();
  Rows(ColumnNames columns, std::vector<std::vector<SqlValue>> rows);
  // Takes over a client result without copying its values.
  explicit Rows(integrator::SqliteRows result);

  const ColumnNames& columns() const noexcept { return *columns_; }
  const std::vector<Row>& rows() const noexcept { return rows_; }
  std::size_t size() const noexcept { return rows_.size(); }
  bool empty() const noexcept { return rows_.empty(); }
  const Row& operator[](std::size_t index) const noexcept { return rows_[index]; }
  auto begin() const noexcept { return rows_.begin(); }
  auto end() const noexcept { return rows_.end(); }

  // The values row by row; the column names are dropped.
  std::vector<std::vector<SqlValue>> into_values() &&;

  // Equal when the row counts and every row's values are equal.
  friend bool operator==(const Rows& rows, const std::vector<std::vector<SqlValue>>& values);

 private:
  std::shared_ptr<const ColumnNames> columns_;
  std::vector<Row> rows_;
};

// What an execute reports.
struct ExecuteResult {
  // Present when the runtime reports one.
  std::optional<std::int64_t> last_insert_rowid;
  // Rows the statement changed.
  std::uint64_t changes = 0;

  bool operator==(const ExecuteResult&) const = default;
};

}  // namespace tessoradb::app
