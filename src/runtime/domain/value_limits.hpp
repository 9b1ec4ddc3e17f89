// The longest text or blob SQLite binds, and its refusal of a longer one.
// Every layer that takes a value in checks it against this before copying
// it, so a value SQLite would refuse costs nothing but the check: copied,
// encoded and captured first, a gigabyte took minutes and several times
// its size in memory only to be refused at the bind.
#pragma once

#include <cstdint>
#include <string_view>

namespace tessoradb::runtime {

// SQLite's length limit as this library builds it (SQLITE_MAX_LENGTH; no
// connection lowers it). The SQL layer asserts the two agree.
inline constexpr std::uint64_t kSqliteMaxValueBytes = 1'000'000'000;

// SQLITE_TOOBIG, primary and extended.
inline constexpr std::int32_t kSqliteTooBigCode = 18;

// The refusal as the bind reports it, word for word.
inline constexpr std::string_view kOversizedValueMessage =
    "bind SQLite value failed with SQLite code 18: string or blob too big";

inline constexpr bool exceeds_sqlite_value_limit(std::uint64_t bytes) noexcept {
  return bytes > kSqliteMaxValueBytes;
}

}  // namespace tessoradb::runtime
