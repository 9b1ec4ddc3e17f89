// Rotating the encryption key from one exchange's bucket into another's.
#include "interface/exchange_handles.hpp"
#include "interface/interface_errors.hpp"
#include "interface/key_rotation.hpp"
#include "interface/lib/call_boundary.hpp"
#include "tessoradb/tessoradb_runtime.h"

namespace {

namespace interface = tessoradb::interface;
namespace runtime = tessoradb::runtime;
using interface::contract;
using runtime::Result;

}  // namespace

// Checks everything that needs no lock first, then takes both exchanges' lifecycle locks, confirms
// that both are still open, and rotates while holding the two locks. The report keeps its reset
// header and zeros unless the rotation succeeds.
extern "C" int32_t tessoradb_runtime_rotate_encryption_key_v1(
    const TessoraDbRuntimeKeyRotationOptionsV1* options, uint64_t source_exchange,
    uint64_t target_exchange, TessoraDbRuntimeKeyRotationReportV1* report_out, uint32_t report_size,
    TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&]() -> Result<void> {
    auto out = interface::require_output(report_out, "key-rotation report");
    if (!out) return std::unexpected(std::move(out.error()));
    if (auto sized =
            interface::require_output_size(report_size, sizeof(*report_out), "key-rotation report");
        !sized) {
      return sized;
    }
    tessoradb_runtime_key_rotation_report_init_v1(report_out);
    if (options == nullptr) return std::unexpected(contract("key-rotation options are null"));
    auto plan = interface::parse_key_rotation_options(*options);
    if (!plan) return std::unexpected(std::move(plan.error()));

    // Zero is the value the open exports leave behind on failure, so it gets its own message for
    // each side instead of a failed lookup.
    if (source_exchange == 0) {
      return std::unexpected(contract("source exchange handle must be nonzero"));
    }
    if (target_exchange == 0) {
      return std::unexpected(contract("target exchange handle must be nonzero"));
    }
    if (source_exchange == target_exchange) {
      return std::unexpected(
          contract("key rotation requires distinct source and target exchange handles"));
    }
    auto source = interface::lookup_exchange(source_exchange);
    if (!source) return std::unexpected(std::move(source.error()));
    auto target = interface::lookup_exchange(target_exchange);
    if (!target) return std::unexpected(std::move(target.error()));
    // Different handles are not enough, because one bucket can be opened twice under two handles.
    // Comparing identities catches that case.
    if ((*source)->identity() == (*target)->identity()) {
      return std::unexpected(
          contract("key rotation requires distinct source and target bucket namespaces"));
    }

    // Ascending handle order, so two rotations over one pair in opposite
    // directions cannot deadlock.
    constexpr std::string_view kSourcePoisoned = "source exchange lifecycle lock is poisoned";
    constexpr std::string_view kTargetPoisoned = "target exchange lifecycle lock is poisoned";
    // With source 7 and target 4 this is false, so the target is locked first and the source
    // second. The reverse call, source 4 and target 7, also locks 4 before 7. The handles are
    // known to differ, so there is no tie.
    const bool source_first = source_exchange < target_exchange;
    auto first = source_first ? (*source)->lock_lifecycle(kSourcePoisoned)
                              : (*target)->lock_lifecycle(kTargetPoisoned);
    if (!first) return std::unexpected(std::move(first.error()));
    auto second = source_first ? (*target)->lock_lifecycle(kTargetPoisoned)
                               : (*source)->lock_lifecycle(kSourcePoisoned);
    if (!second) return std::unexpected(std::move(second.error()));
    // Maps the guards from lock order back to their roles. In the example of source 7 and target
    // 4, the source's guard is the second one taken.
    const auto& source_guard = source_first ? *first : *second;
    const auto& target_guard = source_first ? *second : *first;
    // An exchange may have been closed between its lookup and its lock, so openness is tested only
    // now, with the guard as proof that the lock is held.
    if (!(*source)->context(source_guard)) {
      return std::unexpected(contract("source exchange handle is closed"));
    }
    if (!(*target)->context(target_guard)) {
      return std::unexpected(contract("target exchange handle is closed"));
    }

    // Both guards are locals of this lambda, so the locks stay held through the whole rotation and
    // the writing of the report. They are released on return, before the looked-up exchanges,
    // which were declared earlier, are destroyed.
    auto report =
        interface::rotate_key_between_exchanges(*plan, (*source)->bucket(), (*target)->bucket());
    if (!report) return std::unexpected(std::move(report.error()));
    *report_out = interface::abi_key_rotation_report(*report);
    return {};
  });
}
