// The local branch's record namespace and its four small state records.
//
// A branch keeps all its durable state as named values in the local store.
// This module fixes every record name, how the names that carry data
// (sequence numbers, transaction identifiers, piece digests) are built and
// read back, and the canonical-JSON bytes of the identity, clock, base and
// quarantine tombstone records. Sequence names are
//   <prefix><sequence, 20 zero-filled decimal digits>-<hex of the id>.json
// so the records under one prefix list in sequence order by plain byte order.
//
// Every parser and decoder refuses with `WireError::InvalidRecord` (the
// canonical JSON reader's own errors pass through); the branch decides which
// runtime error that becomes. Pure: no state, no I/O, safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/domain/local_commit.hpp"
#include "runtime/domain/wire/wire_error.hpp"

namespace tessoradb::runtime {

// "branch/identity": who publishes from the branch, with which key and engine.
struct BranchIdentity {
  ClientId client_id;
  // None when the database is not encrypted.
  std::optional<Digest> encryption_key_id;
  SqliteEngineProfile engine_profile = SqliteEngineProfile::RollbackV1;

  bool operator==(const BranchIdentity&) const = default;
};

// "branch/clock": the branch's two counters. Each is limited to 2^63 - 1 on
// the wire.
struct BranchClock {
  // The sequence the next outbox commit takes.
  std::uint64_t next_commit = 0;
  // The number of the next maintenance group commit ("branch-op-{}").
  std::uint64_t next_operation = 0;

  bool operator==(const BranchClock&) const = default;
};

// "branch/base": the published image the local commits rest on.
struct BranchBase {
  // None for a branch that has never had a published base; its piece list
  // is then empty.
  std::optional<Digest> revision;
  // One digest per piece in index order; equal pages repeat a digest.
  std::vector<Digest> piece_digests;

  bool operator==(const BranchBase&) const = default;
};

// A record under "branch/quarantine-tombstone/": a quarantined replay that
// the branch remembers until `horizon_revision` is retired.
struct QuarantineTombstone {
  TransactionId transaction_id;
  std::uint64_t sequence = 0;
  Digest horizon_revision;

  bool operator==(const QuarantineTombstone&) const = default;
};

// What a sequence name holds.
struct RecordNameParts {
  std::uint64_t sequence = 0;
  TransactionId transaction_id;

