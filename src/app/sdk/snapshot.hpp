// A read-only view of one retained revision of a Remote's bucket: a client
// session opened sparse at exactly that revision, in a local directory of
// its own into which the revision's pieces are fetched as queries need them.
// A snapshot never writes to the bucket and never synchronises; the runtime
// refuses mutations on a session pinned to a revision.
//
// The directory: a path that does not exist is created (with its missing
// parents) and claimed by this snapshot, and removed with everything under
// it when the snapshot closes; an existing directory is used and never
// removed. Parents created on the way are kept.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>

#include "app/integrator/client_values.hpp"
#include "app/integrator/session.hpp"
#include "app/sdk/application_options.hpp"
#include "app/sdk/queries.hpp"
#include "app/sdk/remote.hpp"
#include "app/sdk/rows.hpp"
#include "app/sdk/tessoradb_error.hpp"

namespace tessoradb::app {

// A local directory a snapshot open created, and so may remove.
class Materialization {
 public:
  explicit Materialization(std::filesystem::path path) : path_(std::move(path)) {}

  const std::filesystem::path& path() const noexcept { return path_; }
  // Removes the directory and everything under it, following no links; a
  // failure is ignored, since nothing depends on the directory any more.
  void remove() const noexcept;

 private:
  std::filesystem::path path_;
};

// Creates the missing parents of `path`, then `path` itself exclusively: the
// directory when this call created it, none when it existed or could not be
// made (an open then fails on its own terms, or uses the existing one).
std::optional<Materialization> claim_directory(const std::filesystem::path& path);

struct SnapshotStatus {
  std::array<std::uint8_t, 32> revision{};
  // The revision's bytes held in the snapshot's directory; after close, the
  // value read just before it (0 when that read failed).
  std::uint64_t resident_piece_bytes = 0;
  bool closed = false;

  bool operator==(const SnapshotStatus&) const = default;
};

class Snapshot {
 public:
  // Opens `revision` of `remote`'s bucket in the directory `path`. Options
  // are checked and a closed Remote refused before anything is created; a
  // failed open removes only a directory it created itself, and none when
  // another database or snapshot holds the directory.
  static Result<std::unique_ptr<Snapshot>> open_revision_with_options(
      const std::filesystem::path& path, const Remote& remote,
      const std::array<std::uint8_t, 32>& revision, OpenOptions options);
  static Result<std::unique_ptr<Snapshot>> open_revision(
      const std::filesystem::path& path, const Remote& remote,
      const std::array<std::uint8_t, 32>& revision);

  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  // Dropping an open snapshot closes its session and releases the Remote,
  // but leaves its directory in place.
  ~Snapshot();

  // Read-only SQL only, through SQLite or the analytical engine.
  Result<Rows> query(std::string_view sql,
                     const integrator::Bindings& bindings = integrator::Bindings());
  Result<Rows> query_with_engine(std::string_view sql, const integrator::Bindings& bindings,
                                 QueryEngine engine);

  // Takes no operation lock, so it answers while a query runs.
  Result<SnapshotStatus> status() const;

  // Closes the session, releases the Remote and removes a directory the open
  // created. A failed session close leaves the snapshot open and queryable;
  // closing a closed snapshot succeeds.
  Result<void> close();

 private:
  Snapshot(std::optional<AnalyticalEnginePath> analytical_engine,
           std::optional<Materialization> materialization, RemoteReference remote,
           std::unique_ptr<integrator::Session> session,
           const std::array<std::uint8_t, 32>& revision, std::uint64_t maximum_rows);

  static Result<std::unique_ptr<Snapshot>> materialize_revision(
      const std::filesystem::path& path, const std::array<std::uint8_t, 32>& revision,
      RemoteReference remote, OpenOptions options, std::optional<Materialization> materialization);

  std::optional<AnalyticalEnginePath> analytical_engine_;
  std::optional<Materialization> materialization_;
  // Declared before the session, so a dropped snapshot closes its session
  // before it lets go of the exchange the session was opened over.
  RemoteReference remote_;
  // Empty once closed; replaced only under the exclusive `runtime_mutex_`,
  // since status reads it without the operation lock.
  std::unique_ptr<integrator::Session> session_;
  std::array<std::uint8_t, 32> revision_{};
  std::uint64_t maximum_rows_ = 0;
  std::atomic<std::uint64_t> last_resident_piece_bytes_{0};

  std::mutex operation_lock_;
  mutable std::shared_mutex runtime_mutex_;
};

}  // namespace tessoradb::app
