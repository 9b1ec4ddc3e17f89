// Writes the seed corpus of every fuzz target, each input made by the code's
// own encoders: `tdb_fuzz_seeds DIR` fills DIR/<target>/ for each target.
// The corpora are build outputs, never committed.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "runtime/branch/commit/local_commit_record.hpp"
#include "runtime/domain/canonical_json.hpp"
#include "runtime/domain/execution_outcome.hpp"
#include "runtime/domain/page_size.hpp"
#include "runtime/domain/sql.hpp"
#include "runtime/domain/wire/piece_envelope.hpp"
#include "runtime/domain/wire/sealing.hpp"
#include "runtime/domain/wire_records/ancestry.hpp"
#include "runtime/domain/wire_records/cells.hpp"
#include "runtime/domain/wire_records/manifest.hpp"
#include "runtime/domain/wire_records/recipes.hpp"
#include "runtime/domain/wire_records/revision.hpp"
#include "runtime/storage/filesystem_local_store/filesystem_local_storage.hpp"
#include "runtime/storage/local_codec.hpp"
#include "runtime/sync/rebase/quarantine_record.hpp"
#include "runtime/sync/rebase/rebase_state.hpp"
#include "tessoradb/tessoradb_runtime.h"

namespace tessoradb::fuzz {
namespace {

using namespace runtime;
namespace fs = std::filesystem;
using Corpus = std::map<std::string, std::vector<std::vector<std::uint8_t>>>;

// Stops the seed writer when an encoder or a constructor refuses its own
// sample.
template <class T, class E>
T need(std::expected<T, E> value, const char* what) {
  // Only the sample's name is printed; the error inside the expected value is dropped.
  if (!value) {
    std::fprintf(stderr, "tdb_fuzz_seeds: cannot make %s\n", what);
    // main writes the target directories only after every corpus is built, so stopping here leaves
    // the seeds of an earlier run in place.
    std::exit(1);
  }
  return std::move(*value);
}

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// For texts known to be valid: value() throws on a refused one instead of going through need.
TransactionId tid(std::string_view text) {
  return TransactionId::parse(text).value();
}

// The same number gives the same digest on every run, and different numbers keep the digests in
// one record apart.
Digest numbered(int n) {
  return Digest::of("seed-" + std::to_string(n));
}

// The order matters to the callers: index 0 is the recipe without outcomes, used for the legacy
// samples, and index 1 the checked one, which carries an outcome and a context.
std::vector<Recipe> sample_recipes() {
  const Statement insert{"INSERT INTO t VALUES (1, 'x')",
                         need(encode_bindings(SqliteBindings::positional(
                                  {SqliteValue::integer(1), SqliteValue::text("x")})),
                              "bindings")};
  const Statement commit{"COMMIT", {}};
  return {
      need(Recipe::create("tx-1", {insert, commit}), "legacy recipe"),
      need(Recipe::checked("tx-2", {insert}, {StatementOutcome::physical_commit()}, "context"),
           "checked recipe"),
  };
}

// Covers the three shapes of bindings (none, positional, named) and a result set with and without
// rows.
void add_sql(Corpus& corpus) {
  // One value of each kind the constructors here offer, with a two-byte UTF-8 character in the
  // text and a zero byte in the blob.
  const SqliteBindings positional = SqliteBindings::positional(
      {SqliteValue::null(), SqliteValue::boolean(true), SqliteValue::integer(-42),
       SqliteValue::real(2.5), SqliteValue::text("t\xC3\xA9xt"), SqliteValue::blob({0, 1, 2})});
  // The names use two different prefix characters, and the second value is an empty text rather
  // than a null.
  const SqliteBindings named =
      SqliteBindings::named({{":a", SqliteValue::integer(7)}, {"$b", SqliteValue::text("")}});
  corpus["sql_bindings_fuzz"] = {need(encode_bindings(SqliteBindings()), "no bindings"),
                                 need(encode_bindings(positional), "positional"),
                                 need(encode_bindings(named), "named")};
  // Each row must have as many values as there are columns, here two.
  SqliteRows rows;
  rows.columns = {"a", "b"};
  rows.rows = {{SqliteValue::integer(1), SqliteValue::text("one")},
               {SqliteValue::null(), SqliteValue::blob({9})}};
  corpus["sql_rows_fuzz"] = {need(encode_rows(SqliteRows{}), "no rows"),
                             need(encode_rows(rows), "rows")};
}

// Makes the seeds for the page frame and piece envelope targets.
void add_pieces(Corpus& corpus) {
  // piece_envelope_fuzz opens its input with this same seed key and compares decoded pieces with
  // seed_page. Seeds made from another key or page would be refused or would fail that check.
  const wire::KeyBytes key(seed_key());
  // A page of one repeated byte compresses to a very small frame, far from the one seed_page
  // gives.
  const std::vector<std::uint8_t> zero_page(kPageBytes, 0);
  corpus["page_frame_fuzz"] = {need(wire::compress_page(seed_page()), "page frame"),
                               need(wire::compress_page(zero_page), "zero page frame")};
  // The third seed is sealed text and not a page, so it is meant for the target's open_sealed step
  // rather than for decode_piece.
  corpus["piece_envelope_fuzz"] = {
      need(wire::encode_plain_piece(seed_page()), "plain piece"),
      need(wire::encode_sealed_piece(key, seed_page()), "sealed piece"),
      need(wire::seal(key, bytes_of("sealed text")), "sealed text")};
}

// Builds one or more samples per record type from a shared set of pieces and recipes. The JSON
// seeds at the end are taken from these corpora, so they have to come last.
void add_records(Corpus& corpus) {
  const wire::KeyBytes key(seed_key());
  const std::vector<Digest> pieces{numbered(1), numbered(2), numbered(3)};
  const Manifest manifest = wire_records::build_manifest(pieces);
  const std::vector<Recipe> recipes = sample_recipes();

  // The two heads differ in state and in whether an ancestry proof is present. encode_floor
  // returns plain bytes, so it needs no check.
  corpus["cells_fuzz"] = {
      need(wire_records::encode_head(Head{.revision = numbered(4),
                                          .epoch = 0,
                                          .state = HeadState::Open,
                                          .ancestry_proof = std::nullopt}),
           "head"),
      need(wire_records::encode_head(Head{.revision = numbered(5),
                                          .epoch = 9,
                                          .state = HeadState::Cleaning,
                                          .ancestry_proof = numbered(6)}),
           "cleaning head"),
      wire_records::encode_floor(numbered(7)),
  };
  corpus["chunk_fuzz"] = {
      wire_records::encode_chunk(need(Chunk::create(pieces), "chunk")),
  };
  // The second seed is the manifest with no chunks at all.
  corpus["manifest_fuzz"] = {wire_records::encode_manifest(manifest.chunk_digests),
                             wire_records::encode_manifest({})};
  // The first proof starts without a predecessor, the second continues from one and adds two
  // digests.
  corpus["ancestry_fuzz"] = {
      wire_records::encode_ancestry_proof(
          need(AncestryProof::build(std::nullopt, {numbered(8)}), "first proof")),
      wire_records::encode_ancestry_proof(
          need(AncestryProof::build(numbered(9), {numbered(10), numbered(11)}), "later proof")),
  };
  corpus["recipes_fuzz"] = {need(wire_records::encode_recipes(recipes), "recipes"),
                            need(wire_records::encode_recipes({}), "no recipes")};
  // The three revisions vary the optional parts: no parent and a single recipe, then a parent with
  // both recipes, then the same recipes sealed. Only the last passes a key, the seed key that
  // revision_fuzz opens recipes with.
  corpus["revision_fuzz"] = {
      need(wire_records::encode_revision(
               need(wire_records::make_revision(std::nullopt, manifest, "client-1",
                                                SqliteEngineProfile::RollbackV1, 0, {recipes[0]},
                                                {}, std::nullopt),
                    "legacy revision")),
           "legacy revision"),
      need(wire_records::encode_revision(
               need(wire_records::make_revision(numbered(12), manifest, "client-2",
                                                SqliteEngineProfile::WalExclusiveV1, 5, recipes,
                                                {0, 2}, std::nullopt),
                    "checked revision")),
           "checked revision"),
      need(wire_records::encode_revision(need(
               wire_records::make_revision(numbered(13), manifest, "client-3",
                                           SqliteEngineProfile::RollbackV1, 6, recipes, {1}, key),
               "sealed revision")),
           "sealed revision"),
  };

  // The transaction id is taken from the recipe itself, so the commit and the recipe inside it
  // name the same transaction.
  auto commit_of = [&](const Recipe& recipe, CaptureProfile profile) {
    return need(commit::encode_local_commit(
                    need(LocalCommit::create(3, tid(recipe.transaction_id()), profile, 1, 2, recipe,
                                             {{0, numbered(14)}, {1, numbered(15)}}),
                         "local commit")),
                "local commit");
  };
  // One commit per capture profile, the first with the legacy recipe and the second with the
  // checked one.
  corpus["local_commit_fuzz"] = {commit_of(recipes[0], CaptureProfile::Rollback),
                                 commit_of(recipes[1], CaptureProfile::Wal)};

  const std::vector<RemoteRecipeDigest> remote{{tid("tx-9"), numbered(16)}};
  // The two states mirror each other: the resync leaves out the first optional digest and gives
  // the second, with pieces and remote recipes filled; the conflict does the reverse and leaves
  // both lists empty.
  const RebaseState resync =
      need(rebase::make_rebase_state(RebaseKind::Resync, std::nullopt, numbered(17), numbered(18),
                                     4, pieces, remote, tid("nonce-1")),
           "resync state");
  const RebaseState conflict =
      need(rebase::make_rebase_state(RebaseKind::Conflict, numbered(19), std::nullopt, numbered(20),
                                     0, {}, {}, tid("nonce-2")),
           "conflict state");
  // The conflict is moved to Replaying before encoding, so the corpus also holds a state whose
  // phase was changed after it was made.
  corpus["rebase_state_fuzz"] = {
      need(rebase::encode_rebase_state(resync), "resync state"),
      need(rebase::encode_rebase_state(
               need(rebase::with_rebase_phase(conflict, RebasePhase::Replaying), "replaying")),
           "replaying state"),
  };
  // The samples cover an absent and a negative error code, and a message with a newline as well as
  // an empty one.
  corpus["quarantine_fuzz"] = {
      need(rebase::encode_quarantine(QuarantineRecord{.recipe = recipes[0],
                                                      .error_name = "replay_mismatch",
                                                      .error_message = "constraint failed\n",
                                                      .error_code = std::nullopt,
                                                      .sequence = 0}),
           "legacy quarantine"),
      need(rebase::encode_quarantine(QuarantineRecord{.recipe = recipes[1],
                                                      .error_name = "sqlite_error",
                                                      .error_message = "",
                                                      .error_code = -1,
                                                      .sequence = 12}),
           "checked quarantine"),
  };

  // The WAL scan target builds its logs from a few choices: a log of one
  // committed frame, and one whose frame never commits.
  corpus["wal_scan_fuzz"] = {{0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 1, 1, 1, 0x5a, 0, 0, 0},
                             {1, 0, 9, 9, 9, 9, 9, 9, 9, 9, 2, 2, 0, 0xa5, 3, 0, 0, 0}};

  // Every record is canonical JSON as well.
  auto& json = corpus["canonical_json_fuzz"];
  // The string holds a two-byte UTF-8 character, a backslash, a quote and a newline, so escaping
  // is exercised along with nesting, a negative number and an empty object.
  json.push_back(canonical_json(
      WireValue::object({{"a", WireValue::array({WireValue::null(), WireValue::integer(-1)})},
                         {"b", WireValue::string("\xC3\xA9\\\"\n")},
                         {"c", WireValue::empty_object()}})));
  // Each name must already have a filled corpus above. A misspelled one would make the map create
  // an empty entry, and front() on an empty vector is undefined.
  for (const char* target : {"cells_fuzz", "chunk_fuzz", "ancestry_fuzz", "revision_fuzz",
                             "local_commit_fuzz", "rebase_state_fuzz", "quarantine_fuzz"}) {
    // The json reference stays valid while other entries are looked up, since a std::map does not
    // move its elements.
    json.push_back(corpus[target].front());
  }
}

// A host's answers: a little-endian status, the error message, then after a
// 0x01 byte the names a listing emits, separated by NUL bytes.
void add_host_answers(Corpus& corpus) {
  // Must match what script_of reads in host_adapter_fuzz. The 0x01 is written even when names is
  // empty, so those seeds decode to one empty name and not to none.
  const auto answer = [](std::int32_t status, std::string_view message, std::string_view names) {
    std::vector<std::uint8_t> bytes(4);
    std::memcpy(bytes.data(), &status, 4);
    bytes.insert(bytes.end(), message.begin(), message.end());
    bytes.push_back(0x01);
    bytes.insert(bytes.end(), names.begin(), names.end());
    return bytes;
  };
  using namespace std::string_view_literals;
  // The names below need the sv suffix: a plain literal would be cut at its first NUL and leave
  // only one name.
  auto& inputs = corpus["host_adapter_fuzz"];
  // Strictly ascending and all under chunks/, so neither prefix the target uses gives a reason to
  // refuse a name.
  inputs.push_back(answer(0, "", "chunks/a\0chunks/a/b\0chunks/b"sv));
  // Descending on purpose, and outside chunks/: this seed leads to the refusals for order and
  // prefix.
  inputs.push_back(answer(0, "", "branch/b\0branch/a"sv));
  inputs.push_back(answer(2, "no such object", ""));
  inputs.push_back(answer(20, "busy", ""));
  // The status stays -1 through the target's modulo, and the message is a byte that is not valid
  // UTF-8.
  inputs.push_back(answer(-1, "\xff", "-bad"));
}

// Each option record as its init function writes it, then with its text:
// the record's byte, the record, and for the open record the tail its root,
// client and database path point into.
void add_option_records(Corpus& corpus) {
  // The numbers passed to with_record below are the values of the Record enum in
  // option_records_fuzz: 0 open, 1 attachment, 2 sparse, 3 prefetch, 4 configured.
  auto& inputs = corpus["option_records_fuzz"];
  // Copies the struct as it lies in memory, pointers and padding included. The target reads it
  // back by sizeof, so both programs must be built with the same layout.
  const auto with_record = [](std::uint8_t which, const auto& record, std::string_view tail) {
    std::vector<std::uint8_t> bytes{which};
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&record);
    bytes.insert(bytes.end(), raw, raw + sizeof(record));
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
  };
  TessoraDbRuntimeOpenOptionsV1 open;
  tessoradb_runtime_open_options_init_v1(&open);
  // Only the fact that the pointers are not null reaches the parser; the target replaces them with
  // pointers into the tail.
  open.root_data = open.client_id_data = "set";
  // The tail has 8 bytes, so the target computes 4 % 9 = 4 and both the root and the client id
  // read as "root".
  open.root_length = 4;
  open.client_id_length = 4;
  inputs.push_back(with_record(0, open, "root/dir"));
  TessoraDbRuntimeAttachmentOptionsV1 attachment;
  tessoradb_runtime_attachment_options_init_v1(&attachment);
  inputs.push_back(with_record(1, attachment, ""));
  TessoraDbRuntimeSparseOptionsV1 sparse;
  tessoradb_runtime_sparse_options_init_v1(&sparse);
  // Sets the flag so that the seed takes the path with a pinned revision.
  sparse.flags = 1;
  inputs.push_back(with_record(2, sparse, ""));
  TessoraDbRuntimePrefetchOptionsV1 prefetch;
  tessoradb_runtime_prefetch_options_init_v1(&prefetch);
  inputs.push_back(with_record(3, prefetch, ""));
  // Attachment first, then open, as the target reads them. No tail follows, so there the root and
  // the client id become empty texts.
  std::vector<std::uint8_t> configured = with_record(4, attachment, "");
  const auto* raw = reinterpret_cast<const std::uint8_t*>(&open);
  configured.insert(configured.end(), raw, raw + sizeof(open));
  inputs.push_back(configured);
}

// Containers written by the store itself: appended groups, and a compacted
// one whose snapshot record precedes later groups.
void add_containers(Corpus& corpus, const fs::path& scratch) {
  // Commits the given number of groups to a fresh store and returns the container file's bytes. A
  // lower threshold makes the store compact sooner.
  auto container_after = [&](std::uint64_t threshold, int groups) {
    // The group names repeat from call to call, and a group already in a container counts as
    // applied, so each container must start from nothing.
    fs::remove_all(scratch);
    auto store = FilesystemLocalStorage::open_with_threshold(scratch, threshold);
    if (!store) {
      std::fprintf(stderr, "tdb_fuzz_seeds: cannot open a scratch store\n");
      std::exit(1);
    }
    // Names cycle through n0, n1 and n2, with a put for even groups and an append for odd ones.
    // After group 3, n0 holds "value-0+3", while n1 was made by the append of group 1 alone.
    for (int i = 0; i < groups; ++i) {
      const std::string name_text = "n" + std::to_string(i % 3);
      const std::string group_text = "g" + std::to_string(i);
      const auto name = LocalName::parse(std::string_view(name_text)).value();
      std::vector<LocalOperation> operations{
          i % 2 == 0 ? LocalOperation::put(name, bytes_of("value-" + std::to_string(i)))
                     : LocalOperation::append(name, bytes_of("+" + std::to_string(i)))};
      // Only the seven-group run gets here. Group 4 puts n1 and removes n2 in one commit, and
      // group 5 then appends to the removed name.
      if (i == 4)
        operations.push_back(
            LocalOperation::remove(LocalName::parse(std::string_view("n2")).value()));
      (void)(*store)->commit(GroupId::parse(std::string_view(group_text)).value(), operations);
    }
    // Destroys the store before its file is read, so the bytes are those of a closed container.
    store->reset();
    std::ifstream in(scratch / std::string(local_codec::kContainerFileName), std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
  };
  // The first two thresholds are 2^40 bytes, far beyond what a few groups write, so those
  // containers only grow. With 120 bytes, seven groups are enough to pass the limit.
  corpus["local_container_fuzz"] = {container_after(std::uint64_t{1} << 40, 0),
                                    container_after(std::uint64_t{1} << 40, 3),
                                    container_after(120, 7)};
  // The scratch store lies inside the output directory and would otherwise remain beside the
  // target directories.
  fs::remove_all(scratch);
}

}  // namespace
}  // namespace tessoradb::fuzz

