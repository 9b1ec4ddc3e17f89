// One read-only statement on a database, an explicit connection, a snapshot
// or inside an application transaction, through SQLite or DuckDB. The SDK
// materialises the whole result; it is registered as a rows handle while
// the owner (or the transaction) is still locked, or, on a database, still
// counted in flight, and the rows handle then serves reads without touching
// the owner again.
#include <cstdint>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include "app/abi/abi_errors.hpp"
#include "app/abi/export_frame.hpp"
#include "app/abi/live_owner.hpp"
#include "app/abi/owner_frame.hpp"
#include "app/abi/rows_handles.hpp"
#include "app/abi/snapshot_entry.hpp"
#include "app/abi/transaction_entry.hpp"
#include "app/abi/value_parsers.hpp"
#include "interface/lib/checked_text.hpp"
#include "tessoradb/tessoradb.h"

namespace tessoradb::app::abi {
namespace {

// What every query checks before it looks anything up: the rows output
// (cleared), the engine, the SQL text, the bindings, in that order.
struct QueryInputs {
  std::uint64_t* rows = nullptr;
  QueryEngine engine = QueryEngine::Sqlite;
  std::string_view sql;
  KeptBindings bindings;
};

Result<void> take_query_inputs(QueryInputs& inputs, TessoraDbSliceV1 sql,
                               const TessoraDbBindingsV1* bindings, std::uint32_t engine,
                               std::uint64_t* rows) {
  auto out = take_output(rows, rows_output_null);
  if (!out) return std::unexpected(std::move(out.error()));
  QueryEngine selected = QueryEngine::Sqlite;
  switch (engine) {
    case TESSORADB_QUERY_SQLITE_V1: selected = QueryEngine::Sqlite; break;
    case TESSORADB_QUERY_DUCKDB_V1: selected = QueryEngine::DuckDb; break;
    default: return std::unexpected(query_engine_unknown());
  }
  auto text = slice_text(sql, "SQL");
  if (!text) return std::unexpected(std::move(text.error()));
  if (auto parsed = inputs.bindings.parse(bindings); !parsed) return parsed;
  inputs.rows = *out;
  inputs.engine = selected;
  inputs.sql = *text;
  return {};
}

// Registers the rows and hands their handle out; a failed registration
// leaves the output at 0.
Result<void> hand_out_rows(Result<Rows> queried, std::uint64_t& output) {
  if (!queried) return std::unexpected(std::move(queried.error()));
  auto handle = insert_rows(std::move(*queried));
  if (!handle) return std::unexpected(std::move(handle.error()));
  output = *handle;
  return {};
}

// A database's plain read, answered on its read pool without even taking
// its entry's lock for the checks: the read is not to queue behind anything
// on the primary connection. The checks the lock guards
// need not be made here: the database declines the read unless it is open
// and holds no transaction (a released handle is closed, and a transaction
// handle marks its owner only once SQLite holds the transaction). True once
// answered; false when declined, and the locked path answers.
Result<bool> query_beside_writes(std::uint64_t handle, const QueryInputs& inputs) {
  thread_local HandleRegistry<DatabaseEntry>::Remembered last;
  auto entry = database_registry().lookup_remembered(handle, last);
  if (!entry) return false;
  if (!refuse_from_own_hook(**entry) || (*entry)->poisoned()) return false;
  // The database is never replaced while the entry lives, which `entry`
  // ensures for this call.
  Database& database = *(*entry)->constant_fields().database;
  auto answered =
      database.query_beside_writes(inputs.sql, inputs.bindings.bindings(), inputs.engine);
  if (!answered) return false;
  if (auto handed = hand_out_rows(std::move(*answered), *inputs.rows); !handed) {
    return std::unexpected(std::move(handed.error()));
  }
  return true;
}

template <class Fields>
Result<void> query_on_owner(std::uint64_t handle, TessoraDbSliceV1 sql,
                            const TessoraDbBindingsV1* bindings, std::uint32_t engine,
                            std::uint64_t* rows) {
  QueryInputs inputs;
  if (auto taken = take_query_inputs(inputs, sql, bindings, engine, rows); !taken) return taken;
  const interface::CheckedText checked(inputs.sql);
  if constexpr (std::is_same_v<Fields, DatabaseFields>) {
    auto answered = query_beside_writes(handle, inputs);
    if (!answered) return std::unexpected(std::move(answered.error()));
    if (*answered) return {};
  }
  auto run = [&](auto& owner) -> Result<void> {
    return hand_out_rows(
        owner.query_with_engine(inputs.sql, inputs.bindings.bindings(), inputs.engine),
        *inputs.rows);
  };
  if constexpr (std::is_same_v<Fields, DatabaseFields>) {
    return with_pinned_database(handle, run);
  } else {
    return with_live_owner<Fields>(handle, run);
  }
}

// Snapshots have no transactions: only the released and closed checks.
Result<void> query_on_snapshot(std::uint64_t handle, TessoraDbSliceV1 sql,
                               const TessoraDbBindingsV1* bindings, std::uint32_t engine,
                               std::uint64_t* rows) {
  QueryInputs inputs;
  if (auto taken = take_query_inputs(inputs, sql, bindings, engine, rows); !taken) return taken;
  const interface::CheckedText checked(inputs.sql);
  std::shared_ptr<SnapshotEntry> entry;
  auto fields = lock_snapshot(handle, entry);
  if (!fields) return std::unexpected(std::move(fields.error()));
  if (auto live = check_open((*fields)->lifecycle, kSnapshotClosed); !live) return live;
  return hand_out_rows(
      (*fields)->snapshot->query_with_engine(inputs.sql, inputs.bindings.bindings(), inputs.engine),
      *inputs.rows);
}

// The rows are registered once the owner's entry is let go, the
// transaction's still held.
Result<void> query_in_transaction(std::uint64_t handle, TessoraDbSliceV1 sql,
                                  const TessoraDbBindingsV1* bindings, std::uint32_t engine,
                                  std::uint64_t* rows) {
  QueryInputs inputs;
  if (auto taken = take_query_inputs(inputs, sql, bindings, engine, rows); !taken) return taken;
  const interface::CheckedText checked(inputs.sql);
  return with_transaction(handle, [&](TransactionFields& transaction) -> Result<void> {
    return hand_out_rows(run_in_transaction(handle, transaction,
                                            [&](auto& owner) {
                                              return owner.application_transaction_query(
                                                  inputs.sql, inputs.bindings.bindings(),
                                                  inputs.engine);
                                            }),
                         *inputs.rows);
  });
}

}  // namespace
}  // namespace tessoradb::app::abi

