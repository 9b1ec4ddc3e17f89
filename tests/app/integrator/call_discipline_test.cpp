/*
 * Checks how calls into the runtime's C interface become results: a failed status and its error
 * record turn into an Error, a lent buffer is copied and then released, and flags, states, handles
 * and text are decoded strictly. The buffer tests lend bytes through FakeBuffers, call the
 * function under test, then compare the outcome and the tokens released; one test uses the native
 * API instead. The fake is reached through a plain function pointer, so its state is static and
 * shared, and SetUp has to clear the token lists before each test.
 */
#include "app/integrator/call_discipline.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "app/integrator/client_error.hpp"

namespace tessoradb::app::integrator::call_discipline_test {
namespace {

// A stand-in for the runtime's buffer registry: it lends the bytes of
// `storage` under token 7, scribbles over them when they are released (so a
// copy taken after the release shows), and refuses the tokens in `refused`
// with a message it lends under token 9.
struct FakeBuffers {
  // Tokens are logged in call order, refused ones included, so a missed, repeated or reordered
  // release shows up as a different vector.
  static inline std::vector<std::uint64_t> released;
  static inline std::vector<std::uint64_t> refused;
  // Lent text must fit in these 64 bytes, and a second lend overwrites the first, so one lent
  // buffer can be in use at a time.
  static inline std::uint8_t storage[64];
  static inline const char kRefusal[] = "buffer token is invalid or released";

  static std::int32_t release(std::uint64_t token, TessoraDbRuntimeErrorV1* error) {
    released.push_back(token);
    // This runs before the refusal check, so even a refused release destroys the bytes under token
    // 7.
    if (token == 7) std::memset(storage, 0xEE, sizeof storage);
    for (const std::uint64_t refused_token : refused) {
      if (token != refused_token) continue;
      if (error != nullptr) {
        error->code = 18;
        // The length leaves out the terminating NUL, as the reader gets a pointer and a count
        // rather than a C string.
        error->message = {9, reinterpret_cast<const std::uint8_t*>(kRefusal), sizeof kRefusal - 1};
      }
      return 18;
    }
    return 0;
  }

  static TessoraDbRuntimeBufferV1 lend(std::string_view bytes) {
    std::memcpy(storage, bytes.data(), bytes.size());
    return {7, storage, bytes.size()};
  }
};

class CallDisciplineTest : public testing::Test {
 protected:
  void SetUp() override {
    FakeBuffers::released.clear();
    FakeBuffers::refused.clear();
    api_.buffer_release = &FakeBuffers::release;
  }

  // Starting from native_error() keeps the size and version fields valid and leaves both SQLite
  // codes at 0 unless a test sets them.
  static TessoraDbRuntimeErrorV1 failed_record(std::int32_t code,
                                               TessoraDbRuntimeBufferV1 message) {
    TessoraDbRuntimeErrorV1 error = native_error();
    error.code = code;
    error.message = message;
    return error;
  }

