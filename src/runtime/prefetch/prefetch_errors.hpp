// The errors of the prefetch area, made in one place so that every path that
// reports one of them uses the same kind and text.
#pragma once

#include <string_view>

#include "runtime/domain/error.hpp"

namespace tessoradb::runtime::prefetch {

// contract_violation: option limits refused, checked in this order.
TessoraDbRuntimeError memory_budget_below_one_page();
TessoraDbRuntimeError concurrency_out_of_bounds();
TessoraDbRuntimeError pending_maximum_out_of_bounds();
// contract_violation: options or scheduler built without a concurrency policy.
TessoraDbRuntimeError concurrency_policy_absent();

// contract_violation: a trace policy that could remember nothing.
TessoraDbRuntimeError trace_bounds_not_positive();

// contract_violation: scheduler limits refused, checked in this order.
TessoraDbRuntimeError scheduler_concurrency_out_of_bounds();
TessoraDbRuntimeError scheduler_pending_maximum_out_of_bounds();
TessoraDbRuntimeError scheduler_memory_below_one_page();

// contract_violation: the scheduler was closed for good.
TessoraDbRuntimeError scheduler_closed();
// contract_violation: no cache generation is bound.
TessoraDbRuntimeError generation_not_bound();
// contract_violation: a submitted piece of a revision other than the bound one.
TessoraDbRuntimeError piece_of_another_revision();
// contract_violation: a submitted piece whose index or digest is not the
// bound manifest's.
TessoraDbRuntimeError piece_disagrees_with_manifest();
// contract_violation: a speculative submission of the demand class.
TessoraDbRuntimeError speculative_demand_priority();
// internal_failure: the pending map names a request the table lacks.
TessoraDbRuntimeError current_request_absent();
// internal_failure: every request token has been handed out.
TessoraDbRuntimeError request_sequence_overflowed();
// contract_violation: a completion for a token without a request.
TessoraDbRuntimeError completion_token_unknown();
// contract_violation: a completion for a request still queued.
TessoraDbRuntimeError completed_before_dispatch();
// internal_failure: a completion while no transfer was counted in flight.
TessoraDbRuntimeError active_count_underflowed();
// contract_violation: hot-page hints not strictly ascending or out of range.
TessoraDbRuntimeError hints_unsorted_or_out_of_range();
// internal_failure: every generation number has been handed out.
TessoraDbRuntimeError generation_overflowed();
// integrity_error: a fetched page of any length but one page.
TessoraDbRuntimeError completion_wrong_page_size();
// internal_failure: an exception escaped a concurrency-policy call.
TessoraDbRuntimeError concurrency_policy_panicked();

// contract_violation: sealing an empty list of pieces.
TessoraDbRuntimeError install_batch_empty();
// contract_violation: a sealed piece of a revision other than the batch's.
TessoraDbRuntimeError install_piece_of_another_revision();
// integrity_error: a sealed piece of the wrong size or digest.
TessoraDbRuntimeError install_piece_identity_failed();
// contract_violation: one page index twice in a batch.
TessoraDbRuntimeError install_batch_repeats_index();

// contract_violation: a demand buffer that could hold nothing.
TessoraDbRuntimeError demand_buffer_without_capacity();
// integrity_error: a demand page of the wrong size or digest.
TessoraDbRuntimeError demand_page_identity_failed();
// integrity_error: another page offered under a buffered index.
TessoraDbRuntimeError demand_page_identity_changed();

// contract_violation: a call the closed coordinator no longer takes.
TessoraDbRuntimeError coordinator_closed();
// contract_violation: a demand while no pinned revision is bound.
TessoraDbRuntimeError demand_without_pinned_generation();
// internal_failure: candidates submitted while the scheduler has no generation.
TessoraDbRuntimeError cache_view_omitted();
// internal_failure: the scheduler dispatched a request nobody prepared.
TessoraDbRuntimeError dispatched_unprepared_read();
// internal_failure: every install sequence number has been handed out.
TessoraDbRuntimeError install_sequence_exhausted();
// internal_failure: a wave sealed without a bound generation.
TessoraDbRuntimeError background_install_without_generation();
// internal_failure: a background report whose pages do not add up.
TessoraDbRuntimeError background_report_omitted_pages();
// internal_failure: an applied background report without residency.
TessoraDbRuntimeError background_report_without_residency();
// internal_failure: an applied demand report without residency.
TessoraDbRuntimeError demand_report_without_residency();

// The host-driven runtime.
// internal_failure: every host-driven runtime id has been handed out.
TessoraDbRuntimeError promise_identity_exhausted();
// contract_violation: a guarded call after close or finish.
TessoraDbRuntimeError promise_closed();
// contract_violation: a call after finish.
TessoraDbRuntimeError promise_finished();
// internal_failure: request ids, tickets and install numbers used up.
TessoraDbRuntimeError promise_sequence_exhausted();
// internal_failure: a transfer whose token is already in flight.
TessoraDbRuntimeError promise_queued_twice();
// internal_failure: a request id handed out twice.
TessoraDbRuntimeError promise_issued_twice();
// internal_failure: a sealed install the coordinator does not hold.
TessoraDbRuntimeError promise_install_not_accepted();
// contract_violation: a request of another runtime.
TessoraDbRuntimeError promise_request_foreign();
// contract_violation: a request not handed out or already completed.
TessoraDbRuntimeError promise_request_not_active();
// contract_violation: an install ticket of another runtime.
TessoraDbRuntimeError promise_install_foreign();
// contract_violation: no install is active.
TessoraDbRuntimeError promise_install_not_active();
// contract_violation: a ticket of an earlier or not yet handed-out install.
TessoraDbRuntimeError promise_install_stale();
// contract_violation: a demand ticket of another runtime.
TessoraDbRuntimeError promise_demand_foreign();
// contract_violation: a spent or never issued demand ticket.
TessoraDbRuntimeError promise_ticket_unknown();
// internal_failure: a ticket missing right after being recorded.
TessoraDbRuntimeError promise_ticket_absent();
// contract_violation: a demand superseded by a completion that did not deliver it.
TessoraDbRuntimeError promise_demand_invalidated();
// contract_violation: a demand open when the runtime closed.
TessoraDbRuntimeError promise_closed_before_demand();
// contract_violation: finish before close.
TessoraDbRuntimeError promise_not_closed();
// contract_violation: finish with reads queued, active or in flight.
TessoraDbRuntimeError promise_active_requests();

// Sparse reads.
// internal_failure: a remote_read_required failure without its page detail.
TessoraDbRuntimeError remote_read_without_identity();
// internal_failure: a remote_read_required detail whose digest is malformed.
TessoraDbRuntimeError remote_read_invalid_digest();
// internal_failure: a remote_read_required detail naming another page.
TessoraDbRuntimeError remote_read_index_changed();
// integrity_error: the page is not the base's, so the base cannot serve it.
TessoraDbRuntimeError missing_after_image_unrecoverable();
// integrity_error: the branch's base list differs from the pinned revision's.
TessoraDbRuntimeError base_manifest_disagrees();
// internal_failure: prefetch is bound but its runtime has no generation.
TessoraDbRuntimeError bound_demand_without_generation();

// The native runtime and its worker pool.
// internal_failure: a holder of the coordination lock was left by an exception.
TessoraDbRuntimeError native_lock_poisoned();
// contract_violation: a guarded call after close.
TessoraDbRuntimeError native_runtime_closed();
// contract_violation: work for a pool that was shut down.
TessoraDbRuntimeError native_executor_closed();
// internal_failure: a holder of the worker registry was left by an exception.
TessoraDbRuntimeError native_registry_poisoned();
// unavailable: the system refused the first worker thread; `reason` is its text.
TessoraDbRuntimeError native_worker_could_not_start(std::string_view reason);
// internal_failure: a holder of the work sender was left by an exception.
TessoraDbRuntimeError native_sender_poisoned();
// internal_failure: no worker is left to receive the transfers.
TessoraDbRuntimeError native_executor_stopped();
// internal_failure: an exception escaped a bucket read.
TessoraDbRuntimeError native_read_panicked();
// internal_failure: an exception escaped the installer's submit.
TessoraDbRuntimeError native_install_submission_panicked();
// internal_failure: a worker was ended by an escaped exception.
TessoraDbRuntimeError native_worker_panicked();

}  // namespace tessoradb::runtime::prefetch
