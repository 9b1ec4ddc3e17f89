// Hosts that keep their stores in runtime stores and answer through the C
// tables, as a foreign host would: each callback forwards to the inner store
// and answers its result as a status code and a host error record (the
// inner error's kind as its code, its message as the message). A failure
// scripted into the inner store (a test::ScriptedBucket, say) therefore
// reaches the runtime the way a failing host reports it.
//
// Callbacks may run on several threads at once (transfer workers do); the
// hosts keep nothing per call but a thread-local message. Each records
// whether every callback ran under the storage-callback mark.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "interface/bucket_storage_adapter.hpp"
#include "interface/error_codes.hpp"
#include "interface/lib/storage_callback.hpp"
#include "interface/local_storage_adapter.hpp"
#include "runtime/storage/bucket_storage.hpp"
#include "runtime/storage/local_storage.hpp"
#include "support/forwarding_bucket_table.hpp"
#include "support/storage_test_helpers.hpp"
#include "tessoradb/tessoradb_runtime.h"

namespace tessoradb::interface::test_hosts {

using test::answer;
using test::emit_bytes;
using test::emit_text;
using test::span_of;
using test::text_of;

class MarkRecorder {
 public:
  bool every_call_marked() const noexcept { return every_call_marked_.load(); }

 protected:
  void record_mark() noexcept {
    if (!storage_callback_active()) every_call_marked_.store(false);
  }

 private:
  std::atomic<bool> every_call_marked_{true};
};

// A bucket host. `with_cell_pair` also fills the optional cell_pair_get.
class BucketHost : public MarkRecorder {
 public:
  explicit BucketHost(std::shared_ptr<runtime::BucketStorage> inner, bool with_cell_pair = false)
      : inner_(std::move(inner)), with_cell_pair_(with_cell_pair) {}

  runtime::BucketStorage& inner() noexcept { return *inner_; }

  // Every callback of the table starts here.
  static runtime::BucketStorage& forwarded(void* context) {
    auto& host = *static_cast<BucketHost*>(context);
    host.record_mark();
    return *host.inner_;
  }

  TessoraDbRuntimeBucketAdapterV1 table() {
    auto t = test::forwarding_bucket_table(this);
    if (with_cell_pair_) {
      t.cell_pair_get = [](void* c, TessoraDbRuntimeEmitV1 emit_head, void* head_sink,
                           TessoraDbRuntimeEmitV1 emit_floor, void* floor_sink,
                           TessoraDbRuntimeHostErrorV1* error) {
        auto& store = forwarded(c);
        // Read apart, head first: the order of every reader that cannot
        // read the two together.
        auto head = store.head_get();
        if (!head && head.error().kind() != runtime::ErrorKind::Missing) {
          return answer(head, error);
        }
        auto floor = store.floor_get();
        if (!floor && floor.error().kind() != runtime::ErrorKind::Missing) {
          return answer(floor, error);
        }
        if (head) emit_bytes(emit_head, head_sink, *head);
        if (floor) emit_bytes(emit_floor, floor_sink, *floor);
        return std::int32_t{0};
      };
    }
    return t;
  }

  // The adapter over this host's table; the host outlives it.
  std::unique_ptr<CallbackBucketStorage> adapter() {
    const auto t = table();
    auto made = CallbackBucketStorage::from_adapter(&t);
    return made ? std::move(*made) : nullptr;
  }

 private:
  std::shared_ptr<runtime::BucketStorage> inner_;
  bool with_cell_pair_;
};

// A local-store host. Its close closes the inner store; destroy is counted.
class LocalHost : public MarkRecorder {
 public:
  explicit LocalHost(std::shared_ptr<runtime::LocalStorage> inner) : inner_(std::move(inner)) {}

  runtime::LocalStorage& inner() noexcept { return *inner_; }
  int closes() const noexcept { return closes_.load(); }
  int destroys() const noexcept { return destroys_.load(); }

  TessoraDbRuntimeLocalAdapterV1 table() {
    TessoraDbRuntimeLocalAdapterV1 t;
    tessoradb_runtime_local_adapter_init_v1(&t);
    t.context = this;
    t.read = [](void* c, const TessoraDbRuntimeBytesV1* name, TessoraDbRuntimeEmitV1 emit,
                void* sink, TessoraDbRuntimeHostErrorV1* error) {
      auto value = of(c).inner_->read(test::local_name(text_of(name)));
      if (value) emit_bytes(emit, sink, *value);
      return answer(value, error);
    };
    t.list = [](void* c, const TessoraDbRuntimeBytesV1* prefix, TessoraDbRuntimeEmitV1 emit,
                void* sink, TessoraDbRuntimeHostErrorV1* error) {
      auto names = of(c).inner_->list(test::local_prefix(text_of(prefix)));
      if (names) {
        for (const auto& name : *names) emit_text(emit, sink, name.text());
      }
      return answer(names, error);
    };
    t.commit = [](void* c, const TessoraDbRuntimeBytesV1* group,
                  const TessoraDbRuntimeLocalOperationV1* operations, std::uint64_t count,
                  std::uint32_t* applied, TessoraDbRuntimeHostErrorV1* error) {
      auto& host = of(c);
      std::vector<runtime::LocalOperation> decoded;
      for (std::uint64_t i = 0; i < count; ++i) {
        const auto& op = operations[i];
        auto name = test::local_name(
            std::string_view(op.name_data, static_cast<std::size_t>(op.name_length)));
        runtime::Bytes value(op.value_data, op.value_data + op.value_length);
        if (op.kind == 1) decoded.push_back(runtime::LocalOperation::put(name, value));
        if (op.kind == 2) decoded.push_back(runtime::LocalOperation::append(name, value));
        if (op.kind == 3) decoded.push_back(runtime::LocalOperation::remove(name));
      }
      auto done = host.inner_->commit(test::group_id(text_of(group)), decoded);
      if (done) *applied = *done ? 1 : 0;
      return answer(done, error);
    };
    t.close = [](void* c, TessoraDbRuntimeHostErrorV1* error) {
      auto& host = of(c);
      ++host.closes_;
      return answer(host.inner_->close(), error);
    };
    t.counters = [](void* c, TessoraDbRuntimeLocalCounterSnapshotV1* snapshot) {
      const auto values = of(c).inner_->counters().values();
      std::memcpy(&snapshot->reads, values.data(), sizeof(values));
    };
    t.destroy = [](void* c) { ++of(c).destroys_; };
    return t;
  }

  // Takes a fresh table over; the host outlives the adapter.
  std::unique_ptr<CallbackLocalStorage> adapter() {
    auto t = table();
    if (!CallbackLocalStorage::validate(&t)) return nullptr;
    return CallbackLocalStorage::take_over(t);
  }

 private:
  static LocalHost& of(void* context) {
    auto& host = *static_cast<LocalHost*>(context);
    host.record_mark();
    return host;
  }

  std::shared_ptr<runtime::LocalStorage> inner_;
  std::atomic<int> closes_{0};
  std::atomic<int> destroys_{0};
};

}  // namespace tessoradb::interface::test_hosts
