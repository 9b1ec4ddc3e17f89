#include "runtime/session/session_spawn.hpp"

#include <cstddef>
#include <utility>

#include "runtime/owner/reply_channel.hpp"
#include "runtime/session/analytical_reader_pool.hpp"
#include "runtime/session/pending_record_check.hpp"
#include "runtime/session/session_config.hpp"

namespace tessoradb::runtime {
namespace {

// What the database owner learns from a sparse binding while it builds the
// branch: the reader it made and whether it pinned one revision. A local
// session reports no reader and false.
struct BindingReport {
  std::optional<RemoteReader> remote_reader;
  bool exact_revision = false;
};

// The database owner's construction: store, branch, profile check, then the
// binding report. Whatever was opened before a failure is dropped here, on
// the owner thread, which closes the store.
// The local store: the host's when it gave one, else the directory's.
Result<std::unique_ptr<LocalStorage>> open_store(DirectoryStoreOpener& opener) {
  if (opener.host_store) return std::move(opener.host_store);
  auto store =
      FilesystemLocalStorage::open_with_threshold(opener.directory, opener.compaction_threshold);
  if (!store) return std::unexpected(std::move(store.error()));
  return std::unique_ptr<LocalStorage>(std::move(*store));
}

Result<std::unique_ptr<LocalBranch>> open_session_branch(DirectoryStoreOpener opener,
                                                         SqliteEngineProfile profile,
                                                         std::optional<SparseBinding> sparse,
                                                         ReplySender<BindingReport> binding) {
  auto store = open_store(opener);
  if (!store) return std::unexpected(std::move(store.error()));
  auto branch = LocalBranch::open(std::move(*store), std::move(opener.options));
  if (!branch) return std::unexpected(std::move(branch.error()));
  auto held = (*branch)->engine_profile();
  if (!held) return std::unexpected(std::move(held.error()));
  if (*held != profile) {
    return fail(ErrorKind::ContractViolation, "captured session requires the {} engine profile",
                engine_profile_text(profile));
  }
  std::unique_ptr<LocalBranch> opened = std::move(*branch);
  BindingReport report;
  if (sparse) {
    auto bound = bind_sparse(std::move(opened), std::move(*sparse));
    if (!bound) return std::unexpected(std::move(bound.error()));
    opened = std::move(bound->branch);
    report.remote_reader = std::move(bound->remote_reader);
    report.exact_revision = bound->exact_revision;
  }
  if (!std::move(binding).send(std::move(report))) {
    return fail(ErrorKind::InternalFailure,
                "session binding receiver closed during initialization");
  }
  return opened;
}

}  // namespace

Result<SpawnedSession> spawn_captured(DirectoryStoreOpener opener, const SqliteConfig& config,
                                      SqliteEngineProfile profile,
                                      platform::FileSystem& file_system,
                                      std::optional<SparseBinding> sparse) {
  auto session_config = captured_session_config(config, file_system);
  if (!session_config) return std::unexpected(std::move(session_config.error()));
  // A large transaction's log goes into a file beside the store it is
  // committed to; a host's store names no directory, and its log stays in
  // memory.
  std::optional<WalLogFile> log_file;
  if (!opener.host_store) log_file = WalLogFile{.directory = opener.directory};

  auto [binding_sender, binding_receiver] = make_reply_channel<BindingReport>();
  std::shared_ptr<SessionAdmission> admission = SessionAdmission::create();
  auto owner = BranchOwner<LocalBranch>::spawn(
      [opener = std::move(opener), profile, gate = admission.get(), sparse = std::move(sparse),
       binding = std::move(binding_sender)](const OwnerClient<LocalBranch>& client) mutable {
        SessionAdmission::serve_on_this_thread(gate);
        auto branch = open_session_branch(std::move(opener), profile, std::move(sparse),
                                          std::move(binding));
        if (branch) check_pending_records_when_idle(client);
        return branch;
      });
  if (!owner) return std::unexpected(std::move(owner.error()));

  // The owner sent the binding before it reported its construction; a
  // missing binding drops the owner again, which shuts it down and joins it.
  std::optional<Result<BindingReport>> binding = std::move(binding_receiver).wait();
  if (!binding || !*binding) {
    return fail(ErrorKind::InternalFailure, "session binding result was not reported");
  }

  SpawnedSession session{
      .config = std::move(*session_config),
      .branch_owner = std::move(*owner),
      .admission = std::move(admission),
      .analytical_readers = nullptr,
      .materialization_lock = std::make_shared<PoisonableMutex>(),
      .initialization_commit = std::make_shared<InitializationCommit>(),
      .wal_database = nullptr,
      .wal_index = nullptr,
      .remote_reader = std::move((*binding)->remote_reader),
      .wal_profile = profile == SqliteEngineProfile::WalExclusiveV1,
      .exact_revision = (*binding)->exact_revision,
  };
  session.analytical_readers = std::make_shared<AnalyticalReaderPool>(session.admission);
  if (session.wal_profile) {
    session.wal_database = WalDatabase::create(std::move(log_file));
    session.wal_index = WalIndexCoordinator::create();
  }
  return session;
}

}  // namespace tessoradb::runtime
