// `SpareBuffers`: the buffer of the last applied append's record, kept for
// the next one. A long transaction's outbox record is tens of MiB, and
// memory fresh from the kernel costs a page fault per 4 KiB at first touch,
// as much as encoding the record. Memory only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>

#include "runtime/domain/bytes.hpp"

namespace tessoradb::runtime::local_branch {

class SpareBuffers {
 public:
  // The buffer of the last record written, or an empty one: the next record
  // is encoded into it.
  Bytes take_record() noexcept { return std::exchange(record_, Bytes()); }
  // Keeps the buffer of a record `used` bytes long for the next record,
  // unless it is far larger than that: it would hold what one long
  // transaction needed for as long as short ones follow it.
  void keep_record(Bytes buffer, std::size_t used) noexcept {
    constexpr std::size_t kSlack = 4;
    constexpr std::size_t kAlwaysKept = std::size_t{64} << 10;
    if (buffer.capacity() / kSlack > std::max(used, kAlwaysKept)) buffer = Bytes();
    record_ = std::move(buffer);
  }

 private:
  Bytes record_;
};

}  // namespace tessoradb::runtime::local_branch
