// What every built-in local store does around applying a group: encode and
// fingerprint it, recognise a group already applied by its receipt (so that
// a repeated commit changes nothing), and count the outcome. How a group is
// applied is each store's own.
#pragma once

#include <map>
#include <optional>
#include <span>

#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/storage/local_codec.hpp"
#include "runtime/storage/local_storage.hpp"

namespace tessoradb::runtime::group_receipts {

// The fingerprint of every applied group, by group id.
using Receipts = std::map<GroupId, Digest>;

// Encodes the group (a codec refusal is contract_violation with the codec's
// text) and counts the commit call; `buffer` as for `encode_group_parts`.
Result<local_codec::GroupPayload> encode(const GroupId& group,
                                         std::span<const LocalOperation> operations,
                                         LocalCounterSnapshot& counters, Bytes buffer = {});

// The answer to a group whose id already has a receipt: false (counted as a
// duplicate) when it has the same content, identity_collision otherwise.
Result<bool> repeated(const GroupId& group, bool same_content, LocalCounterSnapshot& counters);

// Encodes the group and looks its id up among the receipts: no value when
// the same content was already applied (counted as a duplicate),
// identity_collision when other content was, else the new group's payload.
Result<std::optional<local_codec::GroupPayload>> check_new(
    const GroupId& group, std::span<const LocalOperation> operations, const Receipts& receipts,
    LocalCounterSnapshot& counters);

// A group's fingerprint: the SHA-256 of its GRP1 payload.
Digest fingerprint(const local_codec::GroupPayload& payload);

// Counts a group the store has just applied.
void count_applied(std::span<const LocalOperation> operations,
                   LocalCounterSnapshot& counters) noexcept;

}  // namespace tessoradb::runtime::group_receipts
