// What one public SQL call costs a host, beside what the same work costs in
// plain SQLite: every call goes through the application interface's C
// exports (include/tessoradb/tessoradb.h) exactly as a host makes it, and the
// bound is the project's own SQLite build in WAL mode with synchronous=FULL,
// once with our 65,536-byte pages and once with SQLite's 4,096-byte default.
// The three take turns call by call (who goes first rotates), in one run.
//
// Rows, each on tmpfs (/dev/shm: flushes cost nothing, which leaves the CPU)
// and on disk ($TESSORADB_BENCH_DIR, else the temporary directory):
// - BM_TransactionOfInserts: one transaction of many single-row INSERTs
//   through `tessoradb_transaction_execute_v1` with one binding each.
// - BM_TransactionsOfTenThousand: rows added in transactions of 10,000 (a
//   tenth in the brief run) to a growing table; figures per transaction.
// - BM_PointSelect: a SELECT by primary key on a large table through
//   `tessoradb_database_query_v1`, its one value read and the rows released.
// - BM_OneRowCommit: one autocommit INSERT through
//   `tessoradb_database_execute_v1`.
// - BM_TwoWriterCommits: the same from two threads at once, ours through
//   one database handle, plain SQLite's through a connection each.
// And, on a database over a remote (a directory on tmpfs, manual sync),
// reopened once its rows are published so that prefetch is bound:
// - BM_PendingCommits: the point SELECT and the one-row commit just after
//   everything was published (only the measured commits pending, a few
//   hundred at most) and with 10,000 pending commits (a few hundred in the
//   brief run); `select_growth` and `commit_growth` are the per-call time
//   with the pending commits over the time without.
//
// BM_OneRowCommit also reports `page_hash_us`, the SHA-256 of one 65,536-byte
// page timed after each round, and `ratio_64k_bound_by_hash`, the ratio our
// commit would have if hashing its page were all it added to plain SQLite's.
//
// Counters: `ours_us` and `plain64_us` / `plain4_us` (per unit: a call, or a
// transaction), `ours_cpu_us` (the process's CPU time during our unit, every
// thread counted: the work, where `ours_us` adds the waits for threads to
// wake; `cpu_probe_us` is what reading that clock costs per unit, and
// `cpu_over_wall` ours_cpu less the probe over ours_us: near 1 when one
// thread works for a call, near 2 when two do), `caller_cpu_us` (the calling
// thread's own CPU time during our unit, less the probe: ours_cpu less it is
// what the library's threads spent, ours_us less it the caller's waiting,
// for a core or for another thread), `ratio_64k` / `ratio_4k`
// (plain's time over ours: our throughput as a fraction of SQLite's), each
// the median over rounds; and
// `handoffs_per_call`, the jobs handed to owner threads (counted in the owner
// queues, process-wide: the program links the runtime archive, whose code is
// the shared library's, to read the count) per public SQL call: a query, an
// execute, a transaction's begin and its commit (reading a value and
// releasing a handle are counted with the call before them); and
// `loans_per_call`, the visits to an idle owner run on the caller's own
// thread instead (no hand-off).
//
// The brief default sizes keep the CI run short; TESSORADB_BENCH_FULL=1 runs
// the full sizes (100,000 INSERTs, 1,000,000 rows, 10,000 pending commits), 5
// rounds unless TESSORADB_BENCH_ROUNDS says otherwise.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/domain/wire/hashing.hpp"
#include "runtime/owner/owner_handoffs.hpp"
#include "support/application_abi.hpp"
#include "support/bench_support.hpp"
#include "tessoradb/tessoradb.h"

namespace {

using tessoradb::bench::full_sizes;
using tessoradb::bench::median;
using tessoradb::bench::rounds;

using tessoradb::bench::ApplicationRemote;
using tessoradb::bench::BenchDirectory;
using tessoradb::bench::check;
using tessoradb::bench::slice;
using tessoradb::bench::seconds_of;

constexpr std::string_view kCreate = "CREATE TABLE t(id INTEGER PRIMARY KEY, v INTEGER, s TEXT)";
constexpr std::string_view kInsert = "INSERT INTO t(v, s) VALUES (?1, 'a row of ordinary length')";
constexpr std::string_view kPointSelect = "SELECT v FROM t WHERE id = ?1";

// `full` for the full run, `brief` by default.
std::int64_t sized(std::int64_t full, std::int64_t brief) {
  return full_sizes() ? full : brief;
}

// One INSERT of ... SELECT filling `t` with `rows` rows at once.
std::string fill_statement(std::int64_t rows) {
  return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(rows) +
         ") INSERT INTO t(v, s) SELECT i, 'a row of ordinary length' FROM n";
}

// A key of the filled table, spread over it the same way for every side.
std::int64_t key_of(std::int64_t k, std::int64_t rows) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(k) * 2654435761u) %
                                   static_cast<std::uint64_t>(rows)) +
         1;
}

