// Bytes the runtime hands to the host: each nonempty buffer is a block owned
// by the buffer registry under its own token, which the host gives back
// exactly once. The block never moves while registered, so the data pointer
// in the record stays valid until the release. Empty is {0, null, 0} and is
// never registered.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "runtime/domain/error.hpp"
#include "tessoradb/tessoradb_runtime.h"

namespace tessoradb::interface {

// Registers `bytes` and describes them. Fails with the token exhaustion,
// poisoned-registry or collision error; the bytes are then freed.
runtime::Result<TessoraDbRuntimeBufferV1> allocate_buffer(std::vector<std::uint8_t> bytes);
// Registers a copy of `bytes`, in a block this thread kept from a buffer it
// released when one is at hand.
runtime::Result<TessoraDbRuntimeBufferV1> allocate_buffer_copy(std::span<const std::uint8_t> bytes);
// Lends `bytes`, which must stay in place for the rest of the process (a
// constant never freed), under a token of its own: the host sees what a
// registered copy would give it, but while one of a few slots is free the
// lending takes neither the registry's lock nor a block. Otherwise, or with a
// poisoned registry, as allocate_buffer_copy.
runtime::Result<TessoraDbRuntimeBufferV1> lend_constant_buffer(std::span<const std::uint8_t> bytes);
// Registers a copy of `text` (UTF-8, no terminating NUL).
runtime::Result<TessoraDbRuntimeBufferV1> allocate_text_buffer(std::string_view text);
// The same as allocate_buffer, under the name the platform-facing exports use.
runtime::Result<TessoraDbRuntimeBufferV1> platform_owned_buffer(std::vector<std::uint8_t> bytes);

// Unregisters and frees buffers already written into an output that the
// export abandons. Empty buffers and tokens no longer registered are
// skipped; with a poisoned registry nothing changes.
void discard_buffers(std::span<const TessoraDbRuntimeBufferV1> buffers) noexcept;

// Gives back one buffer: token 0 succeeds without touching the registry; a
// token that is not a live buffer is contract_violation; a poisoned registry
// is internal_failure. The block is freed after the lock is given back.
runtime::Result<void> release_buffer(std::uint64_t token);

}  // namespace tessoradb::interface
