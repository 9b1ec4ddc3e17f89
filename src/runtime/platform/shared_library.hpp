// Shared libraries loaded at run time: open one file, look its symbols up by
// name, unload it. The library's symbols are bound at once (a missing
// dependency fails the open, not a later call) and stay out of the process's
// global namespace, so two libraries exporting one name never meet.
#pragma once

#include <expected>
#include <string>

namespace tessoradb::runtime::platform {

class SharedLibrary {
 public:
  // Loads the library at `path`. A path without '/' goes through the dynamic
  // loader's search; any other is opened as it stands. On failure, the
  // loader's own description of what went wrong.
  static std::expected<SharedLibrary, std::string> open(const std::string& path);

  SharedLibrary(SharedLibrary&& other) noexcept;
  SharedLibrary& operator=(SharedLibrary&& other) noexcept;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  ~SharedLibrary() { close(); }

  // The address the library exports under `name`, or null when it exports
  // none.
  void* symbol(const char* name) const noexcept;

  // Gives the library back to the loader; the loader unloads it once nothing
  // else holds it. Closing a closed library does nothing.
  void close() noexcept;

  bool is_open() const noexcept { return handle_ != nullptr; }

 private:
  explicit SharedLibrary(void* handle) noexcept : handle_(handle) {}

  void* handle_ = nullptr;
};

// The canonical absolute form of `path`, every link resolved; the file must
// exist. On failure, the system's description of the error.
std::expected<std::string, std::string> canonical_path(const std::string& path);

}  // namespace tessoradb::runtime::platform
