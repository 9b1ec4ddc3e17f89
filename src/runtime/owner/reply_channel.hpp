// A channel for exactly one reply: one sender, one receiver, one slot. The
// slot exists from the start, so sending never waits and never allocates.
// The receiver tells a reply from a sender that went away without one (its
// job was dropped unrun, or left by an exception), and a sender whose
// receiver is gone drops the reply where it stands. A receiver may poll for
// the reply before it blocks (handoff_spin.hpp), and the sender can tell
// whether it is still there to take the reply, so that an owner knows its
// client is running or, once woken by the reply, about to run.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/domain/error.hpp"
#include "runtime/owner/handoff_spin.hpp"

namespace tessoradb::runtime {

namespace reply_channel_detail {

enum class ReceiverPhase : std::uint8_t { Present = 0, Gone = 1 };

template <class T>
struct Slot {
  std::mutex mutex;
  std::condition_variable filled;
  std::optional<Result<T>> reply;
  bool sender_gone = false;
  bool receiver_gone = false;
  // Raised under the mutex once a reply is stored or the sender is gone:
  // what a polling receiver watches without taking the mutex.
  std::atomic<bool> settled{false};
  // Only a hint for the sender; written by the receiver.
  std::atomic<ReceiverPhase> receiver_phase{ReceiverPhase::Present};
};

}  // namespace reply_channel_detail

template <class T>
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<reply_channel_detail::Slot<T>> slot)
      : slot_(std::move(slot)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept {
    if (this != &other) {
      disconnect();
      slot_ = std::move(other.slot_);
    }
    return *this;
  }
  ~ReplySender() { disconnect(); }

  // Whether the receiver is still there to take the reply: its thread is
  // running, or is woken by the reply.
  bool receiver_present() const noexcept {
    return slot_ && slot_->receiver_phase.load(std::memory_order_relaxed) ==
                        reply_channel_detail::ReceiverPhase::Present;
  }

  // Delivers the reply and gives up the sender. Returns false, dropping the
  // reply on this thread, when the receiver is already gone.
  bool send(Result<T> reply) && {
    if (!slot_) return false;
    bool delivered = false;
    {
      const std::lock_guard lock(slot_->mutex);
      if (!slot_->receiver_gone) {
        // Should this throw, the sender is still whole and its end
        // disconnects the receiver; nobody is left waiting.
        slot_->reply.emplace(std::move(reply));
        delivered = true;
      }
      settle_locked();
    }
    release();
    return delivered;
  }

 private:
  void disconnect() noexcept {
    if (!slot_) return;
    {
      const std::lock_guard lock(slot_->mutex);
      settle_locked();
    }
    release();
  }

  // The sender's last touch of the reply: a receiver that sees `settled`
  // may take the reply without the mutex.
  void settle_locked() noexcept {
    slot_->sender_gone = true;
    slot_->settled.store(true, std::memory_order_release);
  }

  // Notified outside the mutex, so that a woken receiver does not block on
  // it at once.
  void release() noexcept {
    slot_->filled.notify_one();
    slot_.reset();
  }

  std::shared_ptr<reply_channel_detail::Slot<T>> slot_;
};

template <class T>
class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<reply_channel_detail::Slot<T>> slot)
      : slot_(std::move(slot)) {}
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&& other) noexcept {
    if (this != &other) {
      abandon();
      slot_ = std::move(other.slot_);
    }
    return *this;
  }
  ~ReplyReceiver() { abandon(); }

  // Blocks, without a time limit, until the reply arrives or the sender is
  // gone; none means the sender went away without replying.
  std::optional<Result<T>> wait() && {
    return std::move(*this).wait_polling(
        HandoffSpin::none(), nullptr, [] { return false; }, [] {});
  }

  // As `wait`, polling first for up to `spin`'s budget while
  // `sender_running()` holds, when `gate` is open (and telling it how the
  // poll ended); `on_park()` runs if it then blocks.
  template <class SenderRunning, class OnPark>
  std::optional<Result<T>> wait_polling(HandoffSpin spin, PollGate* gate,
                                        SenderRunning&& sender_running, OnPark&& on_park) && {
    using reply_channel_detail::ReceiverPhase;
    std::shared_ptr<reply_channel_detail::Slot<T>> slot = std::move(slot_);
    if (!slot) return std::nullopt;
    if (spin.polls() && sender_running() && (gate == nullptr || gate->open())) {
      if (std::optional<platform::PollingTurn> turn = spin.poll_now()) {
        const PollEnd end = poll_for(
            spin, [&] { return slot->settled.load(std::memory_order_acquire); }, sender_running);
        turn.reset();
        if (gate != nullptr) gate->record(end);
        if (end == PollEnd::Ready) {
          // Settled: the sender no longer touches the reply, and taking the
          // mutex it may still hold would only make this thread sleep.
          slot->receiver_phase.store(ReceiverPhase::Gone, std::memory_order_relaxed);
          return take(*slot);
        }
      }
    }
    std::unique_lock lock(slot->mutex);
    auto settled = [&] { return slot->reply.has_value() || slot->sender_gone; };
    if (!settled()) {
      on_park();
      slot->filled.wait(lock, settled);
    }
    slot->receiver_phase.store(ReceiverPhase::Gone, std::memory_order_relaxed);
    slot->receiver_gone = true;
    return take(*slot);
  }

 private:
  void abandon() noexcept {
    if (!slot_) return;
    std::unique_lock lock(slot_->mutex);
    slot_->receiver_phase.store(reply_channel_detail::ReceiverPhase::Gone,
                                std::memory_order_relaxed);
    slot_->receiver_gone = true;
    // An unread reply is released here, once the lock is given up.
    std::optional<Result<T>> unread = take(*slot_);
    lock.unlock();
    slot_.reset();
  }

  // Moves the reply out (a reply needs to be movable, not assignable).
  static std::optional<Result<T>> take(reply_channel_detail::Slot<T>& slot) {
    std::optional<Result<T>> out;
    if (slot.reply) {
      out.emplace(std::move(*slot.reply));
      slot.reply.reset();
    }
    return out;
  }

  std::shared_ptr<reply_channel_detail::Slot<T>> slot_;
};

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply_channel() {
  auto slot = std::make_shared<reply_channel_detail::Slot<T>>();
  return {ReplySender<T>(slot), ReplyReceiver<T>(std::move(slot))};
}

}  // namespace tessoradb::runtime
