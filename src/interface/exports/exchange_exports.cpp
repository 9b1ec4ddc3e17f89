// Opening, inspecting, collecting, maintaining, closing and releasing
// exchanges.
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

#include "interface/bucket_storage_adapter.hpp"
#include "interface/exchange_handles.hpp"
#include "interface/interface_errors.hpp"
#include "interface/lib/call_boundary.hpp"
#include "interface/status_records.hpp"
#include "runtime/platform/shared_library.hpp"
#include "runtime/storage/filesystem_bucket/filesystem_bucket_storage.hpp"
#include "runtime/sync/sync_errors.hpp"
#include "tessoradb/tessoradb_runtime.h"

namespace {

using tessoradb::interface::contract;
using tessoradb::runtime::ErrorKind;
using tessoradb::runtime::Result;
namespace interface = tessoradb::interface;
namespace runtime = tessoradb::runtime;

// The parser takes the record by reference, so a null pointer has to be refused before it is
// dereferenced. Both open exports call this before they touch any storage, so a bad options record
// never leaves a bucket to clean up.
Result<interface::ExchangeOptions> options_from(const TessoraDbRuntimeExchangeOptionsV1* options) {
  if (options == nullptr) return std::unexpected(contract("exchange options are null"));
  return interface::parse_exchange_options(*options);
}

// The bucket directory's path: UTF-8, not empty, and free of NUL bytes,
// since the file system is reached through NUL-terminated paths and
// "a/b\0c" would open "a/b".
Result<std::string> bucket_root(const TessoraDbRuntimeBytesV1* root) {
  // The view itself is checked here because the next line reads its data and length fields.
  if (root == nullptr) return std::unexpected(contract("bucket root view is null"));
  auto text = interface::read_utf8(root->data, root->length, "bucket root");
  if (!text) return std::unexpected(std::move(text.error()));
  if (text->empty()) return std::unexpected(contract("bucket root must not be empty"));
  if (text->find('\0') != std::string::npos) {
    return std::unexpected(contract("bucket root must not contain an embedded NUL byte"));
  }
  return text;
}

// What collect and the reporting maintenance check and write before any
// work: the record's pointer, its size, then its header and zeros.
Result<TessoraDbRuntimeCollectionReportV1*> prepare_report(
    TessoraDbRuntimeCollectionReportV1* report, std::uint32_t report_size) {
  // The pointer is checked before the size, and both before the first write, so a refused call
  // leaves the host's memory as it was.
  auto out = interface::require_output(report, "collection report");
  if (!out) return std::unexpected(std::move(out.error()));
  if (auto sized = interface::require_output_size(report_size, sizeof(*report),
                                                  "collection report");
      !sized) {
    return std::unexpected(std::move(sized.error()));
  }
  // Resetting the report before the real work means a later failure cannot leave old contents
  // behind. A collect with keep_last 0, for example, returns an error with the report already
  // reset.
  interface::write_collection_report(*report, std::nullopt);
  return report;
}

// The scheduled collection, if any, under the exchange lock.
Result<std::optional<runtime::CollectionReport>> maintain(uint64_t exchange) {
  // Shared by both maintenance exports, which differ only in whether the report is passed on. An
  // empty optional is still success; only the outer Result carries a failure.
  return interface::with_open_exchange(
      exchange, [](runtime::ExchangeContext& context, interface::AbiExchange&) {
        return context.maintain();
      });
}

}  // namespace

