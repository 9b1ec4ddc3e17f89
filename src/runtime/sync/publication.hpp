// Publication: one prepared sync (a frozen prefix with its plan) becomes the
// bucket's head revision. The plan's objects are uploaded through a batch
// writer, then one compare-and-swap of the whole head cell, against the
// bytes read in the same attempt, makes the revision current. That swap is
// the only commit point: objects stored by an attempt that then failed or
// lost stay in the bucket unreferenced (a collection removes them), and no
// step ever takes a stored revision object as evidence that what it names
// was stored too.
//
// A lost swap is retried on a fresh reading of the cells, four attempts in
// all. Another client's revision at the head is a conflict; a head that
// kept its revision but changed epoch or state (a collection's tenure)
// makes the next attempts upload every piece and chunk, since a collection
// may have removed objects the incremental upload would rely on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/domain/wire/hashing.hpp"
#include "runtime/remote/immutable_batch_reader.hpp"
#include "runtime/remote/remote_reader.hpp"
#include "runtime/remote/retained_history_cache.hpp"
#include "runtime/storage/bucket_storage.hpp"
#include "runtime/sync/batched_uploads.hpp"
#include "runtime/sync/prepared_sync.hpp"
#include "runtime/sync/publication_outcome.hpp"

namespace tessoradb::runtime::publication {

// Publishes prepared syncs of one remote identity (engine profile and
// optional key) to one bucket. Used by one caller at a time; the reader's
// retained-history cache may be shared with other readers of the remote.
class Publisher {
 public:
  // With a cache, the reader shares it (refused with the reader's
  // contract_violation when the cache belongs to another identity);
  // without, the reader makes its own. `writer` must not be null.
  static Result<Publisher> create(std::shared_ptr<BucketStorage> bucket,
                                        SqliteEngineProfile engine_profile,
                                        std::optional<wire::EncryptionKey> encryption_key,
                                        std::shared_ptr<const ImmutableBatchReader> batch_reader,
                                        std::shared_ptr<RetainedHistoryCache> cache,
                                        std::shared_ptr<ImmutableBatchWriter> writer,
                                        bool verify_existing_publication);
  // Platform reader and writer (at most 128 objects pending):
  // `remote::read_concurrency_out_of_range` outside 1..256, then
  // `sync::write_concurrency_out_of_range` outside 1..128.
  static Result<Publisher> with_platform_transfers(
      std::shared_ptr<BucketStorage> bucket, SqliteEngineProfile engine_profile,
      std::optional<wire::EncryptionKey> encryption_key, std::uint64_t read_concurrency,
      std::uint64_t write_concurrency, bool verify_existing_publication);
  // A platform reader; `options` as the writer.
  static Result<Publisher> with_upload_options(
      std::shared_ptr<BucketStorage> bucket, SqliteEngineProfile engine_profile,
      std::optional<wire::EncryptionKey> encryption_key, std::uint64_t read_concurrency,
      UploadOptions options, bool verify_existing_publication);

  // `exchange_with_writer` with the publisher's own writer.
  Result<PublicationOutcome> exchange(const PreparedSync& prepared);

  // Publishes `prepared`, uploading through `writer`. Outcomes: Published
  // (also when the head already names the plan's revision: a repeated
  // publication after a lost reply uploads nothing); Conflict, its reason
  // saying which, for a staged winner (the bucket is not touched), for a
  // head that is not the prepared base, and when four attempts were used
  // while the head moved to another revision. Failures:
  // `sync::foreign_remote_identity`; `remote::head_cleaning`; the exhausted
  // retry limit when four attempts were used while the head still named the
  // base or the plan's revision (nobody published over it: retry later
  // rather than rebase); identity_collision
  // for a prefix transaction already retained (the smallest id); integrity
  // failures of the proof; errors of the cell reads, stabilisation, upload
  // and head swap unchanged (after a swap error the head may or may not
  // have moved: a rerun finds out).
  Result<PublicationOutcome> exchange_with_writer(const PreparedSync& prepared,
                                                  ImmutableBatchWriter& writer);

  RemoteReader& reader() noexcept { return reader_; }
  const RemoteReader& reader() const noexcept { return reader_; }
  const std::shared_ptr<ImmutableBatchWriter>& writer() const noexcept { return writer_; }
  bool verify_existing_publication() const noexcept { return verify_existing_publication_; }

 private:
  Publisher(RemoteReader reader, std::shared_ptr<ImmutableBatchWriter> writer,
                  bool verify_existing_publication)
      : reader_(std::move(reader)),
        writer_(std::move(writer)),
        verify_existing_publication_(verify_existing_publication) {}

  RemoteReader reader_;
  // Never null.
  std::shared_ptr<ImmutableBatchWriter> writer_;
  bool verify_existing_publication_;
};

// A one-off publisher over the prepared sync's own identity, read concurrency
// 16, uploading with default `UploadOptions` (or these).
Result<PublicationOutcome> exchange(const PreparedSync& prepared,
                                    std::shared_ptr<BucketStorage> bucket);
Result<PublicationOutcome> exchange_with_upload_options(const PreparedSync& prepared,
                                                        std::shared_ptr<BucketStorage> bucket,
                                                        UploadOptions options);

}  // namespace tessoradb::runtime::publication
