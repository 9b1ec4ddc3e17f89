/*
 * Drives the adapter through which the runtime uses a local store supplied by a host as a table of
 * C callbacks. A call on the adapter goes through the table to LocalHost, which finds itself
 * through the context pointer, works on a memory store, and answers with a status, an emitted view
 * or an error message. Taking the table over moves the duty to close and destroy into the adapter.
 * Both may run as late as its destructor, so each test declares the host before the store that
 * uses it.
 */
#include "interface/local_storage_adapter.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "interface/error_codes.hpp"
#include "interface/lib/storage_callback.hpp"
#include "runtime/branch/local_branch/local_branch_fixture.hpp"
#include "runtime/platform/named_thread.hpp"
#include "runtime/session/session_spawn.hpp"
#include "runtime/storage/memory_stores/memory_local_storage.hpp"
#include "support/scratch_directory.hpp"
#include "support/storage_test_helpers.hpp"
#include "support/test_support.hpp"

namespace tessoradb::interface {
namespace local_storage_adapter_test {

using runtime::Bytes;
using runtime::ErrorKind;
using runtime::LocalOperation;
using runtime::Result;
using test::bytes_of;
using test::group_id;
using test::local_name;
using test::local_prefix;

// Borrows the host view's bytes without copying them, so the result is good only while the view's
// memory is.
std::string_view text_of(const TessoraDbRuntimeBytesV1* view) {
  return {reinterpret_cast<const char*>(view->data), view->length};
}

// A host keeping its store in memory, answering through the C table. It
// counts close and destroy and can be told to fail its close or to script
// what read and list emit.
struct LocalHost {
  runtime::MemoryLocalStorage store;
  // Owns the bytes that an error record points to, so they outlive the callback's return. The next
  // failure overwrites them.
  std::string last_message;
  int closes = 0;
  int destroys = 0;
  std::int32_t close_status = 0;
  // Starts true and drops to false for good at the first callback made outside a storage callback
  // scope.
  bool every_call_marked = true;
  std::set<std::string> threads;  // the names of the threads that called
  // A shallow copy: the name and value pointers inside refer to the caller's memory. After the
  // commit, tests read only kinds, lengths, reserved fields and a null pointer from it.
  std::vector<TessoraDbRuntimeLocalOperationV1> last_operations;
  std::vector<std::string> scripted;   // emitted by list when non-empty
  std::int32_t applied_override = -2;  // written instead of the answer unless -2

  // The callbacks enter through here, so marks and thread names are recorded for close, counters
  // and destroy as well as for reads and commits.
  static LocalHost& of(void* context) {
    auto& host = *static_cast<LocalHost*>(context);
    if (!storage_callback_active()) host.every_call_marked = false;
    host.threads.insert(runtime::platform::current_thread_name().value_or("unnamed"));
    return host;
  }

  template <class T>
  std::int32_t answer(const Result<T>& result, TessoraDbRuntimeHostErrorV1* error) {
    // On success the error record stays untouched; on failure it borrows last_message, and the
    // status is the interface code for the error's kind.
    if (result) return 0;
    last_message = result.error().message();
    error->message_data = last_message.data();
    error->message_length = last_message.size();
    return runtime_interface_code(result.error().kind());
  }

