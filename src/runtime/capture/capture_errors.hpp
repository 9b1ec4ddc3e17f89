// The errors both captures (rollback and WAL) and their VFSes report, and
// those the areas above report about a capture's state, made here so that
// every path that reports one of them uses the same kind and text.
#pragma once

#include <string>
#include <string_view>

#include "runtime/domain/error.hpp"

namespace tessoradb::runtime::capture {

// read_only_revision: an exact-revision session refuses every change to the
// main database (a write bracket, a checkpoint, a write statement).
TessoraDbRuntimeError exact_revision_write();
// contract_violation: a bracket that may only roll back was asked to
// commit.
TessoraDbRuntimeError rollback_only_commit();
// storage_unavailable: a WAL commit became durable but may not have been
// captured; every connection to the database must be opened again.
TessoraDbRuntimeError durable_commit_unpublished();

// contract_violation: SQLite touched a captured file with no bracket open.
TessoraDbRuntimeError traffic_outside_transaction();
// contract_violation: a bracket began while another was open.
TessoraDbRuntimeError bracket_already_active();
// contract_violation: a transaction wrote pages but recorded no statement.
TessoraDbRuntimeError no_recorded_statement();
// contract_violation: a replayed prefix tried to commit on its own.
TessoraDbRuntimeError replay_prefix_cannot_publish();
// contract_violation: SQLite asked to delete the captured main database.
TessoraDbRuntimeError deletes_main_database();

// contract_violation: the main file's size does not fit 64 bits.
TessoraDbRuntimeError main_size_overflowed();
// contract_violation: a main-file write (or a served page) that is not
// exactly one whole page.
TessoraDbRuntimeError main_write_not_one_page();
// contract_violation: a main-file write not at a page boundary.
TessoraDbRuntimeError main_write_unaligned();
// contract_violation: a main-file truncation not to a page boundary.
TessoraDbRuntimeError main_truncate_unaligned();
// internal_failure: an attached WAL state lost its main manifest.
TessoraDbRuntimeError no_main_manifest();

// contract_violation: SQLite's WAL-index requests outside the index's
// rules: a negative region or size, a region whose size changed, regions
// of different sizes, a lock outside the slots or with unknown flags.
TessoraDbRuntimeError invalid_index_region();
TessoraDbRuntimeError index_region_resized();
TessoraDbRuntimeError index_regions_inconsistent();
TessoraDbRuntimeError invalid_index_lock();

// The text of a failed SQLite call: the operation, the code shown and
// SQLite's own text. The gate database reports it as plain text, the SQL
// area wraps it in a sqlite error with its detail.
std::string sqlite_call_failure_text(std::string_view operation, int code, std::string_view detail);
// The text in place of SQLite's own when there was no handle to ask.
std::string database_handle_unavailable_text();

}  // namespace tessoradb::runtime::capture
