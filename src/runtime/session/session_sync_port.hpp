// `SessionSyncPort`: the local side of a sync served by an open session.
// Each operation establishes the local synchronisation bracket
// (local_sync_bracket.hpp), refuses an exact-revision session, and then runs
// exactly one job on the database owner, whose reply is its result; the
// bracket ends after that reply, so no ordinary call of the session runs in
// between. What the job wrote is flushed after the bracket ended, while the
// session's calls go on, and the result is handed on only once it is
// durable (`once_durable`). The calling thread blocks throughout; owner
// threads of the session are refused before any wait.
//
// A prepared sync reads its pieces through a `BranchPieceSource` over the
// database owner, which outlives the bracket and the port: reads pass no
// gate and interleave with the session's ordinary calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "runtime/branch/direct_branch_sync_port.hpp"
#include "runtime/branch/publication_apply.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/session/local_sync_bracket.hpp"
#include "runtime/session/replay_resumption.hpp"
#include "runtime/session/session_errors.hpp"
#include "runtime/session/session_runtime.hpp"
#include "runtime/storage/deferred_store_flushes.hpp"
#include "runtime/sync/local_sync_port.hpp"

namespace tessoradb::runtime {

template <QuiescentOwnedState Connection>
class SessionSyncPort final : public LocalSyncPort {
 public:
  using Session = TessoraDbSessionRuntime<Connection>;

  explicit SessionSyncPort(std::shared_ptr<Session> session) : session_(std::move(session)) {}

  // Freezes the first `count` pending commits (all when absent), or reuses the prefix already
  // frozen; none when nothing awaits publication. The bracket's failures;
  // `session::exact_revision_publication`; a replay left unfinished is run first and its failure
  // returned; then the owner's and the branch's.
  Result<std::optional<PreparedSync>> prepare_sync(std::optional<std::uint64_t> count) override {
    auto source = std::make_shared<BranchPieceSource>(session_->branch_client());
    // Freezing a prefix leaves pages and connections as they are, so reads
    // go on meanwhile; a replay to finish first reopens connections, and
    // has the session to itself.
    auto guard = begin_local_operation_with_publication(*session_, nullptr, BracketReads::Pass);
    if (!guard) return std::unexpected(std::move(guard.error()));
    if (session_->exact_revision()) {
      return std::unexpected(session::exact_revision_publication());
    }
    if (auto resumed = resume_active_replay(*session_, guard->connections(),
                                            [&guard] { guard->stop_reads_passing(); });
        !resumed) {
      return std::unexpected(std::move(resumed.error()));
    }
    // The freeze is written under the bracket and flushed after it, with
    // every commit it froze: the prepared sync is handed on only then.
    FlushTicket ticket;
    auto prepared = session_->branch_client().call(
        [count, source = std::move(source), &ticket](LocalBranch& branch) mutable {
          const DeferredStoreFlushes deferring;
          auto frozen = branch.prepare_sync_with_piece_source(count, std::move(source));
          ticket = branch.flush_ticket();
          return frozen;
        });
    guard->release();
    return once_durable(std::move(prepared), ticket);
  }

  // Applies a won publication: true when this call applied it (by its own
  // job, or because its bracket applied this very outcome as the held
  // one), false when the branch already had it as its base. A bracket that
  // fails before the held publication keeps `published` held when nothing
  // was (see `begin_local_operation_with_publication`) and returns its failure;
  // then read_only_revision as for `prepare_sync`; then `publication::apply`'s
  // (nothing frozen, or an outcome for another prefix), which change
  // nothing. Once applied, what the acknowledgement let go of is freed by
  // the database owner when idle, not before this returns.
  Result<bool> apply_sync(const PublishedSync& published) override {
    if (before_bracket_) before_bracket_();
    auto applied = apply_in_bracket(published);
    if (applied && *applied) free_acknowledged_when_idle();
    return applied;
  }

  // Runs at the start of every `apply_sync`, before its bracket: lets a
  // test change the held publication at the moment a racing bracket could.
  void set_before_bracket_for_testing(std::function<void()> hook) {
    before_bracket_ = std::move(hook);
  }

  const std::shared_ptr<Session>& session() const noexcept { return session_; }

 private:
  Result<bool> apply_in_bracket(const PublishedSync& published) {
    // An acknowledgement moves the branch's base and outbox alone: reads
    // of the session go on while it is written and flushed.
    auto guard =
        begin_local_operation_with_publication(*session_, &published, BracketReads::Pass, true);
    if (!guard) return std::unexpected(std::move(guard.error()));
    if (session_->exact_revision()) {
      return std::unexpected(session::exact_revision_publication());
    }
    // Only the outcome the bracket itself applied counts: a held outcome
    // seen earlier may since have been applied by another bracket and
    // replaced by one for a later prefix.
    if (guard->held_applied() == published) {
      const FlushTicket flush = guard->held_flush();
      guard->release();
      return once_durable(Result<bool>(true), flush);
    }
    // By reference: `call` returns only once the job has run or can no
    // longer run, and a whole outbox's ids are not worth copying.
    FlushTicket ticket;
    auto applied = session_->branch_client().call([&published, &ticket](LocalBranch& branch) {
      const DeferredStoreFlushes deferring;
      auto recorded = publication::apply(branch, published);
      ticket = branch.flush_ticket();
      return recorded;
    });
    guard->release();
    return once_durable(std::move(applied), ticket);
  }

  // `answer` of a job whose groups were written without waiting for their
  // flush (`ticket`), once they are durable: a freeze is published, and an
  // acknowledgement counts, only once flushed. Called with the bracket
  // ended, so that the session's calls go on meanwhile and share the flush.
  // A caller that holds more of its own (a step's place in the interface's
  // slot) opened a `DeferredFlushWait`, and waits there once it let go.
  template <class T>
  static Result<T> once_durable(Result<T> answer, const FlushTicket& ticket) {
    if (!answer || DeferredFlushWait::defer(ticket)) return answer;
    if (auto durable = ticket.wait(); !durable) return std::unexpected(std::move(durable.error()));
    return answer;
  }

  // Thousands of blocks: queued on the owner's maintenance lane, after the
  // bracket ended, so that the caller's reply does not wait for them.
  void free_acknowledged_when_idle() const noexcept {
    try {
      static_cast<void>(session_->branch_client().submit_unguarded(
          [](LocalBranch& branch) -> Result<void> {
            branch.drop_acknowledged();
            return {};
          },
          OwnerLane::Maintenance));
    } catch (...) {
      // Without memory for the job the leftovers wait for the next
      // acknowledgement or the close.
    }
  }

  std::shared_ptr<Session> session_;
  std::function<void()> before_bracket_;
};

}  // namespace tessoradb::runtime
