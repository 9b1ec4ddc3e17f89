// The one stored form of a `LocalCommit`: the canonical-JSON local commit
// record that the outbox and the prepared commit hold, and the readers and
// checks its writers and readers share.
//
// The record has exactly eight members:
//   {"after_images":[{"digest":...,"index":...},...],"format":1|2,
//    "piece_count":...,"previous_piece_count":...,"profile":"rollback"|"wal",
//    "recipe":{...},"sequence":...,"transaction_id":...}
// "format" is not a choice: 2 exactly when the recipe is checked, 1 for a
// legacy recipe, and the reader accepts only the one that agrees with the
// recipe it decodes. Counts and indexes are unsigned 64-bit in memory but
// limited to 2^63 - 1 on the wire.
//
// Every refusal is `WireError::InvalidRecord` (the canonical JSON reader's
// own errors pass through); the branch turns them into runtime errors. Pure:
// no state, no I/O, safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "runtime/domain/canonical_json.hpp"
#include "runtime/domain/domain.hpp"
#include "runtime/domain/local_commit.hpp"
#include "runtime/domain/wire/wire_error.hpp"
#include "runtime/domain/wire_records/json_stream.hpp"

namespace tessoradb::runtime::commit {

// The record's bytes. Refusals, first one wins: the constructor's message
// (see `validate_local_commit`); a count or index above the signed 64-bit
// wire range (after-image index, piece count, previous piece count, then
// commit sequence); a recipe text that has no JSON form (a record written
// from it could never be read back).
WireResult<std::vector<std::uint8_t>> encode_local_commit(const LocalCommit& commit);
// The same bytes, written into `buffer` (emptied first; its capacity is
// reused, so a record no longer than an earlier one written there touches
// no fresh memory).
WireResult<std::vector<std::uint8_t>> encode_local_commit(const LocalCommit& commit,
                                                          std::vector<std::uint8_t> buffer);

// The record with the base64 text of each binding of at least this many
// bytes left out of its bytes, and where each goes: a large binding's text is
// then encoded only where the record is written, a slice at a time, and
// never held whole. Below it, the text costs less than a part of its own.
inline constexpr std::size_t kLeftOutBindingBytes = std::size_t{64} << 10;
struct RecordLeavingOut {
  std::vector<std::uint8_t> bytes;
  // In order of their offsets in `bytes`; each views its binding in the
  // commit's recipe, which must outlive every use of the record.
  std::vector<wire_records::LeftOutBase64> left_out;
};
// `encode_local_commit` of `commit`, the texts put in place, with the same
// refusals.
WireResult<RecordLeavingOut> encode_local_commit_leaving_out(const LocalCommit& commit,
                                                            std::vector<std::uint8_t> buffer);

// The record as a `WireValue` tree, with the refusals of
// `encode_local_commit`: `canonical_json` of it gives the same bytes, which
// `encode_local_commit` writes without building the tree.
WireResult<WireValue> local_commit_value(const LocalCommit& commit);

// Decoding reads formats 1 and 2 (the format is read before every other
// member). A WireError names the first member, in reading order, that is
// missing, mistyped or invalid, then a commit the constructor refuses, then
// a version that disagrees with the recipe.
// It is `read_written_local_commit`, and `decode_local_commit_tree` for what
// that does not read.
WireResult<LocalCommit> decode_local_commit(std::span<const std::uint8_t> bytes);

// The two readers `decode_local_commit` combines. The tree reader parses the
// canonical JSON into a `WireValue` and reads each member from it; it is the
// reference and the one that explains refusals. The direct reader reads
// only bytes exactly as `encode_local_commit` writes them, straight into the
// commit, and answers none for anything else; whatever it reads, the tree
// reader reads as the same commit.
std::optional<LocalCommit> read_written_local_commit(std::span<const std::uint8_t> bytes);
WireResult<LocalCommit> decode_local_commit_tree(std::span<const std::uint8_t> bytes);

// Runs the constructor's rules again over an existing commit and returns the
// validated copy; a refusal carries the constructor's message alone.
WireResult<LocalCommit> validate_local_commit(const LocalCommit& commit);

// How a commit the constructor refuses is reported, wherever it is found:
// "{}" stands for the constructor's message.
inline constexpr std::string_view kInvalidCommitPattern = "local commit is invalid: {}";

// A transaction identifier held in a record. "{} must be a string", "{} is
// not a portable transaction ID" (the label in both).
WireResult<TransactionId> transaction_id(const WireValue& value, std::string_view label);

// "rollback" or "wal", exactly; anything else, a string or not, is refused.
WireResult<CaptureProfile> capture_profile(const WireValue& value);

// The text `capture_profile` reads back.
std::string_view capture_profile_text(CaptureProfile profile) noexcept;

}  // namespace tessoradb::runtime::commit
