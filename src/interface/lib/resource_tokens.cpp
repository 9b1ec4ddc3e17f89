#include "interface/lib/resource_tokens.hpp"

#include <atomic>
#include <limits>

#include "interface/interface_errors.hpp"

namespace tessoradb::interface {

namespace {

constexpr std::uint64_t kExhausted = std::numeric_limits<std::uint64_t>::max();

// Constant-initialised, so it is ready before any static constructor could
// call in, and trivially destructible, so nothing runs at exit.
constinit std::atomic<std::uint64_t> next_resource{1};

}  // namespace

runtime::Result<std::uint64_t> take_resource_token(std::string_view kind_word) {
  std::uint64_t token = next_resource.load(std::memory_order_relaxed);
  do {
    if (token == kExhausted) return std::unexpected(token_space_exhausted(kind_word));
  } while (!next_resource.compare_exchange_weak(token, token + 1, std::memory_order_relaxed));
  return token;
}

namespace testing_hooks {

std::uint64_t next_resource_token() noexcept {
  return next_resource.load(std::memory_order_relaxed);
}

void set_next_resource_token(std::uint64_t value) noexcept {
  next_resource.store(value, std::memory_order_relaxed);
}

}  // namespace testing_hooks

}  // namespace tessoradb::interface
