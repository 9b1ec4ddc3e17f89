// How SQL values travel through the runtime: one value (`SqliteValue`), a
// statement's parameters (`SqliteBindings`), a statement's result
// (`SqliteRows`), one statement of a managed transaction (`StatementCall`) and
// how a database is opened (`SqliteConfig`), together with the two byte
// encodings of SQL values: "SVB1" for bindings and "SVR2" for result rows.
//
// Every text held here (text values, binding names, column names) is UTF-8;
// the decoders refuse anything else and the builders from unchecked sources
// validate. The decoders never trust a declared count or length: each is
// checked against the bytes that remain before anything is reserved, so a
// forged count fails at once instead of forcing a huge allocation.
//
// Also declared here: the connection an application's connection initializer
// receives (`InitializerConnection`) and the initializer itself
// (`ConnectionInitializer`). The session runtime implements the connection;
// nothing inside the library implements the initializer.
//
// Pure: no I/O, no threads, no shared state; every value may move between
// threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/domain/error.hpp"

namespace tessoradb::runtime {

// The variant of a `SqliteValue`; the ordinal is part of the value's contract.
enum class SqliteValueKind : std::uint8_t {
  Null = 0,
  Boolean = 1,
  Integer = 2,
  Real = 3,
  Text = 4,
  Blob = 5,
};

// One SQL value.
//
// Equality: same variant and equal payload; reals compare as floating-point
// numbers, so a NaN is unequal to every value (itself included) and 0.0
// equals -0.0. Texts and blobs compare byte for byte, lent or owned.
//
// A text or blob may be lent (`lent_text`, `lent_blob`): its bytes stay with
// their owner, which keeps them for as long as the value and its moves are
// used, so that a large value reaches SQLite and the recipe without a copy
// of its own. A copy of a lent value owns its bytes.
class SqliteValue {
 public:
  // Bytes another owner keeps; one type per kind, so the variant tells them
  // apart.
  struct LentText {
    const char* data = nullptr;
    std::size_t size = 0;
    bool operator==(const LentText&) const = default;
  };
  struct LentBlob {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    bool operator==(const LentBlob&) const = default;
  };
  // The owned alternatives are in ordinal order, so their `index()` is the
  // kind; the lent ones follow.
  using Payload = std::variant<std::monostate, bool, std::int64_t, double, std::string,
                               std::vector<std::uint8_t>, LentText, LentBlob>;

  // Null.
  SqliteValue() = default;
  SqliteValue(const SqliteValue& other) : payload_(other.owned_payload()) {}
  SqliteValue(SqliteValue&&) noexcept = default;
  SqliteValue& operator=(const SqliteValue& other) {
    if (this != &other) payload_ = other.owned_payload();
    return *this;
  }
  SqliteValue& operator=(SqliteValue&&) noexcept = default;
  ~SqliteValue() = default;

  static SqliteValue null() { return SqliteValue(); }
  static SqliteValue boolean(bool value);
  static SqliteValue integer(std::int64_t value);
  static SqliteValue real(double value);
  // `text` must be valid UTF-8 (checked by a debug assertion); text from an
  // unchecked source goes through `checked_text`.
  static SqliteValue text(std::string text);
  static Validated<SqliteValue> checked_text(std::string text);
  static SqliteValue blob(std::vector<std::uint8_t> bytes);
  // The bytes stay the caller's (see above); `text` must be valid UTF-8,
  // as for `text`.
  static SqliteValue lent_text(std::string_view text);
  static SqliteValue lent_blob(std::span<const std::uint8_t> bytes);

  SqliteValueKind kind() const noexcept {
    const std::size_t index = payload_.index();
    return static_cast<SqliteValueKind>(index < kLentTextIndex ? index : index - 2);
  }
  // True for a text or blob whose bytes another owner keeps.
  bool is_lent() const noexcept { return payload_.index() >= kLentTextIndex; }
  const Payload& payload() const noexcept { return payload_; }

  // The payload when the value is of that variant.
  std::optional<bool> as_boolean() const noexcept;
  std::optional<std::int64_t> as_integer() const noexcept;
  std::optional<double> as_real() const noexcept;
  // Views into this value, valid while it lives unchanged.
  std::optional<std::string_view> as_text() const noexcept;
  std::optional<std::span<const std::uint8_t>> as_blob() const noexcept;

