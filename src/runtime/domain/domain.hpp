// Validated names: content digests, transaction/group/client identifiers,
// local store names and prefixes, bucket keys and prefixes, and the engine
// profile. Each type can only be made by a parser that enforces its rule (a
// digest can also be computed), so holding one is proof of validity: a name
// built from valid parts is safe on any file system or object store.
#pragma once

#include <array>
#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "runtime/domain/error.hpp"
#include "runtime/domain/inline_bytes.hpp"

namespace tessoradb::runtime {

// A SHA-256 digest: the 32 bytes, held by value. Its text is the 64
// lowercase hexadecimal characters; since hex order is byte order, equality
// and order are those of the text.
class Digest {
 public:
  static constexpr std::size_t kTextLength = 64;
  static constexpr std::size_t kByteLength = 32;

  static Validated<Digest> parse(std::string_view text);
  // The SHA-256 of the bytes.
  static Digest of(std::span<const std::uint8_t> bytes);
  static Digest of(std::string_view bytes);
  static Digest from_bytes(std::span<const std::uint8_t, 32> bytes) noexcept;

  std::array<std::uint8_t, kByteLength> bytes() const noexcept { return bytes_; }
  // The 64 lowercase hexadecimal characters, rendered on each call: keep the
  // string, not a view of it.
  std::string text() const;
  // Appends the text to `out` without a temporary.
  void append_text(std::string& out) const;
  // Writes the text to `out[0..64)`.
  void write_text(char* out) const noexcept;
  std::string debug_string() const;

  friend bool operator==(const Digest& a, const Digest& b) noexcept {
    return std::memcmp(a.bytes_.data(), b.bytes_.data(), kByteLength) == 0;
  }
  // Eight bytes at a time, most significant first: ordered sets of every
  // piece a store holds compare digests far more often than anything else.
  friend std::strong_ordering operator<=>(const Digest& a, const Digest& b) noexcept {
    for (std::size_t at = 0; at < kByteLength; at += 8) {
      const std::uint64_t x = a.word_at(at);
      const std::uint64_t y = b.word_at(at);
      if (x != y) return x <=> y;
    }
    return std::strong_ordering::equal;
  }

 private:
  explicit Digest(const std::array<std::uint8_t, kByteLength>& bytes) noexcept : bytes_(bytes) {}
  // The eight bytes from `at` as a big-endian number.
  std::uint64_t word_at(std::size_t at) const noexcept {
    std::uint64_t word;
    std::memcpy(&word, bytes_.data() + at, sizeof word);
    if constexpr (std::endian::native == std::endian::little) word = std::byteswap(word);
    return word;
  }
  std::array<std::uint8_t, kByteLength> bytes_;
};

// The refusal of bytes that do not hash to the digest that names them.
inline constexpr std::string_view kDigestDisagreesWithName =
    "content-addressed object digest disagrees with its name";

// An owned text that only its type's parser can make. Equality and order are
// those of the bytes.
template <class Derived>
class ValidatedText {
 public:
  std::string_view text() const noexcept { return text_; }
  const std::string& str() const noexcept { return text_; }
  std::string into_string() && noexcept { return std::move(text_); }

  friend bool operator==(const ValidatedText& a, const ValidatedText& b) noexcept {
    return a.text_ == b.text_;
  }
  friend std::strong_ordering operator<=>(const ValidatedText& a, const ValidatedText& b) noexcept {
    return a.text() <=> b.text();
  }

 protected:
  explicit ValidatedText(std::string text) : text_(std::move(text)) {}

 private:
  std::string text_;
};

// Token of 1 to 96 bytes: a letter or digit, then letters, digits, ".", "_",
// ":" or "-".
//
// Held in place up to `kInline` bytes (the 32 hexadecimal digits a capture
// draws fit), on the heap beyond: every pending commit carries its id, and
// the outbox, the frozen prefix and the publication's outcome copy it, so a
// heap block per copy would be made at capture and freed by whichever thread
// lets go of the last copy.
class TransactionId {
 public:
  static constexpr std::size_t kMaxLength = 96;
  static Validated<TransactionId> parse(std::string_view text);
  static Validated<TransactionId> parse(std::string&& text);
  std::string debug_string() const;

  std::string_view text() const noexcept { return {text_.data(), text_.size()}; }
  // A string of its own; `text()` reads in place.
  std::string str() const { return std::string(text()); }

