// The durable named-value store under one database's local branch. Values
// change only in groups, applied all together or not at all and at most once:
// a group committed again with the same identifier and the same content is
// recognised by its receipt and not applied a second time, so a caller may
// repeat a commit whose outcome it does not know.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/domain/bytes.hpp"
#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/storage/flush_tickets.hpp"
#include "runtime/storage/value_parts.hpp"

namespace tessoradb::runtime {

// Byte order of local names, also against plain texts, so that ordered maps
// keyed by names can find the first name of a prefix.
struct LocalNameOrder {
  using is_transparent = void;
  static std::string_view text_of(const LocalName& name) noexcept { return name.text(); }
  static std::string_view text_of(std::string_view text) noexcept { return text; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    return text_of(a) < text_of(b);
  }
};

// One change of a group. Each operation acts on the outcome of the ones
// before it in the same group.
class LocalOperation {
 public:
  // The values are the kind codes of the container format.
  enum class Kind : std::uint8_t { Put = 1, Append = 2, Delete = 3 };

  // The name becomes present with exactly this value.
  static LocalOperation put(LocalName name, Bytes value) {
    return LocalOperation(Kind::Put, std::move(name), std::move(value));
  }
  // As `put`, with bytes the operation only views: they must stay as they
  // are for as long as the operation is used. For a group written while its
  // maker holds the bytes, such as a commit's pages viewed in its log.
  static LocalOperation put_lent(LocalName name, std::span<const std::uint8_t> value) {
    LocalOperation operation(Kind::Put, std::move(name), Bytes());
    operation.lent_ = value;
    operation.is_lent_ = true;
    return operation;
  }
  // As `put`, with a value made of `parts` in order, which view `own` (its
  // buffer stays in place as the operation moves) or bytes the caller keeps
  // as they are for as long as the operation is used. The file store writes
  // such a value from its parts; a consumer that needs the value in one
  // buffer (`value()`, a copy) gets it joined.
  static LocalOperation put_parts(LocalName name, Bytes own, std::vector<ValuePart> parts) {
    LocalOperation operation(Kind::Put, std::move(name), std::move(own));
    operation.parted_ = std::make_unique<Parted>(std::move(parts));
    return operation;
  }
  // The bytes are added after the current value; an absent name starts empty.
  static LocalOperation append(LocalName name, Bytes value) {
    return LocalOperation(Kind::Append, std::move(name), std::move(value));
  }
  // The name becomes absent; removing an absent name is no error.
  static LocalOperation remove(LocalName name) {
    return LocalOperation(Kind::Delete, std::move(name), Bytes());
  }

  Kind kind() const noexcept { return kind_; }
  const LocalName& name() const noexcept { return name_; }
  // Empty for a delete. A value of parts is joined on the first call (on
  // the thread that uses the operation) and kept so until the operation
  // goes.
  std::span<const std::uint8_t> value() const {
    if (parted_) {
      if (!parted_->joined) parted_->joined = std::make_unique<Bytes>(joined_parts(parted_->parts));
      return *parted_->joined;
    }
    return is_lent_ ? lent_ : std::span<const std::uint8_t>(value_);
  }
  // The value's length, without joining a value of parts.
  std::size_t value_size() const noexcept {
    if (!parted_) return value().size();
    std::size_t size = 0;
    for (const ValuePart& part : parted_->parts) size += part.size();
    return size;
  }
  // The parts of a value made of parts; empty for any other.
  std::span<const ValuePart> parts() const noexcept {
    return parted_ ? std::span<const ValuePart>(parted_->parts) : std::span<const ValuePart>();
  }
  bool has_parts() const noexcept { return parted_ != nullptr; }
  // The value's buffer (a value of parts: its own bytes), for reuse once the
  // operation was applied; the operation is left with an empty value. Empty
  // for a lent value.
  Bytes take_value() noexcept {
    lent_ = {};
    parted_.reset();
    return std::exchange(value_, Bytes());
  }
  // The name, for the caller to keep once the operation was applied or
  // refused; the operation is left unusable.
  LocalName take_name() noexcept { return std::move(name_); }

  // A copy owns its bytes, so that whatever keeps one (a store recording
  // what it was given, a retry queue) never views a lender's memory after
  // the call; moving keeps the view, which is how the commit path passes a
  // group along.
  LocalOperation(const LocalOperation& other)
      : kind_(other.kind_),
        name_(other.name_),
        value_(other.parted_ ? joined_parts(other.parted_->parts)
                             : Bytes(other.value().begin(), other.value().end())) {}
  LocalOperation& operator=(const LocalOperation& other) {
    if (this != &other) *this = LocalOperation(other);
    return *this;
  }
  LocalOperation(LocalOperation&&) noexcept = default;
  LocalOperation& operator=(LocalOperation&&) noexcept = default;
  ~LocalOperation() = default;

  // Lent, owned or in parts alike: by kind, name and bytes.
  bool operator==(const LocalOperation& other) const {
    const auto mine = value();
    const auto theirs = other.value();
    return kind_ == other.kind_ && name_ == other.name_ &&
           std::equal(mine.begin(), mine.end(), theirs.begin(), theirs.end());
  }

 private:
  LocalOperation(Kind kind, LocalName name, Bytes value)
      : kind_(kind), name_(std::move(name)), value_(std::move(value)) {}

