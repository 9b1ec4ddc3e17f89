// The checks every object read from a bucket passes before it is trusted,
// and the errors they report.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/domain/wire/wire_error.hpp"
#include "runtime/storage/bucket_storage.hpp"

namespace tessoradb::runtime {

// A codec failure of a remote object: its own text, with the kind its
// variant gives (wrong_key_or_corrupt, key_required,
// format_version_unsupported, else integrity_error).
inline TessoraDbRuntimeError remote_wire(const WireError& error) {
  return wire::to_runtime_error(error);
}

// A wire result as a runtime result, failures through `remote_wire`.
template <class T>
Result<T> remote_result(WireResult<T>&& result) {
  return wire::to_result(std::move(result));
}

inline TessoraDbRuntimeError integrity(std::string message) {
  return {ErrorKind::Integrity, std::move(message)};
}

// integrity_error (`kDigestDisagreesWithName`) unless the bytes hash to
// `digest`. Every content-addressed object is
// checked this way before it is decoded.
Result<void> verify_named(const Digest& digest, std::span<const std::uint8_t> bytes);

// The object stored under `key` (built from `digest`), checked by
// `verify_named`; bucket errors unchanged (kind missing for an absent one).
Result<Bytes> get_named(BucketStorage& bucket, Result<BucketKey> key, const Digest& digest);

}  // namespace tessoradb::runtime
