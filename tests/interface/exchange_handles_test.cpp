/*
 * Drives exchange handles from opening to release, partly through the exported C functions and
 * partly through the C++ calls that report errors as results. An open parses the options record,
 * then checks the bucket root or the host's callback table, and registers a handle. That handle
 * must be closed before it can be released. Attachments are counted on the exchange that the
 * handle names, and while the count is above zero both close and release are refused. The threaded
 * tests check that this holds under contention and that one busy exchange does not block lookups
 * of another.
 */
#include "interface/exchange_handles.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "forwarding_hosts.hpp"
#include "runtime/storage/memory_stores/memory_bucket_storage.hpp"
#include "support/scratch_directory.hpp"
#include "support/test_support.hpp"

namespace tessoradb::interface {
namespace exchange_handles_test {

using runtime::ErrorKind;

// The starting record for the opens in these tests. A test that needs a bad or unusual value
// changes that field afterwards, so a refusal can be traced to the changed field.
TessoraDbRuntimeExchangeOptionsV1 default_options() {
  TessoraDbRuntimeExchangeOptionsV1 options;
  tessoradb_runtime_exchange_options_init_v1(&options);
  return options;
}

// Each row overwrites all six fields it names, so the outcome depends on the table and not on what
// the init call filled in. The row with size 31 and version 2 breaks two rules at once, and must
// report the size.
TEST(ExchangeOptions, ChecksInOrderAndBuildsTheRetentionPolicy) {
  struct Row {
    const char* name;
    // Rows are initialized by position and these four share a type, so swapping two columns would
    // still compile and quietly test something else.
    std::uint32_t size, version, read, write;
    std::uint64_t target, watermark;
    const char* error;  // nullptr: accepted
  };
  // Both sides of each upper limit are covered: read 256 and write 128 are accepted, 257 and 129
  // refused. The watermark has to be strictly above the target, so 3 and 10 pass while 5 and 5
  // fail.
  const std::vector<Row> rows = {
      {"defaults", 32, 1, 16, 16, 0, 0, nullptr},
      {"bounds", 32, 1, 256, 128, 3, 10, nullptr},
      {"size before version", 31, 2, 16, 16, 0, 0,
       "exchange options have the wrong structure size"},
      {"version", 32, 2, 16, 16, 0, 0, "exchange options have an unsupported ABI version"},
      {"read 0", 32, 1, 0, 16, 0, 0, "immutable read concurrency must be between 1 and 256"},
      {"read 257", 32, 1, 257, 16, 0, 0, "immutable read concurrency must be between 1 and 256"},
      {"write 129", 32, 1, 16, 129, 0, 0, "immutable write concurrency must be between 1 and 128"},
      {"one retention bound", 32, 1, 16, 16, 0, 10,
       "retention target and high watermark must both be zero or both be positive"},
      {"watermark at target", 32, 1, 16, 16, 5, 5,
       "retention high watermark must exceed its target"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto record = default_options();
    record.size = row.size;
    record.version = row.version;
    record.read_concurrency = row.read;
    record.write_concurrency = row.write;
    record.retention_target = row.target;
    record.retention_high_watermark = row.watermark;
    auto parsed = parse_exchange_options(record);
    if (row.error == nullptr) {
      TDB_ASSERT_OK(parsed);
      EXPECT_EQ(parsed->read_concurrency, row.read);
      EXPECT_EQ(parsed->write_concurrency, row.write);
      // An accepted row has both retention values zero or both positive, so the target alone tells
      // whether a policy is expected: 0 gives a null pointer, 3 gives a policy.
      EXPECT_EQ(parsed->retention != nullptr, row.target != 0);
    } else {
      TDB_ASSERT_ERROR(parsed, ErrorKind::ContractViolation, row.error);
    }
  }
}

// Opens a bucket directory through the export. A failure is recorded with EXPECT and does not stop
// the caller, so a test that depends on the handle checks it against 0 itself. The view only
// borrows the bytes of `root`, which outlives the call.
std::uint64_t open_directory(const std::string& root) {
  const auto options = default_options();
  TessoraDbRuntimeBytesV1 view{reinterpret_cast<const std::uint8_t*>(root.data()), root.size()};
  std::uint64_t handle = 0;
  TessoraDbRuntimeErrorV1 error;
  EXPECT_EQ(tessoradb_runtime_exchange_open_filesystem_v1(&options, &view, &handle, &error), 0);
  return handle;
}

// The order matters: a handle that is still open is refused by release. The null error argument
// means that only the status is available when one of these fails.
void close_and_release(std::uint64_t handle) {
  EXPECT_EQ(tessoradb_runtime_exchange_close_v1(handle, nullptr), 0);
  EXPECT_EQ(tessoradb_runtime_exchange_release_v1(handle, nullptr), 0);
}

// Opens the same directory by absolute path, by relative path and with a trailing slash. The three
// handles are separate registrations, yet the exchanges behind them must compare equal by storage
// identity.
TEST(ExchangeHandles, OneDirectoryByAnyPathFormHasOneIdentity) {
  test::ScratchDirectory scratch;
  const auto absolute = (scratch / "bucket").string();
  const auto first = open_directory(absolute);
  ASSERT_NE(first, 0u);
  // The working directory belongs to the whole process. It is restored before anything is asserted
  // about `second`, so a failing ASSERT cannot return early and leave later tests running inside
  // the scratch directory.
  const auto saved = std::filesystem::current_path();
  std::filesystem::current_path(scratch.path());
  const auto second = open_directory("bucket");
  std::filesystem::current_path(saved);
  const auto third = open_directory(absolute + "/");
  ASSERT_NE(second, 0u);
  ASSERT_NE(third, 0u);
  EXPECT_NE(first, second);
  auto a = lookup_exchange(first);
  auto b = lookup_exchange(second);
  auto c = lookup_exchange(third);
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE((*a)->identity() == (*b)->identity());
  EXPECT_TRUE((*a)->identity() == (*c)->identity());
  for (auto handle : {first, second, third}) close_and_release(handle);
}

TEST(ExchangeHandles, OpeningRefusesInOrderAndLeavesNoHandle) {
  using runtime::Result;
  test::ScratchDirectory scratch;
  const auto good = default_options();
  auto small = good;
  small.size = 24;
  const std::string root = (scratch / "bucket").string();
  const auto text = [](std::string_view bytes) {
    return TessoraDbRuntimeBytesV1{reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                   bytes.size()};
  };
  struct Row {
    const char* name;
    const TessoraDbRuntimeExchangeOptionsV1* options;
    TessoraDbRuntimeBytesV1 root;
    const char* message;
  };
  // The first two rows pass a root that would be refused on its own, as the third row shows.
  // Getting the options message therefore proves that options are checked before the root.
  const std::vector<Row> rows = {
      {"options null before the root", nullptr, {nullptr, 0}, "exchange options are null"},
      {"options checked before the root", &small, {nullptr, 0},
       "exchange options have the wrong structure size"},
      {"a null root of length 0 is empty", &good, {nullptr, 0}, "bucket root must not be empty"},
      {"a null root with a length", &good, {nullptr, 3},
       "bucket root data is null for a nonempty slice"},
      {"a root that is not UTF-8", &good, text("bucket\xff"), "bucket root is not UTF-8"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Starts at a nonzero value so that the 0 expected below can only come from the call clearing
    // its output on refusal.
    std::uint64_t handle = 99;
    TessoraDbRuntimeErrorV1 error;
    EXPECT_EQ(tessoradb_runtime_exchange_open_filesystem_v1(row.options, &row.root, &handle,
                                                            &error),
              18);
    EXPECT_EQ(handle, 0u);
    // The message is a pointer with a length, so it is compared as a view of exactly that many
    // bytes. The comparison has to come before the buffer's token is released.
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(error.message.data),
                               error.message.length),
              row.message);
    tessoradb_runtime_buffer_release_v1(error.message.token, nullptr);
  }
  // No output: reported first, whatever else is wrong.
  const auto view = text(root);
  TessoraDbRuntimeErrorV1 error;
  EXPECT_EQ(tessoradb_runtime_exchange_open_filesystem_v1(nullptr, &view, nullptr, &error), 18);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(error.message.data),
                             error.message.length),
            "exchange handle output is null");
  tessoradb_runtime_buffer_release_v1(error.message.token, nullptr);
  std::uint64_t handle = 99;
  // The options are valid here, so the refusal can only concern the missing adapter. The handle is
  // set to 99 again first, to show that this export clears its output too.
  EXPECT_EQ(tessoradb_runtime_exchange_open_with_bucket_v1(&good, nullptr, &handle, &error), 18);
  EXPECT_EQ(handle, 0u);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(error.message.data),
                             error.message.length),
            "bucket adapter is null");
  tessoradb_runtime_buffer_release_v1(error.message.token, nullptr);
}

