// Where each immutable bucket object lives: a kind prefix followed by the 64
// characters of its digest. Chunks, manifests, revisions and ancestry proofs
// are named by the digest of their stored bytes, pieces by the digest of the
// page they carry.
#pragma once

#include <string_view>

#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"

namespace tessoradb::runtime::wire_records {

inline constexpr std::string_view kChunkPrefix = "chunks/";
inline constexpr std::string_view kManifestPrefix = "manifests/";
inline constexpr std::string_view kPiecePrefix = "pieces/";
inline constexpr std::string_view kProofPrefix = "proofs/";
inline constexpr std::string_view kRevisionPrefix = "revisions/";

// The key of the object with that digest. A prefix and a valid digest always
// form a valid key; were one ever refused, that is internal_failure.
Result<BucketKey> chunk_key(const Digest& digest);
Result<BucketKey> manifest_key(const Digest& digest);
Result<BucketKey> piece_key(const Digest& digest);
Result<BucketKey> proof_key(const Digest& digest);
Result<BucketKey> revision_key(const Digest& digest);

}  // namespace tessoradb::runtime::wire_records
