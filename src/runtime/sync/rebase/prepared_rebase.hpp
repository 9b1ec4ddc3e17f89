// `PreparedRebase`: a rebase whose remote pieces are staged in the local
// branch and whose state the branch has recorded as staged, ready to be
// applied. It keeps the remote reader that prepared it, for the session to
// go on reading with after the rebase.
#pragma once

#include <optional>
#include <utility>

#include "runtime/domain/error.hpp"
#include "runtime/remote/remote_reader.hpp"
#include "runtime/sync/rebase/rebase_state.hpp"

namespace tessoradb::runtime {

class PreparedRebase {
 public:
  // `state` must be staged and valid; preparation guarantees both.
  PreparedRebase(RebaseState state, std::optional<RemoteReader> remote_reader, bool already_current)
      : state_(std::move(state)),
        remote_reader_(std::move(remote_reader)),
        already_current_(already_current) {}

  // Takes up a staged state the branch kept across an interruption: no
  // reader, not already current. The validation's failure as a runtime
  // error (kind by its wire variant); contract_violation for a state in
  // another phase.
  static Result<PreparedRebase> recovered(RebaseState state);

  const RebaseState& state() const noexcept { return state_; }
  // A resync found the remote head to be the local base already: nothing
  // was staged and applying installs nothing.
  bool already_current() const noexcept { return already_current_; }
  bool has_remote_reader() const noexcept { return remote_reader_.has_value(); }
  // A copy of the reader, for a second user while this one keeps its own:
  // it shares the bucket, batch reader and retained-history cache, and
  // starts from a copy of the resolved revisions. None without a reader.
  std::optional<RemoteReader> cloned_remote_reader() const { return remote_reader_; }
  // Moves the reader out, leaving none.
  std::optional<RemoteReader> take_remote_reader() noexcept {
    return std::exchange(remote_reader_, std::nullopt);
  }

  // Two prepared rebases are the same rebase when their states are equal,
  // whoever holds a reader.
  friend bool operator==(const PreparedRebase& a, const PreparedRebase& b) {
    return a.state_ == b.state_;
  }

 private:
  RebaseState state_;
  std::optional<RemoteReader> remote_reader_;
  bool already_current_ = false;
};

}  // namespace tessoradb::runtime
