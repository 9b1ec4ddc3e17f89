// What callback code of client-implemented storage does with the values the
// runtime hands over and the errors it hands back: views become owned bytes
// and text, a local-store commit's operation records become a list, and an
// error is made fit to report to the runtime.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/integrator/client_error.hpp"
#include "tessoradb/tessoradb_runtime.h"

namespace tessoradb::app::integrator {

struct LocalOperation {
  enum class Kind : std::uint32_t { Put = 1, Append = 2, Delete = 3 };

  Kind kind = Kind::Put;
  std::string name;
  std::vector<std::uint8_t> data;  // empty for a delete
};

// Hands `bytes` to the runtime's emit callback and returns its status as is.
Result<std::int32_t> emit_value(TessoraDbRuntimeEmitV1 emit, void* sink,
                                std::span<const std::uint8_t> bytes);

// A copy of the host's view; length 0 is empty whatever the pointer. `label`
// names the value in the refusal.
Result<std::vector<std::uint8_t>> host_bytes(const void* data, std::uint64_t length,
                                             std::string_view label);
// The same, refusing bytes that are not UTF-8.
Result<std::string> host_text(const void* data, std::uint64_t length, std::string_view label);

// The internal failure reported when the callback code of the adapter named
// `label` failed unexpectedly.
Error callback_panic(std::string_view label);

// `error` when its code is one a host callback may report (1 to 21, 23, 24);
// otherwise a contract violation saying the adapter's code is unknown.
Error sanitized_error(Error error);

// The operations of one local-store commit, in order; the first bad record
// ends the reading.
Result<std::vector<LocalOperation>> local_operations(
    const TessoraDbRuntimeLocalOperationV1* operations, std::uint64_t count);

}  // namespace tessoradb::app::integrator
