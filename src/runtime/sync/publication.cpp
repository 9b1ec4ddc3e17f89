#include "runtime/sync/publication.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "runtime/domain/wire/wire_error.hpp"
#include "runtime/domain/wire_records/ancestry.hpp"
#include "runtime/remote/cell_observation.hpp"
#include "runtime/remote/remote_errors.hpp"
#include "runtime/sync/publication_object_source.hpp"
#include "runtime/sync/sync_errors.hpp"

namespace tessoradb::runtime::publication {
namespace {

// Lost swaps and cells that moved under stabilisation share one budget.
constexpr int kMaxAttempts = 4;

constexpr std::string_view kNotTheBase = "remote head is not the prepared base";
constexpr std::string_view kRetryLimit = "publication retry limit was exhausted";

bool same_identity(const PreparedSync& prepared, const RemoteReader& reader) {
  return prepared.engine_profile() == reader.engine_profile() &&
         prepared.encryption_key() == reader.encryption_key();
}

// The smallest of the revision's transaction ids (in byte order) that the
// retained history already holds; none when none collides.
std::optional<std::string> smallest_collision(const Revision& revision,
                                              const RemoteHistory* history) {
  if (history == nullptr) return std::nullopt;
  return history->sorted_transaction_ids().smallest_shared(revision.transaction_ids());
}

// The proof of the new revision: the retained revisions oldest first, then
// the new one; a first publication proves itself alone.
Result<EncodedProof> build_proof(const PublicationPlan& plan, const RemoteHistory* history) {
  const std::optional<Digest>& parent = plan.revision_record().parent();
  std::optional<Digest> predecessor;
  std::vector<Digest> revisions;
  if (history == nullptr) {
    if (parent) return fail(ErrorKind::Integrity, "genesis proof has a non-genesis revision");
  } else {
    const auto& retained = history->revisions();  // newest first
    if (retained.empty() || parent != retained.front()->digest) {
      return fail(ErrorKind::Integrity, "publication proof does not extend retained head");
    }
    predecessor = retained.back()->revision.parent();
    revisions.reserve(retained.size() + 1);
    for (auto at = retained.rbegin(); at != retained.rend(); ++at) {
      revisions.push_back((*at)->digest);
    }
  }
  revisions.push_back(plan.revision_digest());
  auto proof = AncestryProof::build(std::move(predecessor), std::move(revisions));
  if (!proof) return std::unexpected(wire::to_runtime_error(proof.error()));
  Bytes bytes = wire_records::encode_ancestry_proof(*proof);
  Digest digest = Digest::of(bytes);
  return EncodedProof{std::move(digest), std::move(bytes)};
}

}  // namespace

Result<Publisher> Publisher::create(
    std::shared_ptr<BucketStorage> bucket, SqliteEngineProfile engine_profile,
    std::optional<wire::EncryptionKey> encryption_key,
    std::shared_ptr<const ImmutableBatchReader> batch_reader,
    std::shared_ptr<RetainedHistoryCache> cache, std::shared_ptr<ImmutableBatchWriter> writer,
    bool verify_existing_publication) {
  if (bucket == nullptr || batch_reader == nullptr || writer == nullptr) {
    return fail(ErrorKind::ContractViolation,
                "publication context requires a bucket, a batch reader and a batch writer");
  }
  if (cache == nullptr) {
    return Publisher(RemoteReader(std::move(bucket), engine_profile,
                                        std::move(encryption_key), std::move(batch_reader)),
                           std::move(writer), verify_existing_publication);
  }
  auto reader = RemoteReader::with_retained_history_cache(
      std::move(bucket), engine_profile, std::move(encryption_key), std::move(batch_reader),
      std::move(cache));
  if (!reader) return std::unexpected(std::move(reader.error()));
  return Publisher(std::move(*reader), std::move(writer), verify_existing_publication);
}

Result<Publisher> Publisher::with_platform_transfers(
    std::shared_ptr<BucketStorage> bucket, SqliteEngineProfile engine_profile,
    std::optional<wire::EncryptionKey> encryption_key, std::uint64_t read_concurrency,
    std::uint64_t write_concurrency, bool verify_existing_publication) {
  auto reader = PlatformImmutableBatchReader::create(read_concurrency);
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto writer = PlatformImmutableBatchWriter::create(write_concurrency);
  if (!writer) return std::unexpected(std::move(writer.error()));
  return create(std::move(bucket), engine_profile, std::move(encryption_key),
                std::make_shared<const PlatformImmutableBatchReader>(std::move(*reader)), nullptr,
                std::make_shared<PlatformImmutableBatchWriter>(std::move(*writer)),
                verify_existing_publication);
}

Result<Publisher> Publisher::with_upload_options(
    std::shared_ptr<BucketStorage> bucket, SqliteEngineProfile engine_profile,
    std::optional<wire::EncryptionKey> encryption_key, std::uint64_t read_concurrency,
    UploadOptions options, bool verify_existing_publication) {
  auto reader = PlatformImmutableBatchReader::create(read_concurrency);
  if (!reader) return std::unexpected(std::move(reader.error()));
  return create(std::move(bucket), engine_profile, std::move(encryption_key),
                std::make_shared<const PlatformImmutableBatchReader>(std::move(*reader)), nullptr,
                std::make_shared<UploadOptions>(std::move(options)), verify_existing_publication);
}

Result<PublicationOutcome> Publisher::exchange(const PreparedSync& prepared) {
  return exchange_with_writer(prepared, *writer_);
}

Result<PublicationOutcome> Publisher::exchange_with_writer(const PreparedSync& prepared,
                                                                 ImmutableBatchWriter& writer) {
  if (!same_identity(prepared, reader_)) {
    return std::unexpected(sync::foreign_remote_identity());
  }
  if (auto interrupted = interrupted_resolution(prepared)) return std::move(*interrupted);

  const std::shared_ptr<const PublicationPlan>& plan = prepared.plan();
  const Digest& revision = plan->revision_digest();
  const std::optional<Digest>& base = prepared.base_revision();
  BucketStorage& bucket = *reader_.bucket();
  auto observed = observe_cells(bucket);
  if (!observed) return std::unexpected(std::move(observed.error()));
  CellObservation current = std::move(*observed);

  // Set once the head kept its revision but changed tenure: a collection
  // ran, and may have removed objects an incremental upload relies on.
  bool complete = false;
  // The head an exhausted retry budget reports: the one read after the last
  // lost swap, else the one the last attempt started from.
  std::optional<Head> reported;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    const std::optional<Head> started = current.head;
    reported = started;

    if (!started) {
      // Nobody published over the base: the bucket lost it. Still a
      // conflict, so nothing is uploaded and nothing local changes, but one
      // that says what happened.
      if (base) {
        return PublicationOutcome(
            conflict(prepared, started, sync::bucket_lost_base_reason(*base)));
      }
    } else if (started->state == HeadState::Cleaning) {
      return std::unexpected(remote::head_cleaning());
    } else if (started->revision == revision) {
      // Already current: a repeated publication whose reply was lost.
      if (!verify_existing_publication_) {
        return PublicationOutcome(published(prepared, plan, started->epoch));
      }
      auto stabilized = reader_.stabilize_retained_history(current);
      if (!stabilized) return std::unexpected(std::move(stabilized.error()));
      if (same_cells(stabilized->observation, current)) {
        return PublicationOutcome(published(prepared, plan, started->epoch));
      }
      current = std::move(stabilized->observation);
      continue;
    } else if (started->revision != base) {
      return PublicationOutcome(conflict(prepared, started, std::string(kNotTheBase)));
    }

    auto stabilized = reader_.stabilize_retained_history(current);
    if (!stabilized) return std::unexpected(std::move(stabilized.error()));
    if (!same_cells(stabilized->observation, current)) {
      current = std::move(stabilized->observation);
      continue;
    }
    const RemoteHistory* history = stabilized->history.get();

    if (auto collision = smallest_collision(plan->revision_record(), history)) {
      return std::unexpected(TessoraDbRuntimeError::identity_collision(std::move(*collision)));
    }
    const std::uint64_t epoch = started ? started->epoch : 0;
    auto proof = build_proof(*plan, history);
    if (!proof) return std::unexpected(std::move(proof.error()));
    auto next = current.with_head(Head{revision, epoch, HeadState::Open, proof->digest});
    if (!next) return std::unexpected(std::move(next.error()));
    // Prepared before anything is uploaded, committed only once the swap won.
    // The history outlives the plan, round after round of a long backlog:
    // it keeps the revision without its recipes, which the object this
    // publication stores holds for any reader that opens them.
    auto promotion = reader_.prepare_publication_cache(
        current, *next, revision, plan->revision_record().without_recipes());
    if (!promotion) return std::unexpected(std::move(promotion.error()));

    PublicationObjectSource source(prepared, reader_, std::move(*proof), complete);
    if (auto written = writer.write(bucket, source); !written) {
      return std::unexpected(std::move(written.error()));
    }

    // The commit point. Puts run concurrently, so the objects may have been
    // stored in any order; only a won swap, after every put succeeded, makes
    // the revision reachable.
    if (!next->head_bytes) {
      return fail(ErrorKind::InternalFailure, "publication replacement lost its head bytes");
    }
    CellExpectation expected;
    if (current.head_bytes) expected.emplace(*current.head_bytes);
    auto swapped = bucket.head_swap(expected, *next->head_bytes);
    if (!swapped) return std::unexpected(std::move(swapped.error()));
    if (*swapped) {
      // The head already names the revision; a cache that cannot follow
      // only costs the next reader a verification.
      (void)reader_.record_publication(std::move(*promotion));
      return PublicationOutcome(published(prepared, plan, epoch));
    }

    auto after = observe_cells(bucket);
    if (!after) return std::unexpected(std::move(after.error()));
    current = std::move(*after);
    reported = current.head;
    if (started && current.head && started->revision == current.head->revision &&
        (started->epoch != current.head->epoch || started->state != current.head->state)) {
      complete = true;
    }
  }

