// What the directory bucket's modules share: how failures of file steps are
// reported, and the names of the lock files.
#pragma once

#include <string>
#include <string_view>

#include "runtime/domain/error.hpp"
#include "runtime/platform/io_error.hpp"
#include "runtime/storage/bucket_storage.hpp"

namespace tessoradb::runtime::filesystem_bucket {

// Kind unavailable, naming the step and the failure's text.
inline TessoraDbRuntimeError unavailable(const platform::IoError& error, std::string_view step) {
  return TessoraDbRuntimeError(
      ErrorKind::Unavailable,
      format_message("bucket filesystem {} failed: {}", step, error.message()));
}

inline std::unexpected<TessoraDbRuntimeError> fail_step(const platform::IoError& error,
                                                        std::string_view step) {
  return std::unexpected(unavailable(error, step));
}

// `fail_step` of a failed directory flush.
inline std::unexpected<TessoraDbRuntimeError> fail_directory_flush(
    const platform::IoError& error) {
  return fail_step(error, "directory durability");
}

// The number of lock files: 64 stripes, then head and floor.
inline constexpr unsigned kLockCount = 66;

// The i-th lock file in the one order every holder of several follows:
// "object-00.lock" to "object-63.lock", "head.lock", "floor.lock".
inline std::string lock_name(unsigned index) {
  if (index < 64) return format_message("object-{}{}.lock", index / 10, index % 10);
  return format_message("{}.lock",
                        bucket_cell_name(index == 64 ? BucketCell::Head : BucketCell::Floor));
}

// The collector liveness lock: only ever tried, never waited for, so it
// stands outside the order above.
inline constexpr std::string_view kCollectorLockName = "collector.lock";

inline std::string cell_lock_name(BucketCell cell) {
  return lock_name(cell == BucketCell::Head ? 64 : 65);
}

}  // namespace tessoradb::runtime::filesystem_bucket
