// A session's local store kept by the host behind a callback table. Once an
// open takes the table over, the runtime owns the host's `context`: it calls
// `close` at most once (also when that close fails) and `destroy` exactly
// once, when the adapter is dropped. Every callback, `destroy` included,
// runs under the storage-callback mark. Like every local store, one owner
// uses it at a time, so the adapter takes no lock.
#pragma once

#include <memory>

#include "runtime/storage/local_storage.hpp"
#include "tessoradb/tessoradb_runtime.h"

namespace tessoradb::interface {

class CallbackLocalStorage final : public runtime::LocalStorage {
 public:
  // Only checks the table (null, size, version, the six callbacks); nothing
  // is owned yet.
  static runtime::Result<void> validate(const TessoraDbRuntimeLocalAdapterV1* table);
  // Copies a validated table and resets the host's record to {64, 1, zeros},
  // so the host keeps no live copy and a second open of it is refused.
  static std::unique_ptr<CallbackLocalStorage> take_over(TessoraDbRuntimeLocalAdapterV1& table);

  // Closes (discarding a failure) unless closed, then destroys.
  ~CallbackLocalStorage() override;
  CallbackLocalStorage(const CallbackLocalStorage&) = delete;
  CallbackLocalStorage& operator=(const CallbackLocalStorage&) = delete;

  runtime::Result<runtime::Bytes> read(const runtime::LocalName& name) override;
  runtime::Result<std::vector<runtime::LocalName>> list(
      const runtime::LocalPrefix& prefix) override;
  runtime::Result<bool> commit(const runtime::GroupId& group,
                               std::span<const runtime::LocalOperation> operations) override;
  // Calls the host's close once; later closes succeed without calling it.
  runtime::Result<void> close() override;
  runtime::LocalCounterSnapshot counters() const override;

 private:
  explicit CallbackLocalStorage(const TessoraDbRuntimeLocalAdapterV1& table) : table_(table) {}

  // Invariant: size 64, version 1, every callback non-null.
  TessoraDbRuntimeLocalAdapterV1 table_;
  // Set before the host's close is called, so it is never called twice.
  bool closed_ = false;
};

}  // namespace tessoradb::interface
