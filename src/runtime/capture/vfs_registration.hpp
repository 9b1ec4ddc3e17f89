// A capture VFS's registration with SQLite: the managed database's paths
// resolved, the VFS record named and registered around its context, and the
// part of a handle both profiles share. See capture_vfs.hpp for threads,
// recorded errors and open files.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "runtime/capture/capture_vfs.hpp"
#include "runtime/capture/sqlite_capture_vfs.hpp"
#include "runtime/domain/error.hpp"

namespace tessoradb::runtime {

// The default VFS and the managed database's paths, resolved through the
// default VFS's xFullPathname. contract_violation for a name with an
// embedded NUL byte; internal_failure for a missing or unusable default VFS
// or a failed resolution.
struct ResolvedDatabase {
  sqlite3_vfs* default_vfs = nullptr;
  VfsPaths paths;
};
Result<ResolvedDatabase> resolve_database(const CaptureVfsProfile& profile,
                                          std::string_view database_name);

// The registered VFS record, its name and its context: the part of a
// handle both profiles share.
class VfsRegistration {
 public:
  // Takes the next value of `sequence`, names the VFS and registers it
  // (never as the default). On failure everything built is released, the
  // context with its capture; the sequence value stays consumed.
  static Result<VfsRegistration> create(std::unique_ptr<VfsContext> context,
                                        std::atomic<std::uint64_t>& sequence);

  VfsRegistration(VfsRegistration&& other) noexcept;
  VfsRegistration& operator=(VfsRegistration&&) = delete;
  // Leaks the context, the name and the record while SQLite may still call
  // them (still registered, or files still open).
  ~VfsRegistration();

  const char* name() const;
  VfsContext& context() const;
  bool unregistered() const noexcept { return unregistered_; }
  // internal_failure with files open, the unregistration's failure; both change nothing. Succeeds at once when
  // already unregistered.
  Result<void> unregister();

 private:
  VfsRegistration(std::unique_ptr<VfsContext> context, std::unique_ptr<char[]> name,
                  std::unique_ptr<sqlite3_vfs> vfs);

  std::unique_ptr<VfsContext> context_;
  std::unique_ptr<char[]> name_;
  std::unique_ptr<sqlite3_vfs> vfs_;
  bool unregistered_ = false;
};

// What the handles of both profiles share: the registration and its
// recorded error. Each profile answers the prefetch hooks from its capture.
class RegisteredCaptureVfs : public SqliteCaptureVfs {
 public:
  // The name SQLite opens the database through.
  const char* name() const { return registration_.name(); }

  std::optional<TessoraDbRuntimeError> take_error() override {
    return registration_.context().take_error();
  }
  void clear_error() override { registration_.context().clear_error(); }
  bool failed_only_reading() override { return registration_.context().failed_only_reading(); }

 protected:
  explicit RegisteredCaptureVfs(VfsRegistration registration)
      : registration_(std::move(registration)) {}
  ~RegisteredCaptureVfs() = default;

  VfsRegistration registration_;
};

}  // namespace tessoradb::runtime
