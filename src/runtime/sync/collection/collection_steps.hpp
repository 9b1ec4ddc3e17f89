// The collector's steps that need no tenure of their own: the retained
// history between floor and head, and the set of keys the kept revisions
// reach. Internal to the collection folder.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "runtime/domain/bytes.hpp"
#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/domain/wire_records/cells.hpp"
#include "runtime/domain/wire_records/revision.hpp"
#include "runtime/remote/immutable_batch_reader.hpp"
#include "runtime/storage/bucket_storage.hpp"

namespace tessoradb::runtime::collection {

// One revision of the retained history and the digest it is stored under.
struct RevisionNode {
  Digest name;
  Revision revision;
};

struct RetainedHistory {
  // From the head's revision down to the floor (or to the revision without
  // a parent).
  std::vector<RevisionNode> newest_first;
  // The head's ancestry proof, when it could be read, verified and decoded:
  // it stays in the bucket whatever else is deleted.
  std::optional<Digest> readable_proof;
};

// The verified revision stored under `name`, without its recipes (which are
// neither kept nor read); integrity_error when the bytes do not hash to it,
// wire kinds when the rest does not decode.
Result<Revision> decode_named_revision(const Digest& name, Bytes bytes);

// By the head's ancestry proof when it covers floor to head and checks out,
// else by walking parent links from the head. Damage the walk finds is
// integrity_error; the bucket's and the reader's failures pass through.
Result<RetainedHistory> retained_history(BucketStorage& bucket, const ImmutableBatchReader& reader,
                                         const Head& head, const std::optional<Digest>& floor);

// Key texts of every object the kept revisions reach (their revision,
// manifest, chunk and piece objects) and of the readable proof.
using MarkedKeys = std::unordered_set<std::string>;

// integrity_error for a missing retained manifest or chunk; internal_failure when the reader returns the wrong
// number of results; wire kinds of undecodable or inconsistent records.
Result<MarkedKeys> mark(BucketStorage& bucket, const ImmutableBatchReader& reader,
                        std::span<const RevisionNode> kept,
                        const std::optional<Digest>& readable_proof);

// The evidence a collection keeps of the revisions it retires
// (retired_revisions.hpp), by client name (`retired_client_name`).
struct RetirementEvidence {
  // Clients with a revision among the kept ones: their copies are older
  // than what they published since.
  std::set<Digest> clients_with_kept;
  // For each client without a kept revision, its newest retired revision,
  // copied by this collection.
  std::map<Digest, Digest> copied;

  // Whether the retired copy under `key` is made redundant by this
  // collection; false for keys that are not retired copies.
  bool redundant(const BucketKey& key) const;
};

// Copies, for each client without a kept revision, its newest revision among
// `newest_first` (the walked history, whose first `kept` are kept). Fails
// as `retired_revisions::keep_copy` does; nothing may be retired then.
Result<RetirementEvidence> keep_retirement_evidence(BucketStorage& bucket,
                                                    std::span<const RevisionNode> newest_first,
                                                    std::size_t kept);

}  // namespace tessoradb::runtime::collection
