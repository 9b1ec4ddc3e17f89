/*
 * Accepts bytes only when hashing them gives the digest they are named by, either for bytes
 * already at hand or straight after a bucket get.
 */
#include "runtime/remote/remote_checks.hpp"

namespace tessoradb::runtime {

Result<void> verify_named(const Digest& digest, std::span<const std::uint8_t> bytes) {
  if (Digest::of(bytes) != digest) {
    return fail(ErrorKind::Integrity, kDigestDisagreesWithName);
  }
  return {};
}

Result<Bytes> get_named(BucketStorage& bucket, Result<BucketKey> key, const Digest& digest) {
  // A key that could not be built arrives as an error and ends the call before the bucket is
  // asked.
  if (!key) return std::unexpected(std::move(key.error()));
  auto bytes = bucket.get(*key);
  if (!bytes) return bytes;
  if (auto named = verify_named(digest, *bytes); !named) {
    return std::unexpected(std::move(named.error()));
  }
  return bytes;
}

}  // namespace tessoradb::runtime
