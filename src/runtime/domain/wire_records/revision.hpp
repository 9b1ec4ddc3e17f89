// The revision record: one published state of a database. It names the
// revision it follows, the manifest of its pages and the root binding it to
// that manifest, the transactions it adds with their recipes (plain, or
// sealed under the database key), the publishing client and its SQLite
// engine profile. Canonical JSON with exactly eleven members:
//
//   {"client_id":..,"encryption_key_id":null|digest,"engine_profile":..,
//    "format":2|3,"hot_pieces":[..],"manifest_digest":..,"parent":null|digest,
//    "recipes":[..] | "recipes_sealed":"<base64>","root":..,"seq":..,
//    "transaction_ids":[..]}
//
// The readers are in revision_reader.hpp.
//
// Format 3 marks plain recipes of which some are checked, so that a reader
// that only knows legacy recipes refuses the record instead of replaying it
// unchecked. Pure: no state, no I/O.
#pragma once

#include <cassert>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/domain/domain.hpp"
#include "runtime/domain/local_commit.hpp"
#include "runtime/domain/wire/hashing.hpp"
#include "runtime/domain/wire/wire_error.hpp"
#include "runtime/domain/wire_records/manifest.hpp"
#include "runtime/domain/wire_records/recipe_payload.hpp"
#include "runtime/domain/wire_records/transaction_id_list.hpp"

namespace tessoradb::runtime {

namespace wire_records {
struct RevisionAccess;

// The record's two names for its recipes, plain and sealed.
inline constexpr std::string_view kPlainMember = "recipes";
inline constexpr std::string_view kSealedMember = "recipes_sealed";
}  // namespace wire_records

class Revision;

// Declared ahead of `Revision`: they alone set its format apart from what
// `Revision::create` chooses.
namespace wire_records {

// Builds the revision of a manifest and its recipes. With a key the
// recipes are sealed (their list record must encode: no repeated
// transaction id, no text that is not UTF-8; then `seal`'s failure) and
// the key's identity is recorded. Refusals otherwise those of
// `Revision::create`. The format is 3 whenever some recipe is checked,
// sealed or not.
WireResult<Revision> make_revision(std::optional<Digest> parent, const Manifest& manifest,
                                   std::string client_id, SqliteEngineProfile engine_profile,
                                   std::uint64_t seq, std::vector<Recipe> recipes,
                                   std::vector<std::uint64_t> hot_pieces,
                                   std::optional<wire::KeyBytes> encryption_key);

}  // namespace wire_records

class Revision {
 public:
  static constexpr std::uint8_t kLegacyFormat = 2;
  static constexpr std::uint8_t kCheckedFormat = 3;

  // Checks, in this order, and names the first breach (all `InvalidRecord`):
  //   the client id is a non-empty string;
  //   the sequence is within the signed 64-bit wire range;
  //   transaction ids are non-empty and unique (none is fine);
  //   hot piece indexes strictly increase, each at most 2^63 - 1;
  //   sealed: an encryption key identity is given;
  //   plain: no key identity is given and the recipes' identifiers are
  //     exactly `transaction_ids`, in order.
  // The format is 3 for plain recipes of which some are checked, else 2.
  static WireResult<Revision> create(std::optional<Digest> parent, Digest manifest_digest,
                                     Digest root, std::string client_id,
                                     SqliteEngineProfile engine_profile,
                                     std::optional<Digest> encryption_key_id, std::uint64_t seq,
                                     std::vector<std::string> transaction_ids,
                                     RecipePayload recipes, std::vector<std::uint64_t> hot_pieces);
  // The same with the ids gathered by a builder, as readers of the record
  // do: a revision may list a million.
  static WireResult<Revision> create_listed(
      std::optional<Digest> parent, Digest manifest_digest, Digest root, std::string client_id,
      SqliteEngineProfile engine_profile, std::optional<Digest> encryption_key_id,
      std::uint64_t seq, TransactionIdList::Builder transaction_ids, RecipePayload recipes,
      std::vector<std::uint64_t> hot_pieces);

