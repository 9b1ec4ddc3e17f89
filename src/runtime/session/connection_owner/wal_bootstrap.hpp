// The first pages of a WAL-profile branch that has none. SQLite cannot
// switch an empty database to WAL through the WAL capture (the capture
// serves pages the branch already holds), so a short-lived connection
// through a temporary rollback capture VFS over the session's branch sets
// the profile (65,536-byte pages, WAL journal mode, the other profile
// pragmas) inside one capture bracket: their file changes become one local
// commit whose recipe holds those statements with empty bindings. The
// connection then closes inside a second bracket, and the VFS
// ("tessoradb_runtime-rollback-{n}") is unregistered on every path.
//
// Runs on a connection-owner thread during a first attach, under the
// session's materialization lock; the capture reaches the branch through
// jobs on the database owner, which never calls back.
#pragma once

#include "runtime/branch/local_branch/local_branch.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/domain/sql.hpp"
#include "runtime/owner/branch_owner.hpp"

namespace tessoradb::runtime {

// Opens `config`'s database (its own VFS name is not used) and commits the
// WAL profile's settings. A failure before the commit leaves the branch
// unchanged; one after it (closing) leaves the commit in place. A failure
// a VFS callback recorded wins over what SQLite reported for the same
// step; `session::vfs_name_not_utf8`; the
// capture's, VFS's, SQLite's and database owner's failures otherwise.
Result<void> bootstrap_shared_wal_branch(const BranchOwnerClient<LocalBranch>& branch_owner,
                                         const SqliteConfig& config);

}  // namespace tessoradb::runtime
