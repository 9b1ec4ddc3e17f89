// The frozen prefix: the first commits of the outbox, frozen together with
// the base revision they rest on and the piece list of the image they
// produce, for exactly one publication. Its identifier names the sync job
// built from it, and the marker record stored at "branch/sync/frozen.json"
// lets the branch rebuild the same prefix from the outbox after a restart
// and prove that it is the same one.
//
// The identifier is the digest of the canonical payload
//   {"base_revision":<digest or null>,"commit_count":n,"format":1,
//    "manifest_root":<root of the piece list's chunk manifest>,
//    "transaction_ids":[...]}
// so it covers the base, the number and order of the commits' identifiers
// and the exact resulting image, but not recipes or sequences. The marker
// record is the payload plus "identifier".
//
// Every refusal is `WireError::InvalidRecord` (the canonical JSON reader's
// own errors pass through); the branch makes it internal_failure while
// freezing and integrity_error while loading. Pure: safe on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "runtime/domain/canonical_json.hpp"
#include "runtime/domain/domain.hpp"
#include "runtime/domain/local_commit.hpp"
#include "runtime/domain/wire/wire_error.hpp"
#include "runtime/domain/wire_records/manifest.hpp"
#include "runtime/sync/prepared_sync.hpp"

namespace tessoradb::runtime {

// What the marker record holds.
struct FrozenPrefixMarker {
  // Commit order; as many as `commit_count`.
  std::vector<TransactionId> transaction_ids;
  Digest identifier;
  Digest manifest_root;
  std::optional<Digest> base_revision;
  std::uint64_t commit_count = 0;

  bool operator==(const FrozenPrefixMarker&) const = default;
};

namespace commit {

// Freezes a snapshot: cuts its pieces into the manifest, builds the payload
// and takes its digest. Refuses as `frozen_payload` does.
WireResult<SharedFrozenPrefix> freeze_prefix(PrefixSnapshot snapshot);

// The payload the identifier is the digest of. Refusals: an empty prefix;
// the constructor's message of the first commit that fails validation.
WireResult<WireValue> frozen_payload(const PrefixSnapshot& snapshot, const Manifest& manifest);

// The marker of a frozen prefix, after checking that its identifier is the
// one its snapshot gives (refused otherwise); the payload's refusals.
WireResult<FrozenPrefixMarker> frozen_prefix_marker(const FrozenPrefix& prefix);

// The marker record's bytes. The marker's refusals; a commit count above
// the signed 64-bit wire range.
WireResult<std::vector<std::uint8_t>> encode_frozen_prefix(const FrozenPrefix& prefix);

// A new frozen prefix and its marker record's bytes: `freeze_prefix` and
// then `encode_frozen_prefix` of what it returns, with the same refusals and
// bytes, but the payload checked and hashed once (a prefix may hold many
// thousands of commits).
struct FrozenWithMarker {
  SharedFrozenPrefix prefix;
  std::vector<std::uint8_t> marker;
};
WireResult<FrozenWithMarker> freeze_with_marker(PrefixSnapshot snapshot);

// A WireError names the first member, in reading order, that is missing,
// mistyped or invalid.
// Repeated identifiers are left for the restore to judge.
WireResult<FrozenPrefixMarker> decode_frozen_prefix_marker(std::span<const std::uint8_t> bytes);

// Rebuilds the frozen prefix from the snapshot of the outbox's first
// `marker.commit_count` commits and accepts it only when its marker equals
// the stored one in every field (refused otherwise); the refusals of
// `freeze_prefix` and `frozen_prefix_marker`.
WireResult<SharedFrozenPrefix> restore_frozen_prefix(const FrozenPrefixMarker& marker,
                                                     PrefixSnapshot snapshot);

}  // namespace commit
}  // namespace tessoradb::runtime
