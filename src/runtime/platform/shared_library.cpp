/*
 * Keeps one dlopen handle under a single owner: a move empties the source and closing swaps in
 * null first, so each handle is released once and null means closed. Path resolution stands apart
 * and touches no handle.
 */
#include "runtime/platform/shared_library.hpp"

#include "runtime/platform/io_error.hpp"

#include <dlfcn.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <utility>

namespace tessoradb::runtime::platform {

std::expected<SharedLibrary, std::string> SharedLibrary::open(const std::string& path) {
  dlerror();
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* text = dlerror();
    return std::unexpected(std::string(text != nullptr ? text : "unknown dynamic loader error"));
  }
  return SharedLibrary(handle);
}

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
  // Without this test a self-move would close the library and leave the object empty.
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

void* SharedLibrary::symbol(const char* name) const noexcept {
  // On glibc a null handle is RTLD_DEFAULT, so dlsym would search the global scope and could
  // return another library's symbol.
  if (handle_ == nullptr) return nullptr;
  return dlsym(handle_, name);
}

void SharedLibrary::close() noexcept {
  // dlclose only drops a reference; the loader may keep the library mapped
  // (a library with thread-local destructors stays), which is its business.
  if (void* handle = std::exchange(handle_, nullptr)) dlclose(handle);
}

std::expected<std::string, std::string> canonical_path(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, hence free as the deleter.
  const std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr),
                                                             &std::free);
  if (!resolved) return std::unexpected(system_error_text(errno));
  return std::string(resolved.get());
}

}  // namespace tessoradb::runtime::platform
