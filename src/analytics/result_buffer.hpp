// The "DQR1" encoding of an analytical result, the bytes a host receives and
// decodes on its side: a self-describing, big-endian image of the column
// names and kinds and of every value. The format is fixed byte for byte:
//
//   "DQR1", u32 column count C,
//   C x { u8 kind + 1, u32 name length N, N bytes of UTF-8 },
//   u64 row count R,
//   R x C x { u8 presence (0 null, 1 value), then when present:
//             boolean 1 byte 0/1; signed and unsigned 16 bytes, most
//             significant first; double 8 bytes of its bit pattern, most
//             significant first; text and blob u64 length L then L bytes }
//
// and nothing after the last row. The metrics travel elsewhere.
#pragma once

#include <cstdint>
#include <vector>

#include "analytics/query_result.hpp"
#include "runtime/domain/error.hpp"

namespace tessoradb::analytics {

// The encoded result, or an execution_engine_error when it cannot be written:
// a count or length beyond its field, a row whose width differs from the
// column count, a value of another kind than its column, a buffer too large
// to address. No partial buffer is ever returned.
runtime::Result<std::vector<std::uint8_t>> encode_result(const DuckDbQueryResult& result);

}  // namespace tessoradb::analytics
