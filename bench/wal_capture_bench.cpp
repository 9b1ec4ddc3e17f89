// The WAL capture's commit point against its bound.
//
// WalSyncGeneration: one iteration is one write-ahead-log generation of
// 1,000 transactions, each writing one frame and committing it through a
// standalone capture whose branch lives on the in-memory store. The sync
// (scan of the new frames, recipe, append to the branch, captured position)
// is timed for the first 100 and the last 100 transactions. Because the scan
// resumes at the captured position instead of re-reading the log, the last
// 100 should cost what the first 100 do:
//   last_over_first   time of the last 100 syncs / the first 100 (near 1)
//   sync_over_append  time of the last 100 syncs / 100 direct
//                     `LocalBranch::append_commit` calls of equal commits on
//                     a branch of its own (the bound: what the sync adds is
//                     the scan, the page copy and one more hash)
// Reported time is that of the last 100 syncs.
//
// WalSyncPages/N: commits of N pages each (N frames, the last the commit
// frame) through a capture on the in-memory store, each page a different
// content from the one before it. Per commit:
//   sync_us           the sync
//   page_hashes_us    the bound: the same N pages hashed one after another,
//                     in the same run (all a sync that hashes page by page
//                     spends on hashing)
//   sync_over_hashes  sync_us / page_hashes_us
// Reported time is that of every sync.
//
// WalWritesAfterReattach: the log's writes (a 64 KiB page frame each, as a
// one-row commit writes them) of generations of 1,000 transactions on one
// shared database, each generation on a capture attached afresh and closed
// at its end, as a rebase closes and reopens every connection. The log's
// memory outlives the capture, so only the first generation writes into
// memory fresh from the kernel:
//   write_us          per frame, the generations after the first
//   first_write_us    per frame, the first generation
//
// RecordLongTransaction/N: a transaction bracket recording N single-row
// INSERTs as the application records them (each checked, completed, with a
// change summary before and after), then its recipe taken and kept, as the
// branch's outbox keeps it until publication, for the 8 transactions of an
// iteration: every transaction's lists are written into memory never
// touched before. Per transaction; `statement_ns` per INSERT.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/branch/local_branch/local_branch.hpp"
#include "runtime/capture/capture_bracket.hpp"
#include "runtime/capture/wal_capture/wal_capture.hpp"
#include "runtime/domain/sql.hpp"
#include "runtime/domain/wire/hashing.hpp"
#include "runtime/storage/memory_stores/memory_local_storage.hpp"
#include "support/bench_support.hpp"

