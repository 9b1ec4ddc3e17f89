/*
 * Keeps named byte values in an ordered map and changes them only through `commit`, which applies
 * a group of operations once. Reads, listings and commits first pass `refuse_closed`, so after
 * `close` they give an error. `commit` works in three steps: it checks the group against the
 * receipts, builds each outcome apart, then moves the outcomes and the receipt in. The counters
 * grow only once the work they count has succeeded.
 */
#include "runtime/storage/memory_stores/memory_local_storage.hpp"

#include <algorithm>
#include <optional>

#include "runtime/storage/group_receipts.hpp"
#include "runtime/storage/storage_errors.hpp"

namespace tessoradb::runtime {

Result<void> MemoryLocalStorage::refuse_closed() const {
  if (closed_) return std::unexpected(storage::local_closed());
  return {};
}

Result<Bytes> MemoryLocalStorage::read(const LocalName& name) {
  if (auto open = refuse_closed(); !open) return std::unexpected(open.error());
  const auto found = values_.find(name);
  if (found == values_.end()) {
    return std::unexpected(storage::local_value_missing(name.text()));
  }
  // Copied before counting, so a failed allocation is not counted as a read.
  Bytes copy = found->second;
  ++counters_.reads;
  counters_.read_bytes += copy.size();
  return copy;
}

Result<ValueSlice> MemoryLocalStorage::read_slice(const LocalName& name, std::uint64_t offset,
                                                  std::size_t most) {
  if (auto open = refuse_closed(); !open) return std::unexpected(open.error());
  const auto found = values_.find(name);
  if (found == values_.end()) {
    return std::unexpected(storage::local_value_missing(name.text()));
  }
  const Bytes& value = found->second;
  // The size of the whole value goes along with the slice, so an offset at or past the end gives
  // empty bytes rather than an error. For 10 bytes, offset 8 and most 5 give 2 bytes.
  ValueSlice slice{{}, value.size()};
  if (offset < value.size()) {
    const auto from = value.begin() + static_cast<std::ptrdiff_t>(offset);
    const std::size_t length = std::min<std::size_t>(most, value.size() - offset);
    slice.bytes.assign(from, from + static_cast<std::ptrdiff_t>(length));
  }
  ++counters_.reads;
  counters_.read_bytes += slice.bytes.size();
  return slice;
}

Result<std::vector<LocalName>> MemoryLocalStorage::list(const LocalPrefix& prefix) {
  if (auto open = refuse_closed(); !open) return std::unexpected(open.error());
  std::vector<LocalName> names;
  // The walk may stop at the first mismatch because the names sharing a prefix lie together in the
  // map's order.
  for (auto it = values_.lower_bound(prefix.text());
       it != values_.end() && prefix.matches(it->first); ++it) {
    names.push_back(it->first);
  }
  ++counters_.listings;
  return names;
}

Result<bool> MemoryLocalStorage::commit(const GroupId& group,
                                        std::span<const LocalOperation> operations) {
  if (auto open = refuse_closed(); !open) return std::unexpected(open.error());
  auto checked = group_receipts::check_new(group, operations, receipts_, counters_);
  if (!checked) return std::unexpected(checked.error());
  // The group needs no applying: leave before any value is touched.
  if (!*checked) return false;
  const Digest fingerprint = group_receipts::fingerprint(**checked);

  // Every allocation happens before the store changes: the outcome of each
  // touched name is built apart, then moved in without allocating, so a
  // failure leaves the store as it was.
  std::map<LocalName, std::optional<Bytes>, LocalNameOrder> outcomes;
  for (const LocalOperation& operation : operations) {
    switch (operation.kind()) {
      case LocalOperation::Kind::Put:
        // A value of parts is joined straight into the store's own copy.
        outcomes.insert_or_assign(operation.name(),
                                  operation.has_parts()
                                      ? joined_parts(operation.parts())
                                      : Bytes(operation.value().begin(), operation.value().end()));
        break;
      case LocalOperation::Kind::Append: {
        // Only the first operation on a name looks at the stored value; later ones build on the
        // group's own outcome. A Delete followed by an Append of "x" therefore leaves "x", not the
        // old bytes plus "x".
        auto [it, inserted] = outcomes.try_emplace(operation.name());
        if (inserted) {
          if (auto stored = values_.find(operation.name()); stored != values_.end()) {
            it->second = stored->second;
          }
        }
        if (!it->second) it->second.emplace();
        it->second->insert(it->second->end(), operation.value().begin(), operation.value().end());
        break;
      }
      case LocalOperation::Kind::Delete:
        outcomes.insert_or_assign(operation.name(), std::nullopt);
        break;
    }
  }
  std::map<LocalName, Bytes, LocalNameOrder> present;
  std::vector<const LocalName*> deleted;
  for (auto& [name, outcome] : outcomes) {
    if (outcome) {
      present.emplace_hint(present.end(), name, std::move(*outcome));
    } else {
      // Points at the key inside `outcomes`, which must stay unchanged until the erasing below.
      deleted.push_back(&name);
    }
  }
  // A one-entry map allocates the receipt's node now, so inserting it later only relinks it.
  std::map<GroupId, Digest> receipt;
  receipt.emplace(group, fingerprint);

  for (const LocalName* name : deleted) values_.erase(*name);
  while (!present.empty()) {
    auto node = present.extract(present.begin());
    if (auto stored = values_.find(node.key()); stored != values_.end()) {
      // Swapping exchanges the buffers; the old bytes are freed with the node.
      stored->second.swap(node.mapped());
    } else {
      values_.insert(std::move(node));
    }
  }
  receipts_.insert(receipt.extract(receipt.begin()));
  group_receipts::count_applied(operations, counters_);
  return true;
}

Result<void> MemoryLocalStorage::close() {
  closed_ = true;
  return {};
}

}  // namespace tessoradb::runtime
