#include "app/abi/value_parsers.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <utility>

#include "app/abi/export_frame.hpp"

namespace tessoradb::app::abi {

namespace {

using integrator::Bindings;
using integrator::SqlValue;

// Positional values reserved before the first item is read; beyond it the
// list grows as items are read, so a wrong count costs nothing up front.
constexpr std::uint64_t kReservedBindingItems = 1024;

// Negative zero counts as set: the word is compared, not the number.
bool real_set(double value) {
  return std::bit_cast<std::uint64_t>(value) != 0;
}

Result<SqlValue> parse_text(const TessoraDbValueV1& record) {
  auto text = slice_text(record.data, record.length, "text SQL value");
  if (!text) return std::unexpected(std::move(text.error()));
  return SqlValue::text(std::string(*text));
}

Result<SqlValue> parse_blob(const TessoraDbValueV1& record) {
  if (record.length == 0) return SqlValue::blob({});
  if (record.data == nullptr) return std::unexpected(null_slice_data("blob SQL value"));
  return SqlValue::blob(integrator::Bytes(record.data, record.data + record.length));
}

Result<void> check_item_size(const TessoraDbBindingV1& item) {
  if (item.size != sizeof(TessoraDbBindingV1)) return std::unexpected(wrong_record_size("binding"));
  return {};
}

// Writes the positional items over `out`, keeping its list's storage.
Result<void> parse_positional(const TessoraDbBindingsV1& bindings, Bindings& out) {
  Bindings::Positional& values = out.reset_positional();
  values.reserve(static_cast<std::size_t>(std::min(bindings.count, kReservedBindingItems)));
  for (std::uint64_t index = 0; index < bindings.count; ++index) {
    const TessoraDbBindingV1& item = bindings.items[index];
    if (auto sized = check_item_size(item); !sized)
      return std::unexpected(std::move(sized.error()));
    if (item.reserved != 0 || item.name_length != 0) {
      return std::unexpected(positional_binding_named());
    }
    auto value = parse_value(item.value);
    if (!value) return std::unexpected(std::move(value.error()));
    values.push_back(std::move(*value));
  }
  return {};
}

Result<Bindings> parse_named(const TessoraDbBindingsV1& bindings) {
  Bindings::Named values;
  for (std::uint64_t index = 0; index < bindings.count; ++index) {
    const TessoraDbBindingV1& item = bindings.items[index];
    if (auto sized = check_item_size(item); !sized)
      return std::unexpected(std::move(sized.error()));
    if (item.reserved != 0) return std::unexpected(named_binding_reserved_nonzero());
    auto name = slice_text(item.name, item.name_length, "binding name");
    if (!name) return std::unexpected(std::move(name.error()));
    if (name->empty()) return std::unexpected(named_binding_name_empty());
    auto value = parse_value(item.value);
    if (!value) return std::unexpected(std::move(value.error()));
    auto [position, inserted] = values.try_emplace(std::string(*name), std::move(*value));
    if (!inserted) return std::unexpected(named_binding_duplicated(*name));
  }
  return Bindings::named(std::move(values));
}

}  // namespace

Result<SqlValue> parse_value(const TessoraDbValueV1& record) {
  if (record.size != sizeof(TessoraDbValueV1))
    return std::unexpected(wrong_record_size("SQL value"));
  if (record.reserved != 0) return std::unexpected(value_reserved_nonzero());
  const bool boolean_set = record.boolean_value != 0;
  const bool integer_set = record.integer_value != 0;
  const bool real_word_set = real_set(record.real_value);
  const bool length_set = record.length != 0;
  switch (record.kind) {
    case TESSORADB_VALUE_NULL_V1:
      if (boolean_set || integer_set || real_word_set || length_set) {
        return std::unexpected(null_value_inactive_fields());
      }
      return SqlValue::null();
    case TESSORADB_VALUE_BOOLEAN_V1:
      if (record.boolean_value > 1 || integer_set || real_word_set || length_set) {
        return std::unexpected(boolean_value_not_canonical());
      }
      return SqlValue::boolean(record.boolean_value == 1);
    case TESSORADB_VALUE_INTEGER_V1:
      if (boolean_set || real_word_set || length_set) {
        return std::unexpected(integer_value_inactive_fields());
      }
      return SqlValue::integer(record.integer_value);
    case TESSORADB_VALUE_REAL_V1:
      if (boolean_set || integer_set || length_set) {
        return std::unexpected(real_value_inactive_fields());
      }
      return SqlValue::real(record.real_value);
    case TESSORADB_VALUE_TEXT_V1:
      if (boolean_set || integer_set || real_word_set) {
        return std::unexpected(text_value_inactive_fields());
      }
      return parse_text(record);
    case TESSORADB_VALUE_BLOB_V1:
      if (boolean_set || integer_set || real_word_set) {
        return std::unexpected(blob_value_inactive_fields());
      }
      return parse_blob(record);
    default: return std::unexpected(value_kind_invalid());
  }
}

namespace {

// Writes the bindings over `out`; after a refusal `out` holds some valid
// bindings, not necessarily the host's.
Result<void> parse_bindings_into(const TessoraDbBindingsV1* bindings, Bindings& out) {
  if (bindings == nullptr) {
    out.reset_positional();
    return {};
  }
  if (bindings->size != sizeof(TessoraDbBindingsV1)) {
    return std::unexpected(wrong_record_size("bindings"));
  }
  if (bindings->count != 0 && bindings->items == nullptr) {
    return std::unexpected(binding_items_null());
  }
  switch (bindings->kind) {
    case TESSORADB_BINDINGS_POSITIONAL_V1: return parse_positional(*bindings, out);
    case TESSORADB_BINDINGS_NAMED_V1: {
      auto named = parse_named(*bindings);
      if (!named) return std::unexpected(std::move(named.error()));
      out = std::move(*named);
      return {};
    }
    default: return std::unexpected(bindings_kind_invalid());
  }
}

// The bindings a thread keeps for its statements, and whether one holds them.
struct ThreadBindings {
  Bindings bindings;
  bool held = false;
};

ThreadBindings& thread_bindings() noexcept {
  thread_local ThreadBindings kept;
  return kept;
}

// Longer lists are rare and not worth holding on to.
constexpr std::size_t kLargestKeptBindings = 64;

}  // namespace

Result<Bindings> parse_bindings(const TessoraDbBindingsV1* bindings) {
  Bindings parsed;
  if (auto done = parse_bindings_into(bindings, parsed); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return parsed;
}

KeptBindings::KeptBindings() noexcept : bindings_(&own_) {
  ThreadBindings& kept = thread_bindings();
  if (kept.held) return;
  kept.held = true;
  bindings_ = &kept.bindings;
}

KeptBindings::~KeptBindings() {
  if (bindings_ == &own_) return;
  ThreadBindings& kept = thread_bindings();
  // The values go now (a large text or blob is not kept); the list's room
  // stays for the next statement unless it grew large.
  const auto* values = kept.bindings.as_positional();
  if (values != nullptr && values->capacity() <= kLargestKeptBindings) {
    kept.bindings.reset_positional();
  } else {
    kept.bindings = Bindings();
  }
  kept.held = false;
}

Result<void> KeptBindings::parse(const TessoraDbBindingsV1* bindings) {
  return parse_bindings_into(bindings, *bindings_);
}

}  // namespace tessoradb::app::abi
