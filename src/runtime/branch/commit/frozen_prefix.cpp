#include "runtime/branch/commit/frozen_prefix.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "runtime/branch/commit/local_commit_record.hpp"
#include "runtime/domain/wire_records/field_readers.hpp"
#include "runtime/domain/wire_records/json_stream.hpp"

namespace tessoradb::runtime::commit {
namespace {

using wire_records::invalid;
using wire_records::member;

// The only version of the payload and of the marker record.
constexpr std::int64_t kFormat = 1;

std::unexpected<WireError> refuse(std::string_view text) {
  return std::unexpected(invalid(text));
}

// Every commit of the prefix passes the local commit constructor's checks;
// the first refusal, with the constructor's message.
WireResult<void> validate_commits(const PrefixSnapshot& snapshot) {
  if (snapshot.commits.empty()) return refuse("a frozen prefix must contain at least one commit");
  for (const LocalCommit& commit : snapshot.commits) {
    auto checked = LocalCommit::check(commit.transaction_id(), commit.previous_piece_count(),
                                      commit.piece_count(), commit.recipe(), commit.after_images());
    if (!checked) return refuse(checked.error().message());
  }
  return {};
}

// The members the payload and the marker record share, in canonical order
// around "identifier", which only the marker has. `identifier_at`, when
// given, receives the output size at the place the identifier goes.
void write_members(const std::optional<Digest>& base_revision, std::uint64_t commit_count,
                   const Digest& manifest_root, const Digest* identifier,
                   const std::vector<LocalCommit>& commits, wire_records::JsonStream& out,
                   const std::vector<std::uint8_t>* bytes = nullptr,
                   std::size_t* identifier_at = nullptr) {
  out.begin_object();
  out.name("base_revision");
  if (base_revision) {
    out.string(base_revision->text());
  } else {
    out.null();
  }
  out.name("commit_count");
  out.integer(static_cast<std::int64_t>(commit_count));
  out.name("format");
  out.integer(kFormat);
  if (identifier_at != nullptr) *identifier_at = bytes->size();
  if (identifier != nullptr) {
    out.name("identifier");
    out.string(identifier->text());
  }
  out.name("manifest_root");
  out.string(manifest_root.text());
  out.name("transaction_ids");
  out.begin_array();
  for (const LocalCommit& commit : commits) out.string(commit.transaction_id().text());
  out.end_array();
  out.end_object();
}

// The payload's canonical bytes, written as a stream: a prefix can hold many
// thousands of commits. The same bytes as `canonical_json(frozen_payload(...))`.
struct WrittenPayload {
  std::vector<std::uint8_t> bytes;
  // Where the marker record's "identifier" member goes.
  std::size_t identifier_at = 0;
};

WireResult<WrittenPayload> write_payload(const PrefixSnapshot& snapshot,
                                         const Digest& manifest_root) {
  if (auto valid = validate_commits(snapshot); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  auto count = wire_records::wire_integer(snapshot.commits.size(), "frozen commit count");
  if (!count) return std::unexpected(std::move(count.error()));
  WrittenPayload payload;
  wire_records::JsonStream stream(payload.bytes);
  write_members(snapshot.base_revision, snapshot.commits.size(), manifest_root, nullptr,
                snapshot.commits, stream, &payload.bytes, &payload.identifier_at);
  return payload;
}

WireResult<Digest> payload_digest(const PrefixSnapshot& snapshot, const Manifest& manifest) {
  auto payload = write_payload(snapshot, wire_records::manifest_root(manifest.chunk_digests));
  if (!payload) return std::unexpected(std::move(payload.error()));
  return Digest::of(payload->bytes);
}

}  // namespace

WireResult<WireValue> frozen_payload(const PrefixSnapshot& snapshot, const Manifest& manifest) {
  if (auto valid = validate_commits(snapshot); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  WireValue::Array transaction_ids;
  transaction_ids.reserve(snapshot.commits.size());
  for (const LocalCommit& commit : snapshot.commits) {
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
  auto identifier = payload_digest(snapshot, manifest);
  if (!identifier) return std::unexpected(std::move(identifier.error()));
  return std::make_shared<const FrozenPrefix>(
      FrozenPrefix{std::move(snapshot), std::move(manifest), std::move(*identifier)});
}

WireResult<FrozenPrefixMarker> frozen_prefix_marker(const FrozenPrefix& prefix) {
  auto identifier = payload_digest(prefix.snapshot, prefix.manifest);
  if (!identifier) return std::unexpected(std::move(identifier.error()));
  if (*identifier != prefix.identifier) {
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
  // The marker's checks, without building its list of identifiers: the
  // record lists the snapshot's own.
  auto identifier = payload_digest(prefix.snapshot, prefix.manifest);
  if (!identifier) return std::unexpected(std::move(identifier.error()));
  if (*identifier != prefix.identifier) {
    return refuse("frozen prefix identifier disagrees with its snapshot");
  }
  std::vector<std::uint8_t> bytes;
  wire_records::JsonStream stream(bytes);
  write_members(prefix.snapshot.base_revision, prefix.snapshot.commits.size(),
                wire_records::manifest_root(prefix.manifest.chunk_digests), &prefix.identifier,
                prefix.snapshot.commits, stream);
  return bytes;
}

WireResult<FrozenWithMarker> freeze_with_marker(PrefixSnapshot snapshot) {
  Manifest manifest = wire_records::build_manifest(snapshot.piece_digests);
  auto payload = write_payload(snapshot, wire_records::manifest_root(manifest.chunk_digests));
  if (!payload) return std::unexpected(std::move(payload.error()));
  Digest identifier = Digest::of(payload->bytes);
  // The marker is the payload with the identifier added after "format"; the
  // identifier was just taken from these bytes, so the marker's own check
  // could only agree. Spliced rather than written again: the list of
  // transaction ids is most of both.
  constexpr std::string_view kMember = ",\"identifier\":\"";
  const std::string hex = identifier.text();
  const std::vector<std::uint8_t>& written = payload->bytes;
  const auto at = written.begin() + static_cast<std::ptrdiff_t>(payload->identifier_at);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(written.size() + kMember.size() + hex.size() + 1);
  bytes.insert(bytes.end(), written.begin(), at);
  bytes.insert(bytes.end(), kMember.begin(), kMember.end());
  bytes.insert(bytes.end(), hex.begin(), hex.end());
  bytes.push_back('"');
  bytes.insert(bytes.end(), at, written.end());
  return FrozenWithMarker{
      .prefix = std::make_shared<const FrozenPrefix>(
          FrozenPrefix{std::move(snapshot), std::move(manifest), std::move(identifier)}),
      .marker = std::move(bytes)};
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
