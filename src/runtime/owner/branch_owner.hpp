// The session's hold on its database owner, the thread that alone touches
// the session's branch and its local store. BranchOwner pairs the shared
// BranchOwnerInner, which owns the owner thread, with a client that submits
// to it; the client can be handed to connection owners, which call the
// database owner and wait. The database owner never calls a connection
// owner.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/domain/error.hpp"
#include "runtime/owner/owned_state.hpp"
#include "runtime/owner/owner_client.hpp"
#include "runtime/owner/owner_errors.hpp"
#include "runtime/owner/owner_loop.hpp"
#include "runtime/platform/named_thread.hpp"

namespace tessoradb::runtime {

inline constexpr platform::ThreadName kDatabaseOwnerThreadName{"tessoradb_runtime-database-owner",
                                                               "tdb-db-owner"};

// Calls the database owner exactly as OwnerClient does, without passing the
// session admission gate.
template <class Branch>
using BranchOwnerClient = OwnerClient<Branch>;

// Owns the database owner's thread from the session's start until the
// session's close (or this object's end) takes it out, exactly once.
template <ClosableOwnedState Branch>
class BranchOwnerInner {
 public:
  explicit BranchOwnerInner(OwnerLoop<Branch> loop) : loop_(std::move(loop)) {}
  BranchOwnerInner(const BranchOwnerInner&) = delete;
  BranchOwnerInner& operator=(const BranchOwnerInner&) = delete;

  // Closes what was not closed explicitly; the result is dropped.
  ~BranchOwnerInner() {
    const std::lock_guard lock(mutex_);
    // On the owner's own thread the loop stays where it is; its own end then
    // lets the thread finish by itself.
    if (!loop_ || loop_->client().is_owner()) return;
    (void)loop_->shutdown([](Branch& branch) { return branch.close(); });
    loop_.reset();
  }

  // The session's close of its database owner: takes the owner out, then
  // shuts it down with the branch's close outside the lock and returns that
  // close's result, or the owner's own shutdown errors. Unit once taken out.
  // Refused on the database owner's own thread with
  // `owner::cannot_join_itself()`, leaving the owner in place.
  Result<void> close() {
    std::optional<OwnerLoop<Branch>> taken;
    {
      const std::lock_guard lock(mutex_);
      if (!loop_) return {};
      if (loop_->client().is_owner()) return std::unexpected(owner::cannot_join_itself());
      taken.emplace(std::move(*loop_));
      loop_.reset();
    }
    return taken->shutdown([](Branch& branch) { return branch.close(); });
  }

  bool is_open() const {
    const std::lock_guard lock(mutex_);
    return loop_.has_value();
  }

 private:
  // Guards only the presence of the loop; never held while joining except
  // by the end of this object, when nobody else can reach it.
  mutable std::mutex mutex_;
  std::optional<OwnerLoop<Branch>> loop_;
};

template <ClosableOwnedState Branch>
class BranchOwner {
 public:
  // Starts the database owner ("tessoradb_runtime-database-owner"), whose
  // state `construct` builds on that thread (see run_owner), and blocks until
  // it reports. The errors are those of OwnerLoop::spawn_with_client.
  template <class Construct>
  static Result<BranchOwner> spawn(Construct construct) {
    auto loop =
        OwnerLoop<Branch>::spawn_with_client(kDatabaseOwnerThreadName, std::move(construct));
    if (!loop) return std::unexpected(std::move(loop.error()));
    BranchOwnerClient<Branch> client = loop->client();
    return BranchOwner(std::make_shared<BranchOwnerInner<Branch>>(std::move(*loop)),
                       std::move(client));
  }

  const std::shared_ptr<BranchOwnerInner<Branch>>& inner() const noexcept { return inner_; }
  const BranchOwnerClient<Branch>& client() const noexcept { return client_; }

 private:
  BranchOwner(std::shared_ptr<BranchOwnerInner<Branch>> inner, BranchOwnerClient<Branch> client)
      : inner_(std::move(inner)), client_(std::move(client)) {}

  std::shared_ptr<BranchOwnerInner<Branch>> inner_;
  BranchOwnerClient<Branch> client_;
};

}  // namespace tessoradb::runtime
