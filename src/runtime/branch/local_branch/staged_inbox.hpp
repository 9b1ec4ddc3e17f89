// `StagedInbox`: a rebase inbox while it is being staged, memory only: the
// rebase it is staged for and the pieces claimed or stored for it so far.
// They stay protected while staged; finishing the stage makes the rebase
// state durable, which protects them from then on, and dropping the inbox
// leaves them to the budget.
#pragma once

#include <cassert>
#include <optional>
#include <set>
#include <utility>

#include "runtime/domain/domain.hpp"

namespace tessoradb::runtime::local_branch {

class StagedInbox {
 public:
  // None while no inbox is staged.
  const std::optional<Digest>& identifier() const noexcept { return identifier_; }
  const std::set<Digest>& pieces() const noexcept { return pieces_; }
  // The staged pieces a claim or stage for `identifier` starts from: an
  // inbox staged for another rebase is replaced, not refused.
  std::set<Digest> candidate(const Digest& identifier) const {
    return identifier_ == identifier ? pieces_ : std::set<Digest>();
  }

  void adopt(const Digest& identifier, std::set<Digest> pieces) {
    identifier_ = identifier;
    pieces_ = std::move(pieces);
  }
  void clear() noexcept {
    identifier_.reset();
    pieces_.clear();
  }

  void assert_invariants() const noexcept { assert(identifier_ || pieces_.empty()); }

 private:
  std::optional<Digest> identifier_;
  // Invariant: empty unless an inbox is staged.
  std::set<Digest> pieces_;
};

}  // namespace tessoradb::runtime::local_branch
