#include "runtime/remote/remote_checks.hpp"

namespace tessoradb::runtime {

Result<void> verify_named(const Digest& digest, std::span<const std::uint8_t> bytes) {
  if (Digest::of(bytes) != digest) {
    return fail(ErrorKind::Integrity, "content-addressed object digest disagrees with its name");
  }
  return {};
}

}  // namespace tessoradb::runtime
