// The records an exchange trades with the runtime, as the client builds and
// reads them. Building never fails (the runtime checks the values); reading
// is strict: every flag must be 0 or 1 and an absent value all zeros, so a
// record the runtime could not have meant is refused rather than guessed at.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "app/integrator/client_error.hpp"
#include "app/integrator/sync_digest.hpp"
#include "tessoradb/tessoradb_runtime.h"

namespace tessoradb::app::integrator {

struct ExchangeOptions {
  struct Retention {
    std::uint64_t keep_last = 0;
    std::uint64_t collect_at = 0;
  };

  std::optional<Retention> retention;
  std::uint32_t read_concurrency = 16;
  std::uint32_t write_concurrency = 16;
};

// Without retention both retention fields are 0.
TessoraDbRuntimeExchangeOptionsV1 raw_exchange_options(const ExchangeOptions& options) noexcept;

struct CollectionReport {
  bool deferred = false;
  std::optional<Digest> floor_before;
  std::optional<Digest> floor_after;
  // The collection's three counts in record order (head epoch, retained
  // objects, deleted objects).
  std::array<std::uint64_t, 3> counts{};

  friend bool operator==(const CollectionReport&, const CollectionReport&) = default;
};

// The report, or none when the runtime had nothing to report (then every
// other field must be zero too).
Result<std::optional<CollectionReport>> collection_report(
    const TessoraDbRuntimeCollectionReportV1& record);

struct ExchangeStatus {
  std::optional<std::uint64_t> retained_count;
  std::optional<CollectionReport> last_collection;
  // Post-publication retention decisions that failed since the exchange opened.
  std::uint64_t maintenance_failures = 0;
  // A maintenance collection was scheduled after a publication and has not run.
  bool maintenance_pending = false;
};

Result<ExchangeStatus> exchange_status(const TessoraDbRuntimeExchangeStatusV1& record);

// The head revision from the current-revision call's two outputs.
Result<std::optional<Digest>> current_revision_of(std::uint32_t present, const Digest& bytes);

struct KeyRotationOptions {
  std::string client_id = "key-rotation";
  Digest new_key{};
  std::uint32_t read_concurrency = 16;
  std::uint32_t write_concurrency = 16;
  // 0 rollback, 1 WAL.
  std::uint32_t engine_profile = 1;
  std::optional<Digest> source_key;
  std::optional<Digest> source_revision;

  // The defaults above with `new_key`.
  static KeyRotationOptions create(const Digest& new_key);
};

// The record points into `options`' client id: it is valid while `options`
// lives unchanged.
TessoraDbRuntimeKeyRotationOptionsV1 raw_key_rotation_options(
    const KeyRotationOptions& options) noexcept;

struct KeyRotationReport {
  std::uint64_t source_count = 0;
  Digest source_revision{};
  Digest target_revision{};
  Digest target_key_identity{};
  std::optional<Digest> source_key_identity;
  // False when the target already held this rotation and nothing was written.
  bool written = false;
};

Result<KeyRotationReport> key_rotation_report(const TessoraDbRuntimeKeyRotationReportV1& record);

}  // namespace tessoradb::app::integrator
