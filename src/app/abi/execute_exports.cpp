// One mutating statement on a database, an explicit connection or inside an
// application transaction, reported in the 24-byte execute result. The
// record, the SQL text and the bindings are all checked before any handle
// is looked up, the text once: the runtime's exports see it marked as
// checked. A connection's entry stays locked across the statement, so
// statements on one connection handle run one at a time; a database's is
// let go once the statement is admitted (`with_pinned_database`), and its
// statements meet in the database. Neither is held while the statement's
// commit is flushed: that wait comes last, with nothing of the handle's held.
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

#include "app/abi/abi_errors.hpp"
#include "app/abi/export_frame.hpp"
#include "app/abi/live_owner.hpp"
#include "app/abi/owner_frame.hpp"
#include "app/abi/result_records.hpp"
#include "app/abi/transaction_entry.hpp"
#include "app/abi/value_parsers.hpp"
#include "app/sdk/owner_operations.hpp"
#include "interface/lib/checked_text.hpp"
#include "runtime/platform/wait_left_to_caller.hpp"
#include "tessoradb/tessoradb.h"

namespace tessoradb::app::abi {
namespace {

constexpr std::string_view kExecuteResultName = "execute result";

// What every execute checks before it looks anything up.
struct ExecuteInputs {
  TessoraDbExecuteResultV1* record = nullptr;
  std::string_view sql;
  KeptBindings bindings;
};

Result<void> take_execute_inputs(ExecuteInputs& inputs, TessoraDbSliceV1 sql,
                                 const TessoraDbBindingsV1* bindings,
                                 TessoraDbExecuteResultV1* result, std::uint32_t result_size) {
  auto record = take_record_output(result, result_size, kExecuteResultName);
  if (!record) return std::unexpected(std::move(record.error()));
  auto text = slice_text(sql, "SQL");
  if (!text) return std::unexpected(std::move(text.error()));
  if (auto parsed = inputs.bindings.parse(bindings); !parsed) return parsed;
  inputs.record = *record;
  inputs.sql = *text;
  return {};
}

void write_execute_result(TessoraDbExecuteResultV1& record, const ExecuteResult& executed) {
  record.has_last_insert_rowid = executed.last_insert_rowid ? 1 : 0;
  record.changes = executed.changes;
  record.last_insert_rowid = executed.last_insert_rowid.value_or(0);
}

template <class Fields>
Result<void> execute_on_owner(std::uint64_t handle, TessoraDbSliceV1 sql,
                              const TessoraDbBindingsV1* bindings,
                              TessoraDbExecuteResultV1* result, std::uint32_t result_size) {
  ExecuteInputs inputs;
  if (auto taken = take_execute_inputs(inputs, sql, bindings, result, result_size); !taken) {
    return taken;
  }
  const interface::CheckedText checked(inputs.sql);
  ExecuteResult executed;
  auto run = [&](auto& owner) -> Result<void> {
    auto answered = owner.execute(inputs.sql, inputs.bindings.bindings());
    if (!answered) return std::unexpected(std::move(answered.error()));
    executed = *answered;
    return {};
  };
  // The statement's commit is waited for once the entry is let go (a
  // connection's lock, a database's count of statements in flight), so the
  // next call on the handle, a transaction's begin included, does not wait
  // for its flush.
  runtime::platform::WaitLeftToCaller flush_after_entry(
      runtime::platform::WaitLeftToCaller::Takes::AlsoFromACallerInside);
  Result<void> ran;
  if constexpr (std::is_same_v<Fields, DatabaseFields>) {
    ran = with_pinned_database(handle, run);
  } else {
    ran = with_live_owner<Fields>(handle, run);
  }
  if (auto failed = flush_after_entry.wait(); failed && ran) {
    ran = std::unexpected(flush_failure(std::move(*failed)));
  }
  if (!ran) return ran;
  write_execute_result(*inputs.record, executed);
  return {};
}

Result<void> execute_in_transaction(std::uint64_t handle, TessoraDbSliceV1 sql,
                                    const TessoraDbBindingsV1* bindings,
                                    TessoraDbExecuteResultV1* result,
                                    std::uint32_t result_size) {
  ExecuteInputs inputs;
  if (auto taken = take_execute_inputs(inputs, sql, bindings, result, result_size); !taken) {
    return taken;
  }
  const interface::CheckedText checked(inputs.sql);
  return with_transaction(handle, [&](TransactionFields& transaction) -> Result<void> {
    auto executed = run_in_transaction(handle, transaction, [&](auto& owner) {
      return owner.application_transaction_execute(inputs.sql, inputs.bindings.bindings());
    });
    if (!executed) return std::unexpected(std::move(executed.error()));
    write_execute_result(*inputs.record, *executed);
    return {};
  });
}

}  // namespace
}  // namespace tessoradb::app::abi

using namespace tessoradb::app;
using namespace tessoradb::app::abi;

extern "C" {

int32_t tessoradb_database_execute_v1(uint64_t database, TessoraDbSliceV1 sql,
                                      const TessoraDbBindingsV1* bindings,
                                      TessoraDbExecuteResultV1* out_result,
                                      uint32_t out_result_size, TessoraDbErrorV1* error) {
  return run_owner_export(error, [&] {
    return execute_on_owner<DatabaseFields>(database, sql, bindings, out_result, out_result_size);
  });
}

int32_t tessoradb_connection_execute_v1(uint64_t connection, TessoraDbSliceV1 sql,
                                        const TessoraDbBindingsV1* bindings,
                                        TessoraDbExecuteResultV1* out_result,
                                        uint32_t out_result_size, TessoraDbErrorV1* error) {
  return run_owner_export(error, [&] {
    return execute_on_owner<ConnectionFields>(connection, sql, bindings, out_result,
                                              out_result_size);
  });
}

int32_t tessoradb_transaction_execute_v1(uint64_t transaction, TessoraDbSliceV1 sql,
                                         const TessoraDbBindingsV1* bindings,
                                         TessoraDbExecuteResultV1* out_result,
                                         uint32_t out_result_size, TessoraDbErrorV1* error) {
  return run_owner_export(error, [&] {
    return execute_in_transaction(transaction, sql, bindings, out_result, out_result_size);
  });
}

}  // extern "C"
