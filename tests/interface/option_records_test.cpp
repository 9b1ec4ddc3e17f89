/*
 * Feeds edited option records to the parsers and compares the outcome with an exact error text or
 * with the fields of the resulting plan. The helpers build a record from its init function, and
 * the table tests then break one or two fields per row. Where a row breaks two fields, the
 * expected text belongs to the check that must run first, so the tables pin the order of the
 * checks as well as their wording. The remaining tests start from the same records and check the
 * accepted results: defaults, flags that switch a field on or off, and how an attachment record
 * overrides the open record.
 */
#include "interface/option_records.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace tessoradb::interface {
namespace option_records_test {

using runtime::ErrorKind;

constexpr char kRoot[] = "/srv/db";
constexpr char kClient[] = "client-a";

// The init image alone names neither root nor client, and both are required, so they are filled in
// here to give a record that parses. It borrows its text from the constants above, which live for
// the whole program, so returning it by value leaves no dangling pointer.
TessoraDbRuntimeOpenOptionsV1 valid_open() {
  TessoraDbRuntimeOpenOptionsV1 record;
  tessoradb_runtime_open_options_init_v1(&record);
  record.root_data = kRoot;
  // The length counts the text without its terminating NUL, 7 for "/srv/db". The parser works from
  // pointer and length, and a NUL inside that length is an error of its own.
  record.root_length = std::strlen(kRoot);
  record.client_id_data = kClient;
  record.client_id_length = std::strlen(kClient);
  return record;
}

// The init image parses as it stands: its flag is set, so its soft and forced checkpoint limits
// count.
TessoraDbRuntimeAttachmentOptionsV1 default_attachment() {
  TessoraDbRuntimeAttachmentOptionsV1 record;
  tessoradb_runtime_attachment_options_init_v1(&record);
  return record;
}

// Apart from size and version this image is zero, which means no exact revision is asked for.
TessoraDbRuntimeSparseOptionsV1 default_sparse() {
  TessoraDbRuntimeSparseOptionsV1 record;
  tessoradb_runtime_sparse_options_init_v1(&record);
  return record;
}

// The image describes an adaptive policy with its three flag bits set (7). Rows that turn
// something off must therefore also deal with the values that the image left in place.
TessoraDbRuntimePrefetchOptionsV1 default_prefetch() {
  TessoraDbRuntimePrefetchOptionsV1 record;
  tessoradb_runtime_prefetch_options_init_v1(&record);
  return record;
}

// One table row for a given record type. The edit is applied to a record that would otherwise
// parse, so the error can come only from that edit. The generic lambdas in the tables get their
// parameter type from Record through the std::function.
template <class Record>
struct Row {
  const char* name;
  std::function<void(Record&)> change;
  ErrorKind kind;
  std::string message;
};

// Rows that break two fields are the ones that fix the order; swapping two checks in the parser
// changes their text even though the record is still refused.
TEST(OpenOptions, EachCheckInOrderWithItsText) {
  const std::vector<Row<TessoraDbRuntimeOpenOptionsV1>> rows = {
      {"size before version",
       [](auto& r) {
         // The right size is 128, so both the size and the version are wrong here. Size has to be
         // judged first, because it tells whether the later fields are there to be read at all.
         r.size = 120;
         r.version = 2;
       },
       ErrorKind::ContractViolation, "open options have the wrong structure size"},
      {"version", [](auto& r) { r.version = 2; }, ErrorKind::ContractViolation,
       "open options have an unsupported ABI version"},
      {"flags", [](auto& r) { r.flags = 2; }, ErrorKind::ContractViolation,
       "open options contain unknown flags"},
      {"compaction before root",
       [](auto& r) {
         // The threshold is expected to be refused before the root is looked at, although the root
         // comes earlier in the record.
         r.local_compaction_bytes = 0;
         r.root_length = 0;
       },
       ErrorKind::ContractViolation, "local compaction threshold must be positive"},
      {"root null with a length", [](auto& r) { r.root_data = nullptr; },
       ErrorKind::ContractViolation, "root data is null for a nonempty slice"},
      {"root not UTF-8",
       [](auto& r) {
         // The byte 0xff never occurs in UTF-8. The length is given by hand to cover exactly the
         // two bytes.
         r.root_data = "\xff\xfe";
         r.root_length = 2;
       },
       ErrorKind::ContractViolation, "root is not UTF-8"},
      {"empty root before a bad client",
       [](auto& r) {
         // The pointers stay valid and only the lengths drop to 0, so this reaches the emptiness
         // check and not the null check; the root is reported before the client.
         r.root_length = 0;
         r.client_id_length = 0;
       },
       ErrorKind::ContractViolation, "root must not be empty"},
      {"root with an embedded NUL",
       [](auto& r) {
         // The four bytes are '/', 'a', NUL and 'b'. strlen would stop at 2 and hide the NUL, so
         // the length is written out.
         r.root_data = "/a\0b";
         r.root_length = 4;
       },
       ErrorKind::ContractViolation, "root must not contain an embedded NUL byte"},
      {"client not UTF-8",
       [](auto& r) {
         // 0xC3 opens a two-byte UTF-8 sequence, and the length of 1 cuts off the second byte.
         r.client_id_data = "\xc3";
         r.client_id_length = 1;
       },
       ErrorKind::ContractViolation, "client_id is not UTF-8"},
      {"client empty", [](auto& r) { r.client_id_length = 0; }, ErrorKind::ContractViolation,
       "client_id: client_id is not a portable non-empty token"},
      {"client with a blank",
       [](auto& r) {
         // The text is valid UTF-8, so it passes the encoding check and fails on the token rule,
         // with the same message as an empty client.
         r.client_id_data = "a b";
         r.client_id_length = 3;
       },
       ErrorKind::ContractViolation, "client_id: client_id is not a portable non-empty token"},
      {"profile 0 alone", [](auto& r) { r.engine_profile = 0; }, ErrorKind::ContractViolation,
       "engine_profile is invalid"},
      {"profile 3", [](auto& r) { r.engine_profile = 3; }, ErrorKind::ContractViolation,
       "engine_profile is invalid"},
      {"profile before the path",
       [](auto& r) {
         // Both the profile and the path are wrong, and the profile must be the one reported.
         r.engine_profile = 9;
         r.database_path_data = nullptr;
         r.database_path_length = 1;
       },
       ErrorKind::ContractViolation, "engine_profile is invalid"},
      {"path null with a length",
       [](auto& r) {
         // Null is refused here because the length is 1. A null path with length 0 is what the
         // init image holds, and it selects the derived default path.
         r.database_path_data = nullptr;
         r.database_path_length = 1;
       },
       ErrorKind::ContractViolation, "database_path data is null for a nonempty slice"},
      {"path with an embedded NUL",
       [](auto& r) {
         // Seven bytes: "/a/db" is five, then the NUL and 'x'.
         r.database_path_data = "/a/db\0x";
         r.database_path_length = 7;
       },
       ErrorKind::ContractViolation, "database_path must not contain an embedded NUL byte"},
  };
  // Each row starts from a new record, so an edit cannot leak into the next row. The trace adds
  // the row name to a failure, which would otherwise point at the shared assertion line.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto record = valid_open();
    row.change(record);
    TDB_ASSERT_ERROR(parse_open_options(record), row.kind, row.message);
  }
}

