/*
 * Encodes SQL bindings as "SVB1" bytes and decodes "SVR2" bytes into rows. Encoding a set of
 * values takes two passes: the first adds up the exact size and refuses counts and names too long
 * for a u32, the second fills the output through `Writer`, which has no bounds checks, so both
 * passes must agree to the byte. Decoding moves a `Reader` over the input, which tests the bytes
 * left before it takes them and ends at the first refusal. Given a shared buffer, long values
 * refer to its memory instead of being copied.
 */
#include "app/integrator/client_values.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <limits>
#include <type_traits>

#include "app/integrator/client_errors.hpp"
#include "runtime/domain/utf8.hpp"
#include "runtime/platform/memory_advice.hpp"

// The codec's helpers have generic names: they stay in this file's own
// namespace, clear of the other files of a unity batch.
namespace tessoradb::app::integrator::client_values_codec {
namespace {

constexpr std::uint8_t kNullTag = 'N';
constexpr std::uint8_t kBooleanTag = 'O';
constexpr std::uint8_t kIntegerTag = 'I';
constexpr std::uint8_t kRealTag = 'F';
constexpr std::uint8_t kTextTag = 'T';
constexpr std::uint8_t kBlobTag = 'B';
constexpr std::uint8_t kPositionalKind = 'S';
constexpr std::uint8_t kNamedKind = 'M';
constexpr std::string_view kBindingsMagic = "SVB1";
constexpr std::string_view kRowsMagic = "SVR2";
// Binding counts and name lengths are written as u32, so 4294967295 is the largest that fits.
// Value lengths are written as u64 and are not held to this limit.
constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

// The bytes `encode_value` appends for `value`, so that a writer sizes its
// output once and then fills it.
std::size_t encoded_size(const SqlValue& value) noexcept {
  // A number takes its tag and 8 bytes; text or a blob takes its tag, an 8-byte length and its
  // content, so "abc" needs 9 + 3 = 12.
  switch (value.kind()) {
    case SqlValueKind::Null: return 1;
    case SqlValueKind::Boolean: return 2;
    case SqlValueKind::Integer:
    case SqlValueKind::Real: return 9;
    case SqlValueKind::Text: return 9 + value.as_text()->size();
    case SqlValueKind::Blob: return 9 + value.as_blob()->size();
  }
  // Reached only for a kind outside the enumeration, for which `Writer::value` writes nothing
  // either, so size and output still agree.
  return 0;
}

// The bytes `Writer::lent` writes for `value`.
std::size_t lent_size(const LentValue& value) noexcept {
  // Must change together with `Writer::lent`: the output block is sized from this sum, and a value
  // that writes more would run past it.
  switch (value.kind) {
    case SqlValueKind::Null: return 1;
    case SqlValueKind::Boolean: return 2;
    case SqlValueKind::Integer:
    case SqlValueKind::Real: return 9;
    case SqlValueKind::Text:
    case SqlValueKind::Blob: return 9 + value.bytes.size();
  }
  return 0;
}

// Fills output that was sized beforehand.
class Writer {
 public:
  // Takes no end pointer: the caller vouches that the memory holds everything it is going to
  // write.
  explicit Writer(std::uint8_t* at) noexcept : at_(at) {}

  void byte(std::uint8_t value) noexcept { *at_++ = value; }
  void bytes(const void* data, std::size_t size) noexcept {
    // An empty value may come with a null pointer, which `memcpy` must not be given even for size
    // 0.
    if (size == 0) return;
    std::memcpy(at_, data, size);
    at_ += size;
  }
  template <typename T>
  void big_endian(T value) noexcept {
    static_assert(std::is_unsigned_v<T>);
    // Numbers go out with the most significant byte first whatever the host's order: 258 as a u32
    // becomes 0, 0, 1, 2.
    if constexpr (std::endian::native == std::endian::little) value = std::byteswap(value);
    bytes(&value, sizeof value);
  }