  // Out of attempts. A head still on the base (or already on this revision)
  // means nobody published over the prefix: the cells moved for other
  // reasons (a collection, floor moves). Reporting a conflict there would
  // send the caller to rebase onto its own base and replay every commit for
  // nothing, so it is a deferral to retry later.
  const bool nobody_published =
      reported ? reported->revision == revision || reported->revision == base : !base;
  if (nobody_published) return fail(ErrorKind::SyncDeferred, kRetryLimit);
  return PublicationOutcome(conflict(prepared, reported, std::string(kRetryLimit)));
}

Result<PublicationOutcome> exchange(const PreparedSync& prepared,
                                    std::shared_ptr<BucketStorage> bucket) {
  return exchange_with_upload_options(prepared, std::move(bucket), UploadOptions());
}

Result<PublicationOutcome> exchange_with_upload_options(const PreparedSync& prepared,
                                                        std::shared_ptr<BucketStorage> bucket,
                                                        UploadOptions options) {
  auto context = Publisher::with_upload_options(std::move(bucket), prepared.engine_profile(),
                                                      prepared.encryption_key(), 16,
                                                      std::move(options), false);
  if (!context) return std::unexpected(std::move(context.error()));
  return context->exchange(prepared);
}

}  // namespace tessoradb::runtime::publication
