#include "interface/statement_calls.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "interface/status_records.hpp"
#include "runtime/domain/sql.hpp"

namespace tessoradb::interface {
namespace statement_calls_test {

using runtime::ErrorKind;
using runtime::SqliteBindings;
using runtime::SqliteValue;

TessoraDbRuntimeStatementCallV1 call_of(std::string_view sql) {
  TessoraDbRuntimeStatementCallV1 record{};
  record.size = sizeof(record);
  record.version = 1;
  record.sql_data = sql.data();
  record.sql_length = sql.size();
  return record;
}

TEST(StatementCalls, ReadsTextAndBindingsInOrder) {
  const auto bindings =
      runtime::encode_bindings(SqliteBindings::positional({SqliteValue::integer(4)})).value();
  TessoraDbRuntimeStatementCallV1 calls[] = {call_of("SELECT ?1"), call_of("")};
  calls[0].bindings_data = bindings.data();
  calls[0].bindings_length = bindings.size();
  calls[1].sql_data = nullptr;  // empty text needs no pointer
  calls[1].bindings_data = bindings.data();  // length 0: none, whatever the pointer
  auto read = read_statement_calls(calls, 2);
  ASSERT_TRUE(read.has_value()) << read.error().debug_string();
  ASSERT_EQ(read->size(), 2U);
  EXPECT_EQ((*read)[0].sql, "SELECT ?1");
  EXPECT_EQ((*read)[0].bindings, SqliteBindings::positional({SqliteValue::integer(4)}));
  EXPECT_EQ((*read)[1].sql, "");
  EXPECT_TRUE((*read)[1].bindings.is_positional());
  EXPECT_EQ((*read)[1].bindings.size(), 0U);

  // Count 0 never looks at the pointer.
  auto empty = read_statement_calls(nullptr, 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(StatementCalls, RefusesTheFirstBadRecord) {
  const std::uint8_t garbage[] = {'X', 'V', 'B', '1', 0};
  struct Row {
    const char* what;
    std::size_t index;
    void (*spoil)(TessoraDbRuntimeStatementCallV1&, const std::uint8_t*);
    const char* message;
  };
  const Row rows[] = {
      {"size", 3, [](auto& r, auto*) { r.size = 48; },
       "statement call 3 has the wrong structure size"},
      {"version", 1, [](auto& r, auto*) { r.version = 2; },
       "statement call 1 has an unsupported ABI version"},
      {"null sql", 2, [](auto& r, auto*) { r.sql_data = nullptr; },
       "statement call 2 SQL data is null for a nonempty slice"},
      {"sql not utf-8", 0, [](auto& r, auto*) { r.sql_data = "\xc3"; r.sql_length = 1; },
       "statement call 0 SQL is not UTF-8"},
      {"null bindings", 0, [](auto& r, auto*) { r.bindings_length = 5; },
       "statement call 0 bindings data is null for a nonempty slice"},
      {"bad bindings", 1,
       [](auto& r, auto* bytes) {
         r.bindings_data = bytes;
         r.bindings_length = 5;
       },
       nullptr},
  };
  for (const Row& row : rows) {
    std::vector<TessoraDbRuntimeStatementCallV1> calls(4, call_of("SELECT 1"));
    row.spoil(calls[row.index], garbage);
    auto read = read_statement_calls(calls.data(), calls.size());
    ASSERT_FALSE(read.has_value()) << row.what;
    if (row.message != nullptr) {
      EXPECT_EQ(read.error().kind(), ErrorKind::ContractViolation) << row.what;
      EXPECT_EQ(read.error().message(), row.message) << row.what;
    } else {
      // The decoder's own refusal, unchanged.
      EXPECT_EQ(read.error(), runtime::decode_bindings(std::span(garbage, 5)).error());
    }
  }
}

TEST(StatementCalls, AHugeDeclaredCountReservesNothingBeforeItsRecords) {
  TessoraDbRuntimeStatementCallV1 bad = call_of("SELECT 1");
  bad.size = 0;
  // Declared far beyond memory; the first record is bad, and that is what is
  // reported, not an allocation failure.
  auto read = read_statement_calls(&bad, kMaxStatementCalls);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), "statement call 0 has the wrong structure size");

  auto beyond = read_statement_calls(&bad, kMaxStatementCalls + 1);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().message(), "statement-call sequence exceeds the platform range");
  auto null = read_statement_calls(nullptr, 1);
  ASSERT_FALSE(null.has_value());
  EXPECT_EQ(null.error().message(), "statement-call data is null for a nonempty sequence");
}

TEST(StatementCalls, TransactionModesAndViews) {
  EXPECT_EQ(transaction_mode(1).value(), runtime::TransactionMode::Deferred);
  EXPECT_EQ(transaction_mode(2).value(), runtime::TransactionMode::Immediate);
  EXPECT_EQ(transaction_mode(3).value(), runtime::TransactionMode::Exclusive);
  for (std::uint32_t mode : {0U, 4U, 0xFFFFFFFFU}) {
    ASSERT_FALSE(transaction_mode(mode).has_value());
    EXPECT_EQ(transaction_mode(mode).error().message(), "transaction mode is invalid");
  }
  EXPECT_EQ(read_sql_view(nullptr).error().message(), "sql view is null");
  EXPECT_EQ(read_bindings_view(nullptr).error().message(), "bindings view is null");
  const TessoraDbRuntimeBytesV1 empty{nullptr, 0};
  EXPECT_EQ(read_bindings_view(&empty).value(), SqliteBindings());
}

TEST(StatusRecords, BranchStatusConvertsPhasesAndDigests) {
  runtime::BranchStatus status;
  status.engine_profile = runtime::SqliteEngineProfile::WalExclusiveV1;
  status.piece_count = 3;
  status.resident_piece_bytes = 3 * 65'536;
  status.base_revision = runtime::Digest::of(std::string_view("base"));
  status.quarantine_tombstone_count = 2;
  TessoraDbRuntimeBranchStatusV1 record{};
  ASSERT_TRUE(write_branch_status(record, status).has_value());
  EXPECT_EQ(record.size, sizeof(record));
  EXPECT_EQ(record.engine_profile, 2U);
  EXPECT_EQ(record.rebase_phase, 0U);
  EXPECT_EQ(record.resident_piece_bytes, 196'608U);
  EXPECT_EQ(record.quarantine_tombstone_count, 2U);
  EXPECT_EQ(record.quarantine_count, 0U);
  EXPECT_EQ(record.base_revision_present, 1U);
  EXPECT_EQ(record.base_revision[0], status.base_revision->bytes()[0]);
  EXPECT_EQ(record.frozen_prefix_present, 0U);

  const std::pair<const char*, std::uint32_t> phases[] = {{"staged", 1}, {"replaying", 2}};
  for (const auto& [text, value] : phases) {
    status.rebase_phase = text;
    ASSERT_TRUE(write_branch_status(record, status).has_value());
    EXPECT_EQ(record.rebase_phase, value);
  }
  status.rebase_phase = "rewinding";
  auto unknown = write_branch_status(record, status);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), ErrorKind::InternalFailure);
  EXPECT_EQ(unknown.error().message(), "branch status has an unknown rebase phase");
  EXPECT_EQ(record.size, sizeof(record));
  EXPECT_EQ(record.piece_count, 0U);  // left cleared
}

TEST(StatusRecords, PrefetchCountersKeepTheirOrder) {
  runtime::PrefetchStatus status;
  status.limit = 1;
  status.ready_pieces = 3;
  status.ready_bytes = 196'608;
  status.counters.demand_requests = 7;
  status.counters.limit_decreases = 22;
  status.state = runtime::BackgroundState::Closed;
  TessoraDbRuntimePrefetchStatusV1 record{};
  write_prefetch_status(record, status);
  EXPECT_EQ(record.present, 1U);
  EXPECT_EQ(record.state, 8U);
  EXPECT_EQ(record.limit, 1U);
  EXPECT_EQ(record.ready_bytes, 196'608U);
  EXPECT_EQ(record.demand_requests, 7U);
  EXPECT_EQ(record.limit_decreases, 22U);

  write_prefetch_status(record, std::nullopt);
  EXPECT_EQ(record.present, 0U);
  EXPECT_EQ(record.limit_decreases, 0U);
  TessoraDbRuntimeSessionStatusV1 session{};
  write_session_status(session, true, false);
  EXPECT_EQ(session.open, 0U);
  EXPECT_EQ(session.closed, 1U);
}

}  // namespace statement_calls_test
}  // namespace tessoradb::interface
