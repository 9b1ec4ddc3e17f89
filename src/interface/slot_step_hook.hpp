// A test's hold on a synchronisation step that runs with the slot mutex let
// go (slot.hpp, `run_with_slot_let_go_reporting`): where the step stands,
// its mark up, outside the runtime's bracket.
#pragma once

#include <atomic>
#include <cstdint>

namespace tessoradb::interface::testing_hooks {

enum class LetGoStep : std::uint8_t { BeforeOperation, AfterOperation };

// Called, when set, on the step's thread right before its operation and
// right after it.
inline std::atomic<void (*)(LetGoStep)> slot_let_go_step{nullptr};

}  // namespace tessoradb::interface::testing_hooks
