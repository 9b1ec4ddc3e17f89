// The records a compaction copy carries after its snapshot (see
// compaction_copy.hpp): whole group records of the container, copied
// verbatim onto the end of the copy and indexed where they land, by the
// copy's thread in rounds or by the owner where it lends a hand.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/platform/file_system.hpp"
#include "runtime/storage/filesystem_local_store/compaction_copy.hpp"

namespace tessoradb::runtime::local_store {

// Copies the container's records [copy.copied_end, to) verbatim to the end
// of the copy and indexes them there; does not flush. Stops at the next
// chunk once `cancelled` is set. On a failure the copy may hold part of
// them and must be dropped.
platform::IoResult<void> append_records(platform::File& container, std::uint64_t to,
                                        CompactedSnapshot& copy,
                                        const std::atomic<bool>* cancelled = nullptr);

// Where the whole records that start at `from` end once the next would take
// them past `budget` bytes, and never past `to`: at least one record (where
// there is one before `to`), so that a copy in bounded slices still moves.
// `to` must be where a record ends. Reads only the records' headers.
platform::IoResult<std::uint64_t> records_end_within(platform::File& container,
                                                     std::uint64_t from, std::uint64_t to,
                                                     std::uint64_t budget);

}  // namespace tessoradb::runtime::local_store