// ---- Our side: the application interface's exports.

// One positional integer binding, as a host builds it.
class IntegerBinding {
 public:
  IntegerBinding() {
    tessoradb_binding_init_v1(&item_);
    item_.value.kind = TESSORADB_VALUE_INTEGER_V1;
    tessoradb_bindings_init_v1(&bindings_);
    bindings_.kind = TESSORADB_BINDINGS_POSITIONAL_V1;
    bindings_.items = &item_;
    bindings_.count = 1;
  }
  const TessoraDbBindingsV1* with(std::int64_t value) {
    item_.value.integer_value = value;
    return &bindings_;
  }

 private:
  TessoraDbBindingV1 item_;
  TessoraDbBindingsV1 bindings_;
};

class Ours {
 public:
  // A local database with the default options, or one over `remote` whose
  // commits wait for an explicit sync.
  explicit Ours(const std::filesystem::path& path, std::uint64_t remote = 0)
      : path_(path.string()), remote_(remote) {
    open();
    execute(kCreate, nullptr);
  }
  ~Ours() { close(); }

  // Closed and opened again, as a host opens an existing database: over a
  // remote its connection then stands on the published base, with prefetch
  // bound to it.
  void reopen() {
    close();
    open();
  }
  Ours(const Ours&) = delete;
  Ours& operator=(const Ours&) = delete;

  void execute(std::string_view sql, const TessoraDbBindingsV1* bindings) {
    TessoraDbExecuteResultV1 result;
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    check(tessoradb_database_execute_v1(handle_, slice(sql), bindings, &result, sizeof result,
                                        &error),
          error, "execute");
    benchmark::DoNotOptimize(result.last_insert_rowid);
  }

  // One SQL call (the query); reading the value and releasing the rows are
  // the host's usual follow-up, timed with it.
  void point_select(std::int64_t key) {
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    std::uint64_t rows = 0;
    check(tessoradb_database_query_v1(handle_, slice(kPointSelect), binding_.with(key), &rows,
                                      &error),
          error, "query");
    TessoraDbValueV1 value;
    check(tessoradb_rows_value_v1(rows, 0, 0, &value, sizeof value, &error), error, "value");
    if (value.integer_value != key) throw std::runtime_error("point SELECT read another row");
    check(tessoradb_rows_release_v1(rows, &error), error, "release rows");
  }
  static constexpr std::uint64_t kPointSelectCalls = 1;

  // `rows` + 2 SQL calls: begin, the INSERTs, commit (the release after it
  // only frees the handle).
  void transaction(std::int64_t rows, std::int64_t first_value) {
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    std::uint64_t transaction = 0;
    check(tessoradb_database_transaction_begin_v1(handle_, TESSORADB_TRANSACTION_DEFERRED_V1,
                                                  &transaction, &error),
          error, "begin");
    for (std::int64_t k = 0; k < rows; ++k) {
      TessoraDbExecuteResultV1 result;
      check(tessoradb_transaction_execute_v1(transaction, slice(kInsert),
                                             binding_.with(first_value + k), &result,
                                             sizeof result, &error),
            error, "execute in transaction");
    }
    check(tessoradb_transaction_commit_v1(transaction, &error), error, "commit");
    check(tessoradb_transaction_release_v1(transaction, &error), error, "release transaction");
  }
  static constexpr std::uint64_t kTransactionCallsBeyondRows = 2;

  void insert(std::int64_t value) { execute(kInsert, binding_.with(value)); }

  void sync() {
    tessoradb::bench::sync_published(handle_);
  }

  std::uint64_t pending_commits() {
    TessoraDbDatabaseStatusV1 status;
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    check(tessoradb_database_status_v1(handle_, &status, sizeof status, &error), error, "status");
    return status.pending_commits;
  }

