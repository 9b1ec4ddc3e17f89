// The client's SQL values, statement bindings and result rows, and the two
// encodings they cross the runtime interface in: "SVB1" bindings, written by
// the client, and "SVR2" rows, read strictly by the client.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/integrator/client_error.hpp"
#include "app/integrator/sql_value.hpp"
#include "runtime/domain/sql.hpp"

namespace tessoradb::app::integrator {

using SqlRow = std::vector<SqlValue>;

// A value the host lends for one call: a text's or a blob's bytes stay the
// host's, so that `Bindings::encode_lent` copies them once, straight into
// the encoding the runtime reads, rather than into a `SqlValue` first.
struct LentValue {
  SqlValueKind kind = SqlValueKind::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  double real = 0;
  std::span<const std::uint8_t> bytes;  // a text (UTF-8) or a blob

  // The value as a copy of its own.
  SqlValue to_value() const;
};

// "SVB1" bytes written once, in a block of their own that is not filled
// with zeros first (a large blob's bytes are then written once), with the
// number of values they hold. Copies copy the bytes.
class EncodedBindings {
 public:
  EncodedBindings() = default;
  EncodedBindings(const EncodedBindings& other);
  // A moved-from value is empty and holds no room.
  EncodedBindings(EncodedBindings&& other) noexcept
      : data_(std::move(other.data_)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)),
        count_(std::exchange(other.count_, 0)) {}
  EncodedBindings& operator=(const EncodedBindings& other);
  EncodedBindings& operator=(EncodedBindings&& other) noexcept {
    if (this != &other) {
      data_ = std::move(other.data_);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
      count_ = std::exchange(other.count_, 0);
    }
    return *this;
  }

  std::span<const std::uint8_t> bytes() const noexcept { return {data_.get(), size_}; }
  std::size_t count() const noexcept { return count_; }
  std::size_t capacity() const noexcept { return capacity_; }
  // Room for `size` bytes holding `count` values, the block kept when it is
  // large enough; the caller writes every byte.
  std::uint8_t* room(std::size_t size, std::size_t count);

  friend bool operator==(const EncodedBindings& a, const EncodedBindings& b) noexcept;

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t count_ = 0;
};

// The parameters of one statement: a positional list, or values by name
// (kept in ascending byte order of the names, each name once). The empty
// positional list means no bindings.
class Bindings {
 public:
  using Positional = std::vector<SqlValue>;
  using Named = std::map<std::string, SqlValue>;

  Bindings() = default;
  static Bindings positional(Positional values) { return Bindings(std::move(values)); }
  static Bindings named(Named values) { return Bindings(std::move(values)); }

  const Positional* as_positional() const noexcept { return std::get_if<Positional>(&items_); }
  const Named* as_named() const noexcept { return std::get_if<Named>(&items_); }
  // Bindings made by `encode_lent`: their bytes, handed to the runtime as
  // they are. Null for the other forms.
  const EncodedBindings* as_encoded() const noexcept {
    return std::get_if<EncodedBindings>(&items_);
  }
  // Bindings made by `lend`: values viewing the host's bytes, handed to the
  // runtime as they are (runtime/domain/handed_bindings.hpp). Null for the
  // other forms.
  const runtime::SqliteBindings* as_lent() const noexcept {
    return std::get_if<runtime::SqliteBindings>(&items_);
  }
  std::size_t size() const noexcept;
  // Makes these the empty positional list, keeping the list's storage when
  // they already were positional, and returns the list to be filled.
  Positional& reset_positional() noexcept;

  // The "SVB1" bytes the runtime decodes. Refuses only what a u32 cannot
  // count: more than 4,294,967,295 bindings or bytes of one name.
  Result<Bytes> encode() const;
  // The same bytes written over `out`, which keeps its capacity.
  Result<void> encode_into(Bytes& out) const;
  // Makes these the positional list of `values`, encoded at once: the bytes
  // `encode_into` would write for their copies. Refuses what it refuses;
  // the room of bindings encoded before is reused. Nothing lent is kept.
  Result<void> encode_lent(std::span<const LentValue> values);
  // The same for values by name, given in ascending byte order of the
  // names, each name once: the bytes `encode_into` would write for the
  // named list of their copies.
  using LentNamed = std::pair<std::string_view, LentValue>;
  Result<void> encode_lent_named(std::span<const LentNamed> entries);
  // Makes these the positional list of `values` without copying a text or
  // blob: the host's bytes must outlive every use of these bindings, which
  // then reach SQLite and the recorded statement from where the host has
  // them. Refuses what `encode_lent` refuses.
  Result<void> lend(std::span<const LentValue> values);

  // Equal values in equal forms; bindings encoded from lent values equal
  // the others whose encoding is the same bytes.
  friend bool operator==(const Bindings& a, const Bindings& b);

 private:
  explicit Bindings(Positional values) : items_(std::move(values)) {}
  explicit Bindings(Named values) : items_(std::move(values)) {}

  std::variant<Positional, Named, EncodedBindings, runtime::SqliteBindings> items_;
};

// Appends one tagged value in the encoding "SVB1" and "SVR2" share.
void encode_value(const SqlValue& value, Bytes& out);

// The decoded result of one statement. A row holds as many values as its
// encoding said; the reader does not compare that with the columns.
struct SqliteRows {
  std::vector<std::string> columns;
  std::vector<SqlRow> rows;

  auto begin() const noexcept { return rows.begin(); }
  auto end() const noexcept { return rows.end(); }

  friend bool operator==(const SqliteRows&, const SqliteRows&) = default;
  // Compares the rows alone, value by value; column names are not compared.
  friend bool operator==(const SqliteRows& result, const std::vector<SqlRow>& expected) {
    return result.rows == expected;
  }
};

// The buffer a result is decoded from, when its values may share it:
// `keeper()` answers what keeps the bytes alive, made on its first call.
class RowsBuffer {
 public:
  virtual ~RowsBuffer() = default;
  virtual std::shared_ptr<const void> keeper() = 0;
};

// Texts and blobs of at least this many bytes share the buffer they are
// decoded from, when it can be shared; shorter ones are copied, which costs
// less than counting the buffer's users.
inline constexpr std::size_t kSharedValueBytes = 4096;

// Reads "SVR2" bytes strictly: any truncation, wrong magic, invalid boolean,
// unknown tag, non-UTF-8 name or text, or byte after the last row refuses the
// whole input. Announced counts are checked against the bytes left before
// anything is reserved for them. Given `shared`, which holds `bytes`, large
// texts and blobs share it rather than copy it.
Result<SqliteRows> decode_rows(std::span<const std::uint8_t> bytes, RowsBuffer* shared = nullptr);

// The bytes of a path for an open call, refused when they are not UTF-8
// ("{label} must be valid UTF-8"; `label` is "session root", "database
// path", "bucket root" or "DuckDB shared library").
Result<Bytes> path_bytes(const std::filesystem::path& path, std::string_view label);

}  // namespace tessoradb::app::integrator
