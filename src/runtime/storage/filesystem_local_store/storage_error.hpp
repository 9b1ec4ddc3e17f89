// How a failed file operation of the local store becomes a runtime error.
#pragma once

#include <string_view>

#include "runtime/domain/error.hpp"
#include "runtime/platform/io_error.hpp"

namespace tessoradb::runtime::local_store {

// Out of space or quota: storage_full naming `operation`; anything else:
// storage_unavailable naming `operation` and the system's reason.
TessoraDbRuntimeError storage_error(const platform::IoError& error, std::string_view operation);

// internal_failure: the sizes of a snapshot's values no longer add up in 64
// bits.
TessoraDbRuntimeError snapshot_accounting_overflowed();
// The I/O failure of a snapshot that would outgrow 64 bits.
platform::IoError snapshot_size_overflowed();

}  // namespace tessoradb::runtime::local_store
