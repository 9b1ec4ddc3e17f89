/*
 * Implements the callbacks SQLite calls through a capture VFS, and the error bookkeeping behind
 * them. `vfs_open` opens a real inner file through the default VFS, classifies it by its open
 * flags and stores context and kind in the `VfsFile`; later file callbacks choose their route from
 * that stored kind. Reads, writes, truncates, syncs and size queries of captured files become
 * virtual calls on the context, while locks go to the inner file whatever its kind. When a capture
 * call fails, SQLite sees only a result code, and the cause waits in the context until
 * `take_error` or `clear_error`.
 */
#include "runtime/capture/capture_vfs.hpp"

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "runtime/capture/foreign_commits.hpp"
#include "runtime/capture/lock_wait_testing_hooks.hpp"
#include "runtime/capture/sqlite_library.hpp"

namespace tessoradb::runtime {
namespace {

// Reported for captured files whatever the real disk says, and for forwarded files whose inner
// methods have no sector-size query.
constexpr int kSectorSize = 4096;

// The cast relies on SQLite having allocated szOsFile bytes for the file and on `methods` being
// the first member, where SQLite expects pMethods.
VfsFile* as_vfs_file(sqlite3_file* file) noexcept {
  return reinterpret_cast<VfsFile*>(file);
}

// pAppData is a void pointer, so it must have been stored as a `VfsContext*`. Storing a pointer to
// a derived type without converting it first would not be guaranteed to read back correctly.
VfsContext* context_of(sqlite3_vfs* vfs) noexcept {
  return vfs ? static_cast<VfsContext*>(vfs->pAppData) : nullptr;
}

// The file's context when the call may proceed: it has one and runs on the
// registering thread.
VfsContext* owned_context(sqlite3_file* file) noexcept {
  if (!file) return nullptr;
  VfsContext* context = as_vfs_file(file)->context;
  if (!context || !context->on_owner_thread()) return nullptr;
  return context;
}

// The same check for VFS-level calls, which have no open file to take a context from. `vfs_open`
// needs this form because the file's own context is not set yet.
VfsContext* owned_context(sqlite3_vfs* vfs) noexcept {
  VfsContext* context = context_of(vfs);
  if (!context || !context->on_owner_thread()) return nullptr;
  return context;
}

// Decides the route of the data methods: true sends them to the context, false to the inner file.
bool captured(const VfsFile& file) noexcept {
  return file.kind == FileKind::Main || file.kind == FileKind::Companion;
}

// Runs a capture call inside the containment boundary: SQLITE_OK on
// success, otherwise the failure is recorded (a read failure as read class)
// and SQLite gets a plain I/O error.
template <class Call>
int invoke(VfsContext& context, bool read_class, Call&& call) noexcept {
  // Both ways to fail end here: an error returned in the `Result` and an exception. The callbacks
  // are noexcept, so an exception that got past this block would terminate the process.
  try {
    Result<void> result = call();
    if (result) return SQLITE_OK;
    if (read_class) {
      context.fail_read(std::move(result.error()));
    } else {
      context.fail_classified(std::move(result.error()));
    }
  } catch (...) {
    context.fail_panicked();
  }
  return SQLITE_IOERR;
}

// --- I/O methods

int file_close(sqlite3_file* raw) noexcept {
  // From a foreign thread the close is refused before anything is touched, so the inner file stays
  // open and stays counted.
  VfsContext* context = owned_context(raw);
  if (!context) return SQLITE_IOERR;
  VfsFile& file = *as_vfs_file(raw);
  // A repeated close finds `inner` already null and succeeds without lowering the open-file count
  // a second time.
  if (!file.inner) return SQLITE_OK;
  int inner_result = SQLITE_IOERR;
  if (file.inner->pMethods && file.inner->pMethods->xClose) {
    inner_result = file.inner->pMethods->xClose(file.inner);
  }
  // The profile's part runs even when the inner close failed, and its code is kept back so that
  // the inner failure can be returned first.
  const int detached = file.kind == FileKind::Main ? context->close_main(file) : SQLITE_OK;
  sqlite3_free(file.inner);
  // From here on the file counts as closed whatever the two results were: the memory is freed,
  // `methods` is null and the count is lowered, which balances the one `file_opened` in
  // `vfs_open`.
  file.inner = nullptr;
  file.methods = nullptr;
  context->file_closed();
  if (inner_result != SQLITE_OK) return inner_result;
  return detached;
}

int file_read(sqlite3_file* raw, void* buffer, int amount, sqlite3_int64 offset) noexcept {
  VfsContext* context = owned_context(raw);
  if (!context) return SQLITE_IOERR;
  VfsFile& file = *as_vfs_file(raw);
  if (!captured(file)) {
    auto* methods = file.inner->pMethods;
    return methods && methods->xRead ? methods->xRead(file.inner, buffer, amount, offset)
                                     : SQLITE_IOERR;
  }
  // Checked before the casts to unsigned below, where an offset of -1 would turn into
  // 18446744073709551615. A null buffer is accepted only together with a zero amount.
  if (amount < 0 || offset < 0 || (amount > 0 && !buffer)) {
    context->fail_own(
        TessoraDbRuntimeError(ErrorKind::ContractViolation, "SQLite issued an invalid file read"));
    return SQLITE_IOERR;
  }
  try {
    Result<Bytes> bytes = context->read(file.kind, static_cast<std::uint64_t>(offset),
                                        static_cast<std::uint64_t>(amount));
    if (!bytes) {
      context->fail_read(std::move(bytes.error()));
      return SQLITE_IOERR;
    }
    // A captured read must return exactly the requested length. For a 4096-byte request, a longer
    // result would overrun SQLite's buffer in the copy below, and a shorter one would leave its
    // tail unset while still reporting success.
    if (bytes->size() != static_cast<std::size_t>(amount)) {
      context->fail_own(TessoraDbRuntimeError(ErrorKind::InternalFailure,
                                              "capture returned the wrong read length"));
      return SQLITE_IOERR;
    }
    // The guard keeps a zero-length read, which may come with a null buffer, away from memcpy.
    if (amount > 0) std::memcpy(buffer, bytes->data(), bytes->size());
    return SQLITE_OK;
  } catch (...) {
    context->fail_panicked();
    return SQLITE_IOERR;
  }
}

int file_write(sqlite3_file* raw, const void* buffer, int amount, sqlite3_int64 offset) noexcept {
  VfsContext* context = owned_context(raw);
  if (!context) return SQLITE_IOERR;
  VfsFile& file = *as_vfs_file(raw);
  if (!captured(file)) {
    auto* methods = file.inner->pMethods;
    return methods && methods->xWrite ? methods->xWrite(file.inner, buffer, amount, offset)
                                      : SQLITE_IOERR;
  }
  if (amount < 0 || offset < 0 || (amount > 0 && !buffer)) {
    context->fail_own(
        TessoraDbRuntimeError(ErrorKind::ContractViolation, "SQLite issued an invalid file write"));
    return SQLITE_IOERR;
  }
  // The span only views SQLite's buffer, which belongs to SQLite and need not outlive this call,
  // so whatever must be kept has to be copied inside `write`. A zero amount gives an empty span
  // and never uses the pointer.
  const std::span<const std::uint8_t> bytes =
      amount > 0
          ? std::span(static_cast<const std::uint8_t*>(buffer), static_cast<std::size_t>(amount))
          : std::span<const std::uint8_t>();
  return invoke(*context, false, [&] {
    return context->write(file.kind, static_cast<std::uint64_t>(offset), bytes);
  });
}

int file_truncate(sqlite3_file* raw, sqlite3_int64 size) noexcept {
  VfsContext* context = owned_context(raw);
  if (!context) return SQLITE_IOERR;
  VfsFile& file = *as_vfs_file(raw);
  if (!captured(file)) {
    auto* methods = file.inner->pMethods;
    return methods && methods->xTruncate ? methods->xTruncate(file.inner, size) : SQLITE_IOERR;
  }
  // The size is cast to unsigned below, so a negative value would otherwise arrive as a huge
  // length.
  if (size < 0) {
    context->fail_own(TessoraDbRuntimeError(ErrorKind::ContractViolation,
                                            "SQLite issued a negative file truncate"));
    return SQLITE_IOERR;
  }
  return invoke(*context, false,
                [&] { return context->truncate(file.kind, static_cast<std::uint64_t>(size)); });
}

int file_sync(sqlite3_file* raw, int flags) noexcept {
  VfsContext* context = owned_context(raw);
  if (!context) return SQLITE_IOERR;
  VfsFile& file = *as_vfs_file(raw);
  if (!captured(file)) {
    auto* methods = file.inner->pMethods;
    return methods && methods->xSync ? methods->xSync(file.inner, flags) : SQLITE_IOERR;
  }
  // The sync flags stop here: the capture learns only which file is synced, not whether SQLite
  // asked for a normal, full or data-only sync.
  return invoke(*context, false, [&] { return context->sync(file.kind); });
}

int file_size(sqlite3_file* raw, sqlite3_int64* out) noexcept {
  VfsContext* context = owned_context(raw);
  if (!context) return SQLITE_IOERR;
  VfsFile& file = *as_vfs_file(raw);
  if (!captured(file)) {
    auto* methods = file.inner->pMethods;
    return methods && methods->xFileSize ? methods->xFileSize(file.inner, out) : SQLITE_IOERR;
  }
  if (!out) return SQLITE_IOERR;
  // Whether a failure counts as a read failure is the profile's choice for this kind of file, and
  // it decides if `failed_outside_reading_` gets set.
  return invoke(*context, context->size_failure_is_read(file.kind), [&]() -> Result<void> {
    Result<std::uint64_t> size = context->file_size(file.kind);
    if (!size) return std::unexpected(std::move(size.error()));
    if (*size > static_cast<std::uint64_t>(std::numeric_limits<sqlite3_int64>::max())) {
      // Recorded here as well as returned, because `invoke` may file the returned error as a mere
      // read failure. This call sets the outside-reading flag first; the second recording then
      // finds an error pending and leaves it in place.
      context->fail_own(
          TessoraDbRuntimeError(ErrorKind::ContractViolation, "SQLite file size exceeds int64"));
      return std::unexpected(
          TessoraDbRuntimeError(ErrorKind::ContractViolation, "SQLite file size exceeds int64"));
    }
    *out = static_cast<sqlite3_int64>(*size);
    return {};
  });
}

// Locks are taken on the inner file even for captured kinds, so connections still exclude each
// other through the default VFS's own locking.
int file_lock(sqlite3_file* raw, int level) noexcept {
  if (!owned_context(raw)) return SQLITE_IOERR;
  sqlite3_file* inner = as_vfs_file(raw)->inner;
  return inner->pMethods && inner->pMethods->xLock ? inner->pMethods->xLock(inner, level)
                                                   : SQLITE_IOERR;
}

int file_unlock(sqlite3_file* raw, int level) noexcept {
  if (!owned_context(raw)) return SQLITE_IOERR;
  sqlite3_file* inner = as_vfs_file(raw)->inner;
  return inner->pMethods && inner->pMethods->xUnlock ? inner->pMethods->xUnlock(inner, level)
                                                     : SQLITE_IOERR;
}

int file_reserved(sqlite3_file* raw, int* out) noexcept {
  if (!owned_context(raw)) return SQLITE_IOERR;
  sqlite3_file* inner = as_vfs_file(raw)->inner;
  return inner->pMethods && inner->pMethods->xCheckReservedLock
             ? inner->pMethods->xCheckReservedLock(inner, out)
             : SQLITE_IOERR;
}

int file_control(sqlite3_file* raw, int op, void* argument) noexcept {
  VfsContext* context = owned_context(raw);
  if (!context) return SQLITE_IOERR;
  // This opcode is answered here and not passed to the inner file. SQLITE_NOTFOUND, SQLite's usual
  // reply to an unknown opcode, covers a file that is not the main one, a null argument and a
  // profile without a count; the argument is then left unwritten.
  if (op == kForeignCommitsFileControl) {
    if (as_vfs_file(raw)->kind != FileKind::Main || argument == nullptr) return SQLITE_NOTFOUND;
    const std::optional<std::uint64_t> count = context->foreign_commits();
    if (!count) return SQLITE_NOTFOUND;
    *static_cast<std::uint64_t*>(argument) = *count;
    return SQLITE_OK;
  }
  sqlite3_file* inner = as_vfs_file(raw)->inner;
  return inner->pMethods && inner->pMethods->xFileControl
             ? inner->pMethods->xFileControl(inner, op, argument)
             : SQLITE_IOERR;
}

int file_sector_size(sqlite3_file* raw) noexcept {
  if (!owned_context(raw)) return 0;
  const VfsFile& file = *as_vfs_file(raw);
  if (captured(file)) return kSectorSize;
  sqlite3_file* inner = file.inner;
  return inner->pMethods && inner->pMethods->xSectorSize ? inner->pMethods->xSectorSize(inner)
                                                         : kSectorSize;
}

int file_characteristics(sqlite3_file* raw) noexcept {
  if (!owned_context(raw)) return 0;
  const VfsFile& file = *as_vfs_file(raw);
  // Never an atomic-write capability: SQLite must write the log (or the
  // journal) as it would on an ordinary disk.
  if (captured(file)) return SQLITE_IOCAP_POWERSAFE_OVERWRITE;
  sqlite3_file* inner = file.inner;
  return inner->pMethods && inner->pMethods->xDeviceCharacteristics
             ? inner->pMethods->xDeviceCharacteristics(inner)
             : 0;
}

int file_shm_map(sqlite3_file* raw, int region, int size, int extend,
                 void volatile** out) noexcept {
  VfsContext* context = owned_context(raw);
  if (!context) return SQLITE_IOERR;
  VfsFile& file = *as_vfs_file(raw);
  // The WAL-index belongs to the main database file, so a shared-memory call on a companion or
  // forwarded file is refused.
  if (file.kind != FileKind::Main) return SQLITE_IOERR;
  return context->shm_map(file, region, size, extend, out);
}

int file_shm_lock(sqlite3_file* raw, int offset, int n, int flags) noexcept {
  VfsContext* context = owned_context(raw);
  if (!context) return SQLITE_IOERR;
  VfsFile& file = *as_vfs_file(raw);
  if (file.kind != FileKind::Main) return SQLITE_IOERR;
  return context->shm_lock(file, offset, n, flags);
}

// A read-modify-write on one shared atomic is a full barrier and, unlike a
// bare fence, orders the WAL-index accesses of two threads for the thread
// sanitizer as well.
std::atomic<std::uint64_t> shm_barrier_word{0};

// A barrier returns nothing, so a call from a foreign thread or on another kind of file is simply
// skipped. The counter's value carries no meaning; only the ordering effect of the increment is
// used.
void file_shm_barrier(sqlite3_file* raw) noexcept {
  if (!owned_context(raw)) return;
  if (as_vfs_file(raw)->kind == FileKind::Main) {
    shm_barrier_word.fetch_add(1, std::memory_order_seq_cst);
  }
}

int file_shm_unmap(sqlite3_file* raw, int delete_flag) noexcept {
  VfsContext* context = owned_context(raw);
  if (!context) return SQLITE_IOERR;
  VfsFile& file = *as_vfs_file(raw);
  if (file.kind != FileKind::Main) return SQLITE_IOERR;
  return context->shm_unmap(file, delete_flag);
}

// Version 2 tells SQLite that the four shared-memory methods exist, which it needs to use a
// write-ahead log without exclusive locking. The last two slots are the memory-mapping methods of
// version 3; leaving them out keeps SQLite reading through `file_read`, where the capture can
// answer.
const sqlite3_io_methods IO_METHODS = {
    2,
    file_close,
    file_read,
    file_write,
    file_truncate,
    file_sync,
    file_size,
    file_lock,
    file_unlock,
    file_reserved,
    file_control,
    file_sector_size,
    file_characteristics,
    file_shm_map,
    file_shm_lock,
    file_shm_barrier,
    file_shm_unmap,
    nullptr,
    nullptr,
};

// --- VFS-level methods

int vfs_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* raw, int flags,
             int* out_flags) noexcept {
  if (!raw) return SQLITE_CANTOPEN;
  VfsFile& file = *as_vfs_file(raw);
  // SQLite calls xClose after a failed open if the methods pointer is set. Clearing it first makes
  // each early return below safe to leave without a close.
  file.methods = nullptr;
  VfsContext* context = owned_context(vfs);
  if (!context) return SQLITE_IOERR;
  const CaptureVfsProfile& profile = context->profile();
  // Refused before the inner file is allocated, so there is nothing to undo. A WAL profile, for
  // example, refuses SQLITE_OPEN_MAIN_JOURNAL and so never lets a rollback journal come into
  // being.
  if ((flags & profile.refused_flag) != 0) {
    context->fail_own(
        TessoraDbRuntimeError(ErrorKind::ContractViolation, std::string(profile.refused_message)));
    return SQLITE_IOERR;
  }
  // The inner file needs its own allocation of the default VFS's szOsFile bytes, because the block
  // SQLite gave us holds only a `VfsFile`.
  sqlite3_vfs* default_vfs = context->default_vfs();
  const auto inner_size = static_cast<sqlite3_uint64>(default_vfs->szOsFile);
  auto* inner = static_cast<sqlite3_file*>(sqlite3_malloc64(inner_size));
  if (!inner) return SQLITE_IOERR;
  // Zeroing makes the check for null methods after the open meaningful: without it, an open that
  // set no methods would leave garbage there.
  std::memset(inner, 0, inner_size);
  if (!default_vfs->xOpen) {
    sqlite3_free(inner);
    return SQLITE_CANTOPEN;
  }
  const int opened = default_vfs->xOpen(default_vfs, name, inner, flags, out_flags);
  if (opened != SQLITE_OK) {
    // A default open that failed may still have set methods it wants
    // called; SQLite's own contract is that it did not.
    sqlite3_free(inner);
    return opened;
  }
  if (!inner->pMethods) {
    sqlite3_free(inner);
    context->fail_own(TessoraDbRuntimeError(ErrorKind::InternalFailure,
                                            "default SQLite VFS opened a file without methods"));
    return SQLITE_IOERR;
  }
  // Files that match neither flag below, such as temporary databases, keep this kind and bypass
  // the capture.
  FileKind kind = FileKind::Forwarded;
  if ((flags & SQLITE_OPEN_MAIN_DB) != 0) {
    kind = FileKind::Main;
    // SQLite learns from the returned flags whether the main file is writable. Here they are
    // rewritten to read-only although the inner file was opened with the flags as asked: READWRITE
    // | CREATE (2 | 4) becomes READONLY (1), and other bits stay.
    if (out_flags && context->exact_revision()) {
      *out_flags =
          (*out_flags & ~(SQLITE_OPEN_READONLY | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) |
          SQLITE_OPEN_READONLY;
    }
  } else if ((flags & profile.companion_flag) != 0) {
    kind = FileKind::Companion;
  }
  file.inner = inner;
  file.context = context;
  file.kind = kind;
  // Set only once the other fields are filled in, since a non-null methods pointer is what makes
  // SQLite treat the file as open.
  file.methods = &IO_METHODS;
  context->file_opened();
  return SQLITE_OK;
}

int vfs_delete(sqlite3_vfs* vfs, const char* name, int sync_directory) noexcept {
  VfsContext* context = owned_context(vfs);
  if (!context || !name) return SQLITE_IOERR;
  // No forwarding here: the profile sees each path first, because a name may be one of its
  // captured files, and it decides whether the default VFS is asked.
  return context->delete_path(name, sync_directory);
}

int vfs_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) noexcept {
  VfsContext* context = owned_context(vfs);
  if (!context || !name || !out) return SQLITE_IOERR;
  return context->access_path(name, flags, out);
}

int vfs_full_path(sqlite3_vfs* vfs, const char* name, int size, char* out) noexcept {
  VfsContext* context = owned_context(vfs);
  if (!context) return SQLITE_IOERR;
  sqlite3_vfs* inner = context->default_vfs();
  return inner->xFullPathname ? inner->xFullPathname(inner, name, size, out) : SQLITE_IOERR;
}

void* vfs_dl_open(sqlite3_vfs* vfs, const char* name) noexcept {
  VfsContext* context = owned_context(vfs);
  if (!context) return nullptr;
  sqlite3_vfs* inner = context->default_vfs();
  return inner->xDlOpen ? inner->xDlOpen(inner, name) : nullptr;
}

void vfs_dl_error(sqlite3_vfs* vfs, int size, char* out) noexcept {
  VfsContext* context = owned_context(vfs);
  if (!context) return;
  sqlite3_vfs* inner = context->default_vfs();
  if (inner->xDlError) inner->xDlError(inner, size, out);
}

// The declarator reads as a function that returns a pointer to a `void(void)` function, the shape
// SQLite prescribes for xDlSym.
void (*vfs_dl_sym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
  VfsContext* context = owned_context(vfs);
  if (!context) return nullptr;
  sqlite3_vfs* inner = context->default_vfs();
  return inner->xDlSym ? inner->xDlSym(inner, handle, symbol) : nullptr;
}

void vfs_dl_close(sqlite3_vfs* vfs, void* handle) noexcept {
  VfsContext* context = owned_context(vfs);
  if (!context) return;
  sqlite3_vfs* inner = context->default_vfs();
  if (inner->xDlClose) inner->xDlClose(inner, handle);
}

int vfs_randomness(sqlite3_vfs* vfs, int size, char* out) noexcept {
  VfsContext* context = owned_context(vfs);
  if (!context) return 0;
  sqlite3_vfs* inner = context->default_vfs();
  return inner->xRandomness ? inner->xRandomness(inner, size, out) : 0;
}

int vfs_sleep(sqlite3_vfs* vfs, int microseconds) noexcept {
  VfsContext* context = owned_context(vfs);
  if (!context) return 0;
  // Runs before every wait, on the waiting thread, so a test can act at the moment a lock was
  // found busy. A null hook, meaning none is installed, is skipped.
  if (const auto hook = testing_hooks::before_lock_wait.load(std::memory_order_acquire)) hook();
  return context->sleep(microseconds);
}

int vfs_current_time(sqlite3_vfs* vfs, double* out) noexcept {
  VfsContext* context = owned_context(vfs);
  if (!context) return SQLITE_IOERR;
  sqlite3_vfs* inner = context->default_vfs();
  return inner->xCurrentTime ? inner->xCurrentTime(inner, out) : SQLITE_IOERR;
}

int vfs_last_error(sqlite3_vfs* vfs, int size, char* out) noexcept {
  VfsContext* context = owned_context(vfs);
  if (!context) return SQLITE_IOERR;
  sqlite3_vfs* inner = context->default_vfs();
  return inner->xGetLastError ? inner->xGetLastError(inner, size, out) : 0;
}

}  // namespace

