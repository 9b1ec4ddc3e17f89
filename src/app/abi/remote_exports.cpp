// The remote exports: a remote over a bucket directory or host storage, its
// status, collection and recovery, its close and its release.
#include <cstring>
#include <utility>

#include "app/abi/abi_errors.hpp"
#include "app/abi/export_frame.hpp"
#include "app/abi/option_parsers.hpp"
#include "app/abi/owner_frame.hpp"
#include "app/abi/remote_entry.hpp"
#include "app/abi/result_records.hpp"
#include "app/sdk/sdk_errors.hpp"
#include "tessoradb/tessoradb.h"

namespace tessoradb::app::abi {

namespace {

// These names go to take_record_output, which puts them in its errors about a null or wrongly
// sized record.
constexpr std::string_view kRemoteStatusName = "remote status";
constexpr std::string_view kCollectionReportName = "collection report";
// The size and version a host must put in the first two words of its adapter. The size is tied to
// the compiled struct by the static_assert in tessoradb_remote_from_storage_v1, so changing the
// struct breaks the build until this number follows.
constexpr std::uint32_t kBucketAdapterSize = 104;
constexpr std::uint32_t kBucketAdapterVersion = 1;

// Gives an opened remote its handle. The output is written only once the insert has succeeded, so
// a failure never leaves a handle that leads nowhere.
Result<void> register_remote(Remote remote, std::uint64_t& output) {
  auto entry = std::make_shared<RemoteEntry>(std::move(remote));
  auto handle = remote_registry().insert(std::move(entry));
  if (!handle) return std::unexpected(std::move(handle.error()));
  output = *handle;
  return {};
}

// Looks the handle up and locks its entry; the entry must not be released,
// and, when `require_open`, not closed.
struct LockedRemote {
  // Members are destroyed in reverse order, so the access goes before the reference that keeps its
  // entry alive. Swapping the two could free the entry while its lock is still held.
  std::shared_ptr<RemoteEntry> entry;
  RemoteEntry::Access fields;
};

// The lifecycle is read only under the lock, because another thread may close or release the
// remote between the lookup and the lock. The caller receives the lock with the result and keeps
// it until its own local goes out of scope, so the state checked here still holds while it works.
Result<LockedRemote> lock_remote(std::uint64_t handle, bool require_open) {
  auto entry = remote_registry().lookup(handle);
  if (!entry) return std::unexpected(std::move(entry.error()));
  auto fields = (*entry)->lock(kRemoteHandles.word);
  if (!fields) return std::unexpected(std::move(fields.error()));
  // Status and close pass false, so a closed remote gets through to them; collection and recovery
  // pass true and are refused.
  auto state = require_open ? check_open((*fields)->lifecycle, kRemoteClosed)
                            : check_not_released((*fields)->lifecycle, kRemoteHandles.word);
  if (!state) return std::unexpected(std::move(state.error()));
  // Moving the shared pointer leaves the entry where it is in memory, so the access moved beside
  // it still refers to the right one.
  return LockedRemote{std::move(*entry), std::move(*fields)};
}

// Expects a record that already holds its initial contents: an absent floor leaves its bytes at
// zero and is told apart from a floor of zero bytes by its present flag alone.
void fill_report(TessoraDbCollectionReportV1& record, const integrator::CollectionReport& report) {
  record.floor_before_present = report.floor_before ? 1 : 0;
  record.floor_after_present = report.floor_after ? 1 : 0;
  record.collection_flag = report.deferred ? 1 : 0;
  if (report.floor_before) {
    // The length copied is that of the record's field, so the report's floor must hold at least as
    // many bytes.
    std::memcpy(record.floor_before, report.floor_before->data(), sizeof record.floor_before);
  }
  if (report.floor_after) {
    std::memcpy(record.floor_after, report.floor_after->data(), sizeof record.floor_after);
  }
  // The counts are matched by position only: 0 is the head epoch, 1 the retained objects, 2 the
  // deleted ones. Reordering them where they are produced would still compile and mislabel the
  // numbers.
  record.head_epoch = report.counts[0];
  record.retained_objects = report.counts[1];
  record.deleted_objects = report.counts[2];
}

}  // namespace

// The one registry that the exports here and the re-encryption export look handles up in. The
// static is initialised once even when several threads make the first call together.
HandleRegistry<RemoteEntry>& remote_registry() {
  // Never destroyed: exports may run while the process exits.
  static auto* registry = new HandleRegistry<RemoteEntry>(kRemoteHandles);
  return *registry;
}

}  // namespace tessoradb::app::abi

