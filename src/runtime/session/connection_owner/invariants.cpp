// The connection state's invariants, checked together in debug builds. Each
// one is stated on the field it constrains in sqlite_session_state.hpp.
#include <cassert>

#include "runtime/session/connection_owner/sqlite_session_state.hpp"

namespace tessoradb::runtime {

#ifndef NDEBUG
void SqliteSessionState::assert_invariants() const {
  const AttachmentTag tag = attachment();
  // SQLite is open only in an attachment that uses it, and always over its
  // capture VFS: a VFS is never freed under a connection.
  if (tag == AttachmentTag::Pending || tag == AttachmentTag::Suspended ||
      tag == AttachmentTag::Detached) {
    assert(!connection_);
  }
  assert(!connection_ || storage_.has_capture_vfs());
  // Nothing of the capture exists before the first attach.
  assert(tag != AttachmentTag::Pending || !storage_.has_capture_vfs());
  // The next call of a suspended connection reopens under this lock.
  if (const auto* suspended = std::get_if<Suspended>(&attachment_)) {
    assert(suspended->materialization_lock != nullptr);
  }
  // An exact-revision connection never checkpoints on its own.
  assert(!exact_revision_ || !checkpoints_.options());
}
#endif

}  // namespace tessoradb::runtime
