/*
 * Turns the branch's records into names and bytes, and reads both back. A commit-like name carries
 * a prefix, a zero-padded sequence and the transaction id in hex, so it can be parsed without
 * opening the record; the contents are canonical JSON with a fixed key set and a format number.
 * Encoders and decoders come in pairs and must change together. Names built here that turn out
 * invalid throw, while names and bytes read from outside are refused with a `WireError`. The
 * functions share no mutable state.
 */
#include "runtime/branch/branch_state.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <stdexcept>
#include <utility>

#include "runtime/domain/canonical_json.hpp"
#include "runtime/domain/lower_hex.hpp"
#include "runtime/domain/message_format.hpp"
#include "runtime/domain/wire_records/field_readers.hpp"
#include "runtime/sync/sync_errors.hpp"

namespace tessoradb::runtime::branch_state {
namespace {

using wire_records::invalid;
using wire_records::member;

constexpr std::string_view kJsonSuffix = ".json";
// The digits of the largest unsigned 64-bit value, 18446744073709551615.
constexpr std::size_t kSequenceDigits = 20;
// The only version of every record here.
constexpr std::int64_t kRecordFormat = 1;

// Chosen over the template below when there are no arguments, so a fixed text is not run through
// the formatter.
std::unexpected<WireError> refuse(std::string_view text) {
  return std::unexpected(invalid(text));
}

template <class... Args>
std::unexpected<WireError> refuse(std::string_view pattern, const Args&... args) {
  return std::unexpected(invalid(format_message(pattern, args...)));
}

// For names assembled here from constants, digits and hex, where a parse failure means a
// programming error. Text that comes from storage must go through the parse functions instead,
// which return a refusal.
LocalName portable(std::string&& text) {
  auto parsed = LocalName::parse(std::move(text));
  if (!parsed) throw std::logic_error("branch-owned local name is portable");
  return std::move(*parsed);
}

// The shared first steps of every record decoder: canonical bytes, exactly
// these keys, and format 1 before anything else is read.
WireResult<WireValue> record_object(std::span<const std::uint8_t> bytes,
                                    std::initializer_list<std::string_view> keys,
                                    std::string_view label, std::string_view unsupported) {
  // The parsed value is returned whole rather than the object found inside it, since that object
  // lives in the value. Each decoder keeps the value in a local for as long as it reads members.
  auto value = wire_records::parse(bytes);
  if (!value) return value;
  auto object = wire_records::exact_object(*value, keys, label);
  if (!object) return std::unexpected(std::move(object.error()));
  if (member(**object, "format").as_integer() != kRecordFormat) return refuse(unsupported);
  return value;
}

// The bytes between `prefix` and ".json", when the name has that shape.
std::optional<std::string_view> stem_of(std::string_view name, std::string_view prefix) {
  // The order keeps the subtraction sound: starts_with proves that the name is at least as long as
  // the prefix. The length test then stops prefix and suffix from sharing characters, which would
  // make the substr length below wrap around. A name that is just prefix and suffix passes with an
  // empty stem, which the callers refuse later.
  if (!name.starts_with(prefix) || name.size() - prefix.size() < kJsonSuffix.size() ||
      !name.ends_with(kJsonSuffix)) {
    return std::nullopt;
  }
  return name.substr(prefix.size(), name.size() - prefix.size() - kJsonSuffix.size());
}

std::vector<std::uint8_t> encode(std::vector<std::pair<std::string, WireValue>> members) {
  return canonical_json(WireValue::object(std::move(members)));
}

// Writes two lower-case hex digits per byte at `out`; returns the end.
char* write_ascii_hex(std::string_view bytes, char* out) noexcept {
  constexpr char kDigits[] = "0123456789abcdef";
  for (char c : bytes) {
    // Plain char may be signed; without the cast a byte of 0x80 or more could become a negative
    // index into the digit table.
    const auto byte = static_cast<unsigned char>(c);
    *out++ = kDigits[byte >> 4];
    *out++ = kDigits[byte & 0x0f];
  }
  return out;
}

}  // namespace

// --- Names

LocalName name(std::string_view fixed) {
  return portable(std::string(fixed));
}

LocalName piece_name(const Digest& digest) {
  // One allocation: every new piece of a commit is named here.
  std::string text;
  text.reserve(kPiecePrefix.size() + Digest::kTextLength);
  text += kPiecePrefix;
  digest.append_text(text);
  return portable(std::move(text));
}

WireResult<Digest> parse_piece_name(std::string_view name) {
  // The strict size test refuses a bare prefix before any digest is parsed. A digest that does not
  // parse falls through to the same refusal, so both cases report the full name.
  if (name.size() > kPiecePrefix.size() && name.starts_with(kPiecePrefix)) {
    if (auto digest = Digest::parse(name.substr(kPiecePrefix.size()))) return std::move(*digest);
  }
  return refuse("invalid local piece name: {}", name);
}

std::string ascii_hex(std::string_view bytes) {
  // Sized in full first, because write_ascii_hex writes through a raw pointer and checks no
  // bounds.
  std::string hex(bytes.size() * 2, '0');
  write_ascii_hex(bytes, hex.data());
  return hex;
}

WireResult<std::string> decode_ascii_hex(std::string_view hex) {
  // Empty text is refused, so a record name with nothing where the id belongs fails here. The even
  // length is what lets the loop below read two digits at a time without running off the end.
  if (hex.empty() || hex.size() % 2 != 0 ||
      !std::ranges::all_of(hex, [](char c) { return lower_hex::digit_value(c) >= 0; })) {
    return refuse("outbox transaction hex is invalid");
  }
  std::string text;
  text.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    // The shift binds tighter than the or: "61" gives 6 << 4 | 1, which is 97, the letter a.
    const int byte = lower_hex::digit_value(hex[i]) << 4 | lower_hex::digit_value(hex[i + 1]);
    // Keeps decoded ids to seven-bit text: "7f" passes, "c3" (195) does not.
    if (byte >= 0x80) return refuse("outbox transaction hex is not ASCII");
    text += static_cast<char>(byte);
  }
  return text;
}

