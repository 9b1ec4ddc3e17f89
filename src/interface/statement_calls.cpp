/*
 * Reads what a host passes over the C interface (statement-call records, mode numbers, byte views)
 * into runtime values, and turns result rows into a buffer for the host. Bad input comes back as
 * an error value, and the first failure ends the read. SQL text is checked as UTF-8 unless the
 * thread has already marked those bytes as checked. Bindings are first looked up among those
 * handed over in memory, and only otherwise decoded from bytes. KeptBindings fills a reused list
 * that can point into the host's memory, so those bytes must stay in place while the list is used.
 */
#include "interface/statement_calls.hpp"

#include <new>
#include <optional>
#include <span>
#include <utility>

#include "interface/interface_errors.hpp"
#include "interface/lib/buffers.hpp"
#include "interface/lib/call_boundary.hpp"
#include "interface/lib/checked_text.hpp"
#include "runtime/domain/handed_bindings.hpp"

namespace tessoradb::interface {

using runtime::Result;
using runtime::SqliteBindings;
using runtime::SqliteRows;
using runtime::SqliteValue;
using runtime::StatementCall;

namespace {

// Zero bytes stand for a statement without bindings, so they never reach the decoder.
Result<SqliteBindings> decode_binding_bytes(const void* data, std::uint64_t length,
                                            std::string_view name) {
  auto bytes = read_bytes(data, length, name);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (bytes->empty()) return SqliteBindings();
  return runtime::decode_bindings(*bytes);
}

}  // namespace

Result<std::vector<StatementCall>> read_statement_calls(const TessoraDbRuntimeStatementCallV1* calls,
                                                        std::uint64_t count) {
  std::vector<StatementCall> read;
  if (count == 0) return read;
  if (calls == nullptr) {
    return std::unexpected(contract("statement-call data is null for a nonempty sequence"));
  }
  // The bound comes before any indexing: 230584300921369395 records of 40 bytes take 2^63 - 8
  // bytes, so the offset of calls[index] stays within a signed 64-bit range.
  if (count > kMaxStatementCalls) {
    return std::unexpected(contract("statement-call sequence exceeds the platform range"));
  }
  for (std::uint64_t index = 0; index < count; ++index) {
    const TessoraDbRuntimeStatementCallV1& record = calls[index];
    // The array is walked in steps of this build's record size, so a record of another size would
    // put every later one at a wrong offset. Size and version are both checked before the record's
    // pointers are followed. The index in the message counts from 0: the third record is
    // "statement call 2".
    if (record.size != sizeof(TessoraDbRuntimeStatementCallV1)) {
      return std::unexpected(
          contract(runtime::format_message("statement call {} has the wrong structure size", index)));
    }
    if (record.version != 1) {
      return std::unexpected(
          contract(runtime::format_message("statement call {} has an unsupported ABI version", index)));
    }
    auto sql = read_utf8(record.sql_data, record.sql_length,
                         runtime::format_message("statement call {} SQL", index));
    if (!sql) return std::unexpected(std::move(sql.error()));
    auto bindings = decode_binding_bytes(record.bindings_data, record.bindings_length,
                                         runtime::format_message("statement call {} bindings", index));
    if (!bindings) return std::unexpected(std::move(bindings.error()));
    // Growing the vector can throw. Both exceptions become the same error value, and the
    // statements gathered so far are dropped with the vector.
    try {
      read.emplace_back(std::move(*sql), std::move(*bindings));
    } catch (const std::bad_alloc&) {
      return std::unexpected(contract("statement-call sequence is too large"));
    } catch (const std::length_error&) {
      return std::unexpected(contract("statement-call sequence is too large"));
    }
  }
  return read;
}

Result<runtime::TransactionMode> transaction_mode(std::uint32_t mode) {
  switch (mode) {
    case 1:
      return runtime::TransactionMode::Deferred;
    case 2:
      return runtime::TransactionMode::Immediate;
    case 3:
      return runtime::TransactionMode::Exclusive;
    // 0 lands here too, so a mode left zeroed is refused rather than taken as deferred.
    default:
      return std::unexpected(contract("transaction mode is invalid"));
  }
}

// Copies the borrowed text, so the result no longer depends on the host's bytes.
Result<std::string> read_sql_view(const TessoraDbRuntimeBytesV1* sql) {
  auto text = borrow_sql_view(sql);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::string(*text);
}

Result<std::string_view> borrow_sql_view(const TessoraDbRuntimeBytesV1* sql) {
  if (sql == nullptr) return std::unexpected(contract("sql view is null"));
  // The application's C function checked these very bytes before it called.
  if (text_already_checked(sql->data, sql->length)) {
    return std::string_view(reinterpret_cast<const char*>(sql->data),
                            static_cast<std::size_t>(sql->length));
  }
  // Bytes without the thread's mark take the checking path; both paths return a view and copy no
  // text.
  return read_utf8_view(sql->data, sql->length, "sql");
}

Result<SqliteBindings> read_bindings_view(const TessoraDbRuntimeBytesV1* bindings) {
  if (bindings == nullptr) return std::unexpected(contract("bindings view is null"));
  // Handed bindings are recognised by data pointer and length together. A match is copied as
  // values, and the bytes are not decoded.
  if (runtime::handed_bindings(bindings->data, bindings->length) != nullptr) {
    return runtime::copy_of_handed_bindings(bindings->data, bindings->length);
  }
  return decode_binding_bytes(bindings->data, bindings->length, "bindings");
}

// Fills kept_ in one of three ways: as views of handed bindings, as an empty list, or decoded from
// the host's bytes. Only the first and a large positional list also lend an encoding.
Result<void> KeptBindings::read(const TessoraDbRuntimeBytesV1* bindings) {
  if (bindings == nullptr) return std::unexpected(contract("bindings view is null"));
  if (const SqliteBindings* handed = runtime::handed_bindings(bindings->data, bindings->length)) {
    return view_handed(*handed);
  }
  auto bytes = read_bytes(bindings->data, bindings->length, "bindings");
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (bytes->empty()) {
    // The list is reused between calls, so empty input must reset it rather than leave it as it
    // stands.
    kept_->reset_positional();
    return {};
  }
  if (auto decoded = runtime::decode_lent_bindings_into(*bytes, *kept_); !decoded) return decoded;
  // Named entries are encoded in the order of their names, which a host's
  // bytes need not follow; a positional list's bytes are the encoding.
  if (bytes->size() >= kLentEncodingBytes && kept_->is_positional()) {
    // The size counted is that of the encoded bytes: 65,536 lends, 65,535 does not. kept_ is given
    // only the address of what loan_ holds, which is why the destructor clears that pointer before
    // it ends the loan.
    kept_->set_lent_encoding(&loan_.lend(*bytes));
  }
  return {};
}

// Rebuilds the handed list in kept_ in the same order, since the position of a value decides its
// parameter. Texts and blobs become views, so the handed values must outlive their use here.
Result<void> KeptBindings::view_handed(const SqliteBindings& handed) {
  const SqliteBindings::Positional* values = handed.as_positional();
  if (values == nullptr) {
    // The application hands over positional lists alone.
    return std::unexpected(contract("handed bindings are not positional"));
  }
  SqliteBindings::Positional& viewed = kept_->reset_positional();
  viewed.reserve(values->size());
  for (const runtime::SqliteValue& value : *values) {
    if (const auto text = value.as_text()) {
      viewed.push_back(runtime::SqliteValue::lent_text(*text));
    } else if (const auto blob = value.as_blob()) {
      viewed.push_back(runtime::SqliteValue::lent_blob(*blob));
    } else {
      // What is neither text nor blob has no bytes to borrow and is copied whole.
      viewed.push_back(value);
    }
  }
  // The recorded statement views the values where the host has them.
  auto lent = runtime::lend_encoding_runs(*kept_);
  // The encoding is taken from kept_ only after the loop, when the list is complete; on failure
  // none is set.
  if (!lent) return std::unexpected(std::move(lent.error()));
  // No size threshold applies here, unlike in read: a handed list of any length lends its
  // encoding.
  kept_->set_lent_encoding(&loan_.adopt(**lent));
  return {};
}

Result<TessoraDbRuntimeBufferV1> rows_buffer(const SqliteRows& rows,
                                             runtime::RowsEncoder* encoded) {
  // An encoder that was passed but never begun counts as absent, and the rows are then taken from
  // `rows`.
  const bool streamed = encoded != nullptr && encoded->begun();
  // Both columns and rows must be missing. A query that names a column but finds no row still gets
  // a buffer of its own, as the host needs the names. When streaming, the encoder's count decides,
  // because rows.rows is empty even if rows were produced.
  if (rows.columns.empty() && (streamed ? encoded->rows() == 0 : rows.rows.empty())) {
    // Most statements return nothing: their encoding is made once, and lent
    // rather than copied. It is never freed, as a host may hold it to exit.
    static const auto* const kNoRows = new auto(runtime::encode_rows(SqliteRows()));
    // The static is made once, so a failure to encode it is kept as well and returned for each
    // later empty result.
    if (!*kNoRows) return std::unexpected(kNoRows->error());
    return lend_constant_buffer(**kNoRows);
  }
  // The encoder has only the rows so far; the column names are supplied as it finishes.
  auto bytes = streamed ? encoded->finish(rows.columns) : runtime::encode_rows(rows);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return allocate_buffer(std::move(*bytes));
}

}  // namespace tessoradb::interface