// Builds every corpus in memory first and only then touches the target directories. A wrong
// argument count returns 2, while a sample that cannot be made exits with 1.
int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc != 2) {
    std::fprintf(stderr, "usage: tdb_fuzz_seeds DIR\n");
    return 2;
  }
  const fs::path root = argv[1];
  tessoradb::fuzz::Corpus corpus;
  tessoradb::fuzz::add_sql(corpus);
  tessoradb::fuzz::add_pieces(corpus);
  tessoradb::fuzz::add_records(corpus);
  tessoradb::fuzz::add_host_answers(corpus);
  tessoradb::fuzz::add_option_records(corpus);
  tessoradb::fuzz::add_containers(corpus, root / ".scratch-store");
  for (const auto& [target, inputs] : corpus) {
    const fs::path directory = root / target;
    // Clears seeds of an earlier run, which could outnumber the new ones. Anything else kept in a
    // target's directory is lost too, including inputs added by hand.
    fs::remove_all(directory);
    fs::create_directories(directory);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      // Files are numbered in the order the samples were added, from seed-0. Binary mode keeps
      // newline bytes from being translated on platforms that do so.
      std::ofstream out(directory / ("seed-" + std::to_string(i)), std::ios::binary);
      out.write(reinterpret_cast<const char*>(inputs[i].data()),
                static_cast<std::streamsize>(inputs[i].size()));
    }
  }
  return 0;
}
