#include "interface/lib/storage_callback.hpp"

namespace tessoradb::interface {

namespace {

// Nonzero exactly while this thread runs inside host storage callbacks.
thread_local std::int32_t callback_depth = 0;

}  // namespace

StorageCallback::StorageCallback() noexcept {
  ++callback_depth;
}

StorageCallback::~StorageCallback() {
  --callback_depth;
}

bool storage_callback_active() noexcept {
  return callback_depth != 0;
}

}  // namespace tessoradb::interface
