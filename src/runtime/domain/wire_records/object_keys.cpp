/*
 * Builds bucket keys and prefixes from digests, and splits retired-revision keys back into their
 * two digests. Every full key is made by `object_key`, which turns a refused parse into an
 * internal failure. The layout of retired names is spelled out in `retired_client_prefix`,
 * `retired_revision_key` and `parse_retired_revision_key`, so these three must change together.
 */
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

Digest retired_client_name(std::string_view client_id) {
  // Hashing gives a name of fixed length whatever the id contains, even a slash, and the parser
  // below relies on that length.
  return Digest::of(client_id);
}

Result<BucketPrefix> retired_client_prefix(const Digest& client) {
  std::string text;
  text.reserve(kRetiredPrefix.size() + Digest::kTextLength + 1);
  text.append(kRetiredPrefix);
  client.append_text(text);
  text.push_back('/');
  auto prefix = BucketPrefix::parse(std::move(text));
  if (!prefix) {
    return fail(ErrorKind::InternalFailure,
                "retired client prefix is not a portable bucket prefix");
  }
  return std::move(*prefix);
}

Result<BucketKey> retired_revision_key(const Digest& client, const Digest& revision) {
  std::string prefix(kRetiredPrefix);
  client.append_text(prefix);
  prefix.push_back('/');
  // The client part, with its closing slash, simply serves as a longer prefix.
  return object_key(prefix, revision);
}

std::optional<RetiredRevisionName> parse_retired_revision_key(const BucketKey& key) {
  std::string_view text = key.text();
  if (!text.starts_with(kRetiredPrefix)) return std::nullopt;
  text.remove_prefix(kRetiredPrefix.size());
  // With 64-character digests the rest must be 129 characters long with the slash at index 64. The
  // length is tested first, so the index and both `substr` calls stay in range.
  if (text.size() != 2 * Digest::kTextLength + 1 || text[Digest::kTextLength] != '/') {
    return std::nullopt;
  }
  auto client = Digest::parse(text.substr(0, Digest::kTextLength));
  auto revision = Digest::parse(text.substr(Digest::kTextLength + 1));
  // The right length and slash are not enough: both halves must also parse as digests.
  if (!client || !revision) return std::nullopt;
  return RetiredRevisionName{*client, *revision};
}

}  // namespace tessoradb::runtime::wire_records
