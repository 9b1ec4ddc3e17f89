// How a failed file operation of the local store becomes a runtime error.
#pragma once

#include <string_view>

#include "runtime/domain/error.hpp"
#include "runtime/platform/io_error.hpp"

namespace tessoradb::runtime::local_store {

// Out of space or quota: storage_full "local storage is full during {}";
// anything else: storage_unavailable "local storage failed during {}: {}".
TessoraDbRuntimeError storage_error(const platform::IoError& error, std::string_view operation);

}  // namespace tessoradb::runtime::local_store
