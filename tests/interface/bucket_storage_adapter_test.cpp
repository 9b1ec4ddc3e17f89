/*
 * Drives CallbackBucketStorage, which serves the runtime's bucket interface by calling a C table
 * of host callbacks. Two kinds of host fill that table: one backed by a memory store, for ordinary
 * behaviour, and one whose answers are set through plain fields, for answers a store would not
 * give. A test asks its host for a table, has from_adapter turn it into an adapter, then calls the
 * adapter and compares values, error kinds and messages. The scripted table carries its host's
 * address as context, so that host must stay in place and alive while the adapter is used.
 */
#include "interface/bucket_storage_adapter.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "forwarding_hosts.hpp"
#include "interface/error_codes.hpp"
#include "interface/lib/storage_callback.hpp"
#include "runtime/storage/memory_stores/memory_bucket_storage.hpp"
#include "support/storage_test_helpers.hpp"
#include "support/test_support.hpp"

namespace tessoradb::interface {
namespace bucket_storage_adapter_test {

using runtime::Bytes;
using runtime::ErrorKind;
using runtime::Result;
using test::bucket_key;
using test::bucket_prefix;
using test::bytes_of;

// A host keeping its bucket in a memory store, answering through the C table.
struct MemoryHost : test_hosts::BucketHost {
  // Each host gets a store of its own, so no test sees objects or cells left by another.
  MemoryHost() : BucketHost(std::make_shared<runtime::MemoryBucketStorage>()) {}
};

// Returns null after recording the failure, since a gtest ASSERT cannot leave a function that
// returns a value. Several callers pass a temporary table that dies with the calling statement and
// go on using the adapter, so they depend on the adapter not pointing back at the table.
std::unique_ptr<CallbackBucketStorage> adapter_over(const TessoraDbRuntimeBucketAdapterV1& table) {
  auto adapter = CallbackBucketStorage::from_adapter(&table);
  EXPECT_TRUE(adapter.has_value());
  return adapter ? std::move(*adapter) : nullptr;
}

TEST(CallbackBucketStorage, ServesTheBucketContractThroughTheHostTable) {
  MemoryHost host;
  auto table = host.table();
  auto bucket = adapter_over(table);
  ASSERT_NE(bucket, nullptr);

  // Objects are write-once. Putting equal bytes again succeeds, so a retry does no harm, while
  // different bytes under the same key are a conflict and leave "first" in place, as the get below
  // confirms.
  const auto key = bucket_key("chunks/one");
  TDB_ASSERT_OK(bucket->put(key, bytes_of("first")));
  TDB_ASSERT_OK(bucket->put(key, bytes_of("first")));
  TDB_ASSERT_ERROR(bucket->put(key, bytes_of("other")), ErrorKind::Conflict,
                   "immutable bucket object disagrees: chunks/one");
  EXPECT_EQ(bucket->get(key), Result<Bytes>(bytes_of("first")));
  EXPECT_EQ(bucket->exists(key), Result<bool>(true));
  EXPECT_EQ(bucket->exists(bucket_key("chunks/none")), Result<bool>(false));
  // An absent object is an error of kind Missing, not an empty value. The distinction matters
  // because an object of zero bytes can be stored too, and further down it reads back as a
  // success.
  auto missing = bucket->get(bucket_key("chunks/none"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::Missing);

  // The keys are picked to stress listing: "chunks/a" is both an object and the start of
  // "chunks/a/b", and "pieces/p" lies outside the prefix. "chunks/one" was put first yet is listed
  // last, so the order is lexical and not that of insertion.
  TDB_ASSERT_OK(bucket->put(bucket_key("chunks/a"), bytes_of("")));
  TDB_ASSERT_OK(bucket->put(bucket_key("chunks/a/b"), bytes_of("x")));
  TDB_ASSERT_OK(bucket->put(bucket_key("pieces/p"), bytes_of("y")));
  auto listed = bucket->list(bucket_prefix("chunks/"));
  TDB_ASSERT_OK(listed);
  EXPECT_EQ(*listed,
            (std::vector<runtime::BucketKey>{bucket_key("chunks/a"), bucket_key("chunks/a/b"),
                                             bucket_key("chunks/one")}));
  EXPECT_EQ(bucket->get(bucket_key("chunks/a")), Result<Bytes>(Bytes()));  // empty object
  // Removing an object that is already gone succeeds as well, so a removal can be repeated.
  TDB_ASSERT_OK(bucket->remove(bucket_key("chunks/a")));
  TDB_ASSERT_OK(bucket->remove(bucket_key("chunks/a")));

  // Cells: absent reads as missing; swaps only from the expected content.
  auto absent = bucket->head_get();
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().kind(), ErrorKind::Missing);
  // An expected value of nullopt means the cell must still be absent. The first swap therefore
  // stores h1, and the second finds the cell filled and answers false: losing a swap is a normal
  // result, not an error.
  EXPECT_EQ(bucket->head_swap(std::nullopt, bytes_of("h1")), Result<bool>(true));
  EXPECT_EQ(bucket->head_swap(std::nullopt, bytes_of("h2")), Result<bool>(false));
  const auto h1 = bytes_of("h1");
  // This swap wins only if the lost attempt above left h1 untouched; the head then reads h2.
  EXPECT_EQ(bucket->head_swap(std::span<const std::uint8_t>(h1), bytes_of("h2")),
            Result<bool>(true));
  EXPECT_EQ(bucket->head_get(), Result<Bytes>(bytes_of("h2")));
  // The floor still counts as absent although the head now holds h2, so the two cells are
  // independent.
  EXPECT_EQ(bucket->floor_swap(std::nullopt, bytes_of("f1")), Result<bool>(true));
  EXPECT_EQ(bucket->floor_get(), Result<Bytes>(bytes_of("f1")));
  // Without the optional callback the pair is unsupported.
  auto pair = bucket->cell_pair_get();
  TDB_ASSERT_OK(pair);
  EXPECT_TRUE(std::holds_alternative<runtime::CellPairUnsupported>(*pair));

  // Close does not reach the host; counters pass through.
  TDB_ASSERT_OK(bucket->close());
  EXPECT_EQ(bucket->counters(), host.inner().counters());
  EXPECT_TRUE(host.every_call_marked());
  // The mark that a storage callback is running must not outlast the calls that raised it.
  EXPECT_FALSE(storage_callback_active());
}

// Four threads share one adapter. Each writes a key of its own, so no put can conflict and a
// failure points at the calls themselves.
TEST(CallbackBucketStorage, WorkersCallingTheHostAreMarkedToo) {
  MemoryHost host;
  auto table = host.table();
  auto bucket = adapter_over(table);
  ASSERT_NE(bucket, nullptr);
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value because the loop variable changes, and then ends, while the
    // threads are still running.
    workers.emplace_back([&, i] {
      const auto key = bucket_key("chunks/w" + std::to_string(i));
      EXPECT_TRUE(bucket->put(key, bytes_of("v")).has_value());
      EXPECT_TRUE(bucket->get(key).has_value());
    });
  }
  // Joining comes before the check so that it covers the calls of all four workers.
  for (auto& worker : workers) worker.join();
  EXPECT_TRUE(host.every_call_marked());
}

TEST(CallbackBucketStorage, FromAdapterChecksTheTable) {
  MemoryHost host;
  const auto good = host.table();
  struct Row {
    const char* name;
    std::function<void(TessoraDbRuntimeBucketAdapterV1&)> damage;
    const char* message;  // nullptr: accepted
  };
  // The accepted rows show what a host may leave out: the cell-pair callback and the context. The
  // others change one thing apiece, and three different missing callbacks share one message that
  // does not say which is absent.
  const std::vector<Row> rows = {
      {"as initialised and filled", [](auto&) {}, nullptr},
      {"no cell pair", [](auto& t) { t.cell_pair_get = nullptr; }, nullptr},
      {"no context", [](auto& t) { t.context = nullptr; }, nullptr},
      {"size", [](auto& t) { t.size = 96; }, "bucket adapter has the wrong structure size"},
      {"version", [](auto& t) { t.version = 2; }, "bucket adapter has an unsupported ABI version"},
      {"no counters", [](auto& t) { t.counters = nullptr; },
       "bucket adapter is missing a required callback"},
      {"no delete", [](auto& t) { t.delete_object = nullptr; },
       "bucket adapter is missing a required callback"},
      {"no floor swap", [](auto& t) { t.floor_swap = nullptr; },
       "bucket adapter is missing a required callback"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh copy per row keeps the changes from piling up, so the expected message answers to
    // that row's change alone.
    auto table = good;
    row.damage(table);
    auto adapter = CallbackBucketStorage::from_adapter(&table);
    if (row.message == nullptr) {
      EXPECT_TRUE(adapter.has_value());
    } else {
      TDB_ASSERT_ERROR(adapter, ErrorKind::ContractViolation, row.message);
    }
  }
  TDB_ASSERT_ERROR(CallbackBucketStorage::from_adapter(nullptr), ErrorKind::ContractViolation,
                   "bucket adapter is null");
}

// A host whose answers each test scripts.
struct ScriptedHost {
  // These are views, not copies, so the bytes behind them must outlive the calls made on the host.
  std::vector<TessoraDbRuntimeBytesV1> emits;
  // Returned after any emissions are made, so a test can pair a bad emission with a failing code.
  std::int32_t status = 0;
  // At -1 the callback leaves the output as the adapter prepared it, which plays a host that
  // forgets to answer.
  std::int32_t flag = -1;  // written unless -1
  // What the adapter's emit function returned, in order of emission; the cell-pair callback does
  // not record here.
  std::vector<std::int32_t> emit_answers;

  // Goes on emitting after a refusal, as a careless host might, so the adapter itself has to
  // remember that an earlier emission was bad.
  static std::int32_t emit_all(void* c, TessoraDbRuntimeEmitV1 emit, void* sink) {
    auto& h = *static_cast<ScriptedHost*>(c);
    for (const auto& view : h.emits) h.emit_answers.push_back(emit(sink, &view));
    return h.status;
  }

  // The init call comes first and the slots are filled over it. The lambdas capture nothing, as
  // conversion to C function pointers requires, so they reach this object through the context.
  TessoraDbRuntimeBucketAdapterV1 table() {
    TessoraDbRuntimeBucketAdapterV1 t;
    tessoradb_runtime_bucket_adapter_init_v1(&t);
    t.context = this;
    t.get = [](void* c, const TessoraDbRuntimeBytesV1*, TessoraDbRuntimeEmitV1 emit, void* sink,
               TessoraDbRuntimeHostErrorV1*) { return emit_all(c, emit, sink); };
    t.put = [](void* c, const TessoraDbRuntimeBytesV1*, const TessoraDbRuntimeBytesV1*,
               TessoraDbRuntimeHostErrorV1*) { return static_cast<ScriptedHost*>(c)->status; };
    t.exists = [](void* c, const TessoraDbRuntimeBytesV1*, std::int32_t* present,
                  TessoraDbRuntimeHostErrorV1*) {
      auto& h = *static_cast<ScriptedHost*>(c);
      if (h.flag != -1) *present = h.flag;
      return h.status;
    };
    t.list = [](void* c, const TessoraDbRuntimeBytesV1*, TessoraDbRuntimeEmitV1 emit, void* sink,
                TessoraDbRuntimeHostErrorV1*) { return emit_all(c, emit, sink); };
    t.delete_object = [](void* c, const TessoraDbRuntimeBytesV1*, TessoraDbRuntimeHostErrorV1*) {
      return static_cast<ScriptedHost*>(c)->status;
    };
    t.head_get = [](void* c, TessoraDbRuntimeEmitV1 emit, void* sink,
                    TessoraDbRuntimeHostErrorV1*) { return emit_all(c, emit, sink); };
    t.head_swap = [](void* c, std::uint32_t, const TessoraDbRuntimeBytesV1*,
                     const TessoraDbRuntimeBytesV1*, std::int32_t* swapped,
                     TessoraDbRuntimeHostErrorV1*) {
      auto& h = *static_cast<ScriptedHost*>(c);
      if (h.flag != -1) *swapped = h.flag;
      return h.status;
    };
    // The floor reuses the head's functions, so one script drives both cells and a difference in
    // message can come only from the adapter.
    t.floor_get = t.head_get;
    t.floor_swap = t.head_swap;
    t.cell_pair_get = [](void* c, TessoraDbRuntimeEmitV1 emit_head, void* head_sink,
                         TessoraDbRuntimeEmitV1 emit_floor, void* floor_sink,
                         TessoraDbRuntimeHostErrorV1*) {
      auto& h = *static_cast<ScriptedHost*>(c);
      // The head receives all the values but the floor just the first. Two scripted values thus
      // give the head two and the floor one; an empty script gives neither cell anything.
      for (const auto& view : h.emits) emit_head(head_sink, &view);
      if (!h.emits.empty()) emit_floor(floor_sink, &h.emits.front());
      return h.status;
    };
    // Does nothing, but has to be there: from_adapter refuses a table without a counters callback.
    t.counters = [](void*, TessoraDbRuntimeBucketCounterSnapshotV1*) {};
    return t;
  }
};

// Borrows the text without its terminating zero; strlen means an embedded zero byte would cut it
// short.
TessoraDbRuntimeBytesV1 text_view(const char* text) {
  return {reinterpret_cast<const std::uint8_t*>(text), std::strlen(text)};
}

TEST(CallbackBucketStorage, ChecksWhatTheHostEmits) {
  const auto one = text_view("one");
  struct Row {
    const char* name;
    std::vector<TessoraDbRuntimeBytesV1> emits;
    std::int32_t status;
    const char* get_error;  // nullptr: get answers the first emitted value
  };
  // Null data is fine for length 0, which counts as one empty value, but not for length 3. In the
  // last row both the emission and status 2 are wrong, and the emission's error is the one
  // reported.
  const std::vector<Row> rows = {
      {"none", {}, 0, "host bucket get callback must emit exactly one value"},
      {"two", {one, one}, 0, "host bucket get callback must emit exactly one value"},
      {"one", {one}, 0, nullptr},
      {"empty value", {{nullptr, 0}}, 0, nullptr},
      {"null data then a good value",
       {{nullptr, 3}, one},
       0,
       "host bucket emission data is null for a nonempty slice"},
      {"emission failure outranks the status",
       {{nullptr, 3}},
       2,
       "host bucket emission data is null for a nonempty slice"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedHost host;
    host.emits = row.emits;
    host.status = row.status;
    auto bucket = adapter_over(host.table());
    auto got = bucket->get(bucket_key("k"));
    if (row.get_error == nullptr) {
      TDB_ASSERT_OK(got);
      EXPECT_EQ(got->size(), row.emits.front().length);
    } else {
      TDB_ASSERT_ERROR(got, ErrorKind::ContractViolation, row.get_error);
    }
    if (std::string_view(row.name) == "null data then a good value") {
      // The second view is sound, yet it is answered 18 like the first: once an emission has
      // failed, later ones are refused too.
      EXPECT_EQ(host.emit_answers, (std::vector<std::int32_t>{18, 18}));
    }
  }
  ScriptedHost silent;
  auto bucket = adapter_over(silent.table());
  TDB_ASSERT_ERROR(bucket->head_get(), ErrorKind::ContractViolation,
                   "host bucket head-get callback must emit exactly one value");
  TDB_ASSERT_ERROR(bucket->floor_get(), ErrorKind::ContractViolation,
                   "host bucket floor-get callback must emit exactly one value");

  ScriptedHost twice;
  // Both values go to the head and one to the floor, so it is the head that breaks the limit.
  twice.emits = {one, one};
  TDB_ASSERT_ERROR(adapter_over(twice.table())->cell_pair_get(), ErrorKind::ContractViolation,
                   "host bucket cell-pair callback may emit each cell at most once");
  ScriptedHost pair;
  // The single value is sent to both cells, which is why the expected pair holds "one" twice.
  pair.emits = {one};
  auto read = adapter_over(pair.table())->cell_pair_get();
  TDB_ASSERT_OK(read);
  EXPECT_EQ(std::get<runtime::CellPair>(*read),
            (runtime::CellPair{bytes_of("one"), bytes_of("one")}));
}

TEST(CallbackBucketStorage, ListsMustBeValidKeysInStrictOrderWithinThePrefix) {
  const std::string long_key = "chunks/" + std::string(154, 'a');  // 161 bytes
  // The byte 0xff cannot occur anywhere in UTF-8.
  const char non_utf8[] = "chunks/\xff";
  struct Row {
    const char* name;
    std::vector<const char*> keys;
    const char* error;  // nullptr: accepted
  };
  const std::vector<Row> rows = {
      {"empty", {}, nullptr},
      {"prefix key first", {"chunks/a", "chunks/a/b"}, nullptr},
      {"descending",
       {"chunks/b", "chunks/a"},
       "host bucket list must emit matching keys in strict lexical order"},
      {"duplicate",
       {"chunks/a", "chunks/a"},
       "host bucket list must emit matching keys in strict lexical order"},
      {"outside the prefix",
       {"pieces/a"},
       "host bucket list must emit matching keys in strict lexical order"},
      {"too long",
       {long_key.c_str()},
       "host bucket list emitted an invalid bucket_key: bucket key is not a portable relative "
       "name"},
      {"leading hyphen",
       {"-chunks"},
       "host bucket list emitted an invalid bucket_key: bucket key is not a portable relative "
       "name"},
      {"not UTF-8", {non_utf8}, "host bucket list emitted a non-UTF-8 key"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedHost host;
    for (const char* key : row.keys) host.emits.push_back(text_view(key));
    auto bucket = adapter_over(host.table());
    // "-chunks" does not start with "chunks/", so under that prefix it would be wrong on two
    // counts. The empty prefix matches it and leaves the name as its one fault.
    const auto prefix = std::string_view(row.name) == "leading hyphen" ? bucket_prefix("")
                                                                       : bucket_prefix("chunks/");
    auto listed = bucket->list(prefix);
    if (row.error == nullptr) {
      TDB_ASSERT_OK(listed);
      EXPECT_EQ(listed->size(), row.keys.size());
    } else {
      TDB_ASSERT_ERROR(listed, ErrorKind::ContractViolation, row.error);
    }
  }
}

TEST(CallbackBucketStorage, FlagsMustBeZeroOrOne) {
  // With -1 the callback reports success without writing the flag, so an untouched output must not
  // pass for false; with 2 it writes a value outside the allowed pair.
  for (std::int32_t flag : {-1, 2}) {
    SCOPED_TRACE(flag);
    ScriptedHost host;
    host.flag = flag;
    auto bucket = adapter_over(host.table());
    TDB_ASSERT_ERROR(bucket->exists(bucket_key("k")), ErrorKind::ContractViolation,
                     "host bucket exists callback returned an invalid exists flag");
    TDB_ASSERT_ERROR(bucket->head_swap(std::nullopt, bytes_of("x")), ErrorKind::ContractViolation,
                     "host bucket cell-swap callback returned an invalid swapped flag");
    TDB_ASSERT_ERROR(bucket->floor_swap(std::nullopt, bytes_of("x")), ErrorKind::ContractViolation,
                     "host bucket cell-swap callback returned an invalid swapped flag");
  }
}

}  // namespace bucket_storage_adapter_test
}  // namespace tessoradb::interface