// Sequence 42 with id "ab" gives the prefix, then 00000000000000000042-6162.json. The fixed width
// makes names under one prefix sort by number when compared as text, and hex keeps the id's own
// characters, dashes included, out of the name.
LocalName transaction_record_name(std::string_view prefix, std::uint64_t sequence,
                                  const TransactionId& transaction_id) {
  // Built in place: an acknowledgement names every published commit.
  const std::string_view id = transaction_id.text();
  // The size must match exactly what is written below: for a two-character id that is 20 + 1 + 4 +
  // 5 = 30 characters after the prefix. The '0' fill also supplies the leading zeros of the
  // sequence.
  std::string text(prefix.size() + kSequenceDigits + 1 + 2 * id.size() + kJsonSuffix.size(), '0');
  char* out = text.data();
  out = std::copy(prefix.begin(), prefix.end(), out);
  // Fills the field from its right end and stops when the value runs out: 42 writes '2', then '4',
  // and leaves eighteen zeros standing. Sequence 0 writes nothing and stays all zeros. No 64-bit
  // value has more than twenty digits, so the prefix is not overwritten.
  for (char* digit = out + kSequenceDigits; sequence != 0; sequence /= 10) {
    *--digit = static_cast<char>('0' + sequence % 10);
  }
  out += kSequenceDigits;
  *out++ = '-';
  out = write_ascii_hex(id, out);
  std::copy(kJsonSuffix.begin(), kJsonSuffix.end(), out);
  return portable(std::move(text));
}

LocalName outbox_name(const LocalCommit& commit) {
  return transaction_record_name(kOutboxPrefix, commit.sequence(), commit.transaction_id());
}

// Matches the outbox names of one sequence whatever their transaction, so a record can be looked
// up by number alone. The layout repeats the start of transaction_record_name, and a change to the
// width or the dash there has to be made here too.
LocalPrefix outbox_sequence_prefix(std::uint64_t sequence) {
  std::string text(kOutboxPrefix.size() + kSequenceDigits + 1, '0');
  std::copy(kOutboxPrefix.begin(), kOutboxPrefix.end(), text.begin());
  for (char* digit = text.data() + kOutboxPrefix.size() + kSequenceDigits; sequence != 0;
       sequence /= 10) {
    *--digit = static_cast<char>('0' + sequence % 10);
  }
  // The extra character reserved above is this dash, which closes the number field.
  text.back() = '-';
  // Digits after a constant prefix: always a portable prefix.
  return LocalPrefix::parse(std::move(text)).value();
}

