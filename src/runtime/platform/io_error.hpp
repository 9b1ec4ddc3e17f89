// The platform's input/output failure: what went wrong in a file operation,
// classified by meaning so that callers never compare raw error numbers.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tessoradb::runtime::platform {

class IoError {
 public:
  enum class Kind : unsigned char {
    // A system call failed; `code()` holds its errno value.
    System,
    // A lock is held by another open file description (EAGAIN/EACCES from a
    // non-waiting lock request).
    LockHeld,
    // The input was unusable before any call was made (a lock anchor that
    // is not a regular file, an empty path to make absolute).
    InvalidInput,
    // A failure found by our own checks on file contents or sizes.
    Other,
  };

  // The failure of a system call, with the system's text for `code`.
  static IoError system(int code);
  static IoError lock_held(int code);
  static IoError invalid_input(std::string text);
  static IoError other(std::string text);

  Kind kind() const noexcept { return kind_; }
  // The errno value for system and lock failures; 0 otherwise.
  int code() const noexcept { return code_; }
  const std::string& message() const noexcept { return text_; }

  // Out of space, over quota or over the file-size limit (ENOSPC, EDQUOT, EFBIG).
  bool is_storage_full() const noexcept;
  // The path or one of its directories does not exist (ENOENT).
  bool is_not_found() const noexcept;
  bool is_lock_held() const noexcept { return kind_ == Kind::LockHeld; }

  bool operator==(const IoError&) const = default;

 private:
  IoError(Kind kind, int code, std::string text)
      : kind_(kind), code_(code), text_(std::move(text)) {}

  Kind kind_;
  int code_;
  std::string text_;
};

template <class T>
using IoResult = std::expected<T, IoError>;

// The system's text for an errno value (thread-safe).
std::string system_error_text(int code);

}  // namespace tessoradb::runtime::platform
