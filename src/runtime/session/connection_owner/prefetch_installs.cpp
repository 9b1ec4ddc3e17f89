// The connection owner's two prefetch install jobs (queued by
// `SessionPrefetchInstallSubmitter`). An installation that failed may have
// half happened: the connection then refuses statement work until it is
// closed, and later jobs install nothing.
#include <utility>

#include "runtime/branch/branch_access_operations.hpp"
#include "runtime/session/connection_owner/sqlite_session_state.hpp"
#include "runtime/session/session_errors.hpp"

namespace tessoradb::runtime {
namespace {

// Calls `hook` with the WAL or rollback capture; `otherwise` without a
// capture VFS.
template <class Hook, class Otherwise>
auto with_capture(OwnedLocalStorage& storage, Hook hook, Otherwise otherwise) {
  if (RegisteredWalVfs* wal = storage.wal_vfs()) return hook(wal->capture());
  if (RegisteredRollbackVfs* rollback = storage.rollback_vfs()) return hook(rollback->capture());
  return otherwise();
}

}  // namespace

// Fails at once on an ambiguous connection, so a job queued before an earlier failure does not
// write to the branch.
Result<PrefetchInstallReport> SqliteSessionState::background_install(
    SharedPrefetchInstallBatch batch) {
  if (prefetch_ambiguous_) return std::unexpected(session::prefetch_ambiguous());
  auto generation = with_capture(
      storage_,
      [](auto& capture) -> Result<std::optional<PrefetchInstallGeneration>> {
        if (!capture.prefetch_runtime_attached()) return std::nullopt;
        return capture.prefetch_install_generation();
      },
      []() -> Result<std::optional<PrefetchInstallGeneration>> { return std::nullopt; });
  if (!generation) return std::unexpected(std::move(generation.error()));
  // Without a runtime, or without a generation from the capture, the batch is reported as stale
  // and not installed. That is a success and does not make the connection ambiguous.
  if (!*generation) return prefetch_install::stale_prefetch_batch(std::move(batch));
  BranchAccess access = branch();
  return branch_access::install_prefetch_batch(
      access, PrefetchBatchInstaller{std::move(**generation), std::move(batch)});
}

void SqliteSessionState::install_prefetch_background(SharedPrefetchInstallBatch batch,
                                                     PrefetchInstallCallback completion) {
  Result<PrefetchInstallReport> result = background_install(std::move(batch));
  // Every error counts, including a failed read of the generation. The mark is set before the
  // callback runs, so the connection already refuses work when the callback learns of the failure.
  if (!result) mark_prefetch_ambiguous();
  completion(std::move(result));
}

void SqliteSessionState::install_prefetch_demand() {
  // Abandoning forgets the buffered pages; its own errors are ignored.
  auto abandon = [](auto& capture) { (void)capture.fail_prefetch_demand_install(); };
  with_capture(
      storage_,
      [&](auto& capture) {
        // The buffered batch is taken and discarded, then the rest is abandoned, so an ambiguous
        // connection keeps no demand pages.
        if (prefetch_ambiguous_) {
          (void)capture.take_prefetch_demand_batch();
          abandon(capture);
          return;
        }
        if (!capture.sparse_remote_attached()) return;
        auto batch = capture.take_prefetch_demand_batch();
        // Taking the batch failed before any installation began, so the pages are abandoned
        // without marking the connection.
        if (!batch) {
          abandon(capture);
          return;
        }
        // Nothing was buffered, for instance because an earlier job already took the pages.
        if (!*batch) return;
        auto generation = capture.prefetch_install_generation();
        if (!generation) {
          mark_prefetch_ambiguous();
          abandon(capture);
          return;
        }
        // With a generation the batch is installed through the branch; without one it gets a stale
        // report. Both reports go on to the capture below.
        Result<PrefetchInstallReport> report =
            *generation ? [&] {
              BranchAccess access = branch();
              return branch_access::install_prefetch_demand_batch(
                  access, PrefetchBatchInstaller{std::move(**generation), std::move(**batch)});
            }()
                        : Result<PrefetchInstallReport>(
                              prefetch_install::stale_prefetch_batch(std::move(**batch)));
        if (!report) {
          mark_prefetch_ambiguous();
          abandon(capture);
          return;
        }
        // The installation itself succeeded, so a failure to apply its report only drops the
        // buffered pages and leaves the connection usable.
        if (!capture.apply_prefetch_demand_install(std::move(*report))) abandon(capture);
      },
      [] {});
}

}  // namespace tessoradb::runtime