LocalName prepared_name(const LocalCommit& commit) {
  return transaction_record_name(kPreparedPrefix, commit.sequence(), commit.transaction_id());
}

LocalName replay_name(std::uint64_t sequence, const TransactionId& transaction_id) {
  return transaction_record_name(kReplayPrefix, sequence, transaction_id);
}

LocalName quarantine_name(std::uint64_t sequence, const TransactionId& transaction_id) {
  return transaction_record_name(kQuarantinePrefix, sequence, transaction_id);
}

// Undoes transaction_record_name for the given prefix; `kind` serves only the error texts. Shape,
// range and id are checked in that order, so the parts are returned only when the whole name is
// valid.
WireResult<RecordNameParts> parse_commit_record_name(std::string_view name, std::string_view prefix,
                                                     std::string_view kind) {
  const auto stem = stem_of(name, prefix);
  if (!stem) return refuse("invalid {} record name: {}", kind, name);
  const std::size_t dash = stem->find('-');
  // substr shortens the range when the stem has fewer than twenty characters, so this does not
  // throw. Such a stem is refused next, since its first dash cannot be at position 20.
  const std::string_view digits = stem->substr(0, kSequenceDigits);
  if (dash != kSequenceDigits ||
      !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return refuse("invalid {} record name: {}", kind, name);
  }

  std::uint64_t sequence = 0;
  for (char c : digits) {
    // Twenty digits can exceed 64 bits, so both steps are checked. For 18446744073709551616 the
    // multiplication still fits, giving 18446744073709551610, and adding the final 6 overflows;
    // for twenty nines the last multiplication already does.
    if (__builtin_mul_overflow(sequence, std::uint64_t{10}, &sequence) ||
        __builtin_add_overflow(sequence, static_cast<std::uint64_t>(c - '0'), &sequence)) {
      return refuse("invalid {} sequence: {}", kind, name);
    }
  }

  // A name ending in the dash gives an empty rest rather than an out-of-range position, and the
  // decoder refuses it.
  auto text = decode_ascii_hex(stem->substr(dash + 1));
  if (!text) return std::unexpected(std::move(text.error()));
  auto transaction_id = TransactionId::parse(std::move(*text));
  if (!transaction_id) return refuse("invalid {} transaction encoding: {}", kind, name);
  return RecordNameParts{sequence, std::move(*transaction_id)};
}

WireResult<RecordNameParts> parse_outbox_name(std::string_view name) {
  return parse_commit_record_name(name, kOutboxPrefix, "outbox");
}

WireResult<RecordNameParts> parse_prepared_name(std::string_view name) {
  return parse_commit_record_name(name, kPreparedPrefix, "prepared");
}

WireResult<RecordNameParts> parse_replay_name(std::string_view name) {
  return parse_commit_record_name(name, kReplayPrefix, "replay");
}

WireResult<RecordNameParts> parse_quarantine_name(std::string_view name) {
  return parse_commit_record_name(name, kQuarantinePrefix, "quarantine");
}

// The name holds the transaction id but no sequence, so two tombstones for the same transaction
// share one name. The sequence is found only inside the record.
LocalName quarantine_tombstone_name(const QuarantineTombstone& tombstone) {
  std::string text(kQuarantineTombstonePrefix);
  text += ascii_hex(tombstone.transaction_id.text());
  text += kJsonSuffix;
  return portable(std::move(text));
}

WireResult<TransactionId> parse_quarantine_tombstone_name(std::string_view name) {
  const auto stem = stem_of(name, kQuarantineTombstonePrefix);
  if (!stem) return refuse("invalid quarantine tombstone name: {}", name);
  // The whole stem is hex here, with no number or dash to split off first.
  auto text = decode_ascii_hex(*stem);
  if (!text) return std::unexpected(std::move(text.error()));
  auto transaction_id = TransactionId::parse(std::move(*text));
  if (!transaction_id) {
    return refuse("invalid quarantine tombstone transaction encoding: {}", name);
  }
  return std::move(*transaction_id);
}

// --- Records

std::vector<std::uint8_t> identity_bytes(const BranchIdentity& identity) {
  // The keys must stay the same set that decode_identity asks for, because a record with a missing
  // or an extra key is refused on reading.
  return encode({
      {"client_id", WireValue::string(identity.client_id.text())},
      {"encryption_key_id", wire_records::optional_digest_value(identity.encryption_key_id)},
      {"engine_profile", WireValue::string(engine_profile_text(identity.engine_profile))},
      {"format", WireValue::integer(kRecordFormat)},
  });
}

