#include "runtime/session/analytical_read_snapshot.hpp"

#include <algorithm>
#include <utility>

#include "runtime/owner/owner_client.hpp"
#include "runtime/session/analytical_errors.hpp"
#include "runtime/session/replay_resumption.hpp"
#include "runtime/session/sqlite_session_runtime.hpp"

namespace tessoradb::runtime {
namespace {

// The reader connections a snapshot starts: the session's shares, read-only,
// none of an ordinary connection's own choices. Like an ordinary first
// attach, a reader bootstraps a WAL branch that has no pages yet: SQLite can
// put an empty database into WAL mode only by writing its first page, and
// the view of the main file the readers' captures install is the one every
// later connection of the session shares.
SharedConnectionOptions reader_options(SqliteSession& session,
                                       std::optional<RemoteReader> remote_reader) {
  SharedConnectionOptions options =
      replay_resumption::temporary_connection_options(session, std::move(remote_reader));
  options.exact_revision = session.exact_revision();
  options.read_only = true;
  options.bootstrap = !session.exact_revision();
  return options;
}

// Queues every pin before waiting for any, so the readers pin in parallel;
// waits for all of them even after a failure. The first failure in index
// order.
Result<void> pin_all(const std::vector<AnalyticalReader>& readers) {
  using Ticket = Result<OwnerTicket<void>>;
  std::vector<Ticket> tickets;
  tickets.reserve(readers.size());
  for (const AnalyticalReader& reader : readers) {
    tickets.push_back(reader->client().submit(
        [](SqliteSessionState& state) { return analytical_reader::pin(state); }));
  }
  std::optional<TessoraDbRuntimeError> first;
  for (Ticket& ticket : tickets) {
    Result<void> pinned =
        ticket ? std::move(*ticket).wait() : Result<void>(std::unexpected(ticket.error()));
    if (!pinned && !first) first = std::move(pinned.error());
  }
  if (first) return std::unexpected(std::move(*first));
  return {};
}

// The branch's image when an open starts, unless a rebase is under way.
struct ImageBeforePins {
  bool rebasing = false;
  FrozenManifest image;
};

// The image the readers were pinned on, or none when that cannot be told.
//
// Every way the bytes a reader sees can change ends in the branch's image
// before any reader can see it: a commit of any connection (autocommit, a
// transaction, a prepared commit promoted) is applied to the branch while
// the engine syncs it, before SQLite publishes it to other connections; a
// rebase, a replay, a resync or pull installing another base, a snapshot
// restore, a sparse base selection and the bootstrap of an empty branch
// all replace or extend the image; a reopen is another session. Pages are
// named by the SHA-256 of their bytes, so an equal image means equal
// bytes, whatever path produced it; paths that only re-encrypt, publish,
// cache or checkpoint keep the image, and a checkpoint copies committed
// pages only.
//
// The one state where readers may see less than the branch holds is a WAL
// session whose durable commit never reached SQLite's index ("diverged"):
// no token then. The session's barrier keeps statements out between the
// two reads; the image must be the very same snapshot on both sides of the
// pins, so nothing applied in between can be claimed by the readers.
AnalyticalContentToken pinned_image(SqliteSession& session, FrozenManifest before) {
  if (!before) return nullptr;
  auto after = session.branch_client().call(
      [](LocalBranch& branch) { return branch.current_piece_digests(); });
  if (!after || *after != before) return nullptr;
  if (const std::shared_ptr<WalDatabase>& wal = session.wal_database()) {
    auto lock = wal->read();
    if (wal->state().diverged) return nullptr;
  }
  return before;
}

// The readers taken or started so far, and the barrier, while an open runs.
class OpeningSnapshot {
 public:
  explicit OpeningSnapshot(SessionBarrier barrier) : barrier_(std::move(barrier)) {}
  ~OpeningSnapshot() { abandon(); }
  OpeningSnapshot(const OpeningSnapshot&) = delete;
  OpeningSnapshot& operator=(const OpeningSnapshot&) = delete;

  std::vector<AnalyticalReader>& readers() noexcept { return readers_; }

