// A host's bucket table over a runtime bucket store whose every call
// sleeps a fixed time first, as a bucket across a network answers: the
// benchmarks' stand-in for a remote object store.
#pragma once

#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "runtime/storage/bucket_storage.hpp"
#include "support/forwarding_bucket_table.hpp"
#include "tessoradb/tessoradb_runtime.h"

namespace tessoradb::bench {

class SlowHostBucket {
 public:
  SlowHostBucket(std::shared_ptr<runtime::BucketStorage> inner, std::chrono::milliseconds delay)
      : inner_(std::move(inner)), delay_(delay) {}

  // The table, valid while this host lives.
  TessoraDbRuntimeBucketAdapterV1 table() { return test::forwarding_bucket_table(this); }

  // The store, once this call's delay has passed.
  static runtime::BucketStorage& forwarded(void* context) {
    auto& host = *static_cast<SlowHostBucket*>(context);
    std::this_thread::sleep_for(host.delay_);
    return *host.inner_;
  }

 private:
  std::shared_ptr<runtime::BucketStorage> inner_;
  std::chrono::milliseconds delay_;
};

}  // namespace tessoradb::bench