// Starts from one callback table and changes a single member per copy, so each comparison shows
// whether that member takes part in the identity.
TEST(ExchangeHandles, HostIdentitiesAreTheContextAndTheRequiredCallbacks) {
  test_hosts::BucketHost first(std::make_shared<runtime::MemoryBucketStorage>());
  test_hosts::BucketHost second(std::make_shared<runtime::MemoryBucketStorage>(),
                                /*with_cell_pair=*/true);
  const auto table = first.table();
  auto other_context = table;
  other_context.context = &second;
  auto with_pair = table;  // the optional callback is not part of the identity
  with_pair.cell_pair_get = second.table().cell_pair_get;
  // Guards the test itself: with a null callback here, the changed copy might not differ from the
  // original table, and the equality below would prove nothing.
  ASSERT_NE(with_pair.cell_pair_get, nullptr);
  auto other_get = table;
  // Only the address of this function matters, since building an identity is all that is done with
  // the table. A lambda without captures converts to the plain function pointer the table holds.
  other_get.get = [](void*, const TessoraDbRuntimeBytesV1*, TessoraDbRuntimeEmitV1, void*,
                     TessoraDbRuntimeHostErrorV1*) { return std::int32_t{2}; };
  const auto identity = BucketStorageIdentity::host(table);
  EXPECT_TRUE(identity == BucketStorageIdentity::host(with_pair));
  EXPECT_FALSE(identity == BucketStorageIdentity::host(other_context));
  EXPECT_FALSE(identity == BucketStorageIdentity::host(other_get));
  // A directory identity never equals this host's, so the two kinds of storage are told apart.
  EXPECT_FALSE(identity == BucketStorageIdentity::directory("/"));
}