  // A failed open: the barrier goes first, so that closing the readers
  // (whose owners may wait for nothing of the session) never holds it.
  std::unexpected<TessoraDbRuntimeError> fail(TessoraDbRuntimeError error) {
    abandon();
    return std::unexpected(std::move(error));
  }

  std::vector<AnalyticalReader> succeed() {
    barrier_.release();
    return std::exchange(readers_, {});
  }

 private:
  void abandon() {
    barrier_.release();
    (void)close_analytical_readers(std::exchange(readers_, {}));
  }

  SessionBarrier barrier_;
  std::vector<AnalyticalReader> readers_;
};

}  // namespace

// --- Cursor handle

AnalyticalReadCursor::AnalyticalReadCursor(AnalyticalReadCursor&& other) noexcept
    : reader_(std::move(other.reader_)),
      id_(other.id_),
      open_(std::exchange(other.open_, false)) {}

AnalyticalReadCursor& AnalyticalReadCursor::operator=(AnalyticalReadCursor&& other) noexcept {
  if (this != &other) {
    (void)close();
    reader_ = std::move(other.reader_);
    id_ = other.id_;
    open_ = std::exchange(other.open_, false);
  }
  return *this;
}

Result<AnalyticalReadBatch> AnalyticalReadCursor::next_batch(std::uint64_t max_rows) {
  if (!open_) return std::unexpected(analytical_errors::cursor_closed());
  if (auto valid = analytical_reader::check_batch_size(max_rows); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  auto batch = reader_->call([id = id_, max_rows](SqliteSessionState& state) {
    return analytical_reader::read_batch(state, id, max_rows);
  });
  if (!batch || batch->exhausted) open_ = false;
  return batch;
}

Result<AnalyticalReadFill> AnalyticalReadCursor::next_batch_into(std::uint64_t max_rows,
                                                                 SqliteRowSink& sink) {
  if (!open_) return std::unexpected(analytical_errors::cursor_closed());
  if (auto valid = analytical_reader::check_batch_size(max_rows); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  auto fill = reader_->call([id = id_, max_rows, &sink](SqliteSessionState& state) {
    return analytical_reader::read_batch_into(state, id, max_rows, sink);
  });
  if (!fill || fill->exhausted) open_ = false;
  return fill;
}

Result<void> AnalyticalReadCursor::close() {
  if (!std::exchange(open_, false)) return {};
  if (!reader_->is_open()) return {};
  return reader_->call([id = id_](SqliteSessionState& state) {
    return analytical_reader::close_cursor(state, id);
  });
}

// --- Snapshot

AnalyticalReadSnapshot::AnalyticalReadSnapshot(AnalyticalReadSnapshot&& other) noexcept
    : readers_(std::exchange(other.readers_, {})),
      pool_(std::move(other.pool_)),
      reader_count_(other.reader_count_),
      content_token_(std::move(other.content_token_)) {}

Result<const AnalyticalReader*> AnalyticalReadSnapshot::reader(std::uint64_t index) const {
  if (index >= reader_count_) return std::unexpected(analytical_errors::reader_outside_snapshot());
  if (index >= readers_.size()) return std::unexpected(analytical_errors::snapshot_closed());
  return &readers_[static_cast<std::size_t>(index)];
}

Result<std::optional<platform::ThreadIdentity>> AnalyticalReadSnapshot::reader_thread_id(
    std::uint64_t index) const {
  auto found = reader(index);
  if (!found) return std::unexpected(std::move(found.error()));
  return (**found)->client().queue()->owner_thread();
}

Result<SqliteRows> AnalyticalReadSnapshot::execute(std::uint64_t index, std::string sql,
                                                   SqliteBindings bindings) const {
  auto found = reader(index);
  if (!found) return std::unexpected(std::move(found.error()));
  return (**found)->call(
      [sql = std::move(sql), bindings = std::move(bindings)](SqliteSessionState& state) {
        return analytical_reader::execute(state, sql, bindings);
      });
}

Result<AnalyticalReadCursor> AnalyticalReadSnapshot::open_cursor(std::uint64_t index,
                                                                 std::string sql,
                                                                 SqliteBindings bindings) const {
  auto found = reader(index);
  if (!found) return std::unexpected(std::move(found.error()));
  auto id = (**found)->call(
      [sql = std::move(sql), bindings = std::move(bindings)](SqliteSessionState& state) mutable {
        return analytical_reader::open_cursor(state, sql, std::move(bindings));
      });
  if (!id) return std::unexpected(std::move(id.error()));
  return AnalyticalReadCursor(**found, *id);
}

Result<void> AnalyticalReadSnapshot::close() {
  if (readers_.empty()) return {};
  std::vector<AnalyticalReader> readers = std::exchange(readers_, {});

  auto permit = pool_->admission()->enter();
  if (!permit) {
    Result<void> closed = close_analytical_readers(std::move(readers));
    if (permit.error().kind() == ErrorKind::StorageUnavailable) return closed;
    return std::unexpected(std::move(permit.error()));
  }

  // One reset at a time: each waits for the one before.
  std::optional<TessoraDbRuntimeError> first;
  std::vector<AnalyticalReader> healthy;
  for (AnalyticalReader& reader : readers) {
    Result<void> reset = reader->client().call(
        [](SqliteSessionState& state) { return analytical_reader::reset(state); });
    if (reset) {
      if (reader->is_open()) healthy.push_back(std::move(reader));
      continue;
    }
    Result<void> closed = reader->close_unchecked();
    if (!first) {
      first = closed ? std::move(reset.error())
                     : analytical_errors::cleanup_failed(reset.error(), closed.error());
    }
  }
  readers.clear();
  std::erase_if(healthy, [](const AnalyticalReader& reader) { return !reader->is_open(); });
  Result<void> closed = close_analytical_readers(pool_->give_back(std::move(healthy)));
  permit->release();
  if (first) return std::unexpected(std::move(*first));
  return closed;
}

Result<AnalyticalReadSnapshot> open_analytical_read_snapshot(SqliteSession& session,
                                                             std::uint64_t count) {
  if (count == 0 || count > kAnalyticalReaderLimit) {
    return std::unexpected(analytical_errors::reader_count_out_of_range(kAnalyticalReaderLimit));
  }
  auto barrier = session.admission()->begin_barrier();
  if (!barrier) return std::unexpected(std::move(barrier.error()));
  OpeningSnapshot opening(std::move(*barrier));

  if (auto open = session.check_registry(0); !open) return opening.fail(std::move(open.error()));
  auto before = session.branch_client().call([](LocalBranch& branch) -> Result<ImageBeforePins> {
    auto rebase = branch.rebase_state();
    if (!rebase) return std::unexpected(std::move(rebase.error()));
    if (*rebase) return ImageBeforePins{true, nullptr};
    auto image = branch.current_piece_digests();
    if (!image) return std::unexpected(std::move(image.error()));
    return ImageBeforePins{false, std::move(*image)};
  });
  if (!before) return opening.fail(std::move(before.error()));
  if (before->rebasing) return opening.fail(analytical_errors::replay_incomplete());
  auto remote_reader = session.copy_remote_reader_template();
  if (!remote_reader) return opening.fail(std::move(remote_reader.error()));

  const std::shared_ptr<AnalyticalReaderPool>& pool = session.analytical_readers();
  auto taken = pool->checkout(count);
  if (!taken) return opening.fail(std::move(taken.error()));
  std::vector<AnalyticalReader>& readers = opening.readers();
  readers = std::move(*taken);
  const std::size_t pooled = readers.size();
  if (auto room = session.check_registry(count - pooled); !room) {
    return opening.fail(std::move(room.error()));
  }

  const SharedConnectionOptions options = reader_options(session, std::move(*remote_reader));
  while (readers.size() < count) {
    auto started = SqliteSessionRuntime::spawn_shared_captured(options);
    if (!started) return opening.fail(std::move(started.error()));
    readers.push_back(started->owner());
  }
  if (auto pinned = pin_all(readers); !pinned) return opening.fail(std::move(pinned.error()));
  for (std::size_t i = pooled; i < readers.size(); ++i) {
    auto registered = session.register_connection(readers[i], true);
    if (!registered) return opening.fail(std::move(registered.error()));
  }
  AnalyticalContentToken token = pinned_image(session, std::move(before->image));
  return AnalyticalReadSnapshot(opening.succeed(), pool, count, std::move(token));
}

}  // namespace tessoradb::runtime