WireResult<BranchIdentity> decode_identity(std::span<const std::uint8_t> bytes) {
  auto value = record_object(bytes, {"client_id", "encryption_key_id", "engine_profile", "format"},
                             "branch identity", "branch identity format is unsupported");
  if (!value) return std::unexpected(std::move(value.error()));
  // Refers into `value`, which therefore has to stay alive and unmoved until the last member is
  // read.
  const WireObject& object = *value->as_object();

  auto client_text = wire_records::string(member(object, "client_id"), "client_id");
  if (!client_text) return std::unexpected(std::move(client_text.error()));
  auto client_id = ClientId::parse(*client_text);
  // The parser's own error is replaced by a fixed text, here and for the engine profile, while
  // errors from the field readers pass through as they are.
  if (!client_id) return refuse("branch client identity is invalid");

  auto profile_text = wire_records::string(member(object, "engine_profile"), "engine profile");
  if (!profile_text) return std::unexpected(std::move(profile_text.error()));
  auto profile = parse_engine_profile(*profile_text);
  if (!profile) return refuse("branch engine profile is invalid");

  auto key_id =
      wire_records::optional_digest(member(object, "encryption_key_id"), "encryption key identity");
  if (!key_id) return std::unexpected(std::move(key_id.error()));
  return BranchIdentity{std::move(*client_id), std::move(*key_id), *profile};
}

WireResult<std::vector<std::uint8_t>> clock_bytes(std::uint64_t next_commit,
                                                  std::uint64_t next_operation) {
  // The converted integers are used only to learn whether the record format can carry the values;
  // the digits written below come from the arguments themselves.
  auto commit = wire_records::wire_integer(next_commit, "next commit");
  if (!commit) return std::unexpected(std::move(commit.error()));
  auto operation = wire_records::wire_integer(next_operation, "next operation");
  if (!operation) return std::unexpected(std::move(operation.error()));
  // Every commit writes this record: written in place, it costs a fraction
  // of building the object as a tree first. The bytes are the canonical
  // form's: the members in name order, integers in plain decimal.
  static_assert(kRecordFormat == 1);
  // The format number is part of this literal, so the assertion above breaks the build if
  // kRecordFormat changes without it. Values 7 and 12 give
  // {"format":1,"next_commit":7,"next_operation":12}.
  constexpr std::string_view kHead = R"({"format":1,"next_commit":)";
  constexpr std::string_view kMiddle = R"(,"next_operation":)";
  constexpr std::size_t kDigits = 20;
  // Room for both literals, two numbers of at most twenty digits and the closing brace. That bound
  // is why to_chars cannot run out of space, and why its error code is not looked at.
  char text[kHead.size() + kMiddle.size() + 2 * kDigits + 1];
  char* out = std::copy(kHead.begin(), kHead.end(), text);
  out = std::to_chars(out, out + kDigits, next_commit).ptr;
  out = std::copy(kMiddle.begin(), kMiddle.end(), out);
  out = std::to_chars(out, out + kDigits, next_operation).ptr;
  *out++ = '}';
  // Copies only what was written, up to `out`; the unused tail of the buffer is uninitialized.
  return std::vector<std::uint8_t>(text, out);
}

WireResult<BranchClock> decode_clock(std::span<const std::uint8_t> bytes) {
  auto value = record_object(bytes, {"format", "next_commit", "next_operation"}, "branch clock",
                             "branch clock format is unsupported");
  if (!value) return std::unexpected(std::move(value.error()));
  const WireObject& object = *value->as_object();
  // Read back as nonnegative integers, so a negative counter is refused instead of wrapping to a
  // huge unsigned one.
  auto next_commit = wire_records::nonnegative(member(object, "next_commit"), "next commit");
  if (!next_commit) return std::unexpected(std::move(next_commit.error()));
  auto next_operation =
      wire_records::nonnegative(member(object, "next_operation"), "next operation");
  if (!next_operation) return std::unexpected(std::move(next_operation.error()));
  return BranchClock{*next_commit, *next_operation};
}

