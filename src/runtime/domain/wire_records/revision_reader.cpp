/*
 * Turns the bytes of a revision record into a `Revision`, and a revision's recipes into a list.
 * `decode_revision` parses everything and builds the revision through `Revision::create_listed`.
 * `decode_revision_header` scans the bytes without building a parsed tree, leaves the recipes as a
 * span into the shared record, and falls back to `decode_revision` whenever the scan or the
 * construction fails. `open_revision_recipes` comes last: it checks the key against the revision,
 * then reads, opens or copies the recipes. Checks on recipes that construction could not see,
 * their ids and the format, are made at that point.
 */
#include "runtime/domain/wire_records/revision_reader.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/domain/wire/base64.hpp"
#include "runtime/domain/wire/sealing.hpp"
#include "runtime/domain/wire_records/canonical_cursor.hpp"
#include "runtime/domain/wire_records/field_readers.hpp"
#include "runtime/domain/wire_records/recipes.hpp"

namespace tessoradb::runtime::wire_records {

// What the readers may do to a revision that its other users may not.
struct RevisionAccess {
  // Bypasses the choice made by `create`, so the caller must keep the class invariants itself:
  // only 2 or 3 may be passed, and never 2 over held plain recipes of which one is checked.
  static void set_format(Revision& revision, std::uint8_t format) noexcept {
    revision.format_ = format;
  }
  // `value` must lie inside the bytes of `record`: the payload keeps the shared pointer beside the
  // span, and that ownership is what keeps the span valid after the caller lets go of the record.
  static RecipePayload unread(bool sealed, std::shared_ptr<const std::vector<std::uint8_t>> record,
                              std::span<const std::uint8_t> value) {
    return RecipePayload(RecipePayload::Unread{sealed, std::move(record), value});
  }
};

namespace {

// Stops at the first element that is not a non-empty string. Repeated ids pass here and are
// refused when the builder reaches `create_listed`. An empty array gives an empty builder, which
// is accepted.
WireResult<TransactionIdList::Builder> read_transaction_ids(const WireValue& value) {
  auto elements = array(value, "transaction_ids");
  if (!elements) return std::unexpected(std::move(elements.error()));
  TransactionIdList::Builder ids;
  ids.reserve((*elements)->size());
  for (const WireValue& element : **elements) {
    auto text = nonempty_string(element, "transaction_id");
    if (!text) return std::unexpected(std::move(text.error()));
    ids.add(*text);
  }
  return ids;
}

// Checks each element by itself; that the indexes strictly increase is left to `create_listed`, so
// [5, 5] gets through here and is refused there.
WireResult<std::vector<std::uint64_t>> read_hot_pieces(const WireValue& value) {
  auto elements = array(value, "hot_pieces");
  if (!elements) return std::unexpected(std::move(elements.error()));
  return read_elements(**elements, "hot piece", nonnegative);
}

// Call only after `exact_object` has confirmed the members, as the one chosen by `sealed` is
// looked up without a test for its presence. Sealed bytes are decoded from Base64 but not opened:
// no key is at hand, so their ids stay uncompared until `open_sealed_recipes`.
WireResult<RecipePayload> read_payload(const WireObject& object, bool sealed) {
  if (sealed) {
    auto text = string(member(object, kSealedMember), "recipes_sealed");
    if (!text) return std::unexpected(std::move(text.error()));
    auto bytes = wire::decode_standard_base64(*text);
    if (!bytes) return std::unexpected(invalid("recipes_sealed is not canonical base64"));
    return RecipePayload::sealed(std::move(*bytes));
  }
  auto recipes = decode_recipe_array(member(object, kPlainMember));
  if (!recipes) return std::unexpected(std::move(recipes.error()));
  return RecipePayload::plain(std::move(*recipes));
}

bool any_checked(std::span<const Recipe> recipes) {
  return std::ranges::any_of(recipes, &Recipe::is_checked);
}

// Compares by position, not as sets: recipes a, b against ids b, a do not match. The size test
// comes first so that `ids[at]` stays in range; two empty lists match.
bool recipes_match_ids(std::span<const Recipe> recipes, const TransactionIdList& ids) {
  if (recipes.size() != ids.size()) return false;
  for (std::size_t at = 0; at < recipes.size(); ++at) {
    if (ids[at] != recipes[at].transaction_id()) return false;
  }
  return true;
}

// A record's members up to and around its recipes, read straight from the
// bytes (see `CanonicalCursor`): none wherever they are not exactly what
// the writer gives, the caller then reading the record whole.
struct HeaderFields {
  std::string client_id;
  std::optional<Digest> encryption_key_id;
  SqliteEngineProfile engine_profile{};
  std::int64_t format = 0;
  std::vector<std::uint64_t> hot_pieces;
  // A placeholder so that the struct can be built before the scan; `read` overwrites it or returns
  // no fields at all.
  Digest manifest_digest = Digest::of(std::string_view());
  std::optional<Digest> parent;
  bool sealed = false;
  // A view into the scanned bytes, not a copy, with its enclosing brackets or quotes included. It
  // is valid only as long as those bytes are.
  std::span<const std::uint8_t> recipes;
  Digest root = Digest::of(std::string_view());
  std::uint64_t seq = 0;
  TransactionIdList::Builder transaction_ids;
};

// Walks the record once from left to right, expecting each member name and separator as literal
// text in the writer's order. It reports no reason for a failure: an empty result means only that
// the slower reader must decide, so a record in another form is not refused here.
class HeaderScan {
 public:
  explicit HeaderScan(std::span<const std::uint8_t> bytes) : in_(bytes) {}

