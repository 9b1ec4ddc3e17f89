// A local store for tests that forwards to another one and keeps a journal of
// every group commit (identifier, operations in order, outcome) and of every
// read and list, so that tests can check exactly what was written and when
// the store was consulted. It can also fail the next commit, before or after
// forwarding it, to make a commit's outcome unknown to its caller.
//
// The journal and the store underneath are shared with the test, which keeps
// them after the store is handed over and closed; with `keep_open` the inner
// store outlives the close, so that a second branch can be opened over it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/domain/error.hpp"
#include "runtime/storage/local_storage.hpp"

namespace tessoradb::test {

struct RecordedGroup {
  enum class Outcome { Applied, AlreadyApplied, Failed };

  std::string group_id;
  std::vector<runtime::LocalOperation> operations;
  Outcome outcome = Outcome::Applied;

  // "put branch/clock", "delete vfs/wal", ... in order.
  std::vector<std::string> operation_lines() const;
};

struct StoreJournal {
  std::vector<RecordedGroup> groups;
  std::size_t reads = 0;
  std::size_t lists = 0;
  std::size_t closes = 0;

  // Makes the next commit fail with this error; with `after_forwarding` the
  // group reaches the inner store first.
  std::optional<runtime::TessoraDbRuntimeError> fail_next_commit;
  bool after_forwarding = false;
  // Every commit answers "already applied" without reaching the inner store,
  // as a store does for a group it holds a receipt of.
  bool report_already_applied = false;
  // Makes the next read fail with this error.
  std::optional<runtime::TessoraDbRuntimeError> fail_next_read;
  // Closing the wrapper leaves the inner store open.
  bool keep_open = false;

  // Sets `fail_next_commit`.
  void fail_next(runtime::ErrorKind kind, std::string message, bool forward_first = false) {
    fail_next_commit.emplace(kind, std::move(message));
    after_forwarding = forward_first;
  }

  std::vector<std::string> group_ids() const;
  // The groups that reached the store as applied.
  std::vector<std::string> applied_group_ids() const;
  void clear() {
    groups.clear();
    reads = 0;
    lists = 0;
  }
};

class RecordingLocalStorage final : public runtime::LocalStorage {
 public:
  RecordingLocalStorage(std::shared_ptr<runtime::LocalStorage> inner,
                        std::shared_ptr<StoreJournal> journal)
      : inner_(std::move(inner)), journal_(std::move(journal)) {}

  runtime::Result<runtime::Bytes> read(const runtime::LocalName& name) override;
  // Journaled and failed as `read` is.
  runtime::Result<runtime::ValueSlice> read_slice(const runtime::LocalName& name,
                                                  std::uint64_t offset, std::size_t most) override;
  runtime::Result<std::vector<runtime::LocalName>> list(
      const runtime::LocalPrefix& prefix) override;
  runtime::Result<bool> commit(const runtime::GroupId& group,
                               std::span<const runtime::LocalOperation> operations) override;
  runtime::Result<void> close() override;
  runtime::LocalCounterSnapshot counters() const override { return inner_->counters(); }
  std::optional<runtime::OpenedValueDigest> opened_digest(
      const runtime::LocalName& name) const override {
    return inner_->opened_digest(name);
  }

 private:
  std::shared_ptr<runtime::LocalStorage> inner_;
  std::shared_ptr<StoreJournal> journal_;
};

}  // namespace tessoradb::test
