/*
 * Checks how results and data from host callbacks are taken in. host_result turns a status and its
 * error record into success or a typed error, and a damaged record header fails the call whatever
 * the status says. EmissionSink gathers byte slices through a static function that gets the sink
 * as a pointer. Once it has refused a slice it refuses later ones too, and take_failure hands out
 * the first reason.
 */
#include "interface/host_callback.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace tessoradb::interface {
namespace host_callback_test {

using runtime::ErrorDetail;
using runtime::ErrorKind;

// The texts are positional: wrong size, wrong version, unknown code, prefix for a bad message
// slice, and fallback when no message came. The prefix gains an ending such as "is not UTF-8"; the
// {} takes a name for the status, so 7 gives "host bucket adapter returned unavailable".
constexpr HostResultTexts kTexts{
    "host adapter error has the wrong structure size",
    "host adapter error has an unsupported ABI version",
    "host adapter returned an unknown error code",
    "host adapter error message",
    "host bucket adapter returned {}",
};

TEST(HostResult, MapsStatusRecordAndMessage) {
  // 0xC3 opens a two-byte UTF-8 sequence; its row passes length 1, so the continuation byte is
  // missing.
  const char bad_utf8[] = "\xc3";
  struct Row {
    const char* name;
    std::int32_t status;
    const char* message;  // data pointer
    std::uint64_t length;
    std::int32_t primary = 0;
    std::int32_t extended = 0;
    bool ok = false;
    ErrorKind kind = ErrorKind::ContractViolation;
    std::string text = {};
    bool sqlite_detail = false;
  };
  // A broken message decides the error: code 5 with a null pointer and length 3 yields a
  // ContractViolation about the slice. An unknown code drops even a valid message, as the row for
  // 22 shows.
  const std::vector<Row> rows = {
      {"success", 0, nullptr, 0, 0, 0, true},
      {"success ignores a message", 0, "ignored", 7, 0, 0, true},
      {"missing with a message", 2, "no such object", 14, 0, 0, false, ErrorKind::Missing,
       "no such object"},
      {"storage unavailable without message", 4, nullptr, 0, 0, 0, false,
       ErrorKind::StorageUnavailable, "host bucket adapter returned storage_unavailable"},
      {"unavailable", 7, nullptr, 0, 0, 0, false, ErrorKind::Unavailable,
       "host bucket adapter returned unavailable"},
      {"sqlite pair", 20, "busy", 4, 5, 517, false, ErrorKind::Sqlite, "busy", true},
      {"execution engine", 21, nullptr, 0, 0, 0, false, ErrorKind::ExecutionEngine,
       "host bucket adapter returned execution_engine_error"},
      {"unused code 22", 22, "text", 4, 0, 0, false, ErrorKind::ContractViolation,
       "host adapter returned an unknown error code"},
      {"bucket not found", 24, nullptr, 0, 0, 0, false, ErrorKind::BucketNotFound,
       "host bucket adapter returned bucket_not_found"},
      {"invalid argument is no host code", 25, nullptr, 0, 0, 0, false,
       ErrorKind::ContractViolation, "host adapter returned an unknown error code"},
      {"negative", -1, nullptr, 0, 0, 0, false, ErrorKind::ContractViolation,
       "host adapter returned an unknown error code"},
      {"null message with a length", 5, nullptr, 3, 0, 0, false, ErrorKind::ContractViolation,
       "host adapter error message data is null for a nonempty slice"},
      {"message not UTF-8", 5, bad_utf8, 1, 0, 0, false, ErrorKind::ContractViolation,
       "host adapter error message is not UTF-8"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto record = fresh_host_error();
    record.message_data = row.message;
    record.message_length = row.length;
    record.sqlite_primary_code = row.primary;
    record.sqlite_extended_code = row.extended;
    auto result = host_result(row.status, record, kTexts);
    if (row.ok) {
      EXPECT_TRUE(result.has_value());
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), row.kind);
    EXPECT_EQ(result.error().message(), row.text);
    // Only the status 20 row expects a detail. Its extended code 517 is 2 * 256 + 5, so the low
    // byte repeats the primary code 5.
    if (row.sqlite_detail) {
      EXPECT_EQ(result.error().detail(),
                (ErrorDetail{ErrorDetail::Sqlite{row.primary, row.extended}}));
    } else {
      EXPECT_TRUE(result.error().detail().is_none());
    }
  }
}

TEST(HostResult, ADamagedHeaderFailsEvenASuccess) {
  auto record = fresh_host_error();
  record.size = 33;
  TDB_ASSERT_ERROR(host_result(0, record, kTexts), ErrorKind::ContractViolation,
                   "host adapter error has the wrong structure size");
  // Starting from a new record undoes the wrong size, which could otherwise hide the version error
  // expected next.
  record = fresh_host_error();
  record.version = 2;
  TDB_ASSERT_ERROR(host_result(2, record, kTexts), ErrorKind::ContractViolation,
                   "host adapter error has an unsupported ABI version");
}

TEST(Emission, CopiesValuesAndRecordsTheFirstRefusal) {
  const std::uint8_t bytes[] = {'a', 'b'};
  {
    SCOPED_TRACE("two values, one empty with a null pointer");
    EmissionSink sink("host bucket emission");
    TessoraDbRuntimeBytesV1 first{bytes, 2};
    TessoraDbRuntimeBytesV1 empty{nullptr, 0};
    EXPECT_EQ(EmissionSink::collect_bytes(&sink, &first), 0);
    // An empty slice may have a null pointer, and it still takes its own place in values.
    EXPECT_EQ(EmissionSink::collect_bytes(&sink, &empty), 0);
    ASSERT_EQ(sink.values().size(), 2u);
    EXPECT_EQ(sink.values()[0], (runtime::Bytes{'a', 'b'}));
    EXPECT_TRUE(sink.values()[1].empty());
    EXPECT_FALSE(sink.take_failure().has_value());
  }
  {
    SCOPED_TRACE("null data with a length, then a later emit");
    EmissionSink sink("host adapter emission");
    TessoraDbRuntimeBytesV1 broken{nullptr, 3};
    TessoraDbRuntimeBytesV1 good{bytes, 2};
    EXPECT_EQ(EmissionSink::collect_bytes(&sink, &broken), 18);
    // This slice is valid, but the sink already holds a refusal, so it gets 18 as well and is not
    // stored.
    EXPECT_EQ(EmissionSink::collect_bytes(&sink, &good), 18);
    EXPECT_TRUE(sink.values().empty());
    auto failure = sink.take_failure();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->kind(), ErrorKind::ContractViolation);
    EXPECT_EQ(failure->message(), "host adapter emission data is null for a nonempty slice");
  }
  {
    SCOPED_TRACE("no sink");
    TessoraDbRuntimeBytesV1 good{bytes, 2};
    // With no sink there is nowhere to record a reason, so the return code alone reports the
    // refusal.
    EXPECT_EQ(EmissionSink::collect_bytes(nullptr, &good), 18);
  }
}

}  // namespace host_callback_test
}  // namespace tessoradb::interface
