/*
 * Opens a DuckDB runtime over a session and runs queries on it through the session's table of
 * runtime calls. Session::open_duckdb turns the handle the runtime returns into an object; the
 * query and the two getters first pass through admit(), make one checked call, and turn what it
 * filled in into a client value. A failing step returns its error at once, so later steps can rely
 * on the earlier ones. The handle is the only state that changes here: it is set at opening and
 * zeroed by close().
 */
#include "app/integrator/analytical_runtime.hpp"

#include <memory>
#include <span>
#include <utility>

#include "app/integrator/call_discipline.hpp"
#include "app/integrator/client_errors.hpp"
#include "app/integrator/layout_contract.hpp"
#include "app/integrator/session.hpp"
#include "app/integrator/session_errors.hpp"
#include "runtime/domain/utf8.hpp"

namespace tessoradb::app::integrator {

Result<std::unique_ptr<DuckDbAnalyticalRuntime>> Session::open_duckdb(
    const std::filesystem::path& library, std::uint32_t reader_count, std::uint8_t flags) {
  if (auto abi = ensure_abi(); !abi) return std::unexpected(std::move(abi.error()));
  auto library_bytes = path_bytes(library, "DuckDB shared library");
  if (!library_bytes) return std::unexpected(std::move(library_bytes.error()));
  TessoraDbRuntimeDuckDbOptionsV1 options{};
  options.size = sizeof options;
  options.version = 1;
  // The options carry only a pointer and a length, so library_bytes has to stay alive until the
  // call below returns.
  const TessoraDbRuntimeBytesV1 source = byte_view(*library_bytes);
  options.source_data = source.data;
  options.source_length = source.length;
  options.reader_count = reader_count;
  options.flags = flags;
  auto open = require_open();
  if (!open) return std::unexpected(std::move(open.error()));
  std::uint64_t opened = 0;
  auto called = checked_call(*api, api->session_open_duckdb, *open, &options, &opened);
  if (!called) return std::unexpected(std::move(called.error()));
  auto analytical = returned_handle(opened, "DuckDB analytical handle");
  if (!analytical) return std::unexpected(std::move(analytical.error()));
  // The constructor is private and Session is a friend, so std::make_unique could not reach it.
  return std::unique_ptr<DuckDbAnalyticalRuntime>(new DuckDbAnalyticalRuntime(*this, *analytical));
}

DuckDbAnalyticalRuntime::DuckDbAnalyticalRuntime(Session& owner,
                                                 std::uint64_t analytical_handle) noexcept
    : session(owner), handle(analytical_handle) {}

DuckDbAnalyticalRuntime::~DuckDbAnalyticalRuntime() {
  (void)close();
}

Result<std::uint64_t> DuckDbAnalyticalRuntime::admit() const {
  // The session is checked first, so when both are closed the caller gets the session's error, not
  // the runtime's.
  if (auto open = session.require_open(); !open) return std::unexpected(std::move(open.error()));
  if (handle == 0) return std::unexpected(session_errors::analytical_runtime_closed());
  return handle;
}

Result<DuckDbRows> DuckDbAnalyticalRuntime::query(std::string_view sql) {
  return query_with(sql, Bindings{});
}

Result<DuckDbRows> DuckDbAnalyticalRuntime::query_with(std::string_view sql,
                                                       const Bindings& bindings) {
  // Encoding comes before admit(), so bindings that cannot be encoded are reported without a
  // runtime call, even on a closed runtime.
  auto encoded = bindings.encode();
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  auto admitted = admit();
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  const RuntimeApi& api = session.runtime_api();
  TessoraDbRuntimeDuckDbQueryMetricsV1 metrics{};
  metrics.size = sizeof metrics;
  metrics.version = 1;
  TessoraDbRuntimeBufferV1 rows{};
  auto called =
      checked_call(api, api.duckdb_query_bound, *admitted, byte_view(sql), byte_view(*encoded),
                   &rows, &metrics, static_cast<std::uint32_t>(sizeof metrics));
  if (!called) return std::unexpected(std::move(called.error()));
  // The buffer is taken before decoding, so rows that fail to decode do not leave it with the
  // runtime.
  auto bytes = take_buffer(api, rows);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto decoded = decode_duckdb_rows(*bytes);
  if (!decoded) return decoded;
  // Values are matched by position: this order must follow the fields of the rows' own metrics.
  decoded->metrics = {metrics.scans,   metrics.partitions, metrics.readers,
                      metrics.batches, metrics.rows,       metrics.peak};
  return decoded;
}

Result<std::uint32_t> DuckDbAnalyticalRuntime::reader_count() {
  auto admitted = admit();
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  const RuntimeApi& api = session.runtime_api();
  std::uint32_t readers = 0;
  auto called = checked_call(api, api.duckdb_reader_count, *admitted, &readers);
  if (!called) return std::unexpected(std::move(called.error()));
  return readers;
}

Result<std::string> DuckDbAnalyticalRuntime::library_version() {
  auto admitted = admit();
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  const RuntimeApi& api = session.runtime_api();
  TessoraDbRuntimeBufferV1 version{};
  auto called = checked_call(api, api.duckdb_library_version, *admitted, &version);
  if (!called) return std::unexpected(std::move(called.error()));
  auto bytes = take_buffer(api, version);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // The bytes come from the loaded library, so they are checked before being handed out as text.
  if (!runtime::is_valid_utf8(std::span<const std::uint8_t>(*bytes))) {
    return std::unexpected(not_utf8("DuckDB library version"));
  }
  return std::string(bytes->begin(), bytes->end());
}

Result<void> DuckDbAnalyticalRuntime::close() {
  if (handle == 0) return {};
  const RuntimeApi& api = session.runtime_api();
  // Unlike the other calls this skips admit(), so the session's open check is not repeated here.
  // The handle is zeroed only after both calls succeed: if the close succeeds and the release
  // fails, the next close() calls duckdb_close again with the same handle before it retries the
  // release.
  if (auto closed = checked_call(api, api.duckdb_close, handle); !closed) return closed;
  if (auto released = checked_call(api, api.duckdb_release, handle); !released) return released;
  handle = 0;
  return {};
}

}  // namespace tessoradb::app::integrator
