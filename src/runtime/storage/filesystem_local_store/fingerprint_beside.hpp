// The fingerprint of one large group payload, taken on a thread of its own
// while the committing caller checksums and writes the same bytes: a
// payload the receipt hasher cannot take (larger than its queue) would
// otherwise be hashed after its write, on the commit's path, which for a
// group of a few hundred megabytes took as long as a tenth of the commit.
#pragma once

#include <optional>
#include <thread>

#include "runtime/domain/domain.hpp"
#include "runtime/storage/local_codec.hpp"

namespace tessoradb::runtime::local_store {

class FingerprintBeside {
 public:
  // Starts hashing `payload`, which must stay as it is until `take` or the
  // destructor; hashes nothing yet when no thread can be started (`take`
  // then hashes on the caller's thread).
  explicit FingerprintBeside(const local_codec::GroupPayload& payload) noexcept;
  // Waits for the thread, whose digest is then dropped.
  ~FingerprintBeside();
  FingerprintBeside(const FingerprintBeside&) = delete;
  FingerprintBeside& operator=(const FingerprintBeside&) = delete;

  // The payload's fingerprint (`group_receipts::fingerprint`), once.
  Digest take();

 private:
  void join() noexcept;

  const local_codec::GroupPayload& payload_;
  std::optional<Digest> digest_;  // written by the thread, read after the join
  std::thread thread_;
};

}  // namespace tessoradb::runtime::local_store
