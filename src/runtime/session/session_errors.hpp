// The errors the session area reports from more than one place, made here
// so that every path that reports one of them uses the same kind and text.
#pragma once

#include <string_view>

#include "runtime/domain/error.hpp"
#include "runtime/owner/owner_errors.hpp"

namespace tessoradb::runtime::session {

// storage_unavailable: the connection's attachment failed or SQLite was
// closed under it; the connection must be closed and opened anew.
TessoraDbRuntimeError attachment_broken();
// contract_violation: an operation that needs SQLite found it closed.
TessoraDbRuntimeError not_attached();
// internal_failure: an Attached connection has no SQLite.
TessoraDbRuntimeError lost_sqlite();
// internal_failure: the connection's capture no longer names its VFS.
TessoraDbRuntimeError lost_registered_vfs();
// internal_failure: a generated VFS name could not be handed to SQLite.
TessoraDbRuntimeError vfs_name_not_utf8();
// read_only_revision: an exact-revision session refuses to change what a
// publication would read.
TessoraDbRuntimeError exact_revision_publication();
// contract_violation: a checkpoint asked of a connection outside the WAL
// form.
TessoraDbRuntimeError checkpoint_needs_wal();

// contract_violation texts of a connection a local synchronisation step
// found inside a transaction, or inside an open capture bracket.
inline constexpr std::string_view kRequiresAutocommit =
    "local synchronization requires SQLite autocommit mode";
inline constexpr std::string_view kRequiresTerminalBracket =
    "local synchronization requires a terminal transaction bracket";

// storage_unavailable: an installation of prefetched pages may have half
// happened; the connection refuses statement work until it is closed.
TessoraDbRuntimeError prefetch_ambiguous();
// contract_violation: prefetch asked of a connection that reads no remote
// pages.
TessoraDbRuntimeError prefetch_needs_sparse_source();
// internal_failure: every prefetch runtime identity was handed out.
TessoraDbRuntimeError prefetch_identities_exhausted();

// storage_unavailable: the session is closed (the owner area's error).
TessoraDbRuntimeError session_closed();
// internal_failure: a thread died holding the session's connection
// registry, its remote-reader template, or the held publication.
TessoraDbRuntimeError registry_poisoned();
TessoraDbRuntimeError template_poisoned();
TessoraDbRuntimeError held_publication_poisoned();

// internal_failure: the lock over a connection initializer's observation
// was left poisoned.
TessoraDbRuntimeError initialization_observation_poisoned();

}  // namespace tessoradb::runtime::session
