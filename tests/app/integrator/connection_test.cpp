/*
 * Tests a connection opened beside its session, running real SQL through the runtime and scripting
 * single exports where a failure or an odd answer is needed. ConnectionRuntime holds one static
 * table of runtime functions, which the fixture hands to Session::open. Tests replace entries in
 * it after the session is open, and later calls go to the replacements. Because the table, the
 * call log and the failure switches are shared by all tests here, SetUp and TearDown both reset
 * them. TearDown does so before it destroys the connection and then the session, so their cleanup
 * runs against the library's own functions.
 */
#include "app/integrator/connection.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/integrator/session.hpp"
#include "support/scratch_directory.hpp"

namespace tessoradb::app::integrator::connection_test {
namespace {

// Forwards to the library unless a test scripts an export's answer.
struct ConnectionRuntime {
  static inline RuntimeApi api;
  static inline std::vector<std::string> calls;
  static inline bool close_fails = false;
  static inline bool release_fails = false;
  static inline constexpr char close_refusal[] = "close refused by the test";
  static inline constexpr char release_refusal[] = "release refused by the test";
  static inline constexpr char pragma_name[] = "user_version";

  static void reset() {
    api = native_runtime_api();
    calls.clear();
    close_fails = false;
    release_fails = false;
  }

  // Fills the error and returns the same code as status. The message is lent by pointer and not
  // copied, which is why the refusal texts are static arrays.
  static std::int32_t fail(TessoraDbRuntimeErrorV1* error, const char* message) {
    error->code = 4;
    error->message = {0, reinterpret_cast<const std::uint8_t*>(message), std::strlen(message)};
    return 4;
  }

  // A failing close still closes the runtime connection, so that whether the
  // release then succeeds is the test's to choose.
  static std::int32_t close(std::uint64_t connection, TessoraDbRuntimeErrorV1* error) {
    calls.push_back("close");
    // The real close runs first in either case. Its status is dropped when a failure is scripted,
    // and fail overwrites the error.
    const std::int32_t status = tessoradb_runtime_connection_close_v1(connection, error);
    if (close_fails) return fail(error, close_refusal);
    return status;
  }
  static std::int32_t release(std::uint64_t connection, TessoraDbRuntimeErrorV1* error) {
    calls.push_back("release");
    // A scripted failure returns before the library is called, so the runtime still holds the
    // connection and a later release can succeed.
    if (release_fails) return fail(error, release_refusal);
    return tessoradb_runtime_connection_release_v1(connection, error);
  }

  // Answers "no PRAGMA" while still lending a name: the name must not count.
  static std::int32_t pragma_absent_with_name(std::uint64_t, const TessoraDbRuntimeBytesV1*,
                                              std::uint32_t* present,
                                              TessoraDbRuntimeBufferV1* name,
                                              std::uint32_t* has_value, TessoraDbRuntimeErrorV1*) {
    *present = 0;
    *name = {0, reinterpret_cast<const std::uint8_t*>(pragma_name), std::strlen(pragma_name)};
    *has_value = 1;
    // The call itself reports success, so the caller has to decide from the present flag alone and
    // ignore the name and has_value.
    return 0;
  }
  // Sets a flag that is neither 0 nor 1 and leaves the other outputs alone; the status still says
  // success.
  static std::int32_t pragma_flag_two(std::uint64_t, const TessoraDbRuntimeBytesV1*,
                                      std::uint32_t* present, TessoraDbRuntimeBufferV1*,
                                      std::uint32_t*, TessoraDbRuntimeErrorV1*) {
    *present = 2;
    return 0;
  }
  static std::int32_t last_insert_two(std::uint64_t, std::uint32_t* present, std::int64_t* rowid,
                                      TessoraDbRuntimeErrorV1*) {
    *present = 2;
    *rowid = 9;
    return 0;
  }
};

class ConnectionTest : public testing::Test {
 protected:
  void SetUp() override {
    // The reset comes before the open, because the table would otherwise be empty or still carry
    // another test's replacements.
    ConnectionRuntime::reset();
    auto opened =
        Session::open(scratch_ / "db", "client-a", SessionOptions{}, ConnectionRuntime::api);
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    session_ = std::move(*opened);
    auto connected = session_->connect();
    ASSERT_TRUE(connected.has_value()) << connected.error().message;
    connection_ = std::move(*connected);
  }

  void TearDown() override {
    // Without this step first, a scripted release failure would also strike the cleanup of the
    // connection below.
    ConnectionRuntime::reset();
    connection_.reset();
    session_.reset();
  }

