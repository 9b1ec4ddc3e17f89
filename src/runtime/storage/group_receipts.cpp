#include "runtime/storage/group_receipts.hpp"

#include <string>
#include <utility>

#include "runtime/storage/streaming_sha256.hpp"

namespace tessoradb::runtime::group_receipts {

Result<std::optional<local_codec::GroupPayload>> check_new(
    const GroupId& group, std::span<const LocalOperation> operations, const Receipts& receipts,
    LocalCounterSnapshot& counters) {
  auto payload = local_codec::encode_group_parts(group.text(), operations);
  if (!payload) return fail(ErrorKind::ContractViolation, std::string(payload.error().message()));
  ++counters.commit_calls;

  if (auto receipt = receipts.find(group); receipt != receipts.end()) {
    if (receipt->second == fingerprint(*payload)) {
      ++counters.duplicate_groups;
      return std::nullopt;
    }
    return fail(TessoraDbRuntimeError::identity_collision(group.str()));
  }
  return std::optional<local_codec::GroupPayload>(std::move(*payload));
}

Digest fingerprint(const local_codec::GroupPayload& payload) {
  StreamingSha256 sha;
  for (const auto& part : payload.parts()) sha.update(part);
  return sha.finish();
}

void count_applied(std::span<const LocalOperation> operations,
                   LocalCounterSnapshot& counters) noexcept {
  ++counters.applied_groups;
  counters.applied_operations += operations.size();
  counters.committed_value_bytes += local_codec::operation_value_bytes(operations);
}

}  // namespace tessoradb::runtime::group_receipts