using namespace tessoradb::app;
using namespace tessoradb::app::abi;

extern "C" {

int32_t tessoradb_database_query_with_engine_v1(uint64_t database, TessoraDbSliceV1 sql,
                                                const TessoraDbBindingsV1* bindings,
                                                uint32_t engine, uint64_t* out_rows,
                                                TessoraDbErrorV1* error) {
  return run_owner_export(error, [&] {
    return query_on_owner<DatabaseFields>(database, sql, bindings, engine, out_rows);
  });
}

int32_t tessoradb_connection_query_with_engine_v1(uint64_t connection, TessoraDbSliceV1 sql,
                                                  const TessoraDbBindingsV1* bindings,
                                                  uint32_t engine, uint64_t* out_rows,
                                                  TessoraDbErrorV1* error) {
  return run_owner_export(error, [&] {
    return query_on_owner<ConnectionFields>(connection, sql, bindings, engine, out_rows);
  });
}

int32_t tessoradb_snapshot_query_with_engine_v1(uint64_t snapshot, TessoraDbSliceV1 sql,
                                                const TessoraDbBindingsV1* bindings,
                                                uint32_t engine, uint64_t* out_rows,
                                                TessoraDbErrorV1* error) {
  return run_owner_export(
      error, [&] { return query_on_snapshot(snapshot, sql, bindings, engine, out_rows); });
}

int32_t tessoradb_transaction_query_with_engine_v1(uint64_t transaction, TessoraDbSliceV1 sql,
                                                   const TessoraDbBindingsV1* bindings,
                                                   uint32_t engine, uint64_t* out_rows,
                                                   TessoraDbErrorV1* error) {
  return run_owner_export(
      error, [&] { return query_in_transaction(transaction, sql, bindings, engine, out_rows); });
}

int32_t tessoradb_database_query_v1(uint64_t database, TessoraDbSliceV1 sql,
                                    const TessoraDbBindingsV1* bindings, uint64_t* out_rows,
                                    TessoraDbErrorV1* error) {
  return tessoradb_database_query_with_engine_v1(database, sql, bindings,
                                                 TESSORADB_QUERY_SQLITE_V1, out_rows, error);
}

int32_t tessoradb_connection_query_v1(uint64_t connection, TessoraDbSliceV1 sql,
                                      const TessoraDbBindingsV1* bindings, uint64_t* out_rows,
                                      TessoraDbErrorV1* error) {
  return tessoradb_connection_query_with_engine_v1(connection, sql, bindings,
                                                   TESSORADB_QUERY_SQLITE_V1, out_rows, error);
}

int32_t tessoradb_snapshot_query_v1(uint64_t snapshot, TessoraDbSliceV1 sql,
                                    const TessoraDbBindingsV1* bindings, uint64_t* out_rows,
                                    TessoraDbErrorV1* error) {
  return tessoradb_snapshot_query_with_engine_v1(snapshot, sql, bindings,
                                                 TESSORADB_QUERY_SQLITE_V1, out_rows, error);
}

int32_t tessoradb_transaction_query_v1(uint64_t transaction, TessoraDbSliceV1 sql,
                                       const TessoraDbBindingsV1* bindings, uint64_t* out_rows,
                                       TessoraDbErrorV1* error) {
  return tessoradb_transaction_query_with_engine_v1(transaction, sql, bindings,
                                                    TESSORADB_QUERY_SQLITE_V1, out_rows, error);
}

}  // extern "C"
