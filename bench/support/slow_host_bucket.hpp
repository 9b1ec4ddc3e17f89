// A host's bucket table over a runtime bucket store whose every call
// sleeps a fixed time first, as a bucket across a network answers: the
// benchmarks' stand-in for a remote object store.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "interface/error_codes.hpp"
#include "runtime/storage/bucket_storage.hpp"
#include "tessoradb/tessoradb_runtime.h"

namespace tessoradb::bench {

class SlowHostBucket {
 public:
  SlowHostBucket(std::shared_ptr<runtime::BucketStorage> inner, std::chrono::milliseconds delay)
      : inner_(std::move(inner)), delay_(delay) {}

  // The table, valid while this host lives.
  TessoraDbRuntimeBucketAdapterV1 table() {
    TessoraDbRuntimeBucketAdapterV1 t;
    tessoradb_runtime_bucket_adapter_init_v1(&t);
    t.context = this;
    t.get = [](void* c, const TessoraDbRuntimeBytesV1* key, TessoraDbRuntimeEmitV1 emit, void* sink,
               TessoraDbRuntimeHostErrorV1* error) {
      auto parsed = runtime::BucketKey::parse(text_of(key));
      if (!parsed) return refuse(error);
      auto value = of(c).get(*parsed);
      if (value) emit_bytes(emit, sink, *value);
      return answer(value, error);
    };
    t.put = [](void* c, const TessoraDbRuntimeBytesV1* key, const TessoraDbRuntimeBytesV1* value,
               TessoraDbRuntimeHostErrorV1* error) {
      auto parsed = runtime::BucketKey::parse(text_of(key));
      if (!parsed) return refuse(error);
      return answer(of(c).put(*parsed, span_of(value)), error);
    };
    t.exists = [](void* c, const TessoraDbRuntimeBytesV1* key, std::int32_t* present,
                  TessoraDbRuntimeHostErrorV1* error) {
      auto parsed = runtime::BucketKey::parse(text_of(key));
      if (!parsed) return refuse(error);
      auto found = of(c).exists(*parsed);
      if (found) *present = *found ? 1 : 0;
      return answer(found, error);
    };
    t.list = [](void* c, const TessoraDbRuntimeBytesV1* prefix, TessoraDbRuntimeEmitV1 emit,
                void* sink, TessoraDbRuntimeHostErrorV1* error) {
      auto parsed = runtime::BucketPrefix::parse(text_of(prefix));
      if (!parsed) return refuse(error);
      auto keys = of(c).list(*parsed);
      if (keys) {
        for (const auto& key : *keys) {
          const std::string_view text = key.text();
          emit_bytes(emit, sink,
                     {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
        }
      }
      return answer(keys, error);
    };
    t.delete_object = [](void* c, const TessoraDbRuntimeBytesV1* key,
                         TessoraDbRuntimeHostErrorV1* error) {
      auto parsed = runtime::BucketKey::parse(text_of(key));
      if (!parsed) return refuse(error);
      return answer(of(c).remove(*parsed), error);
    };
    t.head_get = [](void* c, TessoraDbRuntimeEmitV1 emit, void* sink,
                    TessoraDbRuntimeHostErrorV1* error) {
      auto value = of(c).head_get();
      if (value) emit_bytes(emit, sink, *value);
      return answer(value, error);
    };
    t.head_swap = [](void* c, std::uint32_t has_expected, const TessoraDbRuntimeBytesV1* expected,
                     const TessoraDbRuntimeBytesV1* replacement, std::int32_t* swapped,
                     TessoraDbRuntimeHostErrorV1* error) {
      auto done = of(c).head_swap(expectation(has_expected, expected), span_of(replacement));
      if (done) *swapped = *done ? 1 : 0;
      return answer(done, error);
    };
    t.floor_get = [](void* c, TessoraDbRuntimeEmitV1 emit, void* sink,
                     TessoraDbRuntimeHostErrorV1* error) {
      auto value = of(c).floor_get();
      if (value) emit_bytes(emit, sink, *value);
      return answer(value, error);
    };
    t.floor_swap = [](void* c, std::uint32_t has_expected, const TessoraDbRuntimeBytesV1* expected,
                      const TessoraDbRuntimeBytesV1* replacement, std::int32_t* swapped,
                      TessoraDbRuntimeHostErrorV1* error) {
      auto done = of(c).floor_swap(expectation(has_expected, expected), span_of(replacement));
      if (done) *swapped = *done ? 1 : 0;
      return answer(done, error);
    };
    t.counters = [](void* c, TessoraDbRuntimeBucketCounterSnapshotV1* snapshot) {
      const auto values = static_cast<SlowHostBucket*>(c)->inner_->counters().values();
      std::memcpy(&snapshot->gets, values.data(), sizeof(values));
    };
    return t;
  }

 private:
  // The store, once this call's delay has passed.
  static runtime::BucketStorage& of(void* context) {
    auto& host = *static_cast<SlowHostBucket*>(context);
    std::this_thread::sleep_for(host.delay_);
    return *host.inner_;
  }

  static std::string_view text_of(const TessoraDbRuntimeBytesV1* view) {
    return {reinterpret_cast<const char*>(view->data), static_cast<std::size_t>(view->length)};
  }
  static std::span<const std::uint8_t> span_of(const TessoraDbRuntimeBytesV1* view) {
    return {view->data, static_cast<std::size_t>(view->length)};
  }
  static void emit_bytes(TessoraDbRuntimeEmitV1 emit, void* sink,
                         std::span<const std::uint8_t> bytes) {
    TessoraDbRuntimeBytesV1 view{bytes.data(), bytes.size()};
    emit(sink, &view);
  }
  static runtime::CellExpectation expectation(std::uint32_t has_expected,
                                              const TessoraDbRuntimeBytesV1* expected) {
    if (has_expected == 0) return std::nullopt;
    return span_of(expected);
  }
  static std::int32_t report(std::int32_t code, std::string_view text,
                             TessoraDbRuntimeHostErrorV1* error) {
    thread_local std::string message;
    message = text;
    error->message_data = message.data();
    error->message_length = message.size();
    return code;
  }
  static std::int32_t refuse(TessoraDbRuntimeHostErrorV1* error) {
    return report(interface::runtime_interface_code(runtime::ErrorKind::ContractViolation),
                  "invalid bucket key", error);
  }
  template <class T>
  static std::int32_t answer(const runtime::Result<T>& result, TessoraDbRuntimeHostErrorV1* error) {
    if (result) return 0;
    return report(interface::runtime_interface_code(result.error().kind()),
                  result.error().message(), error);
  }

  std::shared_ptr<runtime::BucketStorage> inner_;
  std::chrono::milliseconds delay_;
};

}  // namespace tessoradb::bench
