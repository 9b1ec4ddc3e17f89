// The application database's SQL entry points beside the client calls they
// wrap, in one run: one INSERT through `Database::execute` beside
// `Session::execute_mutation`, and a query of 100,000 rows through
// `Database::query` beside `Session::execute`; inserts on disk and on tmpfs.
// Each side has its own directory of the same place and the same contents.
// `bound_ratio` is the client call's time over the database's: the database
// adds the operation lock and statement admission (one or two runtime calls
// that prepare the statement without running it).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/integrator/session.hpp"
#include "app/sdk/database.hpp"
#include "app/sdk/runtime_options.hpp"
#include "support/bench_support.hpp"

namespace {

using tessoradb::app::Database;
using tessoradb::app::OpenOptions;
using tessoradb::app::runtime_options;
using tessoradb::app::integrator::Bindings;
using tessoradb::app::integrator::Session;
using tessoradb::app::integrator::SqlValue;
using tessoradb::bench::BenchDirectory;
using tessoradb::bench::SideBySide;
using tessoradb::bench::size_for_run;

constexpr const char* kCreate = "CREATE TABLE t(id INTEGER PRIMARY KEY, v INTEGER)";
constexpr const char* kInsert = "INSERT INTO t(v) VALUES (?1)";
constexpr const char* kFill =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
    "INSERT INTO t(v) SELECT i FROM n";
constexpr const char* kScan = "SELECT id, v FROM t";

template <class Outcome>
auto must(Outcome outcome) {
  if (!outcome) throw std::runtime_error(outcome.error().message);
  return std::move(*outcome);
}

struct Pair {
  explicit Pair(BenchDirectory::Place place) : ours_dir(place), bound_dir(place) {
    database = must(Database::open_with_options(ours_dir.path(), OpenOptions()));
    // The session options the database gives its own session.
    session = must(Session::open(bound_dir.path(), "bench", runtime_options(OpenOptions(), false)));
    must(database->execute(kCreate));
    must(session->execute_mutation(kCreate, Bindings{}));
  }
  ~Pair() {
    (void)database->close();
    (void)session->close();
  }

  BenchDirectory ours_dir;
  BenchDirectory bound_dir;
  std::unique_ptr<Database> database;
  std::unique_ptr<Session> session;
};

void insert_beside_client(benchmark::State& state, BenchDirectory::Place place) {
  Pair pair(place);
  SideBySide side(state);
  std::int64_t value = 0;
  for (auto _ : state) {
    ++value;
    const Bindings bindings = Bindings::positional({SqlValue::integer(value)});
    auto ours = [&] { benchmark::DoNotOptimize(must(pair.database->execute(kInsert, bindings))); };
    auto bound = [&] {
      benchmark::DoNotOptimize(must(pair.session->execute_mutation(kInsert, bindings)));
    };
    side.alternately(ours, bound);
  }
  side.report();
  state.SetItemsProcessed(state.iterations());
}

void BM_DatabaseExecuteBesideClient(benchmark::State& state) {
  insert_beside_client(state, BenchDirectory::OnDisk);
}
BENCHMARK(BM_DatabaseExecuteBesideClient)->UseManualTime()->Iterations(size_for_run(1'000, 100));

void BM_DatabaseExecuteBesideClientOnTmpfs(benchmark::State& state) {
  insert_beside_client(state, BenchDirectory::OnTmpfs);
}
BENCHMARK(BM_DatabaseExecuteBesideClientOnTmpfs)
    ->UseManualTime()
    ->Iterations(size_for_run(1'000, 100));

void BM_DatabaseQueryBesideClient(benchmark::State& state) {
  Pair pair(BenchDirectory::OnDisk);
  must(pair.database->execute(kFill));
  must(pair.session->execute_mutation(kFill, Bindings{}));
  SideBySide side(state);
  for (auto _ : state) {
    side.ours([&] { benchmark::DoNotOptimize(must(pair.database->query(kScan))); });
    side.bound([&] { benchmark::DoNotOptimize(must(pair.session->execute(kScan, Bindings{}))); });
  }
  side.report();
  state.SetItemsProcessed(state.iterations() * 100'000);
}
BENCHMARK(BM_DatabaseQueryBesideClient)->UseManualTime()->Iterations(30);

}  // namespace
