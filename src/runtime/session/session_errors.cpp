/*
 * Builds the session area's errors, each as a fresh value pairing a fixed kind with a fixed text.
 * The functions keep no state and take no arguments, so they can be called in any order and from
 * any thread. Callers wrap the value in std::unexpected to return it as a failed Result.
 */
#include "runtime/session/session_errors.hpp"

namespace tessoradb::runtime::session {

TessoraDbRuntimeError attachment_broken() {
  return {ErrorKind::StorageUnavailable, "SQLite attachment requires close and reopen"};
}

TessoraDbRuntimeError prefetch_ambiguous() {
  return {ErrorKind::StorageUnavailable,
          "ambiguous local prefetch installation requires close and reopen"};
}

// connect_prefetching returns this when options were given but the session's reader template is
// empty.
TessoraDbRuntimeError prefetch_needs_sparse_source() {
  return {ErrorKind::ContractViolation, "prefetch requires a sparse remote source"};
}

TessoraDbRuntimeError prefetch_identities_exhausted() {
  return {ErrorKind::InternalFailure, "prefetch runtime identity space is exhausted"};
}

TessoraDbRuntimeError not_attached() {
  return {ErrorKind::ContractViolation, "SQLite is not attached"};
}

TessoraDbRuntimeError lost_sqlite() {
  return {ErrorKind::InternalFailure, "attached owner lost SQLite"};
}

TessoraDbRuntimeError lost_registered_vfs() {
  return {ErrorKind::InternalFailure, "captured attachment lost its registered VFS"};
}

TessoraDbRuntimeError vfs_name_not_utf8() {
  return {ErrorKind::InternalFailure, "generated SQLite VFS name is not UTF-8"};
}

// Both recovering and applying a rebase return this once they hold the bracket, before touching
// the branch.
TessoraDbRuntimeError exact_revision_publication() {
  return {ErrorKind::ReadOnlyRevision,
          "exact-revision session cannot mutate local publication state"};
}

// A connect that asks for checkpoint options outside WAL is refused with a text of its own, not
// this one.
TessoraDbRuntimeError checkpoint_needs_wal() {
  return {ErrorKind::ContractViolation, "checkpoint is available only in WAL mode"};
}

// Forwards to the owner area, so a closed session reads the same whichever layer notices it.
TessoraDbRuntimeError session_closed() { return owner::session_closed(); }

TessoraDbRuntimeError registry_poisoned() {
  return {ErrorKind::InternalFailure, "session connection registry was poisoned"};
}

TessoraDbRuntimeError template_poisoned() {
  return {ErrorKind::InternalFailure, "session remote-reader template was poisoned"};
}

TessoraDbRuntimeError held_publication_poisoned() {
  return {ErrorKind::InternalFailure, "held publication lock was poisoned"};
}


TessoraDbRuntimeError initialization_observation_poisoned() {
  return {ErrorKind::InternalFailure, "initialization observation lock was poisoned"};
}

}  // namespace tessoradb::runtime::session
