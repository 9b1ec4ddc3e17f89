/*
 * Turns a quarantine record into canonical JSON bytes and back, reporting refusals as wire errors.
 * The recipe travels as a one-element recipe list in Base64, while its format number and
 * transaction id are repeated as plain members, which decoding checks against the recipe itself.
 * Decoding ends by encoding its own result, so the encoder's rules also bind whatever is read.
 */
#include "runtime/sync/rebase/quarantine_record.hpp"

#include <limits>
#include <string_view>
#include <utility>

#include "runtime/domain/canonical_json.hpp"
#include "runtime/domain/utf8.hpp"
#include "runtime/domain/wire/base64.hpp"
#include "runtime/domain/wire_records/field_readers.hpp"
#include "runtime/domain/wire_records/recipes.hpp"

namespace tessoradb::runtime::rebase {
namespace {

using wire_records::invalid;
using wire_records::member;

// Format 2 marks a recipe that carries statement outcomes, so that an older
// reader refuses what it could not replay faithfully.
std::int64_t format_for(const Recipe& recipe) {
  return recipe.is_checked() ? 2 : 1;
}

// Null is a success holding an empty optional, which keeps "no code" apart from the error for a
// value that is not an integer.
WireResult<std::optional<std::int32_t>> read_error_code(const WireValue& value) {
  if (value.is_null()) return std::optional<std::int32_t>();
  const auto integer = value.as_integer();
  if (!integer) return std::unexpected(invalid("quarantine error code is invalid"));
  // The range is tested before the narrowing cast, which would otherwise change the number
  // silently: 2147483647 is kept, 2147483648 is refused.
  if (*integer < std::numeric_limits<std::int32_t>::min() ||
      *integer > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(invalid("quarantine error code is outside the supported range"));
  }
  return std::optional<std::int32_t>(static_cast<std::int32_t>(*integer));
}

}  // namespace

WireResult<std::vector<std::uint8_t>> encode_quarantine(const QuarantineRecord& record) {
  if (record.error_name.empty()) {
    return std::unexpected(invalid("quarantine error name must be non-empty"));
  }
  // The span views the record's own recipe as a list of one, so the recipe is not copied to be
  // encoded.
  auto recipe_list = wire_records::encode_recipes(std::span<const Recipe>(&record.recipe, 1));
  if (!recipe_list) return std::unexpected(std::move(recipe_list.error()));
  // The field is unsigned but the wire integer is signed, so the conversion can fail: 2^63 - 1
  // passes and 2^63 is refused.
  auto sequence = wire_records::wire_integer(record.sequence, "quarantine sequence");
  if (!sequence) return std::unexpected(std::move(sequence.error()));
  if (!is_valid_utf8(std::string_view(record.error_name)) ||
      !is_valid_utf8(std::string_view(record.error_message))) {
    return std::unexpected(invalid("quarantine error text is not valid UTF-8"));
  }

  const WireValue error_code =
      record.error_code ? WireValue::integer(*record.error_code) : WireValue::null();
  // These names must stay the same as the list decode_quarantine demands; a member added or
  // renamed only here would make the final check there useless, since no record written could be
  // read.
  return canonical_json(WireValue::object({
      {"error_code", error_code},
      {"error_message", WireValue::string(record.error_message)},
      {"error_name", WireValue::string(record.error_name)},
      {"format", WireValue::integer(format_for(record.recipe))},
      {"recipe", WireValue::string(wire::standard_base64(*recipe_list))},
      {"sequence", std::move(*sequence)},
      {"transaction_id", WireValue::string(record.recipe.transaction_id())},
  }));
}

WireResult<QuarantineRecord> decode_quarantine(std::span<const std::uint8_t> bytes) {
  auto value = wire_records::parse(bytes);
  if (!value) return std::unexpected(std::move(value.error()));
  auto shape = wire_records::exact_object(*value,
                                          {"error_code", "error_message", "error_name", "format",
                                           "recipe", "sequence", "transaction_id"},
                                          "quarantine record");
  if (!shape) return std::unexpected(std::move(shape.error()));
  const WireObject& object = **shape;

  // A member that is not an integer gives an empty optional, which differs from both numbers and
  // so is refused here. The dereference further down therefore meets only 1 or 2.
  const auto format = member(object, "format").as_integer();
  if (format != 1 && format != 2) {
    return std::unexpected(invalid("quarantine record format is unsupported"));
  }

  auto recipe_text = wire_records::string(member(object, "recipe"), "recipe");
  if (!recipe_text) return std::unexpected(std::move(recipe_text.error()));
  auto recipe_list = wire::decode_standard_base64(*recipe_text);
  if (!recipe_list) return std::unexpected(std::move(recipe_list.error()));
  auto recipes = wire_records::decode_recipes(*recipe_list);
  if (!recipes) return std::unexpected(std::move(recipes.error()));
  // An empty list has no front() to take, and a longer one would lose recipes without notice.
  if (recipes->size() != 1) {
    return std::unexpected(invalid("quarantine recipe identity is invalid"));
  }
  Recipe& recipe = recipes->front();
  // The number is derived again from the decoded recipe, so a checked recipe under format 1 is
  // refused, and so is an unchecked one under format 2.
  if (*format != format_for(recipe)) {
    return std::unexpected(invalid("quarantine version disagrees with recipe"));
  }

  auto transaction_id = wire_records::string(member(object, "transaction_id"), "transaction_id");
  if (!transaction_id) return std::unexpected(std::move(transaction_id.error()));
  // The outer id is only compared, not kept: the record's transaction_id() answers from the
  // recipe.
  if (*transaction_id != recipe.transaction_id()) {
    return std::unexpected(invalid("quarantine recipe identity is invalid"));
  }

  auto error_code = read_error_code(member(object, "error_code"));
  if (!error_code) return std::unexpected(std::move(error_code.error()));
  auto error_name = wire_records::string(member(object, "error_name"), "error name");
  if (!error_name) return std::unexpected(std::move(error_name.error()));
  if (error_name->empty()) {
    return std::unexpected(invalid("quarantine error name must be non-empty"));
  }
  auto sequence = wire_records::nonnegative(member(object, "sequence"), "quarantine sequence");
  if (!sequence) return std::unexpected(std::move(sequence.error()));
  auto error_message = wire_records::string(member(object, "error_message"), "error message");
  if (!error_message) return std::unexpected(std::move(error_message.error()));

  // The recipe is moved out of the decoded list here, so the checks that read it have to come
  // before this point.
  QuarantineRecord record{
      .recipe = std::move(recipe),
      .error_name = std::string(*error_name),
      .error_message = std::string(*error_message),
      .error_code = *error_code,
      .sequence = *sequence,
  };
  // Whatever is read must be writable again, or the branch could load a
  // record it could then not store.
  auto reencoded = encode_quarantine(record);
  // Only the success of the encoding matters; its bytes are dropped.
  if (!reencoded) return std::unexpected(std::move(reencoded.error()));
  return record;
}

}  // namespace tessoradb::runtime::rebase
