// The durable description of a rebase in progress (`RebaseState`) and its
// record "branch/rebase/state.json".
//
// A rebase attempt is named by a digest of everything that fixes it (its
// kind, the sync job it answers, the local and remote bases, the remote pages
// and recipes it moves across, and a fresh nonce). That name labels the
// staging inbox and the group commits of the replay, so a state whose name
// no longer matches its contents is refused wherever it is met: a reloaded
// state can never silently point at another attempt's inbox. The phase is
// not part of the name, so a state keeps it from staged to replaying.
//
// Pure: no I/O, no threads, no state of its own. Failures are wire errors
// (`InvalidRecord` unless the canonical reader refused the bytes).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "runtime/domain/canonical_json.hpp"
#include "runtime/domain/domain.hpp"
#include "runtime/domain/wire/wire_error.hpp"

namespace tessoradb::runtime {

// Why the branch rebases. The ordinals are fixed.
enum class RebaseKind : std::uint8_t {
  // A publication lost the head swap; the rebase answers one prepared sync.
  Conflict = 0,
  // The branch follows the remote head without a sync job.
  Resync = 1,
};

// The ordinals are fixed.
enum class RebasePhase : std::uint8_t {
  // The remote winner's pieces are being, or have been, staged locally.
  Staged = 0,
  // The branch has installed the remote base and replays its queued local
  // transactions over it.
  Replaying = 1,
};

// One transaction of the remote history, named by the digest of its recipe
// (`rebase::recipe_digest`).
struct RemoteRecipeDigest {
  TransactionId transaction_id;
  Digest recipe_digest;

  bool operator==(const RemoteRecipeDigest&) const = default;
};

// A rebase attempt. Holding one does not prove it valid: stored states are
// checked with `rebase::validate_rebase_state` (the codec does it on both
// ways), and `make_rebase_state` and `with_rebase_phase` only return valid
// ones.
struct RebaseState {
  // Digest of the identity object of the other fields but `phase`.
  Digest identifier;
  RebaseKind kind = RebaseKind::Conflict;
  // The prepared sync job being rebased; present exactly for a conflict.
  std::optional<Digest> sync_identifier;
  // The local base before the rebase; none for a branch without one.
  std::optional<Digest> previous_base;
  // The remote revision that becomes the new base.
  Digest remote_revision;
  // Epoch of the remote head observed; at most 2^63 - 1.
  std::uint64_t remote_epoch = 0;
  // The remote revision's pieces, index i naming page i; may repeat.
  std::vector<Digest> remote_piece_digests;
  // The remote transactions the rebase moves across; ids unique.
  std::vector<RemoteRecipeDigest> remote_recipes;
  // Fresh per attempt, so two attempts at one target have distinct names.
  TransactionId attempt_nonce;
  RebasePhase phase = RebasePhase::Staged;

  bool operator==(const RebaseState&) const = default;
};

namespace rebase {

// "conflict" or "resync".
std::string_view rebase_kind_text(RebaseKind kind) noexcept;
// Refuses any other text.
WireResult<RebaseKind> parse_rebase_kind(std::string_view text);

// "staged" or "replaying".
std::string_view rebase_phase_text(RebasePhase phase) noexcept;
// Refuses any other text.
WireResult<RebasePhase> parse_rebase_phase(std::string_view text);

// The root of a piece list as a revision names it: the pieces cut into
// chunks of at most 256, the root digesting the chunk digests. No pieces
// give the digest of "[]".
Digest pieces_manifest_root(std::span<const Digest> piece_digests);

// The identity object: the nine members "attempt_nonce", "kind",
// "manifest_root", "previous_base", "remote_epoch", "remote_piece_digests",
// "remote_recipes" (objects {"recipe_digest", "transaction_id"}),
// "remote_revision" and "sync_identifier" (absent optionals are null).
// Refusals, in this order: a resync naming a sync job, a conflict rebase
// without one, repeated remote transaction ids, a remote epoch above the
// signed 64-bit wire range.
WireResult<WireValue> identity_value(RebaseKind kind, const std::optional<Digest>& sync_identifier,
                                     const std::optional<Digest>& previous_base,
                                     const Digest& remote_revision, std::uint64_t remote_epoch,
                                     std::span<const Digest> remote_piece_digests,
                                     std::span<const RemoteRecipeDigest> remote_recipes,
                                     const TransactionId& attempt_nonce);

// A new attempt in phase staged, named by the digest of its identity
// object's canonical bytes. The nonce comes from the caller's random
// transaction-id source. Refusals: those of `identity_value`.
WireResult<RebaseState> make_rebase_state(RebaseKind kind, std::optional<Digest> sync_identifier,
                                          std::optional<Digest> previous_base,
                                          Digest remote_revision, std::uint64_t remote_epoch,
                                          std::vector<Digest> remote_piece_digests,
                                          std::vector<RemoteRecipeDigest> remote_recipes,
                                          TransactionId attempt_nonce);

// Rebuilds the identity from the fields and checks the name. Refusals: those
// of `identity_value`, then an identifier the fields do not give.
WireResult<void> validate_rebase_state(const RebaseState& state);

// A validated copy with the phase replaced; the name stays.
WireResult<RebaseState> with_rebase_phase(const RebaseState& state, RebasePhase phase);

// The record: the identity object plus "format" 3, "identifier" and
// "phase", twelve members in canonical JSON. Refusals: those of
// `validate_rebase_state`.
WireResult<std::vector<std::uint8_t>> encode_rebase_state(const RebaseState& state);

// Reads a record written by `encode_rebase_state`. Refusals, first found
// wins: the canonical reader's; not an object of exactly its members; an
// unsupported format; the field readers' refusals, member by member (the
// remote pieces and recipes, with `decode_remote_recipe`'s, the identifier,
// the kind, the sync identifier, the previous base, the remote revision and
// epoch, the attempt nonce, the phase), each field also refused when its
// text is not a valid value; those of `validate_rebase_state`; then the
// manifest root, refused when it is not the root of the pieces.
WireResult<RebaseState> decode_rebase_state(std::span<const std::uint8_t> bytes);

// One element of "remote_recipes". Refusals: not an object of exactly its
// two members, a transaction id that is not a string or not a valid id, and
// the digest reader's refusals.
WireResult<RemoteRecipeDigest> decode_remote_recipe(const WireValue& value);

}  // namespace rebase
}  // namespace tessoradb::runtime
