// Part of a value: a pending transaction's record can be a hundred
// megabytes, and its reader takes it a slice at a time so that other calls
// go on in between.
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "runtime/storage/filesystem_local_store/filesystem_local_storage.hpp"
#include "runtime/storage/filesystem_local_store/storage_error.hpp"
#include "runtime/storage/storage_errors.hpp"

namespace tessoradb::runtime {

Result<ValueSlice> FilesystemLocalStorage::read_slice(const LocalName& name, std::uint64_t offset,
                                                      std::size_t most) {
  if (auto usable = refuse_unusable(); !usable) return std::unexpected(usable.error());
  const std::optional<local_index::IndexedValue> found = index_.find(name.text());
  if (!found) return std::unexpected(storage::local_value_missing(name.text()));
  const local_index::IndexedValue& value = *found;
  // As a whole read: no byte of a record found damaged is handed out.
  if (in_damaged_record(value)) return fail(ErrorKind::Integrity, std::string(*damage_));

  ValueSlice slice{{}, value.total};
  if (offset >= value.total || most == 0) return slice;
  const std::uint64_t wanted = std::min<std::uint64_t>(most, value.total - offset);
  try {
    slice.bytes.resize(static_cast<std::size_t>(wanted));
  } catch (const std::exception& error) {
    return fail(ErrorKind::StorageUnavailable, "local storage failed during read allocation: {}",
                std::string_view(error.what()));
  }
  // `start` is where the extent begins within the value.
  std::uint64_t start = 0;
  std::uint64_t copied = 0;
  for (const local_index::Extent& extent : value.extents) {
    if (copied == wanted || extent.length > value.total - start) break;
    const std::uint64_t at = offset + copied;
    if (at < start + extent.length) {
      const std::uint64_t within = at - start;
      const std::uint64_t take = std::min(extent.length - within, wanted - copied);
      const std::span<std::uint8_t> target(slice.bytes.data() + copied,
                                           static_cast<std::size_t>(take));
      if (auto got = container_->read_exact(extent.offset + within, target); !got) {
        poisoned_ = true;
        return std::unexpected(local_store::storage_error(got.error(), "read"));
      }
      copied += take;
    }
    start += extent.length;
  }
  if (copied != wanted) {
    poisoned_ = true;
    return std::unexpected(
        local_store::storage_error(platform::IoError::other("indexed local value size drifted"),
                                   "read"));
  }
  ++counters_.reads;
  counters_.read_bytes += copied;
  return slice;
}

}  // namespace tessoradb::runtime
