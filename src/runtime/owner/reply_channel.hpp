// A channel for exactly one reply: one sender, one receiver, one slot. The
// slot exists from the start, so sending never waits and never allocates.
// The receiver tells a reply from a sender that went away without one (its
// job was dropped unrun, or left by an exception), and a sender whose
// receiver is gone drops the reply where it stands.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/domain/error.hpp"

namespace tessoradb::runtime {

namespace reply_channel_detail {

template <class T>
struct Slot {
  std::mutex mutex;
  std::condition_variable filled;
  std::optional<Result<T>> reply;
  bool sender_gone = false;
  bool receiver_gone = false;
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

  // Delivers the reply and gives up the sender. Returns false, dropping the
  // reply on this thread, when the receiver is already gone.
  bool send(Result<T> reply) && {
    if (!slot_) return false;
    bool delivered = false;
    {
      const std::lock_guard lock(slot_->mutex);
      if (!slot_->receiver_gone) {
        slot_->reply.emplace(std::move(reply));
        delivered = true;
      }
    }
    // Should storing the reply have thrown, the sender is still whole and
    // its end disconnects the receiver; nobody is left waiting.
    disconnect();
    return delivered;
  }

 private:
  void disconnect() noexcept {
    if (!slot_) return;
    {
      const std::lock_guard lock(slot_->mutex);
      slot_->sender_gone = true;
    }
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
    std::shared_ptr<reply_channel_detail::Slot<T>> slot = std::move(slot_);
    if (!slot) return std::nullopt;
    std::unique_lock lock(slot->mutex);
    slot->filled.wait(lock, [&] { return slot->reply.has_value() || slot->sender_gone; });
    slot->receiver_gone = true;
    return take(*slot);
  }

 private:
  void abandon() noexcept {
    if (!slot_) return;
    std::unique_lock lock(slot_->mutex);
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
