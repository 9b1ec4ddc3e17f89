/*
 * Builds the fixed errors a session reports, each call returning a fresh value with no shared
 * state: a poisoned lock gives `InternalFailure`, a closed session `StorageUnavailable`.
 */
#include "runtime/session/session_runtime.hpp"

namespace tessoradb::runtime::session_detail {

TessoraDbRuntimeError registry_poisoned() {
  return {ErrorKind::InternalFailure, "session connection registry was poisoned"};
}

TessoraDbRuntimeError template_poisoned() {
  return {ErrorKind::InternalFailure, "session remote-reader template was poisoned"};
}

// The one error here that is not `InternalFailure`, so a caller can tell a closed session from a
// poisoned lock by kind alone.
TessoraDbRuntimeError session_closed() {
  return {ErrorKind::StorageUnavailable, "tessoradb session is closed"};
}

TessoraDbRuntimeError held_publication_poisoned() {
  return {ErrorKind::InternalFailure, "held publication lock was poisoned"};
}

}  // namespace tessoradb::runtime::session_detail
