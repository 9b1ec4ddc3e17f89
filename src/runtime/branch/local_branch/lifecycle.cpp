// A branch's construction (only through `open`), its writes, its close and
// its drop.
#include <utility>

#include "runtime/branch/local_branch/local_branch.hpp"

namespace tessoradb::runtime {

LocalBranch::LocalBranch(std::unique_ptr<LocalStorage> storage, BranchIdentity identity,
                         std::optional<EncryptionKey> encryption_key,
                         std::uint64_t local_budget_bytes,
                         std::uint64_t quarantine_diagnostic_limit)
    : identity_(std::move(identity)),
      encryption_key_(std::move(encryption_key)),
      local_budget_bytes_(local_budget_bytes),
      storage_(std::move(storage)),
      writer_(storage_.get()),
      quarantines_(quarantine_diagnostic_limit) {}

LocalBranch::~LocalBranch() {
  (void)close();
}

Result<void> LocalBranch::close() {
  if (closed_) return {};
  // The checkpoint spares the next open the records; a failure to write it
  // costs that open their reading, nothing more, and does not fail the close.
  if (opened_ && !writer_.poisoned()) static_cast<void>(write_outbox_checkpoint());
  closed_ = true;
  drop_acknowledged();
  publish_resident_base_stamp();
  return storage_->close();
}

Result<bool> LocalBranch::commit_group(const GroupId& group,
                                       std::span<const LocalOperation> operations, bool flushed) {
  return writer_.commit(group, operations, flushed);
}

Result<bool> LocalBranch::commit_group(std::string_view group_id,
                                       std::span<const LocalOperation> operations) {
  return writer_.commit(group_id, operations);
}

Result<bool> LocalBranch::commit_maintenance_group(std::vector<LocalOperation> before_clock,
                                                   std::vector<LocalOperation> after_clock) {
  return writer_.commit_maintenance(clock_, std::move(before_clock), std::move(after_clock));
}

FlushTicket LocalBranch::flush_ticket() const { return writer_.flush_ticket(); }

Result<void> LocalBranch::require_open() const {
  if (closed_) return fail(ErrorKind::StorageUnavailable, "local branch is closed");
  return {};
}

}  // namespace tessoradb::runtime
