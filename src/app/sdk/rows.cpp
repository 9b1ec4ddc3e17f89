/*
 * Builds query results in which each row shares one list of column names through a shared pointer,
 * so a copied row can still look up names after its Rows is gone. A lookup turns a column key into
 * a position first, then reads the value only if that position is in range.
 */
#include "app/sdk/rows.hpp"

#include <cstdio>

namespace tessoradb::app {

std::optional<std::size_t> ColumnIndex::position(const ColumnNames& columns) const {
  if (const auto* index = std::get_if<std::size_t>(&key_)) return *index;
  const auto& name = std::get<std::string>(key_);
  // Counts down from the size to 1 and subtracts inside, because an unsigned index cannot fall
  // below zero to end the loop. For columns a, b, a the name a matches at index 3 and gives
  // position 2.
  for (std::size_t index = columns.size(); index > 0; --index) {
    if (columns[index - 1] == name) return index - 1;
  }
  return std::nullopt;
}

std::string ColumnIndex::describe() const {
  if (const auto* index = std::get_if<std::size_t>(&key_)) return std::to_string(*index);
  const auto& name = std::get<std::string>(key_);
  std::string shown = "\"";
  for (const char raw : name) {
    const auto byte = static_cast<unsigned char>(raw);
    switch (raw) {
      case '"': shown += "\\\""; break;
      case '\\': shown += "\\\\"; break;
      case '\n': shown += "\\n"; break;
      case '\r': shown += "\\r"; break;
      case '\t': shown += "\\t"; break;
      case '\0': shown += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          char escaped[12];
          std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(byte));
          shown += escaped;
        } else {
          shown += raw;
        }
    }
  }
  shown += '"';
  return shown;
}

const SqlValue* Row::value(std::size_t index) const noexcept {
  if (index >= values_.size() || index >= columns_->size()) return nullptr;
  return &values_[index];
}

const SqlValue* Row::value(const ColumnIndex& column) const {
  const auto index = column.position(*columns_);
  return index ? value(*index) : nullptr;
}

Rows::Rows() : columns_(std::make_shared<const ColumnNames>()) {}

Rows::Rows(ColumnNames columns, std::vector<std::vector<SqlValue>> rows)
    : columns_(std::make_shared<const ColumnNames>(std::move(columns))) {
  rows_.reserve(rows.size());
  for (auto& values : rows) rows_.emplace_back(std::move(values), columns_);
}

Rows::Rows(integrator::SqliteRows result)
    : Rows(std::move(result.columns), std::move(result.rows)) {}

std::vector<std::vector<SqlValue>> Rows::into_values() && {
  std::vector<std::vector<SqlValue>> values;
  values.reserve(rows_.size());
  for (auto& row : rows_) values.push_back(std::move(row).into_values());
  // The rows left behind have had their values moved out, so they are dropped and size() reports
  // 0.
  rows_.clear();
  return values;
}

bool operator==(const Rows& rows, const std::vector<std::vector<SqlValue>>& values) {
  if (rows.rows_.size() != values.size()) return false;
  for (std::size_t index = 0; index < values.size(); ++index) {
    if (!(rows.rows_[index] == values[index])) return false;
  }
  return true;
}

}  // namespace tessoradb::app