  std::optional<HeaderFields> read() {
    HeaderFields out;
    if (!in_.literal(R"({"client_id":)") || !text(out.client_id)) return std::nullopt;
    if (!in_.literal(R"(,"encryption_key_id":)") || !optional_digest(out.encryption_key_id)) {
      return std::nullopt;
    }
    std::string profile;
    if (!in_.literal(R"(,"engine_profile":)") || !text(profile)) return std::nullopt;
    auto parsed_profile = parse_engine_profile(profile);
    if (!parsed_profile) return std::nullopt;
    out.engine_profile = *parsed_profile;
    if (!in_.literal(R"(,"format":)")) return std::nullopt;
    // Any integer is taken; the caller compares it with the two supported formats.
    const auto format = in_.integer();
    if (!format) return std::nullopt;
    out.format = *format;
    if (!in_.literal(R"(,"hot_pieces":[)")) return std::nullopt;
    // The closing bracket is tried first to let an empty list through, which relies on a failed
    // `literal` leaving the cursor in place. For [3,7] the loop reads 3, matches the comma, reads
    // 7, finds no comma and then needs the bracket. A trailing comma fails at the next
    // `nonnegative`.
    if (!in_.literal("]")) {
      do {
        const auto index = in_.nonnegative();
        if (!index) return std::nullopt;
        out.hot_pieces.push_back(*index);
      } while (in_.literal(","));
      if (!in_.literal("]")) return std::nullopt;
    }
    if (!in_.literal(R"(,"manifest_digest":)") || !digest(out.manifest_digest)) {
      return std::nullopt;
    }
    if (!in_.literal(R"(,"parent":)") || !optional_digest(out.parent)) return std::nullopt;
    // The closing quote and colon are part of the literal, so "recipes" cannot match the beginning
    // of "recipes_sealed".
    if (in_.literal(R"(,"recipes":)")) {
      out.sealed = false;
    } else if (in_.literal(R"(,"recipes_sealed":)")) {
      out.sealed = true;
    } else {
      return std::nullopt;
    }
    const auto recipes = in_.skip_composite();
    // An array for plain recipes, a text for sealed ones.
    if (!recipes || (recipes->front() == '"') != out.sealed) return std::nullopt;
    out.recipes = *recipes;
    if (!in_.literal(R"(,"root":)") || !digest(out.root)) return std::nullopt;
    if (!in_.literal(R"(,"seq":)")) return std::nullopt;
    const auto seq = in_.nonnegative();
    if (!seq) return std::nullopt;
    out.seq = *seq;
    if (!in_.literal(R"(,"transaction_ids":[)")) return std::nullopt;
    if (!in_.literal("]")) {
      do {
        std::string_view id;
        // Empty ids end the scan here, as `nonempty_string` refuses them on the parsed path.
        if (!text_view(id) || id.empty()) return std::nullopt;
        out.transaction_ids.add(id);
      } while (in_.literal(","));
      if (!in_.literal("]")) return std::nullopt;
    }
    // Bytes after the closing brace also end the scan, so the whole record is accounted for before
    // any field is returned.
    if (!in_.literal("}") || !in_.at_end()) return std::nullopt;
    return out;
  }

