/*
 * Builds the remote reader for a sparse session from the branch's own profile and key, then gives
 * the branch its base by one of two paths. A requested revision is pinned as a read-only base;
 * without one, the bucket's head is installed if the branch is still pristine. Both paths borrow
 * the branch and reader, which are handed on together only after the chosen path succeeds.
 */
#include "runtime/session/sparse_binding.hpp"

#include <utility>
#include <vector>

namespace tessoradb::runtime {
namespace {

Result<void> pin_exact_revision(LocalBranch& branch, RemoteReader& reader,
                                const Digest& revision) {
  // Asked before anything touches the branch, so a refusal here leaves its base as it was.
  if (auto retained = reader.retained_revision(revision); !retained) {
    return std::unexpected(std::move(retained.error()));
  }
  auto snapshot = reader.resolve_revision_lazily(revision);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  // The piece list is copied because the branch takes a vector of its own while the snapshot keeps
  // its list.
  auto selected =
      branch.select_read_only_base(revision, std::vector<Digest>(*(*snapshot)->pieces));
  if (!selected) return std::unexpected(std::move(selected.error()));
  return {};
}

Result<void> install_head_when_pristine(LocalBranch& branch, RemoteReader& reader) {
  auto pristine = branch.pristine();
  if (!pristine) return std::unexpected(std::move(pristine.error()));
  // A head binding never moves a base the branch already has.
  if (!*pristine) return {};
  auto head = reader.resolve_head();
  if (!head) return std::unexpected(std::move(head.error()));
  // Two layers: the outer result carries a failed read, the inner one is empty when there is no
  // head, which counts as success.
  if (!*head) return {};
  const RemoteSnapshot& snapshot = *(*head)->snapshot;
  auto installed = branch.install_base(snapshot.revision->digest,
                                       std::vector<Digest>(*snapshot.pieces));
  if (!installed) return std::unexpected(std::move(installed.error()));
  return {};
}

}  // namespace

Result<BoundSparseBranch> bind_sparse(std::unique_ptr<LocalBranch> branch,
                                      SparseBinding binding) {
  // Every accessor of a closed branch refuses it with "local branch is
  // closed", so the profile read is also the closed check.
  auto profile = branch->engine_profile();
  if (!profile) return std::unexpected(std::move(profile.error()));
  auto key = branch->encryption_key();
  if (!key) return std::unexpected(std::move(key.error()));
  auto reader = RemoteReader::with_platform_reader(std::move(binding.source.bucket), *profile,
                                                   std::move(*key),
                                                   binding.source.immutable_read_concurrency);
  if (!reader) return std::unexpected(std::move(reader.error()));

  const bool exact = binding.revision.has_value();
  // Moving the bucket out of `binding` above left `revision` untouched, so it can still be read
  // here.
  auto bound = exact ? pin_exact_revision(*branch, *reader, *binding.revision)
                     : install_head_when_pristine(*branch, *reader);
  if (!bound) return std::unexpected(std::move(bound.error()));
  return BoundSparseBranch{std::move(branch), std::move(*reader), exact};
}

}  // namespace tessoradb::runtime
