#include "runtime/domain/wire_records/revision.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "runtime/domain/cache_hints.hpp"
#include "runtime/domain/canonical_json.hpp"
#include "runtime/domain/wire/base64.hpp"
#include "runtime/domain/wire/sealing.hpp"
#include "runtime/domain/wire_records/field_readers.hpp"
#include "runtime/domain/wire_records/recipes.hpp"

namespace tessoradb::runtime {
namespace {

constexpr auto kMaxWireInteger =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

bool any_checked(std::span<const Recipe> recipes) {
  return std::ranges::any_of(recipes, &Recipe::is_checked);
}

bool strictly_increasing_in_wire_range(const std::vector<std::uint64_t>& indexes) {
  for (std::size_t i = 0; i < indexes.size(); ++i) {
    if (indexes[i] > kMaxWireInteger) return false;
    if (i > 0 && indexes[i] <= indexes[i - 1]) return false;
  }
  return true;
}

bool recipes_match_ids(std::span<const Recipe> recipes, const TransactionIdList& ids) {
  if (recipes.size() != ids.size()) return false;
  for (std::size_t at = 0; at < recipes.size(); ++at) {
    if (ids[at] != recipes[at].transaction_id()) return false;
  }
  return true;
}

// The key's identity as a digest; its text is always 64 lowercase
// hexadecimal characters.
Digest key_identity(wire::KeyBytes key) {
  auto identity = Digest::parse(wire::encryption_key_id(key));
  assert(identity);
  return std::move(*identity);
}

}  // namespace

Revision::Revision(RecipePayload recipes, std::string client_id, TransactionIdList transaction_ids,
                   std::vector<std::uint64_t> hot_pieces, Digest manifest_digest, Digest root,
                   std::uint8_t format, std::optional<Digest> parent,
                   std::optional<Digest> encryption_key_id, std::uint64_t seq,
                   SqliteEngineProfile engine_profile)
    : recipes_(std::move(recipes)),
      client_id_(std::move(client_id)),
      transaction_ids_(std::move(transaction_ids)),
      hot_pieces_(std::move(hot_pieces)),
      manifest_digest_(std::move(manifest_digest)),
      root_(std::move(root)),
      format_(format),
      parent_(std::move(parent)),
      encryption_key_id_(std::move(encryption_key_id)),
      seq_(seq),
      engine_profile_(engine_profile) {}

Revision Revision::without_recipes() const {
  return Revision(recipes_.without_recipes(), client_id_, transaction_ids_, hot_pieces_,
                  manifest_digest_, root_, format_, parent_, encryption_key_id_, seq_,
                  engine_profile_);
}

bool Revision::same_apart_from_recipes(const Revision& other) const {
  return recipes_.is_sealed() == other.recipes_.is_sealed() && client_id_ == other.client_id_ &&
         transaction_ids_ == other.transaction_ids_ && hot_pieces_ == other.hot_pieces_ &&
         manifest_digest_ == other.manifest_digest_ && root_ == other.root_ &&
         format_ == other.format_ && parent_ == other.parent_ &&
         encryption_key_id_ == other.encryption_key_id_ && seq_ == other.seq_ &&
         engine_profile_ == other.engine_profile_;
}

WireResult<Revision> Revision::create(std::optional<Digest> parent, Digest manifest_digest,
                                      Digest root, std::string client_id,
                                      SqliteEngineProfile engine_profile,
                                      std::optional<Digest> encryption_key_id, std::uint64_t seq,
                                      std::vector<std::string> transaction_ids,
                                      RecipePayload recipes,
                                      std::vector<std::uint64_t> hot_pieces) {
  TransactionIdList::Builder ids;
  ids.reserve(transaction_ids.size());
  for (const std::string& id : transaction_ids) ids.add(id);
  return create(std::move(parent), std::move(manifest_digest), std::move(root),
                std::move(client_id), engine_profile, std::move(encryption_key_id), seq,
                std::move(ids), std::move(recipes), std::move(hot_pieces), IdsOfRecipes::Compare);
}

WireResult<Revision> Revision::create_listed(
    std::optional<Digest> parent, Digest manifest_digest, Digest root, std::string client_id,
    SqliteEngineProfile engine_profile, std::optional<Digest> encryption_key_id, std::uint64_t seq,
    TransactionIdList::Builder transaction_ids, RecipePayload recipes,
    std::vector<std::uint64_t> hot_pieces) {
  return create(std::move(parent), std::move(manifest_digest), std::move(root),
                std::move(client_id), engine_profile, std::move(encryption_key_id), seq,
                std::move(transaction_ids), std::move(recipes), std::move(hot_pieces),
                IdsOfRecipes::Compare);
}

WireResult<Revision> Revision::create(std::optional<Digest> parent, Digest manifest_digest,
                                      Digest root, std::string client_id,
                                      SqliteEngineProfile engine_profile,
                                      std::optional<Digest> encryption_key_id, std::uint64_t seq,
                                      TransactionIdList::Builder transaction_ids,
                                      RecipePayload recipes, std::vector<std::uint64_t> hot_pieces,
                                      IdsOfRecipes ids) {
  using wire_records::invalid;
  if (client_id.empty()) {
    return std::unexpected(invalid("revision client_id must be a non-empty string"));
  }
  if (auto in_range = wire_records::wire_integer(seq, "revision seq"); !in_range) {
    return std::unexpected(std::move(in_range.error()));
  }
  // The byte order is kept: readers of retained history need the ids
  // sorted, and sorting is most of the check.
  auto listed = std::move(transaction_ids).finish();
  if (!listed) {
    return std::unexpected(invalid("revision transaction IDs must be non-empty and unique"));
  }
  if (!strictly_increasing_in_wire_range(hot_pieces)) {
    return std::unexpected(invalid("hot piece indexes must be sorted and unique"));
  }
  std::uint8_t format = kLegacyFormat;
  if (recipes.is_sealed()) {
    if (!encryption_key_id) {
      return std::unexpected(invalid("sealed recipes require an encryption key ID"));
    }
  } else if (recipes.is_unread()) {
    // Whether the recipes line up with the ids is known once they are read
    // (`open_revision_recipes`).
    if (encryption_key_id) {
      return std::unexpected(invalid("plaintext recipes and transaction IDs are not aligned"));
    }
  } else {
    const std::vector<Recipe>& plain = recipes.plain_recipes();
    // Ids read off the recipes agree with them; comparing would walk every
    // recipe again.
    if (encryption_key_id || (ids == IdsOfRecipes::Compare && !recipes_match_ids(plain, *listed))) {
      return std::unexpected(invalid("plaintext recipes and transaction IDs are not aligned"));
    }
    if (any_checked(plain)) format = kCheckedFormat;
  }
  return Revision(std::move(recipes), std::move(client_id), std::move(*listed),
                  std::move(hot_pieces), std::move(manifest_digest), std::move(root), format,
                  std::move(parent), std::move(encryption_key_id), seq, engine_profile);
}

namespace wire_records {

WireResult<Revision> make_revision(std::optional<Digest> parent, const Manifest& manifest,
                                   std::string client_id, SqliteEngineProfile engine_profile,
                                   std::uint64_t seq, std::vector<Recipe> recipes,
                                   std::vector<std::uint64_t> hot_pieces,
                                   std::optional<wire::KeyBytes> encryption_key) {
  const bool checked = any_checked(recipes);
  TransactionIdList::Builder transaction_ids;
  transaction_ids.reserve(recipes.size());
  for (std::size_t i = 0; i < recipes.size(); ++i) {
    warm_ahead(recipes, i, &Recipe::warm);
    transaction_ids.add(recipes[i].transaction_id());
  }

  std::optional<Digest> encryption_key_id;
  std::optional<RecipePayload> payload;
  if (encryption_key) {
    auto plaintext = encode_recipes(recipes);
    if (!plaintext) return std::unexpected(std::move(plaintext.error()));
    auto sealed = wire::seal(*encryption_key, *plaintext);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    payload = RecipePayload::sealed(std::move(*sealed));
    encryption_key_id = key_identity(*encryption_key);
  } else {
    payload = RecipePayload::plain(std::move(recipes));
  }

  auto revision = Revision::create(
      std::move(parent), Digest::of(encode_manifest(manifest.chunk_digests)),
      manifest_root(manifest.chunk_digests), std::move(client_id), engine_profile,
      std::move(encryption_key_id), seq, std::move(transaction_ids), std::move(*payload),
      std::move(hot_pieces), Revision::IdsOfRecipes::TakenFromThem);
  if (!revision) return revision;
  // A sealed list hides its recipes from readers, yet the format still says
  // whether they are checked.
  if (checked) revision->format_ = Revision::kCheckedFormat;
  return revision;
}

namespace {

// About the size of the encoded record, so that its buffer grows once: the
// recipes' texts and parameters (as base64) with room for their members
// and escapes. Only a hint; the record may end up larger or smaller. A long
// list is judged by its first recipes, with a margin, rather than walked
// once more: room reserved and never written costs address space, not
// memory.
std::size_t recipe_size_hint(const Recipe& recipe) {
  constexpr std::size_t kPerRecipe = 96;
  constexpr std::size_t kPerStatement = 96;
  std::size_t size = kPerRecipe + recipe.transaction_id().size() +
                     (recipe.context() ? recipe.context()->size() : 0);
  for (const std::string& setting : recipe.settings()) size += setting.size() + 4;
  for (const Statement& statement : recipe.statements()) {
    size += kPerStatement + statement.sql.size() + statement.params.size() * 4 / 3;
  }
  return size;
}

std::size_t revision_size_hint(const Revision& revision) {
  constexpr std::size_t kFixed = 1024;
  constexpr std::size_t kPerHotPiece = 8;
  constexpr std::size_t kJudgedBy = 64;
  std::size_t size = kFixed + kPerHotPiece * revision.hot_pieces().size();
  if (!revision.recipes().is_held()) return size;
  if (revision.recipes().is_unread()) return size + revision.recipes().unread_bytes().size();
  if (revision.recipes().is_sealed())
    return size + revision.recipes().sealed_bytes().size() * 4 / 3;
  const std::vector<Recipe>& recipes = revision.recipes().plain_recipes();
  const std::size_t judged = std::min(recipes.size(), kJudgedBy);
  std::size_t first = 0;
  for (std::size_t i = 0; i < judged; ++i) first += recipe_size_hint(recipes[i]);
  if (judged == recipes.size()) return size + first;
  // A quarter more than the first recipes promise, for the rest.
  const std::size_t each = first / judged + first / judged / 4;
  return size + first + each * (recipes.size() - judged);
}

// A recipe's bytes are its head, everything up to and including the name
// of its last member, then its transaction id and the closing brace. The
// head depends only on the recipe's other members, so a run of commits of
// one statement with one outcome, the usual shape of a busy revision,
// writes it once and copies it for the rest; each id is still checked and
// escaped on its own.
class RepeatedRecipeHead {
 public:
  // `out` is the buffer the stream writes to.
  explicit RepeatedRecipeHead(const std::vector<std::uint8_t>& out) noexcept : out_(out) {}

