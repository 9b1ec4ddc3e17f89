// A session's database owner kept busy until released, as a slow store
// write and flush keeps it: a local step of synchronisation then holds its
// bracket up for as long as a test needs.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <latch>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "interface/sessions.hpp"
#include "runtime/branch/local_branch/local_branch.hpp"
#include "runtime/owner/session_admission.hpp"

namespace tessoradb::interface::held_steps {

// Busy from construction until `release` (or the end).
class BusyDatabaseOwner {
 public:
  explicit BusyDatabaseOwner(std::uint64_t session) {
    auto entry = lookup_session(session);
    EXPECT_TRUE(entry.has_value());
    if (!entry) return;
    auto submitted = run_in_slot(**entry, SlotWait::Refuse, [&](runtime::SqliteSession& held) {
      gate_ = held.admission();
      auto ticket = held.branch_client().submit_unguarded(
          [this](runtime::LocalBranch&) -> runtime::Result<void> {
            started_.count_down();
            release_.wait();
            return {};
          },
          runtime::OwnerLane::Maintenance);
      if (!ticket) return runtime::Result<void>(std::unexpected(ticket.error()));
      busy_.emplace(std::move(*ticket));
      return runtime::Result<void>();
    });
    EXPECT_TRUE(submitted.has_value());
    if (busy_) started_.wait();
  }
  ~BusyDatabaseOwner() { release(); }
  BusyDatabaseOwner(const BusyDatabaseOwner&) = delete;
  BusyDatabaseOwner& operator=(const BusyDatabaseOwner&) = delete;

  // Once another thread's step has raised its barrier; a test failure when
  // none has after a while (the step failed before it, say).
  void wait_for_barrier() const {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (gate_ && !gate_->snapshot().barrier) {
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "no step raised the session's barrier";
        return;
      }
      std::this_thread::yield();
    }
  }
  void release() {
    if (!busy_) return;
    release_.count_down();
    EXPECT_TRUE(std::move(*busy_).wait().has_value());
    busy_.reset();
  }

 private:
  std::latch started_{1};
  std::latch release_{1};
  std::shared_ptr<runtime::SessionAdmission> gate_;
  std::optional<runtime::OwnerTicket<void>> busy_;
};

}  // namespace tessoradb::interface::held_steps
