/*
 * Lays publication outcomes and rebase results out as the fixed-size C records the host reads.
 * Both kinds start from a zeroed record with its size and version filled in, so a field that a
 * branch leaves alone reaches the host as zero. Text and lists don't fit such a record and travel
 * in runtime buffers: a conflict's reason directly, a rebase's details after being encoded to
 * bytes. An encoding or allocation error is passed on in place of a record.
 */
#include "interface/sync_records.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include "interface/lib/buffers.hpp"
#include "runtime/domain/wire_records/recipes.hpp"

namespace tessoradb::interface {
namespace {

// Taking the array by reference admits only 32-byte fields; the copy's length comes from the
// digest, so its bytes must not exceed that.
void write_digest(std::uint8_t (&field)[32], const runtime::Digest& digest) {
  const auto bytes = digest.bytes();
  std::copy(bytes.begin(), bytes.end(), field);
}

// Writes an optional digest and answers its presence flag.
std::uint32_t write_optional_digest(std::uint8_t (&field)[32],
                                    const std::optional<runtime::Digest>& digest) {
  // The field is left untouched here, so its zero bytes depend on the caller having started from a
  // zeroed record.
  if (!digest) return 0;
  write_digest(field, *digest);
  return 1;
}

TessoraDbRuntimeSyncOutcomeV1 empty_outcome_record() {
  TessoraDbRuntimeSyncOutcomeV1 record{};
  record.size = sizeof(TessoraDbRuntimeSyncOutcomeV1);
  record.version = 1;
  return record;
}

// Appends values back to back with no field tags, so the order of the calls is the format and a
// reader must follow it exactly. Variable-length values carry a u64 length first: the string "ab"
// takes ten bytes, seven zeros, 2, then the two letters.
class DetailsWriter {
 public:
  // Written without a length, unlike `string`, so the reader finds it at a fixed place.
  void magic(std::string_view text) { bytes_.insert(bytes_.end(), text.begin(), text.end()); }
  void u8(std::uint8_t value) { bytes_.push_back(value); }
  void u32(std::uint32_t value) {
    // Most significant byte first: 0x01020304 is pushed as 01 02 03 04, the cast keeping the low
    // eight bits of each shift. The counter must be signed, as the loop ends when it drops below
    // zero.
    for (int shift = 24; shift >= 0; shift -= 8) bytes_.push_back(std::uint8_t(value >> shift));
  }
  void u64(std::uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) bytes_.push_back(std::uint8_t(value >> shift));
  }
  void bytes(std::span<const std::uint8_t> value) {
    u64(value.size());
    bytes_.insert(bytes_.end(), value.begin(), value.end());
  }
  void string(std::string_view value) {
    u64(value.size());
    bytes_.insert(bytes_.end(), value.begin(), value.end());
  }
  void strings(const std::vector<std::string>& values) {
    u64(values.size());
    for (const auto& value : values) string(value);
  }
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace

runtime::Result<TessoraDbRuntimeSyncOutcomeV1> abi_outcome(
    std::uint64_t token, const runtime::PublicationOutcome& outcome) {
  auto record = empty_outcome_record();
  record.outcome = token;
  if (const auto* published = std::get_if<runtime::PublishedSync>(&outcome)) {
    record.kind = 1;
    write_digest(record.identifier, published->identifier);
    record.has_base_revision =
        write_optional_digest(record.base_revision, published->base_revision);
    write_digest(record.revision, published->revision);
    record.head_epoch = published->head_epoch;
    record.transaction_count = published->transaction_ids.size();
    return record;
  }
  // `std::get` throws on any other alternative, so one added to the variant needs its own branch
  // before this.
  const auto& conflict = std::get<runtime::SyncConflict>(outcome);
  record.kind = 2;
  write_digest(record.identifier, conflict.identifier);
  record.has_base_revision = write_optional_digest(record.base_revision, conflict.base_revision);
  record.has_remote_revision =
      write_optional_digest(record.remote_revision, conflict.remote_revision);
  // The flag tells a remote epoch of 0 from no epoch at all.
  if (conflict.remote_epoch) {
    record.has_remote_epoch = 1;
    record.remote_epoch = *conflict.remote_epoch;
  }
  // Allocated last: nothing after it can fail, so no registered buffer is left behind without a
  // record naming it.
  auto reason = allocate_text_buffer(conflict.reason);
  if (!reason) return std::unexpected(std::move(reason.error()));
  record.reason = *reason;
  return record;
}

runtime::Result<TessoraDbRuntimeSyncOutcomeV1> sync_operation_output(
    std::uint64_t token, const std::optional<runtime::PublicationOutcome>& outcome) {
  // Without an outcome the token is dropped and the record's own token field stays 0.
  if (outcome) return abi_outcome(token, *outcome);
  return empty_outcome_record();
}

runtime::Result<std::vector<std::uint8_t>> encode_rebase_details(
    const runtime::RebaseResult& result) {
  // Decided before the first byte, because the magic leads and all records share one layout: one
  // checked recipe among three makes all three carry an encoded recipe.
  const bool second_format =
      std::ranges::any_of(result.quarantined, [](const auto& record) {
        return record.recipe.is_checked();
      });
  DetailsWriter out;
  out.magic(second_format ? "SVQ2" : "SVQ1");
  out.strings(result.already_published);
  out.strings(result.replayed);
  out.u64(result.quarantined.size());
  for (const auto& record : result.quarantined) {
    out.u64(record.sequence);
    // A missing code still takes its four bytes, as zero, so this flag is what tells it from a
    // real code 0.
    out.u8(record.error_code ? 1 : 0);
    // The i32 as its four bytes.
    out.u32(static_cast<std::uint32_t>(record.error_code.value_or(0)));
    out.string(record.error_name);
    out.string(record.error_message);
    out.string(record.recipe.transaction_id());
    out.u64(record.recipe.statements().size());
    for (const auto& statement : record.recipe.statements()) {
      out.string(statement.sql);
      out.bytes(statement.params);
    }
    if (second_format) {
      // A span of one encodes this record's recipe alone; a failure gives up the whole details,
      // not just this record.
      auto encoded = runtime::wire_records::encode_recipes(std::span(&record.recipe, 1));
      if (!encoded) {
        return std::unexpected(encoded.error().into(runtime::ErrorKind::InternalFailure));
      }
      out.bytes(*encoded);
    }
  }
  out.strings(result.pending);
  return out.take();
}

runtime::Result<TessoraDbRuntimeRebaseResultV1> abi_rebase_result(
    const runtime::RebaseResult& result) {
  auto details = encode_rebase_details(result);
  if (!details) return std::unexpected(std::move(details.error()));
  auto buffer = allocate_buffer(std::move(*details));
  if (!buffer) return std::unexpected(std::move(buffer.error()));
  TessoraDbRuntimeRebaseResultV1 record{};
  record.size = sizeof(TessoraDbRuntimeRebaseResultV1);
  record.version = 1;
  record.connections_reset = result.connection_reset ? 1 : 0;
  write_digest(record.revision, result.base_revision);
  // The counts repeat the lengths of the lists in the details, in the order they are encoded
  // there.
  record.remote_transaction_count = result.already_published.size();
  record.replayed_transaction_count = result.replayed.size();
  record.quarantined_count = result.quarantined.size();
  record.extra_transaction_count = result.pending.size();
  record.details = *buffer;
  return record;
}

}  // namespace tessoradb::interface