  void value(const SqlValue& value) noexcept {
    switch (value.kind()) {
      case SqlValueKind::Null: byte(kNullTag); return;
      case SqlValueKind::Boolean:
        byte(kBooleanTag);
        byte(*value.as_boolean() ? 1 : 0);
        return;
      case SqlValueKind::Integer:
        byte(kIntegerTag);
        // The two's complement bits are sent as they are, so -1 becomes eight bytes of 0xFF.
        big_endian(std::bit_cast<std::uint64_t>(*value.as_integer()));
        return;
      case SqlValueKind::Real:
        // The bit pattern travels unchanged: NaN payloads and the sign of zero.
        byte(kRealTag);
        big_endian(std::bit_cast<std::uint64_t>(*value.as_real()));
        return;
      case SqlValueKind::Text: {
        const std::string_view text = *value.as_text();
        byte(kTextTag);
        // The length counts bytes, not characters, and matches what `encoded_size` added for this
        // value.
        big_endian(std::uint64_t{text.size()});
        bytes(text.data(), text.size());
        return;
      }
      case SqlValueKind::Blob: {
        const std::span<const std::uint8_t> blob = *value.as_blob();
        byte(kBlobTag);
        big_endian(std::uint64_t{blob.size()});
        bytes(blob.data(), blob.size());
        return;
      }
    }
  }

  // The same bytes `value` writes for the lent value's copy.
  void lent(const LentValue& value) noexcept {
    // Tags and layout must stay equal to those in `value`, because comparing bindings held in
    // different forms compares their encoded bytes.
    switch (value.kind) {
      case SqlValueKind::Null: byte(kNullTag); return;
      case SqlValueKind::Boolean:
        byte(kBooleanTag);
        byte(value.boolean ? 1 : 0);
        return;
      case SqlValueKind::Integer:
        byte(kIntegerTag);
        big_endian(std::bit_cast<std::uint64_t>(value.integer));
        return;
      case SqlValueKind::Real:
        byte(kRealTag);
        big_endian(std::bit_cast<std::uint64_t>(value.real));
        return;
      case SqlValueKind::Text:
      case SqlValueKind::Blob:
        byte(value.kind == SqlValueKind::Text ? kTextTag : kBlobTag);
        big_endian(std::uint64_t{value.bytes.size()});
        bytes(value.bytes.data(), value.bytes.size());
        return;
    }
  }

 private:
  std::uint8_t* at_;
};

// Why a read of "SVR2" bytes stopped.
enum class Refusal : std::uint8_t { Truncated, ColumnNotUtf8, TextNotUtf8, Boolean, UnknownType };

Error refusal_error(Refusal refusal) {
  switch (refusal) {
    // Truncation leaves the switch for the return at the end, which also covers a value outside
    // the enumeration.
    case Refusal::Truncated: break;
    case Refusal::ColumnNotUtf8: return not_utf8("encoded SQLite column name");
    case Refusal::TextNotUtf8: return not_utf8("encoded SQLite text");
    case Refusal::Boolean: return boolean_invalid();
    case Refusal::UnknownType: return unknown_value_type();
  }
  return rows_truncated();
}

// The cursor over "SVR2" bytes. Each read checks the bytes left first and
// reports the first refusal; the decoder stops at it.
class Reader {
 public:
  // Without a shared buffer every value is copied. The reader only views `bytes`, which must
  // outlive it.
  explicit Reader(std::span<const std::uint8_t> bytes, RowsBuffer* shared = nullptr) noexcept
      : data_(bytes.data()), size_(bytes.size()), shared_(shared) {}

  std::size_t remaining() const noexcept { return size_ - at_; }
  bool at_end() const noexcept { return at_ == size_; }
  // Unchecked, so the caller must know that `count` bytes are left; going past the end would make
  // `remaining` wrap to a huge number.
  void skip(std::size_t count) noexcept { at_ += count; }

  bool u32(std::uint32_t& value) noexcept {
    // On failure neither the cursor nor `value` has changed.
    if (remaining() < 4) return false;
    value = load<std::uint32_t>();
    return true;
  }

  // `count` bytes as text, refused with `not_utf8` when they are not UTF-8.
  bool text(std::uint64_t count, std::string& out, Refusal not_utf8, Refusal& refusal) {
    std::span<const std::uint8_t> bytes;
    if (!utf8(count, not_utf8, refusal, bytes)) return false;
    out.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return true;
  }

