// The one process-wide token counter behind every handle and buffer of the
// runtime interface, so no two objects of any kind ever share a token. It
// starts at 1, never hands a token out twice, and once it reads 2^64 - 1 it
// refuses every taker and stays there.
#pragma once

#include <cstdint>
#include <string_view>

#include "runtime/domain/error.hpp"

namespace tessoradb::interface {

// A fresh token, or `token_space_exhausted(kind_word)` (the registry's word
// for what the token names) once none is left.
runtime::Result<std::uint64_t> take_resource_token(std::string_view kind_word);

namespace testing_hooks {
// The value the next taker would get; lets tests start near exhaustion.
std::uint64_t next_resource_token() noexcept;
void set_next_resource_token(std::uint64_t value) noexcept;
}  // namespace testing_hooks

}  // namespace tessoradb::interface
