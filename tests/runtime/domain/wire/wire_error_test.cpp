/*
 * Pins what callers can observe of twelve `WireError` variants: number, name, texts and the
 * runtime error kind they turn into. One table drives the factories through the accessors and then
 * through `to_runtime_error`, so both routes to a kind are held to the same row. Separate tests
 * cover awkward carried texts, a kind chosen by the caller, whole results and equality. The
 * printer header makes a failed comparison show the debug form.
 */
#include "runtime/domain/wire/wire_error.hpp"

#include <gtest/gtest.h>

#include "wire_error_printer.hpp"

namespace tessoradb::runtime {
namespace {

struct Row {
  WireError error;
  // Fixes the enumerator's numeric value. The rows run alphabetically from 0 to 11, so a variant
  // inserted in the middle shifts the ones after it and fails their rows.
  int ordinal;
  const char* name;
  const char* display;
  // A variant without a value prints its bare name, a text is quoted and a number is not:
  // `Crypto`, `InvalidPiece("unknown flags")`, `UnsupportedFormat(3)`.
  const char* debug;
  ErrorKind kind;
};

TEST(WireError, VariantsDisplayTextsDebugFormsAndKindsAreAsTabled) {
  // `WrongKeyOrCorrupt` displays its carried text alone, while the other variants that carry a
  // text put a fixed prefix before it.
  const Row rows[] = {
      {WireError::compression("Destination buffer is too small"), 0, "Compression",
       "zstd failure: Destination buffer is too small",
       R"(Compression("Destination buffer is too small"))", ErrorKind::Integrity},
      {WireError::crypto(), 1, "Crypto", "AES-256-GCM operation failed", "Crypto",
       ErrorKind::WrongKeyOrCorrupt},
      {WireError::duplicate_key("seq"), 2, "DuplicateKey", "duplicate JSON key: seq",
       R"(DuplicateKey("seq"))", ErrorKind::Integrity},
      {WireError::invalid_json("unexpected end of input"), 3, "InvalidJson",
       "invalid wire JSON: unexpected end of input", R"(InvalidJson("unexpected end of input"))",
       ErrorKind::Integrity},
      {WireError::invalid_piece("unknown flags"), 4, "InvalidPiece",
       "invalid piece envelope: unknown flags", R"(InvalidPiece("unknown flags"))",
       ErrorKind::Integrity},
      {WireError::invalid_record("head must be an object"), 5, "InvalidRecord",
       "invalid wire record: head must be an object", R"(InvalidRecord("head must be an object"))",
       ErrorKind::Integrity},
      {WireError::key_required(), 6, "KeyRequired", "piece encryption key is required",
       "KeyRequired", ErrorKind::KeyRequired},
      {WireError::non_canonical_json(), 7, "NonCanonicalJson", "wire JSON is not canonical",
       "NonCanonicalJson", ErrorKind::Integrity},
      {WireError::unsupported_format(3), 8, "UnsupportedFormat",
       "unsupported wire format version: 3", "UnsupportedFormat(3)",
       ErrorKind::FormatVersionUnsupported},
      {WireError::wrong_key_or_corrupt("piece authentication failed"), 9, "WrongKeyOrCorrupt",
       "piece authentication failed", R"(WrongKeyOrCorrupt("piece authentication failed"))",
       ErrorKind::WrongKeyOrCorrupt},
      {WireError::wrong_piece_size(65535), 10, "WrongPieceSize", "piece has 65535 bytes",
       "WrongPieceSize(65535)", ErrorKind::Integrity},
      {WireError::wrong_zstd_version(10506), 11, "WrongZstdVersion",
       "libzstd version 10506 is not 1.5.7", "WrongZstdVersion(10506)", ErrorKind::Integrity},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(static_cast<int>(row.error.variant()), row.ordinal);
    EXPECT_EQ(variant_name(row.error.variant()), row.name);
    EXPECT_EQ(row.error.message(), row.display);
    EXPECT_EQ(row.error.debug_string(), row.debug);
    EXPECT_EQ(wire::runtime_error_kind(row.error.variant()), row.kind);
    // The conversion must keep the display text unchanged, prefix included, since the runtime
    // error has a kind but no wire variant in these checks.
    const TessoraDbRuntimeError runtime = wire::to_runtime_error(row.error);
    EXPECT_EQ(runtime.kind(), row.kind);
    EXPECT_EQ(runtime.message(), row.display);
  }
}

TEST(WireError, TextsAreCarriedVerbatim) {
  // Braces in a carried text are not placeholders; quotes are escaped only in
  // the debug form.
  const WireError error = WireError::duplicate_key(R"(a"{}\b)");
  // The raw literal holds six characters, with a real backslash before `b`. The message keeps them
  // as they are; the debug form adds a backslash before the quote and before the backslash, giving
  // eight.
  EXPECT_EQ(error.message(), R"(duplicate JSON key: a"{}\b)");
  EXPECT_EQ(error.debug_string(), R"(DuplicateKey("a\"{}\\b"))");
  EXPECT_EQ(error.text(), R"(a"{}\b)");
  // The largest 64-bit value shows that the size is formatted as unsigned; a signed conversion
  // would print -1.
  EXPECT_EQ(WireError::wrong_piece_size(UINT64_MAX).message(),
            "piece has 18446744073709551615 bytes");
}

TEST(WireError, LocalCallersChooseTheirOwnKind) {
  // In the table this variant maps to `Integrity`; `into` replaces that kind and leaves the
  // message alone.
  const TessoraDbRuntimeError error =
      WireError::wrong_piece_size(7).into(ErrorKind::ContractViolation);
  EXPECT_EQ(error.kind(), ErrorKind::ContractViolation);
  EXPECT_EQ(error.message(), "piece has 7 bytes");
}

TEST(WireError, ResultsConvertWithTheBucketSideKinds) {
  EXPECT_EQ(wire::to_result(WireResult<int>(5)), Result<int>(5));
  EXPECT_TRUE(wire::to_result(WireResult<void>()).has_value());
  const Result<void> refused = wire::to_result(
      WireResult<void>(std::unexpected(WireError::wrong_key_or_corrupt("authentication failed"))));
  // Stops here if the conversion lost the error, because the next check reads `error()`.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            TessoraDbRuntimeError(ErrorKind::WrongKeyOrCorrupt, "authentication failed"));
}

TEST(WireError, EqualityComparesVariantAndValue) {
  EXPECT_EQ(WireError::invalid_piece("missing flags"), WireError::invalid_piece("missing flags"));
  // The texts are equal, so only the variant can tell these two apart. The next check does the
  // same with the number 3.
  EXPECT_NE(WireError::invalid_piece("missing flags"), WireError::invalid_record("missing flags"));
  EXPECT_NE(WireError::unsupported_format(3), WireError::wrong_piece_size(3));
}

}  // namespace
}  // namespace tessoradb::runtime
