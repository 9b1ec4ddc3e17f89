// The errors both kinds of store (on files and in memory) report, made in
// one place so that every store reports them with the same kind and text.
#pragma once

#include <string_view>

#include "runtime/domain/error.hpp"

namespace tessoradb::runtime::storage {

// storage_unavailable: a local store was used after `close`.
TessoraDbRuntimeError local_closed();
// missing: a local store holds no value named `name`.
TessoraDbRuntimeError local_value_missing(std::string_view name);
// unavailable: a bucket was used after `close`.
TessoraDbRuntimeError bucket_closed();
// conflict: an immutable bucket object `key` already holds other bytes.
TessoraDbRuntimeError bucket_object_disagrees(std::string_view key);

// contract_violation: a local compaction threshold of 0 bytes.
TessoraDbRuntimeError compaction_threshold_not_positive();

}  // namespace tessoradb::runtime::storage
