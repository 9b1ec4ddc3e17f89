/*
 * Builds the error values of the prefetch code, one function per failure, so that the kind and the
 * wording of a failure are settled in one place. Two local helpers supply the contract and
 * internal kinds, while integrity and unavailable errors name their kind inline. The functions
 * share no state and can be called in any order.
 */
#include "runtime/prefetch/prefetch_errors.hpp"

namespace tessoradb::runtime::prefetch {
namespace {

// The callers here pass string literals, which last as long as the program, so the pointer stays
// valid however long the error is kept. Check how the error stores its message before passing a
// temporary buffer.
TessoraDbRuntimeError contract(const char* message) {
  return {ErrorKind::ContractViolation, message};
}

// Takes the same argument as `contract`, so swapping the two still compiles and changes just the
// kind a caller sees.
TessoraDbRuntimeError internal(const char* message) {
  return {ErrorKind::InternalFailure, message};
}

}  // namespace

TessoraDbRuntimeError memory_budget_below_one_page() {
  return contract("prefetch memory budget must contain at least one page");
}

TessoraDbRuntimeError concurrency_out_of_bounds() {
  return contract("absolute prefetch concurrency is outside safe bounds");
}

TessoraDbRuntimeError pending_maximum_out_of_bounds() {
  return contract("pending-page maximum is outside safe bounds");
}

TessoraDbRuntimeError concurrency_policy_absent() {
  return contract("prefetch concurrency policy is absent");
}

TessoraDbRuntimeError trace_bounds_not_positive() {
  return contract("statement trace bounds must be positive");
}

// This and the next two errors repeat conditions reported above with "scheduler" added to the
// text. The kind is the same, so the wording is what tells which check refused the value.
TessoraDbRuntimeError scheduler_concurrency_out_of_bounds() {
  return contract("prefetch scheduler concurrency is outside safe bounds");
}

TessoraDbRuntimeError scheduler_pending_maximum_out_of_bounds() {
  return contract("prefetch scheduler pending-page maximum is outside safe bounds");
}

TessoraDbRuntimeError scheduler_memory_below_one_page() {
  return contract("prefetch scheduler memory must contain at least one page");
}

TessoraDbRuntimeError scheduler_closed() { return contract("prefetch scheduler is closed"); }

TessoraDbRuntimeError generation_not_bound() {
  return contract("prefetch cache generation is not bound");
}

TessoraDbRuntimeError piece_of_another_revision() {
  return contract("prefetch piece belongs to another revision");
}

// A contract violation, unlike `install_piece_identity_failed`, which reports a failed identity as
// an integrity error.
TessoraDbRuntimeError piece_disagrees_with_manifest() {
  return contract("prefetch piece identity disagrees with the bound manifest");
}

TessoraDbRuntimeError speculative_demand_priority() {
  return contract("speculative submission cannot use demand priority");
}

TessoraDbRuntimeError current_request_absent() {
  return internal("prefetch current request is absent");
}

// Running out of numbers is classed as internal here, as it is for the cache generation, the
// installation sequence and the Promise identity and sequence spaces.
TessoraDbRuntimeError request_sequence_overflowed() {
  return internal("prefetch request sequence overflowed");
}

TessoraDbRuntimeError completion_token_unknown() {
  return contract("prefetch completion token is unknown");
}

TessoraDbRuntimeError completed_before_dispatch() {
  return contract("prefetch request completed before dispatch");
}

TessoraDbRuntimeError active_count_underflowed() {
  return internal("prefetch active count underflowed");
}

// Sorted and unique together mean strictly ascending, the order `CacheView::hints` promises. For
// 10 pages, 2, 5, 9 meets the rule; 2, 5, 5 repeats a page and 2, 5, 10 is out of range.
TessoraDbRuntimeError hints_unsorted_or_out_of_range() {
  return contract("prefetch hot-page hints must be sorted, unique, and in range");
}

TessoraDbRuntimeError generation_overflowed() {
  return internal("prefetch cache generation overflowed");
}

// Being authenticated does not excuse a completion from the size rule, and a wrong size counts as
// an integrity error rather than a contract violation.
TessoraDbRuntimeError completion_wrong_page_size() {
  return {ErrorKind::Integrity, "authenticated prefetch completion has the wrong page size"};
}

// A panic is reported as internal, here and in the native read, install submission and worker
// errors below.
TessoraDbRuntimeError concurrency_policy_panicked() {
  return internal("prefetch concurrency policy panicked");
}

// `PrefetchDemandBuffer::take_batch` returns before sealing when it holds no page, so an empty
// demand buffer does not lead to this error.
TessoraDbRuntimeError install_batch_empty() {
  return contract("prefetch install batch cannot be empty");
}

TessoraDbRuntimeError install_piece_of_another_revision() {
  return contract("prefetch install piece belongs to another base revision");
}

TessoraDbRuntimeError install_piece_identity_failed() {
  return {ErrorKind::Integrity, "prefetch install piece failed its immutable identity"};
}

// Batches from `PrefetchDemandBuffer::take_batch` cannot repeat an index, because their pieces
// come from a map keyed by it.
TessoraDbRuntimeError install_batch_repeats_index() {
  return contract("prefetch install batch repeats a page index");
}

// Returned by `PrefetchDemandBuffer::create` for a capacity of 0; 1 is the smallest it accepts.
TessoraDbRuntimeError demand_buffer_without_capacity() {
  return contract("prefetch demand buffer must hold at least one page");
}

// `PrefetchDemandBuffer::accept` returns this when the bytes disagree with the digest passed
// alongside them, before it looks at what is already buffered.
TessoraDbRuntimeError demand_page_identity_failed() {
  return {ErrorKind::Integrity, "prefetch demand page failed its immutable identity"};
}

// Here the new page matches its own digest but conflicts with the one held. If index 7 is buffered
// under one digest and then offered under another in the same generation, `accept` returns this
// and keeps the first page.
TessoraDbRuntimeError demand_page_identity_changed() {
  return {ErrorKind::Integrity, "prefetch demand page identity changed in one generation"};
}

TessoraDbRuntimeError coordinator_closed() { return contract("prefetch coordinator is closed"); }

TessoraDbRuntimeError demand_without_pinned_generation() {
  return contract("prefetch demand has no pinned generation");
}

TessoraDbRuntimeError cache_view_omitted() {
  return internal("pinned prefetch runtime omitted its cache view");
}

TessoraDbRuntimeError dispatched_unprepared_read() {
  return internal("prefetch scheduler dispatched an unprepared immutable read");
}

TessoraDbRuntimeError install_sequence_exhausted() {
  return internal("prefetch installation sequence exhausted");
}

TessoraDbRuntimeError background_install_without_generation() {
  return internal("background install has no bound generation");
}

TessoraDbRuntimeError background_report_omitted_pages() {
  return internal("background installation report omitted sealed pages");
}

TessoraDbRuntimeError background_report_without_residency() {
  return internal("applied background installation omitted local residency");
}

// Worded apart from the background error above, since both have the internal kind and the text
// alone tells which installation lacked its residency.
TessoraDbRuntimeError demand_report_without_residency() {
  return internal("applied demand installation omitted local residency");
}

TessoraDbRuntimeError promise_identity_exhausted() {
  return internal("Promise prefetch runtime identity space is exhausted");
}

TessoraDbRuntimeError promise_closed() {
  return contract("Promise prefetch runtime is closed");
}

TessoraDbRuntimeError promise_finished() {
  return contract("Promise prefetch runtime already is finished");
}

TessoraDbRuntimeError promise_sequence_exhausted() {
  return internal("Promise prefetch sequence space is exhausted");
}

TessoraDbRuntimeError promise_queued_twice() {
  return internal("Promise prefetch transfer was queued twice");
}

TessoraDbRuntimeError promise_issued_twice() {
  return internal("Promise prefetch request was issued twice");
}

TessoraDbRuntimeError promise_install_not_accepted() {
  return internal("Promise prefetch install was not accepted");
}

TessoraDbRuntimeError promise_request_foreign() {
  return contract("Promise prefetch request belongs to another runtime");
}

TessoraDbRuntimeError promise_request_not_active() {
  return contract("Promise prefetch request is not active");
}

TessoraDbRuntimeError promise_install_foreign() {
  return contract("Promise prefetch install belongs to another runtime");
}

TessoraDbRuntimeError promise_install_not_active() {
  return contract("Promise prefetch install is not active");
}

TessoraDbRuntimeError promise_install_stale() {
  return contract("Promise prefetch install identity is stale");
}

TessoraDbRuntimeError promise_demand_foreign() {
  return contract("Promise prefetch demand belongs to another runtime");
}

// An unknown ticket is a contract violation, whereas the absent ticket below is internal; keep the
// two apart, as code that tests the kind treats them differently.
TessoraDbRuntimeError promise_ticket_unknown() {
  return contract("Promise prefetch demand ticket is unknown");
}

TessoraDbRuntimeError promise_ticket_absent() {
  return internal("Promise prefetch demand ticket is absent");
}

TessoraDbRuntimeError promise_demand_invalidated() {
  return contract("Promise prefetch demand was invalidated");
}

// Differs from `promise_closed` in wording alone: this one says that a demand was still incomplete
// when the runtime closed.
TessoraDbRuntimeError promise_closed_before_demand() {
  return contract("Promise prefetch runtime closed before demand completed");
}

TessoraDbRuntimeError promise_not_closed() {
  return contract("Promise prefetch runtime is not closed");
}

TessoraDbRuntimeError promise_active_requests() {
  return contract("Promise prefetch runtime cannot finish with active requests");
}

// The three remote-read errors are internal, not integrity errors: they concern the page identity
// carried by another error, not the bytes of a page.
TessoraDbRuntimeError remote_read_without_identity() {
  return internal("remote-read-required error omitted its page identity");
}

TessoraDbRuntimeError remote_read_invalid_digest() {
  return internal("remote-read-required error contains an invalid digest");
}

TessoraDbRuntimeError remote_read_index_changed() {
  return internal("remote-read-required page index changed");
}

TessoraDbRuntimeError missing_after_image_unrecoverable() {
  return {ErrorKind::Integrity,
          "missing local after-image is not recoverable from the pinned remote base"};
}

TessoraDbRuntimeError base_manifest_disagrees() {
  return {ErrorKind::Integrity,
          "local base manifest disagrees with its authenticated remote revision"};
}

TessoraDbRuntimeError bound_demand_without_generation() {
  return internal("bound prefetch demand has no cache generation");
}

TessoraDbRuntimeError native_lock_poisoned() {
  return internal("native prefetch coordination lock is poisoned");
}

TessoraDbRuntimeError native_runtime_closed() {
  return contract("native prefetch runtime is closed");
}

TessoraDbRuntimeError native_executor_closed() {
  return contract("native prefetch executor is closed");
}

TessoraDbRuntimeError native_registry_poisoned() {
  return internal("native prefetch worker registry is poisoned");
}

// The one message with a variable part: a reason of "no threads" gives "native prefetch worker
// could not start: no threads". `reason` is a view, so its text must stay alive during the call.
// This is also the one error here of the unavailable kind.
TessoraDbRuntimeError native_worker_could_not_start(std::string_view reason) {
  return {ErrorKind::Unavailable,
          format_message("native prefetch worker could not start: {}", reason)};
}

TessoraDbRuntimeError native_sender_poisoned() {
  return internal("native prefetch work sender is poisoned");
}

// Internal, while `native_executor_closed` is a contract violation, so the kind separates an
// executor that stopped from one that was closed.
TessoraDbRuntimeError native_executor_stopped() {
  return internal("native prefetch executor stopped before submission");
}

TessoraDbRuntimeError native_read_panicked() {
  return internal("prefetch immutable read panicked");
}

TessoraDbRuntimeError native_install_submission_panicked() {
  return internal("prefetch install submission panicked");
}

TessoraDbRuntimeError native_worker_panicked() {
  return internal("native prefetch worker panicked during shutdown");
}

}  // namespace tessoradb::runtime::prefetch
