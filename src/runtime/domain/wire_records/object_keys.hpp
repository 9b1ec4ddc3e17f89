// Where each immutable bucket object lives: a kind prefix followed by the 64
// characters of its digest. Chunks, manifests, revisions and ancestry proofs
// are named by the digest of their stored bytes, pieces by the digest of the
// page they carry.
#pragma once

#include <optional>
#include <string_view>

#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"

namespace tessoradb::runtime::wire_records {

inline constexpr std::string_view kChunkPrefix = "chunks/";
inline constexpr std::string_view kManifestPrefix = "manifests/";
inline constexpr std::string_view kPiecePrefix = "pieces/";
inline constexpr std::string_view kProofPrefix = "proofs/";
inline constexpr std::string_view kRevisionPrefix = "revisions/";
// Copies of retired revisions, kept as evidence of what a client published:
// "retired/", the digest of the client id's text, "/", the revision's
// digest. Outside the prefixes a collection deletes by reachability.
inline constexpr std::string_view kRetiredPrefix = "retired/";

// The key of the object with that digest. A prefix and a valid digest always
// form a valid key; were one ever refused, that is internal_failure.
Result<BucketKey> chunk_key(const Digest& digest);
Result<BucketKey> manifest_key(const Digest& digest);
Result<BucketKey> piece_key(const Digest& digest);
Result<BucketKey> proof_key(const Digest& digest);
Result<BucketKey> revision_key(const Digest& digest);

// The digest naming a client in retired-revision keys: that of its id text.
Digest retired_client_name(std::string_view client_id);
// "retired/{client}/", under which every copy of that client lives.
Result<BucketPrefix> retired_client_prefix(const Digest& client);
// The key of the retired copy of `revision`, published by `client`.
Result<BucketKey> retired_revision_key(const Digest& client, const Digest& revision);

// The client and revision a retired-revision key names; none for any other
// key (including a key under the prefix that is not of this exact form).
struct RetiredRevisionName {
  Digest client;
  Digest revision;
};
std::optional<RetiredRevisionName> parse_retired_revision_key(const BucketKey& key);

}  // namespace tessoradb::runtime::wire_records
