// Materialised results the host reads by handle. A registered `Rows` never
// changes, so any number of threads read one handle at once without a lock
// of its own; every read holds its own reference, so a release on another
// thread frees the value only once the read returns. Nothing but the
// release removes a handle: closing the owner that produced the rows leaves
// them readable.
#pragma once

#include <cstdint>
#include <memory>

#include "app/sdk/rows.hpp"
#include "app/sdk/tessoradb_error.hpp"

namespace tessoradb::app::abi {

// Takes the rows over and registers them under a new handle.
Result<std::uint64_t> insert_rows(Rows rows);

// The rows under a handle: 0 and absent handles are refused.
Result<std::shared_ptr<const Rows>> lookup_rows(std::uint64_t handle);

// Removes the handle: 0 and absent handles (a second release among them)
// are refused with the release's own hint.
Result<void> release_rows(std::uint64_t handle);

}  // namespace tessoradb::app::abi
