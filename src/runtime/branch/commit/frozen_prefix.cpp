#include "runtime/branch/commit/frozen_prefix.hpp"

#include <utility>

#include "runtime/branch/commit/local_commit_record.hpp"
#include "runtime/domain/wire_records/field_readers.hpp"

namespace tessoradb::runtime::commit {
namespace {

using wire_records::invalid;
using wire_records::member;

// The only version of the payload and of the marker record.
constexpr std::int64_t kFormat = 1;

std::unexpected<WireError> refuse(std::string_view text) {
  return std::unexpected(invalid(text));
}

Digest payload_digest(const WireValue& payload) {
  return Digest::of(canonical_json(payload));
}

}  // namespace

WireResult<WireValue> frozen_payload(const PrefixSnapshot& snapshot, const Manifest& manifest) {
  if (snapshot.commits.empty()) return refuse("a frozen prefix must contain at least one commit");
  WireValue::Array transaction_ids;
  transaction_ids.reserve(snapshot.commits.size());
  for (const LocalCommit& commit : snapshot.commits) {
    if (auto validated = validate_local_commit(commit); !validated) {
      return std::unexpected(std::move(validated.error()));
    }
    transaction_ids.push_back(WireValue::string(commit.transaction_id().text()));
  }
  auto commit_count = wire_records::wire_integer(snapshot.commits.size(), "frozen commit count");
  if (!commit_count) return std::unexpected(std::move(commit_count.error()));
  return WireValue::object({
      {"base_revision", wire_records::optional_digest_value(snapshot.base_revision)},
      {"commit_count", std::move(*commit_count)},
      {"format", WireValue::integer(kFormat)},
      {"manifest_root",
       wire_records::digest_value(wire_records::manifest_root(manifest.chunk_digests))},
      {"transaction_ids", WireValue::array(std::move(transaction_ids))},
  });
}

WireResult<SharedFrozenPrefix> freeze_prefix(PrefixSnapshot snapshot) {
  Manifest manifest = wire_records::build_manifest(snapshot.piece_digests);
  auto payload = frozen_payload(snapshot, manifest);
  if (!payload) return std::unexpected(std::move(payload.error()));
  Digest identifier = payload_digest(*payload);
  return std::make_shared<const FrozenPrefix>(
      FrozenPrefix{std::move(snapshot), std::move(manifest), std::move(identifier)});
}

WireResult<FrozenPrefixMarker> frozen_prefix_marker(const FrozenPrefix& prefix) {
  auto payload = frozen_payload(prefix.snapshot, prefix.manifest);
  if (!payload) return std::unexpected(std::move(payload.error()));
  if (payload_digest(*payload) != prefix.identifier) {
    return refuse("frozen prefix identifier disagrees with its snapshot");
  }
  return FrozenPrefixMarker{
      .transaction_ids = prefix.snapshot.transaction_ids(),
      .identifier = prefix.identifier,
      .manifest_root = wire_records::manifest_root(prefix.manifest.chunk_digests),
      .base_revision = prefix.snapshot.base_revision,
      .commit_count = prefix.snapshot.commits.size(),
  };
}

WireResult<std::vector<std::uint8_t>> encode_frozen_prefix(const FrozenPrefix& prefix) {
  auto marker = frozen_prefix_marker(prefix);
  if (!marker) return std::unexpected(std::move(marker.error()));
  auto commit_count = wire_records::wire_integer(marker->commit_count, "frozen commit count");
  if (!commit_count) return std::unexpected(std::move(commit_count.error()));
  WireValue::Array transaction_ids;
  transaction_ids.reserve(marker->transaction_ids.size());
  for (const TransactionId& id : marker->transaction_ids) {
    transaction_ids.push_back(WireValue::string(id.text()));
  }
  return canonical_json(WireValue::object({
      {"base_revision", wire_records::optional_digest_value(marker->base_revision)},
      {"commit_count", std::move(*commit_count)},
      {"format", WireValue::integer(kFormat)},
      {"identifier", wire_records::digest_value(marker->identifier)},
      {"manifest_root", wire_records::digest_value(marker->manifest_root)},
      {"transaction_ids", WireValue::array(std::move(transaction_ids))},
  }));
}

WireResult<FrozenPrefixMarker> decode_frozen_prefix_marker(std::span<const std::uint8_t> bytes) {
  auto value = wire_records::parse(bytes);
  if (!value) return std::unexpected(std::move(value.error()));
  auto checked = wire_records::exact_object(
      *value,
      {"base_revision", "commit_count", "format", "identifier", "manifest_root", "transaction_ids"},
      "frozen prefix");
  if (!checked) return std::unexpected(std::move(checked.error()));
  const WireObject& object = **checked;

  if (member(object, "format").as_integer() != kFormat) {
    return refuse("frozen prefix format is unsupported");
  }
  auto commit_count =
      wire_records::nonnegative(member(object, "commit_count"), "frozen commit count");
  if (!commit_count) return std::unexpected(std::move(commit_count.error()));
  auto elements = wire_records::array(member(object, "transaction_ids"), "frozen transaction_ids");
  if (!elements) return std::unexpected(std::move(elements.error()));
  auto transaction_ids =
      wire_records::read_elements(**elements, "frozen transaction ID", transaction_id);
  if (!transaction_ids) return std::unexpected(std::move(transaction_ids.error()));
  if (*commit_count == 0 || *commit_count != transaction_ids->size()) {
    return refuse("frozen prefix commit count is invalid");
  }
  auto identifier = wire_records::digest(member(object, "identifier"), "frozen prefix identifier");
  if (!identifier) return std::unexpected(std::move(identifier.error()));
  auto base_revision =
      wire_records::optional_digest(member(object, "base_revision"), "frozen base revision");
  if (!base_revision) return std::unexpected(std::move(base_revision.error()));
  auto manifest_root =
      wire_records::digest(member(object, "manifest_root"), "frozen manifest root");
  if (!manifest_root) return std::unexpected(std::move(manifest_root.error()));

  return FrozenPrefixMarker{
      .transaction_ids = std::move(*transaction_ids),
      .identifier = std::move(*identifier),
      .manifest_root = std::move(*manifest_root),
      .base_revision = std::move(*base_revision),
      .commit_count = *commit_count,
  };
}

WireResult<SharedFrozenPrefix> restore_frozen_prefix(const FrozenPrefixMarker& marker,
                                                     PrefixSnapshot snapshot) {
  auto rebuilt = freeze_prefix(std::move(snapshot));
  if (!rebuilt) return rebuilt;
  auto rebuilt_marker = frozen_prefix_marker(**rebuilt);
  if (!rebuilt_marker) return std::unexpected(std::move(rebuilt_marker.error()));
  if (*rebuilt_marker != marker) return refuse("frozen prefix marker disagrees with the outbox");
  return rebuilt;
}

}  // namespace tessoradb::runtime::commit
