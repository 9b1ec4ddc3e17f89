// The layout contract: the sizes the client compiled its records with must be
// the sizes the runtime reports, checked once per process before anything is
// opened.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>

#include "app/integrator/client_error.hpp"
#include "app/integrator/runtime_api.hpp"

namespace tessoradb::app::integrator {

// One record of the contract: its short name (without the TessoraDbRuntime
// prefix), the client's size and the runtime's size function.
struct RecordLayout {
  using SizeFunction = std::uint32_t (*)();
  std::string_view name;
  std::uint64_t client_size;
  SizeFunction RuntimeApi::*native_size;
};

// Every record of the contract, in the order it is checked.
std::span<const RecordLayout> layout_contract_records() noexcept;

// The contract against one runtime table. The first `check` compares the
// records in order and stops at the first mismatch; concurrent first callers
// wait for it, and every later call returns a copy of the same outcome
// without asking the runtime again.
class LayoutContract {
 public:
  explicit LayoutContract(const RuntimeApi& api) noexcept : api_(api) {}
  LayoutContract(const LayoutContract&) = delete;
  LayoutContract& operator=(const LayoutContract&) = delete;

  Result<void> check();

 private:
  const RuntimeApi& api_;
  std::once_flag once_;
  Result<void> outcome_;
};

// The process's contract with this library's runtime; called first by every
// open of a session, an analytical runtime or an exchange.
Result<void> ensure_abi();

}  // namespace tessoradb::app::integrator
