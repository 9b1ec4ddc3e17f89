// An upload concurrency policy kept by the host behind a callback table. The
// runtime relays starts, observations and resets and returns the limit the
// host wrote, unchecked; what a limit of 0 means is the uploads' business. A
// policy callback is not a storage callback: it runs without the
// storage-callback mark.
#pragma once

#include <memory>
#include <optional>

#include "runtime/remote/concurrency_policy.hpp"
#include "runtime/sync/batched_uploads.hpp"
#include "tessoradb/tessoradb_runtime.h"

namespace tessoradb::interface {

class CallbackConcurrencyPolicy final : public runtime::ConcurrencyPolicy {
 public:
  // Checks the table (null, size, version, the three callbacks) and copies it.
  static runtime::Result<std::unique_ptr<CallbackConcurrencyPolicy>> from_adapter(
      const TessoraDbRuntimeConcurrencyPolicyV1* table);

  runtime::Result<std::uint64_t> start() override;
  runtime::Result<std::uint64_t> observe(const runtime::TransferObservation& observation) override;
  runtime::Result<std::uint64_t> reset() override;

 private:
  explicit CallbackConcurrencyPolicy(const TessoraDbRuntimeConcurrencyPolicyV1& table)
      : table_(table) {}

  // Invariant: size 40, version 1, every callback non-null.
  TessoraDbRuntimeConcurrencyPolicyV1 table_;
};

// The upload options of an exchange step. A null record gives none: the
// exchange then writes with its own writer. Otherwise size, version, then
// the fields the kind allows (fixed, adaptive, or the host's policy table),
// then the policy's own checks, then the two maxima, concurrency first.
runtime::Result<std::optional<runtime::UploadOptions>> parse_upload_options(
    const TessoraDbRuntimeUploadOptionsV1* record);

}  // namespace tessoradb::interface
