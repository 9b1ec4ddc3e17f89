// Opening, inspecting, closing and releasing exchanges.
#include <cstring>
#include <string>

#include "interface/bucket_storage_adapter.hpp"
#include "interface/exchange_handles.hpp"
#include "interface/interface_errors.hpp"
#include "interface/lib/call_boundary.hpp"
#include "runtime/platform/shared_library.hpp"
#include "runtime/storage/filesystem_bucket/filesystem_bucket_storage.hpp"
#include "tessoradb/tessoradb_runtime.h"

namespace {

using tessoradb::interface::contract;
using tessoradb::runtime::ErrorKind;
using tessoradb::runtime::Result;
namespace interface = tessoradb::interface;
namespace runtime = tessoradb::runtime;

// Refuses a null pointer before it is dereferenced; the fields themselves are judged by
// parse_exchange_options.
Result<interface::ExchangeOptions> options_from(const TessoraDbRuntimeExchangeOptionsV1* options) {
  if (options == nullptr) return std::unexpected(contract("exchange options are null"));
  return interface::parse_exchange_options(*options);
}

// The bucket directory's path: UTF-8, not empty, and free of NUL bytes,
// since the file system is reached through NUL-terminated paths and
// "a/b\0c" would open "a/b".
Result<std::string> bucket_root(const TessoraDbRuntimeBytesV1* root) {
  if (root == nullptr) return std::unexpected(contract("bucket root view is null"));
  // The encoding is checked first, so bytes that fail as UTF-8 are reported as such even if they
  // also hold a NUL.
  auto text = interface::read_utf8(root->data, root->length, "bucket root");
  if (!text) return std::unexpected(std::move(text.error()));
  if (text->empty()) return std::unexpected(contract("bucket root must not be empty"));
  if (text->find('\0') != std::string::npos) {
    return std::unexpected(contract("bucket root must not contain an embedded NUL byte"));
  }
  return text;
}

// The target is a reference to an array of 32 bytes, so a bare pointer or an array of another size
// does not compile. The copy takes its length from the digest, which must therefore be no longer
// than 32 bytes.
void copy_digest(std::uint8_t (&target)[32], const runtime::Digest& digest) {
  const auto bytes = digest.bytes();
  std::memcpy(target, bytes.data(), bytes.size());
}

}  // namespace

// Opens an exchange over a bucket in a directory. Until open_exchange succeeds the opened bucket
// is this function's to close, so each failing step after the open closes it before returning.
extern "C" int32_t tessoradb_runtime_exchange_open_filesystem_v1(
    const TessoraDbRuntimeExchangeOptionsV1* options, const TessoraDbRuntimeBytesV1* root,
    uint64_t* exchange_out, TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&]() -> Result<void> {
    // The handle is set to 0 before anything else is checked. No registered entry has the token 0,
    // so a host that uses the output after a failure is refused instead of reaching an older
    // exchange.
    auto out = interface::require_output(exchange_out, "exchange handle");
    if (!out) return std::unexpected(std::move(out.error()));
    **out = 0;
    // Options and path are both judged before the storage is opened, so a malformed argument does
    // not touch the directory.
    auto parsed = options_from(options);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    auto path = bucket_root(root);
    if (!path) return std::unexpected(std::move(path.error()));
    auto opened = runtime::FilesystemBucketStorage::open(runtime::platform::Path(*path));
    if (!opened) return std::unexpected(std::move(opened.error()));
    // Held here as a shared reference to the base type, so that the failure paths below can still
    // reach the bucket.
    std::shared_ptr<runtime::BucketStorage> bucket = std::move(*opened);
    // The identity is built from the canonical path and not from the host's spelling of it, which
    // may name one directory in several ways.
    auto canonical = runtime::platform::canonical_path(*path);
    if (!canonical) {
      (void)bucket->close();
      // The platform's error is placed inside the message, and the failure gets the kind
      // Unavailable, since it concerns the file system and not the host's arguments.
      return runtime::fail(ErrorKind::Unavailable, "bucket filesystem identity failed: {}",
                           canonical.error());
    }
    // `bucket` is passed without a move, unlike the options, because it is needed again if this
    // fails.
    auto handle = interface::open_exchange(std::move(*parsed), bucket,
                                           interface::BucketStorageIdentity::directory(*canonical));
    if (!handle) {
      (void)bucket->close();
      return std::unexpected(std::move(handle.error()));
    }
    **out = *handle;
    return {};
  });
}

// Opens an exchange over storage that the host supplies through an adapter. The checks run in the
// same order as for a directory, but the identity comes from the adapter's table in place of a
// path.
extern "C" int32_t tessoradb_runtime_exchange_open_with_bucket_v1(
    const TessoraDbRuntimeExchangeOptionsV1* options,
    const TessoraDbRuntimeBucketAdapterV1* adapter, uint64_t* exchange_out,
    TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&]() -> Result<void> {
    auto out = interface::require_output(exchange_out, "exchange handle");
    if (!out) return std::unexpected(std::move(out.error()));
    **out = 0;
    auto parsed = options_from(options);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    auto storage = interface::CallbackBucketStorage::from_adapter(adapter);
    if (!storage) return std::unexpected(std::move(storage.error()));
    // The identity must be taken in a statement of its own, before the storage is moved. Inside
    // the call below, the order in which arguments are evaluated is unspecified, and table() could
    // be reached through a moved-from pointer.
    auto identity = interface::BucketStorageIdentity::host((*storage)->table());
    auto handle =
        interface::open_exchange(std::move(*parsed), std::move(*storage), std::move(identity));
    if (!handle) return std::unexpected(std::move(handle.error()));
    **out = *handle;
    return {};
  });
}