  // The table holds the address of this object, so the host must stay where it is while the table
  // or an adapter made from it is in use.
  TessoraDbRuntimeLocalAdapterV1 table() {
    TessoraDbRuntimeLocalAdapterV1 t;
    tessoradb_runtime_local_adapter_init_v1(&t);
    t.context = this;
    // The lambdas capture nothing, as a C function pointer requires, and reach their state through
    // the context argument.
    t.read = [](void* c, const TessoraDbRuntimeBytesV1* name, TessoraDbRuntimeEmitV1 emit,
                void* sink, TessoraDbRuntimeHostErrorV1* error) {
      auto& h = of(c);
      auto value = h.store.read(local_name(text_of(name)));
      if (!value) return h.answer(value, error);
      // The view points into a local that dies when the callback returns, so the sink must take
      // what it needs during emit. An empty value is still emitted, as one view of length 0, which
      // sets it apart from a missing name.
      TessoraDbRuntimeBytesV1 view{value->data(), value->size()};
      emit(sink, &view);
      return 0;
    };
    t.list = [](void* c, const TessoraDbRuntimeBytesV1* prefix, TessoraDbRuntimeEmitV1 emit,
                void* sink, TessoraDbRuntimeHostErrorV1* error) {
      auto& h = of(c);
      // Scripted names bypass the store and are emitted unchecked, which lets a test play a host
      // that breaks the listing rules.
      std::vector<std::string> names = h.scripted;
      if (names.empty()) {
        auto listed = h.store.list(local_prefix(text_of(prefix)));
        if (!listed) return h.answer(listed, error);
        for (const auto& name : *listed) names.emplace_back(name.text());
      }
      for (const auto& name : names) {
        TessoraDbRuntimeBytesV1 view{reinterpret_cast<const std::uint8_t*>(name.data()),
                                     name.size()};
        emit(sink, &view);
      }
      return 0;
    };
    t.commit = [](void* c, const TessoraDbRuntimeBytesV1* group,
                  const TessoraDbRuntimeLocalOperationV1* operations, std::uint64_t count,
                  std::uint32_t* applied, TessoraDbRuntimeHostErrorV1* error) {
      auto& h = of(c);
      // Recorded before decoding, so tests see what the adapter sent even if the store then
      // refuses the group.
      h.last_operations.assign(operations, operations + count);
      std::vector<LocalOperation> decoded;
      for (std::uint64_t i = 0; i < count; ++i) {
        const auto& op = operations[i];
        auto name = local_name(std::string_view(op.name_data, op.name_length));
        // A removal has a null value pointer and length 0, which makes an empty range and so an
        // empty value.
        Bytes value(op.value_data, op.value_data + op.value_length);
        if (op.kind == 1) decoded.push_back(LocalOperation::put(name, value));
        if (op.kind == 2) decoded.push_back(LocalOperation::append(name, value));
        if (op.kind == 3) decoded.push_back(LocalOperation::remove(name));
      }
      auto done = h.store.commit(group_id(text_of(group)), decoded);
      // 1 means the group was applied now, 0 that its id was already known. On an error the flag
      // is left alone and the status speaks instead.
      if (done) *applied = *done ? 1 : 0;
      // Comes last so that it replaces the store's answer. An override of -1 turns into 4294967295
      // in the unsigned flag.
      if (h.applied_override != -2) *applied = static_cast<std::uint32_t>(h.applied_override);
      return h.answer(done, error);
    };
    t.close = [](void* c, TessoraDbRuntimeHostErrorV1*) {
      auto& h = of(c);
      // Counted before the status is returned, so a failing close counts too. No message is set,
      // which leaves the adapter to word the error from the status alone.
      ++h.closes;
      return h.close_status;
    };
    t.counters = [](void* c, TessoraDbRuntimeLocalCounterSnapshotV1* snapshot) {
      auto& h = of(c);
      const auto values = h.store.counters().values();
      // Fills several fields with one copy starting at reads, so the snapshot's counters must lie
      // one after another in the order that values() gives them.
      std::memcpy(&snapshot->reads, values.data(), sizeof(values));
    };
    // Only counts: the host lives on the test's stack and has nothing to free.
    t.destroy = [](void* c) { ++of(c).destroys; };
    return t;
  }
};

TEST(CallbackLocalStorage, TakesTheTableOverAndServesTheStore) {
  LocalHost host;
  auto table = host.table();
  TDB_ASSERT_OK(CallbackLocalStorage::validate(&table));
  {
    auto store = CallbackLocalStorage::take_over(table);
    // The host's record is cleared: opening it again is refused.
    TessoraDbRuntimeLocalAdapterV1 cleared{};
    // Size and version survive the clearing while the other bytes are zero. A second attempt
    // therefore passes those two checks and fails on the missing callbacks.
    cleared.size = 64;
    cleared.version = 1;
    EXPECT_EQ(std::memcmp(&table, &cleared, sizeof(table)), 0);
    TDB_ASSERT_ERROR(CallbackLocalStorage::validate(&table), ErrorKind::ContractViolation,
                     "local adapter is missing a required callback");

    // The put and the append name the same entry, so the result "one+" depends on keeping the
    // order within the group. Removing branch/c, which was never written, is no error.
    const std::vector<LocalOperation> group = {
        LocalOperation::put(local_name("branch/a"), bytes_of("one")),
        LocalOperation::append(local_name("branch/a"), bytes_of("+")),
        LocalOperation::put(local_name("branch/b"), bytes_of("")),
        LocalOperation::remove(local_name("branch/c")),
    };
    EXPECT_EQ(store->commit(group_id("g1"), group), Result<bool>(true));
    // The group id is the same, so the host answers with flag 0 and the adapter turns that into
    // false.
    EXPECT_EQ(store->commit(group_id("g1"), group), Result<bool>(false));
    ASSERT_EQ(host.last_operations.size(), 4u);
    EXPECT_EQ(host.last_operations[1].kind, 2u);
    EXPECT_EQ(host.last_operations[3].kind, 3u);
    EXPECT_EQ(host.last_operations[3].value_data, nullptr);
    EXPECT_EQ(host.last_operations[3].value_length, 0u);
    EXPECT_EQ(host.last_operations[3].reserved, 0u);

    EXPECT_EQ(store->read(local_name("branch/a")), Result<Bytes>(bytes_of("one+")));
    // An empty value reads back as a success with no bytes, while the absent branch/c gives
    // Missing.
    EXPECT_EQ(store->read(local_name("branch/b")), Result<Bytes>(Bytes()));
    auto missing = store->read(local_name("branch/c"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), ErrorKind::Missing);
    auto listed = store->list(local_prefix("branch/"));
    TDB_ASSERT_OK(listed);
    EXPECT_EQ(listed->size(), 2u);
    EXPECT_EQ(store->counters(), host.store.counters());
    EXPECT_EQ(host.closes, 0);
  }
  // Dropped without an explicit close: closed once, then destroyed once.
  EXPECT_EQ(host.closes, 1);
  EXPECT_EQ(host.destroys, 1);
  EXPECT_TRUE(host.every_call_marked);
}

TEST(CallbackLocalStorage, CloseRunsAtMostOnceEvenWhenItFails) {
  // Status 0 is a clean close; 4 is the code of StorageUnavailable, which the adapter must turn
  // back into that kind.
  for (std::int32_t status : {0, 4}) {
    SCOPED_TRACE(status);
    LocalHost host;
    host.close_status = status;
    auto table = host.table();
    {
      auto store = CallbackLocalStorage::take_over(table);
      auto closed = store->close();
      if (status == 0) {
        TDB_ASSERT_OK(closed);
      } else {
        TDB_ASSERT_ERROR(closed, ErrorKind::StorageUnavailable,
                         "host local adapter returned storage_unavailable");
      }
      // Succeeds without calling the host again, even when the first close failed: an attempt
      // counts as closed whatever its result.
      TDB_ASSERT_OK(store->close());
    }
    // Checked after the store is gone, so it also shows that the destructor added no second close
    // but still ran destroy once.
    EXPECT_EQ(host.closes, 1);
    EXPECT_EQ(host.destroys, 1);
  }
}

TEST(CallbackLocalStorage, ValidateChecksTheTableInOrder) {
  LocalHost host;
  const auto good = host.table();
  TDB_ASSERT_ERROR(CallbackLocalStorage::validate(nullptr), ErrorKind::ContractViolation,
                   "local adapter is null");
  // Each case starts from a fresh copy of the good table, so the faults of one case don't leak
  // into the next.
  auto table = good;
  // Two faults at once: the size is 56 instead of 64 and the version is wrong too. The size
  // message must win, since the layout of the rest depends on it.
  table.size = 56;
  table.version = 2;
  TDB_ASSERT_ERROR(CallbackLocalStorage::validate(&table), ErrorKind::ContractViolation,
                   "local adapter has the wrong structure size");
  table = good;
  table.version = 2;
  TDB_ASSERT_ERROR(CallbackLocalStorage::validate(&table), ErrorKind::ContractViolation,
                   "local adapter has an unsupported ABI version");
  table = good;
  // With size and version good, one absent callback is enough for a refusal, even one that is
  // needed only at the very end.
  table.destroy = nullptr;
  TDB_ASSERT_ERROR(CallbackLocalStorage::validate(&table), ErrorKind::ContractViolation,
                   "local adapter is missing a required callback");
}

TEST(CallbackLocalStorage, ChecksListedNamesAndTheAppliedFlag) {
  struct Row {
    const char* name;
    std::vector<std::string> names;
    const char* error;
  };
  const std::vector<Row> rows = {
      {"descending",
       {"branch/b", "branch/a"},
       "host local list must emit matching names in strict lexical order"},
      {"outside the prefix",
       {"other/a"},
       "host local list must emit matching names in strict lexical order"},
      {"empty name",
       {""},
       "host local list emitted an invalid local_name: local name must contain between 1 and "
       "1024 ASCII bytes"},
      {"dot-dot segment",
       {"a/../b"},
       "host local list emitted an invalid local_name: local name must be a relative portable "
       "path"},
      {"not UTF-8", {"branch/\xff"}, "host local list emitted a non-UTF-8 name"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LocalHost host;
    host.scripted = row.names;
    auto table = host.table();
    auto store = CallbackLocalStorage::take_over(table);
    // These two rows use the empty prefix, which any name matches. Under "branch/" their names
    // would also break the prefix rule, and the test could not tell which check had answered.
    const auto prefix = std::string_view(row.name) == "dot-dot segment" ||
                                std::string_view(row.name) == "empty name"
                            ? local_prefix("")
                            : local_prefix("branch/");
    TDB_ASSERT_ERROR(store->list(prefix), ErrorKind::ContractViolation, row.error);
  }

  // The values lie just outside the valid flags 0 and 1; -1 arrives as the largest 32-bit number.
  for (std::int32_t applied : {-1, 2}) {
    SCOPED_TRACE(applied);
    LocalHost host;
    host.applied_override = applied;
    auto table = host.table();
    auto store = CallbackLocalStorage::take_over(table);
    const std::vector<LocalOperation> group = {
        LocalOperation::put(local_name("branch/a"), bytes_of("v"))};
    // The host's store has already committed the group at this point, so this error reports a
    // broken answer and doesn't mean that nothing was written.
    TDB_ASSERT_ERROR(store->commit(group_id("g"), group), ErrorKind::ContractViolation,
                     "host local commit callback returned an invalid applied flag");
  }
}

TEST(CallbackLocalStorage, ASessionOverAHostStoreUsesItOnlyOnItsDatabaseOwner) {
  // Runs the session's end with a clean and with a failing close; the failure must not stop
  // destroy from running or cause a retry.
  for (std::int32_t close_status : {0, 4}) {
    SCOPED_TRACE(close_status);
    test::ScratchDirectory scratch;
    LocalHost host;
    host.close_status = close_status;
    auto table = host.table();
    ASSERT_TRUE(CallbackLocalStorage::validate(&table).has_value());
    constexpr auto kProfile = runtime::SqliteEngineProfile::WalExclusiveV1;
    {
      // The directory is left empty and the adapter is passed as the host store, so ownership
      // moves into the session and ends with it at the close of this block.
      auto spawned = runtime::spawn_captured(
          runtime::DirectoryStoreOpener{
              .directory = {},
              .options = runtime::test_local_branch::options(64, kProfile),
              .host_store = CallbackLocalStorage::take_over(table)},
          runtime::SqliteConfig{(scratch / "app.db").string(), {}}, kProfile,
          *runtime::platform::FileSystem::os());
      ASSERT_TRUE(spawned.has_value()) << spawned.error().debug_string();
      // Shows that the session really wrote through the host's table; otherwise the thread checks
      // below would prove little.
      EXPECT_GT(host.store.counters().applied_groups, 0u);  // the branch was created
      EXPECT_EQ(host.closes, 0);
    }
    // The session ended: closed once, destroyed once, all on its owner.
    EXPECT_EQ(host.closes, 1);
    EXPECT_EQ(host.destroys, 1);
    // Compares the whole set, so a single callback from the test's own thread or a worker of
    // another name would add an entry and fail. Close and destroy are included, as they pass
    // through the same recording.
    EXPECT_EQ(host.threads, (std::set<std::string>{"tessoradb_runtime-database-owner"}));
    EXPECT_TRUE(host.every_call_marked);
  }
}

}  // namespace local_storage_adapter_test
}  // namespace tessoradb::interface