  const RecipePayload& recipes() const noexcept { return recipes_; }
  const std::string& client_id() const noexcept { return client_id_; }
  // In the order of the recipes; texts, not necessarily tokens. The list
  // knows their byte order, found when they were checked distinct.
  const TransactionIdList& transaction_ids() const noexcept { return transaction_ids_; }
  // Read hints; strictly increasing. Whether they fall inside the database
  // is known only with the manifest (`validate_revision_manifest`).
  const std::vector<std::uint64_t>& hot_pieces() const noexcept { return hot_pieces_; }
  const Digest& manifest_digest() const noexcept { return manifest_digest_; }
  const Digest& root() const noexcept { return root_; }
  std::uint8_t format() const noexcept { return format_; }
  const std::optional<Digest>& parent() const noexcept { return parent_; }
  const std::optional<Digest>& encryption_key_id() const noexcept { return encryption_key_id_; }
  std::uint64_t seq() const noexcept { return seq_; }
  SqliteEngineProfile engine_profile() const noexcept { return engine_profile_; }

  bool operator==(const Revision&) const = default;

  // This revision with its recipes left in the record stored under its
  // digest: what a long-lived holder keeps of a revision it can read again.
  Revision without_recipes() const;
  // Equal in every field, whether or how the recipes are held aside.
  bool same_apart_from_recipes(const Revision& other) const;

 private:
  friend WireResult<Revision> wire_records::make_revision(std::optional<Digest>, const Manifest&,
                                                          std::string, SqliteEngineProfile,
                                                          std::uint64_t, std::vector<Recipe>,
                                                          std::vector<std::uint64_t>,
                                                          std::optional<wire::KeyBytes>);
  friend struct wire_records::RevisionAccess;

  // Whether the recipes' identifiers are still to be compared with the
  // transaction ids, or the ids were read off those very recipes.
  enum class IdsOfRecipes : bool { Compare, TakenFromThem };
  static WireResult<Revision> create(std::optional<Digest> parent, Digest manifest_digest,
                                     Digest root, std::string client_id,
                                     SqliteEngineProfile engine_profile,
                                     std::optional<Digest> encryption_key_id, std::uint64_t seq,
                                     TransactionIdList::Builder transaction_ids,
                                     RecipePayload recipes, std::vector<std::uint64_t> hot_pieces,
                                     IdsOfRecipes ids);

  Revision(RecipePayload recipes, std::string client_id, TransactionIdList transaction_ids,
           std::vector<std::uint64_t> hot_pieces, Digest manifest_digest, Digest root,
           std::uint8_t format, std::optional<Digest> parent,
           std::optional<Digest> encryption_key_id, std::uint64_t seq,
           SqliteEngineProfile engine_profile);

  // Invariants: client_id_ non-empty; seq_ at most 2^63 - 1; transaction
  // IDs non-empty and distinct; hot_pieces_ strictly increasing, each at
  // most 2^63 - 1; a sealed payload has a key identity; a plain one has none
  // and its recipes' identifiers (when held) are transaction_ids_; format_ is 2 or 3,
  // and 3 when plain recipes include a checked one.
  RecipePayload recipes_;
  std::string client_id_;
  TransactionIdList transaction_ids_;
  std::vector<std::uint64_t> hot_pieces_;
  Digest manifest_digest_;
  Digest root_;
  std::uint8_t format_;
  std::optional<Digest> parent_;
  std::optional<Digest> encryption_key_id_;
  std::uint64_t seq_;
  SqliteEngineProfile engine_profile_;
};

namespace wire_records {

// The record bytes. Refusals: a hot piece or the sequence above the signed
// 64-bit wire range, a recipe text that is not valid UTF-8.
WireResult<std::vector<std::uint8_t>> encode_revision(const Revision& revision);

// The record bytes and the digest that names them, with the refusals of
// `encode_revision`.
struct EncodedRevision {
  std::vector<std::uint8_t> bytes;
  Digest digest;
};
WireResult<EncodedRevision> encode_revision_with_digest(const Revision& revision);

// The revision's piece digests, once its manifest and chunks are fetched.
// Refused (an invalid record) when the chunk digests do not encode to the
// manifest digest (`kDigestDisagreesWithName`), when the root disagrees with
// the manifest or a hot piece index lies outside the database, and for
// `flatten_manifest`'s refusals.
WireResult<std::vector<Digest>> validate_revision_manifest(const Revision& revision,
                                                           std::span<const Digest> chunk_digests,
                                                           const ChunksByDigest& chunks);

// Whether the configured key (or its absence) fits the revision: sealed
// with that key's identity, or plain without a key. Refusals:
// `WrongKeyOrCorrupt` for a revision sealed under another key, `KeyRequired`
// for a sealed revision without a key, `WrongKeyOrCorrupt` for a key given
// for a plain revision.
WireResult<void> verify_revision_encryption_identity(const Revision& revision,
                                                     std::optional<wire::KeyBytes> key);

}  // namespace wire_records
}  // namespace tessoradb::runtime