  RuntimeApi api_;
};

TEST_F(CallDisciplineTest, NativeErrorIsAFreshVersionOneRecord) {
  const TessoraDbRuntimeErrorV1 error = native_error();
  EXPECT_EQ(error.size, 48u);
  EXPECT_EQ(error.version, 1u);
  EXPECT_EQ(error.code, 0);
  EXPECT_EQ(error.sqlite_primary_code, 0);
  EXPECT_EQ(error.sqlite_extended_code, 0);
  EXPECT_EQ(error.message.token, 0u);
  EXPECT_EQ(error.message.data, nullptr);
  EXPECT_EQ(error.message.length, 0u);
}

// Each row pairs the status a call returned with the record it wrote. The fallback text is built
// from the status, while the Error's code comes from the record unless that is 0: status 1 with
// record code 6 gives the text "code 1" and the code 6, and status 18 with record code 0 gives 18.
TEST_F(CallDisciplineTest, CheckedTurnsEachFailedRecordIntoAnError) {
  struct Row {
    const char* name;
    std::int32_t status;
    TessoraDbRuntimeErrorV1 record;
    Error expected;
    std::vector<std::uint64_t> released;
  };
  // The record points into the shared storage, which is wiped once the first row releases token 7,
  // so no other row may use lent text.
  TessoraDbRuntimeErrorV1 busy = failed_record(20, FakeBuffers::lend("database is locked"));
  busy.sqlite_primary_code = 5;
  busy.sqlite_extended_code = 517;
  const Row rows[] = {
      {"message, code and SQLite codes", 20, busy, {"database is locked", 20, 5, 517}, {7}},
      {"empty message names the status",
       20,
       failed_record(20, {0, nullptr, 0}),
       {"tessoradb Runtime operation failed with code 20", 20, 0, 0},
       {}},
      {"record code 0 takes the status",
       18,
       failed_record(0, {0, nullptr, 0}),
       {"tessoradb Runtime operation failed with code 18", 18, 0, 0},
       {}},
      {"record code wins over the status",
       1,
       failed_record(6, {0, nullptr, 0}),
       {"tessoradb Runtime operation failed with code 1", 6, 0, 0},
       {}},
      {"length without bytes is still released",
       4,
       failed_record(4, {5, nullptr, 5}),
       {"tessoradb Runtime returned an invalid owned buffer", 4, 0, 0},
       {5}},
      {"token with no bytes is released",
       4,
       failed_record(4, {3, nullptr, 0}),
       {"tessoradb Runtime operation failed with code 4", 4, 0, 0},
       {3}},
      {"unknown codes are kept",
       99,
       failed_record(99, {0, nullptr, 0}),
       {"tessoradb Runtime operation failed with code 99", 99, 0, 0},
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // SetUp runs once per test, not once per row, so the log has to be emptied here.
    FakeBuffers::released.clear();
    const Result<void> outcome = checked(api_, row.status, row.record);
    // A fatal assertion is needed because calling error() on a result that holds a value is
    // undefined behaviour.
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), row.expected) << outcome.error().display();
    EXPECT_EQ(FakeBuffers::released, row.released);
  }
}

TEST_F(CallDisciplineTest, CheckedReadsNothingOnSuccess) {
  // The record looks like a failure on purpose: status 0 alone decides, and the lent message is
  // not even released.
  const TessoraDbRuntimeErrorV1 record = failed_record(20, FakeBuffers::lend("ignored"));
  EXPECT_TRUE(checked(api_, 0, record).has_value());
  EXPECT_TRUE(FakeBuffers::released.empty());
}

TEST_F(CallDisciplineTest, CheckedReplacesInvalidUtf8AndCopiesBeforeReleasing) {
  const Result<void> outcome =
      checked(api_, 5, failed_record(5, FakeBuffers::lend("bad \xC3 \xE2\x82 \xFF!")));
  ASSERT_FALSE(outcome.has_value());
  // The stray lead byte C3, the truncated pair E2 82 and the byte FF each become one U+FFFD (EF BF
  // BD), so the two-byte fragment yields one replacement, not two. A copy taken after the release
  // would show EE bytes instead.
  EXPECT_EQ(outcome.error().message, "bad \xEF\xBF\xBD \xEF\xBF\xBD \xEF\xBF\xBD!");
  EXPECT_EQ(FakeBuffers::released, std::vector<std::uint64_t>{7});
}

TEST_F(CallDisciplineTest, CheckedIgnoresAFailingReleaseOfTheMessage) {
  // The refused release would itself give code 18, but checked must still report the call's own
  // failure, 7. In take_buffer a refused release does become the result.
  FakeBuffers::refused = {7};
  const Result<void> outcome = checked(api_, 7, failed_record(7, FakeBuffers::lend("offline")));
  ASSERT_FALSE(outcome.has_value());
  // The extra parentheses stop the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(outcome.error(), (Error{"offline", 7, 0, 0}));
}

TEST_F(CallDisciplineTest, TakeBufferCopiesThenReleasesExactlyOnce) {
  const Result<Bytes> taken = take_buffer(api_, FakeBuffers::lend("rows"));
  ASSERT_TRUE(taken.has_value()) << taken.error().display();
  EXPECT_EQ(std::string(taken->begin(), taken->end()), "rows");
  EXPECT_EQ(FakeBuffers::released, std::vector<std::uint64_t>{7});
}

TEST_F(CallDisciplineTest, TakeBufferOfNothingCallsNothing) {
  // The pointer of an empty buffer is never looked at.
  const auto* dangling = reinterpret_cast<const std::uint8_t*>(std::uintptr_t{0x10});
  // Token 0 means there is nothing to give back, whereas token 3 with length 0 in the table above
  // is released.
  const Result<Bytes> taken = take_buffer(api_, {0, dangling, 0});
  ASSERT_TRUE(taken.has_value());
  EXPECT_TRUE(taken->empty());
  EXPECT_TRUE(FakeBuffers::released.empty());
}

TEST_F(CallDisciplineTest, TakeBufferRefusesALengthWithoutBytesAndStillReleases) {
  // No call failed here, so the error carries code 18, while checked keeps the record's code 4 for
  // the same malformed buffer.
  const Result<Bytes> taken = take_buffer(api_, {4, nullptr, 5});
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error(), (Error{"tessoradb Runtime returned an invalid owned buffer", 18, 0, 0}));
  EXPECT_EQ(FakeBuffers::released, std::vector<std::uint64_t>{4});
}

TEST_F(CallDisciplineTest, AFailedReleaseReplacesTheBytes) {
  FakeBuffers::refused = {7};
  const Result<Bytes> taken = take_buffer(api_, FakeBuffers::lend("rows"));
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error(), (Error{"buffer token is invalid or released", 18, 0, 0}));
  // The refusal's own message buffer is released too.
  EXPECT_EQ(FakeBuffers::released, (std::vector<std::uint64_t>{7, 9}));
}