TEST(ExchangeHandles, AReleaseWaitingOnABusyExchangeStallsNoLookup) {
  test::ScratchDirectory scratch;
  const auto busy = open_directory((scratch / "busy").string());
  const auto other = open_directory((scratch / "other").string());
  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false;
  bool finish = false;
  // A long operation holds the busy exchange's lifecycle lock.
  std::thread operation([&] {
    auto done = with_open_exchange(
        busy, [&](runtime::ExchangeContext&, AbiExchange&) -> runtime::Result<void> {
          // The two flags form a handshake: `holding` tells the main thread that the operation is
          // inside the exchange, and `finish` lets it leave. Both are read and written under
          // `mutex`.
          std::unique_lock lock(mutex);
          holding = true;
          changed.notify_all();
          // Waiting gives up `mutex` but not the exchange, because the callback has not returned.
          // The main thread can therefore take the mutex while the exchange stays busy.
          changed.wait(lock, [&] { return finish; });
          return {};
        });
    EXPECT_TRUE(done.has_value());
  });
  {
    std::unique_lock lock(mutex);
    // Without this wait the release could reach the exchange before the operation does, and
    // nothing would be busy.
    changed.wait(lock, [&] { return holding; });
  }
  std::thread release([&] {
    // The handle was never closed, so the release is refused whenever it gets its turn; the test
    // concerns what happens to others meanwhile.
    auto refused = release_exchange(busy);
    TDB_ASSERT_ERROR(refused, ErrorKind::ContractViolation,
                     "exchange handle must be closed before release");
  });
  // The registry stays usable while that release waits on the entry.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(lookup_exchange(other).has_value());
  {
    // Changing the flag under the mutex keeps the notification from falling between the
    // operation's check of `finish` and its going to sleep.
    std::lock_guard lock(mutex);
    finish = true;
  }
  changed.notify_all();
  operation.join();
  release.join();
  // The refused release took nothing away, so the normal close and release still succeed. Only
  // after that does the handle count as released.
  close_and_release(busy);
  close_and_release(other);
  TDB_ASSERT_ERROR(release_exchange(busy), ErrorKind::ContractViolation,
                   "exchange handle is invalid or released");
}

