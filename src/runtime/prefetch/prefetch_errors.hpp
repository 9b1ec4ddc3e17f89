// The errors of the prefetch area, made in one place so that every path that
// reports one of them uses the same kind and text.
#pragma once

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

}  // namespace tessoradb::runtime::prefetch
