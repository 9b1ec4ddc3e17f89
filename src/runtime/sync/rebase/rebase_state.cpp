/*
 * Names a rebase attempt by hashing its fixed inputs, and converts it to and from a canonical JSON
 * record. One internal builder assembles the hashed members, and creating, validating, encoding
 * and decoding a state go through it, so they agree on what the name covers. A new state takes the
 * digest as its identifier; the other paths recompute the digest and compare it with the
 * identifier the state carries. The phase is written to the record but stays out of the hash.
 * Decoding first reads the fields one by one, then checks how they fit together, and returns a
 * state once both have passed.
 */
#include "runtime/sync/rebase/rebase_state.hpp"

#include <string>
#include <unordered_set>
#include <utility>

#include "runtime/domain/wire_records/field_readers.hpp"
#include "runtime/domain/wire_records/manifest.hpp"

namespace tessoradb::runtime::rebase {
namespace {

using wire_records::invalid;
using wire_records::member;

// Written beside the identity members, not among them, so the number has no influence on an
// identifier. Raising it makes `decode_rebase_state` refuse records already stored with 3.
constexpr std::int64_t kStateFormat = 3;

// The identity object's members, in any order (`WireObject::from_members`
// sorts them), and the manifest root among them.
struct Identity {
  std::vector<WireMember> members;
  // Also present in `members` as a wire value. This typed copy lets the decoder compare it with
  // the stored root after the members have been consumed by hashing.
  Digest manifest_root;
};

// The one place that decides what an attempt's name covers. Adding, renaming or re-encoding a
// member here changes the digest for the same inputs, so states stored earlier would fail
// `check_identifier`. It refuses inconsistent inputs before anything is hashed, which is how its
// callers get these checks without repeating them.
WireResult<Identity> identity_of(RebaseKind kind, const std::optional<Digest>& sync_identifier,
                                 const std::optional<Digest>& previous_base,
                                 const Digest& remote_revision, std::uint64_t remote_epoch,
                                 std::span<const Digest> remote_piece_digests,
                                 std::span<const RemoteRecipeDigest> remote_recipes,
                                 const TransactionId& attempt_nonce) {
  // Together with the next check this ties the two fields: a sync identifier is present exactly
  // when the kind is a conflict. The decoder depends on it too, since it reads both fields
  // independently.
  if (kind == RebaseKind::Resync && sync_identifier) {
    return std::unexpected(invalid("resync state cannot name a sync job"));
  }
  if (kind == RebaseKind::Conflict && !sync_identifier) {
    return std::unexpected(invalid("conflict rebase requires a sync identifier"));
  }

  WireValue::Array recipes;
  recipes.reserve(remote_recipes.size());
  // Holds views rather than copies of the ids, so the elements of `remote_recipes` must stay in
  // place while the loop runs.
  std::unordered_set<std::string_view> seen;
  seen.reserve(remote_recipes.size());
  for (const RemoteRecipeDigest& recipe : remote_recipes) {
    // `insert` reports false for a text already in the set: with ids a, b, a the third element is
    // refused, even if its recipe digest differs from the first one's.
    if (!seen.insert(recipe.transaction_id.text()).second) {
      return std::unexpected(invalid("remote transaction IDs must be unique"));
    }
    // Recipes keep the caller's order. Sorting applies to the members of an object, not to array
    // elements, so the same recipes in another order name another attempt.
    recipes.push_back(WireValue::object({
        {"recipe_digest", wire_records::digest_value(recipe.recipe_digest)},
        {"transaction_id", WireValue::string(recipe.transaction_id.text())},
    }));
  }

  // Computed from the pieces instead of being accepted from the caller, so the root inside an
  // identity cannot disagree with the piece list beside it.
  const Digest root = pieces_manifest_root(remote_piece_digests);
  // The field is unsigned but wire integers are signed: 2^63 - 1 passes and 2^63 is refused here,
  // before a name can be made from it.
  auto epoch = wire_records::wire_integer(remote_epoch, "remote epoch");
  if (!epoch) return std::unexpected(std::move(epoch.error()));

  std::vector<WireMember> members;
  members.reserve(12);
  members.push_back({"attempt_nonce", WireValue::string(attempt_nonce.text())});
  members.push_back({"kind", WireValue::string(rebase_kind_text(kind))});
  members.push_back({"manifest_root", wire_records::digest_value(root)});
  members.push_back({"previous_base", wire_records::optional_digest_value(previous_base)});
  members.push_back({"remote_epoch", std::move(*epoch)});
  members.push_back(
      {"remote_piece_digests", wire_records::digest_list_value(remote_piece_digests)});
  members.push_back({"remote_recipes", WireValue::array(std::move(recipes))});
  members.push_back({"remote_revision", wire_records::digest_value(remote_revision)});
  members.push_back({"sync_identifier", wire_records::optional_digest_value(sync_identifier)});
  return Identity{std::move(members), root};
}

// Leaves out `identifier` and `phase`: the first is what the result is checked against, the second
// may change during an attempt.
WireResult<Identity> identity_of(const RebaseState& state) {
  return identity_of(state.kind, state.sync_identifier, state.previous_base, state.remote_revision,
                     state.remote_epoch, state.remote_piece_digests, state.remote_recipes,
                     state.attempt_nonce);
}

// Hashes canonical bytes, so the order in which members were pushed has no effect on the name.
Digest identifier_of(std::vector<WireMember> members) {
  return Digest::of(canonical_json(WireValue(WireObject::from_members(std::move(members)))));
}

// Whether the identity members (consumed) reproduce the state's name.
WireResult<void> check_identifier(const RebaseState& state, std::vector<WireMember> members) {
  // For example, a state whose `remote_epoch` went from 7 to 8 while its identifier stayed hashes
  // to another digest and is refused. One that differs just in phase still passes.
  if (identifier_of(std::move(members)) != state.identifier) {
    return std::unexpected(invalid("rebase identifier disagrees with its immutable inputs"));
  }
  return {};
}

}  // namespace

// The text is part of the hashed identity and of the record, so it must remain what
// `parse_rebase_kind` accepts; changing a spelling would rename attempts.
std::string_view rebase_kind_text(RebaseKind kind) noexcept {
  return kind == RebaseKind::Resync ? "resync" : "conflict";
}

// The match is exact, including case: "Conflict" is refused.
WireResult<RebaseKind> parse_rebase_kind(std::string_view text) {
  if (text == "conflict") return RebaseKind::Conflict;
  if (text == "resync") return RebaseKind::Resync;
  return std::unexpected(invalid("rebase kind is invalid"));
}

// Goes into the record but not into the hash. It must stay the inverse of `parse_rebase_phase` for
// a stored state to load again.
std::string_view rebase_phase_text(RebasePhase phase) noexcept {
  return phase == RebasePhase::Replaying ? "replaying" : "staged";
}

WireResult<RebasePhase> parse_rebase_phase(std::string_view text) {
  if (text == "staged") return RebasePhase::Staged;
  if (text == "replaying") return RebasePhase::Replaying;
  return std::unexpected(invalid("rebase phase is invalid"));
}

// With chunks of 256, 600 pieces become chunks of 256, 256 and 88, and the root digests those
// three chunk digests. Piece order counts, because the index of a piece is its page number.
Digest pieces_manifest_root(std::span<const Digest> piece_digests) {
  return wire_records::manifest_root(wire_records::build_manifest(piece_digests).chunk_digests);
}

// Returns the very object whose canonical bytes `identifier_of` hashes. The separate root is
// dropped, as the members already contain it.
WireResult<WireValue> identity_value(RebaseKind kind, const std::optional<Digest>& sync_identifier,
                                     const std::optional<Digest>& previous_base,
                                     const Digest& remote_revision, std::uint64_t remote_epoch,
                                     std::span<const Digest> remote_piece_digests,
                                     std::span<const RemoteRecipeDigest> remote_recipes,
                                     const TransactionId& attempt_nonce) {
  auto identity = identity_of(kind, sync_identifier, previous_base, remote_revision, remote_epoch,
                              remote_piece_digests, remote_recipes, attempt_nonce);
  if (!identity) return std::unexpected(std::move(identity.error()));
  return WireValue(WireObject::from_members(std::move(identity->members)));
}

WireResult<RebaseState> make_rebase_state(RebaseKind kind, std::optional<Digest> sync_identifier,
                                          std::optional<Digest> previous_base,
                                          Digest remote_revision, std::uint64_t remote_epoch,
                                          std::vector<Digest> remote_piece_digests,
                                          std::vector<RemoteRecipeDigest> remote_recipes,
                                          TransactionId attempt_nonce) {
  // Must come before the moves below: `identity_of` borrows the parameters through references and
  // spans, and moving them into the state first would hash emptied values.
  auto identity = identity_of(kind, sync_identifier, previous_base, remote_revision, remote_epoch,
                              remote_piece_digests, remote_recipes, attempt_nonce);
  if (!identity) return std::unexpected(std::move(identity.error()));
  return RebaseState{
      .identifier = identifier_of(std::move(identity->members)),
      .kind = kind,
      .sync_identifier = std::move(sync_identifier),
      .previous_base = std::move(previous_base),
      .remote_revision = std::move(remote_revision),
      .remote_epoch = remote_epoch,
      .remote_piece_digests = std::move(remote_piece_digests),
      .remote_recipes = std::move(remote_recipes),
      .attempt_nonce = std::move(attempt_nonce),
      .phase = RebasePhase::Staged,
  };
}

// Success says nothing about the phase, which lies outside the identity.
WireResult<void> validate_rebase_state(const RebaseState& state) {
  auto identity = identity_of(state);
  if (!identity) return std::unexpected(std::move(identity.error()));
  return check_identifier(state, std::move(identity->members));
}

// Validates the copy after the change, which works because the phase is not hashed. An error
// therefore means that the given state was already inconsistent, not that the phase was
// unsuitable; the order of phases is left to the caller.
WireResult<RebaseState> with_rebase_phase(const RebaseState& state, RebasePhase phase) {
  RebaseState copy = state;
  copy.phase = phase;
  auto valid = validate_rebase_state(copy);
  if (!valid) return std::unexpected(std::move(valid.error()));
  return copy;
}

WireResult<std::vector<std::uint8_t>> encode_rebase_state(const RebaseState& state) {
  auto identity = identity_of(state);
  if (!identity) return std::unexpected(std::move(identity.error()));
  // A copy, because `check_identifier` consumes the original members and the record still needs
  // them.
  std::vector<WireMember> record = identity->members;
  auto checked = check_identifier(state, std::move(identity->members));
  if (!checked) return std::unexpected(std::move(checked.error()));
  // These three join after the check, as they are not part of the hashed identity. Nine identity
  // members and these make twelve, which must match the list in `decode_rebase_state`: it refuses
  // a record with a member missing or added.
  record.push_back({"format", WireValue::integer(kStateFormat)});
  record.push_back({"identifier", wire_records::digest_value(state.identifier)});
  record.push_back({"phase", WireValue::string(rebase_phase_text(state.phase))});
  return canonical_json(WireValue(WireObject::from_members(std::move(record))));
}

WireResult<RemoteRecipeDigest> decode_remote_recipe(const WireValue& value) {
  auto object = wire_records::exact_object(value, {"recipe_digest", "transaction_id"},
                                           "remote recipe digest");
  if (!object) return std::unexpected(std::move(object.error()));
  // `exact_object` has already refused an object without both keys, so the results of `find` can
  // be dereferenced here and below.
  auto id_text = wire_records::string(*(*object)->find("transaction_id"), "remote transaction ID");
  if (!id_text) return std::unexpected(std::move(id_text.error()));
  auto transaction_id = TransactionId::parse(*id_text);
  if (!transaction_id) return std::unexpected(invalid("remote transaction ID is invalid"));
  auto digest = wire_records::digest(*(*object)->find("recipe_digest"), "remote recipe digest");
  if (!digest) return std::unexpected(std::move(digest.error()));
  return RemoteRecipeDigest{std::move(*transaction_id), std::move(*digest)};
}

WireResult<RebaseState> decode_rebase_state(std::span<const std::uint8_t> bytes) {
  auto value = wire_records::parse(bytes);
  if (!value) return std::unexpected(std::move(value.error()));
  // Settles the set of members once, so the `member` lookups below can take each name as present.
  auto shape =
      wire_records::exact_object(*value,
                                 {"attempt_nonce", "format", "identifier", "kind", "manifest_root",
                                  "phase", "previous_base", "remote_epoch", "remote_piece_digests",
                                  "remote_recipes", "remote_revision", "sync_identifier"},
                                 "rebase state");
  if (!shape) return std::unexpected(std::move(shape.error()));
  const WireObject& object = **shape;

  // Checked before the other fields are interpreted, but after the member names: a record of
  // another format with different members is refused for its shape, not its format.
  if (member(object, "format").as_integer() != kStateFormat) {
    return std::unexpected(invalid("rebase state format is unsupported"));
  }

  auto piece_array =
      wire_records::array(member(object, "remote_piece_digests"), "remote piece digests");
  if (!piece_array) return std::unexpected(std::move(piece_array.error()));
  auto pieces = wire_records::digest_list(**piece_array, "remote piece digest");
  if (!pieces) return std::unexpected(std::move(pieces.error()));

  auto recipe_array = wire_records::array(member(object, "remote_recipes"), "remote recipes");
  if (!recipe_array) return std::unexpected(std::move(recipe_array.error()));
  // The reader's element label goes unused because `decode_remote_recipe` supplies its own.
  // Repeated transaction ids pass this step and are refused by `identity_of` further down.
  auto recipes = wire_records::read_elements(
      **recipe_array, "remote recipes",
      [](const WireValue& element, std::string_view) { return decode_remote_recipe(element); });
  if (!recipes) return std::unexpected(std::move(recipes.error()));

  auto identifier = wire_records::digest(member(object, "identifier"), "rebase identifier");
  if (!identifier) return std::unexpected(std::move(identifier.error()));

  auto kind_text = wire_records::string(member(object, "kind"), "rebase kind");
  if (!kind_text) return std::unexpected(std::move(kind_text.error()));
  auto kind = parse_rebase_kind(*kind_text);
  if (!kind) return std::unexpected(std::move(kind.error()));

  // Two layers: the result of reading, and inside it an optional that is empty for a stored null.
  // Whether its presence suits the kind is decided later by `identity_of`.
  auto sync_identifier =
      wire_records::optional_digest(member(object, "sync_identifier"), "sync identifier");
  if (!sync_identifier) return std::unexpected(std::move(sync_identifier.error()));
  auto previous_base =
      wire_records::optional_digest(member(object, "previous_base"), "previous base");
  if (!previous_base) return std::unexpected(std::move(previous_base.error()));
  auto remote_revision = wire_records::digest(member(object, "remote_revision"), "remote revision");
  if (!remote_revision) return std::unexpected(std::move(remote_revision.error()));
  auto remote_epoch = wire_records::nonnegative(member(object, "remote_epoch"), "remote epoch");
  if (!remote_epoch) return std::unexpected(std::move(remote_epoch.error()));

  auto nonce_text = wire_records::string(member(object, "attempt_nonce"), "attempt nonce");
  if (!nonce_text) return std::unexpected(std::move(nonce_text.error()));
  // The nonce shares the textual form of a transaction id, hence the same parser; its failure is
  // replaced by a wire error that names the nonce.
  auto attempt_nonce = TransactionId::parse(*nonce_text);
  if (!attempt_nonce) return std::unexpected(invalid("attempt nonce is invalid"));

  auto phase_text = wire_records::string(member(object, "phase"), "rebase phase");
  if (!phase_text) return std::unexpected(std::move(phase_text.error()));
  auto phase = parse_rebase_phase(*phase_text);
  if (!phase) return std::unexpected(std::move(phase.error()));

  // Still unproven at this point: the identifier is the stored one, and the checks below must pass
  // before the state is returned.
  RebaseState state{
      .identifier = std::move(*identifier),
      .kind = *kind,
      .sync_identifier = std::move(*sync_identifier),
      .previous_base = std::move(*previous_base),
      .remote_revision = std::move(*remote_revision),
      .remote_epoch = *remote_epoch,
      .remote_piece_digests = std::move(*pieces),
      .remote_recipes = std::move(*recipes),
      .attempt_nonce = std::move(*attempt_nonce),
      .phase = *phase,
  };
  // The checks of `validate_rebase_state`, keeping the computed root.
  auto identity = identity_of(state);
  if (!identity) return std::unexpected(std::move(identity.error()));
  const Digest computed_root = identity->manifest_root;
  auto checked = check_identifier(state, std::move(identity->members));
  if (!checked) return std::unexpected(std::move(checked.error()));

  // Needs its own comparison because `identity_of` recomputes the root from the pieces and ignores
  // the stored one. A record altered just in "manifest_root" therefore passes the identifier check
  // and is caught here; altered pieces already fail at the identifier, even with a matching root.
  auto stored_root = wire_records::digest(member(object, "manifest_root"), "manifest root");
  if (!stored_root) return std::unexpected(std::move(stored_root.error()));
  if (*stored_root != computed_root) {
    return std::unexpected(invalid("rebase manifest root disagrees with its pieces"));
  }
  return state;
}

}  // namespace tessoradb::runtime::rebase