// Fills in the method pointers only. Name, version, szOsFile, mxPathname and pAppData are left to
// the caller, and they must be set before SQLite can open anything through the record.
void set_capture_vfs_methods(sqlite3_vfs& vfs) noexcept {
  vfs.xOpen = vfs_open;
  vfs.xDelete = vfs_delete;
  vfs.xAccess = vfs_access;
  vfs.xFullPathname = vfs_full_path;
  vfs.xDlOpen = vfs_dl_open;
  vfs.xDlError = vfs_dl_error;
  vfs.xDlSym = vfs_dl_sym;
  vfs.xDlClose = vfs_dl_close;
  vfs.xRandomness = vfs_randomness;
  vfs.xSleep = vfs_sleep;
  vfs.xCurrentTime = vfs_current_time;
  vfs.xGetLastError = vfs_last_error;
}

// --- VfsContext

bool VfsContext::on_owner_thread() const noexcept {
  return platform::current_thread_identity() == owner_thread_;
}

// Every failure passes through here. The first error is kept, but the flag is raised by later ones
// too: a read failure followed by a failed sync still reports the read error, while
// `failed_only_reading` turns false.
void VfsContext::record(TessoraDbRuntimeError error, bool outside_reading) noexcept {
  if (!on_owner_thread()) return;
  // The marking's own result does not matter: a closed capture stays as it
  // is, and the error recorded here is the one reported.
  try {
    (void)transaction_capture().mark_rollback_only();
  } catch (...) {
  }
  if (outside_reading) failed_outside_reading_ = true;
  if (!pending_error_) pending_error_ = std::move(error);
}

