#include "runtime/platform/file_system.hpp"

#include <cerrno>

namespace tessoradb::runtime::platform {

IoResult<std::uint64_t> File::size() {
  auto status = metadata();
  if (!status) return std::unexpected(std::move(status.error()));
  return status->size;
}

std::unique_ptr<FileView> File::view(std::uint64_t, std::uint64_t) noexcept { return nullptr; }

bool File::held_in_memory() noexcept { return false; }

void File::reserve(std::uint64_t, std::uint64_t) noexcept {}

IoResult<void> File::read_exact(std::uint64_t offset, std::span<std::uint8_t> buffer) {
  auto got = read_at(offset, buffer);
  if (!got) return std::unexpected(std::move(got.error()));
  if (*got != buffer.size()) return std::unexpected(IoError::other("unexpected end of file"));
  return {};
}

void sync_directory_chain(FileSystem& file_system, const Path& path) noexcept {
  try {
    auto absolute = file_system.absolute(path);
    if (!absolute) return;
    Path current = absolute->lexically_normal();
    if (!current.has_filename() && current.has_parent_path() && current != current.root_path()) {
      current = current.parent_path();
    }
    for (;;) {
      (void)file_system.sync_directory(current);
      Path parent = current.parent_path();
      if (parent.empty() || parent == current) break;
      current = std::move(parent);
    }
  } catch (...) {
    // Best effort by contract: running out of memory here costs only the
    // flush of ancestors, which nothing depends on.
  }
}

namespace {

// A directory flush refused for what the directory is rather than for a
// failure to write it: there is nothing a retry or a report would change.
bool unflushable_by_this_process(const IoError& error) {
  if (error.kind() != IoError::Kind::System) return false;
  switch (error.code()) {
    case EACCES:
    case EPERM:
    case EINVAL:
    case EROFS:
      return true;
    default:
      return false;
  }
}

}  // namespace

IoResult<void> flush_directory_chain(FileSystem& file_system, const Path& path) {
  auto absolute = file_system.absolute(path);
  if (!absolute) return std::unexpected(std::move(absolute.error()));
  Path current = absolute->lexically_normal();
  if (!current.has_filename() && current.has_parent_path() && current != current.root_path()) {
    current = current.parent_path();
  }
  if (auto flushed = file_system.sync_directory(current); !flushed) return flushed;
  for (;;) {
    Path parent = current.parent_path();
    if (parent.empty() || parent == current) return {};
    current = std::move(parent);
    if (auto flushed = file_system.sync_directory(current);
        !flushed && !unflushable_by_this_process(flushed.error())) {
      return flushed;
    }
  }
}

}  // namespace tessoradb::runtime::platform
