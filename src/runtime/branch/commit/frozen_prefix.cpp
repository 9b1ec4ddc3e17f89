#include "runtime/branch/commit/frozen_prefix.hpp"

#include <algorithm>
#include <cassert>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/branch/commit/local_commit_record.hpp"
#include "runtime/domain/wire/hashing.hpp"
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

// A commit of the prefix passes the local commit constructor's checks, or
// is refused with the constructor's message.
WireResult<void> check_frozen_commit(const LocalCommit& commit) {
  auto checked = LocalCommit::check(commit.transaction_id(), commit.previous_piece_count(),
                                    commit.piece_count(), commit.recipe(), commit.after_images());
  if (!checked) return refuse(checked.error().message());
  return {};
}

// Every commit of the prefix passes; the first refusal otherwise.
WireResult<void> validate_commits(const PrefixSnapshot& snapshot) {
  if (snapshot.commits.empty()) return refuse("a frozen prefix must contain at least one commit");
  for (const LocalCommit& commit : snapshot.commits) {
    if (auto checked = check_frozen_commit(commit); !checked) return checked;
  }
  return {};
}

// The commits' transaction ids as one JSON array. An id is a token of
// letters, digits, ".", "_", ":" and "-", none of which JSON escapes, so its
// text goes out between quotes as it is. With `check`, each commit is
// checked as its id is written: a prefix may hold many thousands of commits,
// and one walk over them touches each once.
WireResult<void> write_transaction_ids(const std::vector<LocalCommit>& commits, bool check,
                                       std::vector<std::uint8_t>& out) {
  // Room for ids as long as the first, and for what closes the record.
  constexpr std::size_t kSlack = 16;
  if (!commits.empty()) {
    out.reserve(out.size() + kSlack +
                commits.size() * (commits.front().transaction_id().text().size() + 3));
  }
  out.push_back('[');
  for (std::size_t i = 0; i < commits.size(); ++i) {
    const LocalCommit& commit = commits[i];
    if (check) {
      warm_commits_and_recipes_ahead(commits, i);
      if (auto checked = check_frozen_commit(commit); !checked) return checked;
    }
    const std::string_view id = commit.transaction_id().text();
    assert(std::ranges::none_of(
        id, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\'; }));
    if (i != 0) out.push_back(',');
    out.push_back('"');
    out.insert(out.end(), id.begin(), id.end());
    out.push_back('"');
  }
  out.push_back(']');
  return {};
}

// The members the payload and the marker record share, in canonical order
// around "identifier", which only the marker has: those before it, then
// those after it. After a refusal nothing written counts.
void write_members_before_identifier(const std::optional<Digest>& base_revision,
                                     std::uint64_t commit_count, wire_records::JsonStream& out) {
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
}

WireResult<void> write_members_after_identifier(const Digest& manifest_root,
                                                const std::vector<LocalCommit>& commits, bool check,
                                                wire_records::JsonStream& out) {
  out.name("manifest_root");
  out.string(manifest_root.text());
  out.name("transaction_ids");
  if (auto written = write_transaction_ids(commits, check, out.raw_value()); !written) {
    return written;
  }
  out.end_object();
  return {};
}

// The payload's canonical bytes, written as a stream: a prefix can hold many
// thousands of commits. The same bytes as `canonical_json(frozen_payload(...))`,
// with the same refusals in the same order.
WireResult<std::vector<std::uint8_t>> write_payload(const PrefixSnapshot& snapshot,
                                                    const Digest& manifest_root) {
  if (snapshot.commits.empty()) return refuse("a frozen prefix must contain at least one commit");
  auto count = wire_records::wire_integer(snapshot.commits.size(), "frozen commit count");
  std::vector<std::uint8_t> bytes;
  wire_records::JsonStream stream(bytes);
  write_members_before_identifier(snapshot.base_revision, snapshot.commits.size(), stream);
  if (auto written = write_members_after_identifier(manifest_root, snapshot.commits, true, stream);
      !written) {
    return std::unexpected(std::move(written.error()));
  }
  if (!count) return std::unexpected(std::move(count.error()));
  return bytes;
}

WireResult<Digest> payload_digest(const PrefixSnapshot& snapshot, const Manifest& manifest) {
  auto payload = write_payload(snapshot, wire_records::manifest_root(manifest.chunk_digests));
  if (!payload) return std::unexpected(std::move(payload.error()));
  return Digest::of(*payload);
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
  write_members_before_identifier(prefix.snapshot.base_revision, prefix.snapshot.commits.size(),
                                  stream);
  stream.name("identifier");
  stream.string(prefix.identifier.text());
  // The commits were checked by the payload just written.
  (void)write_members_after_identifier(wire_records::manifest_root(prefix.manifest.chunk_digests),
                                       prefix.snapshot.commits, false, stream);
  return bytes;
}

WireResult<FrozenWithMarker> freeze_with_marker(PrefixSnapshot snapshot) {
  if (snapshot.commits.empty()) return refuse("a frozen prefix must contain at least one commit");
  auto count = wire_records::wire_integer(snapshot.commits.size(), "frozen commit count");
  Manifest manifest = wire_records::build_manifest(snapshot.piece_digests);

  // The marker is the payload with the identifier member after "format",
  // and the identifier is the digest of the payload: the marker is written
  // once, with room left for that member, and the payload hashed around it.
  // The marker's own check could only agree with an identifier just taken
  // from these bytes.
  constexpr std::string_view kMember = ",\"identifier\":\"";
  constexpr std::size_t kGap = kMember.size() + 2 * Digest::kByteLength + 1;
  std::vector<std::uint8_t> bytes;
  wire_records::JsonStream stream(bytes);
  write_members_before_identifier(snapshot.base_revision, snapshot.commits.size(), stream);
  const std::size_t gap_at = bytes.size();
  bytes.resize(gap_at + kGap);
  if (auto written = write_members_after_identifier(
          wire_records::manifest_root(manifest.chunk_digests), snapshot.commits, true, stream);
      !written) {
    return std::unexpected(std::move(written.error()));
  }
  if (!count) return std::unexpected(std::move(count.error()));

  const std::span<const std::uint8_t> written(bytes);
  wire::StreamingSha256 payload;
  payload.update(written.first(gap_at));
  payload.update(written.subspan(gap_at + kGap));
  const Digest identifier = Digest::from_bytes(payload.finish());
  const std::string hex = identifier.text();
  std::uint8_t* gap = bytes.data() + gap_at;
  gap = std::copy(kMember.begin(), kMember.end(), gap);
  gap = std::copy(hex.begin(), hex.end(), gap);
  *gap = '"';
  return FrozenWithMarker{.prefix = std::make_shared<const FrozenPrefix>(
                              FrozenPrefix{std::move(snapshot), std::move(manifest), identifier}),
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
