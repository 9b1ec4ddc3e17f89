/*
 * Resolves the managed database's paths through SQLite's default VFS, then registers a uniquely
 * named VFS record that points at a capture context. The registration object owns the context, the
 * name and the record, because SQLite keeps only raw pointers to them. Unregistering frees the
 * record first; the context and name stay until the object is destroyed. Destruction frees
 * whatever remains only when SQLite has let go of the record and no file is open.
 */
#include "runtime/capture/vfs_registration.hpp"

#include <sqlite3.h>

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/capture/sqlite_library.hpp"

namespace tessoradb::runtime {

Result<ResolvedDatabase> resolve_database(const CaptureVfsProfile& profile,
                                          std::string_view database_name) {
  // The name is passed on as a C string, so an embedded NUL would silently cut it and resolve a
  // different path.
  if (database_name.find('\0') != std::string_view::npos) {
    return fail(ErrorKind::ContractViolation, "SQLite database name contains an embedded NUL byte");
  }
  const std::string name(database_name);
  if (auto ready = initialize_sqlite_library(); !ready) return std::unexpected(ready.error());
  sqlite3_vfs* default_vfs = sqlite3_vfs_find(nullptr);
  if (!default_vfs) return fail(ErrorKind::InternalFailure, "SQLite has no default VFS");
  if (default_vfs->szOsFile < 1) {
    return fail(ErrorKind::InternalFailure, "default SQLite VFS has an invalid file size");
  }
  if (default_vfs->mxPathname < 0) {
    return fail(ErrorKind::InternalFailure, "default SQLite VFS has an invalid path limit");
  }
  // The buffer needs one byte more than the limit for the terminator, and adding it to the largest
  // int would overflow.
  if (default_vfs->mxPathname == std::numeric_limits<int>::max()) {
    return fail(ErrorKind::InternalFailure, "default SQLite VFS path limit is too large");
  }
  const int limit = default_vfs->mxPathname + 1;
  std::vector<char> buffer(static_cast<std::size_t>(limit), '\0');
  // Without a resolver the result is 1, which is SQLITE_ERROR, so the check below reports it like
  // a failed resolution.
  const int resolved =
      default_vfs->xFullPathname
          ? default_vfs->xFullPathname(default_vfs, name.c_str(), limit, buffer.data())
          : 1;
  // SQLITE_OK_SYMLINK also counts as success: the path was resolved, but a symbolic link was
  // involved.
  if (resolved != SQLITE_OK && resolved != SQLITE_OK_SYMLINK) {
    return fail(ErrorKind::InternalFailure, "{} failed with SQLite code {}",
                "resolve managed database path", resolved);
  }
  std::string main(buffer.data(), strnlen(buffer.data(), buffer.size()));
  // A main path of /d/a.db gives /d/a.db-shm as the last path; the middle one takes its suffix
  // from the profile.
  VfsPaths paths{main, main + std::string(profile.companion_suffix), main + "-shm"};
  return ResolvedDatabase{default_vfs, std::move(paths)};
}

VfsRegistration::VfsRegistration(std::unique_ptr<VfsContext> context, std::unique_ptr<char[]> name,
                                 std::unique_ptr<sqlite3_vfs> vfs)
    : context_(std::move(context)), name_(std::move(name)), vfs_(std::move(vfs)) {}

// The source is left without a context and marked as unregistered, so its destructor returns at
// once and only the new object unregisters.
VfsRegistration::VfsRegistration(VfsRegistration&& other) noexcept
    : context_(std::move(other.context_)),
      name_(std::move(other.name_)),
      vfs_(std::move(other.vfs_)),
      unregistered_(std::exchange(other.unregistered_, true)) {}

Result<VfsRegistration> VfsRegistration::create(std::unique_ptr<VfsContext> context,
                                                std::atomic<std::uint64_t>& sequence) {
  const CaptureVfsProfile& profile = context->profile();
  const std::uint64_t number = sequence.fetch_add(1);
  const std::string text = format_message(profile.name_pattern, number);
  if (text.find('\0') != std::string::npos) {
    return fail(ErrorKind::InternalFailure, "generated SQLite VFS name is invalid");
  }
  auto name = std::make_unique<char[]>(text.size() + 1);
  std::memcpy(name.get(), text.c_str(), text.size() + 1);

  sqlite3_vfs* default_vfs = context->default_vfs();
  auto vfs = std::make_unique<sqlite3_vfs>();
  std::memset(vfs.get(), 0, sizeof(sqlite3_vfs));
  vfs->iVersion = 1;
  // SQLite allocates this many bytes for each file it opens through the VFS, so it must cover the
  // whole of VfsFile.
  vfs->szOsFile = static_cast<int>(sizeof(VfsFile));
  vfs->mxPathname = default_vfs->mxPathname;
  vfs->pNext = nullptr;
  // The name and context live on the heap, so these raw pointers stay valid when their owners are
  // moved into the registration below.
  vfs->zName = name.get();
  vfs->pAppData = context.get();
  set_capture_vfs_methods(*vfs);
  const int registered = sqlite3_vfs_register(vfs.get(), 0);
  if (registered != SQLITE_OK) {
    return fail(ErrorKind::InternalFailure, "{} failed with SQLite code {}",
                profile.register_operation, registered);
  }
  return VfsRegistration(std::move(context), std::move(name), std::move(vfs));
}

VfsRegistration::~VfsRegistration() {
  if (!context_) return;
  // A destructor cannot report the failure; the flag tested next tells whether it worked.
  if (!unregistered_) (void)unregister();
  if (!unregistered_ || context_->open_files() > 0) {
    // SQLite may still call into them: give them up without freeing.
    (void)context_.release();
    (void)name_.release();
    (void)vfs_.release();
  }
}

const char* VfsRegistration::name() const {
  if (!name_) throw std::logic_error("registered capture VFS retains its name");
  return name_.get();
}

VfsContext& VfsRegistration::context() const {
  if (!context_) throw std::logic_error("registered capture VFS retains its context");
  return *context_;
}

Result<void> VfsRegistration::unregister() {
  if (unregistered_) return {};
  if (context_->open_files() > 0) {
    return fail(ErrorKind::InternalFailure, "capture VFS still has open files");
  }
  const int result = sqlite3_vfs_unregister(vfs_.get());
  if (result != SQLITE_OK) {
    return fail(ErrorKind::InternalFailure, "{} failed with SQLite code {}",
                context_->profile().unregister_operation, result);
  }
  // The record may be freed only once SQLite has dropped it. After a failure above, the record and
  // flag are unchanged, so the call can be repeated.
  vfs_.reset();
  unregistered_ = true;
  return {};
}

}  // namespace tessoradb::runtime
