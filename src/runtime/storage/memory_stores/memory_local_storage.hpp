// A local store kept entirely in process memory, with the same group
// semantics, receipts, fingerprints and counters as the file store (its file
// counters stay 0). Everything is lost when it is dropped. Like every local
// store it is used by one owner at a time and takes no lock.
#pragma once

#include <map>

#include "runtime/storage/local_storage.hpp"

namespace tessoradb::runtime {

class MemoryLocalStorage final : public LocalStorage {
 public:
  MemoryLocalStorage() = default;

  Result<Bytes> read(const LocalName& name) override;
  Result<ValueSlice> read_slice(const LocalName& name, std::uint64_t offset,
                                std::size_t most) override;
  Result<std::vector<LocalName>> list(const LocalPrefix& prefix) override;
  Result<bool> commit(const GroupId& group, std::span<const LocalOperation> operations) override;
  Result<void> close() override;
  LocalCounterSnapshot counters() const override { return counters_; }

 private:
  Result<void> refuse_closed() const;

  std::map<LocalName, Bytes, LocalNameOrder> values_;
  std::map<GroupId, Digest> receipts_;
  LocalCounterSnapshot counters_;
  bool closed_ = false;
};

}  // namespace tessoradb::runtime
