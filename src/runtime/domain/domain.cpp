/*
 * Checks text against fixed rules and wraps what passes in the matching value type; a refusal
 * comes back as a copy of one of the constant errors below. Identifiers go through
 * is_portable_token, local names and bucket keys through portable_path_error, and prefixes through
 * the same path check after one closing slash is set aside. Digests take their own route, a
 * table-driven hex decode into 32 bytes, and can also be computed from content. There is no
 * mutable shared state, so calls need no particular order.
 */
#include "runtime/domain/domain.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdlib>

#include "runtime/domain/wire/hashing.hpp"

namespace tessoradb::runtime {
namespace {

// These errors hold views of string literals, so a copy handed to a caller stays valid for the
// life of the program.
constexpr ValidationError kDigestError{"digest", "digest must be a lowercase SHA-256 digest"};
constexpr ValidationError kTransactionIdError{"transaction_id",
                                              "transaction_id is not a portable non-empty token"};
constexpr ValidationError kGroupIdError{"group_id", "local group_id is not a portable token"};
constexpr ValidationError kClientIdError{"client_id",
                                         "client_id is not a portable non-empty token"};
// The 1024 is written out here and has to follow LocalName::kMaxLength. An empty name gets this
// error too.
constexpr ValidationError kLocalNameLengthError{
    "local_name", "local name must contain between 1 and 1024 ASCII bytes"};
constexpr ValidationError kLocalNamePathError{"local_name",
                                              "local name must be a relative portable path"};
constexpr ValidationError kBucketKeyError{"bucket_key",
                                          "bucket key is not a portable relative name"};
// The two texts named here are the ones parse_engine_profile compares with; a new profile has to
// be added in both places.
constexpr ValidationError kEngineProfileError{
    "engine_profile", "engine_profile must be rollback-v1 or wal-exclusive-v1"};

// Plain range tests do not depend on the locale, and a negative char simply matches none of them.
constexpr bool is_ascii_alphanumeric(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

constexpr bool is_segment_byte(char c) noexcept {
  return is_ascii_alphanumeric(c) || c == '.' || c == '_' || c == '-';
}

// One load per byte instead of a chain of ranges: every local record name
// and bucket key passes here, an acknowledgement names thousands at once.
// Zero for a segment byte and for the separator, so that one branch-free
// pass over the text finds any other byte.
constexpr std::array<std::uint8_t, 256> kNotPathBytes = [] {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    // Bytes from 128 up match no range whether char is signed or not, so they are marked 1 and
    // non-ASCII text is refused.
    table[c] = is_segment_byte(static_cast<char>(c)) || c == '/' ? 0 : 1;
  }
  return table;
}();

// An empty segment comes from a leading, doubled or trailing slash. Only the exact texts "." and
// ".." are refused; "..." and ".a" pass.
bool is_bad_segment(std::string_view segment) noexcept {
  return segment.empty() || segment == "." || segment == "..";
}

// Portable path rule: the length, then every byte a segment byte or a
// separator, and no segment empty, "." or "..". Every breach but the length
// is the same error. The bytes are checked in one pass without branches;
// the segments then only at the separators, which are few.
const ValidationError* portable_path_error(std::string_view text, std::size_t max_length,
                                           const ValidationError& length_error,
                                           const ValidationError& segment_error) noexcept {
  // The result points at one of the two errors passed in, so they must outlive its use; the
  // callers pass namespace constants.
  if (text.empty() || text.size() > max_length) return &length_error;
  std::uint8_t not_path = 0;
  // Without the cast a byte such as 0xE9 could be a negative char and convert to an index far
  // outside the table; with it the index is 233.
  for (const char c : text) not_path |= kNotPathBytes[static_cast<unsigned char>(c)];
  if (not_path != 0) return &segment_error;
  std::size_t segment_start = 0;
  for (std::size_t slash = text.find('/'); slash != std::string_view::npos;
       slash = text.find('/', segment_start)) {
    // For "a//b" the first slash is at 1, which gives "a" and a new start of 2. The next slash is
    // also at 2, so the segment has length 0 and the text is refused.
    if (is_bad_segment(text.substr(segment_start, slash - segment_start))) return &segment_error;
    segment_start = slash + 1;
  }
  // The loop leaves the text after the last slash unchecked. For "a/" the start is 2, equal to the
  // size, where substr yields an empty view instead of throwing, so a trailing slash is refused.
  if (is_bad_segment(text.substr(segment_start))) return &segment_error;
  return nullptr;
}

const ValidationError* bucket_key_error(std::string_view text) noexcept {
  if (portable_path_error(text, BucketKey::kMaxLength, kBucketKeyError, kBucketKeyError)) {
    return &kBucketKeyError;
  }
  // The path check has ruled out an empty text, which front() requires. Keys such as ".a" or "_a"
  // pass that check and are refused here.
  if (!is_ascii_alphanumeric(text.front())) return &kBucketKeyError;
  return nullptr;
}

// "a/" is checked as "a", while "a//" becomes "a/" and fails on its empty last segment. A lone "/"
// becomes empty and fails on length.
std::string_view without_one_final_slash(std::string_view text) noexcept {
  if (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

}  // namespace

// Unlike the path rule, this admits ":" and refuses "/". The empty test has to come first, because
// front() needs at least one byte.
bool is_portable_token(std::string_view text, std::size_t max_length) noexcept {
  if (text.empty() || text.size() > max_length || !is_ascii_alphanumeric(text.front())) {
    return false;
  }
  for (char c : text) {
    if (!is_ascii_alphanumeric(c) && c != '.' && c != '_' && c != ':' && c != '-') return false;
  }
  return true;
}

// --- Digest

namespace {

constexpr char kLowerHexDigits[] = "0123456789abcdef";

// The value of each lowercase hexadecimal digit, 0xFF for every other
// byte. Opening a store parses a digest for every piece it holds; a table
// spares the branch on each character, which random digits mispredict.
constexpr std::array<std::uint8_t, 256> kHexValues = [] {
  std::array<std::uint8_t, 256> values{};
  // Uppercase letters keep 0xFF as well, so a digest has exactly one accepted spelling.
  values.fill(0xFF);
  for (int c = '0'; c <= '9'; ++c) {
    values[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - '0');
  }
  for (int c = 'a'; c <= 'f'; ++c) {
    values[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'a' + 10);
  }
  return values;
}();

}  // namespace

Validated<Digest> Digest::parse(std::string_view text) {
  // The exact length keeps the reads below in bounds: the last pair sits at 62 and 63.
  if (text.size() != kTextLength) return std::unexpected(kDigestError);
  std::array<std::uint8_t, kByteLength> bytes{};
  // Any byte that is no digit sets the high bits of `invalid`; one test at
  // the end.
  unsigned invalid = 0;
  for (std::size_t i = 0; i < kByteLength; ++i) {
    const std::uint8_t high = kHexValues[static_cast<unsigned char>(text[2 * i])];
    const std::uint8_t low = kHexValues[static_cast<unsigned char>(text[2 * i + 1])];
    // Digit values are at most 0x0F, so valid input leaves the upper four bits clear and a single
    // 0xFF sets them for good. For "a7", high is 10 and low is 7, and the byte becomes 0xA7.
    invalid |= high | low;
    bytes[i] = static_cast<std::uint8_t>(high << 4 | (low & 0x0F));
  }
  if ((invalid & 0xF0) != 0) return std::unexpected(kDigestError);
  return Digest(bytes);
}

Digest Digest::of(std::span<const std::uint8_t> bytes) {
  return from_bytes(wire::sha256(bytes));
}

Digest Digest::of(std::string_view bytes) {
  return of(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Accepts any 32 bytes unchecked. The fixed extent guarantees that the copy fills the whole array,
// which starts uninitialised.
Digest Digest::from_bytes(std::span<const std::uint8_t, 32> bytes) noexcept {
  std::array<std::uint8_t, kByteLength> copy;
  std::copy(bytes.begin(), bytes.end(), copy.begin());
  return Digest(copy);
}

// High half first, the inverse of parse: 0x0A becomes "0a". No terminator is written.
void Digest::write_text(char* out) const noexcept {
  for (std::size_t i = 0; i < kByteLength; ++i) {
    out[2 * i] = kLowerHexDigits[bytes_[i] >> 4];
    out[2 * i + 1] = kLowerHexDigits[bytes_[i] & 0x0f];
  }
}

std::string Digest::text() const {
  std::string out(kTextLength, '0');
  write_text(out.data());
  return out;
}

void Digest::append_text(std::string& out) const {
  // Kept as an offset because resize may move the buffer; data() is read only afterwards.
  const std::size_t at = out.size();
  out.resize(at + kTextLength);
  write_text(out.data() + at);
}

std::string Digest::debug_string() const {
  return "Digest(\"" + text() + "\")";
}

// --- Tokens

TransactionId::TransactionId(std::string_view text) : text_(std::span<const char>(text)) {
  // Vanishes when NDEBUG is defined, so the real guard is the check in parse; another caller of
  // this constructor would have to check first.
  assert(text.size() <= kMaxLength);
}

Validated<TransactionId> TransactionId::parse(std::string_view text) {
  if (!is_portable_token(text, kMaxLength)) return std::unexpected(kTransactionIdError);
  return TransactionId(text);
}

// The id is built from a view, so the string's buffer is not taken over and the caller's string
// stays as it was.
Validated<TransactionId> TransactionId::parse(std::string&& text) {
  return parse(std::string_view(text));
}

std::string TransactionId::debug_string() const {
  return "TransactionId(\"" + str() + "\")";
}

Validated<GroupId> GroupId::parse(std::string_view text) {
  if (!is_portable_token(text, kMaxLength)) return std::unexpected(kGroupIdError);
  return GroupId(std::string(text));
}

// The check precedes the move, so a refused string is left intact with the caller.
Validated<GroupId> GroupId::parse(std::string&& text) {
  if (!is_portable_token(text, kMaxLength)) return std::unexpected(kGroupIdError);
  return GroupId(std::move(text));
}

Validated<ClientId> ClientId::parse(std::string_view text) {
  if (!is_portable_token(text, kMaxLength)) return std::unexpected(kClientIdError);
  return ClientId(std::string(text));
}

Validated<ClientId> ClientId::parse(std::string&& text) {
  if (!is_portable_token(text, kMaxLength)) return std::unexpected(kClientIdError);
  return ClientId(std::move(text));
}

std::string ClientId::debug_string() const {
  return "ClientId(\"" + str() + "\")";
}

// --- Local names and prefixes

Validated<LocalName> LocalName::parse(std::string_view text) {
  if (auto error =
          portable_path_error(text, kMaxLength, kLocalNameLengthError, kLocalNamePathError)) {
    return std::unexpected(*error);
  }
  return LocalName(std::string(text));
}

Validated<LocalName> LocalName::parse(std::string&& text) {
  if (auto error =
          portable_path_error(text, kMaxLength, kLocalNameLengthError, kLocalNamePathError)) {
    return std::unexpected(*error);
  }
  return LocalName(std::move(text));
}

Validated<LocalPrefix> LocalPrefix::parse(std::string_view text) {
  return parse(std::string(text));
}

Validated<LocalPrefix> LocalPrefix::parse(std::string&& text) {
  // The path check would refuse an empty text by length, so it is accepted beforehand. An empty
  // prefix matches every name.
  if (text.empty()) return LocalPrefix(std::move(text));
  // The slash is set aside for the check only and stays in the stored text: "a/" matches "a/b" but
  // not "ab", while "a" matches both. A prefix can therefore be 1025 bytes long, one more than a
  // name.
  if (auto error = portable_path_error(without_one_final_slash(text), LocalName::kMaxLength,
                                       kLocalNameLengthError, kLocalNamePathError)) {
    return std::unexpected(*error);
  }
  return LocalPrefix(std::move(text));
}

// --- Bucket keys and prefixes

Validated<BucketKey> BucketKey::parse(std::string_view text) {
  if (auto error = bucket_key_error(text)) return std::unexpected(*error);
  return BucketKey(std::string(text));
}

Validated<BucketKey> BucketKey::parse(std::string&& text) {
  if (auto error = bucket_key_error(text)) return std::unexpected(*error);
  return BucketKey(std::move(text));
}

Validated<BucketPrefix> BucketPrefix::parse(std::string_view text) {
  return parse(std::string(text));
}

Validated<BucketPrefix> BucketPrefix::parse(std::string&& text) {
  if (text.empty()) return BucketPrefix(std::move(text));
  // The first-byte rule of keys holds for prefixes too, and with its slash a prefix can reach 161
  // bytes.
  if (auto error = bucket_key_error(without_one_final_slash(text))) {
    return std::unexpected(*error);
  }
  return BucketPrefix(std::move(text));
}

// --- Engine and capture profiles

Validated<SqliteEngineProfile> parse_engine_profile(std::string_view text) {
  // The match is exact: other case, surrounding spaces or an empty text are refused.
  if (text == "rollback-v1") return SqliteEngineProfile::RollbackV1;
  if (text == "wal-exclusive-v1") return SqliteEngineProfile::WalExclusiveV1;
  return std::unexpected(kEngineProfileError);
}

std::string_view engine_profile_text(SqliteEngineProfile profile) noexcept {
  // Any value other than RollbackV1 is treated as WalExclusiveV1, here and in the two functions
  // below that take this enum; a third profile needs its own branch in all of them.
  return profile == SqliteEngineProfile::RollbackV1 ? "rollback-v1" : "wal-exclusive-v1";
}

std::string_view variant_name(SqliteEngineProfile profile) noexcept {
  return profile == SqliteEngineProfile::RollbackV1 ? "RollbackV1" : "WalExclusiveV1";
}

std::string_view variant_name(CaptureProfile profile) noexcept {
  return profile == CaptureProfile::Rollback ? "Rollback" : "Wal";
}

CaptureProfile capture_profile_for(SqliteEngineProfile profile) noexcept {
  return profile == SqliteEngineProfile::RollbackV1 ? CaptureProfile::Rollback
                                                    : CaptureProfile::Wal;
}

}  // namespace tessoradb::runtime
