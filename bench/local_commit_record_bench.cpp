// Writing the local commit record of a long transaction, as its COMMIT does:
// the recipe of N single-row INSERTs made through the application (each with
// its change summaries before and after, one integer binding, an observed
// outcome), then the closing COMMIT.
//
// - EncodeLongTransaction/N: `encode_local_commit` of that commit into a
//   fresh buffer (N = 10,000 and 100,000), as each commit does.
// - EncodeIntoKeptBuffer/N: the same into the previous record's buffer.
// - CopyRecord/N: copying the record's finished bytes into a fresh buffer of
//   the same size: what writing them cannot beat. `bound_ratio` on the
//   encoding row is that copy's time over the encoding's.
//
// Both report statements (recorded entries) per second and record bytes per
// second.
// - EncodeLargeBinding/MiB: the record of one INSERT binding a blob of that
//   many MiB (1 and 128), into the previous record's buffer: mostly the
//   binding's base64 text. `bound_ratio` is a copy of the record's finished
//   bytes into a buffer of the same kind over the encoding's time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/branch/commit/local_commit_record.hpp"
#include "runtime/domain/local_commit.hpp"
#include "runtime/domain/sql.hpp"
#include "runtime/platform/memory_advice.hpp"

namespace {

using namespace tessoradb::runtime;

constexpr std::string_view kInsert = "INSERT INTO t(v, s) VALUES (?1, 'a row of ordinary length')";

ExecutionObservation insert_observation() {
  return ExecutionObservation{.phase = ExecutionPhase::Step,
                              .primary = 0,
                              .extended = 0,
                              .step_entered = true,
                              .readonly = false,
                              .in_transaction = true};
}

LocalCommit long_transaction(std::int64_t rows) {
  std::vector<Statement> statements;
  std::vector<StatementOutcome> outcomes;
  SummaryMarks summaries;
  const StatementText insert{std::string(kInsert)};
  std::size_t place = 0;
  for (std::int64_t k = 0; k < rows; ++k) {
    summaries.mark(place++, ChangeSummary::Total);
    auto params = encode_bindings(SqliteBindings::positional({SqliteValue::integer(k * 7919)}));
    if (!params) throw std::runtime_error("bindings");
    statements.push_back(Statement{insert, StatementParams(*params)});
    outcomes.push_back(StatementOutcome::observed(insert_observation()));
    ++place;
    summaries.mark(place++, ChangeSummary::ChangesAndTotal);
  }
  statements.push_back(Statement{"COMMIT", {}});
  outcomes.push_back(StatementOutcome::physical_commit());
  const std::string id = "0123456789abcdef0123456789abcdef";
  auto recipe = Recipe::checked_taking(id, statements, outcomes, summaries, std::nullopt, {});
  if (!recipe) throw std::runtime_error(std::string(recipe.error().message()));
  const std::vector<AfterImage> images = {
      AfterImage{0, *Digest::parse(std::string(64, 'a'))},
      AfterImage{1, *Digest::parse(std::string(64, 'b'))},
  };
  auto commit = LocalCommit::create(1, *TransactionId::parse(id), CaptureProfile::Wal, 1, 2,
                                    std::move(*recipe), images);
  if (!commit) throw std::runtime_error("commit");
  return std::move(*commit);
}

double copy_seconds(const std::vector<std::uint8_t>& record) {
  const auto start = std::chrono::steady_clock::now();
  // Fresh memory, advised as the encoder advises its buffer.
  const std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[record.size()]);
  platform::advise_huge_pages_if_large(copy.get(), record.size());
  std::memcpy(copy.get(), record.data(), record.size());
  benchmark::DoNotOptimize(copy.get());
  benchmark::ClobberMemory();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void report(benchmark::State& state, std::int64_t rows, std::size_t record_bytes) {
  const auto iterations = static_cast<std::int64_t>(state.iterations());
  state.SetItemsProcessed(iterations * (3 * rows + 1));
  state.SetBytesProcessed(iterations * static_cast<std::int64_t>(record_bytes));
  state.counters["record_bytes"] = static_cast<double>(record_bytes);
}

void EncodeLongTransaction(benchmark::State& state) {
  const std::int64_t rows = state.range(0);
  const LocalCommit commit = long_transaction(rows);
  std::size_t record_bytes = 0;
  double encoding = 0;
  double copying = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto record = commit::encode_local_commit(commit);
    benchmark::DoNotOptimize(record->data());
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    encoding += seconds;
    record_bytes = record->size();
    copying += copy_seconds(*record);
  }
  report(state, rows, record_bytes);
  state.counters["bound_ratio"] = copying / encoding;
}
BENCHMARK(EncodeLongTransaction)
    ->Arg(10'000)
    ->Arg(100'000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The same into the buffer of the previous record, as a branch passes the
// one its store gave back: the encoding's own work, without fresh memory.
void EncodeIntoKeptBuffer(benchmark::State& state) {
  const std::int64_t rows = state.range(0);
  const LocalCommit commit = long_transaction(rows);
  std::vector<std::uint8_t> kept = *commit::encode_local_commit(commit);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto record = commit::encode_local_commit(commit, std::move(kept));
    benchmark::DoNotOptimize(record->data());
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    kept = std::move(*record);
  }
  report(state, rows, kept.size());
}
BENCHMARK(EncodeIntoKeptBuffer)
    ->Arg(10'000)
    ->Arg(100'000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

LocalCommit large_binding(std::size_t bytes) {
  std::vector<std::uint8_t> blob(bytes);
  std::uint32_t state = 2463534242u;
  for (auto& byte : blob) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<std::uint8_t>(state);
  }
  auto params = encode_bindings(SqliteBindings::positional({SqliteValue::lent_blob(blob)}));
  if (!params) throw std::runtime_error("bindings");
  // Recorded as the application records it: change summaries around the
  // INSERT, then the COMMIT.
  std::vector<Statement> statements;
  std::vector<StatementOutcome> outcomes;
  SummaryMarks summaries;
  summaries.mark(0, ChangeSummary::Total);
  statements.push_back(Statement{"INSERT INTO b VALUES (?1)", StatementParams(*params)});
  outcomes.push_back(StatementOutcome::observed(insert_observation()));
  summaries.mark(2, ChangeSummary::ChangesAndTotal);
  statements.push_back(Statement{"COMMIT", {}});
  outcomes.push_back(StatementOutcome::physical_commit());
  const std::string id = "0123456789abcdef0123456789abcdef";
  auto recipe = Recipe::checked_taking(id, statements, outcomes, summaries, std::nullopt, {});
  if (!recipe) throw std::runtime_error(std::string(recipe.error().message()));
  const std::vector<AfterImage> images = {AfterImage{0, *Digest::parse(std::string(64, 'a'))}};
  auto commit = LocalCommit::create(1, *TransactionId::parse(id), CaptureProfile::Wal, 1, 1,
                                    std::move(*recipe), images);
  if (!commit) throw std::runtime_error("commit");
  return std::move(*commit);
}

void EncodeLargeBinding(benchmark::State& state) {
  const LocalCommit commit = large_binding(static_cast<std::size_t>(state.range(0)) << 20);
  std::vector<std::uint8_t> kept = *commit::encode_local_commit(commit);
  std::vector<std::uint8_t> copy(kept.size());
  double encoding = 0;
  double copying = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto record = commit::encode_local_commit(commit, std::move(kept));
    benchmark::DoNotOptimize(record->data());
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    encoding += seconds;
    kept = std::move(*record);
    start = std::chrono::steady_clock::now();
    std::memcpy(copy.data(), kept.data(), kept.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
    copying += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (state.range(0) << 20));
  state.counters["record_bytes"] = static_cast<double>(kept.size());
  state.counters["bound_ratio"] = copying / encoding;
}
BENCHMARK(EncodeLargeBinding)->Arg(1)->Arg(128)->UseManualTime()->Unit(benchmark::kMillisecond);

void CopyRecord(benchmark::State& state) {
  const std::int64_t rows = state.range(0);
  const std::vector<std::uint8_t> record = *commit::encode_local_commit(long_transaction(rows));
  for (auto _ : state) state.SetIterationTime(copy_seconds(record));
  report(state, rows, record.size());
}
BENCHMARK(CopyRecord)->Arg(10'000)->Arg(100'000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