// A caller without a revision must pass an empty list, the same rule that decode_base applies when
// reading.
std::vector<std::uint8_t> base_bytes(const std::optional<Digest>& revision,
                                     std::span<const Digest> piece_digests) {
  // Such a record could never be read back, and the branch could not open.
  assert(revision.has_value() || piece_digests.empty());
  return encode({
      {"format", WireValue::integer(kRecordFormat)},
      {"piece_digests", wire_records::digest_list_value(piece_digests)},
      {"revision", wire_records::optional_digest_value(revision)},
  });
}

WireResult<BranchBase> decode_base(std::span<const std::uint8_t> bytes) {
  auto value = record_object(bytes, {"format", "piece_digests", "revision"}, "branch base",
                             "branch base format is unsupported");
  if (!value) return std::unexpected(std::move(value.error()));
  const WireObject& object = *value->as_object();
  auto revision = wire_records::optional_digest(member(object, "revision"), "base revision");
  if (!revision) return std::unexpected(std::move(revision.error()));
  auto elements = wire_records::array(member(object, "piece_digests"), "base piece_digests");
  if (!elements) return std::unexpected(std::move(elements.error()));
  auto pieces = wire_records::digest_list(**elements, "base piece digest");
  if (!pieces) return std::unexpected(std::move(pieces.error()));
  // No revision with no pieces is a fresh branch and is accepted, as is a revision with an empty
  // list. Only pieces without a revision are refused, since nothing would say which base they
  // belong to.
  if (!*revision && !pieces->empty()) {
    return refuse("an unpublished fresh branch cannot have base pieces");
  }
  return BranchBase{std::move(*revision), std::move(*pieces)};
}

WireResult<std::vector<std::uint8_t>> encode_quarantine_tombstone(
    const QuarantineTombstone& tombstone) {
  // The sequence may not fit the wire integer, which is why this encoder can fail while base_bytes
  // and identity_bytes cannot.
  auto sequence = wire_records::wire_integer(tombstone.sequence, "quarantine sequence");
  if (!sequence) return std::unexpected(std::move(sequence.error()));
  return encode({
      {"format", WireValue::integer(kRecordFormat)},
      {"horizon_revision", wire_records::digest_value(tombstone.horizon_revision)},
      {"sequence", std::move(*sequence)},
      {"transaction_id", WireValue::string(tombstone.transaction_id.text())},
  });
}

// Works from the bytes alone: the transaction id stored here is not compared with the one in the
// record's name.
WireResult<QuarantineTombstone> decode_quarantine_tombstone(std::span<const std::uint8_t> bytes) {
  auto value = record_object(bytes, {"format", "horizon_revision", "sequence", "transaction_id"},
                             "quarantine tombstone", "quarantine tombstone format is unsupported");
  if (!value) return std::unexpected(std::move(value.error()));
  const WireObject& object = *value->as_object();
  auto sequence = wire_records::nonnegative(member(object, "sequence"), "quarantine sequence");
  if (!sequence) return std::unexpected(std::move(sequence.error()));
  auto id_text =
      wire_records::string(member(object, "transaction_id"), "quarantine transaction ID");
  if (!id_text) return std::unexpected(std::move(id_text.error()));
  auto transaction_id = TransactionId::parse(*id_text);
  if (!transaction_id) return refuse(kInvalidQuarantineTransaction);
  auto horizon =
      wire_records::digest(member(object, "horizon_revision"), "quarantine horizon revision");
  if (!horizon) return std::unexpected(std::move(horizon.error()));
  return QuarantineTombstone{std::move(*transaction_id), *sequence, std::move(*horizon)};
}

// --- Rules of the record operations

bool is_auxiliary_name(std::string_view name) noexcept {
  // A pure prefix test: what follows the prefix is not looked at.
  return name.starts_with(kAuxiliaryPrefix);
}

// Reports a name outside the namespace as the caller's broken contract, not as bad stored data.
Result<void> require_auxiliary_name(std::string_view name) {
  if (!is_auxiliary_name(name)) {
    return fail(ErrorKind::ContractViolation,
                "auxiliary access is restricted to the vfs namespace");
  }
  return {};
}

// Moves from the wire layer to the runtime's `Result`: the parse error is dropped and the shared
// sync error takes its place.
Result<TransactionId> replay_transaction_id(std::string_view text) {
  auto transaction_id = TransactionId::parse(text);
  if (!transaction_id) return std::unexpected(sync::replay_transaction_invalid());
  return std::move(*transaction_id);
}

}  // namespace tessoradb::runtime::branch_state