  // Writes `recipe` as the next element of the open array; false when one of
  // its texts is not UTF-8, the output then being incomplete.
  bool write(const Recipe& recipe, JsonStream& stream) {
    if (previous_ != nullptr && head_length_ != 0 && same_head(*previous_, recipe)) {
      // The id is written apart first, so that the recipe grows the buffer
      // once: the head, the id and the brace.
      id_.clear();
      if (!write_json_string_if_utf8(recipe.transaction_id(), id_)) return false;
      std::vector<std::uint8_t>& bytes = stream.raw_value();
      const std::size_t start = bytes.size();
      bytes.resize(start + head_length_ + id_.size() + 1);
      std::uint8_t* at = bytes.data() + start;
      std::memcpy(at, bytes.data() + head_start_, head_length_);
      std::memcpy(at + head_length_, id_.data(), id_.size());
      at[head_length_ + id_.size()] = '}';
      previous_ = &recipe;
      return true;
    }
    const std::size_t before = out_.size();
    if (!write_checked_recipe(recipe, stream)) return false;
    // Past the separator, if the stream wrote one.
    const std::size_t start = out_[before] == ',' ? before + 1 : before;
    previous_ = &recipe;
    head_start_ = start;
    head_length_ = head_length(out_, start, recipe.transaction_id());
    return true;
  }