  friend bool operator==(const TransactionId& a, const TransactionId& b) noexcept {
    return a.text() == b.text();
  }
  friend std::strong_ordering operator<=>(const TransactionId& a, const TransactionId& b) noexcept {
    return a.text() <=> b.text();
  }

 private:
  static constexpr std::size_t kInline = 39;
  static_assert(kMaxLength <= 0xff);

  // Only `parse` makes one, from a checked text.
  explicit TransactionId(std::string_view text);

  InlineBytes<char, kInline, std::uint8_t> text_;
};

// Identifier of a local group commit: a token of 1 to 128 bytes.
class GroupId : public ValidatedText<GroupId> {
 public:
  static constexpr std::size_t kMaxLength = 128;
  static Validated<GroupId> parse(std::string_view text);
  static Validated<GroupId> parse(std::string&& text);

 private:
  using ValidatedText::ValidatedText;
};

// Identity of a client: a token of 1 to 128 bytes.
class ClientId : public ValidatedText<ClientId> {
 public:
  static constexpr std::size_t kMaxLength = 128;
  static Validated<ClientId> parse(std::string_view text);
  static Validated<ClientId> parse(std::string&& text);
  std::string debug_string() const;

 private:
  using ValidatedText::ValidatedText;
};

// Name of a value in the local store: a portable relative path of 1 to 1,024
// bytes ("/"-separated segments of letters, digits, ".", "_", "-"; no empty,
// "." or ".." segment).
class LocalName : public ValidatedText<LocalName> {
 public:
  static constexpr std::size_t kMaxLength = 1024;
  static Validated<LocalName> parse(std::string_view text);
  static Validated<LocalName> parse(std::string&& text);
  // Whether `prefix` selects this name.
  bool starts_with(std::string_view prefix) const noexcept { return text().starts_with(prefix); }

 private:
  using ValidatedText::ValidatedText;
};

// Empty, or a local name followed by at most one "/"; kept unchanged.
class LocalPrefix : public ValidatedText<LocalPrefix> {
 public:
  static Validated<LocalPrefix> parse(std::string_view text);
  static Validated<LocalPrefix> parse(std::string&& text);
  static LocalPrefix empty() { return LocalPrefix(std::string()); }
  bool matches(const LocalName& name) const noexcept { return name.text().starts_with(text()); }

 private:
  using ValidatedText::ValidatedText;
};

// Key of an object in a bucket: a portable relative path of 1 to 160 bytes
// whose first byte is a letter or digit.
class BucketKey : public ValidatedText<BucketKey> {
 public:
  static constexpr std::size_t kMaxLength = 160;
  static Validated<BucketKey> parse(std::string_view text);
  static Validated<BucketKey> parse(std::string&& text);

 private:
  using ValidatedText::ValidatedText;
};

// Empty, or a bucket key followed by at most one "/"; kept unchanged.
class BucketPrefix : public ValidatedText<BucketPrefix> {
 public:
  static Validated<BucketPrefix> parse(std::string_view text);
  static Validated<BucketPrefix> parse(std::string&& text);
  static BucketPrefix empty() { return BucketPrefix(std::string()); }
  bool matches(const BucketKey& key) const noexcept { return key.text().starts_with(text()); }

 private:
  using ValidatedText::ValidatedText;
};

// Fixed per database when its local branch is created.
enum class SqliteEngineProfile : std::uint8_t {
  RollbackV1 = 0,
  WalExclusiveV1 = 1,
};

Validated<SqliteEngineProfile> parse_engine_profile(std::string_view text);
// "rollback-v1" or "wal-exclusive-v1".
std::string_view engine_profile_text(SqliteEngineProfile profile) noexcept;
std::string_view variant_name(SqliteEngineProfile profile) noexcept;

// Which capture produced a local commit.
enum class CaptureProfile : std::uint8_t {
  Rollback = 0,
  Wal = 1,
};

std::string_view variant_name(CaptureProfile profile) noexcept;
// The capture that serves an engine profile.
CaptureProfile capture_profile_for(SqliteEngineProfile profile) noexcept;

// Rules shared with other validated texts (group identifiers built from
// parts, record names).
bool is_portable_token(std::string_view text, std::size_t max_length) noexcept;

}  // namespace tessoradb::runtime

template <>
struct std::hash<tessoradb::runtime::Digest> {
  std::size_t operator()(const tessoradb::runtime::Digest& digest) const noexcept {
    // The bytes are a cryptographic hash: any eight of them are uniform.
    std::size_t value;
    std::memcpy(&value, digest.bytes().data(), sizeof value);
    return value;
  }
};
