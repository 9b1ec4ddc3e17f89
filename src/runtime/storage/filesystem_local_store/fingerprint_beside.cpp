/*
 * Hashes a group payload on a second thread so the digest can be ready when the caller asks for
 * it. The hash runs from construction, and both `take` and the destructor join before the members
 * it uses go away.
 */
#include "runtime/storage/filesystem_local_store/fingerprint_beside.hpp"

#include <utility>

#include "runtime/platform/named_thread.hpp"
#include "runtime/storage/group_receipts.hpp"

namespace tessoradb::runtime::local_store {

FingerprintBeside::FingerprintBeside(const local_codec::GroupPayload& payload) noexcept
    : payload_(payload) {
  auto started = platform::start_named_thread(
      platform::ThreadName{"tessoradb_runtime-group-hash", "tdb-group-hash"}, [this]() noexcept {
        try {
          digest_ = group_receipts::fingerprint(payload_);
        } catch (...) {
          // Left to `take`, which hashes on the caller's thread.
        }
      });
  if (started) thread_ = std::move(*started);
}

FingerprintBeside::~FingerprintBeside() {
  join();
}

void FingerprintBeside::join() noexcept {
  if (thread_.joinable()) thread_.join();
}

Digest FingerprintBeside::take() {
  join();
  // Empty when the thread never started or its hash threw; hashing again here lets an exception
  // reach the caller.
  if (digest_) return *std::exchange(digest_, std::nullopt);
  return group_receipts::fingerprint(payload_);
}

}  // namespace tessoradb::runtime::local_store
