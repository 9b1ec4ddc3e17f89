// An exchange over a real bucket directory after a session published into
// it: the upload options the client builds are the ones the runtime takes,
// and status, collection and key rotation read what the runtime reports.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/integrator/exchange.hpp"
#include "app/integrator/sync_objects.hpp"
#include "support/scratch_directory.hpp"
#include "support/session_root.hpp"

namespace tessoradb::app::integrator::exchange_publication_test {
namespace {

// Copies the message out before the release, because the text lives in a buffer that belongs to
// the runtime. The record is then initialised again, so the caller can pass it to another call.
// The tests stream this after an assertion, where gtest evaluates it only on failure.
std::string error_text(TessoraDbRuntimeErrorV1& error) {
  std::string text(reinterpret_cast<const char*>(error.message.data), error.message.length);
  tessoradb_runtime_buffer_release_v1(error.message.token, nullptr);
  tessoradb_runtime_error_init_v1(&error);
  return text;
}

// A session driven through the runtime's exports, as a foreign host would.
class RawSession {
 public:
  // Opens the session on a root made for this name. A gtest ASSERT cannot be used in a
  // constructor, so a failed open is recorded with EXPECT and the test carries on.
  RawSession(const std::filesystem::path& base, const std::string& name) : root_(base, name, name) {
    TessoraDbRuntimeErrorV1 error;
    tessoradb_runtime_error_init_v1(&error);
    EXPECT_EQ(tessoradb_runtime_session_open_v1(&root_.record, &handle_, &error), 0)
        << error_text(error);
  }
  // Close comes before release, since release gives up the handle that close needs. Errors are
  // dropped by passing null. root_ is destroyed after this body has run, so the session is closed
  // before its root goes away.
  ~RawSession() {
    tessoradb_runtime_session_close_v1(handle_, nullptr);
    tessoradb_runtime_session_release_v1(handle_, nullptr);
  }
  // A copy would hold the same handle, and both destructors would close and release it.
  RawSession(const RawSession&) = delete;
  RawSession& operator=(const RawSession&) = delete;

  // Runs one statement and drops its rows. The ASSERT returns from this method only, so after a
  // failure the calling test still goes on to its next line.
  void execute(const std::string& sql) {
    TessoraDbRuntimeErrorV1 error;
    tessoradb_runtime_error_init_v1(&error);
    // The view borrows the bytes of sql, which outlives the call.
    const TessoraDbRuntimeBytesV1 text{reinterpret_cast<const std::uint8_t*>(sql.data()),
                                       sql.size()};
    const TessoraDbRuntimeBytesV1 none{nullptr, 0};
    TessoraDbRuntimeBufferV1 rows{};
    ASSERT_EQ(tessoradb_runtime_session_execute_v1(handle_, &text, &none, &rows, &error), 0)
        << error_text(error);
    // The result buffer has to be given back even though nobody reads it.
    tessoradb_runtime_buffer_release_v1(rows.token, nullptr);
  }

  // Wraps the new token together with the session handle, which is how an outcome can later name
  // the session it came from. The check is an EXPECT because the method returns a value, and
  // ASSERT works only in functions returning void.
  PreparedSync prepare() {
    TessoraDbRuntimeErrorV1 error;
    tessoradb_runtime_error_init_v1(&error);
    std::uint64_t prepared = 0;
    EXPECT_EQ(tessoradb_runtime_session_prepare_sync_v1(handle_, UINT64_MAX, &prepared, &error), 0)
        << error_text(error);
    return PreparedSync(native_runtime_api(), prepared, handle_);
  }

  std::uint64_t handle() const noexcept { return handle_; }

