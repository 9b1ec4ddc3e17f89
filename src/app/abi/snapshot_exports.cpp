// The snapshot exports: a read-only view of one retained revision of a
// remote's bucket, counted as a borrower of that remote from a successful
// open to a successful close.
#include <array>
#include <cstring>
#include <filesystem>
#include <utility>

#include "app/abi/abi_errors.hpp"
#include "app/abi/export_frame.hpp"
#include "app/abi/option_parsers.hpp"
#include "app/abi/owner_frame.hpp"
#include "app/abi/remote_entry.hpp"
#include "app/abi/result_records.hpp"
#include "app/abi/snapshot_entry.hpp"
#include "app/sdk/snapshot.hpp"
#include "tessoradb/tessoradb.h"

namespace tessoradb::app::abi {

namespace {

constexpr std::string_view kSnapshotStatusName = "snapshot status";

// Opens under the remote's entry lock, held across the whole SDK open, and
// counts the borrow before letting go.
Result<std::unique_ptr<Snapshot>> open_snapshot(const std::filesystem::path& path,
                                                const std::array<std::uint8_t, 32>& revision,
                                                std::uint64_t remote,
                                                const TessoraDbOpenOptionsV1* options,
                                                std::shared_ptr<RemoteEntry>& borrowed) {
  // This local reference keeps the remote's entry alive while `fields` holds its lock; being
  // declared first, it is also destroyed last.
  auto entry = remote_registry().lookup(remote);
  if (!entry) return std::unexpected(std::move(entry.error()));
  auto fields = (*entry)->lock(kRemoteHandles.word);
  if (!fields) return std::unexpected(std::move(fields.error()));
  if (auto live = check_open((*fields)->lifecycle, kRemoteClosed); !live) {
    return std::unexpected(std::move(live.error()));
  }
  auto parsed = parse_open_options(options);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto opened =
      Snapshot::open_revision_with_options(path, (*fields)->remote, revision, std::move(*parsed));
  if (!opened) return std::unexpected(std::move(opened.error()));
  // The count goes up only after the open succeeded, so none of the earlier failures has a borrow
  // to undo. If counting fails, `opened` is destroyed on return, while the remote is still locked.
  if (auto counted = count_up((*fields)->borrowers, remote_borrower_overflow); !counted) {
    return std::unexpected(std::move(counted.error()));
  }
  // Handing the reference over before the lock is let go is sound because `borrowed` belongs to
  // the caller and outlives `fields`. The caller needs it to give the borrow back if registration
  // fails.
  borrowed = std::move(*entry);
  return std::move(*opened);
}

}  // namespace

}  // namespace tessoradb::app::abi

using namespace tessoradb::app;
using namespace tessoradb::app::abi;