  bool operator==(const SqliteValue& other) const;

 private:
  static constexpr std::size_t kLentTextIndex = 6;

  explicit SqliteValue(Payload payload) : payload_(std::move(payload)) {}
  // The payload with any lent bytes copied.
  Payload owned_payload() const;

  Payload payload_;
};

// The parameters of one statement: either positional (in parameter order) or
// named. Named parameters are kept ordered by the byte order of their names
// (std::string compares its bytes as unsigned char), each name at most once.
// Names are UTF-8.
class ParamsLoan;

class SqliteBindings {
 public:
  using Positional = std::vector<SqliteValue>;
  using Named = std::map<std::string, SqliteValue, std::less<>>;

  // No parameters: the empty positional list.
  SqliteBindings() = default;
  // A copy owns its values and carries no lent encoding.
  SqliteBindings(const SqliteBindings& other) : value_(other.value_) {}
  SqliteBindings& operator=(const SqliteBindings& other) {
    if (this != &other) {
      value_ = other.value_;
      encoding_ = nullptr;
    }
    return *this;
  }
  SqliteBindings(SqliteBindings&&) noexcept = default;
  SqliteBindings& operator=(SqliteBindings&&) noexcept = default;

  static SqliteBindings positional(Positional values);
  static SqliteBindings named(Named entries);
  // Makes these the empty positional list, keeping the list's storage when
  // they already were positional, and returns the list to be filled.
  Positional& reset_positional() noexcept;

  bool is_positional() const noexcept { return std::holds_alternative<Positional>(value_); }
  bool is_named() const noexcept { return std::holds_alternative<Named>(value_); }
  const Positional* as_positional() const noexcept { return std::get_if<Positional>(&value_); }
  const Named* as_named() const noexcept { return std::get_if<Named>(&value_); }
  // The number of values (positional) or entries (named).
  std::size_t size() const noexcept;

  // The "SVB1" bytes these were read from, when their reader lent them for
  // its call: exactly what `encode_bindings` writes for these values, so
  // that a statement recorded with them may view them (`ParamsLoan`) rather
  // than write them again. None unless set; `reset_positional` drops it.
  ParamsLoan* lent_encoding() const noexcept { return encoding_; }
  void set_lent_encoding(ParamsLoan* loan) noexcept { encoding_ = loan; }

  // By values alone.
  bool operator==(const SqliteBindings& other) const { return value_ == other.value_; }

 private:
  std::variant<Positional, Named> value_;
  ParamsLoan* encoding_ = nullptr;
};

using SqliteRow = std::vector<SqliteValue>;

// The result of one statement or one managed transaction. Nothing ties the
// length of a row to the number of column names: neither this type nor the
// codecs check it.
struct SqliteRows {
  std::vector<std::string> columns;  // UTF-8 names, in result order
  std::vector<SqliteRow> rows;

  // Takes over `other`: its column names, when it has any, replace these
  // (a managed transaction's result carries the names of the last statement
  // that had some); its rows follow these, in order.
  void append(SqliteRows&& other);

  // The rows alone; the column names are dropped. Consuming iteration is a
  // range-for over this.
  std::vector<SqliteRow> into_rows() && { return std::move(rows); }

  // Compares everything, column names included.
  bool operator==(const SqliteRows&) const = default;
  // Compares the rows only, never the column names (either operand order).
  friend bool operator==(const SqliteRows& result, const std::vector<SqliteRow>& expected) {
    return result.rows == expected;
  }
};

// One statement of a managed transaction. Nothing is validated here.
struct StatementCall {
  StatementCall(std::string sql_text, SqliteBindings statement_bindings)
      : sql(std::move(sql_text)), bindings(std::move(statement_bindings)) {}

  std::string sql;
  SqliteBindings bindings;

  bool operator==(const StatementCall&) const = default;
};

// What a prepared statement reveals without running: its number of
// parameters (never negative) and whether SQLite reports it read-only.
struct SqliteStatementInfo {
  std::int32_t parameter_count = 0;
  bool readonly = false;

  bool operator==(const SqliteStatementInfo&) const = default;
};

// How a SQLite database is opened.
struct SqliteConfig {
  std::string path;                // database path or name
  std::optional<std::string> vfs;  // the VFS to open it through, if not the default