namespace {

using namespace tessoradb::runtime;
using tessoradb::bench::must;
using tessoradb::bench::synthetic_page;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kCommits = 1'000;
constexpr std::uint64_t kMeasured = 100;
// Transactions cycle through a few page contents, so pieces stay few.
constexpr std::uint64_t kDistinctPages = 16;

std::unique_ptr<LocalBranch> open_branch() {
  BranchOpenOptions options{*ClientId::parse(std::string_view("bench")),
                            std::uint64_t{256} * tessoradb::bench::kPiece,
                            0,
                            100,
                            std::nullopt,
                            SqliteEngineProfile::WalExclusiveV1};
  return must(LocalBranch::open(std::make_unique<MemoryLocalStorage>(), std::move(options)));
}

void put_u32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

Bytes wal_header() {
  Bytes header(32, 0);
  put_u32(header, 0, kWalMagicLittleEndian);
  put_u32(header, 4, kWalFormatVersion);
  put_u32(header, 8, kWalPageSize);
  put_u32(header, 16, 11);
  put_u32(header, 20, 12);
  return header;
}

// A commit frame of page 1; the capture trusts SQLite's checksums here.
Bytes commit_frame(const Bytes& page) {
  Bytes frame(kWalFrameSize, 0);
  put_u32(frame, 0, 1);
  put_u32(frame, 4, 1);
  put_u32(frame, 8, 11);
  put_u32(frame, 12, 12);
  std::copy(page.begin(), page.end(), frame.begin() + kWalFrameHeaderSize);
  return frame;
}

void check(Result<void> result) {
  if (!result) throw std::runtime_error(result.error().message());
}

std::string id_of(std::uint64_t k) {
  return "txn-" + std::to_string(k);
}

void WalSyncGeneration(benchmark::State& state) {
  std::vector<Bytes> pages;
  std::vector<Bytes> frames;
  for (std::uint64_t n = 0; n < kDistinctPages; ++n) {
    pages.push_back(synthetic_page(n));
    frames.push_back(commit_frame(pages.back()));
  }
  const Bytes header = wal_header();
  const Statement statement{"UPDATE t SET x = x + 1", {}};
  double first_total = 0;
  double last_total = 0;
  double append_total = 0;

  for (auto _ : state) {
    auto capture = must(WalCapture::open(open_branch(), WalValidation::TrustSqlite));
    double first = 0;
    double last = 0;
    for (std::uint64_t k = 0; k < kCommits; ++k) {
      check(capture->arm_transaction_id(*TransactionId::parse(id_of(k))));
      check(capture->begin());
      check(capture->record(statement));
      if (k == 0) check(capture->wal_write(0, header));
      check(capture->wal_write(kWalHeaderSize + k * kWalFrameSize, frames[k % kDistinctPages]));
      const auto start = Clock::now();
      check(capture->wal_sync());
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      if (k < kMeasured) first += seconds;
      if (k >= kCommits - kMeasured) last += seconds;
      check(capture->end(true));
    }
    check(capture->close());

    auto branch = open_branch();
    double append = 0;
    for (std::uint64_t k = 0; k < kMeasured; ++k) {
      CommitRequest request{*TransactionId::parse(id_of(k)),
                            CaptureProfile::Wal,
                            *Recipe::create(id_of(k), {statement}),
                            {{0, pages[k % kDistinctPages]}},
                            1};
      const auto start = Clock::now();
      must(branch->append_commit(std::move(request)));
      append += std::chrono::duration<double>(Clock::now() - start).count();
    }
    state.SetIterationTime(last);
    first_total += first;
    last_total += last;
    append_total += append;
  }
  state.counters["last_over_first"] = last_total / first_total;
  state.counters["sync_over_append"] = last_total / append_total;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kMeasured));
}
BENCHMARK(WalSyncGeneration)->UseManualTime()->Unit(benchmark::kMillisecond);

// A frame of page `number`; `commit_size` is the database's size in pages
// on a commit frame, 0 on any other.
Bytes page_frame(std::uint32_t number, std::uint32_t commit_size, const Bytes& page) {
  Bytes frame(kWalFrameSize, 0);
  put_u32(frame, 0, number);
  put_u32(frame, 4, commit_size);
  put_u32(frame, 8, 11);
  put_u32(frame, 12, 12);
  std::copy(page.begin(), page.end(), frame.begin() + kWalFrameHeaderSize);
  return frame;
}

void WalSyncPages(benchmark::State& state) {
  const auto count = static_cast<std::uint32_t>(state.range(0));
  // About 100 MiB of log per iteration, whatever the commit size.
  const std::uint64_t commits = 1'600 / count;
  std::vector<Bytes> pages;
  for (std::uint64_t n = 0; n < 4 * kDistinctPages; ++n) pages.push_back(synthetic_page(n));
  const Bytes header = wal_header();
  const Statement statement{"UPDATE t SET x = x + 1", {}};
  double sync_total = 0;
  double hash_total = 0;
  for (auto _ : state) {
    auto capture = must(WalCapture::open(open_branch(), WalValidation::TrustSqlite));
    std::uint64_t offset = kWalHeaderSize;
    double sync = 0;
    for (std::uint64_t k = 0; k < commits; ++k) {
      check(capture->arm_transaction_id(*TransactionId::parse(id_of(k))));
      check(capture->begin());
      check(capture->record(statement));
      if (k == 0) check(capture->wal_write(0, header));
      std::vector<const Bytes*> written;
      for (std::uint32_t p = 0; p < count; ++p) {
        const Bytes& page = pages[(k + p) % pages.size()];
        written.push_back(&page);
        check(capture->wal_write(offset, page_frame(p + 1, p + 1 == count ? count : 0, page)));
        offset += kWalFrameSize;
      }
      const auto start = Clock::now();
      check(capture->wal_sync());
      sync += std::chrono::duration<double>(Clock::now() - start).count();
      check(capture->end(true));
      const auto hashing = Clock::now();
      for (const Bytes* page : written) benchmark::DoNotOptimize(wire::sha256(*page));
      hash_total += std::chrono::duration<double>(Clock::now() - hashing).count();
    }
    check(capture->close());
    state.SetIterationTime(sync);
    sync_total += sync;
  }
  const double done = static_cast<double>(state.iterations() * commits);
  state.counters["sync_us"] = sync_total / done * 1e6;
  state.counters["page_hashes_us"] = hash_total / done * 1e6;
  state.counters["sync_over_hashes"] = sync_total / hash_total;
}
BENCHMARK(WalSyncPages)->Arg(1)->Arg(2)->Arg(4)->Arg(16)->Arg(64)->UseManualTime()->Unit(benchmark::kMillisecond);

