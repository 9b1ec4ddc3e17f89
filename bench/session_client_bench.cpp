// The client's session methods beside the raw exports they wrap, on one
// session in one run: one INSERT with one binding through
// `Session::execute_mutation` beside `tessoradb_runtime_session_execute_mutation_v1`
// with a hand-built "SVB1" record, and a transaction of 1,000 such INSERTs
// through `Session::transaction` beside `tessoradb_runtime_session_transact_v1`
// with hand-built statement records; on disk and on tmpfs. `bound_ratio` is
// the raw call's time over the client's (goal >= 0.95: the client adds
// encoding, decoding and a driver wake, nothing that scales with the data).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/integrator/session.hpp"
#include "support/bench_support.hpp"
#include "tessoradb/tessoradb_runtime.h"

namespace {

using tessoradb::app::integrator::Bindings;
using tessoradb::app::integrator::Result;
using tessoradb::app::integrator::Session;
using tessoradb::app::integrator::SessionOptions;
using tessoradb::app::integrator::SqlValue;
using tessoradb::app::integrator::TransactionMode;
using tessoradb::app::integrator::TransactStatement;
using tessoradb::bench::BenchDirectory;
using tessoradb::bench::SideBySide;
using tessoradb::bench::size_for_run;

constexpr const char* kInsert = "INSERT INTO t(v) VALUES (?1)";
constexpr std::size_t kTransactionStatements = 1'000;

// Moves the value out of the Result, so the caller owns what it gets back. A failed Result throws
// its message, so a benchmark stops instead of timing calls that did not work.
template <class T>
T client_must(Result<T> result) {
  if (!result) throw std::runtime_error(result.error().message);
  return std::move(*result);
}

// The exports' counterpart of client_must. Status 0 returns without reading `error`; any other
// status turns the message into an exception prefixed with `what`.
void raw_must(std::int32_t status, TessoraDbRuntimeErrorV1& error, const char* what) {
  if (status == 0) return;
  // The message is copied before its buffer is released, because the pointer belongs to that
  // buffer. The release comes before the throw, which would otherwise skip it.
  std::string message(reinterpret_cast<const char*>(error.message.data), error.message.length);
  tessoradb_runtime_buffer_release_v1(error.message.token, nullptr);
  throw std::runtime_error(std::string(what) + ": " + message);
}

// "SVB1", positional, one integer: what a host writes by hand.
std::vector<std::uint8_t> one_integer_binding(std::int64_t value) {
  // Ten fixed bytes come first, then the eight bytes of the value, so a record is 18 bytes long
  // whatever the integer.
  std::vector<std::uint8_t> bytes = {'S', 'V', 'B', '1', 'S', 0, 0, 0, 1, 'I'};
  // Most significant byte first: 1000 is 0x03E8, so six zero bytes are followed by 0x03 and 0xE8.
  // The cast to unsigned before the shift keeps negative values well defined, and -1 becomes eight
  // bytes of 0xFF.
  for (int shift = 56; shift >= 0; shift -= 8) {
    bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> shift));
  }
  return bytes;
}

// Both sides of a comparison run on the session returned here and insert into its one table.
// Callers declare the directory before the session, so the session is destroyed first.
std::unique_ptr<Session> open_bench_session(const BenchDirectory& directory) {
  auto session = client_must(Session::open(directory.path(), "bench", SessionOptions{}));
  client_must(session->execute("CREATE TABLE t(id INTEGER PRIMARY KEY, v INTEGER)", Bindings{}));
  return session;
}

void insert_beside_raw(benchmark::State& state, BenchDirectory::Place place) {
  BenchDirectory directory(place);
  auto session = open_bench_session(directory);
  // A view of the string constant, which lives as long as the program. The length is 28 and leaves
  // out the terminating zero.
  const TessoraDbRuntimeBytesV1 sql{reinterpret_cast<const std::uint8_t*>(kInsert),
                                    std::char_traits<char>::length(kInsert)};
  SideBySide side(state);
  std::int64_t value = 0;
  for (auto _ : state) {
    // Raised once per iteration, so both sides insert the same integer. Column v has no uniqueness
    // constraint, and SQLite assigns the id, so the second insert does not conflict with the
    // first.
    ++value;
    auto ours = [&] {
      auto result = client_must(session->execute_mutation(
          kInsert, Bindings::positional({SqlValue::integer(value)})));
      benchmark::DoNotOptimize(result);
    };
    auto bound = [&] {
      // Encoded inside the lambda, as the client's bindings are, so this comparison charges both
      // sides for building one record. `values` points into `binding`, which therefore has to live
      // until the call returns.
      const std::vector<std::uint8_t> binding = one_integer_binding(value);
      const TessoraDbRuntimeBytesV1 values{binding.data(), binding.size()};
      TessoraDbRuntimeBufferV1 rows{};
      std::uint64_t changes = 0;
      std::uint32_t has_last_insert = 0;
      std::int64_t last_insert = 0;
      TessoraDbRuntimeErrorV1 error;
      // Initialized before the call, since raw_must reads the message out of it when the status is
      // not zero.
      tessoradb_runtime_error_init_v1(&error);
      raw_must(tessoradb_runtime_session_execute_mutation_v1(session->handle, &sql, &values, &rows,
                                                             &changes, &has_last_insert,
                                                             &last_insert, &error),
               error, "mutation");
      // Reached on success, because raw_must throws otherwise. The returned rows are given back
      // through their token, within the bound's own work.
      tessoradb_runtime_buffer_release_v1(rows.token, nullptr);
    };
    // A commit leaves work behind for the next one: take turns going first.
    side.alternately(ours, bound);
  }
  side.report();
  state.SetItemsProcessed(state.iterations());
}

