/*
 * Exercises the layer between the C ABI and the C++ runtime: it writes errors into a caller's
 * record, runs export bodies so that no exception escapes, and turns raw pointer and length pairs
 * into checked values. Records start out full of garbage, so a field left unwritten shows up in a
 * comparison. A non-empty message lives in a registered buffer, which a test reads first and then
 * releases by its token. The token counter is shared by the whole process; comparing it before and
 * after a call shows whether that call registered something.
 */
#include "interface/lib/call_boundary.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "interface/lib/buffers.hpp"
#include "interface/lib/resource_tokens.hpp"
#include "runtime/domain/domain.hpp"
#include "runtime/platform/poisonable_mutex.hpp"

namespace tessoradb::interface {
namespace call_boundary_test {

using runtime::ErrorDetail;
using runtime::ErrorKind;
using runtime::Result;
using runtime::TessoraDbRuntimeError;

// Filling with 0xAA makes the integers nonzero and the pointers non-null, so a later check for
// zero or null proves that the callee wrote the field.
TessoraDbRuntimeErrorV1 garbage_record() {
  TessoraDbRuntimeErrorV1 record;
  std::memset(&record, 0xAA, sizeof(record));
  return record;
}

// Copies the text out, so the result stays valid after the message is released. The length is
// tested first because an empty message has a null data pointer.
std::string message_of(const TessoraDbRuntimeErrorV1& record) {
  if (record.message.length == 0) return {};
  return std::string(reinterpret_cast<const char*>(record.message.data), record.message.length);
}

// Releases the record's message, as a host must, and checks it was live.
void release_message(const TessoraDbRuntimeErrorV1& record) {
  EXPECT_TRUE(release_buffer(record.message.token).has_value());
}

// Restores the token counter when a test moved it.
class CounterRestorer {
 public:
  // Must be constructed before the test moves the counter, since this is where the old value is
  // read. The destructor also runs when an ASSERT leaves the test early, so later tests in the
  // same process can still obtain tokens.
  CounterRestorer() : saved_(testing_hooks::next_resource_token()) {}
  ~CounterRestorer() { testing_hooks::set_next_resource_token(saved_); }