void WalWritesAfterReattach(benchmark::State& state) {
  constexpr int kGenerations = 4;
  // Consecutive equal frames would read as padding after a commit.
  std::vector<Bytes> frames;
  for (std::uint64_t n = 0; n < kDistinctPages; ++n)
    frames.push_back(commit_frame(synthetic_page(n)));
  const Bytes header = wal_header();
  const Statement statement{"UPDATE t SET x = x + 1", {}};
  double first_total = 0;
  double later_total = 0;
  for (auto _ : state) {
    auto database = WalDatabase::create();
    double later = 0;
    for (int generation = 0; generation < kGenerations; ++generation) {
      auto capture = must(WalCapture::with_shared_branch(BranchAccess::owned(open_branch()),
                                                         WalValidation::TrustSqlite, database));
      double writes = 0;
      for (std::uint64_t k = 0; k < kCommits; ++k) {
        check(capture->arm_transaction_id(*TransactionId::parse(id_of(generation * kCommits + k))));
        check(capture->begin());
        check(capture->record(statement));
        const auto start = Clock::now();
        if (k == 0) check(capture->wal_write(0, header));
        check(capture->wal_write(kWalHeaderSize + k * kWalFrameSize, frames[k % kDistinctPages]));
        writes += std::chrono::duration<double>(Clock::now() - start).count();
        check(capture->wal_sync());
        check(capture->end(true));
      }
      check(capture->close());
      if (generation == 0) {
        first_total += writes;
      } else {
        later += writes;
      }
    }
    state.SetIterationTime(later);
    later_total += later;
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["write_us"] = later_total / (iterations * (kGenerations - 1) * kCommits) * 1e6;
  state.counters["first_write_us"] = first_total / (iterations * kCommits) * 1e6;
}
BENCHMARK(WalWritesAfterReattach)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void RecordLongTransaction(benchmark::State& state) {
  constexpr int kTransactions = 8;
  const auto rows = static_cast<std::size_t>(state.range(0));
  const StatementText insert{std::string("INSERT INTO t(v, s) VALUES (?1, 'a row')")};
  const ExecutionObservation stepped{.phase = ExecutionPhase::Step,
                                     .primary = 0,
                                     .extended = 0,
                                     .step_entered = true,
                                     .readonly = false,
                                     .in_transaction = true};
  double total = 0;
  for (auto _ : state) {
    CaptureBracket bracket;
    std::vector<Recipe> kept;
    double seconds = 0;
    for (int n = 0; n < kTransactions; ++n) {
      bracket.clear();
      bracket.active = true;
      bracket.transaction_id = *TransactionId::parse(id_of(static_cast<std::uint64_t>(n)));
      const auto start = Clock::now();
      for (std::size_t k = 0; k < rows; ++k) {
        auto params = encode_bindings(
            SqliteBindings::positional({SqliteValue::integer(static_cast<std::int64_t>(k))}));
        check(bracket.record_outcome(std::nullopt, {}));
        bracket.make_room_for_statement();
        bracket.statements.push_back(Statement{insert, StatementParams(*params)});
        check(bracket.outcomes.complete(StatementOutcome::observed(stepped)));
        check(bracket.record_summary(ChangeSummary::ChangesAndTotal, std::nullopt));
        check(bracket.record_summary(ChangeSummary::Total, std::nullopt));
      }
      check(bracket.record_outcome(std::nullopt, {}));
      bracket.make_room_for_statement();
      bracket.statements.push_back(Statement{"COMMIT", {}});
      kept.push_back(must(bracket.take_recipe()));
      seconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    state.SetIterationTime(seconds / kTransactions);
    total += seconds;
  }
  state.counters["statement_ns"] =
      total / (static_cast<double>(state.iterations()) * kTransactions * rows) * 1e9;
}
BENCHMARK(RecordLongTransaction)
    ->Arg(10'000)
    ->Arg(100'000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
