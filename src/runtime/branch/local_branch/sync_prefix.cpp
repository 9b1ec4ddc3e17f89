// The sync prefix: the oldest outbox commits frozen into one immutable job
// for a publication, recorded so that an interrupted publication finds the
// same job again, then acknowledged (its commits become the new base) or
// abandoned (its commits stay in the outbox).
//
// Only the marker is stored; the commits stay in their outbox records, and
// the prefix is rebuilt from them at open. Acknowledging moves the base
// without touching the live image: the prefix's commits leave the outbox
// exactly as the published revision takes them in.
#include <algorithm>
#include <utility>

#include "runtime/branch/commit/frozen_prefix.hpp"
#include "runtime/branch/local_branch/branch_rules.hpp"
#include "runtime/branch/local_branch/local_branch.hpp"
#include "runtime/branch/local_branch/local_branch_internals.hpp"
#include "runtime/sync/prepare_capability.hpp"

namespace tessoradb::runtime {

using local_branch::integrity;

namespace {

// The commits of the next publication when none are asked for: a backlog
// longer than a round ends at the last kept boundary within a round of its
// first commit (the first kept boundary when none is that close), so that
// one publication never holds every recipe of months of work at once. None
// publishes the whole outbox.
std::optional<std::uint64_t> publication_round(const local_branch::Outbox& outbox,
                                               const local_branch::KeptBoundaries& boundaries) {
  const std::uint64_t round = boundaries.interval();
  if (round == 0 || outbox.size() <= round) return std::nullopt;
  const std::uint64_t first = outbox[0].sequence();
  std::optional<std::uint64_t> chosen;
  for (const std::uint64_t end : boundaries.ends()) {
    if (end <= first) continue;
    const std::uint64_t count = end - first;
    if (count >= outbox.size() || (chosen && count > round)) break;
    chosen = count;
  }
  return chosen;
}

}  // namespace

Result<PrefixSnapshot> LocalBranch::snapshot_prefix(std::optional<std::uint64_t> count) {
  const std::uint64_t n = count.value_or(outbox_.size());
  if (n > outbox_.size()) {
    return fail(ErrorKind::ContractViolation, "prefix count is outside the pending outbox");
  }
  PrefixSnapshot snapshot;
  snapshot.base_revision = base_revision_;
  // A publication carries the recipes: they are read back for the prefix.
  auto commits = outbox_.with_recipes(*storage_, static_cast<std::size_t>(n));
  if (!commits) return std::unexpected(std::move(commits.error()));
  // At a backlog's first publication the background check would otherwise
  // read every record a second time.
  outbox_.records_read_intact(static_cast<std::size_t>(n));
  snapshot.commits = std::move(*commits);
  if (n == outbox_.size()) {
    snapshot.piece_digests = *manifest_.freeze();
  } else {
    // From the records just read: memory may have let go of the images.
    auto image = manifest::materialize_prefix(*base_piece_digests_, snapshot.commits,
                                              snapshot.commits.size());
    if (!image) return std::unexpected(std::move(image.error()));
    snapshot.piece_digests = **image;
  }
  return snapshot;
}

Result<SharedFrozenPrefix> LocalBranch::freeze_prefix(std::optional<std::uint64_t> count) {
  const InvariantCheck check(*this);
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  if (rebase_state_) {
    return fail(ErrorKind::ContractViolation, rebase_state_->phase == RebasePhase::Replaying
                                                  ? "active replay blocks sync preparation"
                                                  : "a rebase inbox blocks sync preparation");
  }
  if (prepared_commit_) {
    return fail(ErrorKind::ContractViolation, "a prepared transaction blocks sync preparation");
  }
  if (frozen_prefix_) {
    if (!count || *count == frozen_prefix_->snapshot.commits.size()) return frozen_prefix_;
    return fail(ErrorKind::ContractViolation, "another immutable sync prefix is already frozen");
  }

  const std::optional<std::uint64_t> round =
      count ? std::nullopt : publication_round(outbox_, protection_.boundaries());
  auto snapshot = snapshot_prefix(count ? count : round);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  if (snapshot->commits.empty()) return SharedFrozenPrefix();
  // A later commit that rewrote a page released the version a shorter
  // prefix ends with, unless it was frozen first or a boundary kept it:
  // such an image can no longer be published.
  const auto released_at_end = [&](const PrefixSnapshot& prefix) {
    if (prefix.commits.size() == outbox_.size()) return false;
    const std::vector<Digest>& base = *base_piece_digests_;
    const std::vector<Digest>& image = prefix.piece_digests;
    for (std::size_t index = 0; index < image.size(); ++index) {
      if (index < base.size() && base[index] == image[index]) continue;
      if (!pieces_.contains(image[index])) return true;
    }
    return false;
  };
  const bool released = released_at_end(*snapshot);
  if (released && round) {
    // A boundary keeps the versions it and the base did not share when they
    // were superseded; a page a later base changed, then written back to
    // what the old base held before the boundary, names a piece only the
    // bucket may hold. The whole backlog can always be published.
    snapshot = snapshot_prefix(std::nullopt);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  } else if (released) {
    return fail(ErrorKind::ContractViolation,
                "a prefix of {} commits ends at page versions later commits released",
                snapshot->commits.size());
  }
  auto frozen = commit::freeze_with_marker(std::move(*snapshot));
  if (!frozen) return std::unexpected(local_branch::internal_wire(frozen.error()));

  std::vector<LocalOperation> before_clock;
  before_clock.push_back(LocalOperation::put(branch_state::name(branch_state::kFrozenPrefixName),
                                             std::move(frozen->marker)));
  auto applied = commit_maintenance_group(std::move(before_clock));
  if (!applied) return std::unexpected(std::move(applied.error()));
  if (!*applied)
    return std::unexpected(integrity("sync preparation receipt has no visible marker"));
  frozen_prefix_ = std::move(frozen->prefix);
  return frozen_prefix_;
}

Result<SharedFrozenPrefix> LocalBranch::frozen_prefix() const {
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  return frozen_prefix_;
}

Result<std::optional<PreparedSync>> LocalBranch::prepare_sync_with_piece_source(
    std::optional<std::uint64_t> count, std::shared_ptr<PreparedPieceSource> piece_source) {
  const InvariantCheck check(*this);
  if (auto open = require_open(); !open) return std::unexpected(open.error());

  // A conflict staged over the frozen job: the job is published again with
  // the remote winner it lost to.
  const bool staged_rebase = rebase_state_ && rebase_state_->phase == RebasePhase::Staged;
  const bool staged_winner = staged_rebase && frozen_prefix_ && !prepared_commit_ &&
                             (!count || *count == frozen_prefix_->snapshot.commits.size());
  SharedFrozenPrefix frozen;
  if (staged_winner) {
    frozen = frozen_prefix_;
  } else {
    if (!count && !frozen_prefix_ && !prepared_commit_ && staged_rebase &&
        rebase_state_->kind == RebaseKind::Resync) {
      return std::optional<PreparedSync>();
    }
    auto frozen_now = freeze_prefix(count);
    if (!frozen_now) return std::unexpected(std::move(frozen_now.error()));
    if (!*frozen_now) return std::optional<PreparedSync>();
    frozen = std::move(*frozen_now);
  }

  auto prepared =
      publication::prepare_capability(frozen, identity_.client_id, identity_.engine_profile,
                                      encryption_key_, std::move(piece_source));
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  if (staged_winner) {
    return std::optional<PreparedSync>(
        prepared->with_staged_winner(rebase_state_->remote_revision, rebase_state_->remote_epoch));
  }
  return std::optional<PreparedSync>(std::move(*prepared));
}

bool LocalBranch::already_acknowledged(const FrozenPrefix& prefix, const Digest& revision) const {
  if (base_revision_ != revision) return false;
  if (*base_piece_digests_ != prefix.snapshot.piece_digests) return false;
  return std::ranges::none_of(prefix.snapshot.commits, [&](const LocalCommit& published) {
    return outbox_.find(published.transaction_id()).has_value();
  });
}

Result<bool> LocalBranch::acknowledge_frozen_prefix(const FrozenPrefix& prefix,
                                                    const Digest& revision) {
  const InvariantCheck check(*this);
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  if (rebase_state_) {
    return fail(ErrorKind::ContractViolation, "a rebase inbox blocks publication apply");
  }
  if (!frozen_prefix_) {
    if (already_acknowledged(prefix, revision)) return false;
    return fail(ErrorKind::ContractViolation, "no immutable sync prefix is frozen");
  }
  if (!(prefix == *frozen_prefix_)) {
    return fail(ErrorKind::ContractViolation, "sync job identity disagrees with frozen prefix");
  }
  const std::vector<LocalCommit>& published = prefix.snapshot.commits;
  if (prefix.snapshot.base_revision != base_revision_) {
    return fail(ErrorKind::ContractViolation, "snapshot base no longer matches the local branch");
  }
  if (!outbox_.starts_with(published)) {
    return fail(ErrorKind::ContractViolation, "snapshot is not the current pending prefix");
  }

  auto base = manifest::materialize_prefix(*base_piece_digests_, published, published.size());
  if (!base) return std::unexpected(std::move(base.error()));
  if (**base != prefix.snapshot.piece_digests) {
    return std::unexpected(integrity("snapshot manifest disagrees with its commits"));
  }
  const FrozenManifest live_image = manifest_.freeze();
  auto live = outbox_.image_over(**base, published.size(), *live_image);
  if (!live) return std::unexpected(std::move(live.error()));
  if (**live != *live_image) {
    return std::unexpected(integrity("prefix acknowledgement would change live database bytes"));
  }

  std::string group_text = "publish-";
  group_text.append(revision.text());
  auto group = GroupId::parse(std::move(group_text));
  if (!group) return std::unexpected(group.error().into(ErrorKind::InternalFailure));

  // What the publication leaves behind goes in its group: every resident
  // piece that neither the new base names nor anything unpublished needs
  // (the old base's pages the prefix replaced, pieces an earlier state let
  // go of). The frozen image's own pieces are the new base's.
  local_branch::LivePieces live_after;
  live_after.rebuild(**base, manifest_.piece_digests());
  // The versions of the boundaries still ahead stay for the rounds after.
  const std::uint64_t first_pending = published.back().sequence() + 1;
  const local_branch::DigestSet kept_ahead = protection_.boundaries().kept_after(first_pending);
  local_branch::DigestSet base_after;
  base_after.reserve((*base)->size());
  base_after.insert((*base)->begin(), (*base)->end());
  const std::set<Digest> served = local_branch::wal_view_diff_against(wal_view_, *manifest_.freeze());
  std::vector<Digest> left_behind;
  pieces_.for_each([&](const Digest& digest) {
    if (live_after.contains(digest) || base_after.contains(digest) || served.contains(digest)) {
      return;
    }
    if (inbox_.pieces().contains(digest) || kept_ahead.contains(digest)) return;
    if (prepared_commit_) {
      for (const AfterImage& image : prepared_commit_->after_images()) {
        if (image.digest == digest) return;
      }
    }
    left_behind.push_back(digest);
  });
  std::sort(left_behind.begin(), left_behind.end());

  std::vector<LocalOperation> operations;
  operations.reserve(published.size() + 2 + left_behind.size());
  operations.push_back(LocalOperation::put(branch_state::name(branch_state::kBaseName),
                                           branch_state::base_bytes(revision, **base)));
  for (const LocalCommit& commit : published) {
    operations.push_back(LocalOperation::remove(branch_state::outbox_name(commit)));
  }
  operations.push_back(LocalOperation::remove(branch_state::name(branch_state::kFrozenPrefixName)));
  for (const Digest& digest : left_behind) {
    operations.push_back(LocalOperation::remove(branch_state::piece_name(digest)));
  }
  auto applied = commit_group(*group, operations);
  if (!applied || !*applied) {
    if (!applied) return std::unexpected(std::move(applied.error()));
    return std::unexpected(integrity("publication receipt has no visible base transition"));
  }

  // What the published commits held, one block each, is freed once the
  // owner is idle (`drop_acknowledged`), not before it replies.
  Acknowledged released{.operations = std::move(operations), .outbox = {}, .protected_pieces = {}};
  base_revision_ = revision;
  base_piece_digests_ = *base;
  protection_.adopt_publication(base_piece_digests_, std::move(base_after), std::move(live_after),
                                first_pending);
  pieces_.forget(left_behind);
  released.outbox = outbox_.remove_prefix(published.size());
  frozen_prefix_.reset();
  released.protected_pieces = protection_.refresh_and_take_old(protection_sources());
  acknowledged_ = std::move(released);
  return true;
}

void LocalBranch::drop_acknowledged() noexcept {
  acknowledged_.reset();
}

Result<bool> LocalBranch::abandon_frozen_prefix(const Digest& identifier) {
  const InvariantCheck check(*this);
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  if (rebase_state_) {
    return fail(ErrorKind::ContractViolation, "a rebase inbox blocks sync abandonment");
  }
  if (!frozen_prefix_) return false;
  if (frozen_prefix_->identifier != identifier) {
    return fail(ErrorKind::ContractViolation, "sync job identity disagrees with frozen prefix");
  }
  std::vector<LocalOperation> before_clock;
  before_clock.push_back(
      LocalOperation::remove(branch_state::name(branch_state::kFrozenPrefixName)));
  auto applied = commit_maintenance_group(std::move(before_clock));
  if (!applied) return std::unexpected(std::move(applied.error()));
  if (!*applied) return std::unexpected(integrity("sync abandonment receipt left a frozen marker"));
  frozen_prefix_.reset();
  // The frozen image's versions that later commits superseded have lost
  // their last reader.
  refresh_protected(true);
  return true;
}

}  // namespace tessoradb::runtime
