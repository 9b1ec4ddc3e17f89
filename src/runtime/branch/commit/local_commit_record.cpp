#include "runtime/branch/commit/local_commit_record.hpp"

#include <utility>

#include "runtime/domain/message_format.hpp"
#include "runtime/domain/wire_records/field_readers.hpp"

namespace tessoradb::runtime::commit {

WireResult<LocalCommit> validate_local_commit(const LocalCommit& commit) {
  auto validated = LocalCommit::create(commit.sequence(), commit.transaction_id(), commit.profile(),
                                       commit.previous_piece_count(), commit.piece_count(),
                                       commit.recipe(), commit.after_images());
  if (!validated) return std::unexpected(wire_records::invalid(validated.error().message()));
  return std::move(*validated);
}

WireResult<TransactionId> transaction_id(const WireValue& value, std::string_view label) {
  auto text = wire_records::string(value, label);
  if (!text) return std::unexpected(std::move(text.error()));
  auto parsed = TransactionId::parse(*text);
  if (!parsed) {
    return std::unexpected(
        wire_records::invalid(format_message("{} is not a portable transaction ID", label)));
  }
  return std::move(*parsed);
}

WireResult<CaptureProfile> capture_profile(const WireValue& value) {
  auto text = wire_records::string(value, "commit profile");
  if (!text) return std::unexpected(std::move(text.error()));
  if (*text == "rollback") return CaptureProfile::Rollback;
  if (*text == "wal") return CaptureProfile::Wal;
  return std::unexpected(wire_records::invalid("commit profile must be rollback or wal"));
}

std::string_view capture_profile_text(CaptureProfile profile) noexcept {
  return profile == CaptureProfile::Rollback ? "rollback" : "wal";
}

}  // namespace tessoradb::runtime::commit