  // ":memory:" through the default VFS.
  static SqliteConfig memory() { return SqliteConfig{":memory:", std::nullopt}; }
  // This configuration opened through the named VFS (replacing any earlier one).
  SqliteConfig with_vfs(std::string name) && {
    vfs = std::move(name);
    return std::move(*this);
  }

  bool operator==(const SqliteConfig&) const = default;
};

// The cursor both decoders read with. Every read advances past what it read
// and refuses, in this order, an end position that would overflow the
// address range and an end beyond the input, with the reader's own texts
// whichever decoder runs it. All integers are big-endian.
class BindingReader {
 public:
  // Starts after the 4 magic bytes (at the end of a shorter input).
  explicit BindingReader(std::span<const std::uint8_t> input) noexcept;

  Result<std::uint8_t> byte();
  Result<std::uint32_t> u32();
  Result<std::uint64_t> u64();
  // The next `count` bytes, as a view of the input.
  Result<std::span<const std::uint8_t>> bytes(std::uint64_t count);
  // A u64 length, then that many bytes, as a view of the input.
  Result<std::span<const std::uint8_t>> sized();
  // One tagged value; `lend` leaves a text's or blob's bytes in the input.
  Result<SqliteValue> value(bool lend = false);

  std::size_t position() const noexcept { return position_; }
  std::size_t remaining() const noexcept { return input_.size() - position_; }
  bool at_end() const noexcept { return position_ == input_.size(); }

 private:
  std::span<const std::uint8_t> input_;
  std::size_t position_;  // invariant: position_ <= input_.size()
};

// Appends the encoding of one value; never fails.
void encode_value(std::vector<std::uint8_t>& out, const SqliteValue& value);
// The same without a text's or blob's bytes (its tag and length alone),
// for a writer that puts the bytes elsewhere; other values whole.
void encode_value_head(std::vector<std::uint8_t>& out, const SqliteValue& value);
// Appends what the encoding of `bindings` begins with: its magic, kind and
// count (which must fit a u32, as `encode_bindings` checks).
void encode_bindings_head(const SqliteBindings& bindings, std::vector<std::uint8_t>& out);

// "SVB1": refuses 2^32 or more bindings and a name of 2^32 bytes or more.
Result<std::vector<std::uint8_t>> encode_bindings(const SqliteBindings& bindings);
// The same encoding written over `out` (emptied first), whose room a caller
// encoding many statements keeps between them. After a refusal `out` holds
// part of an encoding.
Result<void> encode_bindings_into(const SqliteBindings& bindings, std::vector<std::uint8_t>& out);
// The same encoding in two steps, for a caller that writes it straight into
// storage of its own: its exact size, refusing what `encode_bindings`
// refuses, then the bytes written into room of exactly that size.
Result<std::size_t> encoded_bindings_size(const SqliteBindings& bindings);
void write_bindings(const SqliteBindings& bindings, std::span<std::uint8_t> room) noexcept;
Result<SqliteBindings> decode_bindings(std::span<const std::uint8_t> bytes);
// The same decoding written over `out`, whose positional storage a caller
// decoding many statements keeps between them. After a refusal `out` holds
// some valid bindings, not necessarily the input's.
Result<void> decode_bindings_into(std::span<const std::uint8_t> bytes, SqliteBindings& out);
// The same decoding with every text and blob lent from `bytes` (see
// `SqliteValue`): for bindings used within one call while `bytes` live.
Result<void> decode_lent_bindings_into(std::span<const std::uint8_t> bytes, SqliteBindings& out);

// The encoding of positional `bindings` lent as runs
// (`ParamsLoan::lend_runs`), for bindings whose large values stay with
// another owner for the call: every text or blob of at least
// `kViewedValueBytes` is viewed where the value holds it; everything else
// is written into bytes the loan keeps. Refuses what `encode_bindings`
// refuses, and named bindings (their encoding is never lent).
inline constexpr std::size_t kViewedValueBytes = 4096;
Result<ParamsLoan*> lend_encoding_runs(const SqliteBindings& bindings);

// "SVR2": refuses 2^32 or more column names, rows, or cells in one row, and a
// column name of 2^32 bytes or more.
Result<std::vector<std::uint8_t>> encode_rows(const SqliteRows& rows);
Result<SqliteRows> decode_rows(std::span<const std::uint8_t> bytes);

// The same "SVR2" bytes written row by row while a statement steps, so that
// a text or blob is copied once, from where SQLite holds it, into the bytes
// handed on; `encode_rows` of the same rows gives the same bytes.
class RowsEncoder {
 public:
  // Advice about a block the encoding has just moved to, before the rows it
  // was grown for are written into it: its start and capacity.
  using FreshBlockAdvice = void (*)(const void* block, std::size_t capacity) noexcept;

