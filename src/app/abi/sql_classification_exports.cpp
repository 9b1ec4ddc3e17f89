// How the system classifies one SQL text before it runs: kind, parameter
// count, result column names and admission, asked of a database, one of its
// connections, or a transaction open on either. The SDK classifies on the
// owner's own SQLite connection from a prepared statement that is never
// stepped; the owner's entry stays locked across it, so a close cannot pull
// the connection away meanwhile.
#include <cstdint>
#include <string_view>
#include <utility>
#include <variant>

#include "app/abi/live_owner.hpp"
#include "app/abi/owner_entries.hpp"
#include "app/abi/owner_frame.hpp"
#include "app/abi/rows_handles.hpp"
#include "app/abi/transaction_entry.hpp"
#include "tessoradb/tessoradb.h"

namespace tessoradb::app::abi {
namespace {

// Where a member finds the SDK object that classifies: a callable that
// runs `work(owner)` (owner a Database& or a Connection&, result
// Result<void>) with the owner's entry locked, or fails without running it.
// A database or connection must be live and without a transaction of its
// own open (the transaction classifies its SQL then).
template <class Fields>
auto live_owner(std::uint64_t handle) {
  return [handle](auto&& work) -> Result<void> { return with_live_owner<Fields>(handle, work); };
}

// The owner of an open transaction, under the transaction's lock and the
// owner's for the whole call. A released transaction is refused as the
// state question refuses it; one SQLite has left (or that was committed,
// rolled back or found ended) is refused as SQLite's end; afterwards SQLite
// is asked again, as after every statement of a transaction, and only a
// negative answer counts: that question's own failure is not the call's.
auto transaction_owner(std::uint64_t handle) {
  return [handle](auto&& work) -> Result<void> {
    return with_transaction(handle, [&](TransactionFields& transaction) -> Result<void> {
      if (transaction.released) {
        return std::unexpected(transaction_released(kLiveTransactionHint));
      }
      if (transaction.state != TransactionState::open) {
        return std::unexpected(sqlite_ended_transaction());
      }
      return run_while_sqlite_holds(handle, transaction, work);
    });
  };
}

std::uint32_t kind_code(bool query) noexcept {
  return query ? 1 : 2;
}

Result<std::string_view> sql_text(TessoraDbSliceV1 sql) {
  return slice_text(sql, "SQL");
}

template <class Owner>
Result<void> inspect_kind(Owner&& on_owner, TessoraDbSliceV1 sql, std::uint32_t* kind) {
  auto out = take_output(kind, statement_kind_output_null);
  if (!out) return std::unexpected(std::move(out.error()));
  auto text = sql_text(sql);
  if (!text) return std::unexpected(std::move(text.error()));
  return on_owner([&](auto& owner) -> Result<void> {
    auto query = owner.application_statement_kind(*text);
    if (!query) return std::unexpected(std::move(query.error()));
    **out = kind_code(*query);
    return {};
  });
}

// Each writable output is cleared before a missing one is refused.
Result<void> take_info_outputs(std::uint32_t* kind, std::uint32_t* parameter_count) {
  if (kind != nullptr) *kind = 0;
  if (parameter_count != nullptr) *parameter_count = 0;
  if (kind == nullptr || parameter_count == nullptr) {
    return std::unexpected(statement_metadata_output_null());
  }
  return {};
}

template <class Owner>
Result<void> inspect_info(Owner&& on_owner, TessoraDbSliceV1 sql, std::uint32_t* kind,
                          std::uint32_t* parameter_count) {
  if (auto taken = take_info_outputs(kind, parameter_count); !taken) return taken;
  auto text = sql_text(sql);
  if (!text) return std::unexpected(std::move(text.error()));
  return on_owner([&](auto& owner) -> Result<void> {
    auto info = owner.application_statement_info(*text);
    if (!info) return std::unexpected(std::move(info.error()));
    *kind = kind_code(info->query);
    *parameter_count = info->parameter_count;
    return {};
  });
}

// The rows handle carries the result column names and never any rows; it
// is registered before any output is written, so a failed call leaves none.
template <class Owner>
Result<void> inspect_metadata(Owner&& on_owner, TessoraDbSliceV1 sql, std::uint32_t* kind,
                              std::uint32_t* parameter_count, std::uint64_t* rows) {
  if (rows != nullptr) *rows = 0;
  if (auto taken = take_info_outputs(kind, parameter_count); !taken) return taken;
  if (rows == nullptr) return std::unexpected(statement_metadata_output_null());
  auto text = sql_text(sql);
  if (!text) return std::unexpected(std::move(text.error()));
  return on_owner([&](auto& owner) -> Result<void> {
    auto metadata = owner.application_statement_metadata(*text);
    if (!metadata) return std::unexpected(std::move(metadata.error()));
    auto registered = insert_rows(Rows(std::move(metadata->columns), {}));
    if (!registered) return std::unexpected(std::move(registered.error()));
    *kind = kind_code(metadata->query);
    *parameter_count = metadata->parameter_count;
    *rows = *registered;
    return {};
  });
}

template <class Owner>
Result<void> inspect_admission(Owner&& on_owner, TessoraDbSliceV1 sql,
                               TessoraDbStatementAdmissionV1* admission,
                               std::uint32_t admission_size) {
  if (admission == nullptr) return std::unexpected(null_record_output("statement admission"));
  if (admission_size != sizeof(TessoraDbStatementAdmissionV1)) {
    return std::unexpected(wrong_record_output_size("statement admission"));
  }
  *admission = TessoraDbStatementAdmissionV1{sizeof(TessoraDbStatementAdmissionV1), 0, 0, 0};
  auto text = sql_text(sql);
  if (!text) return std::unexpected(std::move(text.error()));
  return on_owner([&](auto& owner) -> Result<void> {
    auto admitted = owner.application_statement_admission(*text);
    if (!admitted) return std::unexpected(std::move(admitted.error()));
    if (const auto* info = std::get_if<StatementInfo>(&*admitted)) {
      admission->kind = kind_code(info->query);
      admission->intent = 1;
      admission->parameter_count = info->parameter_count;
    } else {
      admission->kind = 2;
      admission->intent = 2;
    }
    return {};
  });
}

}  // namespace
}  // namespace tessoradb::app::abi

