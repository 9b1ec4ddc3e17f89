// The objects one publication attempt stores, streamed one at a time as the
// batch writer pulls them: pieces, chunks, the ancestry proof, the manifest
// and the revision record. The stream keeps that order, but the writer runs
// many puts at once, so a revision object can be stored before the pieces it
// names. The stream order is therefore no commit point: only the head swap
// after the whole write succeeded makes a revision current, and nothing may
// infer from a stored revision object that its pieces are stored too.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "runtime/domain/bytes.hpp"
#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/remote/remote_reader.hpp"
#include "runtime/sync/batched_uploads.hpp"
#include "runtime/sync/prepared_sync.hpp"
#include "runtime/sync/publication_plan.hpp"

namespace tessoradb::runtime::publication {

// An ancestry proof ready to store: its bytes and the digest naming them.
struct EncodedProof {
  Digest digest;
  Bytes bytes;
};

class PublicationObjectSource final : public ImmutableObjectSource {
 public:
  // Normal mode streams the plan's new pieces and changed chunks; complete
  // mode every piece and chunk, fetching from the base revision through
  // `reader` a piece the branch no longer holds. `prepared`, its plan and
  // `reader` must outlive the source.
  PublicationObjectSource(const PreparedSync& prepared, RemoteReader& reader, EncodedProof proof,
                          bool complete);
  // Waits for the check of a large revision record started with the source.
  ~PublicationObjectSource() override;
  PublicationObjectSource(const PublicationObjectSource&) = delete;
  PublicationObjectSource& operator=(const PublicationObjectSource&) = delete;

  // The next object; nothing after the revision record. Failures, after
  // which the source must not be called again: `sync::local_piece_missing`;
  // contract_violation for a complete upload's piece outside the prepared
  // base; integrity_error when an encoded object's digest differs from the
  // name it was planned under (a piece, the ancestry proof, the manifest or
  // the revision); a piece read, fetch or encoding error.
  Result<std::optional<ImmutableObject>> next_object() override;

 private:
  Result<ImmutableObject> piece_object(const Digest& digest);
  bool is_new_piece(const Digest& digest) const;

  const PreparedSync& prepared_;
  const PublicationPlan& plan_;
  RemoteReader& reader_;
  const std::vector<Digest>& pieces_;
  std::size_t next_piece_ = 0;
  const std::vector<EncodedChunk>& chunks_;
  std::size_t next_chunk_ = 0;
  std::optional<EncodedProof> proof_;
  // Complete mode only: a base piece's first index in the snapshot.
  std::map<Digest, std::uint64_t> base_pieces_;
  // The revision record of a large prefix is megabytes and is yielded last,
  // so the check of its name, which must pass before the record is stored,
  // starts on a thread of its own when the source is made: it runs beside
  // the pieces' puts and the record's own staging instead of after them.
  // None when the record is small, or the thread could not start (the put
  // checks then).
  struct RevisionCheck;
  std::shared_ptr<RevisionCheck> revision_check_;
  std::thread revision_checker_;
  bool manifest_pending_ = true;
  bool revision_pending_ = true;
  bool complete_;
};

}  // namespace tessoradb::runtime::publication