// A stand-in for the sparse source a session builds from the exchange.
struct SourceStandIn {
  std::shared_ptr<runtime::BucketStorage> bucket;
  std::uint64_t read_concurrency = 0;
};

// Has the shape `reserve_sparse_source` calls: it receives the bucket and the read concurrency,
// and its result becomes the `source` of the reservation. It keeps both so the test can inspect
// them.
runtime::Result<SourceStandIn> stand_in(const std::shared_ptr<runtime::BucketStorage>& bucket,
                                        std::uint64_t read_concurrency) {
  return SourceStandIn{bucket, read_concurrency};
}

TEST(ExchangeAttachments, AnAttachedExchangeRefusesCloseAndReleaseUntilEveryAttachmentIsBack) {
  test::ScratchDirectory scratch;
  auto options = default_options();
  // A distinctive value, so that finding 7 in the source shows it came from this exchange's
  // options.
  options.read_concurrency = 7;
  const std::string root = (scratch / "bucket").string();
  TessoraDbRuntimeBytesV1 view{reinterpret_cast<const std::uint8_t*>(root.data()), root.size()};
  std::uint64_t handle = 0;
  ASSERT_EQ(tessoradb_runtime_exchange_open_filesystem_v1(&options, &view, &handle, nullptr), 0);
  // Held for the whole test to read the attachment count directly, even after the close, when the
  // handle accepts no new attachments.
  auto entry = lookup_exchange(handle);
  ASSERT_TRUE(entry.has_value());

  // A reservation yields a source together with an attachment, which counts as one. The plain
  // attach that follows brings the count to 2.
  auto first = reserve_sparse_source(handle, stand_in);
  TDB_ASSERT_OK(first);
  // The source reads the exchange's own bucket at its read concurrency.
  EXPECT_EQ(first->source.bucket, (*entry)->bucket());
  EXPECT_EQ(first->source.read_concurrency, 7u);
  EXPECT_EQ(first->attachment.exchange(), *entry);
  auto second = attach_to_exchange(handle);
  TDB_ASSERT_OK(second);
  EXPECT_EQ((*entry)->attachments(), 2u);

  constexpr std::string_view kAttached = "exchange handle has an attached sparse session";
  TDB_ASSERT_ERROR(close_exchange(handle), ErrorKind::ContractViolation, kAttached);
  // The exchange is also still open, but the attachment is what gets reported, so that check comes
  // before the one for being closed.
  TDB_ASSERT_ERROR(release_exchange(handle), ErrorKind::ContractViolation, kAttached);
  // Still open: the refused close took nothing.
  TDB_ASSERT_OK(with_open_exchange(handle, [](runtime::ExchangeContext& context, AbiExchange&) {
    return context.ensure_current_exchange();
  }));

  // An explicit release gives one back; a moved-from attachment holds none.
  first->attachment.release();
  // The repeated call must do nothing: the count goes from 2 to 1, not to 0, or the attachment
  // still held by `second` would no longer block a close.
  first->attachment.release();
  EXPECT_EQ(first->attachment.exchange(), nullptr);
  EXPECT_EQ((*entry)->attachments(), 1u);
  {
    // Moving hands over the one remaining attachment, so the count stays 1 and close is still
    // refused. When `moved` leaves the block the count drops to 0, and `second` has nothing left
    // to give back.
    ExchangeAttachment moved = std::move(*second);
    EXPECT_EQ((*entry)->attachments(), 1u);
    TDB_ASSERT_ERROR(close_exchange(handle), ErrorKind::ContractViolation, kAttached);
  }  // dropped
  EXPECT_EQ((*entry)->attachments(), 0u);
  TDB_ASSERT_OK(close_exchange(handle));

  // A closed exchange takes no attachment, and the count stays where it was.
  TDB_ASSERT_ERROR(attach_to_exchange(handle), ErrorKind::ContractViolation,
                   "exchange handle is closed");
  TDB_ASSERT_ERROR(reserve_sparse_source(handle, stand_in), ErrorKind::ContractViolation,
                   "exchange handle is closed");
  EXPECT_EQ((*entry)->attachments(), 0u);
  TDB_ASSERT_OK(release_exchange(handle));
  // The same call gives a different message at each stage: closed, then released, and for 0 a
  // message of its own.
  TDB_ASSERT_ERROR(attach_to_exchange(handle), ErrorKind::ContractViolation,
                   "exchange handle is invalid or released");
  TDB_ASSERT_ERROR(attach_to_exchange(0), ErrorKind::ContractViolation,
                   "exchange handle must be nonzero");
}

