/*
 * Exercises the scope that keeps storage values alive across nested calls, and the conversions
 * between a host's raw pointers, lengths and codes and owned values or errors. The scope tests
 * share one scope among several guards: depths() counts the guards still held, and weak pointers
 * reveal when a retained value dies. Callback errors take a separate path, a slot that is filled
 * and emptied without naming a scope. The conversion tests run tables of good and bad input and
 * compare exact messages, since the wording tells which check refused.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/integrator/bucket_storage_call_scope.hpp"
#include "app/integrator/host_storage_values.hpp"

namespace tessoradb::app::integrator::host_storage_bridge_test {
namespace {

TEST(BucketStorageCallScopeTest, RetainedValuesLiveUntilTheNextOutermostCall) {
  auto scope = BucketStorageCallScope::create();
  auto value = std::make_shared<int>(7);
  std::weak_ptr<int> watched = value;
  // The move is needed: if this local kept its reference, watched could not expire when the first
  // call drops the retained values.
  scope->retain(std::move(value));
  {
    auto outer = BucketStorageCallScope::begin_call(scope);
    ASSERT_TRUE(outer.has_value());
    EXPECT_TRUE(watched.expired()) << "the first call of an idle scope starts afresh";
    auto kept = std::make_shared<int>(8);
    watched = kept;
    scope->retain(std::move(kept));
    // The scope is no longer idle, so this second entry must raise the depth without dropping the
    // 8 retained above.
    auto inner = BucketStorageCallScope::begin_call(scope);
    ASSERT_TRUE(inner.has_value());
    auto callback = BucketStorageCallScope::begin_callback(scope);
    ASSERT_TRUE(callback.has_value());
    const auto depths = scope->depths();
    // Calls and callbacks are counted apart: outer and inner make 2, the callback makes 1. Only
    // the 8 is still retained, because outer dropped the 7.
    EXPECT_EQ(depths.calls, 2u);
    EXPECT_EQ(depths.callbacks, 1u);
    EXPECT_EQ(depths.retained, 1u);
    EXPECT_FALSE(watched.expired()) << "a nested call keeps what callbacks handed back";
  }
  // The closing brace destroyed callback, inner and outer in that order, so both depths are back
  // to 0 while the retained 8 stays.
  const auto left = scope->depths();
  EXPECT_EQ(left.calls, 0u);
  EXPECT_EQ(left.callbacks, 0u);
  EXPECT_FALSE(watched.expired()) << "leaving keeps the values for the caller to read";
  // With the call depth at 0 this is an outermost call again, and it is what finally drops the 8.
  auto next = BucketStorageCallScope::begin_call(scope);
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(watched.expired());
}

TEST(BucketStorageCallScopeTest, GuardsLeaveOnceAndOutliveTheirCreator) {
  std::weak_ptr<BucketStorageCallScope> watched;
  {
    std::optional<BucketStorageCallGuard> guard;
    {
      auto scope = BucketStorageCallScope::create();
      watched = scope;
      auto entered = BucketStorageCallScope::begin_call(scope);
      ASSERT_TRUE(entered.has_value());
      // One entry now passes through several guard objects. Each moved-from guard is destroyed as
      // well, including the one still inside the optional when emplace replaces it; if any of them
      // left the scope too, the depth would fall below 1.
      guard.emplace(std::move(*entered));
      auto moved = std::move(*guard);
      guard.emplace(std::move(moved));
      EXPECT_EQ(scope->depths().calls, 1u);
    }
    // The local shared pointer is gone here, so only the guard's own reference can be keeping the
    // scope alive.
    ASSERT_FALSE(watched.expired()) << "a guard holds its scope";
  }
  EXPECT_TRUE(watched.expired());
}

TEST(BucketStorageCallScopeTest, ACallClearsTheErrorAStaleCallbackLeftOnItsThread) {
  auto scope = BucketStorageCallScope::create();
  leave_bucket_callback_error(std::make_shared<const Error>(Error{"stale", 4, 0, 0}));
  auto guard = BucketStorageCallScope::begin_call(scope);
  ASSERT_TRUE(guard.has_value());
  // Taking returns null because begin_call emptied the slot; otherwise the call could report a
  // failure that belongs to earlier work.
  EXPECT_EQ(take_bucket_callback_error(), nullptr);
  leave_bucket_callback_error(std::make_shared<const Error>(Error{"fresh", 4, 0, 0}));
  // Entering a callback, unlike entering a call, must leave the slot alone: the error left during
  // this call is still there to take, once.
  auto callback = BucketStorageCallScope::begin_callback(scope);
  ASSERT_TRUE(callback.has_value());
  auto left = take_bucket_callback_error();
  ASSERT_NE(left, nullptr);
  EXPECT_EQ(left->message, "fresh");
  EXPECT_EQ(take_bucket_callback_error(), nullptr);
}

TEST(HostStorageValuesTest, HostViewsBecomeOwnedValuesOrNamedRefusals) {
  const char text[] = "abc";
  // 0xC3 opens a two-byte UTF-8 sequence, and the array ends before its second byte.
  const unsigned char bad[] = {0x61, 0xC3};
  struct Case {
    const char* name;
    const void* data;
    std::uint64_t length;
    std::string expected;  // or the message
    bool ok;
  };
  const Case cases[] = {
      {"empty with null", nullptr, 0, "", true},
      {"empty with a pointer", text, 0, "", true},
      {"text", text, 3, "abc", true},
      {"null with length 3", nullptr, 3, "local operation name has a null data pointer", false},
      {"invalid UTF-8", bad, 2, "local operation name is not UTF-8", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last argument labels the value and becomes the start of the refusal message.
    auto result = host_text(c.data, c.length, "local operation name");
    ASSERT_EQ(result.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*result, c.expected);
    } else {
      EXPECT_EQ(result.error().message, c.expected);
      EXPECT_EQ(result.error().code, 18);
    }
  }
  auto bytes = host_bytes(bad, 2, "value");
  ASSERT_TRUE(bytes.has_value()) << "bytes need not be text";
  EXPECT_EQ(*bytes, (std::vector<std::uint8_t>{0x61, 0xC3}));
}

// Builds a record that borrows its pointers, so the arguments must outlive it. Zero initialisation
// leaves the reserved field at 0. The value length is taken as given, which lets a case claim 4
// bytes behind a null pointer, while a null name gets length 0.
TessoraDbRuntimeLocalOperationV1 operation(std::uint32_t kind, const char* name, const char* value,
                                           std::uint64_t value_length) {
  TessoraDbRuntimeLocalOperationV1 record{};
  record.kind = kind;
  record.name_data = name;
  record.name_length = name == nullptr ? 0 : std::strlen(name);
  record.value_data = reinterpret_cast<const std::uint8_t*>(value);
  record.value_length = value_length;
  return record;
}

TEST(HostStorageValuesTest, LocalOperationsDecodeInOrderAndStopAtTheFirstBadRecord) {
  const TessoraDbRuntimeLocalOperationV1 good[] = {operation(1, "branch/a", "xy", 2),
                                                   operation(2, "branch/b", "z", 1),
                                                   operation(3, "branch/c", nullptr, 0)};
  auto decoded = local_operations(good, 3);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  ASSERT_EQ(decoded->size(), 3u);
  EXPECT_EQ((*decoded)[0].kind, LocalOperation::Kind::Put);
  EXPECT_EQ((*decoded)[0].name, "branch/a");
  EXPECT_EQ((*decoded)[0].data, (std::vector<std::uint8_t>{'x', 'y'}));
  EXPECT_EQ((*decoded)[1].kind, LocalOperation::Kind::Append);
  EXPECT_EQ((*decoded)[2].kind, LocalOperation::Kind::Delete);
  EXPECT_TRUE((*decoded)[2].data.empty());

  auto reserved = operation(1, "n", "v", 1);
  // Everything else in this record is valid, so only the reserved field can cause the refusal.
  reserved.reserved = 1;
  struct Case {
    const char* name;
    TessoraDbRuntimeLocalOperationV1 second;
    // Null marks the one case whose name length must be patched in the loop, and whose expected
    // message is supplied there.
    const char* message;
  };
  const Case cases[] = {
      {"reserved", reserved, "local operation reserved field is nonzero"},
      {"null name", operation(1, nullptr, "v", 1), nullptr},
      {"null data", operation(1, "n", nullptr, 4), "local operation data has a null data pointer"},
      {"delete with data", operation(3, "n", "v", 1),
       "local delete operation contains unexpected data"},
      {"kind 0", operation(0, "n", "v", 1), "local operation kind is unknown"},
      {"kind 4", operation(4, "n", "v", 1), "local operation kind is unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto second = c.second;
    // Without this the name would be null with length 0, which host_text accepts as empty text.
    if (c.message == nullptr) second.name_length = 2;  // a length without its bytes
    // The bad record sits between two good ones: the valid first record must not turn the result
    // into a partial success.
    const TessoraDbRuntimeLocalOperationV1 records[] = {good[0], second, good[1]};
    auto result = local_operations(records, 3);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message,
              c.message == nullptr ? "local operation name has a null data pointer" : c.message);
    EXPECT_EQ(result.error().code, 18);
  }
  // A null array is accepted only with a count of 0; a count of 1 is refused before any record is
  // read.
  EXPECT_TRUE(local_operations(nullptr, 0)->empty());
  EXPECT_EQ(local_operations(nullptr, 1).error().message, "local operations pointer is null");
}

TEST(HostStorageValuesTest, OnlyCodesAHostMayReportPassUnchanged) {
  struct Case {
    std::int32_t code;
    bool kept;
  };
  // The cases sit on both sides of each edge: 21 and 23 pass while 22 between them does not, and
  // 24 is the last code kept here.
  const Case cases[] = {{-1, false}, {0, false}, {1, true},  {20, true},  {21, true},
                        {22, false}, {23, true}, {24, true}, {25, false}, {26, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto sanitized = sanitized_error(Error{"original", c.code, 5, 261});
    if (c.kept) {
      EXPECT_EQ(sanitized.message, "original");
      EXPECT_EQ(sanitized.code, c.code);
      EXPECT_EQ(sanitized.sqlite_extended_code, 261);
    } else {
      EXPECT_EQ(sanitized.message, "storage adapter returned an unknown error code");
      EXPECT_EQ(sanitized.code, 18);
      // A replaced error also loses its SQLite detail: the 5 passed in comes back as 0.
      EXPECT_EQ(sanitized.sqlite_primary_code, 0);
    }
  }
  auto panic = callback_panic("bucket adapter");
  EXPECT_EQ(panic.code, 1);
  EXPECT_EQ(panic.message, "bucket adapter callback failed unexpectedly");
}

TEST(HostStorageValuesTest, EmitValuePassesAViewAndTheSinksStatus) {
  struct Sink {
    std::vector<std::uint8_t> got;
    bool null_for_empty = false;
  } sink;
  // The lambda captures nothing, so the sink has to arrive through the target pointer. The empty
  // view returns early and leaves the bytes from the first call in place.
  auto emit = [](void* target, const TessoraDbRuntimeBytesV1* view) -> std::int32_t {
    auto& s = *static_cast<Sink*>(target);
    if (view->length == 0) {
      s.null_for_empty = view->data == nullptr;
      return 18;
    }
    s.got.assign(view->data, view->data + view->length);
    return 0;
  };
  const std::uint8_t bytes[] = {1, 2, 3};
  EXPECT_EQ(emit_value(emit, &sink, bytes).value(), 0);
  EXPECT_EQ(sink.got, (std::vector<std::uint8_t>{1, 2, 3}));
  // A nonzero status from the sink is still a value, not an error; only the null callback below
  // produces an error.
  EXPECT_EQ(emit_value(emit, &sink, {}).value(), 18);
  EXPECT_TRUE(sink.null_for_empty);
  EXPECT_EQ(emit_value(nullptr, &sink, bytes).error().message, "native emit callback is null");
}

}  // namespace
}  // namespace tessoradb::app::integrator::host_storage_bridge_test