 private:
  void open() {
    TessoraDbOpenOptionsV1 options;
    tessoradb_open_options_init_v1(&options);
    if (remote_ != 0) options.sync_policy.mode = TESSORADB_SYNC_MANUAL_V1;
    TessoraDbErrorV1 error;
    tessoradb_error_init_v1(&error);
    check(tessoradb_open_v1(slice(path_), remote_, &options, &handle_, &error), error, "open");
  }
  void close() {
    tessoradb_database_close_v1(handle_, nullptr);
    tessoradb_database_release_v1(handle_, nullptr);
  }

  std::string path_;
  std::uint64_t remote_ = 0;
  std::uint64_t handle_ = 0;
  IntegerBinding binding_;
};

// ---- The bound: plain SQLite.

class Plain {
 public:
  Plain(const std::filesystem::path& path, int page_size) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK) {
      throw std::runtime_error("open plain SQLite");
    }
    exec("PRAGMA page_size=" + std::to_string(page_size));
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=FULL");
    // A second connection of one file meets the first one's write lock.
    sqlite3_busy_timeout(db_, 5000);
    exec("CREATE TABLE IF NOT EXISTS" + std::string(kCreate.substr(std::string_view("CREATE TABLE").size())));
    insert_ = prepare(kInsert);
    select_ = prepare(kPointSelect);
  }
  ~Plain() {
    sqlite3_finalize(insert_);
    sqlite3_finalize(select_);
    sqlite3_close_v2(db_);
  }
  Plain(const Plain&) = delete;
  Plain& operator=(const Plain&) = delete;

  void exec(const std::string& sql) {
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db_));
    }
  }

  void insert(std::int64_t value) {
    sqlite3_bind_int64(insert_, 1, value);
    if (sqlite3_step(insert_) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
    sqlite3_reset(insert_);
  }

  void point_select(std::int64_t key) {
    sqlite3_bind_int64(select_, 1, key);
    if (sqlite3_step(select_) != SQLITE_ROW || sqlite3_column_int64(select_, 0) != key) {
      throw std::runtime_error("plain point SELECT");
    }
    sqlite3_reset(select_);
  }

  void transaction(std::int64_t rows, std::int64_t first_value) {
    exec("BEGIN");
    for (std::int64_t k = 0; k < rows; ++k) insert(first_value + k);
    exec("COMMIT");
  }

 private:
  sqlite3_stmt* prepare(std::string_view sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) !=
        SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db_));
    }
    return statement;
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
};

// Our database and the two plain ones, side by side in one directory.
struct Trio {
  explicit Trio(BenchDirectory::Place place, std::uint64_t remote = 0)
      : directory(place),
        ours(directory.path() / "ours", remote),
        wide(directory.path() / "plain64k.db", 65536),
        narrow(directory.path() / "plain4k.db", 4096) {}

  void fill(std::int64_t rows) {
    const std::string sql = fill_statement(rows);
    ours.execute(sql, nullptr);
    wide.exec(sql);
    narrow.exec(sql);
  }

  BenchDirectory directory;
  Ours ours;
  Plain wide;
  Plain narrow;
};

// One round's sums: seconds of each side over the same units of work, the
// public calls our side made and the hand-offs it caused.
struct Round {
  double ours = 0;
  // The whole process's CPU seconds during our side's calls: the work, as
  // opposed to the waiting for a thread to wake.
  double ours_cpu = 0;
  // The calling thread's own CPU seconds over the same calls: what the
  // caller does itself, beside what the library's threads do for it.
  double ours_caller_cpu = 0;
  double wide = 0;
  double narrow = 0;
  std::uint64_t units = 0;
  std::uint64_t calls = 0;
  std::uint64_t handoffs = 0;
  std::uint64_t loans = 0;
  // What reading the process's CPU clock around an empty unit costs, per
  // unit: a system call that lands in `ours_cpu` but not in `ours`.
  double cpu_probe = 0;
};