using tessoradb::app::Result;
using namespace tessoradb::app::abi;

extern "C" {

int32_t tessoradb_database_statement_kind_v1(uint64_t database, TessoraDbSliceV1 sql,
                                             uint32_t* kind, TessoraDbErrorV1* error) {
  return run_owner_export(error, [&] {
    return inspect_kind(live_owner<DatabaseFields>(database), sql, kind);
  });
}

int32_t tessoradb_database_statement_info_v1(uint64_t database, TessoraDbSliceV1 sql,
                                             uint32_t* kind, uint32_t* parameter_count,
                                             TessoraDbErrorV1* error) {
  return run_owner_export(error, [&] {
    return inspect_info(live_owner<DatabaseFields>(database), sql, kind,
                        parameter_count);
  });
}

int32_t tessoradb_database_statement_metadata_v1(uint64_t database, TessoraDbSliceV1 sql,
                                                 uint32_t* kind, uint32_t* parameter_count,
                                                 uint64_t* rows, TessoraDbErrorV1* error) {
  return run_owner_export(error, [&] {
    return inspect_metadata(live_owner<DatabaseFields>(database), sql, kind,
                            parameter_count, rows);
  });
}

int32_t tessoradb_connection_statement_kind_v1(uint64_t connection, TessoraDbSliceV1 sql,
                                               uint32_t* kind, TessoraDbErrorV1* error) {
  return run_owner_export(error, [&] {
    return inspect_kind(live_owner<ConnectionFields>(connection), sql,
                        kind);
  });
}

int32_t tessoradb_connection_statement_info_v1(uint64_t connection, TessoraDbSliceV1 sql,
                                               uint32_t* kind, uint32_t* parameter_count,
                                               TessoraDbErrorV1* error) {
  return run_owner_export(error, [&] {
    return inspect_info(live_owner<ConnectionFields>(connection), sql,
                        kind, parameter_count);
  });
}

int32_t tessoradb_connection_statement_metadata_v1(uint64_t connection, TessoraDbSliceV1 sql,
                                                   uint32_t* kind, uint32_t* parameter_count,
                                                   uint64_t* rows, TessoraDbErrorV1* error) {
  return run_owner_export(error, [&] {
    return inspect_metadata(live_owner<ConnectionFields>(connection), sql,
                            kind, parameter_count, rows);
  });
}

int32_t tessoradb_connection_statement_admission_v1(uint64_t connection, TessoraDbSliceV1 sql,
                                                    TessoraDbStatementAdmissionV1* admission,
                                                    uint32_t admission_size,
                                                    TessoraDbErrorV1* error) {
  return run_owner_export(error, [&] {
    return inspect_admission(live_owner<ConnectionFields>(connection),
                             sql, admission, admission_size);
  });
}

int32_t tessoradb_transaction_statement_kind_v1(uint64_t transaction, TessoraDbSliceV1 sql,
                                                uint32_t* kind, TessoraDbErrorV1* error) {
  return run_owner_export(
      error, [&] { return inspect_kind(transaction_owner(transaction), sql, kind); });
}

int32_t tessoradb_transaction_statement_info_v1(uint64_t transaction, TessoraDbSliceV1 sql,
                                                uint32_t* kind, uint32_t* parameter_count,
                                                TessoraDbErrorV1* error) {
  return run_owner_export(error, [&] {
    return inspect_info(transaction_owner(transaction), sql, kind, parameter_count);
  });
}

int32_t tessoradb_transaction_statement_metadata_v1(uint64_t transaction, TessoraDbSliceV1 sql,
                                                    uint32_t* kind, uint32_t* parameter_count,
                                                    uint64_t* rows, TessoraDbErrorV1* error) {
  return run_owner_export(error, [&] {
    return inspect_metadata(transaction_owner(transaction), sql, kind, parameter_count, rows);
  });
}

int32_t tessoradb_transaction_statement_admission_v1(uint64_t transaction, TessoraDbSliceV1 sql,
                                                     TessoraDbStatementAdmissionV1* admission,
                                                     uint32_t admission_size,
                                                     TessoraDbErrorV1* error) {
  return run_owner_export(error, [&] {
    return inspect_admission(transaction_owner(transaction), sql, admission, admission_size);
  });
}

}  // extern "C"
