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
  // transaction needed for as long as short ones follow it. Nor past
  // `kMostKept`: a record that long carries a large value, whose own pages
  // cost the commit more than the fresh memory would, and kept, the buffer
  // would hold about as much again as the value once the call returned.
  void keep_record(Bytes buffer, std::size_t used) noexcept {
    constexpr std::size_t kSlack = 4;
    constexpr std::size_t kAlwaysKept = std::size_t{64} << 10;
    if (buffer.capacity() / kSlack > std::max(used, kAlwaysKept) ||
        buffer.capacity() > kMostKept) {
      buffer = Bytes();
    }
    record_ = std::move(buffer);
  }
  // Not chosen by a benchmark: the record of a transaction of a few hundred
  // pages, as a bulk load's batch writes, stays kept.
  static constexpr std::size_t kMostKept = std::size_t{16} << 20;

 private:
  Bytes record_;
};

}  // namespace tessoradb::runtime::local_branch
