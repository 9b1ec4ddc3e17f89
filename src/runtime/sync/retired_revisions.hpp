// Retired revisions kept as evidence. Once a collection has retired a
// revision, nothing else in the bucket says whether that revision ever won
// the head: a client that was stopped after its publication won but before
// its branch took note of it could not tell, on its return, a publication
// that won from one that lost. So, before a collection moves the floor past
// the newest revision of a client that has no kept revision, it stores an
// exact copy of that revision's record under "retired/{client}/{revision}"
// (object_keys.hpp), a family no collection deletes by reachability.
//
// At most one copy per client is meant to stay: a client publishes again only
// after its branch acknowledged its previous publication, so a newer copy,
// or a kept revision of the client, makes the older copies redundant, and the
// collector deletes them under its tenure. A client id is therefore assumed
// to belong to one copy of the database.
#pragma once

#include <string_view>
#include <vector>

#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/remote/retained_history_cache.hpp"
#include "runtime/storage/bucket_storage.hpp"

namespace tessoradb::runtime::retired_revisions {

// Copies the record stored under "revisions/{revision}" to the retired
// family of `client_id`, after checking that its bytes hash to `revision`.
// The bucket's errors unchanged (kind missing when the revision is gone);
// integrity_error for a record that does not hash to its name.
Result<void> keep_copy(BucketStorage& bucket, std::string_view client_id, const Digest& revision);

// Every retired copy kept for `client_id`, each checked against the digest
// its key names and decoded. A copy deleted while this reads is skipped.
// integrity_error for a copy that does not hash to its name; the wire
// kinds for one that does not decode; the bucket's other errors unchanged.
Result<std::vector<SharedRemoteRevision>> read_copies(BucketStorage& bucket,
                                                      std::string_view client_id);

}  // namespace tessoradb::runtime::retired_revisions