extern "C" {

// Opens in an order that keeps the output honest: `*snapshot` is zeroed once the pointers are
// known to be non-null and gets the handle only as the last step, so a later failure leaves 0
// there.
int32_t tessoradb_open_revision_v1(TessoraDbSliceV1 path, const uint8_t* revision, uint64_t remote,
                                   const TessoraDbOpenOptionsV1* options, uint64_t* snapshot,
                                   TessoraDbErrorV1* error) {
  return run_owner_export(error, [&]() -> Result<void> {
    if (revision == nullptr || snapshot == nullptr) {
      return std::unexpected(revision_or_snapshot_output_null());
    }
    *snapshot = 0;
    auto text = slice_text(path, "snapshot path");
    if (!text) return std::unexpected(std::move(text.error()));
    if (text->empty()) return std::unexpected(snapshot_path_empty());
    std::array<std::uint8_t, 32> wanted{};
    // Copies exactly 32 bytes, so the host must supply at least that many; no length is passed to
    // check against.
    std::memcpy(wanted.data(), revision, wanted.size());
    std::shared_ptr<RemoteEntry> borrowed;
    auto opened = open_snapshot(std::filesystem::path(*text), wanted, remote, options, borrowed);
    if (!opened) return std::unexpected(std::move(opened.error()));
    // `borrowed` is copied rather than moved, since the failure branch below still has to reach
    // the remote through it.
    auto entry = std::make_shared<SnapshotEntry>(std::move(*opened), borrowed);
    auto handle = snapshot_registry().insert(std::move(entry));
    if (!handle) {
      // The snapshot went with its entry; give the borrow back.
      if (auto fields = borrowed->lock(kRemoteHandles.word); fields) {
        if ((*fields)->borrowers != 0) --(*fields)->borrowers;
      }
      // The host gets the registration's error whether or not the remote could be locked above.
      return std::unexpected(std::move(handle.error()));
    }
    *snapshot = *handle;
    return {};
  });
}

// Answers for a closed snapshot too, because lock_snapshot refuses only released ones. The output
// record is checked before the handle, so a bad record is reported first.
int32_t tessoradb_snapshot_status_v1(uint64_t snapshot, TessoraDbSnapshotStatusV1* status,
                                     uint32_t status_size, TessoraDbErrorV1* error) {
  return run_owner_export(error, [&]() -> Result<void> {
    auto record = take_record_output(status, status_size, kSnapshotStatusName);
    if (!record) return std::unexpected(std::move(record.error()));
    // Declared before `fields` so that the lock is let go before this reference to the entry is
    // dropped.
    std::shared_ptr<SnapshotEntry> entry;
    auto fields = lock_snapshot(snapshot, entry);
    if (!fields) return std::unexpected(std::move(fields.error()));
    auto reported = (*fields)->snapshot->status();
    if (!reported) return std::unexpected(std::move(reported.error()));
    (*record)->closed = reported->closed ? 1 : 0;
    std::memcpy((*record)->revision, reported->revision.data(), reported->revision.size());
    (*record)->resident_bytes = reported->resident_piece_bytes;
    return {};
  });
}

// Closes the SDK snapshot, then gives back the borrow, holding the snapshot's lock while it takes
// the remote's. Code that nested the two locks the other way round could deadlock against this.
int32_t tessoradb_snapshot_close_v1(uint64_t snapshot, TessoraDbErrorV1* error) {
  return run_close_export(error, [&]() -> Result<void> {
    std::shared_ptr<SnapshotEntry> entry;
    auto fields = lock_snapshot(snapshot, entry);
    if (!fields) return std::unexpected(std::move(fields.error()));
    SnapshotFields& owner = **fields;
    // A repeated close succeeds without counting again: with two borrowers, the first close leaves
    // one and a second close of the same snapshot still leaves one.
    if (owner.lifecycle.closed) return {};
    // When the SDK's close fails, the flag stays unset and the borrow stays counted, so the host
    // can call close again.
    if (auto closed = owner.snapshot->close(); !closed) return closed;
    // Set before the remote is locked: if the bookkeeping fails, a retry stops at the check above
    // and cannot count down twice.
    owner.lifecycle.closed = true;
    // The snapshot stays closed whatever the bookkeeping below finds.
    auto remote = owner.remote->lock(kRemoteHandles.word);
    if (!remote) return std::unexpected(std::move(remote.error()));
    return count_down((*remote)->borrowers, remote_borrower_underflow_closing_snapshot);
  });
}

int32_t tessoradb_snapshot_release_v1(uint64_t snapshot, TessoraDbErrorV1* error) {
  return run_owner_export(error, [&]() -> Result<void> {
    return snapshot_registry().release(snapshot, [](SnapshotEntry& entry) -> Result<void> {
      auto fields = entry.lock(kSnapshotHandles.word);
      if (!fields) return std::unexpected(std::move(fields.error()));
      // Only close gives the remote its borrow back, so releasing an open snapshot would leave
      // that remote counted as borrowed.
      if (!(*fields)->lifecycle.closed) return std::unexpected(snapshot_release_refused());
      (*fields)->lifecycle.released = true;
      return {};
    });
  });
}

}  // extern "C"
