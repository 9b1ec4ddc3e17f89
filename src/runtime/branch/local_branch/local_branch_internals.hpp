// What `LocalBranch`'s own sources share besides its header: the guards its
// public functions open with. Only the branch's sources (and the tests'
// peer) include this.
#pragma once

#include "runtime/branch/local_branch/local_branch.hpp"

namespace tessoradb::runtime {

// Publishes the residency stamp when a public function returns, whatever
// it returns, for the readers that answer without the owner.
class LocalBranch::PublishOnReturn {
 public:
  explicit PublishOnReturn(const LocalBranch& branch) noexcept : branch_(branch) {}
  ~PublishOnReturn() { branch_.publish_resident_base_stamp(); }
  PublishOnReturn(const PublishOnReturn&) = delete;
  PublishOnReturn& operator=(const PublishOnReturn&) = delete;

 private:
  const LocalBranch& branch_;
};

// Checks the invariants when a public function returns, whatever it
// returns: a refusal must leave the branch as consistent as a success.
// The check itself is debug-only; every change opens with one, so it
// also carries the change's PublishOnReturn (the stamp does not depend on
// the check's order).
class LocalBranch::InvariantCheck {
 public:
  explicit InvariantCheck(const LocalBranch& branch) noexcept : branch_(branch), publish_(branch) {}
  ~InvariantCheck() { branch_.assert_invariants(); }
  InvariantCheck(const InvariantCheck&) = delete;
  InvariantCheck& operator=(const InvariantCheck&) = delete;

 private:
  const LocalBranch& branch_;
  PublishOnReturn publish_;
};

}  // namespace tessoradb::runtime
