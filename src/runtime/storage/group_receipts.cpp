#include "runtime/storage/group_receipts.hpp"

#include <string>

#include "runtime/storage/local_codec.hpp"

namespace tessoradb::runtime::group_receipts {

Result<std::optional<NewGroup>> check_new(const GroupId& group,
                                          std::span<const LocalOperation> operations,
                                          const Receipts& receipts,
                                          LocalCounterSnapshot& counters) {
  auto payload = local_codec::encode_group(group.text(), operations);
  if (!payload) return fail(ErrorKind::ContractViolation, std::string(payload.error().message()));
  Digest fingerprint = Digest::of(*payload);
  ++counters.commit_calls;

  if (auto receipt = receipts.find(group); receipt != receipts.end()) {
    if (receipt->second == fingerprint) {
      ++counters.duplicate_groups;
      return std::nullopt;
    }
    return fail(TessoraDbRuntimeError::identity_collision(group.str()));
  }
  return NewGroup{std::move(*payload), std::move(fingerprint)};
}

void count_applied(std::span<const LocalOperation> operations,
                   LocalCounterSnapshot& counters) noexcept {
  ++counters.applied_groups;
  counters.applied_operations += operations.size();
  counters.committed_value_bytes += local_codec::operation_value_bytes(operations);
}

}  // namespace tessoradb::runtime::group_receipts
