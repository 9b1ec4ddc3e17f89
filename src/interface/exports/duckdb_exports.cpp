// The analytical exports: DuckDB handles over a session, their queries as
// "DQR1" buffers with the scan's counters, and the two records' helpers.
#include <cstddef>
#include <cstdint>
#include <string>

#include "analytics/result_buffer.hpp"
#include "interface/duckdb_analytics.hpp"
#include "interface/lib/buffers.hpp"
#include "interface/lib/call_boundary.hpp"
#include "interface/lib/checked_text.hpp"
#include "runtime/domain/sql.hpp"
#include "tessoradb/tessoradb_runtime.h"

namespace tessoradb {
namespace {

using runtime::Result;

// One constant serves the record's header, the size check in `run_query` and the size export, so
// the three cannot drift apart.
constexpr std::uint32_t kMetricsSize = sizeof(TessoraDbRuntimeDuckDbQueryMetricsV1);

// Value initialization zeroes the counters, then size and version are set. The init export, the
// clearing before a query and the final fill all start from this, so the header is the same in
// each.
TessoraDbRuntimeDuckDbQueryMetricsV1 headed_metrics() {
  TessoraDbRuntimeDuckDbQueryMetricsV1 metrics{};
  metrics.size = kMetricsSize;
  metrics.version = 1;
  return metrics;
}

// Checks and clears the outputs, reads the inputs, runs the query, encodes its result, and only
// then hands anything over. A failure after the output checks therefore leaves an empty row buffer
// and zero counters under a valid header.
Result<void> run_query(std::uint64_t duckdb, TessoraDbRuntimeBytesV1 sql,
                       TessoraDbRuntimeBytesV1 bindings, TessoraDbRuntimeBufferV1* rows,
                       TessoraDbRuntimeDuckDbQueryMetricsV1* metrics, std::uint32_t metrics_size) {
  // The rows come first and are emptied before the metrics are looked at, so even a refused
  // metrics size leaves no stale buffer handle for the caller to free.
  auto output = interface::require_output(rows, "DuckDB row");
  if (!output) return std::unexpected(std::move(output.error()));
  *rows = TessoraDbRuntimeBufferV1{0, nullptr, 0};
  auto metrics_output = interface::require_output(metrics, "DuckDB metrics");
  if (!metrics_output) return std::unexpected(std::move(metrics_output.error()));
  // Has to pass before the first write to `metrics`, which stores the whole record.
  auto sized = interface::require_output_size(metrics_size, kMetricsSize, "DuckDB metrics");
  if (!sized) return sized;
  *metrics = headed_metrics();

  // The application's query functions checked these very bytes already.
  auto text = interface::text_already_checked(sql.data, sql.length)
                  ? Result<std::string>(std::string(reinterpret_cast<const char*>(sql.data),
                                                    static_cast<std::size_t>(sql.length)))
                  : interface::read_utf8(sql.data, sql.length, "DuckDB SQL");
  if (!text) return std::unexpected(std::move(text.error()));
  runtime::SqliteBindings decoded;
  // A length of 0 means no bindings, whatever the pointer is: `decoded` stays empty and nothing is
  // read. The unbound query export relies on this by passing a null pointer with length 0.
  if (bindings.length != 0) {
    auto bytes = interface::read_bytes(bindings.data, bindings.length, "DuckDB bindings");
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // Decoded before the query starts, so malformed bindings fail without DuckDB running anything.
    auto parsed = runtime::decode_bindings(*bytes);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    decoded = std::move(*parsed);
  }
  auto result = interface::query_duckdb(duckdb, *text, decoded);
  if (!result) return std::unexpected(std::move(result.error()));
  // Passed without a move, because the counters are still read from `result` further down.
  auto encoded = analytics::encode_result(*result);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  // The last step that can fail. The caller receives the buffer straight after it, so no later
  // error can strand an allocated buffer.
  auto buffer = interface::allocate_buffer(std::move(*encoded));
  if (!buffer) return std::unexpected(std::move(buffer.error()));
  *rows = *buffer;
  // Begins from a fresh header because the assignment below replaces the whole record, size and
  // version included.
  auto filled = headed_metrics();
  filled.scans = result->metrics.scans;
  filled.partitions = result->metrics.partitions;
  filled.readers = result->metrics.readers;
  filled.batches = result->metrics.batches;
  filled.rows = result->metrics.rows;
  filled.peak = result->metrics.peak;
  *metrics = filled;
  return {};
}

}  // namespace
}  // namespace tessoradb

using namespace tessoradb;

extern "C" void tessoradb_runtime_duckdb_options_init_v1(TessoraDbRuntimeDuckDbOptionsV1* record) {
  // There is no error record to report through, so null is quietly ignored.
  if (record == nullptr) return;
  TessoraDbRuntimeDuckDbOptionsV1 value{};
  value.size = sizeof(TessoraDbRuntimeDuckDbOptionsV1);
  value.version = 1;
  // The default is four readers, not zero; a caller may change it between this call and opening
  // the handle.
  value.reader_count = 4;
  *record = value;
}

