/*
 * Converts the head and floor cells to and from their stored bytes. The head passes through the
 * canonical JSON writer and reader, while the floor is bare digest text. `decode_head` settles the
 * member set first and then reads state, revision, epoch and proof in turn, so a head with several
 * faults reports the first in that order.
 */
#include "runtime/domain/wire_records/cells.hpp"

#include "runtime/domain/canonical_json.hpp"
#include "runtime/domain/utf8.hpp"
#include "runtime/domain/wire_records/field_readers.hpp"

namespace tessoradb::runtime {

std::string_view head_state_text(HeadState state) noexcept {
  switch (state) {
    case HeadState::Open: return "open";
    case HeadState::Cleaning: return "cleaning";
  }
  // An enum object can hold a value that matches no case; such a value is written as open.
  return "open";
}

namespace wire_records {

WireResult<std::vector<std::uint8_t>> encode_head(const Head& head) {
  // The epoch is converted before anything is built, because it is the one member whose value can
  // make encoding fail.
  auto epoch = wire_integer(head.epoch, "head epoch");
  if (!epoch) return std::unexpected(std::move(epoch.error()));
  std::vector<std::pair<std::string, WireValue>> members;
  members.reserve(4);
  members.emplace_back("epoch", std::move(*epoch));
  members.emplace_back("revision", digest_value(head.revision));
  members.emplace_back("state", WireValue::string(head_state_text(head.state)));
  // Never written as null: a head without a proof simply lacks the member.
  if (head.ancestry_proof) {
    members.emplace_back("ancestry_proof", digest_value(*head.ancestry_proof));
  }
  return canonical_json(WireValue::object(std::move(members)));
}

WireResult<Head> decode_head(std::span<const std::uint8_t> bytes) {
  auto value = parse(bytes);
  if (!value) return std::unexpected(std::move(value.error()));
  const WireObject* members = value->as_object();
  if (members == nullptr) return std::unexpected(invalid("head must be an object"));

  // Presence of the member picks the exact set to demand. A head without a proof is not refused
  // for lacking it, and any other extra member is still refused.
  const bool names_proof = members->contains("ancestry_proof");
  auto object = names_proof
                    ? exact_object(*value, {"ancestry_proof", "epoch", "revision", "state"}, "head")
                    : exact_object(*value, {"epoch", "revision", "state"}, "head");
  if (!object) return std::unexpected(std::move(object.error()));

  auto state_text = nonempty_string(*members->find("state"), "head state");
  if (!state_text) return std::unexpected(std::move(state_text.error()));
  HeadState state{};
  if (*state_text == "cleaning") {
    state = HeadState::Cleaning;
  } else if (*state_text == "open") {
    state = HeadState::Open;
  } else {
    // An unknown text is refused here and not read as open, unlike the fallback in
    // `head_state_text`.
    return std::unexpected(invalid("head state is invalid"));
  }

  auto revision = digest(*members->find("revision"), "head revision");
  if (!revision) return std::unexpected(std::move(revision.error()));
  auto epoch = nonnegative(*members->find("epoch"), "head epoch");
  if (!epoch) return std::unexpected(std::move(epoch.error()));

  std::optional<Digest> ancestry_proof;
  if (names_proof) {
    // `digest`, not `optional_digest`: a null proof is a malformed head, not
    // a head without one.
    auto proof = digest(*members->find("ancestry_proof"), "head ancestry proof");
    if (!proof) return std::unexpected(std::move(proof.error()));
    ancestry_proof = std::move(*proof);
  }
  return Head{std::move(*revision), *epoch, state, std::move(ancestry_proof)};
}

std::vector<std::uint8_t> encode_floor(const Digest& revision) {
  const std::string text = revision.text();
  return {text.begin(), text.end()};
}

WireResult<Digest> decode_floor(std::span<const std::uint8_t> bytes) {
  // Tested first so that broken UTF-8 gets its own message. Valid UTF-8 beyond ASCII passes this
  // test and is refused by the digest parser below.
  if (!is_valid_utf8(bytes)) return std::unexpected(invalid("floor is not ASCII"));
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // The whole cell is parsed with no trimming, so a trailing line end makes the floor invalid.
  auto parsed = Digest::parse(text);
  if (!parsed) return std::unexpected(invalid("floor is not a lowercase SHA-256 digest"));
  return std::move(*parsed);
}

}  // namespace wire_records
}  // namespace tessoradb::runtime
