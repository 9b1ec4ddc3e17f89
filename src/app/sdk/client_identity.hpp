// The durable client identity of a database directory: chosen on the first
// open (given by the application, or derived from the directory, the host
// name and the process id) and kept in a small file beside the database, so
// that every later open, in any process, presents the same identity.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/sdk/tessoradb_error.hpp"
#include "runtime/platform/file_system.hpp"

namespace tessoradb::app {

// The identity file's name inside the database directory. It holds the
// identity and one line feed, appears complete or not at all, and is never
// rewritten.
inline constexpr std::string_view kClientIdFileName = ".tessoradb-client-id";

// 1 to 128 bytes of ASCII letters, digits, '-', '.', ':' and '_', starting
// with a letter or digit.
bool is_portable_client_id(std::string_view text) noexcept;

// "client-" and the two 64-bit FNV-1a hashes of `directory` NUL `host_name`
// NUL `process_id` (decimal), each as 16 lowercase hex digits; the second
// hash starts from the offset basis with its 32-bit halves swapped.
std::string default_client_id(std::string_view directory, std::string_view host_name,
                              std::uint64_t process_id);

// The identity to open `directory` under: the stored one when the identity
// file exists (which an explicit identity must equal), else the explicit or
// the default identity, stored first. Creates the directory and its missing
// parents. What it answers is durable, whoever wrote it: the directory and
// its ancestors are flushed before any answer, and temporary files that killed
// openers left are removed. Every failure is invalid_argument; a failed first
// write leaves no identity file behind.
Result<std::string> client_id(const std::filesystem::path& directory,
                              std::optional<std::string_view> explicit_id);
Result<std::string> client_id(runtime::platform::FileSystem& file_system,
                              const std::filesystem::path& directory,
                              std::optional<std::string_view> explicit_id);

}  // namespace tessoradb::app