// Opens the directory as a bucket, derives an identity from its canonical path, then registers
// both as an exchange. The handle slot is zeroed first and set only as the last step, so the host
// reads 0 after any failure that follows the pointer check.
extern "C" int32_t tessoradb_runtime_exchange_open_filesystem_v1(
    const TessoraDbRuntimeExchangeOptionsV1* options, const TessoraDbRuntimeBytesV1* root,
    uint64_t* exchange_out, TessoraDbRuntimeErrorV1* error) {
  // The lambda's Result is what run_export turns into the return code and the error record, which
  // is why the body uses early returns of std::unexpected throughout.
  return interface::run_export(error, [&]() -> Result<void> {
    auto out = interface::require_output(exchange_out, "exchange handle");
    if (!out) return std::unexpected(std::move(out.error()));
    **out = 0;
    // Options and path are both validated before the storage is opened. From the open onward, each
    // error path in this function has to close the bucket itself.
    auto parsed = options_from(options);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    auto path = bucket_root(root);
    if (!path) return std::unexpected(std::move(path.error()));
    auto opened = runtime::FilesystemBucketStorage::open(runtime::platform::Path(*path));
    if (!opened) return std::unexpected(std::move(opened.error()));
    // Held as a shared_ptr to the base class and passed on by copy below, so this function still
    // has a reference with which to close the bucket if open_exchange fails. Moving it into that
    // call would leave nothing to close.
    std::shared_ptr<runtime::BucketStorage> bucket = std::move(*opened);
    // The identity comes from the canonical path rather than the caller's text, so that two
    // spellings of one directory, such as "a/b" and "a/./b", do not count as different buckets.
    // Key rotation relies on this when it compares identities.
    auto canonical = runtime::platform::canonical_path(*path);
    if (!canonical) {
      (void)bucket->close();
      // Reported as Unavailable and not as a contract error: the arguments have passed their
      // checks by now, and it is the file system that failed.
      return runtime::fail(ErrorKind::Unavailable, "bucket filesystem identity failed: {}",
                           canonical.error());
    }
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

// Same sequence as the filesystem open, but the storage is built from the host's adapter record
// and the identity from its table. Here too the handle slot stays 0 until the exchange is open.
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
    // Must run before the next statement, which moves the storage away; after that move there
    // would be no table left to read through this pointer.
    auto identity = interface::BucketStorageIdentity::host((*storage)->table());
    auto handle =
        interface::open_exchange(std::move(*parsed), std::move(*storage), std::move(identity));
    if (!handle) return std::unexpected(std::move(handle.error()));
    **out = *handle;
    return {};
  });
}

// Fills the status in two stages: the host's record is reset first, then a local record is
// completed and copied over it in one assignment.
extern "C" int32_t tessoradb_runtime_exchange_status_v1(
    uint64_t exchange, TessoraDbRuntimeExchangeStatusV1* status_out, uint32_t status_size,
    TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&]() -> Result<void> {
    auto out = interface::require_output(status_out, "exchange status");
    if (!out) return std::unexpected(std::move(out.error()));
    if (auto sized =
            interface::require_output_size(status_size, sizeof(*status_out), "exchange status");
        !sized) {
      return sized;
    }
    // Done before the handle is used, so an unknown handle or a failing status call leaves a
    // record with a valid header and zeros.
    tessoradb_runtime_exchange_status_init_v1(status_out);
    return interface::with_open_exchange(
        exchange, [&](runtime::ExchangeContext& context, interface::AbiExchange&) -> Result<void> {
          auto status = context.status();
          if (!status) return std::unexpected(std::move(status.error()));
          // Built locally so the host's record never holds a half-filled status; it changes only
          // once each field is known.
          TessoraDbRuntimeExchangeStatusV1 record;
          tessoradb_runtime_exchange_status_init_v1(&record);
          // The flag separates "no count known" from "a count of zero", since value_or(0) stores 0
          // in both cases. Readers must look at the flag before the number.
          record.retained_revisions_present = status->retained_revisions.has_value() ? 1 : 0;
          record.retained_revisions = status->retained_revisions.value_or(0);
          record.pending_maintenance = status->maintenance_pending ? 1 : 0;
          record.retention_failures = status->retention_decision_failures;
          // last_collection is the report's bytes after its header, in the
          // same order.
          TessoraDbRuntimeCollectionReportV1 last;
          interface::write_collection_report(last, status->last_collection);
          // Stops the build if a field is added to one record and not to the other. It compares
          // sizes only, so the order of the fields has to be kept equal by hand.
          static_assert(sizeof record.last_collection ==
                        sizeof(last) - offsetof(TessoraDbRuntimeCollectionReportV1, available));
          std::memcpy(&record.last_collection, &last.available, sizeof record.last_collection);
          *status_out = record;
          return {};
        });
  });
}

