#include "app/sdk/client_identity.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/sdk/sdk_errors.hpp"
#include "runtime/domain/utf8.hpp"
#include "runtime/platform/shared_library.hpp"

namespace tessoradb::app {

namespace {

using runtime::platform::File;
using runtime::platform::FileSystem;
using runtime::platform::IoError;
using runtime::platform::Path;

constexpr std::size_t kMaximumIdentityBytes = 128;
constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvSwappedBasis = 0x84222325cbf29ce4ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;
// Attempts at a fresh temporary name before giving up; a clash means a
// crashed process of the same id left its temporary file behind.
constexpr int kTemporaryNameAttempts = 64;

bool is_ascii_alphanumeric(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_ascii_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::uint64_t fnv1a(std::uint64_t basis, std::string_view bytes) noexcept {
  std::uint64_t hash = basis;
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= kFnvPrime;
  }
  return hash;
}

void append_hex16(std::string& out, std::uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int shift = 60; shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xF];
}

std::string_view trimmed(std::string_view text) noexcept {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

// The directory as the default identity sees it: canonical when it can be
// resolved, else as given; invalid UTF-8 repaired.
std::string directory_text(const Path& directory) {
  auto canonical = runtime::platform::canonical_path(directory.string());
  return runtime::repaired_utf8(canonical ? std::move(*canonical) : directory.string());
}

std::string host_name() {
  const char* value = std::getenv("HOSTNAME");
  if (value == nullptr) return {};
  std::string text(value);
  return runtime::is_valid_utf8(text) ? text : std::string();
}

// A path as an error message shows it: UTF-8, whatever the file system holds.
std::string shown(const Path& path) {
  return runtime::repaired_utf8(path.string());
}

// The stored identity, or none when the file does not exist.
Result<std::optional<std::string>> read_identity(FileSystem& file_system, const Path& path) {
  auto file = file_system.open(path, runtime::platform::OpenOptions::read_only());
  if (!file) {
    if (file.error().is_not_found()) return std::nullopt;
    return std::unexpected(errors::identity_read_failed(shown(path), file.error().message()));
  }
  auto size = (*file)->size();
  if (!size) {
    return std::unexpected(errors::identity_read_failed(shown(path), size.error().message()));
  }
  std::string content(static_cast<std::size_t>(*size), '\0');
  auto read = (*file)->read_exact(
      0, std::span(reinterpret_cast<std::uint8_t*>(content.data()), content.size()));
  if (!read) {
    return std::unexpected(errors::identity_read_failed(shown(path), read.error().message()));
  }
  if (!runtime::is_valid_utf8(content)) {
    return std::unexpected(
        errors::identity_read_failed(shown(path), runtime::not_utf8_text("identity file")));
  }
  return std::string(trimmed(content));
}

runtime::platform::IoResult<void> write_temporary(File& file, std::string_view content) {
  const auto bytes =
      std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
  if (auto written = file.write_at(0, bytes); !written) return written;
  if (auto synced = file.sync(); !synced) return synced;
  return file.close();
}

constexpr std::string_view kTemporarySuffix = ".tmp";

// The temporary names this process is using now. Another process's are told
// apart by its process id; this process's own, left behind by a failed store
// (or a process of the same id that was killed), are not in this set.
class LiveTemporaries {
 public:
  void add(const std::string& name) {
    std::lock_guard lock(mutex_);
    names_.insert(name);
  }
  void remove(const std::string& name) noexcept {
    std::lock_guard lock(mutex_);
    names_.erase(name);
  }
  bool contains(const std::string& name) const {
    std::lock_guard lock(mutex_);
    return names_.contains(name);
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::string> names_;
};

LiveTemporaries& live_temporaries() {
  static LiveTemporaries* const live = new LiveTemporaries();  // outlives every caller
  return *live;
}

std::string temporary_prefix() {
  return std::string(kClientIdFileName) + ".";
}

// The process id in a temporary identity file's name
// (".tessoradb-client-id.PID.N.tmp"), or none for any other name.
std::optional<std::uint64_t> temporary_owner(std::string_view name) {
  const std::string prefix = temporary_prefix();
  if (!name.starts_with(prefix) || !name.ends_with(kTemporarySuffix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  name.remove_suffix(kTemporarySuffix.size());
  const std::size_t dot = name.find('.');
  if (dot == 0 || dot == std::string_view::npos || dot > 19) return std::nullopt;
  std::uint64_t id = 0;
  for (const char c : name.substr(0, dot)) {
    if (c < '0' || c > '9') return std::nullopt;
    id = id * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return id;
}

// Removes temporary identity files that no running store will link: those of
// processes that are gone, and this process's own that no call is using. A
// killed opener leaves them behind; removing them is tidying, so a failure is
// left for the next open. The caller's directory flush makes the removals
// durable.
void remove_stale_temporaries(FileSystem& file_system, const Path& directory) {
  auto entries = file_system.list_directory(directory);
  if (!entries) return;
  const std::uint64_t own = runtime::platform::process_id();
  for (const auto& entry : *entries) {
    const auto owner = temporary_owner(entry.name);
    if (!owner) continue;
    const Path path = directory / entry.name;
    const bool in_use = *owner == own ? live_temporaries().contains(path.string())
                                      : runtime::platform::process_exists(*owner);
    if (!in_use) (void)file_system.remove_file(path);
  }
}

// A uniquely named sibling of the identity file, created empty and recorded
// as in use before it exists, so no other thread takes it for stale.
std::expected<std::pair<Path, std::unique_ptr<File>>, IoError> create_temporary(
    FileSystem& file_system, const Path& directory) {
  static std::atomic<std::uint64_t> sequence{0};
  const std::string prefix =
      temporary_prefix() + std::to_string(runtime::platform::process_id()) + ".";
  for (int attempt = 0;; ++attempt) {
    Path path = directory / (prefix + std::to_string(sequence.fetch_add(1)) +
                             std::string(kTemporarySuffix));
    live_temporaries().add(path.string());
    auto file = file_system.open(path, runtime::platform::OpenOptions::write_new());
    if (file) return std::pair(std::move(path), std::move(*file));
    live_temporaries().remove(path.string());
    if (file.error().kind() != IoError::Kind::System || file.error().code() != EEXIST ||
        attempt + 1 == kTemporaryNameAttempts) {
      return std::unexpected(file.error());
    }
  }
}

// Stores `candidate` unless another opener stored an identity first, and
// answers the identity that is stored. The file only ever appears complete:
// it is written and flushed under a temporary name, then linked into place,
// which fails rather than replace an identity stored meanwhile. The caller
// flushes the directory, which makes the link and the temporary's removal
// durable together.
Result<std::string> store_identity(FileSystem& file_system, const Path& directory, const Path& path,
                                   const std::string& candidate) {
  auto temporary = create_temporary(file_system, directory);
  if (!temporary) {
    return std::unexpected(
        errors::identity_write_failed(shown(directory), temporary.error().message()));
  }
  auto& [temporary_path, file] = *temporary;

  // Runs on every path out of here: the temporary name never outlives the call
  // (a killed process's is removed by a later open).
  struct RemoveTemporary {
    FileSystem& file_system;
    const Path& path;
    ~RemoveTemporary() {
      (void)file_system.remove_file(path);
      live_temporaries().remove(path.string());
    }
  } remove_temporary{file_system, temporary_path};

  if (auto written = write_temporary(*file, candidate + "\n"); !written) {
    return std::unexpected(
        errors::identity_write_failed(shown(directory), written.error().message()));
  }
  if (auto linked = file_system.link_file(temporary_path, path); !linked) {
    if (linked.error().kind() != IoError::Kind::System || linked.error().code() != EEXIST) {
      return std::unexpected(
          errors::identity_write_failed(shown(directory), linked.error().message()));
    }
    auto stored = read_identity(file_system, path);
    if (!stored) return std::unexpected(std::move(stored.error()));
    // Linked and gone again between our two calls: someone removed it to
    // choose a new identity, which is no state to open under.
    if (!*stored) return std::unexpected(errors::client_id_disagrees());
    return std::move(**stored);
  }
  return candidate;
}

}  // namespace

bool is_portable_client_id(std::string_view text) noexcept {
  if (text.empty() || text.size() > kMaximumIdentityBytes) return false;
  if (!is_ascii_alphanumeric(text.front())) return false;
  for (const char c : text) {
    if (!is_ascii_alphanumeric(c) && c != '-' && c != '.' && c != ':' && c != '_') return false;
  }
  return true;
}

std::string default_client_id(std::string_view directory, std::string_view host_name,
                              std::uint64_t process_id) {
  std::string input;
  input.reserve(directory.size() + host_name.size() + 22);
  input += directory;
  input += '\0';
  input += host_name;
  input += '\0';
  input += std::to_string(process_id);
  std::string id = "client-";
  append_hex16(id, fnv1a(kFnvOffsetBasis, input));
  append_hex16(id, fnv1a(kFnvSwappedBasis, input));
  return id;
}

Result<std::string> client_id(const std::filesystem::path& directory,
                              std::optional<std::string_view> explicit_id) {
  return client_id(*FileSystem::os(), directory, explicit_id);
}

Result<std::string> client_id(FileSystem& file_system, const std::filesystem::path& directory,
                              std::optional<std::string_view> explicit_id) {
  if (explicit_id && !is_portable_client_id(*explicit_id)) {
    return std::unexpected(errors::client_id_not_portable());
  }
  auto made = file_system.create_directories(directory);
  if (!made) {
    return std::unexpected(
        errors::identity_directory_failed(shown(directory), made.error().message()));
  }
  remove_stale_temporaries(file_system, directory);
  const Path path = directory / kClientIdFileName;
  auto existing = read_identity(file_system, path);
  if (!existing) return std::unexpected(std::move(existing.error()));

  std::string stored;
  if (*existing) {
    stored = std::move(**existing);
  } else {
    const std::string candidate = explicit_id
                                      ? std::string(*explicit_id)
                                      : default_client_id(directory_text(directory), host_name(),
                                                          runtime::platform::process_id());
    auto written = store_identity(file_system, directory, path, candidate);
    if (!written) return std::unexpected(std::move(written.error()));
    stored = std::move(*written);
  }
  if (!is_portable_client_id(stored) || (explicit_id && stored != *explicit_id)) {
    return std::unexpected(errors::client_id_disagrees());
  }
  // Whoever linked the file or made the directories may have been killed
  // before flushing their entries, so an identity found here is not yet one
  // that survives a power cut; nor is one this call stored.
  if (auto flushed = runtime::platform::flush_directory_chain(file_system, directory); !flushed) {
    return std::unexpected(
        errors::identity_write_failed(shown(directory), flushed.error().message()));
  }
  return stored;
}

}  // namespace tessoradb::app