  bool operator==(const RecordNameParts&) const = default;
};

namespace branch_state {

// Fixed record names.
inline constexpr std::string_view kIdentityName = "branch/identity";
inline constexpr std::string_view kClockName = "branch/clock";
inline constexpr std::string_view kBaseName = "branch/base";
inline constexpr std::string_view kFrozenPrefixName = "branch/sync/frozen.json";
inline constexpr std::string_view kRebaseStateName = "branch/rebase/state.json";
inline constexpr std::string_view kQuarantineTombstoneMigrationName =
    "branch/quarantine-tombstones-v1";
// Every pending commit but its recipe, for an open that need not decode the
// outbox records (outbox_checkpoint.hpp). Outside "branch/outbox/", so that
// a build that knows no checkpoint lists only records there.
inline constexpr std::string_view kOutboxCheckpointName = "branch/outbox-checkpoint";
// The commits appended after that checkpoint, one record a close, named by
// the first sequence each holds (20 digits): what a build that knows no
// segment ignores, reading the records they cover one by one instead.
inline constexpr std::string_view kOutboxCheckpointSegmentPrefix =
    "branch/outbox-checkpoint-segments/";

// Prefixes of the names that carry data.
inline constexpr std::string_view kPiecePrefix = "branch/pieces/";
inline constexpr std::string_view kOutboxPrefix = "branch/outbox/";
inline constexpr std::string_view kPreparedPrefix = "branch/prepared/";
inline constexpr std::string_view kReplayPrefix = "branch/rebase/queue/";
inline constexpr std::string_view kQuarantinePrefix = "branch/quarantine/";
inline constexpr std::string_view kQuarantineTombstonePrefix = "branch/quarantine-tombstone/";
inline constexpr std::string_view kAuxiliaryPrefix = "vfs/";

// --- Names

// The local name of a branch-owned name. Every caller passes one of the
// constants above; a text that is not a portable local name is a broken
// invariant and throws std::logic_error.
LocalName name(std::string_view fixed);

// "branch/pieces/" + the digest's 64 characters.
LocalName piece_name(const Digest& digest);
// The digest a piece name carries; refuses, naming it, a name that is not
// a piece name.
WireResult<Digest> parse_piece_name(std::string_view name);

// Lowercase hexadecimal of each byte, high nibble first.
std::string ascii_hex(std::string_view bytes);
// The ASCII text `ascii_hex` wrote. Refuses an empty text, an odd length or
// a byte outside [0-9a-f], and a decoded byte of 0x80 or more. The refusals
// name the outbox whatever record is being read.
WireResult<std::string> decode_ascii_hex(std::string_view hex);

// prefix + 20-digit sequence + "-" + ascii_hex(id) + ".json". `prefix` is
// one of the four sequence-name prefixes; the result has at most 238 bytes.
LocalName transaction_record_name(std::string_view prefix, std::uint64_t sequence,
                                  const TransactionId& transaction_id);
LocalName outbox_name(const LocalCommit& commit);
// The start every outbox record name of `sequence` shares, through its "-".
LocalPrefix outbox_sequence_prefix(std::uint64_t sequence);
LocalName prepared_name(const LocalCommit& commit);
LocalName replay_name(std::uint64_t sequence, const TransactionId& transaction_id);
LocalName quarantine_name(std::uint64_t sequence, const TransactionId& transaction_id);

// Reads a sequence name under `prefix`; `kind` is the word the refusals
// carry, with the name. Refusals, first one wins:
//   the record name: wrong prefix, fewer than 5 bytes after it, no ".json"
//     end, or a stem that is not 20 ASCII digits, "-" and the rest;
//   the sequence: 20 digits above 2^64 - 1;
//   the refusals of `decode_ascii_hex`, unchanged;
//   the transaction encoding: the decoded text is not a transaction
//     identifier.
WireResult<RecordNameParts> parse_commit_record_name(std::string_view name, std::string_view prefix,
                                                     std::string_view kind);
// `parse_commit_record_name` with the kind words "outbox", "prepared",
// "replay" and "quarantine".
WireResult<RecordNameParts> parse_outbox_name(std::string_view name);
WireResult<RecordNameParts> parse_prepared_name(std::string_view name);
WireResult<RecordNameParts> parse_replay_name(std::string_view name);
WireResult<RecordNameParts> parse_quarantine_name(std::string_view name);

// "branch/quarantine-tombstone/" + ascii_hex(id) + ".json".
LocalName quarantine_tombstone_name(const QuarantineTombstone& tombstone);
// Refusals, each naming the name: a wrong prefix, fewer than 5 bytes after
// it or no ".json" end; the refusals of `decode_ascii_hex`; a decoded text
// that is not a transaction identifier.
WireResult<TransactionId> parse_quarantine_tombstone_name(std::string_view name);

// --- Records

// {"client_id":...,"encryption_key_id":<digest or null>,"engine_profile":...,"format":1}
std::vector<std::uint8_t> identity_bytes(const BranchIdentity& identity);
// A WireError names the first member, in reading order, that is missing,
// mistyped or invalid.
WireResult<BranchIdentity> decode_identity(std::span<const std::uint8_t> bytes);

// {"format":1,"next_commit":...,"next_operation":...}. Refuses a counter
// above the signed 64-bit wire range, the commit counter first.
WireResult<std::vector<std::uint8_t>> clock_bytes(std::uint64_t next_commit,
                                                  std::uint64_t next_operation);
// A WireError names the first member, in reading order, that is missing,
// mistyped or invalid.
WireResult<BranchClock> decode_clock(std::span<const std::uint8_t> bytes);

// {"format":1,"piece_digests":[...],"revision":<digest or null>}. A base
// without a revision must have no pieces (its decoder would refuse it).
std::vector<std::uint8_t> base_bytes(const std::optional<Digest>& revision,
                                     std::span<const Digest> piece_digests);
// A WireError names the first member, in reading order, that is missing,
// mistyped or invalid.
// A base without a revision may have no pieces.
WireResult<BranchBase> decode_base(std::span<const std::uint8_t> bytes);

// {"format":1,"horizon_revision":...,"sequence":...,"transaction_id":...}.
// Refuses a sequence above the signed 64-bit wire range.
WireResult<std::vector<std::uint8_t>> encode_quarantine_tombstone(
    const QuarantineTombstone& tombstone);
// A WireError names the first member, in reading order, that is missing,
// mistyped or invalid.
WireResult<QuarantineTombstone> decode_quarantine_tombstone(std::span<const std::uint8_t> bytes);

// A quarantine (record or tombstone) whose transaction is not a valid ID.
inline constexpr std::string_view kInvalidQuarantineTransaction =
    "quarantine transaction ID is invalid";

// --- Rules the branch applies to its record operations

// Capture auxiliaries live under "vfs/" only.
bool is_auxiliary_name(std::string_view name) noexcept;
// contract_violation for any other name.
Result<void> require_auxiliary_name(std::string_view name);

// The identifier a rebase-queue record is named by;
// `sync::replay_transaction_invalid` unless the text is a transaction
// identifier.
Result<TransactionId> replay_transaction_id(std::string_view text);

}  // namespace branch_state
}  // namespace tessoradb::runtime
