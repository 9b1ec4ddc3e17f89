// Reading a materialised result by handle. Names, texts and blobs are lent
// out of the registered value itself, which never changes and lives until
// the handle is released, so nothing is copied.
#include <cstdint>
#include <utility>

#include "app/abi/export_frame.hpp"
#include "app/abi/rows_handles.hpp"
#include "app/abi/value_records.hpp"
#include "tessoradb/tessoradb.h"

namespace tessoradb::app::abi {
namespace {

// Bytes lent to the host: an empty run is {null, 0}.
template <class Bytes>
void lend_bytes(const Bytes& bytes, const uint8_t*& data, uint64_t& length) noexcept {
  // An empty container's data() may or may not be null, so empty() is tested to give the host one
  // form.
  data = bytes.empty() ? nullptr : reinterpret_cast<const uint8_t*>(bytes.data());
  length = bytes.size();
}

// Expects a record that holds initial_value, and sets only the kind and the fields that belong to
// it. A value that none of the accessors matches leaves the record as it was. The kind numbers are
// read by the host, so they must not be renumbered.
void write_rows_value(const SqlValue& value, TessoraDbValueV1& record) noexcept {
  if (const bool* boolean = value.as_boolean()) {
    record.kind = 2;
    record.boolean_value = *boolean ? 1 : 0;
  } else if (const std::int64_t* integer = value.as_integer()) {
    record.kind = 3;
    record.integer_value = *integer;
  } else if (const double* real = value.as_real()) {
    record.kind = 4;
    record.real_value = *real;
  } else if (const auto text = value.as_text()) {
    // The text and blob accessors must give access to the value's own bytes. A copy would die at
    // the end of its branch and leave the record pointing at freed memory.
    record.kind = 5;
    lend_bytes(*text, record.data, record.length);
  } else if (const auto blob = value.as_blob()) {
    record.kind = 6;
    lend_bytes(*blob, record.data, record.length);
  }
}

}  // namespace
}  // namespace tessoradb::app::abi

using tessoradb::app::Result;

extern "C" int32_t tessoradb_rows_row_count_v1(uint64_t rows, uint64_t* count,
                                               TessoraDbErrorV1* error) {
  using namespace tessoradb::app::abi;
  return run_export(error, [&]() -> Result<void> {
    // The output is checked before the handle, so with both wrong the host hears about the output.
    auto out = take_output(count, row_count_output_null);
    if (!out) return std::unexpected(std::move(out.error()));
    auto found = lookup_rows(rows);
    if (!found) return std::unexpected(std::move(found.error()));
    **out = (*found)->size();
    return {};
  });
}

extern "C" int32_t tessoradb_rows_column_count_v1(uint64_t rows, uint64_t row_index,
                                                  uint64_t* count, TessoraDbErrorV1* error) {
  using namespace tessoradb::app::abi;
  return run_export(error, [&]() -> Result<void> {
    auto out = take_output(count, column_count_output_null);
    if (!out) return std::unexpected(std::move(out.error()));
    auto found = lookup_rows(rows);
    if (!found) return std::unexpected(std::move(found.error()));
    const auto& result = **found;
    // Must come before the indexing below, which relies on it.
    if (row_index >= result.size()) return std::unexpected(row_index_out_of_bounds());
    **out = result[row_index].size();
    return {};
  });
}

// Asks the result and not a row, so it needs no row index. The number may differ from what
// tessoradb_rows_column_count_v1 gives for a particular row.
extern "C" int32_t tessoradb_rows_column_name_count_v1(uint64_t rows, uint64_t* count,
                                                       TessoraDbErrorV1* error) {
  using namespace tessoradb::app::abi;
  return run_export(error, [&]() -> Result<void> {
    auto out = take_output(count, column_name_count_output_null);
    if (!out) return std::unexpected(std::move(out.error()));
    auto found = lookup_rows(rows);
    if (!found) return std::unexpected(std::move(found.error()));
    **out = (*found)->columns().size();
    return {};
  });
}

extern "C" int32_t tessoradb_rows_column_name_v1(uint64_t rows, uint64_t column_index,
                                                 TessoraDbSliceV1* name, TessoraDbErrorV1* error) {
  using namespace tessoradb::app::abi;
  return run_export(error, [&]() -> Result<void> {
    auto out = take_output(name, column_name_output_null);
    if (!out) return std::unexpected(std::move(out.error()));
    auto found = lookup_rows(rows);
    if (!found) return std::unexpected(std::move(found.error()));
    // Has to stay a reference: a copy of the names would be destroyed on return, and the slice
    // lent below would dangle.
    const auto& columns = (*found)->columns();
    if (column_index >= columns.size()) return std::unexpected(column_index_out_of_bounds());
    // Writes the host's slice directly; an empty name comes out as null with length 0, which is a
    // success and not an error.
    lend_bytes(columns[column_index], (*out)->data, (*out)->length);
    return {};
  });
}

// A value is read only where the row has one and the result a column for
// it: a row shorter or longer than the names is read up to the shorter.
extern "C" int32_t tessoradb_rows_value_v1(uint64_t rows, uint64_t row_index, uint64_t column_index,
                                           TessoraDbValueV1* value, uint32_t value_size,
                                           TessoraDbErrorV1* error) {
  using namespace tessoradb::app::abi;
  return run_export(error, [&]() -> Result<void> {
    // The same steps as take_record_output, written out because result_records.hpp has no
    // write_initial for this type: null, then size, then the initial contents. Every later failure
    // therefore leaves an initial value in the output.
    if (value == nullptr) return std::unexpected(null_record_output("SQL value"));
    if (value_size != sizeof(TessoraDbValueV1)) {
      return std::unexpected(wrong_record_output_size("SQL value"));
    }
    *value = initial_value();
    auto found = lookup_rows(rows);
    if (!found) return std::unexpected(std::move(found.error()));
    const auto& result = **found;
    // The row is tested first because the second test indexes with it. With 3 names and a row of 2
    // values, column 2 fails the second test; with 3 names and a row of 4 values, column 3 fails
    // the third.
    if (row_index >= result.size() || column_index >= result[row_index].size() ||
        column_index >= result.columns().size()) {
      return std::unexpected(row_or_column_index_out_of_bounds());
    }
    // Both indexes have been checked by now. A text or blob written here still points into the
    // registered result.
    write_rows_value(result[row_index].values()[column_index], *value);
    return {};
  });
}

// Pointers obtained from tessoradb_rows_column_name_v1 and tessoradb_rows_value_v1 must not be
// used after this call; a host that needs the bytes longer has to copy them first.
extern "C" int32_t tessoradb_rows_release_v1(uint64_t rows, TessoraDbErrorV1* error) {
  using namespace tessoradb::app::abi;
  return run_export(error, [&]() -> Result<void> { return release_rows(rows); });
}
