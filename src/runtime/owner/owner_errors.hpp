// The errors of the owner threads, made in one place so that every path that
// reports one of them uses the same kind and text.
#pragma once

#include <string>
#include <string_view>

#include "runtime/domain/error.hpp"

namespace tessoradb::runtime::owner {

// storage_unavailable: the owner no longer accepts work.
TessoraDbRuntimeError closed();
// storage_unavailable: the owner ended before the job replied.
TessoraDbRuntimeError stopped_before_reply();
// contract_violation: a client call from the owner's own thread.
TessoraDbRuntimeError recursive_entry();
// contract_violation: maintenance submitted from another thread.
TessoraDbRuntimeError maintenance_off_owner();
// contract_violation: a shutdown from the owner's own thread.
TessoraDbRuntimeError cannot_join_itself();
// internal_failure: a self-guarding job's operation threw.
TessoraDbRuntimeError operation_panicked();
// internal_failure: shutdown of an owner that an escaped exception ended.
TessoraDbRuntimeError terminated_after_panic();
// internal_failure: the thread ended while building its state, unreported.
TessoraDbRuntimeError stopped_during_construction();
// storage_unavailable: the system refused a thread; `system_text` says why.
TessoraDbRuntimeError could_not_start(std::string_view system_text);

// contract_violation carrying `message`.
TessoraDbRuntimeError contract(std::string message);

}  // namespace tessoradb::runtime::owner
