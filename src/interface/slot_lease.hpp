// The two ways a thread takes a session's slot for a multi-step local
// operation (slot.hpp draws the states): a lease, which takes the runtime
// out of the slot once every admitted call has ended, and a rebase or resync
// preparation, which only keeps other preparations and the close out while
// each of its local steps runs as a step of synchronisation.
#pragma once

#include <cstdint>
#include <memory>

#include "interface/slot.hpp"
#include "runtime/domain/error.hpp"

namespace tessoradb::interface {

// Exclusive use of a session's runtime; dropping it puts the runtime back.
class SessionLease {
 public:
  SessionLease(SessionLease&& other) noexcept = default;
  SessionLease& operator=(SessionLease&&) = delete;
  ~SessionLease();

  // internal_failure when the lease holds no runtime.
  runtime::Result<runtime::SqliteSession*> runtime_mut();

 private:
  friend runtime::Result<SessionLease> lease_session(std::uint64_t token, SlotWait wait);
  SessionLease(std::shared_ptr<AbiSession> session, std::shared_ptr<runtime::SqliteSession> runtime)
      : session_(std::move(session)), runtime_(std::move(runtime)) {}

  std::shared_ptr<AbiSession> session_;  // null once moved from
  std::shared_ptr<runtime::SqliteSession> runtime_;
};

// Waits until every admitted connection call has ended, refusing new ones
// meanwhile. Another thread's lease refuses at once (`SlotWait::Refuse`) or
// is waited for (`SlotWait::Wait`, for the short local steps of a
// preparation, never inside a storage callback nor by the holder itself). A
// refused lease leaves the slot as it was.
runtime::Result<SessionLease> lease_session(std::uint64_t token,
                                            SlotWait wait = SlotWait::Refuse);

// One rebase or resync preparation of a session in progress; dropping it
// ends it. While it lasts, another preparation and the session's close are
// refused with `active_local_operation`, as a lease is; ordinary calls are
// not: each local step of the preparation runs as a step of
// synchronisation (sync_step_rebase_port.hpp).
class RebasePreparation {
 public:
  RebasePreparation(RebasePreparation&& other) noexcept = default;
  RebasePreparation& operator=(RebasePreparation&&) = delete;
  ~RebasePreparation();

 private:
  friend runtime::Result<RebasePreparation> begin_rebase_preparation(std::uint64_t token);
  explicit RebasePreparation(std::shared_ptr<AbiSession> session) : session_(std::move(session)) {}

  std::shared_ptr<AbiSession> session_;  // null once moved from
};

// Refused as `lease_session` refuses (a closed session, a lease out,
// another thread's preparation, calls of the caller's own admitted, inside a
// storage callback), without waiting for anything.
runtime::Result<RebasePreparation> begin_rebase_preparation(std::uint64_t token);

}  // namespace tessoradb::interface
