// The remote side of a sync, as the sync steps see it: publish a prepared
// sync, or, with nothing to publish, make sure the bucket is in a state a
// sync may proceed from. `ExchangeContext` serves it over a bucket.
#pragma once

#include "runtime/domain/error.hpp"
#include "runtime/sync/batched_uploads.hpp"
#include "runtime/sync/prepared_sync.hpp"
#include "runtime/sync/publication_outcome.hpp"

namespace tessoradb::runtime {

class SyncExchangePort {
 public:
  virtual ~SyncExchangePort() = default;

  // Publishes with the port's own writer.
  virtual Result<PublicationOutcome> exchange(const PreparedSync& prepared) = 0;
  // Publishes, uploading through `writer`.
  virtual Result<PublicationOutcome> exchange_with_writer(const PreparedSync& prepared,
                                                          ImmutableBatchWriter& writer) = 0;
  // Succeeds when the remote head can be read and is not held by a
  // collection.
  virtual Result<void> ensure_current_exchange() = 0;

 protected:
  SyncExchangePort() = default;
  SyncExchangePort(const SyncExchangePort&) = default;
  SyncExchangePort& operator=(const SyncExchangePort&) = default;
};

}  // namespace tessoradb::runtime
