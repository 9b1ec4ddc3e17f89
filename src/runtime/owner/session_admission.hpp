// The admission gate of a session. Ordinary calls hold a call permit while
// they run; exclusive operations (closing the session, opening an analytical
// snapshot, every local synchronisation step) take the barrier, which waits
// until no permit is held and keeps new calls waiting meanwhile. The gate
// also carries the session's closed mark: after it, every call and every
// barrier is refused with `owner::session_closed()`. A synchronisation step
// that changes only the branch's record of synchronisation may take a
// barrier that lets reads pass (`begin_barrier_letting_reads_pass`).
//
// The gate queues nothing; it is two counts, three flags and one condition
// variable, plus the thread each permit was issued to. Wake-ups are
// broadcasts with no fairness: when a barrier ends, whichever waiter gets the
// lock first goes first.
//
// One permit per thread and gate: a thread that holds a permit and enters
// the same gate again is refused at once with `owner::recursive_entry()`.
// Admitting it instead would hang as soon as a barrier is pending, the
// barrier waiting for the first permit and the second waiting for the
// barrier. A permit counts for the thread that
// entered, even once moved elsewhere, until it is released.
//
// A thread holding a permit must not take the barrier of the same gate (it
// would wait for itself), and a thread holding the barrier must not enter.
//
// Owner threads never pass their own session's gate: they run jobs while a
// caller holds a permit for them, so a call they made would wait behind a
// pending barrier that waits for that caller. Each owner thread names the
// gate it serves before it builds its state (`serve_on_this_thread`), and
// `enter` and `begin_barrier` refuse such a thread at once with
// `owner::recursive_entry()`.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/domain/error.hpp"
#include "runtime/platform/thread_identity.hpp"

namespace tessoradb::runtime {

class SessionCallPermit;
class SessionBarrier;

// The gate's state, as `snapshot` copies it.
struct SessionAdmissionState {
  // Equals the number of live SessionCallPermits, reads past a barrier
  // included.
  std::uint64_t active_calls = 0;
  // True from the moment a barrier is being taken until it is released; no
  // permit is issued meanwhile. Never cleared once `closed` is set.
  bool barrier = false;
  // Set once by the session close; never cleared.
  bool closed = false;
};

class SessionAdmission : public std::enable_shared_from_this<SessionAdmission> {
 public:
  static std::shared_ptr<SessionAdmission> create();

  SessionAdmission(const SessionAdmission&) = delete;
  SessionAdmission& operator=(const SessionAdmission&) = delete;

  // Admits one ordinary call, waiting (no time limit) while a barrier is
  // pending or held. Refused with `owner::recursive_entry()`, at once and
  // without waiting, when the calling thread already holds a permit of this
  // gate; with `owner::session_closed()` once the session is closed, also
  // when the close ends the wait; with internal_failure should the permit
  // count be spent. A refusal changes nothing.
  Result<SessionCallPermit> enter();

  // Takes the barrier: waits while another barrier is pending or held, then
  // raises it, so that new calls wait from here on, and waits until every
  // permit already issued is released. Refused once the session is closed,
  // as `enter` is.
  Result<SessionBarrier> begin_barrier();

  // A barrier that keeps out every ordinary call, as `begin_barrier` does,
  // but lets read calls pass (`enter_passing_barrier`): for the steps that
  // change only what the branch records of synchronisation, which a
  // read-only statement on a quiescent connection never touches. It waits
  // for the ordinary permits alone; `SessionBarrier::stop_reads_passing`
  // makes it whole.
  Result<SessionBarrier> begin_barrier_letting_reads_pass();

  // Admits one call that only reads, as `enter` admits an ordinary one,
  // except that a barrier letting reads pass admits it at once: the permit
  // then says `passed_barrier()`, and the call must run as a read that
  // leaves its connection as quiescent as it found it. Without such a
  // barrier it is `enter`, and the permit an ordinary one.
  Result<SessionCallPermit> enter_passing_barrier();

