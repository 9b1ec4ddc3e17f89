#include "runtime/prefetch/prefetch_errors.hpp"

namespace tessoradb::runtime::prefetch {
namespace {

TessoraDbRuntimeError contract(const char* message) {
  return {ErrorKind::ContractViolation, message};
}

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

TessoraDbRuntimeError piece_disagrees_with_manifest() {
  return contract("prefetch piece identity disagrees with the bound manifest");
}

TessoraDbRuntimeError speculative_demand_priority() {
  return contract("speculative submission cannot use demand priority");
}

TessoraDbRuntimeError current_request_absent() {
  return internal("prefetch current request is absent");
}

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

TessoraDbRuntimeError hints_unsorted_or_out_of_range() {
  return contract("prefetch hot-page hints must be sorted, unique, and in range");
}

TessoraDbRuntimeError generation_overflowed() {
  return internal("prefetch cache generation overflowed");
}

TessoraDbRuntimeError completion_wrong_page_size() {
  return {ErrorKind::Integrity, "authenticated prefetch completion has the wrong page size"};
}

TessoraDbRuntimeError concurrency_policy_panicked() {
  return internal("prefetch concurrency policy panicked");
}

}  // namespace tessoradb::runtime::prefetch