  RowsEncoder() noexcept = default;
  // A large value's block is fresh memory written at once, which the caller
  // may offer huge pages (this layer knows nothing of the kernel).
  explicit RowsEncoder(FreshBlockAdvice advice) noexcept : advice_(advice) {}

  // Starts over; `columns` are the names expected at `finish`, whose room
  // the rows leave before them.
  void begin(std::span<const std::string> columns);
  // Whether `begin` was called since the encoder was made or finished.
  bool begun() const noexcept { return begun_; }
  // The rows added since `begin`.
  std::uint64_t rows() const noexcept { return rows_; }
  // Appends one row; its values may be lent, and need live only during the
  // call.
  void add_row(std::span<const SqliteValue> row);
  // The rows so far under `columns` (moved in front of them when their
  // room differs from that of the names given to `begin`); refuses what
  // `encode_rows` refuses. The encoder is left empty, not begun.
  Result<std::vector<std::uint8_t>> finish(std::span<const std::string> columns);

 private:
  std::vector<std::uint8_t> out_;
  FreshBlockAdvice advice_ = nullptr;
  std::size_t header_ = 0;
  std::uint64_t rows_ = 0;
  bool too_wide_ = false;
  bool begun_ = false;
};

// The answer of an application authorizer; the numbers are SQLite's
// SQLITE_OK, SQLITE_DENY and SQLITE_IGNORE and reach SQLite unchanged.
enum class SqliteAuthorizerDecision : int {
  Allow = 0,
  Deny = 1,
  Ignore = 2,
};

// The answer of an application commit hook.
enum class SqliteCommitDecision : int {
  Commit = 0,
  Rollback = 1,
};

// What SQLite asks an application authorizer. The texts are valid for the
// duration of the call only; a null argument arrives as the empty text.
struct SqliteAuthorizerRequest {
  int action = 0;  // SQLite's action code (SQLITE_INSERT, SQLITE_PRAGMA, ...)
  std::string_view first_argument;
  std::string_view second_argument;
  std::string_view database_name;
  std::string_view trigger_or_view_name;
};

// Application callbacks. Each runs on the connection's owner thread, inside
// the SQLite call that triggered it; an exception escaping one is contained
// by the connection and reported through that call. An empty function
// removes the callback installed before.
using SqliteAuthorizer = std::function<SqliteAuthorizerDecision(const SqliteAuthorizerRequest&)>;
using SqliteCommitHook = std::function<SqliteCommitDecision()>;
using SqliteRollbackHook = std::function<void()>;

// The connection an application's connection initializer works on while a
// connection is being opened. The session runtime implements it by
// forwarding to the SQLite connection (running `execute` under change
// capture when the session captures).
class InitializerConnection {
 public:
  virtual ~InitializerConnection() = default;

  virtual Result<SqliteRows> execute(std::string_view sql, const SqliteBindings& bindings) = 0;
  virtual Result<void> set_authorizer(SqliteAuthorizer authorizer) = 0;
  virtual Result<void> set_commit_hook(SqliteCommitHook hook) = 0;
  virtual Result<void> set_rollback_hook(SqliteRollbackHook hook) = 0;

 protected:
  InitializerConnection() = default;
  InitializerConnection(const InitializerConnection&) = default;
  InitializerConnection& operator=(const InitializerConnection&) = default;
};

// An application's connection initializer: runs on every new SQLite
// connection of a session, before the connection is used.
class ConnectionInitializer {
 public:
  virtual ~ConnectionInitializer() = default;

  virtual Result<void> initialize(InitializerConnection& connection) = 0;

 protected:
  ConnectionInitializer() = default;
  ConnectionInitializer(const ConnectionInitializer&) = default;
  ConnectionInitializer& operator=(const ConnectionInitializer&) = default;
};

}  // namespace tessoradb::runtime
