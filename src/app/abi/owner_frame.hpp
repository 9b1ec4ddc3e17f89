// The frame of the exports that lock a registry or an owner's entry.
//
// A host storage callback runs on a thread that may already hold such a
// lock: an open over a remote, a collection or a snapshot open keep the
// remote's entry locked while the SDK calls the host's bucket. A callback
// that came back into the interface would then wait for a lock its own call
// chain holds, for ever. Every such export therefore refuses a thread that
// is inside a storage callback before it takes any lock; the exports that
// take none (record helpers, versions, the probe, error and buffer releases,
// string-list and rows reads) stay usable there.
#pragma once

#include <cstdint>
#include <utility>

#include "app/abi/export_frame.hpp"
#include "app/sdk/tessoradb_error.hpp"

namespace tessoradb::app::abi {

Result<void> refuse_recursive_call();

// `run_export` with the refusal first.
template <class Body>
std::int32_t run_owner_export(TessoraDbErrorV1* record, Body&& body) noexcept {
  return run_export(record, [&]() -> Result<void> {
    if (auto refused = refuse_recursive_call(); !refused) return refused;
    return std::forward<Body>(body)();
  });
}

}  // namespace tessoradb::app::abi