  Kind kind_;
  LocalName name_;
  Bytes value_;
  // The viewed bytes of a lent put, which holds no `value_`.
  std::span<const std::uint8_t> lent_;
  bool is_lent_ = false;
  // A value of parts, which may view `value_`; held apart, so that the
  // operations of every other group stay as small as they were.
  struct Parted {
    explicit Parted(std::vector<ValuePart> value_parts) noexcept : parts(std::move(value_parts)) {}
    std::vector<ValuePart> parts;
    // The parts joined, once asked for.
    std::unique_ptr<Bytes> joined;
  };
  std::unique_ptr<Parted> parted_;
};

// The twelve counters of a local store, in their fixed order. They start at 0
// when the store is opened and are not persisted.
struct LocalCounterSnapshot {
  static constexpr std::size_t kCount = 12;

  std::uint64_t reads = 0;                  // reads that returned a value
  std::uint64_t listings = 0;               // lists that returned a list
  std::uint64_t commit_calls = 0;           // commits whose group was encoded
  std::uint64_t applied_groups = 0;         // commits that returned true
  std::uint64_t duplicate_groups = 0;       // commits that returned false
  std::uint64_t applied_operations = 0;     // operations of applied groups
  std::uint64_t committed_value_bytes = 0;  // put and append bytes of applied groups
  std::uint64_t read_bytes = 0;             // bytes returned by reads
  std::uint64_t syncs = 0;                  // durable flushes of the store's files
  std::uint64_t tail_recoveries = 0;        // damaged or torn tails cut at open
  std::uint64_t compactions = 0;            // compactions installed
  std::uint64_t reclaimed_bytes = 0;        // file bytes saved by compactions

  std::array<std::uint64_t, kCount> values() const noexcept {
    return {reads,
            listings,
            commit_calls,
            applied_groups,
            duplicate_groups,
            applied_operations,
            committed_value_bytes,
            read_bytes,
            syncs,
            tail_recoveries,
            compactions,
            reclaimed_bytes};
  }
  bool operator==(const LocalCounterSnapshot&) const = default;
};

// What a store learnt of a value while reading it at open.
struct OpenedValueDigest {
  std::uint64_t length = 0;
  Digest sha256;
};

// Part of a value, read from some offset on.
struct ValueSlice {
  // From the offset on; empty at or past the value's end.
  Bytes bytes;
  // The whole value's length.
  std::uint64_t value_length = 0;
};

// A local store is used by one owner at a time: every call has the store to
// itself, and implementations take no locks for this interface.
class LocalStorage {
 public:
  virtual ~LocalStorage() = default;

  // The whole current value. An absent name is
  // `storage::local_value_missing`.
  virtual Result<Bytes> read(const LocalName& name) = 0;
  // At most `most` bytes of the current value from `offset` on, so that a
  // long value can be read a slice at a time; none at or past its end. A
  // store that reads values only whole answers all the rest at once. An
  // absent name is `storage::local_value_missing`.
  virtual Result<ValueSlice> read_slice(const LocalName& name, std::uint64_t offset,
                                        std::size_t most) {
    (void)most;
    auto whole = read(name);
    if (!whole) return std::unexpected(std::move(whole.error()));
    ValueSlice slice{{}, whole->size()};
    if (offset == 0) {
      slice.bytes = std::move(*whole);
    } else if (offset < whole->size()) {
      slice.bytes.assign(whole->begin() + static_cast<std::ptrdiff_t>(offset), whole->end());
    }
    return slice;
  }
  // Every present name that begins with the prefix's bytes, ascending by
  // bytes.
  virtual Result<std::vector<LocalName>> list(const LocalPrefix& prefix) = 0;
  // True when this call applied the group; false when a group with the same
  // identifier and the same content had already been applied (nothing
  // changes). The same identifier with other content is an identity
  // collision. Durable stores make the group durable before answering true.
  virtual Result<bool> commit(const GroupId& group, std::span<const LocalOperation> operations) = 0;
  // `commit`, except that the answer may come before the group is durable:
  // the caller takes `flush_ticket()` and waits for it, after letting go of
  // what other callers need, before it reports the group (or anything that
  // depends on it) durable. Reads and later groups see the group at once;
  // a later `commit` answers only once this group is durable too.
  virtual Result<bool> commit_unflushed(const GroupId& group,
                                        std::span<const LocalOperation> operations) {
    return commit(group, operations);
  }
  // The ticket of every group committed so far; a durable one when none
  // waits for a flush. Never fails: a failed flush is the ticket's answer.
  virtual FlushTicket flush_ticket() { return FlushTicket(); }
  // The length and SHA-256 of the present value under `name`, when the store
  // computed them from the bytes it read while opening (or kept them from
  // an earlier open that did, for records it has not read since), so that a
  // caller verifying values need not read them a second time. None when it
  // did not: a store may never know them, and forgets them at its first
  // commit.
  // Never reads and never fails.
  virtual std::optional<OpenedValueDigest> opened_digest(const LocalName& name) const {
    (void)name;
    return std::nullopt;
  }
  // Checks, at most `most` bytes per call, the stored records an open took
  // on trust without reading them; true once none is left. Damage fails
  // nothing here: it is named by `stored_damage`, and every read of a value
  // in a damaged record is refused. Other failures are returned.
  virtual Result<bool> check_stored_records(std::uint64_t most) {
    (void)most;
    return true;
  }
  virtual std::optional<std::string> stored_damage() const { return std::nullopt; }
  // Releases the store; later reads, lists and commits fail with
  // `storage::local_closed`. Closing twice does nothing.
  virtual Result<void> close() = 0;
  // Never fails, also after close.
  virtual LocalCounterSnapshot counters() const = 0;
};

}  // namespace tessoradb::runtime