void VfsContext::fail_read(TessoraDbRuntimeError error) noexcept {
  record(std::move(error), false);
}

void VfsContext::fail_classified(TessoraDbRuntimeError error) noexcept {
  // The kind is read before the error is moved into `record`. A write refused for capacity is the
  // one classified failure that leaves the flag alone.
  const bool outside = error.kind() != ErrorKind::WriteCapacityExceeded;
  record(std::move(error), outside);
}

void VfsContext::fail_own(TessoraDbRuntimeError error) noexcept {
  record(std::move(error), true);
}

void VfsContext::fail_panicked() noexcept {
  fail_own(TessoraDbRuntimeError(ErrorKind::InternalFailure, "SQLite VFS callback panicked"));
}

std::optional<TessoraDbRuntimeError> VfsContext::take_error() noexcept {
  std::optional<TessoraDbRuntimeError> error = std::move(pending_error_);
  // Moving from an optional leaves it engaged with a moved-from value, so without the reset the
  // next failure would find an error pending and be dropped.
  pending_error_.reset();
  failed_outside_reading_ = false;
  return error;
}

void VfsContext::clear_error() noexcept {
  pending_error_.reset();
  failed_outside_reading_ = false;
}

// Passes the default VFS itself as the first argument, not the capture VFS, because its methods
// expect their own record.
int VfsContext::default_delete(const char* name, int sync_directory) noexcept {
  return default_vfs_->xDelete ? default_vfs_->xDelete(default_vfs_, name, sync_directory)
                               : SQLITE_IOERR;
}

int VfsContext::default_access(const char* name, int flags, int* out) noexcept {
  return default_vfs_->xAccess ? default_vfs_->xAccess(default_vfs_, name, flags, out)
                               : SQLITE_IOERR;
}

int VfsContext::sleep(int microseconds) noexcept {
  return default_vfs_->xSleep ? default_vfs_->xSleep(default_vfs_, microseconds) : 0;
}

}  // namespace tessoradb::runtime
