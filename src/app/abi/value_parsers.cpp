#include "app/abi/value_parsers.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <utility>

#include "app/abi/export_frame.hpp"
#include "app/sdk/error_translation.hpp"
#include "runtime/domain/value_limits.hpp"

namespace tessoradb::app::abi {

namespace {

using integrator::Bindings;
using integrator::SqlValue;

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
  return std::bit_cast<std::uint64_t>(value) != 0;
}

// Checks one value record and hands its value to `emit` (called once, on
// success only), so that a list is filled without a Result per value.
template <class Emit>
Result<void> read_value(const TessoraDbValueV1& record, Emit&& emit) {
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
      emit(SqlValue::null());
      return {};
    case TESSORADB_VALUE_BOOLEAN_V1:
      if (record.boolean_value > 1 || integer_set || real_word_set || length_set) {
        return std::unexpected(boolean_value_not_canonical());
      }
      emit(SqlValue::boolean(record.boolean_value == 1));
      return {};
    case TESSORADB_VALUE_INTEGER_V1:
      if (boolean_set || real_word_set || length_set) {
        return std::unexpected(integer_value_inactive_fields());
      }
      emit(SqlValue::integer(record.integer_value));
      return {};
    case TESSORADB_VALUE_REAL_V1:
      if (boolean_set || integer_set || length_set) {
        return std::unexpected(real_value_inactive_fields());
      }
      emit(SqlValue::real(record.real_value));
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
      emit(SqlValue::text(std::string(*text)));
      return {};
    }
    case TESSORADB_VALUE_BLOB_V1:
      if (boolean_set || integer_set || real_word_set) {
        return std::unexpected(blob_value_inactive_fields());
      }
      if (runtime::exceeds_sqlite_value_limit(record.length)) {
        return std::unexpected(oversized_value());
      }
      if (record.length == 0) {
        emit(SqlValue::blob({}));
        return {};
      }
      if (record.data == nullptr) return std::unexpected(null_slice_data("blob SQL value"));
      emit(SqlValue::blob(integrator::Bytes(record.data, record.data + record.length)));
      return {};
    default: return std::unexpected(value_kind_invalid());
  }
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
    if (item.size != sizeof(TessoraDbBindingV1))
      return std::unexpected(wrong_record_size("binding"));
    if (item.reserved != 0 || item.name_length != 0) {
      return std::unexpected(positional_binding_named());
    }
    if (auto read =
            read_value(item.value, [&](SqlValue&& value) { values.push_back(std::move(value)); });
        !read) {
      return read;
    }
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
  SqlValue parsed;
  if (auto read = read_value(record, [&](SqlValue&& value) { parsed = std::move(value); }); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return parsed;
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

}  // namespace

Result<Bindings> parse_bindings(const TessoraDbBindingsV1* bindings) {
  Bindings parsed;
  if (auto done = parse_bindings_into(bindings, parsed); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return parsed;
}

Result<void> KeptBindings::parse(const TessoraDbBindingsV1* bindings) {
  return parse_bindings_into(bindings, *kept_);
}

}  // namespace tessoradb::app::abi