// Returns the head revision as raw bytes plus a presence flag. The function takes no size
// argument, so revision_out must point to at least 32 writable bytes.
extern "C" int32_t tessoradb_runtime_exchange_current_revision_v1(uint64_t exchange,
                                                                  uint8_t* revision_out,
                                                                  uint32_t* present_out,
                                                                  TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&]() -> Result<void> {
    // Both pointers are checked together before either is written, so a call with one null output
    // leaves the other untouched.
    if (revision_out == nullptr || present_out == nullptr) {
      return std::unexpected(interface::null_output("current-revision"));
    }
    std::memset(revision_out, 0, 32);
    *present_out = 0;
    return interface::with_open_exchange(
        exchange, [&](runtime::ExchangeContext& context, interface::AbiExchange&) -> Result<void> {
          auto revision = context.current_head_revision();
          if (!revision) return std::unexpected(std::move(revision.error()));
          // An exchange without a head revision is not an error: the call succeeds with the flag
          // at 0 and 32 zero bytes. The flag is set after the copy.
          if (*revision) {
            const auto bytes = (*revision)->bytes();
            std::memcpy(revision_out, bytes.data(), bytes.size());
            *present_out = 1;
          }
          return {};
        });
  });
}

// Has no output besides the return code and the error record; the Result of
// ensure_current_exchange is passed through unchanged.
extern "C" int32_t tessoradb_runtime_exchange_ensure_current_v1(uint64_t exchange,
                                                                TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&]() -> Result<void> {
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
    // The counters belong to the bucket and not to the context, yet the read still goes through
    // with_open_exchange so that the handle is checked as in the other calls.
    return interface::with_open_exchange(
        exchange, [&](runtime::ExchangeContext&, interface::AbiExchange& entry) -> Result<void> {
          const auto values = entry.bucket()->counters().values();
          // One block copy fills the consecutive counter fields starting at gets. The order of the
          // values array must therefore match the order of the record's fields, and a new counter
          // has to be added at the same position in both.
          std::memcpy(&counters_out->gets, values.data(), sizeof(values));
          return {};
        });
  });
}

extern "C" int32_t tessoradb_runtime_exchange_collect_v1(
    uint64_t exchange, uint64_t keep_last, uint32_t recover_abandoned,
    TessoraDbRuntimeCollectionReportV1* report_out, uint32_t report_size,
    TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&]() -> Result<void> {
    auto report = prepare_report(report_out, report_size);
    if (!report) return std::unexpected(std::move(report.error()));
    // Refused before the exchange is looked up, so 1 is the smallest number that reaches the
    // collector.
    if (keep_last == 0) return std::unexpected(runtime::sync::keep_last_not_positive());
    // The flag crosses the C boundary as an integer. A value such as 2 is refused instead of being
    // read as true, so the == 1 below loses no information.
    if (recover_abandoned > 1) {
      return std::unexpected(contract("recover_abandoned must be zero or one"));
    }
    auto collected = interface::with_open_exchange(
        exchange, [&](runtime::ExchangeContext& context, interface::AbiExchange&) {
          return context.collect(keep_last, recover_abandoned == 1);
        });
    if (!collected) return std::unexpected(std::move(collected.error()));
    // Written after the callback has returned, from the result it handed back. On an error this
    // line is not reached and the report keeps its reset contents.
    interface::write_collection_report(**report, *collected);
    return {};
  });
}

// Runs the same maintenance as the reporting variant but drops the collection report, so the host
// cannot tell from success alone whether a collection ran.
extern "C" int32_t tessoradb_runtime_exchange_maintain_v1(uint64_t exchange,
                                                          TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&]() -> Result<void> {
    auto done = maintain(exchange);
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
  });
}

extern "C" int32_t tessoradb_runtime_exchange_maintain_report_v1(
    uint64_t exchange, TessoraDbRuntimeCollectionReportV1* report_out, uint32_t report_size,
    TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&]() -> Result<void> {
    auto report = prepare_report(report_out, report_size);
    if (!report) return std::unexpected(std::move(report.error()));
    auto done = maintain(exchange);
    if (!done) return std::unexpected(std::move(done.error()));
    // When no collection was due, the optional is empty and this writes the same contents that
    // prepare_report already put there.
    interface::write_collection_report(**report, *done);
    return {};
  });
}

// Takes only the handle number and returns the Result of close_exchange as it is, so the outcome
// for a handle in any state is decided there and not here.
extern "C" int32_t tessoradb_runtime_exchange_close_v1(uint64_t exchange,
                                                       TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&] { return interface::close_exchange(exchange); });
}

// A separate entry point from close, forwarding to release_exchange in the same way; neither
// export calls the other.
extern "C" int32_t tessoradb_runtime_exchange_release_v1(uint64_t exchange,
                                                         TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&] { return interface::release_exchange(exchange); });
}
