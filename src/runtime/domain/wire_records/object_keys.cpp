#include "runtime/domain/wire_records/object_keys.hpp"

#include <string>

namespace tessoradb::runtime::wire_records {
namespace {

Result<BucketKey> object_key(std::string_view prefix, const Digest& digest) {
  std::string text;
  text.reserve(prefix.size() + Digest::kTextLength);
  text.append(prefix).append(digest.text());
  auto key = BucketKey::parse(std::move(text));
  if (!key) {
    return fail(ErrorKind::InternalFailure, "object prefix and digest form a portable bucket key");
  }
  return std::move(*key);
}

}  // namespace

Result<BucketKey> chunk_key(const Digest& digest) {
  return object_key(kChunkPrefix, digest);
}
Result<BucketKey> manifest_key(const Digest& digest) {
  return object_key(kManifestPrefix, digest);
}
Result<BucketKey> piece_key(const Digest& digest) {
  return object_key(kPiecePrefix, digest);
}
Result<BucketKey> proof_key(const Digest& digest) {
  return object_key(kProofPrefix, digest);
}
Result<BucketKey> revision_key(const Digest& digest) {
  return object_key(kRevisionPrefix, digest);
}

}  // namespace tessoradb::runtime::wire_records
