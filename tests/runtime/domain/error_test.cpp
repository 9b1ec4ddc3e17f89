/*
 * Fixes the numbers, texts and composed messages by which runtime errors are known outside the
 * process code that raises them. A table drives the checks of each error kind, covering its
 * ordinal, code text, variant name and interface code, and a second test walks the host codes back
 * to kinds. The remaining tests build errors through their factories, then read kind, message and
 * detail to see what is kept, dropped or quoted. The message formatter is covered last, including
 * how it prints an error passed as an argument.
 */
#include "runtime/domain/error.hpp"

#include <gtest/gtest.h>

#include "interface/error_codes.hpp"

namespace tessoradb::runtime {
namespace {

// One expected row per error kind. The ordinal is the enum's numeric value, while interface_code
// is a separate numbering, so the two must not be used for each other.
struct KindRow {
  int ordinal;
  ErrorKind kind;
  const char* code;
  const char* variant;
  int interface_code;
};

// The two numberings run side by side but not in step. Up to ordinal 19 the interface code is the
// ordinal plus one; ordinal 20 shares code 18 with ordinal 17; from 21 on the two are equal.
// Number 22 is absent from both. A new kind needs a row here, since the test visits just the kinds
// listed.
constexpr KindRow kKinds[] = {
    {0, ErrorKind::InternalFailure, "internal_failure", "InternalFailure", 1},
    {1, ErrorKind::Missing, "missing", "Missing", 2},
    {2, ErrorKind::StorageFull, "storage_full", "StorageFull", 3},
    {3, ErrorKind::StorageUnavailable, "storage_unavailable", "StorageUnavailable", 4},
    {4, ErrorKind::Integrity, "integrity_error", "Integrity", 5},
    {5, ErrorKind::Conflict, "conflict", "Conflict", 6},
    {6, ErrorKind::Unavailable, "unavailable", "Unavailable", 7},
    {7, ErrorKind::FormatVersionUnsupported, "format_version_unsupported",
     "FormatVersionUnsupported", 8},
    {8, ErrorKind::KeyRequired, "key_required", "KeyRequired", 9},
    {9, ErrorKind::WrongKeyOrCorrupt, "wrong_key_or_corrupt", "WrongKeyOrCorrupt", 10},
    {10, ErrorKind::RemoteReadRequired, "remote_read_required", "RemoteReadRequired", 11},
    {11, ErrorKind::ReadOnlyRevision, "read_only_revision", "ReadOnlyRevision", 12},
    {12, ErrorKind::HistoryRetired, "history_retired", "HistoryRetired", 13},
    {13, ErrorKind::SyncDeferred, "sync_deferred", "SyncDeferred", 14},
    {14, ErrorKind::WriteCapacityExceeded, "write_capacity_exceeded", "WriteCapacityExceeded", 15},
    {15, ErrorKind::BudgetRefused, "budget_refused", "BudgetRefused", 16},
    {16, ErrorKind::IdentityRefused, "identity_refused", "IdentityRefused", 17},
    {17, ErrorKind::ContractViolation, "contract_violation", "ContractViolation", 18},
    {18, ErrorKind::IdentityCollision, "identity_collision", "IdentityCollision", 19},
    {19, ErrorKind::Sqlite, "sqlite_error", "Sqlite", 20},
    {20, ErrorKind::ReplayMismatch, "replay_mismatch", "ReplayMismatch", 18},
    {21, ErrorKind::ExecutionEngine, "execution_engine_error", "ExecutionEngine", 21},
    {23, ErrorKind::StorageUnsupported, "storage_unsupported", "StorageUnsupported", 23},
    {24, ErrorKind::BucketNotFound, "bucket_not_found", "BucketNotFound", 24},
    {25, ErrorKind::InvalidArgument, "invalid_argument", "InvalidArgument", 25},
};

TEST(ErrorKind, OrdinalsCodeTextsAndInterfaceCodesAreAsTabled) {
  for (const KindRow& row : kKinds) {
    SCOPED_TRACE(row.code);
    EXPECT_EQ(static_cast<int>(row.kind), row.ordinal);
    EXPECT_EQ(code(row.kind), row.code);
    EXPECT_EQ(variant_name(row.kind), row.variant);
    EXPECT_EQ(interface::runtime_interface_code(row.kind), row.interface_code);
    // The way back from a number is checked too, so reordering the enum or leaving a kind out of
    // the reverse lookup shows up as a failure.
    EXPECT_EQ(error_kind_from_ordinal(static_cast<std::uint8_t>(row.ordinal)), row.kind);
  }
  // 22 is the gap inside the range and 26 is one past the last ordinal; both must give no value,
  // so a plain range check before a cast wouldn't do.
  EXPECT_EQ(error_kind_from_ordinal(22), std::nullopt);
  EXPECT_EQ(error_kind_from_ordinal(26), std::nullopt);
}

// Code 25 has no way back although InvalidArgument maps to it, and the gap at 22 and the values
// outside the range give nothing either. The loop starts at -1 and ends at 30 to cover both sides.
TEST(ErrorKind, HostCodesMapBackOnlyForTheKindsAHostMayReport) {
  for (int host = -1; host <= 30; ++host) {
    SCOPED_TRACE(host);
    auto kind = interface::kind_from_host_code(host);
    const bool known = (host >= 1 && host <= 21) || host == 23 || host == 24;
    ASSERT_EQ(kind.has_value(), known);
    if (known) {
      // Compares codes, not kinds, because code 18 belongs to two kinds and the round trip can't
      // tell which one was meant. Either would pass here.
      EXPECT_EQ(interface::runtime_interface_code(*kind), host);
    }
  }
}

TEST(RuntimeError, IdentityRefusedComposesMessageAndDetail) {
  auto error = TessoraDbRuntimeError::identity_refused("client_id", "alpha", "beta");
  EXPECT_EQ(error.kind(), ErrorKind::IdentityRefused);
  EXPECT_EQ(error.message(), "durable identity mismatch for client_id: expected alpha, found beta");
  // get returns a pointer that is null when the detail holds another alternative, so this check
  // must come before the dereference below.
  ASSERT_NE(error.detail().get<ErrorDetail::IdentityMismatch>(), nullptr);
  EXPECT_EQ(*error.detail().get<ErrorDetail::IdentityMismatch>(),
            (ErrorDetail::IdentityMismatch{"client_id", "alpha", "beta"}));

  // Empty parts are inserted as they are: the message keeps its fixed words and punctuation, and
  // the detail still holds three empty strings instead of becoming none.
  auto empty = TessoraDbRuntimeError::identity_refused("", "", "");
  EXPECT_EQ(empty.message(), "durable identity mismatch for : expected , found ");
  EXPECT_EQ(*empty.detail().get<ErrorDetail::IdentityMismatch>(),
            (ErrorDetail::IdentityMismatch{"", "", ""}));
}

// The message adds wording around the value, while the detail keeps the bare identifier, or the
// index and digest, so callers needn't parse the message.
TEST(RuntimeError, IdentityCollisionAndRemoteRead) {
  auto collision = TessoraDbRuntimeError::identity_collision("tx-1");
  EXPECT_EQ(collision.code(), "identity_collision");
  EXPECT_EQ(collision.message(), "identity collision: tx-1");
  EXPECT_EQ(collision.detail(), (ErrorDetail{ErrorDetail::Identifier{"tx-1"}}));

  const std::string digest(64, 'a');
  auto remote = TessoraDbRuntimeError::remote_read_required(7, digest);
  EXPECT_EQ(remote.kind(), ErrorKind::RemoteReadRequired);
  EXPECT_EQ(remote.message(), "remote piece required at index 7: " + digest);
  EXPECT_EQ(remote.detail(), (ErrorDetail{ErrorDetail::RemoteRead{7, digest}}));
}

// The cleanup error gives up its kind and its Sqlite detail; just its message survives, appended
// to the first one. Callers that branch on kind or detail therefore still see the failure that
// came first.
TEST(RuntimeError, CleanupFailureKeepsTheFirstKindAndDetail) {
  auto first = TessoraDbRuntimeError::remote_read_required(3, "d");
  TessoraDbRuntimeError cleanup(ErrorKind::Sqlite, "cleanup broke",
                                ErrorDetail{ErrorDetail::Sqlite{1, 1}});
  auto combined = TessoraDbRuntimeError::with_cleanup_failure(first, cleanup);
  EXPECT_EQ(combined.kind(), ErrorKind::RemoteReadRequired);
  EXPECT_EQ(combined.detail(), first.detail());
  EXPECT_EQ(combined.message(),
            "remote piece required at index 3: d; attachment cleanup also failed: cleanup broke");
}

TEST(RuntimeError, DiagnosticFormNamesVariantsAndQuotesTexts) {
  // Quotes inside the message come out escaped, and an error built without a detail prints None.
  TessoraDbRuntimeError plain(ErrorKind::Integrity, "bad \"thing\"");
  EXPECT_EQ(plain.debug_string(),
            "TessoraDbRuntimeError { kind: Integrity, message: \"bad \\\"thing\\\"\", "
            "detail: None }");
  // The extended code carries the primary code in its low byte: 261 is 256 + 5.
  TessoraDbRuntimeError sqlite(ErrorKind::Sqlite, "x", ErrorDetail{ErrorDetail::Sqlite{5, 261}});
  EXPECT_EQ(sqlite.debug_string(),
            "TessoraDbRuntimeError { kind: Sqlite, message: \"x\", "
            "detail: Sqlite { primary_code: 5, extended_code: 261 } }");
}

// The field name is lost in the conversion, and no detail takes its place; it remains visible in
// the validation error's own debug form. The caller picks the kind, as the validation error has
// none.
TEST(ValidationError, ConversionKeepsOnlyTheMessage) {
  constexpr ValidationError error{"digest", "digest must be a lowercase SHA-256 digest"};
  auto runtime = error.into(ErrorKind::Integrity);
  EXPECT_EQ(runtime.kind(), ErrorKind::Integrity);
  EXPECT_EQ(runtime.message(), "digest must be a lowercase SHA-256 digest");
  EXPECT_TRUE(runtime.detail().is_none());
  EXPECT_EQ(error.debug_string(),
            "ValidationError { field: \"digest\", message: "
            "\"digest must be a lowercase SHA-256 digest\" }");
}

TEST(MessageFormat, SubstitutesInOrderWithoutQuoting) {
  EXPECT_EQ(format_message("{} of {} at {}", "piece", std::string("page"), -5),
            "piece of page at -5");
  // The extremes of both 64-bit types show that unsigned values aren't printed as negative and
  // that the smallest signed value, which has no positive counterpart, keeps its digits.
  EXPECT_EQ(format_message("max {}", UINT64_MAX), "max 18446744073709551615");
  EXPECT_EQ(format_message("min {}", INT64_MIN), "min -9223372036854775808");
  // An error used as an argument contributes its message alone, without kind or detail.
  EXPECT_EQ(format_message("wrapped: {}", TessoraDbRuntimeError(ErrorKind::Missing, "gone")),
            "wrapped: gone");
  EXPECT_EQ(format_message("no placeholders"), "no placeholders");
  // A placeholder with no argument left stays in the output as it is; running short is not an
  // error.
  EXPECT_EQ(format_message("{} and {}", "only one"), "only one and {}");
  // Inserted text is not scanned again, so an argument that itself contains "{}" can't take up a
  // later argument.
  EXPECT_EQ(format_message("{}", "{}"), "{}");
}

}  // namespace
}  // namespace tessoradb::runtime