// `units` units of work, each done by the three sides in turn, who goes first
// rotating; `unit(side, k)` does unit k on side 0 (ours), 1 (plain, 64 KiB
// pages) or 2 (plain, 4 KiB pages). Hand-offs are counted over the whole
// round, so that those our calls leave to background threads count too (the
// plain sides cause none).
template <class Unit>
Round run_round(std::int64_t units, std::uint64_t calls_per_unit, Unit&& unit) {
  static constexpr std::array<std::array<int, 3>, 3> kOrders{{{0, 1, 2}, {1, 2, 0}, {2, 0, 1}}};
  Round round;
  const std::uint64_t handoffs_before = tessoradb::runtime::owner_handoffs();
  const std::uint64_t loans_before = tessoradb::runtime::owner_loans();
  for (std::int64_t k = 0; k < units; ++k) {
    for (const int side : kOrders[static_cast<std::size_t>(k % 3)]) {
      // The thread's clock outside the process's, so that `ours_cpu` and its
      // probe stay as they were.
      const double caller_before = side == 0 ? tessoradb::bench::thread_cpu_seconds() : 0;
      const double cpu_before = side == 0 ? tessoradb::bench::process_cpu_seconds() : 0;
      const double seconds = seconds_of([&] { unit(side, k); });
      (side == 0 ? round.ours : side == 1 ? round.wide : round.narrow) += seconds;
      if (side == 0) {
        round.ours_cpu += tessoradb::bench::process_cpu_seconds() - cpu_before;
        round.ours_caller_cpu += tessoradb::bench::thread_cpu_seconds() - caller_before;
      }
    }
  }
  round.handoffs = tessoradb::runtime::owner_handoffs() - handoffs_before;
  round.loans = tessoradb::runtime::owner_loans() - loans_before;
  for (std::int64_t k = 0; k < units; ++k) {
    const double cpu_before = tessoradb::bench::process_cpu_seconds();
    benchmark::DoNotOptimize(seconds_of([] {}));
    round.cpu_probe += tessoradb::bench::process_cpu_seconds() - cpu_before;
  }
  round.units = static_cast<std::uint64_t>(units);
  round.calls = round.units * calls_per_unit;
  return round;
}

// The medians of the rounds as counters named with `suffix`; returns ours per
// unit in seconds.
double report(benchmark::State& state, const std::vector<Round>& rounds_done,
              const std::string& suffix = "") {
  std::vector<double> ours, ours_cpu, caller_cpu, wide, narrow, ratio_wide, ratio_narrow,
      handoffs, loans, probe, cpu_over_wall;
  for (const Round& r : rounds_done) {
    const double units = static_cast<double>(r.units);
    ours.push_back(r.ours / units);
    ours_cpu.push_back(r.ours_cpu / units);
    // Less the process clock's reads it made, about one probe.
    caller_cpu.push_back((r.ours_caller_cpu - r.cpu_probe) / units);
    wide.push_back(r.wide / units);
    narrow.push_back(r.narrow / units);
    ratio_wide.push_back(r.wide / r.ours);
    ratio_narrow.push_back(r.narrow / r.ours);
    handoffs.push_back(static_cast<double>(r.handoffs) / static_cast<double>(r.calls));
    loans.push_back(static_cast<double>(r.loans) / static_cast<double>(r.calls));
    probe.push_back(r.cpu_probe / units);
    cpu_over_wall.push_back((r.ours_cpu - r.cpu_probe) / r.ours);
  }
  state.counters["ours_us" + suffix] = median(ours) * 1e6;
  state.counters["ours_cpu_us" + suffix] = median(ours_cpu) * 1e6;
  state.counters["caller_cpu_us" + suffix] = median(caller_cpu) * 1e6;
  state.counters["plain64_us" + suffix] = median(wide) * 1e6;
  state.counters["plain4_us" + suffix] = median(narrow) * 1e6;
  state.counters["ratio_64k" + suffix] = median(ratio_wide);
  state.counters["ratio_4k" + suffix] = median(ratio_narrow);
  state.counters["handoffs_per_call" + suffix] = median(handoffs);
  state.counters["loans_per_call" + suffix] = median(loans);
  state.counters["cpu_probe_us" + suffix] = median(probe) * 1e6;
  state.counters["cpu_over_wall" + suffix] = median(cpu_over_wall);
  return median(ours);
}

BenchDirectory::Place place_of(const benchmark::State& state) {
  return state.range(0) != 0 ? BenchDirectory::OnTmpfs : BenchDirectory::OnDisk;
}

void label(benchmark::State& state) {
  state.SetLabel(place_of(state) == BenchDirectory::OnTmpfs ? "tmpfs" : "disk");
}

