// The SQL exports beside the calls they wrap, on one connection in one run:
// a point SELECT by primary key on a 10,000-row table (one "SVB1" binding,
// the rows buffer released) through the connection and the session export,
// each beside `SqliteSessionRuntime::execute_observed` of the same statement
// on the same connection, its rows encoded as the export encodes them (the
// bound; goal `bound_ratio` >= 0.95); and the
// mutation export (its four steps in one job) beside one execute export of
// the same INSERT, on disk and on tmpfs. The sessions are opened through the
// exports, as a host opens them.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "interface/sessions.hpp"
#include "runtime/domain/sql.hpp"
#include "runtime/session/sqlite_session_runtime.hpp"
#include "support/bench_support.hpp"
#include "tessoradb/tessoradb_runtime.h"

namespace {

using tessoradb::bench::BenchDirectory;
using tessoradb::bench::must;
using tessoradb::bench::SideBySide;
using tessoradb::bench::size_for_run;
namespace interface = tessoradb::interface;
namespace runtime = tessoradb::runtime;

constexpr std::int64_t kRows = 10'000;
constexpr const char* kPointSelect = "SELECT v FROM t WHERE id = ?1";
constexpr const char* kInsert = "INSERT INTO t(v) VALUES ('a row of ordinary length')";

TessoraDbRuntimeBytesV1 view_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void check(std::int32_t code, const char* what) {
  if (code != 0) throw std::runtime_error(std::string(what) + " failed");
}

// The same, with the export's message.
void check_reported(std::int32_t code, TessoraDbRuntimeErrorV1& error, const char* what) {
  if (code == 0) return;
  std::string message(reinterpret_cast<const char*>(error.message.data), error.message.length);
  tessoradb_runtime_buffer_release_v1(error.message.token, nullptr);
  throw std::runtime_error(std::string(what) + ": " + message);
}

// Runs `sql` on the session and drops its rows.
void run_on_session(std::uint64_t session, std::string_view sql) {
  TessoraDbRuntimeBytesV1 text = view_of(sql);
  TessoraDbRuntimeBytesV1 none{nullptr, 0};
  TessoraDbRuntimeBufferV1 rows{};
  TessoraDbRuntimeErrorV1 error;
  tessoradb_runtime_error_init_v1(&error);
  check_reported(tessoradb_runtime_session_execute_v1(session, &text, &none, &rows, &error),
                 error, "execute");
  tessoradb_runtime_buffer_release_v1(rows.token, nullptr);
}

// A WAL session over `directory` with its table, and one extra connection.
class ExportedSession {
 public:
  ExportedSession(const std::string& directory, std::int64_t rows) {
    TessoraDbRuntimeOpenOptionsV1 options;
    tessoradb_runtime_open_options_init_v1(&options);
    options.root_data = directory.data();
    options.root_length = directory.size();
    options.client_id_data = "bench";
    options.client_id_length = 5;
    TessoraDbRuntimeErrorV1 error;
    tessoradb_runtime_error_init_v1(&error);
    check_reported(tessoradb_runtime_session_open_v1(&options, &session_, &error), error, "open");
    TessoraDbRuntimeAttachmentOptionsV1 attachment;
    tessoradb_runtime_attachment_options_init_v1(&attachment);
    check(tessoradb_runtime_session_connect_v1(session_, &attachment, nullptr, &connection_,
                                               nullptr),
          "connect");
    run_on_session(session_, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)");
    if (rows > 0) {
      run_on_session(session_,
                     "WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < " +
                         std::to_string(rows) +
                         ") INSERT INTO t(id, v) SELECT n, 'value ' || n FROM k");
    }
  }
  ~ExportedSession() {
    tessoradb_runtime_connection_close_v1(connection_, nullptr);
    tessoradb_runtime_connection_release_v1(connection_, nullptr);
    tessoradb_runtime_session_close_v1(session_, nullptr);
    tessoradb_runtime_session_release_v1(session_, nullptr);
  }
  ExportedSession(const ExportedSession&) = delete;
  ExportedSession& operator=(const ExportedSession&) = delete;

  std::uint64_t session() const { return session_; }
  std::uint64_t connection() const { return connection_; }

  // The runtimes behind the handles, for the bound. Nothing else uses the
  // session while the benchmark runs.
  const runtime::SqliteSessionRuntime& primary_runtime() const {
    auto entry = must(interface::lookup_session(session_));
    return *entry->slot.default_connection;
  }
  const runtime::SqliteSessionRuntime& connection_runtime() const {
    auto entry = must(interface::connections().lookup(connection_));
    return *entry->connection;
  }

