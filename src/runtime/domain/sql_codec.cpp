// The two byte encodings of SQL values, "SVB1" for bindings and "SVR2" for
// result rows, and the cursor their decoders share (declared in sql.hpp).
#include "runtime/domain/sql.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstring>
#include <iterator>
#include <limits>
#include <utility>

#include "runtime/domain/checked_arithmetic.hpp"
#include "runtime/domain/utf8.hpp"
#include "runtime/domain/value_limits.hpp"

namespace tessoradb::runtime {

namespace {

// The magic tells the two encodings apart: each decoder compares it before it reads a count, so
// rows handed in as bindings are refused at once.
constexpr std::array<std::uint8_t, 4> kBindingsMagic = {'S', 'V', 'B', '1'};
constexpr std::array<std::uint8_t, 4> kRowsMagic = {'S', 'V', 'R', '2'};
// BindingReader starts at this offset, so it must stay equal to the length of both magics.
constexpr std::size_t kMagicSize = 4;

// One kind byte follows the bindings magic and decides the shape of the entries: bare values for
// positional bindings, a length-prefixed name before each value for named ones.
constexpr std::uint8_t kPositionalKind = 'S';
constexpr std::uint8_t kNamedKind = 'M';

// A tag opens each value and fixes what follows it: nothing for null, one byte for a boolean,
// eight for an integer or a real, and a u64 length with that many bytes for text and blobs.
// encode_value, RoomWriter::value, encoded_value_size and BindingReader::value must agree on this
// layout.
constexpr std::uint8_t kNullTag = 'N';
constexpr std::uint8_t kBooleanTag = 'O';
constexpr std::uint8_t kIntegerTag = 'I';
constexpr std::uint8_t kRealTag = 'F';
constexpr std::uint8_t kTextTag = 'T';
constexpr std::uint8_t kBlobTag = 'B';

// The least bytes one item can occupy, which bounds what a declared count
// may claim before anything is reserved for it.
constexpr std::size_t kMinValueBytes = 1;       // a tag
constexpr std::size_t kMinNamedEntryBytes = 5;  // a u32 name length and a tag
constexpr std::size_t kMinColumnBytes = 4;      // a u32 name length
constexpr std::size_t kMinRowBytes = 4;         // a u32 cell count

constexpr std::string_view kTooManyBindings = "too many SQLite bindings";
constexpr std::string_view kBindingKeyTooLong = "named SQLite binding key is too long";
constexpr std::string_view kTooManyColumns = "too many SQLite columns";
constexpr std::string_view kTooManyRows = "too many SQLite rows";
constexpr std::string_view kColumnNameTooLong = "SQLite column name is too long";
// The shared reader gives this message whenever its input runs out, so rows cut off in the middle
// of a field are refused with it too.
constexpr std::string_view kBindingsTruncated = "encoded SQLite bindings are truncated";
constexpr std::string_view kBindingsTooLarge = "encoded SQLite bindings are too large";
constexpr std::string_view kBindingsInvalidMagic = "encoded SQLite bindings have invalid magic";
constexpr std::string_view kBindingsInvalidKind = "encoded SQLite bindings have invalid kind";
constexpr std::string_view kBindingKeyNotUtf8 = "encoded SQLite binding key is not UTF-8";
constexpr std::string_view kBindingKeyDuplicated = "encoded SQLite binding key is duplicated";
constexpr std::string_view kBindingsTrailing = "encoded SQLite bindings have trailing bytes";
constexpr std::string_view kBooleanInvalid = "encoded SQLite boolean is invalid";
constexpr std::string_view kTextNotUtf8 = "encoded SQLite text is not UTF-8";
constexpr std::string_view kUnknownType = "encoded SQLite binding has an unknown type";
constexpr std::string_view kRowsInvalidMagic = "encoded SQLite rows have invalid magic";
constexpr std::string_view kRowsTruncated = "encoded SQLite rows are truncated";
constexpr std::string_view kColumnNameNotUtf8 = "encoded SQLite column name is not UTF-8";
constexpr std::string_view kRowsTrailing = "encoded SQLite rows have trailing bytes";

// Malformed or oversized SQL values are the caller's misuse wherever they
// come from, so every refusal here is a contract violation.
std::unexpected<TessoraDbRuntimeError> refuse(std::string_view message) {
  return std::unexpected(TessoraDbRuntimeError(ErrorKind::ContractViolation, std::string(message)));
}

// SQLite's own refusal, given before the value is copied out of the input.
std::unexpected<TessoraDbRuntimeError> refuse_oversized_value() {
  return std::unexpected(TessoraDbRuntimeError(
      ErrorKind::Sqlite, std::string(kOversizedValueMessage),
      ErrorDetail{ErrorDetail::Sqlite{kSqliteTooBigCode, kSqliteTooBigCode}}));
}

// Lengths and counts travel as u32; anything wider is refused by the caller
// with its own message.
std::optional<std::uint32_t> as_u32(std::size_t value) noexcept {
  // 4294967295 still fits; one more gives nullopt.
  if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// Big-endian, appended in one piece: every value of every statement's
// bindings and rows passes here, and byte by byte cost a capacity check each.
template <class Unsigned>
void put_big_endian(std::vector<std::uint8_t>& out, Unsigned value) {
  // On a little-endian machine the u32 value 5 lies in memory as 05 00 00 00; after the swap it
  // lies as 00 00 00 05, which the copy below appends.
  if constexpr (std::endian::native == std::endian::little) value = std::byteswap(value);
  // Kept as an offset, not a pointer, because the resize may move the storage.
  const std::size_t at = out.size();
  out.resize(at + sizeof value);
  std::memcpy(out.data() + at, &value, sizeof value);
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  put_big_endian(out, value);
}

void put_u64(std::vector<std::uint8_t>& out, std::uint64_t value) {
  put_big_endian(out, value);
}

void put_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  // The bytes must not view out itself: a range insert does not allow iterators into its own
  // vector.
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Grown, then copied into, as the integers are: a range insert into a
// vector with reserved room makes GCC 12 warn of an overflow that cannot
// happen (its inliner loses the capacity), and the build stays warning-free.
template <std::size_t N>
void put_magic(std::vector<std::uint8_t>& out, const std::array<std::uint8_t, N>& magic) {
  const std::size_t at = out.size();
  out.resize(at + N);
  std::memcpy(out.data() + at, magic.data(), N);
}

std::span<const std::uint8_t> bytes_of(std::string_view text) noexcept {
  // Only a view: it is good for as long as the text it was made from.
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string_view text_of(std::span<const std::uint8_t> bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

template <std::size_t N>
bool starts_with(std::span<const std::uint8_t> bytes, const std::array<std::uint8_t, N>& magic) {
  // The size test has to come first, as std::equal reads N bytes from the input without a check of
  // its own.
  return bytes.size() >= N && std::equal(magic.begin(), magic.end(), bytes.begin());
}

// A u32 length followed by the name's bytes, which must be UTF-8.
Result<std::string> read_name(BindingReader& reader, std::string_view not_utf8) {
  // Refusals of the reader are passed on unchanged; not_utf8 is used for the encoding check alone,
  // so that a binding key and a column name get different messages.
  auto length = reader.u32();
  if (!length) return std::unexpected(std::move(length.error()));
  auto bytes = reader.bytes(*length);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!is_valid_utf8(*bytes)) return refuse(not_utf8);
  // Names are copied even when the values around them are lent.
  return std::string(text_of(*bytes));
}

}  // namespace

// --- BindingReader

BindingReader::BindingReader(std::span<const std::uint8_t> input) noexcept
    : input_(input), position_(std::min(kMagicSize, input.size())) {}

// Hands out a view of the next count bytes and moves the cursor past them. Nothing is copied, so
// the view lasts only as long as the input does, and a refusal leaves the position where it was.
Result<std::span<const std::uint8_t>> BindingReader::bytes(std::uint64_t count) {
  assert(position_ <= input_.size());
  // A forged length near 2^64 must fail here rather than wrap around and
  // pass the bounds check below.
  const std::optional<std::uint64_t> end = checked_add<std::uint64_t>(position_, count);
  // The second test matters where size_t is narrower than 64 bits: it keeps the casts below from
  // cutting the length short.
  if (!end || *end > std::numeric_limits<std::size_t>::max()) return refuse(kBindingsTooLarge);
  // At position 10 of a 12-byte input, a count of 2 ends at 12 and passes, while a count of 3 ends
  // at 13 and is refused.
  if (*end > input_.size()) return refuse(kBindingsTruncated);
  const std::span<const std::uint8_t> taken =
      input_.subspan(position_, static_cast<std::size_t>(count));
  position_ = static_cast<std::size_t>(*end);
  return taken;
}

// The fixed-width reads can only run out of input (their widths cannot
// overflow a position), so they check that alone: every binding of every
// statement passes here.
Result<std::uint8_t> BindingReader::byte() {
  assert(position_ <= input_.size());
  // Since the position never passes the end, this subtraction cannot wrap below zero.
  if (input_.size() - position_ < 1) return refuse(kBindingsTruncated);
  return input_[position_++];
}

Result<std::uint32_t> BindingReader::u32() {
  assert(position_ <= input_.size());
  if (input_.size() - position_ < 4) return refuse(kBindingsTruncated);
  std::uint32_t value = 0;
  // Copied rather than read through a cast pointer, because a field may start at any offset and
  // need not be aligned.
  std::memcpy(&value, input_.data() + position_, sizeof value);
  if constexpr (std::endian::native == std::endian::little) value = std::byteswap(value);
  position_ += 4;
  return value;
}

Result<std::uint64_t> BindingReader::u64() {
  assert(position_ <= input_.size());
  if (input_.size() - position_ < 8) return refuse(kBindingsTruncated);
  std::uint64_t value = 0;
  std::memcpy(&value, input_.data() + position_, sizeof value);
  if constexpr (std::endian::native == std::endian::little) value = std::byteswap(value);
  position_ += 8;
  return value;
}

// The length goes to bytes in its full 64 bits, so its range is tested before anything narrows it.
// If bytes refuses, the eight bytes of the length stay consumed.
Result<std::span<const std::uint8_t>> BindingReader::sized() {
  auto length = u64();
  if (!length) return std::unexpected(std::move(length.error()));
  return bytes(*length);
}

// Reads one tag and the payload it calls for. With lend set, text and blobs are built from spans
// into the input, with no copy made here; otherwise they are copied into a string or vector first.
// A failure can leave the cursor inside a value, so the decoders stop at the first error.
Result<SqliteValue> BindingReader::value(bool lend) {
  auto tag = byte();
  if (!tag) return std::unexpected(std::move(tag.error()));
  switch (*tag) {
    case kNullTag: return SqliteValue::null();
    case kBooleanTag: {
      auto flag = byte();
      if (!flag) return std::unexpected(std::move(flag.error()));
      // Only 0 and 1 are accepted, so true and false have one encoding each.
      if (*flag > 1) return refuse(kBooleanInvalid);
      return SqliteValue::boolean(*flag == 1);
    }
    case kIntegerTag: {
      auto bits = u64();
      if (!bits) return std::unexpected(std::move(bits.error()));
      // The bits are reinterpreted, not converted: eight bytes of FF decode to -1.
      return SqliteValue::integer(std::bit_cast<std::int64_t>(*bits));
    }
    case kRealTag: {
      auto bits = u64();
      if (!bits) return std::unexpected(std::move(bits.error()));
      return SqliteValue::real(std::bit_cast<double>(*bits));
    }
    case kTextTag: {
      auto text = sized();
      if (!text) return std::unexpected(std::move(text.error()));
      // Tested before the UTF-8 scan and the copy, so that an oversized text costs neither.
      if (exceeds_sqlite_value_limit(text->size())) return refuse_oversized_value();
      if (!is_valid_utf8(*text)) return refuse(kTextNotUtf8);
      if (lend) return SqliteValue::lent_text(text_of(*text));
      return SqliteValue::text(std::string(text_of(*text)));
    }
    case kBlobTag: {
      auto blob = sized();
      if (!blob) return std::unexpected(std::move(blob.error()));
      // Size is the one check a blob gets; its bytes may hold anything.
      if (exceeds_sqlite_value_limit(blob->size())) return refuse_oversized_value();
      if (lend) return SqliteValue::lent_blob(*blob);
      return SqliteValue::blob(std::vector<std::uint8_t>(blob->begin(), blob->end()));
    }
    default: return refuse(kUnknownType);
  }
}

// --- Encoding

void encode_value(std::vector<std::uint8_t>& out, const SqliteValue& value) {
  // The accessors are dereferenced without a test because the kind has already settled which of
  // them holds a value. As an example, the text "ab" takes 11 bytes: the tag, a u64 length of 2
  // and the two characters.
  switch (value.kind()) {
    case SqliteValueKind::Null: out.push_back(kNullTag); return;
    case SqliteValueKind::Boolean:
      out.push_back(kBooleanTag);
      out.push_back(*value.as_boolean() ? 1 : 0);
      return;
    case SqliteValueKind::Integer:
      out.push_back(kIntegerTag);
      put_u64(out, std::bit_cast<std::uint64_t>(*value.as_integer()));
      return;
    case SqliteValueKind::Real:
      // The bit pattern travels unchanged: NaN payloads and the sign of zero.
      out.push_back(kRealTag);
      put_u64(out, std::bit_cast<std::uint64_t>(*value.as_real()));
      return;
    case SqliteValueKind::Text: {
      const std::string_view text = *value.as_text();
      out.push_back(kTextTag);
      put_u64(out, text.size());
      put_bytes(out, bytes_of(text));
      return;
    }
    case SqliteValueKind::Blob: {
      const std::span<const std::uint8_t> blob = *value.as_blob();
      out.push_back(kBlobTag);
      put_u64(out, blob.size());
      put_bytes(out, blob);
      return;
    }
  }
  // Each known kind returns above, so this is reached only with a kind outside the enumeration,
  // and nothing has been appended then.
  assert(false && "SqliteValue holds an unknown variant");
}

// Writes the nine bytes in front of the entries: four of magic, one of kind and four of count. The
// entries are left to the caller, who has to append as many as the count says.
void encode_bindings_head(const SqliteBindings& bindings, std::vector<std::uint8_t>& out) {
  put_magic(out, kBindingsMagic);
  out.push_back(bindings.is_positional() ? kPositionalKind : kNamedKind);
  // The cast does not check the range, so the number of bindings must already be known to fit a
  // u32.
  put_u32(out, static_cast<std::uint32_t>(bindings.size()));
}

// For text and blobs this stops after the length, so that the caller can supply the bytes from
// elsewhere; exactly that many must follow. A value of another kind is written whole and needs
// nothing after it.
void encode_value_head(std::vector<std::uint8_t>& out, const SqliteValue& value) {
  if (const auto text = value.as_text()) {
    out.push_back(kTextTag);
    put_u64(out, text->size());
  } else if (const auto blob = value.as_blob()) {
    out.push_back(kBlobTag);
    put_u64(out, blob->size());
  } else {
    encode_value(out, value);
  }
}

namespace {

// The bytes `encode_value` writes for `value`.
std::size_t encoded_value_size(const SqliteValue& value) noexcept {
  // The 9 is a tag and eight bytes, which are the number itself or the length of what follows. The
  // text "abc" therefore counts 9 + 3 = 12.
  switch (value.kind()) {
    case SqliteValueKind::Null: return 1;
    case SqliteValueKind::Boolean: return 2;
    case SqliteValueKind::Integer:
    case SqliteValueKind::Real: return 9;
    case SqliteValueKind::Text: return 9 + value.as_text()->size();
    case SqliteValueKind::Blob: return 9 + value.as_blob()->size();
  }
  return 0;
}

// The bytes `encode_bindings` writes for `bindings` (names counted as they
// are: a name too long fails the encoding before it matters).
std::size_t bindings_size(const SqliteBindings& bindings) noexcept {
  // Magic, kind byte and u32 count make 9, which is the whole size of empty bindings.
  std::size_t size = kMagicSize + 1 + 4;
  if (const SqliteBindings::Positional* values = bindings.as_positional()) {
    for (const SqliteValue& value : *values) size += encoded_value_size(value);
  } else if (const SqliteBindings::Named* entries = bindings.as_named()) {
    // A name adds its u32 length and its bytes: "id" bound to an integer takes 4 + 2 + 9 = 15, or
    // 24 with the header.
    for (const auto& [name, value] : *entries) size += 4 + name.size() + encoded_value_size(value);
  }
  return size;
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_bindings(const SqliteBindings& bindings) {
  std::vector<std::uint8_t> out;
  // On failure the partly written buffer is dropped with this call, and the caller gets only the
  // error.
  if (auto encoded = encode_bindings_into(bindings, out); !encoded) {
    return std::unexpected(std::move(encoded.error()));
  }
  return out;
}

Result<void> encode_bindings_into(const SqliteBindings& bindings, std::vector<std::uint8_t>& out) {
  // Clearing keeps the capacity, so a caller that passes the same vector again reuses its storage.
  // After a refusal the vector may hold the beginning of an encoding, as a key that is too long is
  // found only when its turn comes.
  out.clear();
  const std::optional<std::uint32_t> count = as_u32(bindings.size());
  if (!count) return refuse(kTooManyBindings);

  // Sized once: this runs for every statement, and a growing buffer would
  // reallocate several times for even one binding.
  const std::size_t size = bindings_size(bindings);
  out.reserve(size);
  put_magic(out, kBindingsMagic);
  if (const SqliteBindings::Positional* values = bindings.as_positional()) {
    out.push_back(kPositionalKind);
    put_u32(out, *count);
    for (const SqliteValue& value : *values) encode_value(out, value);
    // Ties the loop to bindings_size, so that a layout changed in one and not in the other shows
    // up in a debug build. One positional integer gives 9 + 9 = 18.
    assert(out.size() == size);
    return {};
  }
  const SqliteBindings::Named* entries = bindings.as_named();
  assert(entries != nullptr && "bindings are positional or named");
  if (entries == nullptr) return {};
  out.push_back(kNamedKind);
  put_u32(out, *count);
  for (const auto& [name, value] : *entries) {
    // The decoder refuses a name that is not UTF-8, while here it is only asserted: whoever builds
    // the bindings has to keep this rule.
    assert(is_valid_utf8(name) && "SQLite binding names are UTF-8");
    const std::optional<std::uint32_t> length = as_u32(name.size());
    if (!length) return refuse(kBindingKeyTooLong);
    put_u32(out, *length);
    put_bytes(out, bytes_of(name));
    encode_value(out, value);
  }
  assert(out.size() == size);
  return {};
}

namespace {

// Fills room sized beforehand, so that a value's bytes are written once,
// straight into their final storage.
class RoomWriter {
 public:
  // Holds two pointers into the caller's storage, which has to outlive the writer.
  explicit RoomWriter(std::span<std::uint8_t> room) noexcept : at_(room.data()), end_(room.data() + room.size()) {}

  void byte(std::uint8_t value) noexcept { put(&value, 1); }
  template <class Unsigned>
  void big_endian(Unsigned value) noexcept {
    if constexpr (std::endian::native == std::endian::little) value = std::byteswap(value);
    put(&value, sizeof value);
  }
  void bytes(std::span<const std::uint8_t> bytes) noexcept { put(bytes.data(), bytes.size()); }
  // Must produce the same bytes as encode_value, since one decoder reads both; a change to the
  // layout belongs in both.
  void value(const SqliteValue& value) noexcept {
    switch (value.kind()) {
      case SqliteValueKind::Null: byte(kNullTag); return;
      case SqliteValueKind::Boolean:
        byte(kBooleanTag);
        byte(*value.as_boolean() ? 1 : 0);
        return;
      case SqliteValueKind::Integer:
        byte(kIntegerTag);
        big_endian(std::bit_cast<std::uint64_t>(*value.as_integer()));
        return;
      case SqliteValueKind::Real:
        byte(kRealTag);
        big_endian(std::bit_cast<std::uint64_t>(*value.as_real()));
        return;
      case SqliteValueKind::Text: {
        const std::string_view text = *value.as_text();
        byte(kTextTag);
        // The explicit type fixes the width: big_endian writes as many bytes as its argument has,
        // and the length must take eight even where size_t is smaller.
        big_endian(std::uint64_t{text.size()});
        bytes(bytes_of(text));
        return;
      }
      case SqliteValueKind::Blob: {
        const std::span<const std::uint8_t> blob = *value.as_blob();
        byte(kBlobTag);
        big_endian(std::uint64_t{blob.size()});
        bytes(blob);
        return;
      }
    }
    assert(false && "SqliteValue holds an unknown variant");
  }
  bool at_end() const noexcept { return at_ == end_; }

 private:
  // The bound is only asserted, so a release build relies on the caller having sized the room with
  // encoded_bindings_size.
  void put(const void* data, std::size_t size) noexcept {
    assert(static_cast<std::size_t>(end_ - at_) >= size && "the room was sized for the encoding");
    // An empty text or blob may come with a null pointer, which memcpy does not accept even for
    // zero bytes.
    if (size != 0) std::memcpy(at_, data, size);
    at_ += size;
  }

  // The next byte to write; it meets end_ exactly when the room is full.
  std::uint8_t* at_;
  std::uint8_t* end_;
};

}  // namespace

// Makes the checks that write_bindings has no way to report, since that returns nothing. Call this
// first, provide room of exactly the size returned, then pass the same unchanged bindings to
// write_bindings.
Result<std::size_t> encoded_bindings_size(const SqliteBindings& bindings) {
  if (!as_u32(bindings.size())) return refuse(kTooManyBindings);
  if (const SqliteBindings::Named* entries = bindings.as_named()) {
    for (const auto& entry : *entries) {
      if (!as_u32(entry.first.size())) return refuse(kBindingKeyTooLong);
    }
  }
  return bindings_size(bindings);
}

void write_bindings(const SqliteBindings& bindings, std::span<std::uint8_t> room) noexcept {
  RoomWriter writer(room);
  writer.bytes(kBindingsMagic);
  if (const SqliteBindings::Positional* values = bindings.as_positional()) {
    writer.byte(kPositionalKind);
    // The casts to u32 here and below lose nothing once encoded_bindings_size has accepted these
    // bindings.
    writer.big_endian(static_cast<std::uint32_t>(values->size()));
    for (const SqliteValue& value : *values) writer.value(value);
  } else if (const SqliteBindings::Named* entries = bindings.as_named()) {
    writer.byte(kNamedKind);
    writer.big_endian(static_cast<std::uint32_t>(entries->size()));
    for (const auto& [name, value] : *entries) {
      writer.big_endian(static_cast<std::uint32_t>(name.size()));
      writer.bytes(bytes_of(name));
      writer.value(value);
    }
  }
  // Catches room that was too large as well as too small: bytes left over at the end would be
  // refused by the decoder as trailing.
  assert(writer.at_end() && "the room was sized for the encoding");
}

namespace {

// The bytes in front of the rows: the magic, the column names and the row count.
std::size_t rows_header_size(std::span<const std::string> columns) noexcept {
  // Magic, column count and row count make 12 bytes; one column named "id" adds 4 + 2, for 18.
  std::size_t size = kMagicSize + 4 + 4;
  for (const std::string& column : columns) size += 4 + column.size();
  return size;
}

Result<void> put_rows_header(std::vector<std::uint8_t>& out, std::span<const std::string> columns,
                             std::uint32_t column_count, std::uint32_t row_count) {
  // The row count comes last, behind the names, yet still in front of the rows. It must therefore
  // be known when the header is written, which is why RowsEncoder writes its header at the end.
  put_magic(out, kRowsMagic);
  put_u32(out, column_count);
  for (const std::string& column : columns) {
    assert(is_valid_utf8(column) && "SQLite column names are UTF-8");
    const std::optional<std::uint32_t> length = as_u32(column.size());
    if (!length) return refuse(kColumnNameTooLong);
    put_u32(out, *length);
    put_bytes(out, bytes_of(column));
  }
  put_u32(out, row_count);
  return {};
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_rows(const SqliteRows& rows) {
  // Both counts are settled before the buffer is reserved, so too many columns or rows are refused
  // without allocating it.
  const std::optional<std::uint32_t> column_count = as_u32(rows.columns.size());
  if (!column_count) return refuse(kTooManyColumns);
  const std::optional<std::uint32_t> row_count = as_u32(rows.rows.size());
  if (!row_count) return refuse(kTooManyRows);

  // Sized once, as the bindings are: every statement's rows are encoded.
  std::size_t size = rows_header_size(rows.columns);
  for (const SqliteRow& row : rows.rows) {
    // Each row carries its own u32 cell count, even when it has no cells.
    size += 4;
    for (const SqliteValue& value : row) size += encoded_value_size(value);
  }
  std::vector<std::uint8_t> out;
  out.reserve(size);
  if (auto header = put_rows_header(out, rows.columns, *column_count, *row_count); !header) {
    return std::unexpected(std::move(header.error()));
  }
  for (const SqliteRow& row : rows.rows) {
    const std::optional<std::uint32_t> cell_count = as_u32(row.size());
    if (!cell_count) return refuse(kTooManyColumns);
    put_u32(out, *cell_count);
    for (const SqliteValue& value : row) encode_value(out, value);
  }
  assert(out.size() == size);
  return out;
}

namespace {

// Room a large row leaves after itself, so that the small rows that often
// follow it do not move it at once; and the room the encoding starts with,
// which a row of a few small values fits.
constexpr std::size_t kLargeRow = 64 * 1024;
constexpr std::size_t kRowsSlack = 64 * 1024;
constexpr std::size_t kFirstRowRoom = 64;

}  // namespace

// Starts an encoding before the number of rows is known: it measures the header for these names
// and leaves that much room at the front, which finish fills in. It must run before the first
// add_row.
void RowsEncoder::begin(std::span<const std::string> columns) {
  header_ = rows_header_size(columns);
  out_.clear();
  out_.reserve(header_ + kFirstRowRoom);
  // These bytes are placeholders; the first row is appended right behind them.
  out_.resize(header_);
  rows_ = 0;
  too_wide_ = false;
  begun_ = true;
}

void RowsEncoder::add_row(std::span<const SqliteValue> row) {
  std::size_t size = 4;
  for (const SqliteValue& value : row) size += encoded_value_size(value);
  const std::size_t needed = out_.size() + size;
  // With a capacity of 100 and 130 bytes needed, a small row makes the buffer grow to at least
  // 200. A row of 100000 bytes behind a 12-byte header needs 100012 and reserves 65536 more, at
  // least 165548 in all.
  if (needed > out_.capacity()) {
    // Doubling, unless the row alone passes it: a large value is then
    // copied into place once, with room after it for a few small rows.
    out_.reserve(std::max(needed + (size >= kLargeRow ? kRowsSlack : 0), 2 * out_.capacity()));
    // Called after the storage has moved and before the row is written into it, with the new
    // address and the whole capacity.
    if (advice_ != nullptr) advice_(out_.data(), out_.capacity());
  }
  const std::optional<std::uint32_t> cells = as_u32(row.size());
  // This method returns nothing, so the refusal is remembered and given by finish; the count of 0
  // written below never reaches a caller.
  if (!cells) too_wide_ = true;
  put_u32(out_, cells.value_or(0));
  for (const SqliteValue& value : row) encode_value(out_, value);
  ++rows_;
}

// Takes the buffer out first, so the encoder is left empty and not begun even when one of the
// refusals below is returned. The names are passed again because they may differ from those given
// to begin.
Result<std::vector<std::uint8_t>> RowsEncoder::finish(std::span<const std::string> columns) {
  std::vector<std::uint8_t> out = std::exchange(out_, {});
  begun_ = false;
  const std::optional<std::uint32_t> column_count = as_u32(columns.size());
  if (!column_count || too_wide_) return refuse(kTooManyColumns);
  const std::optional<std::uint32_t> row_count = as_u32(rows_);
  if (!row_count) return refuse(kTooManyRows);

  // Encoded apart from the rows, because its size has to be compared with the room begin left.
  std::vector<std::uint8_t> header;
  header.reserve(rows_header_size(columns));
  if (auto written = put_rows_header(header, columns, *column_count, *row_count); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // Equal sizes are enough, whatever the names: "ab" changed to "cd" still takes 4 + 2 bytes, and
  // the overwrite brings in the new name.
  if (header.size() == header_) {
    std::memcpy(out.data(), header.data(), header.size());
  } else {
    // SQLite compiled the statement again while it stepped, and its names
    // changed: rare enough to move the rows.
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(header_));
    // The rows can be moved as they are, since nothing in their encoding refers to a position.
    out.insert(out.begin(), header.begin(), header.end());
  }
  return out;
}

// --- Decoding

Result<SqliteBindings> decode_bindings(std::span<const std::uint8_t> bytes) {
  SqliteBindings bindings;
  if (auto decoded = decode_bindings_into(bytes, bindings); !decoded) {
    return std::unexpected(std::move(decoded.error()));
  }
  return bindings;
}

namespace {

Result<void> decode_bindings_over(std::span<const std::uint8_t> bytes, SqliteBindings& out,
                                  bool lend) {
  // The reader clamps its start to a short input and would not report the missing magic, so the
  // length is tested here.
  if (bytes.size() < kMagicSize) return refuse(kBindingsTruncated);
  if (!starts_with(bytes, kBindingsMagic)) return refuse(kBindingsInvalidMagic);

  BindingReader reader(bytes);
  auto kind = reader.byte();
  if (!kind) return std::unexpected(std::move(kind.error()));
  auto count = reader.u32();
  if (!count) return std::unexpected(std::move(count.error()));

  if (*kind == kNamedKind) {
    // With 12 bytes left at most 12 / 5 = 2 entries can follow, so a count of 3 is refused before
    // the loop. Dividing the remainder, instead of multiplying the count, cannot overflow.
    if (*count > reader.remaining() / kMinNamedEntryBytes) return refuse(kBindingsTruncated);
    // Gathered in a local map, so that a refusal inside the loop leaves out as it was.
    SqliteBindings::Named entries;
    for (std::uint32_t i = 0; i < *count; ++i) {
      auto name = read_name(reader, kBindingKeyNotUtf8);
      if (!name) return std::unexpected(std::move(name.error()));
      auto value = reader.value(lend);
      if (!value) return std::unexpected(std::move(value.error()));
      // try_emplace leaves an existing entry alone and reports false, so a repeated name is
      // refused instead of one value silently winning.
      if (!entries.try_emplace(std::move(*name), std::move(*value)).second) {
        return refuse(kBindingKeyDuplicated);
      }
    }
    out = SqliteBindings::named(std::move(entries));
  } else if (*kind == kPositionalKind) {
    if (*count > reader.remaining() / kMinValueBytes) return refuse(kBindingsTruncated);
    // Values go straight into the list out provides, unlike the named entries, so a refusal
    // partway leaves out already changed.
    SqliteBindings::Positional& values = out.reset_positional();
    // The count was bounded by the remaining input above, so a forged one cannot reserve more
    // elements than there are bytes left.
    values.reserve(*count);
    for (std::uint32_t i = 0; i < *count; ++i) {
      auto value = reader.value(lend);
      if (!value) return std::unexpected(std::move(value.error()));
      values.push_back(std::move(*value));
    }
  } else {
    return refuse(kBindingsInvalidKind);
  }

  // By now out has been filled, so its content counts only when the result is a success.
  if (!reader.at_end()) return refuse(kBindingsTrailing);
  return {};
}

}  // namespace

Result<void> decode_bindings_into(std::span<const std::uint8_t> bytes, SqliteBindings& out) {
  return decode_bindings_over(bytes, out, false);
}

Result<void> decode_lent_bindings_into(std::span<const std::uint8_t> bytes, SqliteBindings& out) {
  // The values are built from spans into bytes, which therefore have to stay in place and
  // unchanged while the bindings are in use.
  return decode_bindings_over(bytes, out, true);
}

Result<SqliteRows> decode_rows(std::span<const std::uint8_t> bytes) {
  // Too short to hold a magic is the reader's refusal, not the rows' one.
  if (bytes.size() < kMagicSize) return refuse(kBindingsTruncated);
  if (!starts_with(bytes, kRowsMagic)) return refuse(kRowsInvalidMagic);

  BindingReader reader(bytes);
  SqliteRows result;

  auto column_count = reader.u32();
  if (!column_count) return std::unexpected(std::move(column_count.error()));
  // An empty name still takes its four length bytes, so 20 remaining bytes allow at most 5
  // columns.
  if (*column_count > reader.remaining() / kMinColumnBytes) return refuse(kRowsTruncated);
  result.columns.reserve(*column_count);
  for (std::uint32_t i = 0; i < *column_count; ++i) {
    auto name = read_name(reader, kColumnNameNotUtf8);
    if (!name) return std::unexpected(std::move(name.error()));
    result.columns.push_back(std::move(*name));
  }

  auto row_count = reader.u32();
  if (!row_count) return std::unexpected(std::move(row_count.error()));
  // Measured again, because the names have used up part of the input since the first check.
  if (*row_count > reader.remaining() / kMinRowBytes) return refuse(kRowsTruncated);
  result.rows.reserve(*row_count);
  for (std::uint32_t i = 0; i < *row_count; ++i) {
    auto cell_count = reader.u32();
    if (!cell_count) return std::unexpected(std::move(cell_count.error()));
    // The count is not compared with the number of columns, so code that walks a row should go by
    // the row's own size.
    if (*cell_count > reader.remaining() / kMinValueBytes) return refuse(kRowsTruncated);
    SqliteRow row;
    row.reserve(*cell_count);
    for (std::uint32_t j = 0; j < *cell_count; ++j) {
      auto value = reader.value();
      if (!value) return std::unexpected(std::move(value.error()));
      row.push_back(std::move(*value));
    }
    result.rows.push_back(std::move(row));
  }

  // The last row must end exactly where the input does.
  if (!reader.at_end()) return refuse(kRowsTrailing);
  return result;
}

}  // namespace tessoradb::runtime
