// Reading a byte range of a main database file kept as whole 65,536-byte
// pages: what both captures answer SQLite's main-file reads with.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "runtime/domain/bytes.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/domain/page_size.hpp"

namespace tessoradb::runtime {

// Exactly `length` bytes from `offset` of a file of `size` bytes, `page`
// giving page i's 65,536 bytes (or its failure, returned as it is); bytes
// past the end read as zeros. A whole aligned page inside the file is
// `page`'s own result. contract_violation when the read's end overflows.
template <class PageSource>
Result<Bytes> read_page_span(std::uint64_t offset, std::uint64_t length, std::uint64_t size,
                             PageSource&& page) {
  if (length == kPageBytes && offset % kPageBytes == 0 && offset < size) {
    return page(offset / kPageBytes);
  }
  Bytes bytes(length, 0);
  for (std::uint64_t filled = 0; filled < length;) {
    std::uint64_t at = 0;
    if (__builtin_add_overflow(offset, filled, &at)) {
      return fail(ErrorKind::ContractViolation, "main read offset overflowed");
    }
    if (at >= size) break;
    const std::uint64_t within = at % kPageBytes;
    const std::uint64_t count = std::min({kPageBytes - within, length - filled, size - at});
    Result<Bytes> source = page(at / kPageBytes);
    if (!source) return source;
    std::memcpy(bytes.data() + filled, source->data() + within, count);
    filled += count;
  }
  return bytes;
}

}  // namespace tessoradb::runtime
