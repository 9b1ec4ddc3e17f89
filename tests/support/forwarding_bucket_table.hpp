// The C bucket table of a host that keeps its objects in a runtime bucket
// store and answers through the table, as a foreign host would: each
// callback forwards to the store and answers its result as a status code
// and a host error record (the error's kind as its code, its message as the
// message). Tests and benchmarks build their hosts on it and differ only in
// what they do on the way in (record a mark, sleep, count).
//
// A host type offers `static runtime::BucketStorage& forwarded(void*
// context)`, called once at the start of every callback with the table's
// context. Callbacks may run on several threads at once (transfer workers
// do); nothing is kept per call but a thread-local message.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "interface/error_codes.hpp"
#include "runtime/storage/bucket_storage.hpp"
#include "tessoradb/tessoradb_runtime.h"

namespace tessoradb::test {

inline std::string_view text_of(const TessoraDbRuntimeBytesV1* view) {
  return {reinterpret_cast<const char*>(view->data), static_cast<std::size_t>(view->length)};
}

inline std::span<const std::uint8_t> span_of(const TessoraDbRuntimeBytesV1* view) {
  return {view->data, static_cast<std::size_t>(view->length)};
}

inline void emit_bytes(TessoraDbRuntimeEmitV1 emit, void* sink, std::span<const std::uint8_t> bytes) {
  TessoraDbRuntimeBytesV1 view{bytes.data(), bytes.size()};
  emit(sink, &view);
}

inline void emit_text(TessoraDbRuntimeEmitV1 emit, void* sink, std::string_view text) {
  emit_bytes(emit, sink, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// Fills the host error record; the message stays readable until this
// thread's next answer.
inline std::int32_t host_error(std::int32_t code, std::string_view text,
                               TessoraDbRuntimeHostErrorV1* error) {
  thread_local std::string message;
  message = text;
  error->message_data = message.data();
  error->message_length = message.size();
  return code;
}

// The status and error record of a result.
template <class T>
std::int32_t answer(const runtime::Result<T>& result, TessoraDbRuntimeHostErrorV1* error) {
  if (result) return 0;
  return host_error(interface::runtime_interface_code(result.error().kind()),
                    result.error().message(), error);
}

inline runtime::CellExpectation cell_expectation(std::uint32_t has_expected,
                                                 const TessoraDbRuntimeBytesV1* expected) {
  if (has_expected == 0) return std::nullopt;
  return span_of(expected);
}

// A key or prefix the runtime sent that does not parse is the host's
// refusal, as a real host would answer it.
template <class Name>
std::int32_t with_name(const TessoraDbRuntimeBytesV1* text, TessoraDbRuntimeHostErrorV1* error,
                       auto&& call) {
  auto name = Name::parse(text_of(text));
  if (!name) {
    return host_error(interface::runtime_interface_code(runtime::ErrorKind::ContractViolation),
                      "invalid bucket name", error);
  }
  return call(*name);
}

// Every callback but the optional cell_pair_get, forwarding to
// `Host::forwarded(context)`.
template <class Host>
TessoraDbRuntimeBucketAdapterV1 forwarding_bucket_table(Host* host) {
  TessoraDbRuntimeBucketAdapterV1 t;
  tessoradb_runtime_bucket_adapter_init_v1(&t);
  t.context = host;
  t.get = [](void* c, const TessoraDbRuntimeBytesV1* key, TessoraDbRuntimeEmitV1 emit, void* sink,
             TessoraDbRuntimeHostErrorV1* error) {
    return with_name<runtime::BucketKey>(key, error, [&](const runtime::BucketKey& name) {
      auto value = Host::forwarded(c).get(name);
      if (value) emit_bytes(emit, sink, *value);
      return answer(value, error);
    });
  };
  t.put = [](void* c, const TessoraDbRuntimeBytesV1* key, const TessoraDbRuntimeBytesV1* value,
             TessoraDbRuntimeHostErrorV1* error) {
    return with_name<runtime::BucketKey>(key, error, [&](const runtime::BucketKey& name) {
      return answer(Host::forwarded(c).put(name, span_of(value)), error);
    });
  };
  t.exists = [](void* c, const TessoraDbRuntimeBytesV1* key, std::int32_t* present,
                TessoraDbRuntimeHostErrorV1* error) {
    return with_name<runtime::BucketKey>(key, error, [&](const runtime::BucketKey& name) {
      auto found = Host::forwarded(c).exists(name);
      if (found) *present = *found ? 1 : 0;
      return answer(found, error);
    });
  };
  t.list = [](void* c, const TessoraDbRuntimeBytesV1* prefix, TessoraDbRuntimeEmitV1 emit,
              void* sink, TessoraDbRuntimeHostErrorV1* error) {
    return with_name<runtime::BucketPrefix>(prefix, error, [&](const runtime::BucketPrefix& name) {
      auto keys = Host::forwarded(c).list(name);
      if (keys) {
        for (const auto& listed : *keys) emit_text(emit, sink, listed.text());
      }
      return answer(keys, error);
    });
  };
  t.delete_object = [](void* c, const TessoraDbRuntimeBytesV1* key,
                       TessoraDbRuntimeHostErrorV1* error) {
    return with_name<runtime::BucketKey>(key, error, [&](const runtime::BucketKey& name) {
      return answer(Host::forwarded(c).remove(name), error);
    });
  };
  t.head_get = [](void* c, TessoraDbRuntimeEmitV1 emit, void* sink,
                  TessoraDbRuntimeHostErrorV1* error) {
    auto value = Host::forwarded(c).head_get();
    if (value) emit_bytes(emit, sink, *value);
    return answer(value, error);
  };
  t.head_swap = [](void* c, std::uint32_t has_expected, const TessoraDbRuntimeBytesV1* expected,
                   const TessoraDbRuntimeBytesV1* replacement, std::int32_t* swapped,
                   TessoraDbRuntimeHostErrorV1* error) {
    auto done = Host::forwarded(c).head_swap(cell_expectation(has_expected, expected),
                                             span_of(replacement));
    if (done) *swapped = *done ? 1 : 0;
    return answer(done, error);
  };
  t.floor_get = [](void* c, TessoraDbRuntimeEmitV1 emit, void* sink,
                   TessoraDbRuntimeHostErrorV1* error) {
    auto value = Host::forwarded(c).floor_get();
    if (value) emit_bytes(emit, sink, *value);
    return answer(value, error);
  };
  t.floor_swap = [](void* c, std::uint32_t has_expected, const TessoraDbRuntimeBytesV1* expected,
                    const TessoraDbRuntimeBytesV1* replacement, std::int32_t* swapped,
                    TessoraDbRuntimeHostErrorV1* error) {
    auto done = Host::forwarded(c).floor_swap(cell_expectation(has_expected, expected),
                                              span_of(replacement));
    if (done) *swapped = *done ? 1 : 0;
    return answer(done, error);
  };
  t.counters = [](void* c, TessoraDbRuntimeBucketCounterSnapshotV1* snapshot) {
    const auto values = Host::forwarded(c).counters().values();
    std::memcpy(&snapshot->gets, values.data(), sizeof(values));
  };
  return t;
}

}  // namespace tessoradb::test
