/*
 * Decodes the binary details of a rebase into lists of transactions and quarantine records, then
 * ties them to the fixed result record. One reader moves through the buffer from front to back, so
 * the order of the reads is the format itself, and moving one would misread everything after it.
 * The magic decides once whether each quarantine record ends with a recipe. The first failure
 * abandons the whole result, and the record's counts are compared only after the buffer has been
 * decoded to its end.
 */
#include "app/integrator/rebase_details.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "app/integrator/detail_reader.hpp"
#include "app/integrator/sync_errors.hpp"

namespace tessoradb::app::integrator {

namespace rebase_details_decoding {
namespace {

// Sequence, flag, code, three text lengths and the statement count.
constexpr std::uint64_t kSmallestQuarantineRecord = 8 + 1 + 4 + 8 + 8 + 8 + 8;
// SQL length and parameter length.
constexpr std::uint64_t kSmallestRecipeStatement = 16;

// Reads one record and leaves the reader at the start of the next. `with_recipe` has to match the
// buffer's magic: a wrong value would skip or invent a trailing field and shift all later reads.
Result<QuarantineRecord> read_quarantine_record(DetailReader& reader, bool with_recipe) {
  QuarantineRecord record;
  auto fixed = reader.take(9);
  if (!fixed) return std::unexpected(std::move(fixed.error()));
  // The sequence is big-endian: each step shifts the earlier bytes up by eight bits, so six zero
  // bytes followed by 01 and 02 give 1 * 256 + 2 = 258.
  for (std::size_t index = 0; index < 8; ++index) {
    record.sequence = (record.sequence << 8) | (*fixed)[index];
  }
  const std::uint8_t has_code = (*fixed)[8];
  if (has_code > 1) return std::unexpected(sync_errors::details_error_code_flag_invalid());
  // The four code bytes are present even when the flag is 0. They must be taken either way to keep
  // the reader aligned, and without the flag their value is ignored.
  auto code = reader.take(4);
  if (!code) return std::unexpected(std::move(code.error()));
  std::uint32_t code_bits = 0;
  for (const std::uint8_t byte : *code) code_bits = (code_bits << 8) | byte;
  // The cast reinterprets the bits as two's complement, so FF FF FF FE becomes -2. A code of 0
  // with the flag set is stored as a present 0.
  if (has_code == 1) record.error_code = static_cast<std::int32_t>(code_bits);

  auto name = reader.string();
  if (!name) return std::unexpected(std::move(name.error()));
  record.error_name = std::move(*name);
  auto message = reader.string();
  if (!message) return std::unexpected(std::move(message.error()));
  record.error_message = std::move(*message);
  auto transaction = reader.string();
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  record.transaction_id = std::move(*transaction);

  // The count is read together with the 16 bytes a statement needs at least, for its two lengths
  // when both SQL and parameters are empty.
  auto statements = reader.count("recipe-statement", kSmallestRecipeStatement);
  if (!statements) return std::unexpected(std::move(statements.error()));
  record.statements.reserve(static_cast<std::size_t>(*statements));
  for (std::uint64_t index = 0; index < *statements; ++index) {
    auto sql = reader.string();
    if (!sql) return std::unexpected(std::move(sql.error()));
    auto params = reader.sized();
    if (!params) return std::unexpected(std::move(params.error()));
    record.statements.push_back({std::move(*sql), std::move(*params)});
  }
  // An empty recipe in an SVQ2 buffer still sets the optional, so an unset recipe means the buffer
  // was SVQ1.
  if (with_recipe) {
    auto recipe = reader.sized();
    if (!recipe) return std::unexpected(std::move(recipe.error()));
    record.recipe = std::move(*recipe);
  }
  return record;
}

}  // namespace
}  // namespace rebase_details_decoding

Result<RebaseResult> decode_rebase_details(std::span<const std::uint8_t> details) {
  using rebase_details_decoding::kSmallestQuarantineRecord;
  using rebase_details_decoding::read_quarantine_record;
  DetailReader reader(details);
  auto magic_bytes = reader.take(4);
  if (!magic_bytes) return std::unexpected(std::move(magic_bytes.error()));
  const std::string_view magic(reinterpret_cast<const char*>(magic_bytes->data()), 4);
  if (magic != "SVQ2" && magic != "SVQ1") {
    return std::unexpected(sync_errors::details_invalid_magic());
  }
  const bool with_recipes = magic == "SVQ2";

  RebaseResult result;
  auto first = reader.strings();
  if (!first) return std::unexpected(std::move(first.error()));
  result.first_transaction_ids = std::move(*first);
  auto second = reader.strings();
  if (!second) return std::unexpected(std::move(second.error()));
  result.second_transaction_ids = std::move(*second);

  // The smallest record is 8 + 1 + 4 + 4 * 8 = 45 bytes. That stays a lower bound for SVQ2 too,
  // whose records only add a recipe.
  auto quarantined = reader.count("quarantine", kSmallestQuarantineRecord);
  if (!quarantined) return std::unexpected(std::move(quarantined.error()));
  result.quarantined.reserve(static_cast<std::size_t>(*quarantined));
  for (std::uint64_t index = 0; index < *quarantined; ++index) {
    auto record = read_quarantine_record(reader, with_recipes);
    if (!record) return std::unexpected(std::move(record.error()));
    result.quarantined.push_back(std::move(*record));
  }

  // The third list follows the quarantine records, so it can be reached only after each of them
  // has been read in full.
  auto third = reader.strings();
  if (!third) return std::unexpected(std::move(third.error()));
  result.third_transaction_ids = std::move(*third);
  if (!reader.at_end()) return std::unexpected(sync_errors::details_trailing_bytes());
  return result;
}

Result<RebaseResult> rebase_result_from_raw(const TessoraDbRuntimeRebaseResultV1& record,
                                            std::span<const std::uint8_t> details) {
  auto result = decode_rebase_details(details);
  if (!result) return result;
  // The lists are paired with the counts by meaning, not by name: the first list answers to the
  // remote count and the third to the extra count. One list that is an entry short refuses the
  // whole result.
  if (result->first_transaction_ids.size() != record.remote_transaction_count ||
      result->second_transaction_ids.size() != record.replayed_transaction_count ||
      result->quarantined.size() != record.quarantined_count ||
      result->third_transaction_ids.size() != record.extra_transaction_count) {
    return std::unexpected(sync_errors::details_disagree_with_counts());
  }
  if (record.connections_reset > 1) {
    return std::unexpected(sync_errors::details_connection_reset_invalid());
  }
  // The flag and the revision come from the fixed record, not from the buffer, and are filled in
  // only once every check has passed.
  result->connection_reset = record.connections_reset == 1;
  result->revision = digest_from(record.revision);
  return result;
}

}  // namespace tessoradb::app::integrator