TEST_F(CallDisciplineTest, RealRuntimeRefusesAnUnknownToken) {
  const RuntimeApi& native = native_runtime_api();
  const std::uint8_t byte = 1;
  // The pointer and length are valid, so the refusal has to come from the token and not from the
  // check for a length without bytes.
  const Result<Bytes> taken = take_buffer(native, {0xFFFF'FFFF'FFFF'FFF0, &byte, 1});
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().code, 18);
  EXPECT_FALSE(taken.error().message.empty());
}

TEST_F(CallDisciplineTest, CheckedCallHandsTheExportAFreshRecord) {
  // Static, because a lambda that converts to a function pointer cannot capture, yet may still use
  // a static local.
  static TessoraDbRuntimeErrorV1 seen;
  const auto probe = +[](std::uint64_t handle, TessoraDbRuntimeErrorV1* error) -> std::int32_t {
    seen = *error;
    // The record's code stays 0, so the 18 expected below comes from the returned status.
    return handle == 0 ? 18 : 0;
  };
  EXPECT_TRUE(checked_call(api_, probe, std::uint64_t{5}).has_value());
  EXPECT_EQ(seen.size, 48u);
  EXPECT_EQ(seen.version, 1u);
  const Result<void> refused = checked_call(api_, probe, std::uint64_t{0});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, 18);
}

// The data() of an empty std::string is not null, so byte_view has to substitute the null itself.
// A view of non-empty input borrows the source's own bytes, so the source must outlive it.
TEST(CallDiscipline, ByteViewsOfEmptyInputCarryNoPointer) {
  const std::string empty;
  EXPECT_EQ(byte_view(empty).data, nullptr);
  EXPECT_EQ(byte_view(empty).length, 0u);
  const Bytes bytes{1, 2, 3};
  EXPECT_EQ(byte_view(bytes).data, bytes.data());
  EXPECT_EQ(byte_view(bytes).length, 3u);
}

TEST(CallDiscipline, StrictDecodingRefusesWhatTheRuntimeNeverReturns) {
  // The held value is compared, since a result holding false is still a success.
  EXPECT_EQ(strict_flag(0, "pragma"), false);
  EXPECT_EQ(strict_flag(1, "pragma"), true);
  struct Row {
    Result<void> outcome;
    const char* message;
  };
  // The decoders return different value types; dropping the value and keeping the error lets one
  // table hold them all.
  const auto discard = [](const auto& result) -> Result<void> {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  const Row rows[] = {
      {discard(strict_flag(2, "last-insert")),
       "tessoradb Runtime returned an invalid last-insert flag"},
      {discard(strict_flag(0xFFFF'FFFF, "statement-readonly")),
       "tessoradb Runtime returned an invalid statement-readonly flag"},
      {discard(strict_flag(2, "pragma value")),
       "tessoradb Runtime returned an invalid pragma value flag"},
      {discard(transaction_state(2)), "invalid transaction-state flag"},
      {discard(strict_state(9, 0, 8, "prefetch background state")),
       "tessoradb Runtime returned an invalid prefetch background state"},
      {discard(strict_state(0, 1, 3, "session status")),
       "tessoradb Runtime returned an invalid session status"},
      {discard(returned_handle(0, "session handle")),
       "tessoradb Runtime returned a zero session handle"},
      {discard(returned_handle(0, "connection handle")),
       "tessoradb Runtime returned a zero connection handle"},
      {require_open(0, "session"), "tessoradb Runtime session is closed"},
      {require_open(0, "connection"), "tessoradb Runtime connection is closed"},
      {require_open(0, "exchange"), "tessoradb Runtime exchange is closed"},
      {discard(returned_text(Bytes{'a', 0xFF}, "pragma name")),
       "tessoradb Runtime returned a non-UTF-8 pragma name"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    ASSERT_FALSE(row.outcome.has_value());
    EXPECT_EQ(row.outcome.error(), (Error{row.message, 18, 0, 0}));
  }
  EXPECT_EQ(transaction_state(1), true);
  // Both bounds are inclusive: 8 passes for the range 0 to 8, while 9 is refused above.
  EXPECT_EQ(strict_state(8, 0, 8, "prefetch background state"), 8u);
  EXPECT_EQ(returned_handle(3, "session handle"), 3u);
  EXPECT_TRUE(require_open(3, "session").has_value());
  EXPECT_EQ(returned_text(Bytes{'a', 'b'}, "pragma name"), "ab");
  // Unlike strict_flag, which refuses 2, loose_flag takes it as true.
  EXPECT_TRUE(loose_flag(2));
  EXPECT_FALSE(loose_flag(0));
}

}  // namespace
}  // namespace tessoradb::app::integrator::call_discipline_test
