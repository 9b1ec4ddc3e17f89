// The failures the application C interface makes itself, each text spelled
// here once. Where the interface refuses what the SDK refuses too, it raises
// the SDK's own error (sdk_errors.hpp), and the hints the two share come from
// there. Every other failure an export reports comes from the SDK and is
// passed on unchanged.
#pragma once

#include <string>
#include <string_view>

#include "app/sdk/sdk_errors.hpp"
#include "app/sdk/tessoradb_error.hpp"
#include "runtime/domain/error.hpp"

namespace tessoradb::app::abi {

// Codes this interface writes itself.
inline constexpr std::string_view kInvalidArgument = "invalid_argument";
inline constexpr std::string_view kInvalidState = "invalid_state";
inline constexpr std::string_view kInternalFailure = "internal_failure";

// The hint of every internal failure.
using errors::kReportFailureHint;
// The hint of the handle failures (rows and string lists have their own).
inline constexpr std::string_view kLiveHandleHint = "Pass a live handle and retry.";

// Class 0 with the given code, message and hint.
TessoraDBError invalid_argument(std::string message, std::string_view hint);
TessoraDBError invalid_state(std::string message, std::string_view hint);
// Class 3, the report hint.
TessoraDBError internal_failure(std::string message);
// A runtime error met directly (a failed buffer registration): its display
// text as an internal failure.
TessoraDBError from_runtime(const runtime::TessoraDbRuntimeError& error);

// ---- The frame ----
// invalid_state: a close export called from inside a host storage callback.
TessoraDBError close_inside_storage_callback();
// invalid_argument: a record output that is null, or whose declared size is
// not the record's; `name` names the record.
TessoraDBError null_record_output(std::string_view name);
TessoraDBError wrong_record_output_size(std::string_view name);
// invalid_argument: an input record whose size field is not its size.
TessoraDBError wrong_record_size(std::string_view name);
// invalid_argument: a slice input with null data and a length, or bytes
// that are not UTF-8; `name` names the input.
TessoraDBError null_slice_data(std::string_view name);
TessoraDBError not_utf8(std::string_view name);
// internal_failure: an unexpected failure contained at the boundary.
TessoraDBError panic_crossed_boundary();

// ---- Registries ----
// internal_failure, naming the registry's word or lock.
TessoraDBError handle_space_exhausted(std::string_view word);
TessoraDBError lock_poisoned(std::string_view lock_name);
TessoraDBError handle_collision(std::string_view word);
// invalid_argument: handle 0, or a handle not (or no longer) registered.
TessoraDBError handle_zero(std::string_view word, std::string_view hint);
TessoraDBError handle_unknown(std::string_view word, std::string_view hint);
// invalid_argument: an entry released after the caller looked it up.
TessoraDBError entry_released(std::string_view word);
// The kind's own closed code and hint.
TessoraDBError entry_closed(std::string_view word, std::string_view code, std::string_view hint);
// internal_failure: bookkeeping counters that would leave their range.
TessoraDBError remote_borrower_overflow();
TessoraDBError database_connection_overflow();
TessoraDBError remote_borrower_underflow_closing_database();
TessoraDBError remote_borrower_underflow_closing_snapshot();
TessoraDBError database_connection_underflow();

// ---- String lists ----
TessoraDBError string_list_count_output_null();
TessoraDBError string_list_value_output_null();
TessoraDBError empty_string_list_has_no_values();
TessoraDBError string_list_index_out_of_bounds();

// ---- Values and bindings ----
TessoraDBError value_reserved_nonzero();
TessoraDBError null_value_inactive_fields();
TessoraDBError boolean_value_not_canonical();
TessoraDBError integer_value_inactive_fields();
TessoraDBError real_value_inactive_fields();
TessoraDBError text_value_inactive_fields();
TessoraDBError blob_value_inactive_fields();
TessoraDBError value_kind_invalid();
TessoraDBError binding_items_null();
TessoraDBError positional_binding_named();
TessoraDBError named_binding_reserved_nonzero();
TessoraDBError named_binding_name_empty();
TessoraDBError named_binding_duplicated(std::string_view name);
TessoraDBError bindings_kind_invalid();

// ---- Options and policies (their value bounds are the SDK's) ----
TessoraDBError open_options_unknown_flags();
TessoraDBError encryption_key_without_flag();
TessoraDBError client_id_without_flag();
TessoraDBError analytical_engine_without_flag();
TessoraDBError sync_policy_mode_invalid();
TessoraDBError connection_options_reserved_nonzero();
TessoraDBError prefetch_mode_invalid();
TessoraDBError checkpoint_mode_invalid();
TessoraDBError remote_options_unknown_flags();
TessoraDBError retention_reserved_nonzero();
TessoraDBError reencrypt_options_unknown_flags();
TessoraDBError source_key_without_flag();
TessoraDBError revision_without_flag();

// ---- Revision text ----
TessoraDBError revision_output_null();
TessoraDBError revision_text_wrong_length();
TessoraDBError revision_text_not_hexadecimal();
TessoraDBError revision_format_arguments_null();

// ---- Re-encryption ----
// invalid_argument: one handle given as both remotes; no options record.
TessoraDBError reencrypt_remotes_not_distinct();
TessoraDBError reencrypt_options_null();

// ---- Rows ----
TessoraDBError row_count_output_null();
TessoraDBError column_count_output_null();
TessoraDBError column_name_count_output_null();
TessoraDBError column_name_output_null();
TessoraDBError row_index_out_of_bounds();
TessoraDBError column_index_out_of_bounds();
TessoraDBError row_or_column_index_out_of_bounds();
// The release of handle 0 or of a handle no longer registered.
TessoraDBError rows_release_unknown();

// ---- Owners: remotes, databases, connections, snapshots, transactions ----
// invalid_state: an export that takes an entry or registry lock, called from
// inside a host storage callback.
TessoraDBError recursive_call_inside_storage_callback();
// invalid_argument: the remote constructors' null outputs (an empty path is
// the SDK's own refusal).
TessoraDBError remote_output_null();
TessoraDBError storage_adapter_or_output_null();
TessoraDBError storage_adapter_layout_incompatible();
TessoraDBError retention_policy_null();
// A remote that databases or snapshots still use is the SDK's own refusal.
TessoraDBError remote_release_refused();

// invalid_argument / invalid_state: databases and connections.
TessoraDBError database_output_null();
TessoraDBError connection_output_null();
TessoraDBError active_transaction(std::string_view owner_word);
TessoraDBError database_still_has_connections();
TessoraDBError database_release_refused();
TessoraDBError connection_release_refused();
// Transactions.
TessoraDBError transaction_output_null();
TessoraDBError transaction_mode_invalid();
TessoraDBError transaction_state_output_null();
// `hint` differs between the ending exports and the state question.
TessoraDBError transaction_released(std::string_view hint);
inline constexpr std::string_view kLiveTransactionHint = "Pass a live transaction handle.";
TessoraDBError transaction_ended_without_commit();
TessoraDBError transaction_already_committed();
TessoraDBError sqlite_ended_transaction();
// A statement on a transaction that is released or no longer open.
TessoraDBError transaction_finished_or_released();
TessoraDBError transaction_remained_active();
TessoraDBError transaction_ownership_disagrees(std::string_view owner_word);

// Snapshots.
TessoraDBError revision_or_snapshot_output_null();
TessoraDBError snapshot_path_empty();
TessoraDBError snapshot_release_refused();

// ---- SQL classification ----
TessoraDBError statement_kind_output_null();
// Either of the kind and parameter-count outputs, or the metadata's rows
// output, is null.
TessoraDBError statement_metadata_output_null();

// ---- Statement execution and queries ----
TessoraDBError rows_output_null();
// An engine selector other than SQLite's or DuckDB's.
TessoraDBError query_engine_unknown();

// ---- Database status and synchronisation ----
TessoraDBError sync_policy_null();
TessoraDBError quarantine_count_output_null();
// internal_failure: a synchronisation state the SDK named that has no number.
TessoraDBError unknown_sync_state();

}  // namespace tessoradb::app::abi