using namespace tessoradb::app;
using namespace tessoradb::app::abi;

extern "C" {

int32_t tessoradb_remote_from_directory_v1(TessoraDbSliceV1 path,
                                           const TessoraDbRemoteOptionsV1* options,
                                           uint64_t* remote, TessoraDbErrorV1* error) {
  return run_owner_export(error, [&]() -> Result<void> {
    // The output is checked before the directory is opened, so a null output cannot leave an
    // opened remote that no handle reaches.
    auto output = take_output(remote, remote_output_null);
    if (!output) return std::unexpected(std::move(output.error()));
    auto text = slice_text(path, "remote directory path");
    if (!text) return std::unexpected(std::move(text.error()));
    // An empty path gets its own error here, before the options are parsed.
    if (text->empty()) return std::unexpected(errors::remote_path_empty());
    auto parsed = parse_remote_options(options);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    auto opened = Remote::from_directory_with_options(*text, *parsed);
    if (!opened) return std::unexpected(std::move(opened.error()));
    return register_remote(std::move(*opened), **output);
  });
}

int32_t tessoradb_remote_from_storage_v1(const TessoraDbRuntimeBucketAdapterV1* adapter,
                                         const TessoraDbRemoteOptionsV1* options, uint64_t* remote,
                                         TessoraDbErrorV1* error) {
  return run_owner_export(error, [&]() -> Result<void> {
    // Both pointers share one error, and nothing is written until both are known to be present.
    if (adapter == nullptr || remote == nullptr) {
      return std::unexpected(storage_adapter_or_output_null());
    }
    *remote = 0;
    // The header alone is this export's to check; the callbacks are the
    // runtime's when the exchange opens.
    std::uint32_t header[2];
    // Only these eight bytes are read before the layout is known to match. A host built with a
    // smaller table would otherwise have memory past its end copied. For example, a header of
    // {104, 1} passes, while {96, 1} or {104, 2} is refused before the full copy.
    std::memcpy(header, adapter, sizeof header);
    if (header[0] != kBucketAdapterSize || header[1] != kBucketAdapterVersion) {
      return std::unexpected(storage_adapter_layout_incompatible());
    }
    // The host's table need not outlive the call.
    TessoraDbRuntimeBucketAdapterV1 copied;
    static_assert(sizeof copied == kBucketAdapterSize);
    std::memcpy(&copied, adapter, sizeof copied);
    // Parsed before the storage is opened, so bad options fail without a remote having been made.
    auto parsed = parse_remote_options(options);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    auto opened = Remote::from_runtime_storage_with_options(copied, *parsed);
    if (!opened) return std::unexpected(std::move(opened.error()));
    return register_remote(std::move(*opened), *remote);
  });
}

int32_t tessoradb_remote_status_v1(uint64_t remote, TessoraDbRemoteStatusV1* status,
                                   uint32_t status_size, TessoraDbErrorV1* error) {
  return run_owner_export(error, [&]() -> Result<void> {
    // Runs before the handle is looked up, so an unknown handle still leaves a record with its
    // size set and its other fields zero. A wrong declared size leaves the host's memory
    // untouched.
    auto record = take_record_output(status, status_size, kRemoteStatusName);
    if (!record) return std::unexpected(std::move(record.error()));
    // A closed remote still reports.
    auto locked = lock_remote(remote, false);
    if (!locked) return std::unexpected(std::move(locked.error()));
    auto reported = locked->fields->remote.status();
    if (!reported) return std::unexpected(std::move(reported.error()));
    TessoraDbRemoteStatusV1& out = **record;
    // Separates an unknown count from a known zero: no count gives flag 0 and number 0, a count of
    // 0 gives 1 and 0, and a count of 5 gives 1 and 5.
    out.retained_revisions_known = reported->retained_count ? 1 : 0;
    out.collection_pending = reported->maintenance_pending ? 1 : 0;
    // Taken from the remote's own status and not from the entry's lifecycle flag, which
    // tessoradb_remote_close_v1 sets after the remote has closed.
    out.closed = reported->closed ? 1 : 0;
    out.retained_revisions = reported->retained_count.value_or(0);
    out.retention_failures = reported->maintenance_failures;
    return {};
  });
}

int32_t tessoradb_remote_collect_v1(uint64_t remote, const TessoraDbRetentionPolicyV1* policy,
                                    TessoraDbCollectionReportV1* report, uint32_t report_size,
                                    TessoraDbErrorV1* error) {
  return run_owner_export(error, [&]() -> Result<void> {
    auto record = take_record_output(report, report_size, kCollectionReportName);
    if (!record) return std::unexpected(std::move(record.error()));
    if (policy == nullptr) return std::unexpected(retention_policy_null());
    // Parsing reads this copy and not the host's memory. It also comes before the lock, so a
    // malformed policy is refused without touching the remote.
    const TessoraDbRetentionPolicyV1 copied = *policy;
    auto parsed = parse_retention_value(copied);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    auto locked = lock_remote(remote, true);
    if (!locked) return std::unexpected(std::move(locked.error()));
    // The entry stays locked for the whole collection, so no close can come between the open check
    // and the work.
    auto collected = locked->fields->remote.collect(*parsed);
    if (!collected) return std::unexpected(std::move(collected.error()));
    fill_report(**record, *collected);
    return {};
  });
}

int32_t tessoradb_remote_recover_abandoned_collection_v1(uint64_t remote,
                                                         TessoraDbCollectionReportV1* report,
                                                         uint32_t report_size,
                                                         TessoraDbErrorV1* error) {
  return run_owner_export(error, [&]() -> Result<void> {
    auto record = take_record_output(report, report_size, kCollectionReportName);
    if (!record) return std::unexpected(std::move(record.error()));
    // Recovery needs an open remote just as collection does, and it fills the same kind of report.
    auto locked = lock_remote(remote, true);
    if (!locked) return std::unexpected(std::move(locked.error()));
    auto collected = locked->fields->remote.recover_abandoned_collection();
    if (!collected) return std::unexpected(std::move(collected.error()));
    fill_report(**record, *collected);
    return {};
  });
}

// Closing twice succeeds. The handle stays registered afterwards, so status can still be read
// until tessoradb_remote_release_v1 removes it.
int32_t tessoradb_remote_close_v1(uint64_t remote, TessoraDbErrorV1* error) {
  return run_close_export(error, [&]() -> Result<void> {
    // Passes false so that a second close reaches the early return below instead of failing as
    // closed.
    auto locked = lock_remote(remote, false);
    if (!locked) return std::unexpected(std::move(locked.error()));
    RemoteFields& fields = *locked->fields;
    if (fields.lifecycle.closed) return {};
    // Databases and snapshots opened over this remote still use it, so they must be closed first.
    if (fields.borrowers != 0) return std::unexpected(errors::remote_has_open_owners());
    // The flag is set only after the remote has closed without error; after a failure the entry
    // still counts as open and the close can be called again.
    if (auto closed = fields.remote.close(); !closed) return closed;
    fields.lifecycle.closed = true;
    return {};
  });
}

int32_t tessoradb_remote_release_v1(uint64_t remote, TessoraDbErrorV1* error) {
  return run_owner_export(error, [&]() -> Result<void> {
    // The registry runs this callback to decide whether the handle may go. Setting `released`
    // under the lock matters for a thread that looked the entry up earlier but locks it later: the
    // state check in lock_remote then turns it away.
    return remote_registry().release(remote, [](RemoteEntry& entry) -> Result<void> {
      auto fields = entry.lock(kRemoteHandles.word);
      if (!fields) return std::unexpected(std::move(fields.error()));
      // A release never closes on the host's behalf: an open remote is refused, and so is one that
      // still has borrowers.
      if (!(*fields)->lifecycle.closed || (*fields)->borrowers != 0) {
        return std::unexpected(remote_release_refused());
      }
      (*fields)->lifecycle.released = true;
      return {};
    });
  });
}

}  // extern "C"