 private:
  bool text(std::string& out) {
    std::string_view read;
    if (!text_view(read)) return false;
    // Copied, because the view may refer to `scratch_`, which the next string read clears.
    out.assign(read);
    return true;
  }
  // Valid until the next read.
  bool text_view(std::string_view& out) {
    scratch_.clear();
    const auto read = in_.string(scratch_);
    if (!read) return false;
    out = *read;
    return true;
  }
  bool digest(Digest& out) {
    std::string read;
    if (!text(read)) return false;
    auto parsed = Digest::parse(read);
    if (!parsed) return false;
    // Assigned only after the text has parsed as a digest; on failure `out` keeps what it had.
    out = std::move(*parsed);
    return true;
  }
  bool optional_digest(std::optional<Digest>& out) {
    // Leaves `out` untouched on null, which is right only because the fields start out empty; do
    // not pass an optional that already holds a digest.
    if (in_.null()) return true;
    Digest read = Digest::of(std::string_view());
    if (!digest(read)) return false;
    out = std::move(read);
    return true;
  }

  CanonicalCursor in_;
  std::string scratch_;
};

// The recipe array of a record, read straight from its bytes where they
// are exactly the writer's, else through the canonical reader, with its
// refusals.
WireResult<std::vector<Recipe>> read_recipe_array(std::span<const std::uint8_t> bytes) {
  // The quick pass never refuses anything. `read` turns false at the first departure from the
  // writer's form, the recipes gathered so far are dropped, and the same bytes go through `parse`
  // and `decode_recipe_array`, which either accept them or supply the refusal.
  CanonicalCursor in(bytes);
  std::vector<Recipe> recipes;
  bool read = in.literal("[");
  if (read && !in.literal("]")) {
    do {
      auto recipe = read_recipe(in);
      if (!recipe) {
        read = false;
        break;
      }
      recipes.push_back(std::move(*recipe));
    } while (in.literal(","));
    read = read && in.literal("]");
  }
  // Without the `at_end` test, bytes left over after the closing bracket would go unnoticed.
  if (read && in.at_end()) return recipes;
  auto parsed = parse(bytes);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return decode_recipe_array(*parsed);
}

// The sealed bytes of a record's "recipes_sealed" text.
WireResult<std::vector<std::uint8_t>> read_sealed_text(std::span<const std::uint8_t> bytes) {
  CanonicalCursor in(bytes);
  std::string scratch;
  std::optional<std::string> text;
  // Kept only if the string fills the whole span; otherwise `text` stays empty and the full parser
  // decides.
  if (auto read = in.string(scratch); read && in.at_end()) text.emplace(*read);
  if (!text) {
    auto parsed = parse(bytes);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    auto value = string(*parsed, "recipes_sealed");
    if (!value) return std::unexpected(std::move(value.error()));
    // Copied out of `parsed`, which is destroyed at the end of this block while the text is still
    // needed for decoding.
    text.emplace(*value);
  }
  auto decoded = wire::decode_standard_base64(*text);
  // Same wording as in `read_payload`, so a bad text is refused alike whether it is met while
  // decoding the record or only when opening it.
  if (!decoded) return std::unexpected(invalid("recipes_sealed is not canonical base64"));
  return std::move(*decoded);
}

// The recipes of a sealed list, opened and checked against the revision.
WireResult<std::vector<Recipe>> open_sealed_recipes(const Revision& revision, wire::KeyBytes key,
                                                    std::span<const std::uint8_t> sealed) {
  // The key must already have been matched to the revision by
  // `verify_revision_encryption_identity`. The ids can be compared only now, since nothing could
  // read them while the list was sealed.
  auto plaintext = wire::open_sealed(key, sealed);
  if (!plaintext) return std::unexpected(std::move(plaintext.error()));
  auto recipes = decode_recipes(*plaintext);
  if (!recipes) return recipes;
  if (!recipes_match_ids(*recipes, revision.transaction_ids())) {
    return std::unexpected(invalid("transaction IDs are not aligned with recipes"));
  }
  // `create` gives every sealed payload format 2 because it cannot look inside, so a sealed record
  // marked 2 that holds a checked recipe is found out only here.
  if (revision.format() == Revision::kLegacyFormat && any_checked(*recipes)) {
    return std::unexpected(invalid("checked recipes require revision format 3"));
  }
  return recipes;
}

}  // namespace

WireResult<Revision> decode_revision(std::span<const std::uint8_t> bytes) {
  auto parsed = parse(bytes);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const WireObject* candidate = parsed->as_object();
  if (candidate == nullptr) return std::unexpected(invalid("revision must be an object"));
  const bool plain = candidate->contains(kPlainMember);
  const bool sealed = candidate->contains(kSealedMember);
  // Equal flags mean both members or neither. This must be settled before `exact_object`, whose
  // list of expected names depends on which one is present.
  if (plain == sealed) {
    return std::unexpected(invalid("revision must carry exactly one recipe representation"));
  }
  auto shape =
      exact_object(*parsed,
                   {"client_id", "encryption_key_id", "engine_profile", "format", "hot_pieces",
                    "manifest_digest", "parent", sealed ? kSealedMember : kPlainMember, "root",
                    "seq", "transaction_ids"},
                   "revision");
  if (!shape) return std::unexpected(std::move(shape.error()));
  const WireObject& object = **shape;

  const auto format = member(object, "format").as_integer();
  // A value that is not an integer gives an empty result, which differs from both constants and is
  // refused here; later uses of `*format` rely on that.
  if (format != Revision::kLegacyFormat && format != Revision::kCheckedFormat) {
    return std::unexpected(invalid("unsupported revision format"));
  }
  auto profile_text = string(member(object, "engine_profile"), "engine profile");
  if (!profile_text) return std::unexpected(std::move(profile_text.error()));
  auto profile = parse_engine_profile(*profile_text);
  if (!profile) return std::unexpected(invalid("revision engine profile is invalid"));
  // Each member returns its refusal at once, so the order of these blocks decides which error a
  // record with several faults gets. The header documents that order; keep the two in step.
  auto transaction_ids = read_transaction_ids(member(object, "transaction_ids"));
  if (!transaction_ids) return std::unexpected(std::move(transaction_ids.error()));
  auto hot_pieces = read_hot_pieces(member(object, "hot_pieces"));
  if (!hot_pieces) return std::unexpected(std::move(hot_pieces.error()));
  auto key_id = optional_digest(member(object, "encryption_key_id"), "encryption key ID");
  if (!key_id) return std::unexpected(std::move(key_id.error()));
  auto payload = read_payload(object, sealed);
  if (!payload) return std::unexpected(std::move(payload.error()));
  auto parent = optional_digest(member(object, "parent"), "parent revision");
  if (!parent) return std::unexpected(std::move(parent.error()));
  auto manifest_digest = digest(member(object, "manifest_digest"), "manifest digest");
  if (!manifest_digest) return std::unexpected(std::move(manifest_digest.error()));
  auto root = digest(member(object, "root"), "revision root");
  if (!root) return std::unexpected(std::move(root.error()));
  auto client_id = nonempty_string(member(object, "client_id"), "client_id");
  if (!client_id) return std::unexpected(std::move(client_id.error()));
  auto seq = nonnegative(member(object, "seq"), "revision seq");
  if (!seq) return std::unexpected(std::move(seq.error()));

  auto revision = Revision::create_listed(std::move(*parent), std::move(*manifest_digest),
                                          std::move(*root), std::string(*client_id), *profile,
                                          std::move(*key_id), *seq, std::move(*transaction_ids),
                                          std::move(*payload), std::move(*hot_pieces));
  if (!revision) return revision;
  // `create_listed` works out a format from the recipes it can see. Record 2 with derived 3 is
  // refused; record 3 with derived 2, as for sealed recipes or plain ones with none checked, is
  // accepted.
  if (*format == Revision::kLegacyFormat && revision->format() == Revision::kCheckedFormat) {
    return std::unexpected(invalid("checked recipes require revision format 3"));
  }
  // Puts back the record's own number, since the derived one may be 2 where the record says 3, and
  // format takes part in equality.
  RevisionAccess::set_format(*revision, static_cast<std::uint8_t>(*format));
  return revision;
}

WireResult<Revision> decode_revision_header(std::shared_ptr<const std::vector<std::uint8_t>> record) {
  auto fields = HeaderScan(*record).read();
  // An unsupported format is also sent to the full reader, so that its refusal comes from one
  // place.
  if (!fields || (fields->format != Revision::kLegacyFormat &&
                  fields->format != Revision::kCheckedFormat)) {
    return decode_revision(*record);
  }
  // `record` is copied, not moved, because the fallback below still has to read it.
  auto payload = RevisionAccess::unread(fields->sealed, record, fields->recipes);
  auto revision = Revision::create_listed(
      std::move(fields->parent), std::move(fields->manifest_digest), std::move(fields->root),
      std::move(fields->client_id), fields->engine_profile, std::move(fields->encryption_key_id),
      fields->seq, std::move(fields->transaction_ids), std::move(payload),
      std::move(fields->hot_pieces));
  // Refused with the whole record's own refusal.
  if (!revision) return decode_revision(*record);
  // No comparison with the recipes is possible yet: a format 2 record with checked recipes passes
  // here and is refused by `open_revision_recipes`.
  RevisionAccess::set_format(*revision, static_cast<std::uint8_t>(fields->format));
  return revision;
}

WireResult<std::vector<Recipe>> open_revision_recipes(const Revision& revision,
                                                      std::optional<wire::KeyBytes> key) {
  // Must come first: it refuses a sealed revision without a key, which is what allows `*key` to be
  // dereferenced in the sealed branches below.
  if (auto verified = verify_revision_encryption_identity(revision, key); !verified) {
    return std::unexpected(std::move(verified.error()));
  }
  const RecipePayload& payload = revision.recipes();
  if (!payload.is_held()) {
    return std::unexpected(invalid("revision recipes are not held to be opened"));
  }
  // The sealed text is still Base64 inside the record here, unlike the held sealed payload at the
  // end, whose bytes were decoded by `read_payload`.
  if (payload.is_unread() && payload.is_sealed()) {
    auto sealed = read_sealed_text(payload.unread_bytes());
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    return open_sealed_recipes(revision, *key, *sealed);
  }
  if (payload.is_unread()) {
    // What reading the whole record checks of its recipes, in its order.
    auto recipes = read_recipe_array(payload.unread_bytes());
    if (!recipes) return recipes;
    if (!recipes_match_ids(*recipes, revision.transaction_ids())) {
      return std::unexpected(invalid("plaintext recipes and transaction IDs are not aligned"));
    }
    if (revision.format() == Revision::kLegacyFormat && any_checked(*recipes)) {
      return std::unexpected(invalid("checked recipes require revision format 3"));
    }
    return recipes;
  }
  // Held plain recipes need no further checks: their ids and format were settled when the revision
  // was built.
  if (!payload.is_sealed()) return payload.plain_recipes();
  return open_sealed_recipes(revision, *key, payload.sealed_bytes());
}

}  // namespace tessoradb::runtime::wire_records