 private:
  std::uint64_t saved_;
};

TEST(WriteError, FillsCodeSqlitePairAndMessage) {
  struct Row {
    const char* name;
    TessoraDbRuntimeError error;
    std::int32_t code;
    std::int32_t primary;
    std::int32_t extended;
  };
  // Two kinds may share a code: replay mismatch and contract violation both give 18. The
  // constraint row uses different numbers for its pair, 19 and 2067 (8 * 256 + 19), so swapping
  // primary and extended would fail. Errors without a SQLite detail must write zeros over the
  // garbage.
  const std::vector<Row> rows = {
      {"busy",
       {ErrorKind::Sqlite, "step failed with SQLite code 5: busy",
        ErrorDetail{ErrorDetail::Sqlite{5, 5}}},
       20,
       5,
       5},
      {"constraint",
       {ErrorKind::Sqlite, "constraint", ErrorDetail{ErrorDetail::Sqlite{19, 2067}}},
       20,
       19,
       2067},
      {"sqlite kind without detail", {ErrorKind::Sqlite, "no pair"}, 20, 0, 0},
      {"replay mismatch", {ErrorKind::ReplayMismatch, "replay differs"}, 18, 0, 0},
      {"contract", {ErrorKind::ContractViolation, "misuse"}, 18, 0, 0},
      {"missing", {ErrorKind::Missing, "gone"}, 2, 0, 0},
      {"execution engine", {ErrorKind::ExecutionEngine, "engine"}, 21, 0, 0},
      {"invalid argument", {ErrorKind::InvalidArgument, "bad"}, 25, 0, 0},
      // A detail that is not SQLite's never reaches the record.
      {"identifier detail", TessoraDbRuntimeError::identity_collision("x"), 19, 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto record = garbage_record();
    EXPECT_EQ(write_error(&record, row.error), row.code);
    EXPECT_EQ(record.size, 48u);
    EXPECT_EQ(record.version, 1u);
    EXPECT_EQ(record.code, row.code);
    EXPECT_EQ(record.sqlite_primary_code, row.primary);
    EXPECT_EQ(record.sqlite_extended_code, row.extended);
    EXPECT_EQ(record.reserved, 0u);
    EXPECT_EQ(message_of(record), row.error.message());
    EXPECT_NE(record.message.token, 0u);
    // Comes after message_of has copied the text, because the release ends the buffer's life. It
    // also keeps the registry from growing with each row.
    release_message(record);
    // Without a record the code is the same and nothing is registered.
    const auto before = testing_hooks::next_resource_token();
    EXPECT_EQ(write_error(nullptr, row.error), row.code);
    EXPECT_EQ(testing_hooks::next_resource_token(), before);
  }
}

TEST(WriteError, AnEmptyMessageTakesNoToken) {
  auto record = garbage_record();
  // An unchanged counter is stronger evidence than a zero token in the record: it also rules out a
  // buffer that was registered and then forgotten.
  const auto before = testing_hooks::next_resource_token();
  EXPECT_EQ(write_error(&record, {ErrorKind::Conflict, ""}), 6);
  EXPECT_EQ(testing_hooks::next_resource_token(), before);
  EXPECT_EQ(record.message.token, 0u);
  EXPECT_EQ(record.message.data, nullptr);
  EXPECT_EQ(record.message.length, 0u);
}

TEST(WriteError, ARefusedMessageBufferStillDeliversCodeAndPair) {
  CounterRestorer restore;
  // At the maximum no token can be handed out, so the buffer for "busy" is refused while the error
  // is being written. The numeric fields must not depend on that step succeeding.
  testing_hooks::set_next_resource_token(std::numeric_limits<std::uint64_t>::max());
  auto record = garbage_record();
  // 517 is 2 * 256 + 5, an extended code whose low byte is the primary code 5.
  const TessoraDbRuntimeError busy(ErrorKind::Sqlite, "busy",
                                   ErrorDetail{ErrorDetail::Sqlite{5, 517}});
  EXPECT_EQ(write_error(&record, busy), 20);
  EXPECT_EQ(record.size, 48u);
  EXPECT_EQ(record.code, 20);
  EXPECT_EQ(record.sqlite_primary_code, 5);
  EXPECT_EQ(record.sqlite_extended_code, 517);
  EXPECT_EQ(record.message.token, 0u);
  EXPECT_EQ(record.message.data, nullptr);
  EXPECT_EQ(record.message.length, 0u);
}

TEST(RunExport, ContainsEveryEscapingExceptionAsCodeOne) {
  struct Row {
    const char* name;
    // A plain function pointer is enough because the lambdas in the rows capture nothing.
    void (*thrower)();
  };
  const std::vector<Row> rows = {
      {"out of memory", [] { throw std::bad_alloc(); }},
      {"violated invariant", [] { throw std::logic_error("invariant"); }},
      {"not an exception class", [] { throw 7; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Lives outside the body so that it survives the exception and its state can be examined
    // afterwards.
    runtime::PoisonableMutex held_by_body;
    auto record = garbage_record();
    const auto code = run_export(&record, [&]() -> Result<void> {
      // Held while the exception unwinds the body; destroying the guard during unwinding is what
      // poisons the mutex.
      auto guard = held_by_body.lock();
      row.thrower();
      return {};
    });
    EXPECT_EQ(code, 1);
    EXPECT_EQ(record.code, 1);
    // One fixed text serves all three rows, so the "invariant" text of the logic_error does not
    // reach the host, and a thrown int needs no special wording.
    EXPECT_EQ(message_of(record), "panic crossed the tessoradb Runtime ABI boundary");
    release_message(record);
    // The lock the body held is poisoned; the registries stay usable.
    EXPECT_TRUE(held_by_body.is_poisoned());
    auto buffer = allocate_text_buffer("still usable");
    ASSERT_TRUE(buffer.has_value());
    EXPECT_TRUE(release_buffer(buffer->token).has_value());
    // With no record to fill, the exception must still be caught and reported through the return
    // value alone.
    EXPECT_EQ(run_export(nullptr,
                         [&]() -> Result<void> {
                           row.thrower();
                           return {};
                         }),
              1);
  }
}

TEST(RunExport, ResetsTheRecordBeforeTheBodyAndReturnsTheKindsCode) {
  auto record = garbage_record();
  const auto code = run_export(&record, [&]() -> Result<void> {
    // The body already sees a clean record.
    EXPECT_EQ(record.size, 48u);
    EXPECT_EQ(record.code, 0);
    EXPECT_EQ(record.message.token, 0u);
    // The body returns its error as a value; run_export then writes it into the record it had
    // reset, and returns the same number, here 4.
    return std::unexpected(TessoraDbRuntimeError(ErrorKind::StorageUnavailable, "closed"));
  });
  EXPECT_EQ(code, 4);
  EXPECT_EQ(record.code, 4);
  EXPECT_EQ(message_of(record), "closed");
  release_message(record);

  record = garbage_record();
  EXPECT_EQ(run_export(&record, []() -> Result<void> { return {}; }), 0);
  // Comparing whole records byte by byte catches any 0xAA left behind, including in fields that
  // have no assertion of their own.
  TessoraDbRuntimeErrorV1 clean{};
  clean.size = 48;
  clean.version = 1;
  EXPECT_EQ(std::memcmp(&record, &clean, sizeof(clean)), 0);
}

TEST(ReadArguments, TextAndBytesFollowTheNullAndUtf8Rules) {
  // Five bytes, with the last two encoding one character. Length 4 therefore cuts that character
  // in half, which gives the truncated row its error.
  const char valid[] = "caf\xc3\xa9";
  const char invalid[] = "a\xff";
  struct Row {
    const char* name;
    const void* data;
    std::uint64_t length;
    const char* text_error;   // nullptr: accepted
    const char* bytes_error;  // nullptr: accepted
  };
  // Null is acceptable only with length 0. The two readers differ just in the encoding check: the
  // invalid and truncated rows fail as text but pass as bytes.
  const std::vector<Row> rows = {
      {"empty with null", nullptr, 0, nullptr, nullptr},
      {"empty with a pointer", valid, 0, nullptr, nullptr},
      {"null with a length", nullptr, 1, "root data is null for a nonempty slice",
       "root data is null for a nonempty slice"},
      {"valid UTF-8", valid, 5, nullptr, nullptr},
      {"invalid UTF-8", invalid, 2, "root is not UTF-8", nullptr},
      {"truncated sequence", valid, 4, "root is not UTF-8", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto text = read_utf8(row.data, row.length, "root");
    if (row.text_error == nullptr) {
      ASSERT_TRUE(text.has_value());
      // An empty literal stands in for null here, because std::string should not be built from a
      // null pointer.
      EXPECT_EQ(*text, std::string(static_cast<const char*>(row.data ? row.data : ""), row.length));
    } else {
      ASSERT_FALSE(text.has_value());
      EXPECT_EQ(text.error().kind(), ErrorKind::ContractViolation);
      EXPECT_EQ(text.error().message(), row.text_error);
    }
    auto bytes = read_bytes(row.data, row.length, "root");
    if (row.bytes_error == nullptr) {
      ASSERT_TRUE(bytes.has_value());
      EXPECT_EQ(bytes->size(), row.length);
    } else {
      ASSERT_FALSE(bytes.has_value());
      EXPECT_EQ(bytes.error().message(), row.bytes_error);
    }
  }
}

TEST(ReadArguments, TextIsCopiedSoTheHostMayReuseItsMemory) {
  char host[] = "client";
  // Length 6 leaves out the terminating zero; views are measured by length, not by a terminator.
  auto text = read_utf8(host, 6, "client_id");
  ASSERT_TRUE(text.has_value());
  host[0] = 'X';
  EXPECT_EQ(*text, "client");
}

TEST(ContractErrors, NameTheArgumentOrField) {
  int value = 0;
  auto present = require_output(&value, "open handle");
  ASSERT_TRUE(present.has_value());
  // The pointer comes back unchanged, so a caller can go on with the checked result.
  EXPECT_EQ(*present, &value);
  auto missing = require_output(static_cast<int*>(nullptr), "open handle");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::ContractViolation);
  EXPECT_EQ(missing.error().message(), "open handle output is null");

  EXPECT_TRUE(require_output_size(112, 112, "checkpoint status").has_value());
  auto wrong = require_output_size(111, 112, "checkpoint status");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "checkpoint status output has the wrong structure size");

  auto refused = runtime::ClientId::parse(std::string_view());
  ASSERT_FALSE(refused.has_value());
  // The expected text holds client_id twice: once as the prefix before the colon and once inside
  // the reason itself.
  const auto error = validation(refused.error());
  EXPECT_EQ(error.kind(), ErrorKind::ContractViolation);
  EXPECT_EQ(error.message(), "client_id: client_id is not a portable non-empty token");
}

TEST(InterfaceErrorCodes, PlatformKindIsTheReverseOfTheTable) {
  // The range runs past both ends of the table on purpose. Codes 1 to 25 except 22 must map to a
  // kind that maps back to the same number; -2 to 0, 22, 26 and 27 must give nothing.
  for (std::int32_t code = -2; code <= 27; ++code) {
    SCOPED_TRACE(code);
    const auto kind = platform_error_kind(code);
    if (code <= 0 || code == 22 || code > 25) {
      EXPECT_FALSE(kind.has_value());
      continue;
    }
    ASSERT_TRUE(kind.has_value());
    EXPECT_EQ(runtime_interface_code(*kind), code);
  }
  // Since 18 belongs to more than one kind, the round trip above cannot tell which one is chosen;
  // this pins the answer.
  EXPECT_EQ(platform_error_kind(18), ErrorKind::ContractViolation);
}

}  // namespace call_boundary_test
}  // namespace tessoradb::interface
