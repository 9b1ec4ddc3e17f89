/*
 * Turns a refusal the caller has already decided on into a TessoraDBError value carrying a
 * message, code, hint and class. Each named function supplies the wording of one failure and
 * passes it to invalid_argument, invalid_state or internal_failure, which add the code and class
 * and end in make. Only entry_closed goes to make directly, because its code comes from the
 * caller. The functions test no condition and keep no state, so they may be called in any order,
 * and a failure takes effect only if the caller passes the returned value on. Those given a word
 * or name put it into the message through format_message.
 */
#include "app/abi/abi_errors.hpp"

#include <utility>

#include "runtime/domain/message_format.hpp"

namespace tessoradb::app::abi {

using runtime::format_message;

namespace {

// Used by wrong_record_size, for input records. A wrong output size has its own hint, which points
// to the matching header instead.
constexpr std::string_view kInitializeHint =
    "Initialize the structure with the matching Application ABI function.";
// Shared by the integer, real, text and blob refusals. Null and boolean values carry their own
// hints, since a null has no active field to keep and a boolean must also be 0 or 1.
constexpr std::string_view kClearInactiveHint = "Clear inactive fields and retry.";
// Shared by the open, remote and reencryption options, so a change of wording reaches all three
// refusals.
constexpr std::string_view kDocumentedFlagsHint = "Set only documented option flags and retry.";

// The single place where an error value is put together. It has internal linkage, so other source
// files reach it only through the functions declared in the header. The message is taken by value
// and moved on, so a formatted text is not copied again on its way into the error.
TessoraDBError make(std::string message, std::string_view code, std::string_view hint,
                    std::uint8_t error_class) {
  // The initializers are matched by position. Code and hint are both string views, so swapping
  // them would still compile and would put the hint text where callers expect the code.
  return TessoraDBError{std::move(message), code, hint, error_class};
}

}  // namespace

// Fixes the code and class, leaving message and hint to the caller. The hints passed in this file
// are string literals or views of constants, which stay readable for the whole run of the program.
TessoraDBError invalid_argument(std::string message, std::string_view hint) {
  return make(std::move(message), kInvalidArgument, hint, 0);
}

// Shares class 0 with invalid_argument, so only the code tells a wrong input from a call made at
// the wrong time.
TessoraDBError invalid_state(std::string message, std::string_view hint) {
  return make(std::move(message), kInvalidState, hint, 0);
}

// Takes no hint, so an internal failure cannot be given advice of its own; what went wrong has to
// be told by the message alone.
TessoraDBError internal_failure(std::string message) {
  return make(std::move(message), kInternalFailure, kReportFailureHint, 3);
}

// Only the message of the runtime error is carried over. It is copied into a new string, so the
// result does not depend on how long `error` lives, and the code, hint and class are those of
// internal_failure.
TessoraDBError from_runtime(const runtime::TessoraDbRuntimeError& error) {
  return internal_failure(std::string(error.message()));
}

// ---- The frame ----

TessoraDBError close_inside_storage_callback() {
  // The hint speaks of the owner being closed. Calls other than a close have a separate text in
  // recursive_call_inside_storage_callback, under the same code.
  return invalid_state("recursive close from a storage callback is refused",
                       "Close the owner after the storage callback returns.");
}

// The name fills the placeholder at the start of the message: "status" gives "status output is
// null". It should therefore read as the beginning of a sentence without the word "output".
TessoraDBError null_record_output(std::string_view name) {
  return invalid_argument(format_message("{} output is null", name),
                          "Pass a writable output structure and retry.");
}

TessoraDBError wrong_record_output_size(std::string_view name) {
  return invalid_argument(format_message("{} output has the wrong structure size", name),
                          "Use the matching Application ABI header and retry.");
}

// Unlike wrong_record_output_size, the message has no "output" in it, so the two stay
// distinguishable even for the same record name.
TessoraDBError wrong_record_size(std::string_view name) {
  return invalid_argument(format_message("{} has the wrong structure size", name), kInitializeHint);
}

// The text speaks of a nonempty slice, so it does not describe a null pointer with length 0.
TessoraDBError null_slice_data(std::string_view name) {
  return invalid_argument(format_message("{} data is null for a nonempty slice", name),
                          "Pass readable bytes and retry.");
}

TessoraDBError not_utf8(std::string_view name) {
  return invalid_argument(format_message("{} is not valid UTF-8", name),
                          "Pass valid UTF-8 and retry.");
}

TessoraDBError panic_crossed_boundary() {
  return internal_failure("panic crossed the tessoradb Application ABI boundary");
}

// ---- Registries ----

TessoraDBError handle_space_exhausted(std::string_view word) {
  // The word is the bare kind, since the text adds "handle" itself: "rows" gives "rows handle
  // space is exhausted".
  return internal_failure(format_message("{} handle space is exhausted", word));
}

TessoraDBError lock_poisoned(std::string_view lock_name) {
  return internal_failure(format_message("{} lock is poisoned", lock_name));
}

TessoraDBError handle_collision(std::string_view word) {
  return internal_failure(format_message("{} handle collision", word));
}

// Kept apart from handle_unknown so that a handle that was never set reads differently from one
// that is stale. The hint is a parameter because the advice differs between kinds of handle.
TessoraDBError handle_zero(std::string_view word, std::string_view hint) {
  return invalid_argument(format_message("{} handle must be nonzero", word), hint);
}

// One text covers both a number that was never issued and one already released, so the caller
// cannot learn from it which of the two happened.
TessoraDBError handle_unknown(std::string_view word, std::string_view hint) {
  return invalid_argument(format_message("{} handle is invalid or released", word), hint);
}

// Says "is released" without "invalid", because here the entry had been found before. With the
// word "snapshot" the message is "snapshot is released".
TessoraDBError entry_released(std::string_view word) {
  return invalid_argument(format_message("{} is released", word), kLiveHandleHint);
}

// Calls make directly because invalid_argument and invalid_state would each impose their own code.
// The class stays 0, as for those two. All three parameters are string views, so their order at
// the call is not checked by the compiler.
TessoraDBError entry_closed(std::string_view word, std::string_view code, std::string_view hint) {
  return make(format_message("{} is closed", word), code, hint, 0);
}

TessoraDBError remote_borrower_overflow() {
  return internal_failure("remote borrower count overflow");
}

TessoraDBError database_connection_overflow() {
  return internal_failure("database connection count overflow");
}

// The two borrower underflows differ only in the owner being closed, which makes the message show
// the path on which the count went wrong.
TessoraDBError remote_borrower_underflow_closing_database() {
  return internal_failure("remote borrower count underflow while closing database");
}

TessoraDBError remote_borrower_underflow_closing_snapshot() {
  return internal_failure("remote borrower count underflow while closing snapshot");
}

TessoraDBError database_connection_underflow() {
  return internal_failure("database connection count underflow");
}

// ---- String lists ----

TessoraDBError string_list_count_output_null() {
  return invalid_argument("string-list count output is null",
                          "Pass a writable count output and retry.");
}

TessoraDBError string_list_value_output_null() {
  return invalid_argument("string-list value output is null",
                          "Pass a writable slice output and retry.");
}

// Separate from the out-of-bounds refusal because an empty list has no existing index to pass; the
// hint sends the caller to the count instead.
TessoraDBError empty_string_list_has_no_values() {
  return invalid_argument("empty string list has no values",
                          "Check the list count before reading a value.");
}

TessoraDBError string_list_index_out_of_bounds() {
  return invalid_argument("string-list index is out of bounds",
                          "Pass an existing index and retry.");
}

// ---- Values and bindings ----

TessoraDBError value_reserved_nonzero() {
  return invalid_argument("SQL value reserved field must be zero",
                          "Initialize the value before setting its active field.");
}

// A null has no payload, so there is no active field to exempt and the hint asks for a fresh
// initialization rather than for clearing single fields.
TessoraDBError null_value_inactive_fields() {
  return invalid_argument("null SQL value has nonzero inactive fields",
                          "Initialize the value as null and retry.");
}

// The hint covers two conditions at once: a boolean_value other than 0 or 1, such as 2, and
// leftovers in the inactive fields. The other kinds report only the leftovers.
TessoraDBError boolean_value_not_canonical() {
  return invalid_argument("boolean SQL value is not canonical",
                          "Use boolean_value 0 or 1 and clear inactive fields.");
}

TessoraDBError integer_value_inactive_fields() {
  return invalid_argument("integer SQL value has nonzero inactive fields", kClearInactiveHint);
}

TessoraDBError real_value_inactive_fields() {
  return invalid_argument("real SQL value has nonzero inactive fields", kClearInactiveHint);
}

TessoraDBError text_value_inactive_fields() {
  return invalid_argument("text SQL value has nonzero inactive fields", kClearInactiveHint);
}

TessoraDBError blob_value_inactive_fields() {
  return invalid_argument("blob SQL value has nonzero inactive fields", kClearInactiveHint);
}

TessoraDBError value_kind_invalid() {
  return invalid_argument("SQL value kind is invalid",
                          "Use a documented SQL value kind and retry.");
}

// Tied to a nonempty collection; null items with a count of 0 are not what this text describes.
TessoraDBError binding_items_null() {
  return invalid_argument("binding items are null for a nonempty collection",
                          "Pass readable binding items and retry.");
}

// One text for two conditions, a name or a nonzero reserved field. For named bindings the reserved
// field and the empty name have separate refusals.
TessoraDBError positional_binding_named() {
  return invalid_argument("positional binding has a name or nonzero reserved field",
                          "Clear the binding name and reserved field, then retry.");
}

TessoraDBError named_binding_reserved_nonzero() {
  return invalid_argument("named binding reserved field must be zero",
                          "Initialize the binding before setting documented fields.");
}

TessoraDBError named_binding_name_empty() {
  return invalid_argument("named binding name is empty", "Pass a nonempty binding name and retry.");
}

// Puts the repeated name into the message, so among several bindings the caller can see which one
// to remove.
TessoraDBError named_binding_duplicated(std::string_view name) {
  return invalid_argument(format_message("named binding {} is duplicated", name),
                          "Pass each binding name once and retry.");
}

TessoraDBError bindings_kind_invalid() {
  return invalid_argument("bindings kind is invalid",
                          "Use positional or named bindings and retry.");
}

// ---- Options and policies ----

TessoraDBError open_options_unknown_flags() {
  return invalid_argument("open options contain unknown flags", kDocumentedFlagsHint);
}

// Describes bytes supplied while their flag is unset. The hint offers both ways out, since the
// caller may have forgotten the flag or left old bytes behind; the other refusals ending in
// _without_flag follow the same pattern.
TessoraDBError encryption_key_without_flag() {
  return invalid_argument("encryption key bytes require the encryption-key flag",
                          "Set the encryption-key flag or clear the inactive field.");
}

TessoraDBError client_id_without_flag() {
  return invalid_argument("client ID bytes require the client-ID flag",
                          "Set the client-ID flag or clear the inactive field.");
}

TessoraDBError analytical_engine_without_flag() {
  return invalid_argument("analytical engine bytes require the analytical-engine flag",
                          "Set the analytical-engine flag or clear the inactive field.");
}

// The hint lists the accepted modes as plain text, so it must be changed together with them. Here
// the second choice is manual, while prefetch and checkpoint offer disabled.
TessoraDBError sync_policy_mode_invalid() {
  return invalid_argument("sync policy mode is invalid",
                          "Use automatic or manual synchronization.");
}

TessoraDBError connection_options_reserved_nonzero() {
  return invalid_argument("connection options reserved field must be zero",
                          "Initialize the options before setting documented fields.");
}

TessoraDBError prefetch_mode_invalid() {
  return invalid_argument("prefetch policy mode is invalid",
                          "Use automatic or disabled prefetching.");
}

TessoraDBError checkpoint_mode_invalid() {
  return invalid_argument("checkpoint policy mode is invalid",
                          "Use automatic or disabled checkpointing.");
}

TessoraDBError remote_options_unknown_flags() {
  return invalid_argument("remote options contain unknown flags", kDocumentedFlagsHint);
}

TessoraDBError retention_reserved_nonzero() {
  return invalid_argument("retention policy reserved field must be zero",
                          "Initialize the policy before setting documented fields.");
}

TessoraDBError reencrypt_options_unknown_flags() {
  return invalid_argument("reencryption options contain unknown flags", kDocumentedFlagsHint);
}

TessoraDBError source_key_without_flag() {
  return invalid_argument("source-key bytes require the source-key flag",
                          "Set the source-key flag or clear the inactive field.");
}

TessoraDBError revision_without_flag() {
  return invalid_argument("revision bytes require the revision flag",
                          "Set the revision flag or clear the inactive field.");
}

// ---- Revision text ----

TessoraDBError revision_output_null() {
  return invalid_argument("revision output is null", "Pass a writable revision output and retry.");
}

// The count is in characters: 64 hexadecimal digits at 4 bits each spell 32 bytes. A text of 63 or
// 65 characters belongs here, whatever characters it holds.
TessoraDBError revision_text_wrong_length() {
  return invalid_argument("revision must contain exactly 64 hexadecimal characters",
                          "Pass a complete revision and retry.");
}

// Neither the character nor its position is reported, so the message stays the same for any bad
// digit.
TessoraDBError revision_text_not_hexadecimal() {
  return invalid_argument("revision contains a non-hexadecimal character",
                          "Pass a hexadecimal revision and retry.");
}

// Covers two pointers, the revision read and the text written, without saying which was null; the
// hint therefore names both.
TessoraDBError revision_format_arguments_null() {
  return invalid_argument("revision or text output is null",
                          "Pass a readable revision and writable output, then retry.");
}

// ---- Re-encryption ----

TessoraDBError reencrypt_remotes_not_distinct() {
  return invalid_argument("source and target Remote handles must be distinct",
                          errors::kDistinctTargetRemoteHint);
}

TessoraDBError reencrypt_options_null() {
  return invalid_argument("reencryption options are null",
                          "Pass initialized reencryption options and retry.");
}

// ---- Rows ----

namespace {
// Visible only from here on, because a name must be declared before it is used.
// string_list_count_output_null above and quarantine_count_output_null below spell the same
// sentence as literals, so a change here does not reach them.
constexpr std::string_view kWritableCountHint = "Pass a writable count output and retry.";
}  // namespace

TessoraDBError row_count_output_null() {
  return invalid_argument("row count output is null", kWritableCountHint);
}

TessoraDBError column_count_output_null() {
  return invalid_argument("column count output is null", kWritableCountHint);
}

TessoraDBError column_name_count_output_null() {
  return invalid_argument("column name count output is null", kWritableCountHint);
}

TessoraDBError column_name_output_null() {
  return invalid_argument("column name output is null", "Pass a writable slice output and retry.");
}

TessoraDBError row_index_out_of_bounds() {
  return invalid_argument("row index is out of bounds", "Pass an existing row index and retry.");
}

TessoraDBError column_index_out_of_bounds() {
  return invalid_argument("column index is out of bounds",
                          "Pass an existing column index and retry.");
}

// For a lookup that takes both indexes; it does not tell which one was too large. The two refusals
// above serve when only one index is in question.
TessoraDBError row_or_column_index_out_of_bounds() {
  return invalid_argument("row or column index is out of bounds",
                          "Pass existing row and column indexes and retry.");
}

// The message equals what handle_unknown gives for the word "rows"; only the hint differs,
// speaking of releasing once instead of passing a live handle.
TessoraDBError rows_release_unknown() {
  return invalid_argument("rows handle is invalid or released",
                          "Release each live rows handle exactly once.");
}

// ---- Owners: remotes, databases, connections, snapshots, transactions ----

TessoraDBError recursive_call_inside_storage_callback() {
  return invalid_state("recursive application call from a storage callback is refused",
                       "Make the call after the storage callback returns.");
}

TessoraDBError remote_output_null() {
  return invalid_argument("remote output is null", "Pass a writable remote output and retry.");
}

TessoraDBError storage_adapter_or_output_null() {
  return invalid_argument("storage adapter or remote output is null",
                          "Pass a readable adapter and writable output, then retry.");
}

TessoraDBError storage_adapter_layout_incompatible() {
  return invalid_argument("storage adapter has an incompatible Runtime ABI layout",
                          "Initialize the adapter with the bundled Runtime header.");
}

TessoraDBError retention_policy_null() {
  return invalid_argument("retention policy is null",
                          "Pass an initialized retention policy and retry.");
}

// Two conditions must hold before a release, closed and unborrowed, and the hint gives the order:
// dependent owners first, then the Remote. Connections and snapshots are only required to be
// closed.
TessoraDBError remote_release_refused() {
  return invalid_state("remote must be closed and unborrowed before release",
                       "Close dependent owners and the Remote, then retry.");
}

TessoraDBError database_output_null() {
  return invalid_argument("database output is null", "Pass a writable database output and retry.");
}

TessoraDBError connection_output_null() {
  return invalid_argument("connection output is null",
                          "Pass a writable connection output and retry.");
}

// The owner word starts the sentence: "connection" gives "connection has an active transaction".
TessoraDBError active_transaction(std::string_view owner_word) {
  return invalid_state(format_message("{} has an active transaction", owner_word),
                       "Finish or release the transaction before this operation.");
}

TessoraDBError database_still_has_connections() {
  return invalid_state("database still has open connections",
                       "Close every explicit Connection before closing the Database.");
}

TessoraDBError database_release_refused() {
  return invalid_state("database must be closed and unborrowed before release",
                       "Close dependent operations and the Database, then retry.");
}

TessoraDBError connection_release_refused() {
  return invalid_state("connection must be closed before release",
                       "Finish its transaction and close the Connection, then retry.");
}

TessoraDBError transaction_output_null() {
  return invalid_argument("transaction output is null",
                          "Pass a writable transaction output and retry.");
}

TessoraDBError transaction_mode_invalid() {
  return invalid_argument("transaction mode is invalid",
                          "Use deferred, immediate, or exclusive transaction mode.");
}

TessoraDBError transaction_state_output_null() {
  return invalid_argument("transaction state output is null",
                          "Pass a writable transaction state output.");
}

// Same message as entry_released gives for "transaction", but the hint comes from the caller
// instead of being kLiveHandleHint.
TessoraDBError transaction_released(std::string_view hint) {
  return invalid_argument("transaction is released", hint);
}

// The hint is worded for an attempted commit, while transaction_already_committed is worded for an
// attempted rollback. Exchanging the two would give the caller advice about the wrong operation.
TessoraDBError transaction_ended_without_commit() {
  return invalid_state("transaction has already ended without a successful commit",
                       "Begin a new transaction instead of committing this one.");
}

TessoraDBError transaction_already_committed() {
  return invalid_state("transaction was already committed",
                       "Begin a new transaction instead of rolling back this one.");
}

// SQLite can roll a transaction back by itself after some errors, such as a full disk, so a
// transaction may be over without the caller having ended it.
TessoraDBError sqlite_ended_transaction() {
  return invalid_state("SQLite has ended the transaction", errors::kNewTransactionHint);
}

TessoraDBError transaction_finished_or_released() {
  return invalid_state("transaction is already finished or released", errors::kNewTransactionHint);
}

// Internal rather than invalid_state: the end was reported as successful, so the caller did
// nothing that a retry or another argument would correct.
TessoraDBError transaction_remained_active() {
  return internal_failure("SQLite transaction remained active after a successful end");
}

TessoraDBError transaction_ownership_disagrees(std::string_view owner_word) {
  return internal_failure(format_message("{} transaction ownership disagrees", owner_word));
}

TessoraDBError revision_or_snapshot_output_null() {
  return invalid_argument("revision or snapshot output is null",
                          "Pass a readable revision and writable output, then retry.");
}

TessoraDBError snapshot_path_empty() {
  return invalid_argument("snapshot path is empty", errors::kNonemptyLocalPathHint);
}

TessoraDBError snapshot_release_refused() {
  return invalid_state("snapshot must be closed before release", "Close the Snapshot and retry.");
}

// ---- SQL classification ----

TessoraDBError statement_kind_output_null() {
  return invalid_argument("statement kind output is null",
                          "Pass a writable statement kind output.");
}

TessoraDBError statement_metadata_output_null() {
  return invalid_argument("statement metadata output is null",
                          "Pass writable statement kind and parameter-count outputs.");
}

// ---- Statement execution and queries ----

TessoraDBError rows_output_null() {
  return invalid_argument("rows output is null", "Pass a writable rows output and retry.");
}

TessoraDBError query_engine_unknown() {
  // The constants are named inside a string, which the compiler does not check, so renaming or
  // adding an engine selector means editing this hint too.
  return invalid_argument("query engine is unknown",
                          "Select TESSORADB_QUERY_SQLITE_V1 or TESSORADB_QUERY_DUCKDB_V1 and retry.");
}

// ---- Database status and synchronisation ----

TessoraDBError sync_policy_null() {
  return invalid_argument("sync policy is null", "Pass an initialized sync policy and retry.");
}

TessoraDBError quarantine_count_output_null() {
  return invalid_argument("quarantine count output is null",
                          "Pass a writable count output and retry.");
}

// The unknown state itself is not included in the message, and the failure carries the report hint
// because no input of the caller selects it.
TessoraDBError unknown_sync_state() {
  return internal_failure("application returned an unknown sync state");
}

}  // namespace tessoradb::app::abi
