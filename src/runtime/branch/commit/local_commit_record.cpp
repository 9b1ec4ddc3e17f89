/*
 * Turns a local commit into its canonical JSON record and back. Encoding runs `check_encodable`,
 * then `write_local_commit` sends the members through a `JsonStream` into a buffer, with large
 * bindings either written or left out; `local_commit_value` builds the same record as a tree.
 * Decoding tries `read_written_local_commit` on the bytes first and falls back to
 * `decode_local_commit_tree`, which explains refusals. The member names are spelled out in two
 * writers and two readers, so a change to the record has to be made in all four.
 */
#include "runtime/branch/commit/local_commit_record.hpp"

#include <array>
#include <cassert>
#include <optional>
#include <string>
#include <utility>

#include "runtime/domain/message_format.hpp"
#include "runtime/domain/wire_records/canonical_cursor.hpp"
#include "runtime/domain/wire_records/field_readers.hpp"
#include "runtime/domain/wire_records/json_stream.hpp"
#include "runtime/domain/wire_records/recipes.hpp"
#include "runtime/platform/memory_advice.hpp"

namespace tessoradb::runtime::commit {
namespace {

using wire_records::invalid;
using wire_records::member;

// The record's format is the recipe's kind, never a choice of the writer.
constexpr std::int64_t kLegacyFormat = 1;
constexpr std::int64_t kCheckedFormat = 2;

// The one source of the format number: the encoders write it and both decoders compare the number
// they read with it, so a checked recipe under format 1 is not accepted.
std::int64_t format_of(const Recipe& recipe) noexcept {
  return recipe.is_checked() ? kCheckedFormat : kLegacyFormat;
}

// The index is read before the digest, although the digest comes first in the bytes, so when both
// are bad the refusal names the index.
WireResult<AfterImage> decode_after_image(const WireValue& value) {
  auto object = wire_records::exact_object(value, {"digest", "index"}, "local after image");
  if (!object) return std::unexpected(std::move(object.error()));
  auto index = wire_records::nonnegative(member(**object, "index"), "after-image index");
  if (!index) return std::unexpected(std::move(index.error()));
  auto digest = wire_records::digest(member(**object, "digest"), "after-image digest");
  if (!digest) return std::unexpected(std::move(digest.error()));
  return AfterImage{*index, std::move(*digest)};
}

}  // namespace

namespace {

// The checks both encoders make, in the order the header gives; the
// streaming encoder checks the recipe's texts as it writes them
// (`kRecipeText` false), which is the same when the commit sequence fits.
template <bool kRecipeText = true>
WireResult<void> check_encodable(const LocalCommit& commit) {
  // The commit's own rules come first, so their message wins over a range refusal. The sequence
  // and the profile take no part in this check.
  if (auto checked = LocalCommit::check(commit.transaction_id(), commit.previous_piece_count(),
                                        commit.piece_count(), commit.recipe(),
                                        commit.after_images());
      !checked) {
    return std::unexpected(invalid(checked.error().message()));
  }
  // The range tests from here on are what let `wire` cast without looking: the values later passed
  // to it are the ones tested here.
  for (const AfterImage& image : commit.after_images()) {
    if (auto index = wire_records::wire_integer(image.index, "after-image index"); !index) {
      return std::unexpected(std::move(index.error()));
    }
  }
  if (auto count = wire_records::wire_integer(commit.piece_count(), "piece count"); !count) {
    return std::unexpected(std::move(count.error()));
  }
  if (auto count = wire_records::wire_integer(commit.previous_piece_count(), "previous piece count");
      !count) {
    return std::unexpected(std::move(count.error()));
  }
  auto sequence = wire_records::wire_integer(commit.sequence(), "commit sequence");
  // An oversized sequence is held back until the recipe's texts have been checked, so a commit
  // that fails both gets the text refusal. With `kRecipeText` false and a sequence that fits, the
  // texts are left to `write_checked_recipe`; with one that does not fit, nothing will be written,
  // so they have to be checked here.
  if (kRecipeText || !sequence) {
    if (auto text = wire_records::check_recipe_text(commit.recipe()); !text) {
      return std::unexpected(std::move(text.error()));
    }
  }
  if (!sequence) return std::unexpected(std::move(sequence.error()));
  return {};
}

// Checked to fit by `check_encodable`.
std::int64_t wire(std::uint64_t value) noexcept {
  // A value above 2^63 - 1 would turn negative here: 2^63 would be written as -2^63.
  return static_cast<std::int64_t>(value);
}

// Bytes a record takes beyond its statements' own texts: the members, an
// after image, a statement's keys and outcome.
constexpr std::size_t kRecordOverhead = 256;
constexpr std::size_t kPerAfterImage = 96;
constexpr std::size_t kPerStatement = 192;

}  // namespace

WireResult<std::vector<std::uint8_t>> encode_local_commit(const LocalCommit& commit) {
  return encode_local_commit(commit, {});
}

namespace {

// Writes the record through `stream` into `out` (emptied first, its
// capacity reused), reserving room for every binding whose text `stream`
// does not leave out.
WireResult<void> write_local_commit(const LocalCommit& commit, std::vector<std::uint8_t>& out,
                                    wire_records::JsonStream& stream) {
  if (auto checked = check_encodable<false>(commit); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  const Recipe& recipe = commit.recipe();
  // One allocation for all but unusual records: a growing buffer would copy
  // a large transaction's record several times over.
  std::size_t estimate = kRecordOverhead + kPerAfterImage * commit.after_images().size();
  // One after image and one statement with 100 bytes of SQL and 300 of parameters give 256 + 96 +
  // 192 + 100 + 4 + 400 = 1048, and the reserve below asks for 1048 + 131 = 1179. This is a guess,
  // not a limit: SQL with many escapes can outgrow it, and the vector then grows as usual.
  for (const Statement& statement : recipe.statements()) {
    estimate += kPerStatement + statement.sql.size() + 4;
    // Base64 turns 3 bytes into 4 characters. The division drops a last partial group, which the 4
    // added above makes up for: 10 bytes give 12 + 4 = 16.
    if (!stream.leaves_out(statement.params.size())) estimate += statement.params.size() / 3 * 4;
  }
  // Clearing comes before the reserve, so a buffer that has to grow copies no old bytes, and
  // before the first write through the stream.
  out.clear();
  // With room to spare, so that the buffer also takes the next record of a
  // transaction of the same shape, a little longer (larger keys, say).
  if (out.capacity() < estimate) {
    out.reserve(estimate + estimate / 8);
    // A long transaction's record is written into fresh memory.
    platform::advise_huge_pages_if_large(out.data(), out.capacity());
  }
  stream.begin_object();
  // The members go out in ascending byte order of their names, "piece_count" before
  // "previous_piece_count". The direct reader matches this very order, so a member moved here
  // would send each record to the slower tree reader.
  stream.name("after_images");
  stream.begin_array();
  // Hexadecimal digits need no escape; the text is framed on the stack.
  std::array<char, Digest::kTextLength> digest;
  for (const AfterImage& image : commit.after_images()) {
    stream.begin_object();
    stream.name("digest");
    image.digest.write_text(digest.data());
    stream.string(std::string_view(digest.data(), digest.size()));
    stream.name("index");
    stream.integer(wire(image.index));
    stream.end_object();
  }
  stream.end_array();
  stream.name("format");
  stream.integer(format_of(recipe));
  stream.name("piece_count");
  stream.integer(wire(commit.piece_count()));
  stream.name("previous_piece_count");
  stream.integer(wire(commit.previous_piece_count()));
  stream.name("profile");
  stream.string(capture_profile_text(commit.profile()));
  stream.name("recipe");
  // The recipe's texts are checked in the same pass, last of the checks but
  // for the sequence's, which passed.
  if (!wire_records::write_checked_recipe(recipe, stream)) {
    return std::unexpected(wire_records::recipe_text_not_utf8());
  }
  stream.name("sequence");
  stream.integer(wire(commit.sequence()));
  stream.name("transaction_id");
  stream.string(commit.transaction_id().text());
  stream.end_object();
  return {};
}

}  // namespace

WireResult<std::vector<std::uint8_t>> encode_local_commit(const LocalCommit& commit,
                                                          std::vector<std::uint8_t> buffer) {
  std::vector<std::uint8_t> out = std::move(buffer);
  wire_records::JsonStream stream(out);
  if (auto written = write_local_commit(commit, out, stream); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return out;
}

WireResult<RecordLeavingOut> encode_local_commit_leaving_out(const LocalCommit& commit,
                                                            std::vector<std::uint8_t> buffer) {
  RecordLeavingOut record{std::move(buffer), {}};
  // Bindings of 65536 bytes or more are listed in `left_out` instead of being written. The
  // estimate skips them too, so a large binding does not enlarge the buffer.
  wire_records::JsonStream stream(record.bytes, record.left_out, kLeftOutBindingBytes);
  if (auto written = write_local_commit(commit, record.bytes, stream); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return record;
}

WireResult<WireValue> local_commit_value(const LocalCommit& commit) {
  // Nothing below can refuse a recipe text while the tree is built, so the full form of the checks
  // is needed here.
  if (auto checked = check_encodable(commit); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  WireValue::Array after_images;
  after_images.reserve(commit.after_images().size());
  for (const AfterImage& image : commit.after_images()) {
    after_images.push_back(WireValue::object({
        {"digest", wire_records::digest_value(image.digest)},
        {"index", WireValue::integer(wire(image.index))},
    }));
  }
  return WireValue::object({
      {"after_images", WireValue::array(std::move(after_images))},
      {"format", WireValue::integer(format_of(commit.recipe()))},
      {"piece_count", WireValue::integer(wire(commit.piece_count()))},
      {"previous_piece_count", WireValue::integer(wire(commit.previous_piece_count()))},
      {"profile", WireValue::string(capture_profile_text(commit.profile()))},
      {"recipe", wire_records::recipe_value(commit.recipe())},
      {"sequence", WireValue::integer(wire(commit.sequence()))},
      {"transaction_id", WireValue::string(commit.transaction_id().text())},
  });
}

WireResult<LocalCommit> decode_local_commit_tree(std::span<const std::uint8_t> bytes) {
  auto value = wire_records::parse(bytes);
  if (!value) return std::unexpected(std::move(value.error()));
  auto checked =
      wire_records::exact_object(*value,
                                 {"after_images", "format", "piece_count", "previous_piece_count",
                                  "profile", "recipe", "sequence", "transaction_id"},
                                 "local commit");
  if (!checked) return std::unexpected(std::move(checked.error()));
  const WireObject& object = **checked;

  const auto format = member(object, "format").as_integer();
  if (format != kLegacyFormat && format != kCheckedFormat) {
    return std::unexpected(invalid("local commit format is unsupported"));
  }
  auto image_values =
      wire_records::array(member(object, "after_images"), "local commit after_images");
  if (!image_values) return std::unexpected(std::move(image_values.error()));
  std::vector<AfterImage> after_images;
  after_images.reserve((*image_values)->size());
  for (const WireValue& element : **image_values) {
    auto image = decode_after_image(element);
    if (!image) return std::unexpected(std::move(image.error()));
    after_images.push_back(std::move(*image));
  }
  // From here the order of the reads decides which refusal a record with several bad members gets.
  // It differs from the order of the members in the bytes.
  auto id = transaction_id(member(object, "transaction_id"), "transaction_id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto sequence = wire_records::nonnegative(member(object, "sequence"), "commit sequence");
  if (!sequence) return std::unexpected(std::move(sequence.error()));
  auto profile = capture_profile(member(object, "profile"));
  if (!profile) return std::unexpected(std::move(profile.error()));
  auto previous_piece_count =
      wire_records::nonnegative(member(object, "previous_piece_count"), "previous piece count");
  if (!previous_piece_count) return std::unexpected(std::move(previous_piece_count.error()));
  auto piece_count = wire_records::nonnegative(member(object, "piece_count"), "piece count");
  if (!piece_count) return std::unexpected(std::move(piece_count.error()));
  auto recipe = wire_records::decode_recipe_value(member(object, "recipe"));
  if (!recipe) return std::unexpected(std::move(recipe.error()));

  // Taken now because the recipe is moved into the commit by the next statement, while the
  // comparison waits until the constructor has had its say.
  const std::int64_t recipe_format = format_of(*recipe);
  auto commit = LocalCommit::create(*sequence, std::move(*id), *profile, *previous_piece_count,
                                    *piece_count, std::move(*recipe), std::move(after_images));
  if (!commit) {
    return std::unexpected(
        invalid(format_message(kInvalidCommitPattern, commit.error().message())));
  }
  // Tested after the constructor, so an invalid commit is reported as such even when its format is
  // wrong too.
  if (format != recipe_format) {
    return std::unexpected(invalid("local commit version disagrees with recipe"));
  }
  return std::move(*commit);
}

// Walks the bytes once and matches the text between values literally, so a space, another member
// order or a missing member gives none at the first difference. It relies on a failed `literal`
// leaving the cursor in place, since several are tried as alternatives at one position.
std::optional<LocalCommit> read_written_local_commit(std::span<const std::uint8_t> bytes) {
  wire_records::CanonicalCursor in(bytes);
  // Shared by the string reads below, so a text is parsed into its own type before the next string
  // is read.
  std::string scratch;
  if (!in.literal("{\"after_images\":[")) return std::nullopt;
  std::vector<AfterImage> after_images;
  // The empty array is tried first. After that a comma commits the loop to another image, so a
  // comma just before the closing bracket gives none.
  if (!in.literal("]")) {
    do {
      if (!in.literal("{\"digest\":")) return std::nullopt;
      const auto digest_text = in.string(scratch);
      if (!digest_text) return std::nullopt;
      auto digest = Digest::parse(*digest_text);
      if (!digest || !in.literal(",\"index\":")) return std::nullopt;
      const auto index = in.nonnegative();
      if (!index || !in.literal("}")) return std::nullopt;
      after_images.push_back(AfterImage{*index, std::move(*digest)});
    } while (in.literal(","));
    if (!in.literal("]")) return std::nullopt;
  }
  if (!in.literal(",\"format\":")) return std::nullopt;
  const auto format = in.integer();
  if (!format || !in.literal(",\"piece_count\":")) return std::nullopt;
  const auto piece_count = in.nonnegative();
  if (!piece_count || !in.literal(",\"previous_piece_count\":")) return std::nullopt;
  const auto previous_piece_count = in.nonnegative();
  if (!previous_piece_count || !in.literal(",\"profile\":")) return std::nullopt;
  CaptureProfile profile;
  if (in.literal("\"rollback\"")) {
    profile = CaptureProfile::Rollback;
  } else if (in.literal("\"wal\"")) {
    profile = CaptureProfile::Wal;
  } else {
    return std::nullopt;
  }
  if (!in.literal(",\"recipe\":")) return std::nullopt;
  auto recipe = wire_records::read_recipe(in);
  // The format stands before the recipe in the bytes, so it is held until the recipe shows which
  // number it must be.
  if (!recipe || *format != format_of(*recipe) || !in.literal(",\"sequence\":")) {
    return std::nullopt;
  }
  const auto sequence = in.nonnegative();
  if (!sequence || !in.literal(",\"transaction_id\":")) return std::nullopt;
  const auto id_text = in.string(scratch);
  if (!id_text) return std::nullopt;
  auto id = TransactionId::parse(*id_text);
  if (!id || !in.literal("}") || !in.at_end()) return std::nullopt;
  auto commit = LocalCommit::create(*sequence, std::move(*id), profile, *previous_piece_count,
                                    *piece_count, std::move(*recipe), std::move(after_images));
  // The constructor's message is dropped here. `decode_local_commit` then reads the same bytes as
  // a tree, and that reader reports it.
  if (!commit) return std::nullopt;
  return std::move(*commit);
}

WireResult<LocalCommit> decode_local_commit(std::span<const std::uint8_t> bytes) {
  // Every record a branch reads back was written by `encode_local_commit`;
  // reading that form directly spares the tree, which was most of opening a
  // branch with a long outbox.
  if (auto commit = read_written_local_commit(bytes)) {
    // Builds with assertions read the record both ways and compare the results; with `NDEBUG` the
    // second read is gone. The comparison has to stay ahead of the move, which empties the commit.
    assert(decode_local_commit_tree(bytes) == *commit);
    return std::move(*commit);
  }
  return decode_local_commit_tree(bytes);
}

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
  // The parser's own error is replaced by one that carries the label, so the message says which
  // member was bad.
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
  // A value other than `Rollback` comes out as "wal", so a new profile would be stored under the
  // wrong name until it gets its own text here. `capture_profile` and the literals in
  // `read_written_local_commit` have to learn the same text.
  return profile == CaptureProfile::Rollback ? "rollback" : "wal";
}

}  // namespace tessoradb::runtime::commit
