/*
 * Builds the refusal `clear_quarantines` returns for an exact-revision session, once its bracket
 * is established.
 */
#include "runtime/session/local_sync_bracket.hpp"

namespace tessoradb::runtime::session_detail {

TessoraDbRuntimeError exact_revision_publication() {
  return {ErrorKind::ReadOnlyRevision,
          "exact-revision session cannot mutate local publication state"};
}

}  // namespace tessoradb::runtime::session_detail