  // Admits one call of a connection that is inside a transaction, as
  // `enter` admits an ordinary one, except that a barrier letting
  // transactions end (`SessionBarrier::let_transactions_end`) admits it at
  // once, also when the barrier starts doing so while the call waits: the
  // call that commits or rolls back a transaction a synchronisation step
  // waits for must not wait for that step.
  Result<SessionCallPermit> enter_ending_transaction();

  // Marks the calling thread, for the rest of its life, as an owner thread
  // of the session behind `gate` (none: of no session).
  static void serve_on_this_thread(const SessionAdmission* gate) noexcept;
  // The gate the calling thread serves, as a token for `serve_for_now`.
  static std::uint64_t served_on_this_thread() noexcept;
  // Makes the calling thread serve the gate named by `served` (a token of
  // `served_on_this_thread`, zero for none); returns the token it served
  // before, for putting it back.
  static std::uint64_t serve_for_now(std::uint64_t served) noexcept;
  // `owner::recursive_entry()` on an owner thread of this gate's session, for operations that would wait on the
  // gate behind something else first.
  Result<void> refuse_own_owner() const;
  // A consistent copy of the state, for diagnostics and tests.
  SessionAdmissionState snapshot() const;

 private:
  friend class SessionCallPermit;
  friend class SessionBarrier;

  SessionAdmission();

  // Where a permit's holder is written down: one of `holder_slots_`, or
  // `kOverflowHolder` for `overflow_holders_`.
  static constexpr std::size_t kHolderSlots = 8;
  static constexpr std::size_t kOverflowHolder = kHolderSlots;

  bool holds_permit(platform::ThreadIdentity caller) const;
  std::size_t note_holder(platform::ThreadIdentity caller);
  void forget_holder(platform::ThreadIdentity holder, std::size_t slot) noexcept;
  // One try at counting an ordinary call while no barrier is up: true once
  // counted, false when the word changed meanwhile (`word` then holds the
  // new one); the overflow's failure otherwise.
  Result<bool> count_call(std::uint64_t& word);
  void release_permit(platform::ThreadIdentity holder, std::size_t slot) noexcept;

  void release_reader(platform::ThreadIdentity holder, std::size_t slot) noexcept;
  void release_finisher(platform::ThreadIdentity holder, std::size_t slot) noexcept;
  // The gate's mutex, locked once no other barrier is up; refused on an
  // owner thread of this session or once the session is closed.
  Result<std::unique_lock<std::mutex>> wait_for_barrier_turn();
  void release_barrier() noexcept;
  void stop_reads_passing() noexcept;
  void let_transactions_end() noexcept;
  void stop_transactions_ending() noexcept;
  void mark_closed() noexcept;

