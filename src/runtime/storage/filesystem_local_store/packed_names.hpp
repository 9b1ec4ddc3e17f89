// Names as the in-memory index keeps them: each coded against a base name
// its neighbours share (the block's first name), both the start and the end
// they share taken from it, and runs of lower-case hex digits two to a byte,
// or four to a byte where they spell hex digits' character codes. A store's
// names are mostly a long common path, a sequence and a hex-encoded id or
// digest: a pending commit's outbox name of about 100 bytes, its id spelled
// so, is held in about 19 (its number and id in a fixed form).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessoradb::runtime::local_index::packed_names {

// What the coding needs of a base beyond its text (where a sequence name's
// number starts, and the number), worked out once per base: a search
// compares a key with many names of the same few bases.
struct BaseShape {
  std::size_t middle_at = 0;
  std::uint64_t number = 0;
  bool sequence = false;
};
BaseShape shape_of(std::string_view base) noexcept;

// Appends `name` coded against `base` to `out`.
void append(std::string& out, std::string_view base, std::string_view name);
void append(std::string& out, std::string_view base, const BaseShape& shape, std::string_view name);

// The bytes of the coded name at `at`.
std::size_t coded_size(const char* at) noexcept;

// Replaces `out` with the name coded at `at` against `base`.
void decode(std::string_view base, const char* at, std::string& out);
void decode(std::string_view base, const BaseShape& shape, const char* at, std::string& out);

// The coded name at `at` against `key`, in byte order: negative, zero or
// positive as it sorts before, equal to or after it.
int compare(std::string_view base, const char* at, std::string_view key) noexcept;
int compare(std::string_view base, const BaseShape& shape, const char* at,
            std::string_view key) noexcept;

}  // namespace tessoradb::runtime::local_index::packed_names
