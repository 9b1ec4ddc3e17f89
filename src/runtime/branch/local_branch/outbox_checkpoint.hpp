// The outbox checkpoint: every pending commit but its recipe, in a value
// (and, past a piece of commits, segments that extend it) beside the outbox
// records, so that an open can take the outbox in without
// reading and decoding each record. The records stay the commits' one true
// copy: the checkpoint is only believed when it still describes them (see
// `Outbox::load`), and is otherwise ignored and written anew.
//
// Layout, little-endian, unsigned LEB128 for "varint":
//   "TDBOXCP1"                        8 bytes
//   first sequence, commit count      varint, varint
//   base revision                     0, or 1 and 32 bytes
//   each commit, in sequence order:
//     transaction id                  0 and 16 bytes: 32 lowercase hex digits,
//                                     or its length (1..96) and its bytes
//     profile                         1 byte
//     previous piece count, count     varint, varint
//     after images                    varint count, then index varint and
//                                     32 digest bytes each
//   SHA-256 of everything before      32 bytes
// Pure: no state, no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "runtime/branch/local_branch/pending_entries.hpp"
#include "runtime/domain/bytes.hpp"
#include "runtime/domain/domain.hpp"
#include "runtime/domain/local_commit.hpp"
#include "runtime/domain/wire/wire_error.hpp"

namespace tessoradb::runtime::local_branch {

struct OutboxCheckpoint {
  // The commits' sequences are contiguous from the first's.
  std::optional<Digest> base_revision;
  // Without their recipes, as the outbox keeps them.
  PendingEntries commits;
};

// The bytes of `commits`, contiguous in sequence, none empty-handed: the
// caller holds at least one.
Bytes encode_outbox_checkpoint(const std::optional<Digest>& base_revision,
                               const PendingEntries& commits);
// The same of the commits at positions [first, end), none empty.
Bytes encode_outbox_checkpoint(const std::optional<Digest>& base_revision,
                               const PendingEntries& commits, std::size_t first, std::size_t end);

// The name of the segment whose first commit is `first`.
LocalName outbox_checkpoint_segment_name(std::uint64_t first);

// A checkpoint is written as pieces of at most this many commits (about a
// MiB), the first under the checkpoint's own name and each other as the
// segment that extends the one before: an open then reads and decodes it a
// piece at a time, through one small buffer the allocator hands back piece
// after piece, rather than a fresh buffer of the whole beside the entries
// it decodes into. Any reader of segments reads the chain.
inline constexpr std::size_t kCheckpointPieceCommits = 16384;
// The piece size in force (tests lower it).
std::size_t checkpoint_piece_commits() noexcept;

namespace testing {
// While one lives, checkpoints are written in pieces of `commits`.
class CheckpointPieceCommits {
 public:
  explicit CheckpointPieceCommits(std::size_t commits) noexcept;
  ~CheckpointPieceCommits();
  CheckpointPieceCommits(const CheckpointPieceCommits&) = delete;
  CheckpointPieceCommits& operator=(const CheckpointPieceCommits&) = delete;

 private:
  std::size_t previous_;
};
}  // namespace testing

// Refuses, with `WireError::InvalidRecord`, bytes cut short or extended, a
// wrong magic or digest, and any commit its constructor refuses.
WireResult<OutboxCheckpoint> decode_outbox_checkpoint(std::span<const std::uint8_t> bytes);

}  // namespace tessoradb::runtime::local_branch