  bool value(SqlValue& out, Refusal& refusal) {
    // Set up front, so that every short read below can simply return false; the other refusals
    // overwrite it.
    refusal = Refusal::Truncated;
    if (remaining() < 1) return false;
    // The tag is consumed before its payload is checked, so after a refusal the cursor may stand
    // inside a value and reading cannot be resumed.
    const std::uint8_t tag = data_[at_++];
    switch (tag) {
      case kNullTag: out = SqlValue::null(); return true;
      case kBooleanTag: {
        if (remaining() < 1) return false;
        const std::uint8_t flag = data_[at_++];
        // Only 0 and 1 are booleans; a 2 is refused rather than read as true.
        if (flag > 1) {
          refusal = Refusal::Boolean;
          return false;
        }
        out = SqlValue::boolean(flag == 1);
        return true;
      }
      case kIntegerTag:
        if (remaining() < 8) return false;
        out = SqlValue::integer(std::bit_cast<std::int64_t>(load<std::uint64_t>()));
        return true;
      case kRealTag:
        if (remaining() < 8) return false;
        out = SqlValue::real(std::bit_cast<double>(load<std::uint64_t>()));
        return true;
      case kTextTag: {
        if (remaining() < 8) return false;
        const std::uint64_t length = load<std::uint64_t>();
        std::span<const std::uint8_t> bytes;
        // Checks the length and the encoding and moves the cursor past the text, so `bytes` is
        // ready to use when this succeeds.
        if (!utf8(length, Refusal::TextNotUtf8, refusal, bytes)) return false;
        // A long text is given the keeper and a view of the input, which saves the copy; a shorter
        // one gets a string of its own and does not depend on the buffer.
        out = sharing(length)
                  ? SqlValue::shared_text(keeper(), bytes)
                  : SqlValue::text(std::string(reinterpret_cast<const char*>(bytes.data()),
                                               bytes.size()));
        return true;
      }
      case kBlobTag: {
        if (remaining() < 8) return false;
        const std::uint64_t length = load<std::uint64_t>();
        // Compared with the bytes left instead of adding to `at_`, since a length near the u64
        // maximum would wrap the sum and pass.
        if (length > remaining()) return false;
        const std::span<const std::uint8_t> bytes(data_ + at_, length);
        out = sharing(length) ? SqlValue::shared_blob(keeper(), bytes)
                              : SqlValue::blob(Bytes(bytes.begin(), bytes.end()));
        at_ += length;
        return true;
      }
      default: refusal = Refusal::UnknownType; return false;
    }
  }

 private:
  template <typename T>
  T load() noexcept {
    // Puts the number together from its most significant byte, so 0, 0, 1, 2 gives 258 on any
    // host. The caller must already have checked that `sizeof(T)` bytes are left.
    T value = 0;
    for (std::size_t k = 0; k < sizeof(T); ++k)
      value = static_cast<T>((value << 8) | data_[at_ + k]);
    at_ += sizeof(T);
    return value;
  }

  // The next `count` bytes into `out`, passed over, when they are there
  // and UTF-8; otherwise false, with the refusal set.
  bool utf8(std::uint64_t count, Refusal not_utf8, Refusal& refusal,
            std::span<const std::uint8_t>& out) {
    // The length is tested before the span is formed, and the cursor moves only once the bytes
    // have also passed the UTF-8 check.
    if (count > remaining()) {
      refusal = Refusal::Truncated;
      return false;
    }
    const std::span<const std::uint8_t> bytes(data_ + at_, count);
    if (!runtime::is_valid_utf8(bytes)) {
      refusal = not_utf8;
      return false;
    }
    at_ += count;
    out = bytes;
    return true;
  }

  bool sharing(std::uint64_t length) const noexcept {
    // Both conditions are needed: `keeper` dereferences `shared_` and is called only after this
    // returned true.
    return shared_ != nullptr && length >= kSharedValueBytes;
  }
  // Asked once per result: every value shares the one keeper.
  const std::shared_ptr<const void>& keeper() {
    // Fetched at the first value that shares, so a result made only of short values never asks the
    // buffer for a keeper.
    if (!keeper_) keeper_ = shared_->keeper();
    return keeper_;
  }

  const std::uint8_t* data_;
  std::size_t size_;
  RowsBuffer* shared_;
  std::shared_ptr<const void> keeper_;
  std::size_t at_ = 0;
};

}  // namespace
}  // namespace tessoradb::app::integrator::client_values_codec