  test::ScratchDirectory scratch_;
  std::unique_ptr<Session> session_;
  std::unique_ptr<Connection> connection_;
};

TEST_F(ConnectionTest, RunsSqlBesideTheSession) {
  ASSERT_TRUE(session_->execute("CREATE TABLE t(id INTEGER PRIMARY KEY, v)", Bindings{}));
  auto inserted = connection_->execute_mutation("INSERT INTO t(v) VALUES ('x')", Bindings{});
  ASSERT_TRUE(inserted.has_value()) << inserted.error().message;
  EXPECT_EQ(inserted->last_insert_rowid, 1);
  const std::vector<TransactStatement> statements = {
      {"INSERT INTO t(v) VALUES ('y')", Bindings{}},
      {"SELECT count(*) FROM t", Bindings{}},
  };
  // The transaction answers with the rows of its last statement. The count is 2 because the insert
  // before it is already visible to the select.
  auto rows = connection_->transaction(statements, TransactionMode::Deferred);
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  EXPECT_EQ(rows->rows, (std::vector<SqlRow>{{SqlValue::integer(2)}}));
  ASSERT_TRUE(connection_->execute("INSERT INTO t(v) VALUES ('z')", Bindings{}));
  // The three inserts took rowids 1, 2 and 3, the second one inside the transaction.
  EXPECT_EQ(connection_->last_insert().value(), std::optional<std::int64_t>(3));
  auto seen = session_->execute("SELECT count(*) FROM t", Bindings{});
  ASSERT_TRUE(seen.has_value());
  ASSERT_EQ(seen->rows.size(), 1u);
  EXPECT_EQ(seen->rows[0].size(), 1u);
  EXPECT_EQ(connection_->in_transaction().value(), false);
  EXPECT_EQ(connection_->statement_readonly("SELECT 1").value(), true);
  // SetUp opened a single connection through connect(), yet the session counts two.
  EXPECT_EQ(session_->connection_count().value(), 2u);
  auto status = connection_->checkpoint_status();
  ASSERT_TRUE(status.has_value()) << status.error().message;
  // Two layers are checked: the outer result says whether the call worked, the optional inside
  // whether there is a status to read.
  ASSERT_TRUE(status->has_value());
  // The limits are 64 MiB (64 × 1,048,576) and twice that.
  EXPECT_EQ((*status)->soft_limit_bytes, 67'108'864u);
  EXPECT_EQ((*status)->forced_limit_bytes, 134'217'728u);
}

TEST_F(ConnectionTest, ChecksTheSessionHandleBeforeItsOwn) {
  // The real handles are kept aside because zeroing them makes both objects look closed. They have
  // to be put back, or TearDown would find nothing to close and the runtime would keep both open.
  const std::uint64_t session_handle = session_->handle;
  const std::uint64_t connection_handle = connection_->handle;
  session_->handle = 0;
  connection_->handle = 0;
  // Both handles are zero at this point, so the message shows which one is looked at first.
  EXPECT_EQ(connection_->execute("SELECT 1", Bindings{}).error().message,
            "tessoradb Runtime session is closed");
  EXPECT_EQ(connection_->last_insert().error().message, "tessoradb Runtime session is closed");
  session_->handle = session_handle;
  // With the session's handle restored, the connection's own zero handle is what gets reported.
  EXPECT_EQ(connection_->execute("SELECT 1", Bindings{}).error().message,
            "tessoradb Runtime connection is closed");
  EXPECT_EQ(connection_->prefetch_status().error().message,
            "tessoradb Runtime connection is closed");
  connection_->handle = connection_handle;
}

TEST_F(ConnectionTest, CloseReleasesWhateverTheCloseAnswered) {
  struct Case {
    const char* name;
    bool close_fails;
    bool release_fails;
    const char* message;  // null: success
    bool released;
  };
  // When both calls fail, the error of the close is the one returned. The last column follows the
  // release alone: a failed close with a good release still gives up the handle.
  const Case cases[] = {
      {"both succeed", false, false, nullptr, true},
      {"close fails", true, false, ConnectionRuntime::close_refusal, true},
      {"release fails", false, true, ConnectionRuntime::release_refusal, false},
      {"both fail", true, true, ConnectionRuntime::close_refusal, false},
  };
  ConnectionRuntime::api.connection_close = &ConnectionRuntime::close;
  ConnectionRuntime::api.connection_release = &ConnectionRuntime::release;
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // Each case takes a connection of its own, since a close that succeeds uses it up. The
    // fixture's connection is left untouched.
    auto opened = session_->connect();
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    Connection& connection = **opened;
    // Cleared after connecting, so the log holds nothing but the calls made by close().
    ConnectionRuntime::calls.clear();
    ConnectionRuntime::close_fails = row.close_fails;
    ConnectionRuntime::release_fails = row.release_fails;

    auto closed = connection.close();
    EXPECT_EQ(ConnectionRuntime::calls, (std::vector<std::string>{"close", "release"}));
    if (row.message == nullptr) {
      EXPECT_TRUE(closed.has_value());
    } else {
      ASSERT_FALSE(closed.has_value());
      EXPECT_EQ(closed.error().message, row.message);
    }
    // The handle turns zero only once the release has succeeded. After a failed release it stays,
    // which is what allows another attempt.
    EXPECT_EQ(connection.handle == 0, row.released);

    // A released connection closes again without a call; one still held
    // repeats both calls.
    ConnectionRuntime::calls.clear();
    ConnectionRuntime::close_fails = false;
    ConnectionRuntime::release_fails = false;
    // With the failures switched off, this second close also releases the connections that two of
    // the cases still hold, so none is left over at the end of a case.
    ASSERT_TRUE(connection.close());
    EXPECT_EQ(ConnectionRuntime::calls.size(), row.released ? 0u : 2u);
  }
}

TEST_F(ConnectionTest, FlagsAreReadAsTheirCallsDefineThem) {
  ConnectionRuntime::api.connection_statement_pragma = &ConnectionRuntime::pragma_absent_with_name;
  // The scripted answer lends a name and sets has_value to 1, but present is 0, so the result has
  // to be empty.
  EXPECT_EQ(connection_->statement_pragma("PRAGMA user_version").value(), std::nullopt);
  ConnectionRuntime::api.connection_statement_pragma = &ConnectionRuntime::pragma_flag_two;
  EXPECT_EQ(connection_->statement_pragma("PRAGMA user_version").error().message,
            "tessoradb Runtime returned an invalid pragma flag");
  ConnectionRuntime::api.connection_last_insert = &ConnectionRuntime::last_insert_two;
  // The scripted call also delivers a rowid of 9. It must not be returned, because the flag beside
  // it is invalid.
  EXPECT_EQ(connection_->last_insert().error().message,
            "tessoradb Runtime returned an invalid last-insert flag");
}

}  // namespace
}  // namespace tessoradb::app::integrator::connection_test
