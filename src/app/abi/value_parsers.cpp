/*
 * Turns the host's value and bindings records into values a statement can bind, refusing records
 * that break the rules. `read_value` checks one record and emits a view of the host's bytes;
 * `parse_positional` and `parse_named` gather such views into a list, and `parse_bindings_into`
 * chooses between the two by the list's kind. What becomes of the views is up to the two callables
 * it is given: `parse_bindings` copies them into values of their own, while `KeptBindings::parse`
 * encodes or lends them through storage the thread keeps. The first refusal ends the parse and is
 * passed up as its result.
 */
#include "app/abi/value_parsers.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <span>
#include <utility>
#include <vector>

#include "app/abi/export_frame.hpp"
#include "app/sdk/error_translation.hpp"
#include "runtime/domain/value_limits.hpp"

namespace tessoradb::app::abi {

namespace {

using integrator::Bindings;
using integrator::LentValue;
using LentNamed = integrator::Bindings::LentNamed;
using integrator::SqlValue;
using integrator::SqlValueKind;

// Positional values reserved before the first item is read; beyond it the
// list grows as items are read, so a wrong count costs nothing up front.
constexpr std::uint64_t kReservedBindingItems = 1024;
// The runtime interface's code of a SQLite failure.
constexpr std::int32_t kRuntimeSqliteCode = 20;

// SQLite's refusal of a text or blob it cannot bind, given before the
// host's bytes are read, let alone copied.
TessoraDBError oversized_value() {
  return translate(integrator::Error{std::string(runtime::kOversizedValueMessage),
                                     kRuntimeSqliteCode, runtime::kSqliteTooBigCode,
                                     runtime::kSqliteTooBigCode});
}

// Negative zero counts as set: the word is compared, not the number.
bool real_set(double value) {
  // -0.0 == 0.0 holds, yet the word of -0.0 is 0x8000000000000000, so an integer record with -0.0
  // left in its real field is refused.
  return std::bit_cast<std::uint64_t>(value) != 0;
}

// Checks one value record and hands its value, lent, to `emit` (called
// once, on success only), so that a list is filled without a Result per
// value.
template <class Emit>
Result<void> read_value(const TessoraDbValueV1& record, Emit&& emit) {
  // Checked before any other field: their places are only known once the host's record is found to
  // have this layout.
  if (record.size != sizeof(TessoraDbValueV1))
    return std::unexpected(wrong_record_size("SQL value"));
  if (record.reserved != 0) return std::unexpected(value_reserved_nonzero());
  const bool boolean_set = record.boolean_value != 0;
  const bool integer_set = record.integer_value != 0;
  const bool real_word_set = real_set(record.real_value);
  const bool length_set = record.length != 0;
  LentValue value;
  switch (record.kind) {
    case TESSORADB_VALUE_NULL_V1:
      if (boolean_set || integer_set || real_word_set || length_set) {
        return std::unexpected(null_value_inactive_fields());
      }
      emit(value);
      return {};
    case TESSORADB_VALUE_BOOLEAN_V1:
      // A boolean of 2 is refused, not read as true, so that each truth value has a single form: 0
      // or 1.
      if (record.boolean_value > 1 || integer_set || real_word_set || length_set) {
        return std::unexpected(boolean_value_not_canonical());
      }
      value.kind = SqlValueKind::Boolean;
      value.boolean = record.boolean_value == 1;
      emit(value);
      return {};
    case TESSORADB_VALUE_INTEGER_V1:
      if (boolean_set || real_word_set || length_set) {
        return std::unexpected(integer_value_inactive_fields());
      }
      value.kind = SqlValueKind::Integer;
      value.integer = record.integer_value;
      emit(value);
      return {};
    case TESSORADB_VALUE_REAL_V1:
      if (boolean_set || integer_set || length_set) {
        return std::unexpected(real_value_inactive_fields());
      }
      value.kind = SqlValueKind::Real;
      value.real = record.real_value;
      emit(value);
      return {};
    case TESSORADB_VALUE_TEXT_V1: {
      if (boolean_set || integer_set || real_word_set) {
        return std::unexpected(text_value_inactive_fields());
      }
      if (runtime::exceeds_sqlite_value_limit(record.length)) {
        return std::unexpected(oversized_value());
      }
      auto text = slice_text(record.data, record.length, "text SQL value");
      if (!text) return std::unexpected(std::move(text.error()));
      value.kind = SqlValueKind::Text;
      // Still a view of the host's bytes: whoever receives it must copy or encode it to keep it
      // beyond the host's call.
      value.bytes = {reinterpret_cast<const std::uint8_t*>(text->data()), text->size()};
      emit(value);
      return {};
    }
    case TESSORADB_VALUE_BLOB_V1:
      if (boolean_set || integer_set || real_word_set) {
        return std::unexpected(blob_value_inactive_fields());
      }
      if (runtime::exceeds_sqlite_value_limit(record.length)) {
        return std::unexpected(oversized_value());
      }
      // Taken before the null test, so an empty blob may come with null data. Its kind is still
      // set, which keeps it apart from SQL NULL.
      if (record.length == 0) {
        value.kind = SqlValueKind::Blob;
        emit(value);
        return {};
      }
      if (record.data == nullptr) return std::unexpected(null_slice_data("blob SQL value"));
      value.kind = SqlValueKind::Blob;
      // The length has passed SQLite's limit by now, so narrowing it to `size_t` cannot change it.
      value.bytes = {static_cast<const std::uint8_t*>(record.data),
                     static_cast<std::size_t>(record.length)};
      emit(value);
      return {};
    default: return std::unexpected(value_kind_invalid());
  }
}

Result<void> check_item_size(const TessoraDbBindingV1& item) {
  if (item.size != sizeof(TessoraDbBindingV1)) return std::unexpected(wrong_record_size("binding"));
  return {};
}

// Writes the positional items, lent, over `values`, keeping its storage.
Result<void> parse_positional(const TessoraDbBindingsV1& bindings, std::vector<LentValue>& values) {
  values.clear();
  // A count of 3 reserves 3 places; a count of 5000 reserves 1024, and the rest are made by
  // `push_back` as items prove readable.
  values.reserve(static_cast<std::size_t>(std::min(bindings.count, kReservedBindingItems)));
  for (std::uint64_t index = 0; index < bindings.count; ++index) {
    const TessoraDbBindingV1& item = bindings.items[index];
    // Indexing steps by this struct's size, so after an item of another size the following ones
    // would be read from the wrong places. The walk stops before using anything else of it.
    if (item.size != sizeof(TessoraDbBindingV1))
      return std::unexpected(wrong_record_size("binding"));
    if (item.reserved != 0 || item.name_length != 0) {
      return std::unexpected(positional_binding_named());
    }
    if (auto read = read_value(item.value, [&](const LentValue& value) { values.push_back(value); });
        !read) {
      return read;
    }
  }
  return {};
}

// Checks the named items in order, their values lent, into `entries` in
// ascending byte order of the names: the order a named list keeps.
Result<void> parse_named(const TessoraDbBindingsV1& bindings, std::vector<LentNamed>& entries) {
  // The map sorts the names and finds duplicates in one pass. Its keys view the host's names, so
  // none is copied here; names given as b, A, a come out as A, a, b.
  std::map<std::string_view, LentValue> values;
  for (std::uint64_t index = 0; index < bindings.count; ++index) {
    const TessoraDbBindingV1& item = bindings.items[index];
    if (auto sized = check_item_size(item); !sized)
      return std::unexpected(std::move(sized.error()));
    if (item.reserved != 0) return std::unexpected(named_binding_reserved_nonzero());
    auto name = slice_text(item.name, item.name_length, "binding name");
    if (!name) return std::unexpected(std::move(name.error()));
    if (name->empty()) return std::unexpected(named_binding_name_empty());
    LentValue value;
    if (auto read = read_value(item.value, [&value](const LentValue& lent) { value = lent; });
        !read) {
      return read;
    }
    // `try_emplace` leaves the first value in place and reports the clash, so a repeated name is
    // refused, not overwritten. Names are compared by their exact bytes: a and A are two names.
    if (!values.try_emplace(*name, value).second) {
      return std::unexpected(named_binding_duplicated(*name));
    }
  }
  entries.assign(values.begin(), values.end());
  return {};
}

}  // namespace

Result<SqlValue> parse_value(const TessoraDbValueV1& record) {
  SqlValue parsed;
  // The copy is made inside the callback, which runs only once the whole record has passed its
  // checks; a refusal returns the error and drops the untouched `parsed`.
  if (auto read = read_value(record, [&](const LentValue& value) { parsed = value.to_value(); });
      !read) {
    return std::unexpected(std::move(read.error()));
  }
  return parsed;
}

namespace {

// Writes the bindings over `out`: positional ones through `positional`,
// named ones through `named`, each taking the lent values. After a refusal
// `out` holds some valid bindings, not necessarily the host's.
template <class Positional, class Named>
Result<void> parse_bindings_into(const TessoraDbBindingsV1* bindings, Bindings& out,
                                 std::vector<LentValue>& lent, Positional&& positional,
                                 Named&& named) {
  // `out` may still hold an earlier statement's bindings when the thread keeps it, so binding
  // nothing has to reset it; returning at once would bind the old values again.
  if (bindings == nullptr) {
    out.reset_positional();
    return {};
  }
  if (bindings->size != sizeof(TessoraDbBindingsV1)) {
    return std::unexpected(wrong_record_size("bindings"));
  }
  // Null items are accepted with a count of zero, since the loops then never index them.
  if (bindings->count != 0 && bindings->items == nullptr) {
    return std::unexpected(binding_items_null());
  }
  switch (bindings->kind) {
    case TESSORADB_BINDINGS_POSITIONAL_V1:
      // The list belongs to the caller because bindings lent from it may be used after this
      // function returns.
      if (auto parsed = parse_positional(*bindings, lent); !parsed) return parsed;
      return positional(std::span<const LentValue>(lent));
    case TESSORADB_BINDINGS_NAMED_V1: {
      // Local to this case, so `named` must copy or encode what it needs before it returns.
      std::vector<LentNamed> entries;
      if (auto parsed = parse_named(*bindings, entries); !parsed) return parsed;
      return named(std::span<const LentNamed>(entries));
    }
    default: return std::unexpected(bindings_kind_invalid());
  }
}

}  // namespace

Result<Bindings> parse_bindings(const TessoraDbBindingsV1* bindings) {
  Bindings parsed;
  std::vector<LentValue> lent;
  auto copied = [&parsed](std::span<const LentValue> values) -> Result<void> {
    Bindings::Positional& copies = parsed.reset_positional();
    copies.reserve(values.size());
    for (const LentValue& value : values) copies.push_back(value.to_value());
    return {};
  };
  auto copied_named = [&parsed](std::span<const LentNamed> entries) -> Result<void> {
    Bindings::Named copies;
    for (const auto& [name, value] : entries) {
      // The entries arrive in ascending byte order, so each belongs at the end and the hint spares
      // a search. A wrong hint would cost time, not order.
      copies.emplace_hint(copies.end(), std::string(name), value.to_value());
    }
    parsed = Bindings::named(std::move(copies));
    return {};
  };
  if (auto done = parse_bindings_into(bindings, parsed, lent, copied, copied_named); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return parsed;
}

// Writes over what the thread kept from its last statement. The result must be checked before
// `bindings()` is used, since a refusal can leave other values there.
Result<void> KeptBindings::parse(const TessoraDbBindingsV1* bindings) {
  Bindings& out = *kept_;
  return parse_bindings_into(
      bindings, out, *lent_,
      [&out](std::span<const LentValue> values) -> Result<void> {
        // Only texts and blobs count, as other kinds leave `bytes` empty. With the bound at 65536,
        // a blob of 40000 bytes and a text of 30000 make 70000 and the whole list is lent, while
        // the blob alone is encoded.
        std::size_t value_bytes = 0;
        for (const LentValue& value : values) value_bytes += value.bytes.size();
        auto encoded = value_bytes >= kLentValueBytes ? out.lend(values) : out.encode_lent(values);
        if (!encoded) {
          return std::unexpected(translate(std::move(encoded.error())));
        }
        return {};
      },
      [&out](std::span<const LentNamed> entries) -> Result<void> {
        // Named lists are encoded whatever their size: `entries` views a vector that is gone once
        // the parse returns, so it could not back a loan.
        if (auto encoded = out.encode_lent_named(entries); !encoded) {
          return std::unexpected(translate(std::move(encoded.error())));
        }
        return {};
      });
}

}  // namespace tessoradb::app::abi
