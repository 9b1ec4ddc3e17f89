// The recipes a revision carries: plain, sealed, unread record bytes, or
// none held (read again from the stored record). Pure: no state, no I/O.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/domain/local_commit.hpp"

namespace tessoradb::runtime {

namespace wire_records {
struct RevisionAccess;
}  // namespace wire_records

// The recipes of a revision: the list itself, or the output of `wire::seal`
// over its recipe-list record. A revision read for its header alone keeps
// either as the record's bytes, unread (and unchecked) until asked for. A
// revision kept long after it was stored may hold neither: its recipes are
// then those of the record stored under its digest, read from there again.
class RecipePayload {
 public:
  static RecipePayload plain(std::vector<Recipe> recipes) {
    return RecipePayload(std::move(recipes));
  }
  static RecipePayload sealed(std::vector<std::uint8_t> bytes) {
    return RecipePayload(Sealed{std::move(bytes)});
  }

  // The same kind of payload, plain or sealed, without its recipes.
  RecipePayload without_recipes() const { return RecipePayload(NotHeld{is_sealed()}); }

  // Sealed recipes, read, held or not.
  bool is_sealed() const noexcept {
    if (const auto* unread = std::get_if<Unread>(&value_)) return unread->sealed;
    if (const auto* absent = std::get_if<NotHeld>(&value_)) return absent->sealed;
    return std::holds_alternative<Sealed>(value_);
  }
  bool is_unread() const noexcept { return std::holds_alternative<Unread>(value_); }
  // False once `without_recipes` dropped them: neither encoded nor opened.
  bool is_held() const noexcept { return !std::holds_alternative<NotHeld>(value_); }
  // The recipes of a plain payload. Precondition: plain and read.
  const std::vector<Recipe>& plain_recipes() const {
    assert(std::holds_alternative<std::vector<Recipe>>(value_));
    return std::get<std::vector<Recipe>>(value_);
  }
  // The sealed bytes. Precondition: sealed and read.
  const std::vector<std::uint8_t>& sealed_bytes() const {
    assert(std::holds_alternative<Sealed>(value_));
    return std::get<Sealed>(value_).bytes;
  }
  // The member's value exactly as the record holds it: the recipe array, or
  // the quoted Base64 text of the sealed bytes. Precondition: unread.
  std::span<const std::uint8_t> unread_bytes() const {
    assert(is_unread());
    return std::get<Unread>(value_).value;
  }

  bool operator==(const RecipePayload&) const = default;

 private:
  friend struct wire_records::RevisionAccess;

  struct Sealed {
    std::vector<std::uint8_t> bytes;
    bool operator==(const Sealed&) const = default;
  };
  struct Unread {
    bool sealed = false;
    // Owns `value`.
    std::shared_ptr<const std::vector<std::uint8_t>> record;
    std::span<const std::uint8_t> value;
    bool operator==(const Unread& other) const {
      return sealed == other.sealed && std::ranges::equal(value, other.value);
    }
  };
  struct NotHeld {
    bool sealed = false;
    bool operator==(const NotHeld&) const = default;
  };
  explicit RecipePayload(std::vector<Recipe> recipes) : value_(std::move(recipes)) {}
  explicit RecipePayload(Sealed sealed) : value_(std::move(sealed)) {}
  explicit RecipePayload(Unread unread) : value_(std::move(unread)) {}
  explicit RecipePayload(NotHeld absent) : value_(absent) {}

  std::variant<std::vector<Recipe>, Sealed, Unread, NotHeld> value_;
};

}  // namespace tessoradb::runtime
