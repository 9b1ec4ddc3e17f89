// What a rebase of the branch does to each connection of the session: close
// SQLite before the base changes, bring it back afterwards, and leave a
// connection that could not come back ready to reopen on its next call.
#include <utility>

#include "runtime/session/connection_owner/sqlite_session_state.hpp"

namespace tessoradb::runtime {

Result<void> SqliteSessionState::detach_for_rebase() {
  const InvariantCheck check(*this);
  const ForgetAnswersOnReturn forget(*this);
  if (auto invalidated = checkpoints_.invalidate(); !invalidated) return invalidated;
  return close_connection_only(ClosingCheckpoint::Skip);
}

Result<void> SqliteSessionState::rebind_and_reopen(std::optional<RemoteReader> reader) {
  const InvariantCheck check(*this);
  const ForgetAnswersOnReturn forget(*this);
  if (auto* pending = std::get_if<Pending>(&attachment_)) {
    if (reader) pending->remote_reader = std::move(reader);
    return {};
  }
  if (reader) {
    auto kept = storage_.attach_remote_reader(std::move(*reader));
    if (!kept) return std::unexpected(std::move(kept.error()));
    if (*kept) remote_reader_ = std::move(*kept);
  }
  // The base changed: a sparse remote pins the new one.
  if (auto rebound = storage_.rebind_sparse_remote(); !rebound) return rebound;
  return reopen_detached();
}

Result<void> SqliteSessionState::reopen_detached() {
  const InvariantCheck check(*this);
  const ForgetAnswersOnReturn forget(*this);
  if (attachment() != AttachmentTag::Detached) return {};
  return open_captured_connection();
}

void SqliteSessionState::suspend_after_failed_rebase(std::shared_ptr<PoisonableMutex> lock) {
  const InvariantCheck check(*this);
  const ForgetAnswersOnReturn forget(*this);
  if (connection_ || !storage_.has_capture_vfs()) return;
  if (attachment() == AttachmentTag::Detached || attachment() == AttachmentTag::Failed) {
    attachment_ = Suspended{std::move(lock)};
  }
}

}  // namespace tessoradb::runtime
