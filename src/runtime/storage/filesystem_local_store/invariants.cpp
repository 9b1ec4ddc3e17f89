// The file store's invariants, checked together in debug builds.
#include <cassert>
#include <cstdint>

#include "runtime/storage/filesystem_local_store/filesystem_local_storage.hpp"

namespace tessoradb::runtime {

#ifndef NDEBUG
void FilesystemLocalStorage::assert_invariants() const {
  // The lock and the container are held together, exactly while open.
  assert((owner_lock_ == nullptr) == (container_ == nullptr));
  // The rest walks every receipt and entry, paced: the walk at open always
  // runs.
  if (!invariant_walk_.due(receipts_.size() + unhashed_receipts_.size() + index_.size())) return;
  // Each value is the concatenation of non-empty extents summing to its
  // total, and the snapshot size is that of the index and receipts.
  std::uint64_t size = local_codec::kSnapshotFixedBytes;
  for (const auto& [group, fingerprint] : receipts_) {
    size += local_codec::kSnapshotReceiptFixedBytes + group.text().size();
  }
  // Groups applied since open are receipts too; their fingerprint waits for
  // the next compaction.
  for (const auto& [group, extent] : unhashed_receipts_) {
    assert(!receipts_.contains(group));
    size += local_codec::kSnapshotReceiptFixedBytes + group.text().size();
  }
  assert(index_.well_formed());
  for (const auto& [name, value] : index_) {
    std::uint64_t total = 0;
    for (const local_index::Extent& extent : value.extents) {
      assert(extent.length != 0);
      total += extent.length;
    }
    assert(total == value.total);
    size += local_codec::kSnapshotValueFixedBytes + name.size() + value.total;
  }
  // After a failure memory may disagree with the file until the next open.
  assert(poisoned_ || size == snapshot_size_);
  (void)size;
}
#endif

}  // namespace tessoradb::runtime
