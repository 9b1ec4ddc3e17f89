// Output handling shared by the SQL and status exports of sessions and of
// extra connections: the empty buffer outputs are reset to, the size-checked
// record prepare, and the read of a statement's text and bindings. A failed
// check leaves the record untouched; a prepared record holds its header and
// zeros until the export fills it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "interface/lib/call_boundary.hpp"
#include "interface/statement_calls.hpp"
#include "interface/status_records.hpp"
#include "runtime/domain/error.hpp"
#include "tessoradb/tessoradb_runtime.h"

namespace tessoradb::interface {

inline constexpr TessoraDbRuntimeBufferV1 kEmptyBuffer{0, nullptr, 0};

// Checks the record pointer, then its size field (both named by `name`),
// and clears it.
template <class Record>
runtime::Result<Record*> prepare_record(Record* record, std::uint32_t size, std::string_view name) {
  auto out = require_output(record, name);
  if (!out) return std::unexpected(std::move(out.error()));
  if (auto sized = require_output_size(size, sizeof(Record), name); !sized) {
    return std::unexpected(std::move(sized.error()));
  }
  clear_record(*record);
  return record;
}

struct StatementText {
  std::string sql;
  runtime::SqliteBindings bindings;
};

// The text first, then the bindings: the first refusal is the one reported.
inline runtime::Result<StatementText> read_statement(const TessoraDbRuntimeBytesV1* sql,
                                                     const TessoraDbRuntimeBytesV1* bindings) {
  auto text = read_sql_view(sql);
  if (!text) return std::unexpected(std::move(text.error()));
  auto values = read_bindings_view(bindings);
  if (!values) return std::unexpected(std::move(values.error()));
  return StatementText{std::move(*text), std::move(*values)};
}

}  // namespace tessoradb::interface