void BM_SessionExecuteMutationBesideRawExport(benchmark::State& state) {
  insert_beside_raw(state, BenchDirectory::OnDisk);
}
// Nothing publishes: a fixed count keeps the unpublished pieces below budget.
BENCHMARK(BM_SessionExecuteMutationBesideRawExport)
    ->UseManualTime()
    ->Iterations(size_for_run(1'000, 100));

void BM_SessionExecuteMutationBesideRawExportOnTmpfs(benchmark::State& state) {
  insert_beside_raw(state, BenchDirectory::OnTmpfs);
}
BENCHMARK(BM_SessionExecuteMutationBesideRawExportOnTmpfs)
    ->UseManualTime()
    ->Iterations(size_for_run(1'000, 100));

// Both statement lists are built before the loop and reused by each transaction. Unlike the single
// insert, the raw side's hand encoding thus falls outside the measured work, while the client
// receives bindings it still has to pass on.
void transaction_beside_raw(benchmark::State& state, BenchDirectory::Place place) {
  BenchDirectory directory(place);
  auto session = open_bench_session(directory);
  std::vector<TransactStatement> statements;
  std::vector<std::vector<std::uint8_t>> bindings;
  for (std::size_t index = 0; index < kTransactionStatements; ++index) {
    const auto value = static_cast<std::int64_t>(index);
    statements.push_back({kInsert, Bindings::positional({SqlValue::integer(value)})});
    bindings.push_back(one_integer_binding(value));
  }
  std::vector<TessoraDbRuntimeStatementCallV1> calls(kTransactionStatements);
  // A second loop, run once `bindings` has stopped growing, since each call record keeps pointers
  // into those byte vectors. Changing `bindings` after this point could leave the records
  // dangling.
  for (std::size_t index = 0; index < kTransactionStatements; ++index) {
    // The initializer runs before the four fields are assigned, so it cannot overwrite them.
    tessoradb_runtime_statement_call_init_v1(&calls[index]);
    calls[index].sql_data = kInsert;
    calls[index].sql_length = std::char_traits<char>::length(kInsert);
    calls[index].bindings_data = bindings[index].data();
    calls[index].bindings_length = bindings[index].size();
  }
  SideBySide side(state);
  for (auto _ : state) {
    auto ours = [&] {
      auto rows = client_must(session->transaction(statements, TransactionMode::Immediate));
      benchmark::DoNotOptimize(rows);
    };
    auto bound = [&] {
      TessoraDbRuntimeBufferV1 rows{};
      TessoraDbRuntimeErrorV1 error;
      tessoradb_runtime_error_init_v1(&error);
      raw_must(tessoradb_runtime_session_transact_v1(session->handle, calls.data(), calls.size(),
                                                     2, &rows, &error),
               error, "transact");
      tessoradb_runtime_buffer_release_v1(rows.token, nullptr);
    };
    side.alternately(ours, bound);
  }
  side.report();
  // Counts statements of one side, not transactions: 60 iterations report 60,000 items, though the
  // two sides together insert 120,000 rows.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kTransactionStatements));
}

void BM_SessionTransactionBesideRawExport(benchmark::State& state) {
  transaction_beside_raw(state, BenchDirectory::OnDisk);
}
BENCHMARK(BM_SessionTransactionBesideRawExport)->UseManualTime()->Iterations(size_for_run(60, 10));

void BM_SessionTransactionBesideRawExportOnTmpfs(benchmark::State& state) {
  transaction_beside_raw(state, BenchDirectory::OnTmpfs);
}
// The same count as on disk, so both places end with tables of equal size and their ratios stay
// comparable.
BENCHMARK(BM_SessionTransactionBesideRawExportOnTmpfs)
    ->UseManualTime()
    ->Iterations(size_for_run(60, 10));

}  // namespace
