// The calling protocol every host callback table shares: the byte views the
// runtime passes, the emission through which a callback hands bytes back,
// and the reading of a callback's status and host error record. Only the
// texts that name the adapter differ between the tables.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "runtime/domain/bytes.hpp"
#include "runtime/domain/error.hpp"
#include "tessoradb/tessoradb_runtime.h"

namespace tessoradb::interface {

// Where one callback's emitted values collect. The first refused emission
// is recorded and decides the operation whatever status the callback
// returns; later emissions are refused without effect.
class EmissionSink {
 public:
  // `label` names the emission in the null-data message.
  explicit EmissionSink(std::string_view label) noexcept : label_(label) {}

  // The failure recorded during emission, if any.
  std::optional<runtime::TessoraDbRuntimeError> take_failure();
  std::vector<runtime::Bytes>& values() noexcept { return values_; }

  // The runtime's `emit`: copies the view into `sink` and answers 0, or
  // answers 18 for no sink, a sink that already failed, or null data with a
  // length (recorded). Never lets an exception reach the host.
  static std::int32_t collect_bytes(void* sink, const TessoraDbRuntimeBytesV1* value) noexcept;

 private:
  std::string_view label_;
  std::vector<runtime::Bytes> values_;
  std::optional<runtime::TessoraDbRuntimeError> failure_;
  bool copy_failed_ = false;  // a failure that could not even be recorded
};

// The texts with which one kind of table reports a faulty host error record.
struct HostResultTexts {
  std::string_view wrong_size;
  std::string_view wrong_version;
  std::string_view unknown_code;
  std::string_view message_label;  // names the message in `null_slice` and `not_utf8`
  std::string_view empty_message;  // a pattern with one "{}": the kind's code text
};

// The texts of the storage adapters' tables, which differ only in the
// pattern for an empty message.
constexpr HostResultTexts adapter_result_texts(std::string_view empty_message) {
  return {"host adapter error has the wrong structure size",
          "host adapter error has an unsupported ABI version",
          "host adapter returned an unknown error code", "host adapter error message",
          empty_message};
}

// {32, 1, zeros}, as every callback receives it.
TessoraDbRuntimeHostErrorV1 fresh_host_error() noexcept;

// The verdict on a callback's status, also for status 0: the record's header
// must be intact; 0 is success; 1 to 21, 23 and 24 are failures of the kind
// with that code (20 with the record's SQLite pair); anything else is a
// contract violation. The host's message is copied, or replaced when empty.
runtime::Result<void> host_result(std::int32_t status, const TessoraDbRuntimeHostErrorV1& record,
                                  const HostResultTexts& texts);

// A view of runtime bytes for the duration of one callback. An empty view
// still points at readable memory, which the host must not read.
TessoraDbRuntimeBytesV1 view_of(std::span<const std::uint8_t> bytes) noexcept;
TessoraDbRuntimeBytesV1 view_of(std::string_view text) noexcept;

}  // namespace tessoradb::interface
