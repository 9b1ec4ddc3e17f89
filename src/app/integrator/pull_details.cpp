/*
 * Decodes the details buffer that accompanies an automatic-sync status and cross-checks it against
 * the status record. The record's last outcome decides which of two rules applies: either a
 * complete buffer is required, or there must be no details at all.
 */
#include "app/integrator/pull_details.hpp"

#include <string_view>
#include <utility>

#include "app/integrator/detail_reader.hpp"
#include "app/integrator/sync_errors.hpp"

namespace tessoradb::app::integrator {

namespace pull_details_file {
namespace {
// The last-outcome number of a pull.
constexpr std::uint32_t kPulledOutcome = 3;
}  // namespace
}  // namespace pull_details_file

Result<PullDetails> decode_pull_details(const TessoraDbRuntimeAutoSyncStatusV1& record,
                                        std::span<const std::uint8_t> details) {
  if (record.last_outcome != pull_details_file::kPulledOutcome) {
    // Stray bytes or counts are refused rather than ignored, so an empty result here means that
    // the record and the buffer agree.
    if (!details.empty() || record.replayed_count != 0 || record.quarantined_count != 0) {
      return std::unexpected(sync_errors::pull_details_without_pull());
    }
    return PullDetails{};
  }
  DetailReader reader(details);
  auto magic = reader.take(4);
  if (!magic) return std::unexpected(std::move(magic.error()));
  if (std::string_view(reinterpret_cast<const char*>(magic->data()), 4) != "SVA1") {
    return std::unexpected(sync_errors::pull_details_invalid_magic());
  }
  PullDetails pulled;
  auto first = reader.strings();
  if (!first) return std::unexpected(std::move(first.error()));
  pulled.first = std::move(*first);
  auto second = reader.strings();
  if (!second) return std::unexpected(std::move(second.error()));
  pulled.second = std::move(*second);
  if (!reader.at_end()) return std::unexpected(sync_errors::pull_details_trailing_bytes());
  // A well-formed buffer can still contradict its record: two replayed texts against a replayed
  // count of 3 is an error.
  if (pulled.first.size() != record.replayed_count ||
      pulled.second.size() != record.quarantined_count) {
    return std::unexpected(sync_errors::pull_details_contradict_counts());
  }
  return pulled;
}

}  // namespace tessoradb::app::integrator
