/*
 * Builds the errors and message texts that the capture code reports, so that each condition has
 * one fixed kind and wording. The functions hold no state and only return a value; raising or
 * passing on the error is left to the caller. The last two return bare text, which leaves the
 * choice of kind to the caller as well.
 */
#include "runtime/capture/capture_errors.hpp"

#include "runtime/domain/message_format.hpp"

namespace tessoradb::runtime::capture {

TessoraDbRuntimeError exact_revision_write() {
  return {ErrorKind::ReadOnlyRevision, "exact-revision session cannot write the main database"};
}

TessoraDbRuntimeError rollback_only_commit() {
  return {ErrorKind::ContractViolation, "rollback-only transaction cannot commit"};
}

// The text says "may be" because the commit is already durable in the log: the caller must not
// take this as proof that the transaction was lost.
TessoraDbRuntimeError durable_commit_unpublished() {
  return {ErrorKind::StorageUnavailable,
          "durable WAL commit may be unpublished; reopen every connection"};
}

TessoraDbRuntimeError traffic_outside_transaction() {
  return {ErrorKind::ContractViolation, "SQLite file traffic occurred outside a transaction"};
}

TessoraDbRuntimeError bracket_already_active() {
  return {ErrorKind::ContractViolation, "a transaction bracket is already active"};
}

TessoraDbRuntimeError no_recorded_statement() {
  return {ErrorKind::ContractViolation, "write transaction has no recorded statement"};
}

TessoraDbRuntimeError replay_prefix_cannot_publish() {
  return {ErrorKind::ContractViolation, "replay prefix cannot publish"};
}

TessoraDbRuntimeError deletes_main_database() {
  return {ErrorKind::ContractViolation, "SQLite attempted to delete the managed main database"};
}

TessoraDbRuntimeError main_size_overflowed() {
  return {ErrorKind::ContractViolation, "main-file size overflowed"};
}

TessoraDbRuntimeError main_write_not_one_page() {
  return {ErrorKind::ContractViolation, "main xWrite must replace exactly one complete page"};
}

// Position is reported apart from length: with 65,536-byte pages, a full page written at offset
// 4,096 has the right length but the wrong place.
TessoraDbRuntimeError main_write_unaligned() {
  return {ErrorKind::ContractViolation, "main xWrite offset is not page aligned"};
}

TessoraDbRuntimeError main_truncate_unaligned() {
  return {ErrorKind::ContractViolation, "main xTruncate size is not page aligned"};
}

// This is an internal failure, unlike its neighbours, because it concerns the runtime's own state
// and not a request made by SQLite.
TessoraDbRuntimeError no_main_manifest() {
  return {ErrorKind::InternalFailure, "attached WAL state has no main manifest"};
}

TessoraDbRuntimeError invalid_index_region() {
  return {ErrorKind::ContractViolation, "SQLite requested an invalid WAL-index region"};
}

TessoraDbRuntimeError index_region_resized() {
  return {ErrorKind::ContractViolation, "SQLite changed the WAL-index region size"};
}

TessoraDbRuntimeError index_regions_inconsistent() {
  return {ErrorKind::ContractViolation, "WAL-index regions have inconsistent sizes"};
}

// SQLite defines eight WAL-index lock slots, so a request for two slots starting at 7 would run
// past the end.
TessoraDbRuntimeError invalid_index_lock() {
  return {ErrorKind::ContractViolation, "SQLite requested an invalid WAL-index lock"};
}

std::string sqlite_call_failure_text(std::string_view operation, int code,
                                     std::string_view detail) {
  // Operation "step", code 5 and detail "database is locked" give "step failed with SQLite code 5:
  // database is locked".
  return format_message("{} failed with SQLite code {}: {}", operation, code, detail);
}

std::string database_handle_unavailable_text() { return "database handle unavailable"; }

}  // namespace tessoradb::runtime::capture