TEST(ExchangeAttachments, AFailedSourceGivesItsAttachmentBack) {
  test::ScratchDirectory scratch;
  const auto handle = open_directory((scratch / "bucket").string());
  auto refused = reserve_sparse_source(
      handle, [](const std::shared_ptr<runtime::BucketStorage>&,
                 std::uint64_t) -> runtime::Result<SourceStandIn> {
        // The factory's own error must reach the caller unchanged. The count must also be back at
        // 0, or the close at the end of the test would be refused.
        return runtime::fail(ErrorKind::ContractViolation, "source refused");
      });
  TDB_ASSERT_ERROR(refused, ErrorKind::ContractViolation, "source refused");
  EXPECT_EQ((*lookup_exchange(handle))->attachments(), 0u);
  close_and_release(handle);
}

TEST(ExchangeAttachments, CloseNeverSucceedsWhileAnAttachmentIsHeld) {
  test::ScratchDirectory scratch;
  const auto handle = open_directory((scratch / "bucket").string());
  constexpr int kThreads = 4;
  // Set only after a close has succeeded. A thread that holds an attachment and reads true here
  // has therefore seen the forbidden state.
  std::atomic<bool> closed{false};
  std::atomic<int> held_while_closed{0};
  std::atomic<int> attached{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      while (true) {
        // Lives for one pass of the loop and is given back at its end, which leaves the gaps a
        // close needs to succeed. The refusal after the close is the only way out of the loop.
        auto attachment = attach_to_exchange(handle);
        if (!attachment) {
          EXPECT_EQ(attachment.error().message(), "exchange handle is closed");
          return;
        }
        attached.fetch_add(1);
        if (closed.load()) held_while_closed.fetch_add(1);
      }
    });
  }
  while (attached.load() < 100) std::this_thread::yield();
  // Attempts race the attaching threads until one finds no attachment.
  while (true) {
    // A refused attempt leaves the exchange open, so it can simply be repeated. The one acceptable
    // reason for refusal is an attachment held at that moment.
    auto done = close_exchange(handle);
    if (done) break;
    ASSERT_EQ(done.error().message(), "exchange handle has an attached sparse session");
  }
  closed.store(true);
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(held_while_closed.load(), 0);
  EXPECT_EQ((*lookup_exchange(handle))->attachments(), 0u);
  close_and_release(handle);
}

}  // namespace exchange_handles_test
}  // namespace tessoradb::interface