  // Every call enters and leaves the gate, which the mutex made cost more
  // than many a call's own work; so the state is one atomic word that a call
  // changes by compare-and-swap, and the mutex is for waiting: a call
  // waiting for a barrier to end, and a barrier waiting for the calls to
  // end. Bit 0 is the barrier, bit 1 the close, the rest the count of live
  // permits (from bit 4). Bit 2 marks a barrier that lets reads pass, bit 3
  // one that lets the calls of connections inside a transaction pass; the
  // calls admitted past it are counted apart, in `readers_`, which only an
  // exclusive barrier waits for. The barrier and close bits change only
  // under the mutex, with a notification under it; the count rises only while the barrier bit is
  // clear (one compare-and-swap reads both), and the release that empties
  // it under a barrier notifies under the mutex, so no waiter misses the
  // change it waits for.
  static constexpr std::uint64_t kBarrierBit = 1;
  static constexpr std::uint64_t kClosedBit = 2;
  static constexpr std::uint64_t kReadsPassBit = 4;
  static constexpr std::uint64_t kTransactionsEndBit = 8;
  static constexpr unsigned kCountShift = 4;
  static constexpr std::uint64_t kOneCall = std::uint64_t{1} << kCountShift;
  std::atomic<std::uint64_t> word_{0};
  // Reads admitted past a barrier and not yet released. A reader counts
  // itself, then looks at the word again; a barrier that stops reads
  // passing clears its bit, then reads the count: sequentially consistent
  // on both sides, so one of the two sees the other.
  std::atomic<std::uint64_t> readers_{0};
  // Calls of connections inside a transaction admitted past a barrier that
  // lets transactions end, counted as `readers_` are but apart from them,
  // so that ending that passage never waits for a stream of reads.
  std::atomic<std::uint64_t> finishers_{0};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  // The thread each live permit was issued to, one entry per permit; at most
  // one entry per thread. A slot is taken by setting its bit in
  // `used_slots_`, then written; it is emptied, then its bit cleared (release
  // order), so a reader that sees a bit clear after an earlier holder's
  // release also sees that holder's slot empty. Only a thread itself writes
  // its identity in, so a thread looking for its own identity finds exactly
  // the permits it holds that have not been released before its look. More
  // holders than slots go to the list under the mutex, counted so that the
  // common case never takes it.
  std::atomic<std::uint32_t> used_slots_{0};
  std::array<std::atomic<platform::ThreadIdentity>, kHolderSlots> holder_slots_{};
  std::vector<platform::ThreadIdentity> overflow_holders_;
  std::atomic<std::size_t> overflow_count_{0};
  // Process-unique, so that a thread's mark never matches a later gate.
  std::uint64_t identity_;
};

// One admitted call; released when it ends.
class SessionCallPermit {
 public:
  SessionCallPermit(SessionCallPermit&&) noexcept = default;
  SessionCallPermit& operator=(SessionCallPermit&& other) noexcept;
  SessionCallPermit(const SessionCallPermit&) = delete;
  SessionCallPermit& operator=(const SessionCallPermit&) = delete;
  ~SessionCallPermit() { release(); }

  // Gives the permit back early; its end then does nothing.
  void release() noexcept;

  // Admitted past a barrier that lets reads pass (`enter_passing_barrier`).
  bool passed_barrier() const noexcept { return reader_; }

 private:
  friend class SessionAdmission;
  SessionCallPermit(std::shared_ptr<SessionAdmission> gate, platform::ThreadIdentity holder,
                    std::size_t slot, bool reader = false, bool finisher = false)
      : gate_(std::move(gate)),
        holder_(holder),
        slot_(slot),
        reader_(reader),
        finisher_(finisher) {}

  std::shared_ptr<SessionAdmission> gate_;
  // The thread that entered, which the permit keeps out of the gate until it
  // is released, wherever that happens.
  platform::ThreadIdentity holder_;
  // Where the gate wrote `holder_` down.
  std::size_t slot_;
  bool reader_ = false;
  bool finisher_ = false;
};

// The held barrier of one exclusive operation; released when it ends, which
// lowers the barrier unless the session was closed meanwhile.
class SessionBarrier {
 public:
  SessionBarrier(SessionBarrier&&) noexcept = default;
  SessionBarrier& operator=(SessionBarrier&& other) noexcept;
  SessionBarrier(const SessionBarrier&) = delete;
  SessionBarrier& operator=(const SessionBarrier&) = delete;
  ~SessionBarrier() { release(); }

  // Marks the session closed, for good, and wakes every waiter of the gate,
  // which then fails. Only the holder of the barrier can close: the barrier
  // thus stays raised from here on.
  void mark_session_closed() noexcept;

  // Of a barrier letting reads pass: lets no more in and waits for those
  // admitted, after which it excludes everything as `begin_barrier`'s does.
  void stop_reads_passing() noexcept;

  // Lets the calls of connections inside a transaction pass
  // (`SessionAdmission::enter_ending_transaction`) until
  // `stop_transactions_ending`, which lets no more in and waits for those
  // admitted. For a step that waits for open transactions to end before
  // it begins: new transactions wait behind it, ending ones do not.
  void let_transactions_end() noexcept;
  void stop_transactions_ending() noexcept;

  // Gives the barrier back early; its end then does nothing.
  void release() noexcept;

 private:
  friend class SessionAdmission;
  explicit SessionBarrier(std::shared_ptr<SessionAdmission> gate) : gate_(std::move(gate)) {}

  std::shared_ptr<SessionAdmission> gate_;
};

}  // namespace tessoradb::runtime