 private:
  test::SessionRoot root_;
  std::uint64_t handle_ = 0;
};

// Refuses every observation, or throws from it; counts the calls.
class RefusingPolicy final : public CustomConcurrencyPolicy {
 public:
  explicit RefusingPolicy(bool throws) : throws_(throws) {}
  // The start is a valid answer, so the failure under test comes from observe alone.
  Answer start() override {
    ++starts;
    return 4;
  }
  Answer observe(std::uint64_t, TransferOutcome, bool) override {
    // Counted before the throw, so both ways of failing leave a trace the test can read.
    ++observations;
    if (throws_) throw std::runtime_error("broken policy");
    return std::unexpected(std::string("no more uploads for now"));
  }
  Answer reset() override { return 4; }

  // Atomic, so the counts hold even when the calls come from a thread other than the test's.
  std::atomic<int> starts{0};
  std::atomic<int> observations{0};

 private:
  bool throws_;
};

// The start of 2 lies within the range from 1 to 4. Fields not set here keep the defaults of
// UploadOptions.
UploadOptions adaptive_uploads() {
  AdaptiveConcurrencyPolicy adaptive;
  adaptive.start = 2;
  adaptive.minimum = 1;
  adaptive.middle = 2;
  adaptive.maximum = 4;
  adaptive.window = 2;
  UploadOptions uploads;
  uploads.policy = adaptive;
  return uploads;
}

class ExchangePublicationTest : public ::testing::Test {
 protected:
  // Creates the directory before handing out its path. Different names keep several buckets of one
  // test apart under the same scratch directory.
  std::string bucket(const std::string& name) {
    std::filesystem::create_directories(scratch_.path() / name);
    return (scratch_.path() / name).string();
  }

  test::ScratchDirectory scratch_;
};

// The runtime treats a failing policy as a request for one upload at a time,
// so a publication still goes through whatever the policy answers.
TEST_F(ExchangePublicationTest, ARefusingOrThrowingPolicyStillPublishes) {
  // Each round uses its own bucket and session names, so the second publication does not build on
  // the first.
  for (const bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "throwing" : "refusing");
    auto exchange = Exchange::open_filesystem(bucket(throws ? "thrown" : "refused"), {});
    ASSERT_TRUE(exchange.has_value()) << exchange.error().message;
    RawSession session(scratch_.path(), throws ? "thrower" : "refuser");
    session.execute("CREATE TABLE t(x)");
    // Random bytes hardly compress, so there is a payload of some size to upload and transfers for
    // the policy to observe.
    session.execute("INSERT INTO t VALUES (randomblob(200000))");
    // The test keeps its own shared pointer in order to read the counters after the exchange.
    auto policy = std::make_shared<RefusingPolicy>(throws);
    UploadOptions uploads;
    uploads.policy = policy;
    uploads.max_concurrency = 16;
    uploads.max_pending = 64;
    auto prepared = session.prepare();
    auto outcome = exchange->exchange_with_uploads(prepared, uploads);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_TRUE(outcome->published);
    EXPECT_EQ(outcome->session(), session.handle());
    // The sync was prepared straight from a session and no operation was attached to it, so there
    // is none to report.
    EXPECT_EQ(outcome->operation(), nullptr);
    // The checks ask for more than zero and not for an exact count, because the runtime decides
    // how many transfers it makes.
    EXPECT_GT(policy->starts.load(), 0);
    EXPECT_GT(policy->observations.load(), 0);

    auto head = exchange->current_revision();
    ASSERT_TRUE(head.has_value()) << head.error().message;
    // The head is an optional, so this comparison also fails when the bucket has no head.
    EXPECT_EQ(*head, outcome->revision);
  }
}

TEST_F(ExchangePublicationTest, CollectionAndKeyRotationReadWhatTheRuntimeReports) {
  ExchangeOptions options;
  // The values are the target 1 and the high watermark 2, so the three revisions published below
  // go past the watermark.
  options.retention = ExchangeOptions::Retention{1, 2};
  auto source = Exchange::open_filesystem(bucket("source"), options);
  ASSERT_TRUE(source.has_value()) << source.error().message;
  RawSession session(scratch_.path(), "writer");
  // Round 0 creates the table and rounds 1 and 2 insert a row, so each sync has a new change to
  // publish. Round 1 takes the plain exchange and the others pass upload options, which sends both
  // paths through one exchange.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    session.execute(i == 0 ? "CREATE TABLE t(x)"
                           : "INSERT INTO t VALUES (" + std::to_string(i) + ")");
    auto prepared = session.prepare();
    auto outcome = i == 1 ? source->exchange(prepared)
                          : source->exchange_with_uploads(prepared, adaptive_uploads());
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    ASSERT_TRUE(outcome->published);
  }

  auto status = source->status();
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_EQ(status->maintenance_failures, 0u);
  auto collected = source->collect(1, false);
  ASSERT_TRUE(collected.has_value()) << collected.error().message;
  EXPECT_FALSE(collected->deferred);
  EXPECT_TRUE(collected->floor_after.has_value()) << "collection keeps a floor";
  auto after = source->status();
  ASSERT_TRUE(after.has_value()) << after.error().message;
  // The status is read again after the collection, and must hold the same report that collect
  // returned.
  EXPECT_EQ(after->last_collection, std::optional<CollectionReport>(*collected));

  auto target = Exchange::open_filesystem(bucket("target"), {});
  ASSERT_TRUE(target.has_value()) << target.error().message;
  Digest key{};
  key.fill(0x5A);
  const auto rotation = KeyRotationOptions::create(key);
  auto first = source->rotate_encryption_key(*target, rotation);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_TRUE(first->written);
  EXPECT_EQ(first->source_key_identity, std::nullopt) << "the source was not sealed";
  auto head = source->current_revision();
  // Two layers are checked: the outer one says whether the call succeeded, the inner one whether a
  // head exists. Only then is the double dereference below valid.
  ASSERT_TRUE(head.has_value() && head->has_value());
  EXPECT_EQ(first->source_revision, **head);
  auto target_head = target->current_revision();
  ASSERT_TRUE(target_head.has_value() && target_head->has_value());
  EXPECT_EQ(first->target_revision, **target_head);

  // The same source head, target and key are used again, so the second run must find the first
  // one's result and keep its revision.
  auto again = source->rotate_encryption_key(*target, rotation);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_FALSE(again->written) << "the target already holds this rotation";
  EXPECT_EQ(again->target_revision, first->target_revision);
}

