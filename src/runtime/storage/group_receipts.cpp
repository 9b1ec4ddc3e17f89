/*
 * Does the bookkeeping around applying a group: `check_new` encodes it, then compares fingerprints
 * if its id already has a receipt. The receipts are only read here, and `count_applied` is a
 * separate step for after the group is applied.
 */
#include "runtime/storage/group_receipts.hpp"

#include <string>
#include <utility>

#include "runtime/domain/wire/hashing.hpp"

namespace tessoradb::runtime::group_receipts {

Result<local_codec::GroupPayload> encode(const GroupId& group,
                                         std::span<const LocalOperation> operations,
                                         LocalCounterSnapshot& counters, Bytes buffer) {
  auto payload = local_codec::encode_group_parts(group.text(), operations, std::move(buffer));
  if (!payload) return fail(ErrorKind::ContractViolation, std::string(payload.error().message()));
  // Counted only once encoding succeeded, so a refused group leaves the counters unchanged.
  ++counters.commit_calls;
  return std::move(*payload);
}

Result<bool> repeated(const GroupId& group, bool same_content, LocalCounterSnapshot& counters) {
  if (!same_content) return fail(TessoraDbRuntimeError::identity_collision(group.str()));
  ++counters.duplicate_groups;
  return false;
}

Result<std::optional<local_codec::GroupPayload>> check_new(
    const GroupId& group, std::span<const LocalOperation> operations, const Receipts& receipts,
    LocalCounterSnapshot& counters) {
  // Encoding comes before the lookup because the fingerprint is taken over the payload. A repeat
  // therefore adds one to both `commit_calls` and `duplicate_groups`; a collision adds only to
  // `commit_calls`.
  auto payload = encode(group, operations, counters);
  if (!payload) return std::unexpected(std::move(payload.error()));
  if (auto receipt = receipts.find(group); receipt != receipts.end()) {
    auto answer = repeated(group, receipt->second == fingerprint(*payload), counters);
    if (!answer) return std::unexpected(std::move(answer.error()));
    // Success without a payload: the caller has nothing to apply.
    return std::nullopt;
  }
  return std::optional<local_codec::GroupPayload>(std::move(*payload));
}

Digest fingerprint(const local_codec::GroupPayload& payload) {
  wire::StreamingSha256 sha;
  // Hashing run by run avoids joining the payload, and the digest doesn't depend on where runs
  // split.
  payload.for_each_run([&sha](std::span<const std::uint8_t> run) {
    sha.update(run);
    return true;
  });
  return Digest::from_bytes(sha.finish());
}

void count_applied(std::span<const LocalOperation> operations,
                   LocalCounterSnapshot& counters) noexcept {
  ++counters.applied_groups;
  counters.applied_operations += operations.size();
  counters.committed_value_bytes += local_codec::operation_value_bytes(operations);
}

}  // namespace tessoradb::runtime::group_receipts
