/*
 * Settles a page read that the branch could not serve locally. The reported page identity is
 * checked against the request and then against the pinned base's manifest, and only a match may
 * lead to a fetch from the remote.
 */
#include "runtime/capture/sparse_access.hpp"

#include <utility>
#include <variant>

#include "runtime/branch/branch_catalogue.hpp"
#include "runtime/prefetch/prefetch_errors.hpp"

namespace tessoradb::runtime {

Result<Bytes> resolve_sparse_piece_access(BranchAccess& access, SparseRemote* remote,
                                          std::uint64_t index, Result<Bytes> branch_read) {
  if (branch_read || branch_read.error().kind() != ErrorKind::RemoteReadRequired) {
    return branch_read;
  }
  // The error kind alone does not guarantee this detail, so a null result is handled.
  const auto* detail = std::get_if<ErrorDetail::RemoteRead>(&branch_read.error().detail().value);
  if (!detail) return std::unexpected(prefetch::remote_read_without_identity());
  auto digest = Digest::parse(detail->digest);
  if (!digest) return std::unexpected(prefetch::remote_read_invalid_digest());
  if (detail->index != index) return std::unexpected(prefetch::remote_read_index_changed());

  auto base = branch_catalogue::pinned_base(access);
  if (!base) return std::unexpected(std::move(base.error()));
  const std::vector<Digest>& manifest = *base->piece_digests;
  // The bounds test must come first, as it guards the lookup: a manifest of 3 pieces admits
  // indexes 0 to 2.
  if (index >= manifest.size() || manifest[index] != *digest) {
    return std::unexpected(prefetch::missing_after_image_unrecoverable());
  }
  if (!remote) return branch_read;

  auto fetched = remote->fetch(base->revision, base->piece_digests, index, *digest);
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  if (fetched->via_prefetch) return std::move(fetched->bytes);
  // Caching uses the bytes before the return below moves them out.
  auto cached = branch_catalogue::cache_base_piece(access, index, fetched->bytes);
  if (!cached) return std::unexpected(std::move(cached.error()));
  return std::move(fetched->bytes);
}

}  // namespace tessoradb::runtime