namespace tessoradb::app::integrator {

SqlValue LentValue::to_value() const {
  switch (kind) {
    case SqlValueKind::Null: return SqlValue::null();
    case SqlValueKind::Boolean: return SqlValue::boolean(boolean);
    case SqlValueKind::Integer: return SqlValue::integer(integer);
    case SqlValueKind::Real: return SqlValue::real(real);
    case SqlValueKind::Text:
      // The bytes are copied, so the new value no longer depends on the lent memory.
      return SqlValue::text(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    case SqlValueKind::Blob: return SqlValue::blob(Bytes(bytes.begin(), bytes.end()));
  }
  return SqlValue::null();
}

EncodedBindings::EncodedBindings(const EncodedBindings& other) {
  const std::span<const std::uint8_t> from = other.bytes();
  // Even zero bindings encode to 9 bytes, so an empty source holds no encoding at all, and no
  // block is allocated for it.
  if (!from.empty()) std::memcpy(room(from.size(), other.count_), from.data(), from.size());
}

EncodedBindings& EncodedBindings::operator=(const EncodedBindings& other) {
  // The copy is completed before it is moved in, so a failed allocation leaves this object as it
  // was.
  if (this != &other) *this = EncodedBindings(other);
  return *this;
}

std::uint8_t* EncodedBindings::room(std::size_t size, std::size_t count) {
  // The block only grows: after sizes 100, 40 and 80 it is still the first block of 100. Earlier
  // contents are not carried over into a new block, so the caller must write all `size` bytes
  // again.
  if (size > capacity_) {
    // Without value-initialisation: the caller writes every byte. A large
    // value's block is offered huge pages before its first write: faulted
    // in 4 KiB at a time, a 128 MiB blob's copy cost more than the copy.
    data_.reset(new std::uint8_t[size]);
    // Recorded only after the allocation succeeded; if that throws, the old block and its capacity
    // still match.
    capacity_ = size;
    runtime::platform::advise_huge_pages_if_large(data_.get(), size);
  }
  size_ = size;
  count_ = count;
  return data_.get();
}

bool operator==(const EncodedBindings& a, const EncodedBindings& b) noexcept {
  const std::span<const std::uint8_t> left = a.bytes();
  const std::span<const std::uint8_t> right = b.bytes();
  // The count is part of the encoded bytes and needs no test of its own. The empty test keeps null
  // pointers away from `memcmp`.
  return left.size() == right.size() &&
         (left.empty() || std::memcmp(left.data(), right.data(), left.size()) == 0);
}

std::size_t Bindings::size() const noexcept {
  if (const EncodedBindings* encoded = as_encoded()) return encoded->count();
  if (const runtime::SqliteBindings* lent = as_lent()) return lent->size();
  if (const Named* named = as_named()) return named->size();
  // Positional is the form left once the other three are ruled out, so the pointer is not tested.
  return as_positional()->size();
}

bool operator==(const Bindings& a, const Bindings& b) {
  const auto plain = [](const Bindings& bindings) {
    return bindings.as_encoded() == nullptr && bindings.as_lent() == nullptr;
  };
  // Two plain forms are compared directly, without encoding. If either side is encoded or lent,
  // both are brought to bytes, so the same values in different forms can compare equal; a side
  // that cannot be encoded makes the result false.
  if (plain(a) && plain(b)) return a.items_ == b.items_;
  Bytes left;
  Bytes right;
  return a.encode_into(left).has_value() && b.encode_into(right).has_value() && left == right;
}

Result<void> Bindings::encode_lent(std::span<const LentValue> values) {
  using client_values_codec::kBindingsMagic;
  using client_values_codec::kMaxCount;
  using client_values_codec::kPositionalKind;
  using client_values_codec::lent_size;
  using client_values_codec::Writer;
  // Refused before `items_` is touched, so the earlier bindings survive the failure.
  if (values.size() > kMaxCount) return std::unexpected(too_many_bindings());
  // The header is the 4-byte magic, the kind byte and the 4-byte count, 9 bytes in all; a single
  // integer brings the total to 18.
  std::size_t total = kBindingsMagic.size() + 1 + 4;
  for (const LentValue& value : values) total += lent_size(value);
  // An encoding already held is overwritten in place, so its block can serve again; any other form
  // is destroyed here. The lent values must therefore not point into this object's own items, as
  // they are read only after this step.
  EncodedBindings* encoded = std::get_if<EncodedBindings>(&items_);
  if (encoded == nullptr) encoded = &items_.emplace<EncodedBindings>();
  Writer writer(encoded->room(total, values.size()));
  writer.bytes(kBindingsMagic.data(), kBindingsMagic.size());
  writer.byte(kPositionalKind);
  writer.big_endian(static_cast<std::uint32_t>(values.size()));
  for (const LentValue& value : values) writer.lent(value);
  return {};
}

Result<void> Bindings::encode_lent_named(std::span<const LentNamed> entries) {
  using client_values_codec::kBindingsMagic;
  using client_values_codec::kMaxCount;
  using client_values_codec::kNamedKind;
  using client_values_codec::lent_size;
  using client_values_codec::Writer;
  if (entries.size() > kMaxCount) return std::unexpected(too_many_bindings());
  std::size_t total = kBindingsMagic.size() + 1 + 4;
  for (const auto& [name, value] : entries) {
    // Tested in the size pass, so a name that is too long is refused before the bindings held so
    // far are replaced.
    if (name.size() > kMaxCount) return std::unexpected(binding_key_too_long());
    total += 4 + name.size() + lent_size(value);
  }
  EncodedBindings* encoded = std::get_if<EncodedBindings>(&items_);
  if (encoded == nullptr) encoded = &items_.emplace<EncodedBindings>();
  Writer writer(encoded->room(total, entries.size()));
  writer.bytes(kBindingsMagic.data(), kBindingsMagic.size());
  writer.byte(kNamedKind);
  writer.big_endian(static_cast<std::uint32_t>(entries.size()));
  // Looks for neighbours that are not strictly ascending, which finds wrong order and repeated
  // names alike: "a", "b", "b" fails at its second pair. A build with `NDEBUG` drops the test, so
  // the order remains the caller's duty.
  assert(std::adjacent_find(entries.begin(), entries.end(),
                            [](const LentNamed& a, const LentNamed& b) {
                              return !(a.first < b.first);
                            }) == entries.end() &&
         "named values come in ascending order of their names, each name once");
  for (const auto& [name, value] : entries) {
    writer.big_endian(static_cast<std::uint32_t>(name.size()));
    writer.bytes(name.data(), name.size());
    writer.lent(value);
  }
  return {};
}

Bindings::Positional& Bindings::reset_positional() noexcept {
  // Values already held positionally are cleared in place, which keeps the container for
  // refilling; any other form is replaced by an empty list.
  if (Positional* values = std::get_if<Positional>(&items_)) {
    values->clear();
    return *values;
  }
  return items_.emplace<Positional>();
}

void encode_value(const SqlValue& value, Bytes& out) {
  using client_values_codec::encoded_size;
  using client_values_codec::Writer;
  // Kept as an offset, not a pointer, because `resize` may move the bytes. What `out` held before
  // stays in front of the new value.
  const std::size_t start = out.size();
  out.resize(start + encoded_size(value));
  Writer(out.data() + start).value(value);
}

Result<Bytes> Bindings::encode() const {
  Bytes out;
  if (auto encoded = encode_into(out); !encoded) return std::unexpected(std::move(encoded.error()));
  return out;
}

Result<void> Bindings::encode_into(Bytes& out) const {
  using client_values_codec::encoded_size;
  using client_values_codec::kBindingsMagic;
  using client_values_codec::kMaxCount;
  using client_values_codec::kNamedKind;
  using client_values_codec::kPositionalKind;
  using client_values_codec::Writer;
  if (const EncodedBindings* encoded = as_encoded()) {
    // Already in the final form, so the bytes are copied as they stand and replace whatever `out`
    // held.
    out.assign(encoded->bytes().begin(), encoded->bytes().end());
    return {};
  }
  if (const runtime::SqliteBindings* lent = as_lent()) {
    // The same "SVB1" bytes: the runtime writes the encoding its reader
    // takes; `lend` refused what it would refuse.
    if (!runtime::encode_bindings_into(*lent, out)) return std::unexpected(too_many_bindings());
    return {};
  }
  // Only the positional and named forms get this far, which is why `as_named` is dereferenced
  // below without a test.
  const std::size_t count = size();
  if (count > kMaxCount) return std::unexpected(too_many_bindings());
  std::size_t total = kBindingsMagic.size() + 1 + 4;
  if (const Positional* values = as_positional()) {
    for (const SqlValue& value : *values) total += encoded_size(value);
  } else {
    for (const auto& [name, value] : *as_named()) {
      if (name.size() > kMaxCount) return std::unexpected(binding_key_too_long());
      // Each entry is a 4-byte name length, the name and the value: "id" bound to an integer adds
      // 4 + 2 + 9 = 15, for a total of 24.
      total += 4 + name.size() + encoded_size(value);
    }
  }
  // Resized only after the last refusal on this path, so a failed size pass leaves `out`
  // unchanged. The total is exact, and the writer replaces every one of these zeros.
  out.assign(total, 0);
  Writer writer(out.data());
  writer.bytes(kBindingsMagic.data(), kBindingsMagic.size());
  if (const Positional* values = as_positional()) {
    writer.byte(kPositionalKind);
    writer.big_endian(static_cast<std::uint32_t>(count));
    for (const SqlValue& value : *values) writer.value(value);
    return {};
  }
  writer.byte(kNamedKind);
  writer.big_endian(static_cast<std::uint32_t>(count));
  for (const auto& [name, value] : *as_named()) {
    writer.big_endian(static_cast<std::uint32_t>(name.size()));
    writer.bytes(name.data(), name.size());
    writer.value(value);
  }
  return {};
}

// Reads the magic, the column count and names, the row count, and then for each row a value count
// and its values. With `shared` given, `bytes` must be memory that its keeper keeps alive, because
// long values go on pointing into it.
Result<SqliteRows> decode_rows(std::span<const std::uint8_t> bytes, RowsBuffer* shared) {
  using client_values_codec::kRowsMagic;
  using client_values_codec::Reader;
  using client_values_codec::Refusal;
  using client_values_codec::refusal_error;
  // Most statements return nothing: those 12 bytes are known whole.
  static constexpr std::uint8_t kNoRows[] = {'S', 'V', 'R', '2', 0, 0, 0, 0, 0, 0, 0, 0};
  if (bytes.size() == sizeof kNoRows && std::memcmp(bytes.data(), kNoRows, sizeof kNoRows) == 0) {
    return SqliteRows();
  }
  if (bytes.size() < kRowsMagic.size()) return std::unexpected(rows_truncated());
  if (std::memcmp(bytes.data(), kRowsMagic.data(), kRowsMagic.size()) != 0) {
    return std::unexpected(rows_invalid_magic());
  }
  Reader reader(bytes, shared);
  reader.skip(kRowsMagic.size());
  Refusal refusal = Refusal::Truncated;
  // Captured by reference, so the error matches whatever `refusal` holds when a step fails; it is
  // set back to truncation before the reads that report no reason of their own.
  const auto refuse = [&refusal] { return std::unexpected(refusal_error(refusal)); };

  // Each column takes at least its 4-byte name length, each row its 4-byte
  // value count, each value its tag byte: a count that the bytes left cannot
  // hold is refused before anything is reserved for it.
  std::uint32_t column_count = 0;
  // With 10 bytes left at most 10 / 4 = 2 columns fit, so a count of 3 is refused. Dividing the
  // bytes left avoids a product that could overflow.
  if (!reader.u32(column_count) || column_count > reader.remaining() / 4) return refuse();
  SqliteRows result;
  result.columns.resize(column_count);
  for (std::string& column : result.columns) {
    std::uint32_t length = 0;
    refusal = Refusal::Truncated;
    if (!reader.u32(length) || !reader.text(length, column, Refusal::ColumnNotUtf8, refusal)) {
      return refuse();
    }
  }

  refusal = Refusal::Truncated;
  std::uint32_t row_count = 0;
  if (!reader.u32(row_count) || row_count > reader.remaining() / 4) return refuse();
  result.rows.resize(row_count);
  for (SqlRow& row : result.rows) {
    std::uint32_t value_count = 0;
    refusal = Refusal::Truncated;
    // No division here, since a null is a lone tag byte: 5 bytes left may hold 5 values. Each row
    // brings its own count, which sets the row's width independently of the column count.
    if (!reader.u32(value_count) || value_count > reader.remaining()) return refuse();
    row.resize(value_count);
    for (SqlValue& value : row) {
      if (!reader.value(value, refusal)) return refuse();
    }
  }

  // The input must end with the last value; anything after it refuses the whole result, even
  // though every row was read.
  if (!reader.at_end()) return std::unexpected(rows_trailing_bytes());
  return result;
}

Result<Bytes> path_bytes(const std::filesystem::path& path, std::string_view label) {
  // Binding to `std::string` requires a platform whose native paths are narrow strings, as on
  // POSIX; the bytes are checked and copied without conversion.
  const std::string& native = path.native();
  if (!runtime::is_valid_utf8(std::string_view(native))) {
    return std::unexpected(path_not_utf8(label));
  }
  return Bytes(native.begin(), native.end());
}

}  // namespace tessoradb::app::integrator