 private:
  static bool same_head(const Recipe& a, const Recipe& b) {
    return a.is_checked() == b.is_checked() && a.statements() == b.statements() &&
           a.outcomes() == b.outcomes() && a.context() == b.context() &&
           a.settings() == b.settings();
  }

  // The length of the head of the recipe written at `start`; zero, keeping
  // nothing, should its bytes not end as expected.
  std::size_t head_length(const std::vector<std::uint8_t>& bytes, std::size_t start,
                          std::string_view transaction_id) {
    static constexpr std::string_view kLastName = R"("transaction_id":)";
    id_.clear();
    write_json_string(transaction_id, id_);
    const std::size_t tail = id_.size() + 1;
    if (bytes.size() < start + kLastName.size() + tail) return 0;
    const std::size_t head_end = bytes.size() - tail;
    const auto* end = bytes.data() + head_end;
    if (std::memcmp(end, id_.data(), id_.size()) != 0 || bytes.back() != '}' ||
        std::memcmp(end - kLastName.size(), kLastName.data(), kLastName.size()) != 0) {
      return 0;
    }
    return head_end - start;
  }

  const std::vector<std::uint8_t>& out_;
  const Recipe* previous_ = nullptr;
  std::size_t head_start_ = 0;
  std::size_t head_length_ = 0;
  std::vector<std::uint8_t> id_;
};

// Writes the record into `out`. With `hash`, the bytes are fed to it as
// they are written, a few kilobytes at a time, while they are still in the
// cache: a record of thousands of recipes is megabytes, read back cold if
// hashed only once it is whole. The caller hashes what is left at the end.
WireResult<void> write_revision(const Revision& revision, std::vector<std::uint8_t>& out,
                                wire::StreamingSha256* hash) {
  // Everything that can refuse is checked before the first byte, in the
  // order the record's readers would meet it.
  for (std::uint64_t index : revision.hot_pieces()) {
    if (auto in_range = wire_integer(index, "hot piece"); !in_range) {
      return std::unexpected(std::move(in_range.error()));
    }
  }
  if (auto in_range = wire_integer(revision.seq(), "revision seq"); !in_range) {
    return std::unexpected(std::move(in_range.error()));
  }
  if (!revision.recipes().is_held()) {
    return std::unexpected(invalid("revision recipes are not held to be written"));
  }
  const bool sealed = revision.recipes().is_sealed();

  // Written as a stream, not built as a tree: a revision carries every
  // recipe of the prefix it publishes, and a tree of thousands of them
  // costs more to build and free than to write.
  out.reserve(revision_size_hint(revision));
  constexpr std::size_t kHashStep = 16 * 1024;
  std::size_t hashed = 0;
  JsonStream stream(out);
  const auto digest_member = [&](std::string_view name, const Digest* digest) {
    stream.name(name);
    if (digest != nullptr) {
      stream.string(digest->text());
    } else {
      stream.null();
    }
  };
  const auto optional = [](const std::optional<Digest>& digest) {
    return digest ? &*digest : nullptr;
  };
  stream.begin_object();
  stream.name("client_id");
  stream.string(revision.client_id());
  digest_member("encryption_key_id", optional(revision.encryption_key_id()));
  stream.name("engine_profile");
  stream.string(engine_profile_text(revision.engine_profile()));
  stream.name("format");
  stream.integer(revision.format());
  stream.name("hot_pieces");
  stream.begin_array();
  for (std::uint64_t index : revision.hot_pieces()) {
    stream.integer(static_cast<std::int64_t>(index));
  }
  stream.end_array();
  digest_member("manifest_digest", &revision.manifest_digest());
  digest_member("parent", optional(revision.parent()));
  if (revision.recipes().is_unread()) {
    // Bytes of a record read under its name, so exactly what its writer
    // wrote.
    stream.name(sealed ? kSealedMember : kPlainMember);
    stream.written(revision.recipes().unread_bytes());
  } else if (sealed) {
    stream.name(kSealedMember);
    stream.string(wire::standard_base64(revision.recipes().sealed_bytes()));
  } else {
    stream.name(kPlainMember);
    stream.begin_array();
    // The recipes' texts are checked as they are written, in one pass: the
    // recipes are the last thing that can refuse, and nothing written is
    // kept after a refusal.
    RepeatedRecipeHead head(out);
    const std::vector<Recipe>& recipes = revision.recipes().plain_recipes();
    for (std::size_t i = 0; i < recipes.size(); ++i) {
      const Recipe& recipe = recipes[i];
      warm_ahead(recipes, i, &Recipe::warm);
      if (!head.write(recipe, stream)) return std::unexpected(recipe_text_not_utf8());
      if (hash != nullptr && out.size() - hashed >= kHashStep) {
        hash->update(std::span<const std::uint8_t>(out).subspan(hashed));
        hashed = out.size();
      }
    }
    stream.end_array();
  }
  digest_member("root", &revision.root());
  stream.name("seq");
  stream.integer(static_cast<std::int64_t>(revision.seq()));
  stream.name("transaction_ids");
  stream.begin_array();
  for (const auto& id : revision.transaction_ids()) stream.string(id.view());
  stream.end_array();
  stream.end_object();
  if (hash != nullptr) hash->update(std::span<const std::uint8_t>(out).subspan(hashed));
  return {};
}

}  // namespace

WireResult<std::vector<std::uint8_t>> encode_revision(const Revision& revision) {
  std::vector<std::uint8_t> out;
  if (auto written = write_revision(revision, out, nullptr); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return out;
}

WireResult<EncodedRevision> encode_revision_with_digest(const Revision& revision) {
  std::vector<std::uint8_t> out;
  wire::StreamingSha256 hash;
  if (auto written = write_revision(revision, out, &hash); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return EncodedRevision{.bytes = std::move(out), .digest = Digest::from_bytes(hash.finish())};
}

WireResult<std::vector<Digest>> validate_revision_manifest(const Revision& revision,
                                                           std::span<const Digest> chunk_digests,
                                                           const ChunksByDigest& chunks) {
  if (Digest::of(encode_manifest(chunk_digests)) != revision.manifest_digest()) {
    return std::unexpected(invalid(kDigestDisagreesWithName));
  }
  if (manifest_root(chunk_digests) != revision.root()) {
    return std::unexpected(invalid("revision root disagrees with its manifest"));
  }
  auto pieces = flatten_manifest(chunk_digests, chunks);
  if (!pieces) return pieces;
  // Hot pieces ascend, so the last is the largest.
  if (!revision.hot_pieces().empty() && revision.hot_pieces().back() >= pieces->size()) {
    return std::unexpected(invalid("revision hot piece index is outside the database"));
  }
  return pieces;
}

WireResult<void> verify_revision_encryption_identity(const Revision& revision,
                                                     std::optional<wire::KeyBytes> key) {
  if (revision.recipes().is_sealed()) {
    if (!key) return std::unexpected(WireError::key_required());
    // A sealed revision always names its key (`Revision::create`).
    if (revision.encryption_key_id() != key_identity(*key)) {
      return std::unexpected(
          WireError::wrong_key_or_corrupt("revision encryption key identity disagrees"));
    }
    return {};
  }
  if (key) {
    return std::unexpected(WireError::wrong_key_or_corrupt(
        "configured encryption key disagrees with plaintext revision"));
  }
  return {};
}

}  // namespace wire_records
}  // namespace tessoradb::runtime