 private:
  std::uint64_t session_ = 0;
  std::uint64_t connection_ = 0;
};

std::vector<std::uint8_t> key_binding(std::int64_t key) {
  return must(runtime::encode_bindings(
      runtime::SqliteBindings::positional({runtime::SqliteValue::integer(key)})));
}

using ExecuteExport = std::int32_t (*)(std::uint64_t, const TessoraDbRuntimeBytesV1*,
                                       const TessoraDbRuntimeBytesV1*, TessoraDbRuntimeBufferV1*,
                                       TessoraDbRuntimeErrorV1*);

void point_select(benchmark::State& state, bool on_session) {
  BenchDirectory directory;
  ExportedSession opened(directory.path().string(), kRows);
  const std::uint64_t handle = on_session ? opened.session() : opened.connection();
  const ExecuteExport export_call = on_session ? tessoradb_runtime_session_execute_v1
                                               : tessoradb_runtime_connection_execute_v1;
  // Opens the connection's SQLite before the loop.
  run_on_session(opened.session(), "SELECT 1");
  {
    TessoraDbRuntimeBytesV1 text = view_of("SELECT 1");
    TessoraDbRuntimeBytesV1 none{nullptr, 0};
    TessoraDbRuntimeBufferV1 rows{};
    check(export_call(handle, &text, &none, &rows, nullptr), "warm-up");
    tessoradb_runtime_buffer_release_v1(rows.token, nullptr);
  }
  const runtime::SqliteSessionRuntime& runtime =
      on_session ? opened.primary_runtime() : opened.connection_runtime();
  const TessoraDbRuntimeBytesV1 sql = view_of(kPointSelect);

  SideBySide side(state);
  std::int64_t key = 0;
  for (auto _ : state) {
    key = key % kRows + 1;
    const std::vector<std::uint8_t> binding = key_binding(key);
    auto ours = [&] {
      TessoraDbRuntimeBytesV1 values{binding.data(), binding.size()};
      TessoraDbRuntimeBufferV1 rows{};
      check(export_call(handle, &sql, &values, &rows, nullptr), "point select");
      tessoradb_runtime_buffer_release_v1(rows.token, nullptr);
    };
    // The rows reach the bound as they reach the export: encoded as SQLite
    // steps, then finished into the bytes the export hands out.
    auto bound = [&] {
      runtime::RowsEncoder encoded;
      auto rows = must(runtime.execute_observed(
          kPointSelect, runtime::SqliteBindings::positional({runtime::SqliteValue::integer(key)}),
          &encoded));
      auto bytes = must(encoded.begun() ? encoded.finish(rows.first.columns)
                                        : runtime::encode_rows(rows.first));
      benchmark::DoNotOptimize(bytes);
    };
    // Whichever runs second finds the key's pages just read: take turns.
    side.alternately(ours, bound);
  }
  side.report();
  state.SetItemsProcessed(state.iterations());
}

void BM_ConnectionExecuteExportPointSelect(benchmark::State& state) {
  point_select(state, false);
}
BENCHMARK(BM_ConnectionExecuteExportPointSelect)->UseManualTime();

void BM_SessionExecuteExportPointSelect(benchmark::State& state) { point_select(state, true); }
BENCHMARK(BM_SessionExecuteExportPointSelect)->UseManualTime();

// The mutation export (the total before, the statement, the summary, the
// commit report) beside one execute export of the same INSERT; here
// `bound_ratio` is the execute's time over the mutation's.
void mutation_beside_execute(benchmark::State& state, BenchDirectory::Place place) {
  BenchDirectory directory(place);
  ExportedSession opened(directory.path().string(), 0);
  const std::uint64_t session = opened.session();
  const TessoraDbRuntimeBytesV1 sql = view_of(kInsert);
  const TessoraDbRuntimeBytesV1 none{nullptr, 0};
  SideBySide side(state);
  for (auto _ : state) {
    auto ours = [&] {
      TessoraDbRuntimeBufferV1 rows{};
      std::uint64_t changes = 0;
      std::uint32_t has_last_insert = 0;
      std::int64_t last_insert = 0;
      TessoraDbRuntimeErrorV1 error;
      tessoradb_runtime_error_init_v1(&error);
      check_reported(tessoradb_runtime_session_execute_mutation_v1(
                         session, &sql, &none, &rows, &changes, &has_last_insert, &last_insert,
                         &error),
                     error, "mutation");
      tessoradb_runtime_buffer_release_v1(rows.token, nullptr);
    };
    auto bound = [&] {
      TessoraDbRuntimeBufferV1 rows{};
      TessoraDbRuntimeErrorV1 error;
      tessoradb_runtime_error_init_v1(&error);
      check_reported(tessoradb_runtime_session_execute_v1(session, &sql, &none, &rows, &error),
                     error, "insert");
      tessoradb_runtime_buffer_release_v1(rows.token, nullptr);
    };
    // A commit leaves work behind for the next one (the log, the branch):
    // take turns at going first.
    side.alternately(ours, bound);
  }
  side.report();
  state.SetItemsProcessed(state.iterations());
}

void BM_ExecuteMutationBesideExecute(benchmark::State& state) {
  mutation_beside_execute(state, BenchDirectory::OnDisk);
}
// Nothing publishes: a fixed count keeps the unpublished pieces far below
// the branch's budget.
BENCHMARK(BM_ExecuteMutationBesideExecute)->UseManualTime()->Iterations(size_for_run(1'500, 150));

void BM_ExecuteMutationBesideExecuteOnTmpfs(benchmark::State& state) {
  mutation_beside_execute(state, BenchDirectory::OnTmpfs);
}
BENCHMARK(BM_ExecuteMutationBesideExecuteOnTmpfs)
    ->UseManualTime()
    ->Iterations(size_for_run(1'500, 150));

}  // namespace
