// `BranchAccess`: the handle through which code that does not own a local
// branch runs operations on it, without knowing where the branch lives.
//
// Two forms:
//   owned   the handle holds the branch itself (a capture opened directly
//           over a branch), or nothing once the branch was released;
//           operations run at once on the calling thread.
//   shared  the handle is a client of the database owner, whose state is the
//           branch; each operation runs as one job on that thread while the
//           caller waits, with no time limit, for its reply.
// The owned form owns its branch: dropping the handle drops the branch,
// which closes its store. The shared form owns only its client; the branch
// stays with its owner thread.
//
// An operation is any callable taking the branch (`LocalBranch&` for
// `call`, `const LocalBranch&` for `read`) and returning Result<T>; its
// value or error is the call's. In the shared form the owner adds its own
// refusals, all reported at once rather than by waiting:
// `owner::recursive_entry()` when called on the database owner's own thread
// (which would otherwise wait for itself forever), `owner::closed()` once
// the owner stopped accepting work, `owner::stopped_before_reply()` when it
// ended before replying, and `owner::operation_panicked()` when the
// operation threw (the owner then stops).
//
// The owned form serves one thread; shared handles may be held and used by
// any number of threads, their operations running one at a time in queue
// order on the database owner.
#pragma once

#include <memory>
#include <utility>
#include <variant>

#include "runtime/branch/local_branch/local_branch.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/owner/owner_client.hpp"

namespace tessoradb::runtime {

class BranchAccess {
 public:
  using Client = OwnerClient<LocalBranch>;

  // A handle holding `branch`; a null branch gives a handle holding nothing.
  static BranchAccess owned(std::unique_ptr<LocalBranch> branch) {
    return BranchAccess(std::move(branch));
  }
  // A handle on the database owner that `client` submits to.
  static BranchAccess shared(Client client) { return BranchAccess(std::move(client)); }

  BranchAccess(BranchAccess&&) noexcept = default;
  BranchAccess& operator=(BranchAccess&&) noexcept = default;
  BranchAccess(const BranchAccess&) = delete;
  BranchAccess& operator=(const BranchAccess&) = delete;
  ~BranchAccess() = default;

  bool is_shared() const noexcept { return std::holds_alternative<Client>(form_); }

  // Runs `operation` on the branch for change. An owned handle holding
  // nothing refuses with internal_failure, dropping the operation unrun.
  template <class Operation>
  Result<OperationValue<Operation, LocalBranch>> call(Operation operation) {
    if (const Client* client = std::get_if<Client>(&form_)) {
      return client->call(std::move(operation));
    }
    LocalBranch* branch = std::get<Owned>(form_).get();
    if (!branch) return std::unexpected(released());
    return operation(*branch);
  }

  // As `call`, lending the branch read-only.
  template <class Operation>
  Result<OperationValue<Operation, const LocalBranch>> read(Operation operation) const {
    if (const Client* client = std::get_if<Client>(&form_)) {
      return client->call([operation = std::move(operation)](LocalBranch& branch) mutable {
        return operation(std::as_const(branch));
      });
    }
    const LocalBranch* branch = std::get<Owned>(form_).get();
    if (!branch) return std::unexpected(released());
    return operation(*branch);
  }

  // As `read`, lent the branch on the calling thread when the database owner
  // is idle, as `call_here_when_idle` lends it.
  template <class Operation>
  Result<OperationValue<Operation, const LocalBranch>> read_here_when_idle(
      Operation operation) const {
    if (const Client* client = std::get_if<Client>(&form_)) {
      return client->call_here_when_idle(
          [operation = std::move(operation)](LocalBranch& branch) mutable {
            return operation(std::as_const(branch));
          });
    }
    return read(std::move(operation));
  }

  // As `call`; in the shared form the operation runs on the calling thread
  // when the database owner is idle (OwnerClient::call_here_when_idle), so
  // it must not depend on the thread that runs it.
  template <class Operation>
  Result<OperationValue<Operation, LocalBranch>> call_here_when_idle(Operation operation) {
    if (const Client* client = std::get_if<Client>(&form_)) {
      return client->call_here_when_idle(std::move(operation));
    }
    return call(std::move(operation));
  }

  // Owned form: closes the branch once, returning its store's close result;
  // the branch stays in the handle, refusing further work with
  // storage_unavailable. Succeeds without effect when already closed, when holding
  // nothing, and always in the shared form (the owner closes the branch when
  // the session shuts it down).
  Result<void> close();

  // Owned form: hands the branch over and leaves the handle holding nothing.
  // Null in the shared form, which holds no branch to give.
  std::unique_ptr<LocalBranch> release() noexcept;

 private:
  using Owned = std::unique_ptr<LocalBranch>;

  explicit BranchAccess(Owned branch) : form_(std::move(branch)) {}
  explicit BranchAccess(Client client) : form_(std::move(client)) {}

  // internal_failure, as for `call`.
  static TessoraDbRuntimeError released();

  std::variant<Owned, Client> form_;
};

}  // namespace tessoradb::runtime
