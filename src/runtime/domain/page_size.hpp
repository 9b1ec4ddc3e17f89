// The database page: every page, and so every piece that carries one, is
// exactly this many bytes, and a database has fewer than 2^48 of them (the
// largest count whose byte size fits 64 bits with room to spare).
#pragma once

#include <cstdint>

namespace tessoradb::runtime {

inline constexpr std::uint64_t kPageBytes = 65'536;
// Exclusive: page counts from this one on are refused.
inline constexpr std::uint64_t kPageCountLimit = std::uint64_t{1} << 48;

}  // namespace tessoradb::runtime