// Reports retention and the last collection of an exchange. The host's record is initialised early
// and replaced as a whole at the end.
extern "C" int32_t tessoradb_runtime_exchange_status_v1(
    uint64_t exchange, TessoraDbRuntimeExchangeStatusV1* status_out, uint32_t status_size,
    TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&]() -> Result<void> {
    auto out = interface::require_output(status_out, "exchange status");
    if (!out) return std::unexpected(std::move(out.error()));
    // The size must be checked before the init call below, which writes into the host's record.
    if (auto sized =
            interface::require_output_size(status_size, sizeof(*status_out), "exchange status");
        !sized) {
      return sized;
    }
    // Done before the exchange is looked up, so a failure from there on leaves an initialised
    // record and not the host's old bytes.
    tessoradb_runtime_exchange_status_init_v1(status_out);
    return interface::with_open_exchange(
        exchange, [&](runtime::ExchangeContext& context, interface::AbiExchange&) -> Result<void> {
          auto status = context.status();
          if (!status) return std::unexpected(std::move(status.error()));
          // Filled as a local record and copied out in one assignment, so the host's record never
          // holds half of a status.
          TessoraDbRuntimeExchangeStatusV1 record;
          tessoradb_runtime_exchange_status_init_v1(&record);
          // The flag tells an absent count from a real 0, as value_or gives 0 for both.
          record.retained_revisions_present = status->retained_revisions.has_value() ? 1 : 0;
          record.retained_revisions = status->retained_revisions.value_or(0);
          record.pending_maintenance = status->maintenance_pending ? 1 : 0;
          record.retention_failures = status->retention_decision_failures;
          // Without a last collection the whole block is skipped and those fields keep their
          // initial values.
          if (const auto& report = status->last_collection) {
            record.last_collection_available = 1;
            record.last_collection_deferred = report->deferred ? 1 : 0;
            // The floors before and after are optional independently of each other, so each has
            // its own flag; a report may carry one without the other.
            if (report->floor_before) {
              record.last_collection_floor_before_present = 1;
              copy_digest(record.last_collection_floor_before, *report->floor_before);
            }
            if (report->floor_after) {
              record.last_collection_floor_after_present = 1;
              copy_digest(record.last_collection_floor_after, *report->floor_after);
            }
            record.last_collection_head_epoch = report->epoch;
            record.last_collection_retained_objects = report->retained;
            record.last_collection_deleted_objects = report->deleted;
          }
          *status_out = record;
          return {};
        });
  });
}

// Gives the exchange's current head revision. `revision_out` carries no length, so the host must
// supply room for 32 bytes, which are cleared before the lookup.
extern "C" int32_t tessoradb_runtime_exchange_current_revision_v1(uint64_t exchange,
                                                                  uint8_t* revision_out,
                                                                  uint32_t* present_out,
                                                                  TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&]() -> Result<void> {
    if (revision_out == nullptr || present_out == nullptr) {
      return std::unexpected(interface::null_output("current-revision"));
    }
    std::memset(revision_out, 0, 32);
    *present_out = 0;
    return interface::with_open_exchange(
        exchange, [&](runtime::ExchangeContext& context, interface::AbiExchange&) -> Result<void> {
          auto revision = context.current_head_revision();
          if (!revision) return std::unexpected(std::move(revision.error()));
          // An exchange without a head revision is a success: `present_out` stays 0 and the 32
          // bytes stay zero.
          if (*revision) {
            const auto bytes = (*revision)->bytes();
            // The length comes from the revision, so it must not exceed the 32 bytes the host
            // provides.
            std::memcpy(revision_out, bytes.data(), bytes.size());
            *present_out = 1;
          }
          return {};
        });
  });
}

extern "C" int32_t tessoradb_runtime_exchange_ensure_current_v1(uint64_t exchange,
                                                                TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&]() -> Result<void> {
    // There is no output to prepare, so the context's own result goes straight back as the result
    // of the export.
    return interface::with_open_exchange(
        exchange, [](runtime::ExchangeContext& context, interface::AbiExchange&) {
          return context.ensure_current_exchange();
        });
  });
}

extern "C" int32_t tessoradb_runtime_exchange_bucket_counters_v1(
    uint64_t exchange, TessoraDbRuntimeBucketCounterSnapshotV1* counters_out,
    uint32_t counters_size, TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&]() -> Result<void> {
    auto out = interface::require_output(counters_out, "bucket counter");
    if (!out) return std::unexpected(std::move(out.error()));
    if (auto sized =
            interface::require_output_size(counters_size, sizeof(*counters_out), "bucket counter");
        !sized) {
      return sized;
    }
    tessoradb_runtime_bucket_counter_snapshot_init_v1(counters_out);
    return interface::with_open_exchange(
        exchange, [&](runtime::ExchangeContext&, interface::AbiExchange& entry) -> Result<void> {
          // The counters are read from the bucket held by the exchange's entry, so the context is
          // not used here.
          const auto values = entry.bucket()->counters().values();
          // One copy fills the counters from `gets` onwards. The record's fields must therefore
          // follow each other without gaps, in the order and width of the values; a counter added
          // or moved on one side has to change on the other too.
          std::memcpy(&counters_out->gets, values.data(), sizeof(values));
          return {};
        });
  });
}

extern "C" int32_t tessoradb_runtime_exchange_close_v1(uint64_t exchange,
                                                       TessoraDbRuntimeErrorV1* error) {
  // The result of close_exchange is passed on unchanged; closing and releasing are separate calls,
  // each with the handle.
  return interface::run_export(error, [&] { return interface::close_exchange(exchange); });
}

extern "C" int32_t tessoradb_runtime_exchange_release_v1(uint64_t exchange,
                                                         TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&] { return interface::release_exchange(exchange); });
}
