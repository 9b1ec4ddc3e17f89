/*
 * Builds errors through one factory per kind; those given an errno value look up its text at once,
 * so a later change of errno alters neither code nor message.
 */
#include "runtime/platform/io_error.hpp"

#include <cerrno>
#include <cstring>

namespace tessoradb::runtime::platform {

std::string system_error_text(int code) {
  char buffer[256];
  // The GNU variant returns the text, which may or may not live in `buffer`.
  const char* text = ::strerror_r(code, buffer, sizeof buffer);
  // The copy is made before `buffer` goes out of scope, since the text may point into it.
  return text != nullptr ? std::string(text) : std::string("unknown error");
}

IoError IoError::system(int code) {
  return IoError(Kind::System, code, system_error_text(code));
}

IoError IoError::lock_held(int code) {
  return IoError(Kind::LockHeld, code, system_error_text(code));
}

IoError IoError::invalid_input(std::string text) {
  return IoError(Kind::InvalidInput, 0, std::move(text));
}

IoError IoError::other(std::string text) {
  return IoError(Kind::Other, 0, std::move(text));
}

// The kind is tested first: `lock_held` also stores an errno value, and such an error must not
// count as a full disk whatever its code.
bool IoError::is_storage_full() const noexcept {
  return kind_ == Kind::System && (code_ == ENOSPC || code_ == EDQUOT || code_ == EFBIG);
}

bool IoError::is_not_found() const noexcept {
  return kind_ == Kind::System && code_ == ENOENT;
}

}  // namespace tessoradb::runtime::platform