void BM_TransactionOfInserts(benchmark::State& state) {
  label(state);
  const std::int64_t rows = sized(100'000, 2'000);
  for (auto _ : state) {
    Trio trio(place_of(state));
    std::vector<Round> done;
    std::int64_t next = 0;
    for (int r = 0; r < rounds(); ++r) {
      done.push_back(run_round(1, rows + Ours::kTransactionCallsBeyondRows, [&](int side, auto) {
        if (side == 0) trio.ours.transaction(rows, next);
        if (side == 1) trio.wide.transaction(rows, next);
        if (side == 2) trio.narrow.transaction(rows, next);
      }));
      next += rows;
    }
    state.SetIterationTime(report(state, done));
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_TransactionOfInserts)->Arg(1)->Arg(0)->UseManualTime()->Iterations(1);

void BM_TransactionsOfTenThousand(benchmark::State& state) {
  label(state);
  const std::int64_t per_transaction = sized(10'000, 1'000);
  const std::int64_t transactions = sized(100, 6);
  for (auto _ : state) {
    Trio trio(place_of(state));
    // Each transaction is a round: the table grows from one to the next.
    std::vector<Round> done;
    for (std::int64_t n = 0; n < transactions; ++n) {
      const std::int64_t first = n * per_transaction;
      done.push_back(run_round(
          1, per_transaction + Ours::kTransactionCallsBeyondRows, [&](int side, auto) {
            if (side == 0) trio.ours.transaction(per_transaction, first);
            if (side == 1) trio.wide.transaction(per_transaction, first);
            if (side == 2) trio.narrow.transaction(per_transaction, first);
          }));
    }
    state.SetIterationTime(report(state, done));
    // The last transaction alone, on the largest table.
    report(state, {done.back()}, "_last");
  }
  state.counters["rows"] = static_cast<double>(per_transaction * transactions);
}
BENCHMARK(BM_TransactionsOfTenThousand)->Arg(1)->Arg(0)->UseManualTime()->Iterations(1);

void BM_PointSelect(benchmark::State& state) {
  label(state);
  const std::int64_t rows = sized(1'000'000, 50'000);
  const std::int64_t calls = sized(2'000, 200);
  for (auto _ : state) {
    Trio trio(place_of(state));
    trio.fill(rows);
    std::vector<Round> done;
    for (int r = 0; r < rounds(); ++r) {
      done.push_back(run_round(calls, Ours::kPointSelectCalls, [&](int side, std::int64_t k) {
        const std::int64_t key = key_of(k + r * calls, rows);
        if (side == 0) trio.ours.point_select(key);
        if (side == 1) trio.wide.point_select(key);
        if (side == 2) trio.narrow.point_select(key);
      }));
    }
    state.SetIterationTime(report(state, done));
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_PointSelect)->Arg(1)->Arg(0)->UseManualTime()->Iterations(1);

// What a commit of one 65,536-byte page cannot do without: naming the page
// by its SHA-256. Timed after each round, as many times as the round
// committed, so that `page_hash_us` is measured under the same load.
double page_hash_seconds(std::int64_t times) {
  std::vector<std::uint8_t> page(65536);
  double seconds = 0;
  for (std::int64_t k = 0; k < times; ++k) {
    page[static_cast<std::size_t>(k) % page.size()] ^= 1;
    seconds += seconds_of([&] {
      benchmark::DoNotOptimize(tessoradb::runtime::wire::sha256(page));
    });
  }
  return seconds / static_cast<double>(times);
}

void BM_OneRowCommit(benchmark::State& state) {
  label(state);
  const bool tmpfs = place_of(state) == BenchDirectory::OnTmpfs;
  const std::int64_t calls = tmpfs ? sized(1'000, 100) : sized(200, 20);
  for (auto _ : state) {
    Trio trio(place_of(state));
    std::vector<Round> done;
    std::vector<double> hash;
    for (int r = 0; r < rounds(); ++r) {
      done.push_back(run_round(calls, 1, [&](int side, std::int64_t k) {
        if (side == 0) trio.ours.insert(k);
        if (side == 1) trio.wide.insert(k);
        if (side == 2) trio.narrow.insert(k);
      }));
      hash.push_back(page_hash_seconds(calls));
    }
    state.SetIterationTime(report(state, done));
    // The page's hash beside plain SQLite's whole commit: plain / (plain +
    // hash) is the best ratio a commit that hashes its page on the way could
    // reach, with everything else free.
    std::vector<double> bound;
    for (std::size_t r = 0; r < done.size(); ++r) {
      const double plain = done[r].wide / static_cast<double>(done[r].units);
      bound.push_back(plain / (plain + hash[r]));
    }
    state.counters["page_hash_us"] = median(hash) * 1e6;
    state.counters["ratio_64k_bound_by_hash"] = median(bound);
  }
}
BENCHMARK(BM_OneRowCommit)->Arg(1)->Arg(0)->UseManualTime()->Iterations(1);

// Two threads committing one-row INSERTs at the same time: ours both
// through the one database handle, as the header allows; plain SQLite's
// through a connection each, on one file. Figures per commit (wall time of
// the round over both threads' commits).
void BM_TwoWriterCommits(benchmark::State& state) {
  label(state);
  const bool tmpfs = place_of(state) == BenchDirectory::OnTmpfs;
  const std::int64_t calls = tmpfs ? sized(1'000, 200) : sized(200, 40);
  for (auto _ : state) {
    Trio trio(place_of(state));
    Plain second(trio.directory.path() / "plain64k.db", 65536);
    std::vector<double> ours, plain, ratio;
    for (int r = 0; r < rounds(); ++r) {
      auto both = [&](auto&& first_writer, auto&& second_writer) {
        return seconds_of([&] {
          std::thread other([&] {
            for (std::int64_t k = 0; k < calls; ++k) second_writer(k);
          });
          for (std::int64_t k = 0; k < calls; ++k) first_writer(k);
          other.join();
        });
      };
      const double o = both([&](std::int64_t k) { trio.ours.insert(k); },
                            [&](std::int64_t k) { trio.ours.insert(-k); });
      const double p = both([&](std::int64_t k) { trio.wide.insert(k); },
                            [&](std::int64_t k) { second.insert(-k); });
      ours.push_back(o / static_cast<double>(2 * calls));
      plain.push_back(p / static_cast<double>(2 * calls));
      ratio.push_back(p / o);
    }
    state.counters["ours_us"] = median(ours) * 1e6;
    state.counters["plain64_us"] = median(plain) * 1e6;
    state.counters["ratio_64k"] = median(ratio);
    state.SetIterationTime(median(ours));
  }
}
BENCHMARK(BM_TwoWriterCommits)->Arg(1)->Arg(0)->UseManualTime()->Iterations(1);

void BM_PendingCommits(benchmark::State& state) {
  const std::int64_t rows = sized(100'000, 20'000);
  const std::int64_t pending = sized(10'000, 300);
  const std::int64_t select_calls = sized(2'000, 200);
  // Few, so that the commits measured at 0 leave it near 0.
  const std::int64_t commit_calls = sized(100, 20);
  for (auto _ : state) {
    BenchDirectory remote_directory(BenchDirectory::OnTmpfs);
    ApplicationRemote remote(remote_directory.path() / "bucket");
    Trio trio(BenchDirectory::OnTmpfs, remote.handle());
    trio.fill(rows);
    trio.ours.sync();
    trio.ours.reopen();
    std::int64_t value = 0;
    auto measure = [&](const std::string& suffix) {
      std::vector<Round> selects;
      std::vector<Round> commits;
      for (int r = 0; r < rounds(); ++r) {
        selects.push_back(
            run_round(select_calls, Ours::kPointSelectCalls, [&](int side, std::int64_t k) {
              const std::int64_t key = key_of(k + r * select_calls, rows);
              if (side == 0) trio.ours.point_select(key);
              if (side == 1) trio.wide.point_select(key);
              if (side == 2) trio.narrow.point_select(key);
            }));
        commits.push_back(run_round(commit_calls, 1, [&](int side, std::int64_t k) {
          if (side == 0) trio.ours.insert(value + k);
          if (side == 1) trio.wide.insert(value + k);
          if (side == 2) trio.narrow.insert(value + k);
        }));
        value += commit_calls;
      }
      return std::pair{report(state, selects, "_select" + suffix),
                       report(state, commits, "_commit" + suffix)};
    };
    const auto [select_at_zero, commit_at_zero] = measure("_0");
    for (std::int64_t k = 0; k < pending; ++k) trio.ours.insert(-k);
    state.counters["pending_commits"] = static_cast<double>(trio.ours.pending_commits());
    const auto [select_pending, commit_pending] = measure("_pending");
    state.counters["select_growth"] = select_pending / select_at_zero;
    state.counters["commit_growth"] = commit_pending / commit_at_zero;
    state.SetIterationTime(select_pending);
  }
}
BENCHMARK(BM_PendingCommits)->UseManualTime()->Iterations(1);

}  // namespace