TEST_F(ExchangePublicationTest, TheStepRefusesAClosedExchangeThenAReleasedPreparedSync) {
  auto exchange = Exchange::open_filesystem(bucket("refusals"), {});
  ASSERT_TRUE(exchange.has_value()) << exchange.error().message;
  RawSession session(scratch_.path(), "refusals");
  session.execute("CREATE TABLE t(x)");
  auto prepared = session.prepare();
  // The object stays in scope after its release, so it can be passed on twice below as a released
  // sync.
  ASSERT_TRUE(prepared.release().has_value());
  EXPECT_EQ(exchange->exchange(prepared).error().message, "prepared sync is released");

  session.execute("INSERT INTO t VALUES (1)");
  auto live = session.prepare();
  UploadOptions refused;
  // Zero is just below the permitted range of 1 to 128. The refusal must come before the sync is
  // used, because the same object is exchanged next.
  refused.max_concurrency = 0;
  EXPECT_EQ(exchange->exchange_with_uploads(live, refused).error().message,
            "upload concurrency maximum must be between 1 and 128");
  auto published = exchange->exchange(live);
  ASSERT_TRUE(published.has_value())
      << "refused options leave the prepared sync untouched: " << published.error().message;
  EXPECT_TRUE(published->published);
  ASSERT_TRUE(exchange->close().has_value());
  // Both reasons for refusal hold at this point, so the message shows which check runs first.
  EXPECT_EQ(exchange->exchange(prepared).error().message, "tessoradb Runtime exchange is closed")
      << "the exchange is checked before the prepared sync";
}

}  // namespace
}  // namespace tessoradb::app::integrator::exchange_publication_test