// Lets a caller compare the library's record size with the one it was compiled against.
extern "C" uint32_t tessoradb_runtime_duckdb_options_size_v1(void) {
  return sizeof(TessoraDbRuntimeDuckDbOptionsV1);
}

extern "C" void tessoradb_runtime_duckdb_query_metrics_init_v1(
    TessoraDbRuntimeDuckDbQueryMetricsV1* record) {
  if (record != nullptr) *record = headed_metrics();
}

extern "C" uint32_t tessoradb_runtime_duckdb_query_metrics_size_v1(void) {
  return kMetricsSize;
}

extern "C" int32_t tessoradb_runtime_session_open_duckdb_v1(
    uint64_t session, const TessoraDbRuntimeDuckDbOptionsV1* options, uint64_t* duckdb,
    TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&]() -> Result<void> {
    auto output = interface::require_output(duckdb, "DuckDB analytical handle");
    if (!output) return std::unexpected(std::move(output.error()));
    *duckdb = 0;
    // Checked here because the parser takes a reference. The handle is already 0 by now, so null
    // options cannot leave an old handle behind.
    if (options == nullptr) return std::unexpected(interface::contract("DuckDB options are null"));
    auto parsed = interface::parse_duckdb_options(*options);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    // The parsed options are given away here and must not be used afterwards.
    auto opened = interface::open_duckdb(session, std::move(*parsed));
    if (!opened) return std::unexpected(std::move(opened.error()));
    *duckdb = *opened;
    return {};
  });
}

extern "C" int32_t tessoradb_runtime_duckdb_query_v1(uint64_t duckdb, TessoraDbRuntimeBytesV1 sql,
                                                     TessoraDbRuntimeBufferV1* rows,
                                                     TessoraDbRuntimeDuckDbQueryMetricsV1* metrics,
                                                     uint32_t metrics_size,
                                                     TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&] {
    // The empty bindings make this the bound query without parameters, so both exports share the
    // same checks and the same clearing of outputs.
    return run_query(duckdb, sql, TessoraDbRuntimeBytesV1{nullptr, 0}, rows, metrics, metrics_size);
  });
}

extern "C" int32_t tessoradb_runtime_duckdb_query_bound_v1(
    uint64_t duckdb, TessoraDbRuntimeBytesV1 sql, TessoraDbRuntimeBytesV1 bindings,
    TessoraDbRuntimeBufferV1* rows, TessoraDbRuntimeDuckDbQueryMetricsV1* metrics,
    uint32_t metrics_size, TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(
      error, [&] { return run_query(duckdb, sql, bindings, rows, metrics, metrics_size); });
}

extern "C" int32_t tessoradb_runtime_duckdb_reader_count_v1(uint64_t duckdb, uint32_t* reader_count,
                                                            TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&]() -> Result<void> {
    auto output = interface::require_output(reader_count, "DuckDB reader-count");
    if (!output) return std::unexpected(std::move(output.error()));
    *reader_count = 0;
    auto count = interface::duckdb_reader_count(duckdb);
    if (!count) return std::unexpected(std::move(count.error()));
    // The output has only 32 bits. A count of 4294967296 would be cut to 0 by the cast below, so
    // it is refused as an internal failure, and the caller finds the 0 stored earlier along with
    // an error.
    if (*count > UINT32_MAX) {
      return std::unexpected(runtime::TessoraDbRuntimeError(
          runtime::ErrorKind::InternalFailure, "effective DuckDB reader count overflowed"));
    }
    *reader_count = static_cast<uint32_t>(*count);
    return {};
  });
}

extern "C" int32_t tessoradb_runtime_duckdb_library_version_v1(uint64_t duckdb,
                                                               TessoraDbRuntimeBufferV1* version,
                                                               TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&]() -> Result<void> {
    auto output = interface::require_output(version, "DuckDB library-version");
    if (!output) return std::unexpected(std::move(output.error()));
    *version = TessoraDbRuntimeBufferV1{0, nullptr, 0};
    auto text = interface::duckdb_library_version(duckdb);
    if (!text) return std::unexpected(std::move(text.error()));
    // The text is placed in a buffer of its own, so what the caller gets does not depend on the
    // local `text`, which ends with this call.
    auto buffer = interface::allocate_text_buffer(*text);
    if (!buffer) return std::unexpected(std::move(buffer.error()));
    *version = *buffer;
    return {};
  });
}

extern "C" int32_t tessoradb_runtime_duckdb_close_v1(uint64_t duckdb,
                                                     TessoraDbRuntimeErrorV1* error) {
  // The close's own Result decides the return code, so a refused or failed close reaches the
  // caller.
  return interface::run_export(error, [&] { return interface::close_duckdb(duckdb); });
}

extern "C" int32_t tessoradb_runtime_duckdb_release_v1(uint64_t duckdb,
                                                       TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&] { return interface::release_duckdb(duckdb); });
}