TEST(OpenOptions, TheInitImageGivesThePlanWithItsDefaults) {
  auto record = valid_open();
  auto plan = parse_open_options(record);
  TDB_ASSERT_OK(plan);
  EXPECT_EQ(plan->root, kRoot);
  EXPECT_EQ(plan->client_id.str(), kClient);
  // With no path in the record, the path is the root, one slash and a fixed file name.
  EXPECT_EQ(plan->database_path, "/srv/db/tessoradb_runtime-engine");
  // The budgets are 1 GiB, 10 MiB and, for compaction, 256 MiB. They come from the init image, so
  // a changed default has to change here too.
  EXPECT_EQ(plan->local_budget_bytes, 1'073'741'824u);
  EXPECT_EQ(plan->minimum_local_budget_bytes, 10'485'760u);
  EXPECT_EQ(plan->quarantine_diagnostics_limit, 100u);
  EXPECT_EQ(plan->local_compaction_bytes, 268'435'456u);
  EXPECT_EQ(plan->engine_profile, runtime::SqliteEngineProfile::WalExclusiveV1);
  EXPECT_FALSE(plan->encryption_key.has_value());
  // The open record has no fields for these two settings, so the parser supplies them. Its Strict
  // differs from the attachment image, which gives TrustSqlite.
  EXPECT_EQ(plan->connections.checkpoint, runtime::CheckpointOptions{});
  EXPECT_EQ(plan->connections.wal_validation, WalValidation::Strict);
}

TEST(OpenOptions, KeysPathsAndProfilesAsGiven) {
  // An all-zero key is still a key; a key without its flag is ignored.
  auto keyed = valid_open();
  keyed.flags = 1;
  auto plan = parse_open_options(keyed);
  TDB_ASSERT_OK(plan);
  EXPECT_EQ(plan->encryption_key, (std::array<std::uint8_t, 32>{}));
  auto unkeyed = valid_open();
  unkeyed.encryption_key[0] = 7;
  plan = parse_open_options(unkeyed);
  TDB_ASSERT_OK(plan);
  EXPECT_FALSE(plan->encryption_key.has_value());

  // A given path is taken as it is and not joined to the root, so "other.db" stays relative.
  auto explicit_path = valid_open();
  explicit_path.database_path_data = "other.db";
  explicit_path.database_path_length = 8;
  explicit_path.engine_profile = 1;
  plan = parse_open_options(explicit_path);
  TDB_ASSERT_OK(plan);
  EXPECT_EQ(plan->database_path, "other.db");
  EXPECT_EQ(plan->engine_profile, runtime::SqliteEngineProfile::RollbackV1);

  // The root joins with exactly one separator.
  auto slashed = valid_open();
  // Here the root already ends in a slash; plain concatenation with another would give
  // "/srv/db//tessoradb_runtime-engine".
  slashed.root_data = "/srv/db/";
  slashed.root_length = 8;
  plan = parse_open_options(slashed);
  TDB_ASSERT_OK(plan);
  EXPECT_EQ(plan->database_path, "/srv/db/tessoradb_runtime-engine");
}

TEST(AttachmentOptions, EachCheckInOrderWithItsText) {
  // The right size is 32, so 31 is one byte short. The last row sets the forced limit one byte
  // under the soft one, 67,108,863 against 67,108,864. The row with both limits at 0 must name the
  // soft limit, which shows that positivity is checked before the two are compared.
  const std::vector<Row<TessoraDbRuntimeAttachmentOptionsV1>> rows = {
      {"size", [](auto& r) { r.size = 31; r.version = 0; }, ErrorKind::ContractViolation,
       "attachment options have the wrong structure size"},
      {"version", [](auto& r) { r.version = 0; }, ErrorKind::ContractViolation,
       "attachment options have an unsupported ABI version"},
      {"flags before validation", [](auto& r) { r.flags = 2; r.wal_validation = 0; },
       ErrorKind::ContractViolation, "attachment options contain unknown flags"},
      {"validation 0", [](auto& r) { r.wal_validation = 0; }, ErrorKind::ContractViolation,
       "wal_validation is invalid"},
      {"validation 3", [](auto& r) { r.wal_validation = 3; }, ErrorKind::ContractViolation,
       "wal_validation is invalid"},
      {"soft 0 before forced 0", [](auto& r) { r.soft_limit_bytes = 0; r.forced_limit_bytes = 0; },
       ErrorKind::ContractViolation, "checkpoint soft limit must be a positive integer"},
      {"forced 0", [](auto& r) { r.forced_limit_bytes = 0; }, ErrorKind::ContractViolation,
       "forced checkpoint threshold must be a positive integer"},
      {"forced below soft", [](auto& r) { r.forced_limit_bytes = r.soft_limit_bytes - 1; },
       ErrorKind::ContractViolation, "forced checkpoint threshold must not be below the soft limit"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto record = default_attachment();
    row.change(record);
    TDB_ASSERT_ERROR(parse_attachment_options(record), row.kind, row.message);
  }
}

// The flag governs the two limits but not wal_validation, which is read either way.
TEST(AttachmentOptions, LimitsApplyOnlyWithTheirFlag) {
  auto defaults = parse_attachment_options(default_attachment());
  TDB_ASSERT_OK(defaults);
  EXPECT_EQ(defaults->checkpoint, runtime::CheckpointOptions{});
  EXPECT_EQ(defaults->wal_validation, WalValidation::TrustSqlite);

  // Without the flag the limits are ignored, even out of order.
  auto ignored = default_attachment();
  ignored.flags = 0;
  // Validation 2 maps to Strict and the image's value to TrustSqlite; 0 and 3 are refused in the
  // table above.
  ignored.wal_validation = 2;
  ignored.soft_limit_bytes = 10;
  ignored.forced_limit_bytes = 5;
  auto settings = parse_attachment_options(ignored);
  TDB_ASSERT_OK(settings);
  EXPECT_FALSE(settings->checkpoint.has_value());
  EXPECT_EQ(settings->wal_validation, WalValidation::Strict);
}

TEST(ConfiguredOpenOptions, OpenFirstThenAttachmentWhoseSettingsReplaceTheDefaults) {
  auto open = valid_open();
  auto attachment = default_attachment();
  // With the flag cleared the attachment yields no checkpoint options. The open record alone would
  // give default ones and Strict, so both expectations below prove that the attachment's settings
  // won.
  attachment.flags = 0;
  auto plan = parse_configured_open_options(open, attachment);
  TDB_ASSERT_OK(plan);
  EXPECT_FALSE(plan->connections.checkpoint.has_value());
  EXPECT_EQ(plan->connections.wal_validation, WalValidation::TrustSqlite);

  // Both records are now wrong. The open record's error has to come first, and the attachment's
  // shows only once the version is put back to 1 below.
  open.version = 3;
  attachment.size = 0;
  TDB_ASSERT_ERROR(parse_configured_open_options(open, attachment), ErrorKind::ContractViolation,
                   "open options have an unsupported ABI version");
  open.version = 1;
  TDB_ASSERT_ERROR(parse_configured_open_options(open, attachment), ErrorKind::ContractViolation,
                   "attachment options have the wrong structure size");
}

TEST(SparseOptions, EachCheckInOrderAndTheRevisionRule) {
  // The right size is 48. The revision row sets only byte 31, the last of 32, so a check that
  // stopped early would let it through.
  const std::vector<Row<TessoraDbRuntimeSparseOptionsV1>> rows = {
      {"size", [](auto& r) { r.size = 47; r.version = 9; }, ErrorKind::ContractViolation,
       "sparse options have the wrong structure size"},
      {"version", [](auto& r) { r.version = 9; }, ErrorKind::ContractViolation,
       "sparse options have an unsupported ABI version"},
      {"flags before reserved", [](auto& r) { r.flags = 2; r.reserved = 1; },
       ErrorKind::ContractViolation, "sparse options contain unknown flags"},
      {"reserved", [](auto& r) { r.reserved = 1; }, ErrorKind::ContractViolation,
       "sparse options reserved field must be zero"},
      {"last revision byte without the flag", [](auto& r) { r.revision[31] = 1; },
       ErrorKind::ContractViolation, "sparse revision must be zero when exact revision is disabled"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto record = default_sparse();
    row.change(record);
    TDB_ASSERT_ERROR(parse_sparse_options(record), row.kind, row.message);
  }

  // The outer result says whether parsing worked and the inner optional whether a revision was
  // named. Success with an empty optional is the normal answer for the init image.
  auto head = parse_sparse_options(default_sparse());
  TDB_ASSERT_OK(head);
  EXPECT_FALSE(head->has_value());

  auto pinned = default_sparse();
  // With the flag set, a revision of zeros is a named revision and not an absent one. Its text is
  // 64 characters, two hex digits for each of 32 bytes.
  pinned.flags = 1;
  auto zeros = parse_sparse_options(pinned);
  TDB_ASSERT_OK(zeros);
  ASSERT_TRUE(zeros->has_value());
  EXPECT_EQ((*zeros)->text(), std::string(64, '0'));
  // The first byte becomes the first two digits, high half first and in lower case, so 0xab
  // followed by 0 reads "ab00".
  pinned.revision[0] = 0xab;
  auto named = parse_sparse_options(pinned);
  TDB_ASSERT_OK(named);
  EXPECT_EQ((*named)->text().substr(0, 4), "ab00");
}

TEST(PrefetchOptions, EachCheckInOrderWithItsText) {
  // A fixed policy is accepted only when these five fields are 0. The starting-limit flag is left
  // alone, so a row that wants to get past that check must clear the flag itself.
  const auto zero_adaptive = [](TessoraDbRuntimePrefetchOptionsV1& r) {
    r.adaptive_minimum = r.adaptive_middle = r.adaptive_maximum = 0;
    r.adaptive_sample_window = r.adaptive_starting_limit = 0;
  };
  // Flag bit 1 stands for the statement policy, 2 for the background policy and 4 for the adaptive
  // starting limit. The image has 7, so 6 drops the first, 5 the second and 3 the third, while the
  // values belonging to the dropped part stay behind and cause the error.
  const std::vector<Row<TessoraDbRuntimePrefetchOptionsV1>> rows = {
      {"size",
       [](auto& r) {
         r.size = 72;
         r.version = 0;
       },
       ErrorKind::ContractViolation, "prefetch options have the wrong structure size"},
      {"version", [](auto& r) { r.version = 0; }, ErrorKind::ContractViolation,
       "prefetch options have an unsupported ABI version"},
      {"flags 8 before reserved",
       [](auto& r) {
         // 8 is the lowest bit above the three known ones. The reserved field is wrong as well, to
         // show that flags are judged first.
         r.flags = 8;
         r.reserved = 1;
       },
       ErrorKind::ContractViolation, "prefetch options contain unknown flags"},
      {"reserved", [](auto& r) { r.reserved = 1; }, ErrorKind::ContractViolation,
       "prefetch options reserved field must be zero"},
      {"statement off with trace values", [](auto& r) { r.flags = 6; },
       ErrorKind::ContractViolation,
       "disabled statement prefetch contains statement-policy values"},
      {"trace limit 0", [](auto& r) { r.trace_remembered_statements = 0; },
       ErrorKind::ContractViolation, "statement trace bounds must be positive"},
      {"background off with a target",
       [](auto& r) {
         // 5 keeps the statement policy on, so its trace values are allowed and the background
         // target is the only thing wrong.
         r.flags = 5;
         r.background_target_bytes = 1;
       },
       ErrorKind::ContractViolation, "disabled background prefetch has a nonzero target"},
      {"statement checked before background",
       [](auto& r) {
         // 4 turns both policies off. The trace values from the image and the target of 1 are then
         // both errors, and the statement one must be reported.
         r.flags = 4;
         r.background_target_bytes = 1;
       },
       ErrorKind::ContractViolation,
       "disabled statement prefetch contains statement-policy values"},
      {"fixed with adaptive values",
       [](auto& r) {
         r.kind = 1;
         r.fixed_limit = 4;
       },
       ErrorKind::ContractViolation, "fixed prefetch options contain adaptive values"},
      {"fixed with the start flag",
       [&](auto& r) {
         // The five adaptive numbers are 0 here, but flags is still 7, and the starting-limit bit
         // alone counts as an adaptive value.
         r.kind = 1;
         r.fixed_limit = 4;
         zero_adaptive(r);
       },
       ErrorKind::ContractViolation, "fixed prefetch options contain adaptive values"},
      {"fixed limit 0",
       [&](auto& r) {
         // Flags 3 and zeroed numbers get past the adaptive checks, so the fixed limit, still 0
         // from the image, is what fails.
         r.kind = 1;
         r.flags = 3;
         zero_adaptive(r);
       },
       ErrorKind::ContractViolation, "concurrency limit must be positive"},
      {"adaptive with a fixed limit", [](auto& r) { r.fixed_limit = 4; },
       ErrorKind::ContractViolation, "adaptive prefetch options contain a fixed limit"},
      {"adaptive start without its flag", [](auto& r) { r.flags = 3; },
       ErrorKind::ContractViolation,
       "adaptive prefetch starting limit is present without its flag"},
      {"adaptive minimum 0", [](auto& r) { r.adaptive_minimum = 0; }, ErrorKind::ContractViolation,
       "adaptive concurrency settings must be positive"},
      {"adaptive bounds out of order", [](auto& r) { r.adaptive_middle = 500; },
       ErrorKind::ContractViolation, "adaptive concurrency bounds are not ordered"},
      {"adaptive start outside", [](auto& r) { r.adaptive_starting_limit = 500; },
       ErrorKind::ContractViolation, "adaptive concurrency starting limit is outside bounds"},
      {"kind 3", [](auto& r) { r.kind = 3; }, ErrorKind::ContractViolation,
       "prefetch policy kind is invalid"},
      {"kind before the combined limits",
       [](auto& r) {
         // The policy is judged before the limits that apply to both kinds, so the zero memory
         // budget goes unreported.
         r.kind = 0;
         r.memory_budget_bytes = 0;
       },
       ErrorKind::ContractViolation, "prefetch policy kind is invalid"},
      {"memory below a page", [](auto& r) { r.memory_budget_bytes = 65'535; },
       ErrorKind::ContractViolation, "prefetch memory budget must contain at least one page"},
      {"concurrency 257", [](auto& r) { r.concurrency = 257; }, ErrorKind::ContractViolation,
       "absolute prefetch concurrency is outside safe bounds"},
      {"pending 0", [](auto& r) { r.pending_page_maximum = 0; }, ErrorKind::ContractViolation,
       "pending-page maximum is outside safe bounds"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto record = default_prefetch();
    row.change(record);
    TDB_ASSERT_ERROR(parse_prefetch_options(record), row.kind, row.message);
  }
}

TEST(PrefetchOptions, TheInitImageAndAFixedPolicyWithoutPolicies) {
  auto defaults = parse_prefetch_options(default_prefetch());
  TDB_ASSERT_OK(defaults);
  EXPECT_TRUE(defaults->has_statement_policy());
  EXPECT_TRUE(defaults->has_background_policy());
  EXPECT_EQ(defaults->memory_budget_bytes(), 67'108'864u);
  EXPECT_EQ(defaults->concurrency(), 128u);
  EXPECT_EQ(defaults->pending_page_maximum(), 4096u);

  // This turns the adaptive image into a fixed one by hand. Each group of values has to go along
  // with the flag or kind that allowed it, or one of the errors in the table above comes back.
  auto fixed = default_prefetch();
  fixed.flags = 0;
  fixed.kind = 1;
  fixed.fixed_limit = 4;
  fixed.adaptive_minimum = fixed.adaptive_middle = fixed.adaptive_maximum = 0;
  fixed.adaptive_sample_window = fixed.adaptive_starting_limit = 0;
  // These must be 0 because flags 0 has turned the statement policy off.
  fixed.trace_read_ahead = fixed.trace_remembered_statements = fixed.trace_pages_per_trace = 0;
  auto bare = parse_prefetch_options(fixed);
  TDB_ASSERT_OK(bare);
  EXPECT_FALSE(bare->has_statement_policy());
  EXPECT_FALSE(bare->has_background_policy());
}

}  // namespace option_records_test
}  // namespace tessoradb::interface
