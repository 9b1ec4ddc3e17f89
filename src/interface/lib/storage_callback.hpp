// The mark a thread carries while it runs a host storage callback. Such a
// callback runs on a runtime thread that may hold locks of the call that
// needed the storage (an exchange's lifecycle lock, a session slot, an
// owner's queue); if it called back into an export that waits for one of
// them, the process would deadlock. Exports that could wait or close an
// object consult the mark and refuse instead.
#pragma once

#include <cstdint>

namespace tessoradb::interface {

// Marks the calling thread from its creation until its end, also when the
// callback fails or unwinds. Nested callbacks count once each.
class StorageCallback {
 public:
  [[nodiscard]] static StorageCallback enter() noexcept { return StorageCallback(); }
  ~StorageCallback();
  StorageCallback(const StorageCallback&) = delete;
  StorageCallback& operator=(const StorageCallback&) = delete;

 private:
  StorageCallback() noexcept;
};

// Whether the calling thread is inside a host storage callback.
bool storage_callback_active() noexcept;

}  // namespace tessoradb::interface
