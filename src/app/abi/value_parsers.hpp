// The parsers that turn the host's value and bindings records into the
// client's SQL values. They are strict, so that a record has one canonical
// form per value: every field the record's kind does not use must be zero.
// `parse_value` and `parse_bindings` copy everything the host passed;
// `KeptBindings` encodes the values straight from the host's bytes, or
// lends a large list's for the call. Nothing the host points to is used
// after the call (or, but for such a loan, the parse) returns.
#pragma once

#include <cstddef>
#include <vector>

#include "app/integrator/client_values.hpp"
#include "app/sdk/tessoradb_error.hpp"
#include "runtime/platform/thread_kept.hpp"
#include "tessoradb/tessoradb.h"

namespace tessoradb::app::abi {

// One value record.
Result<integrator::SqlValue> parse_value(const TessoraDbValueV1& record);

// A statement's bindings argument; null binds nothing. The first failing
// item ends the parse. A host's item count never decides an allocation on
// its own: room grows with the items actually read.
Result<integrator::Bindings> parse_bindings(const TessoraDbBindingsV1* bindings);

// A statement's bindings, checked as `parse_bindings` checks them, into
// bindings the thread keeps between its statements, so that a statement run
// many times does not allocate its values each time. The values are
// encoded at once from the host's records (`Bindings::encode_lent`, and
// `encode_lent_named` by name); a positional list whose texts and blobs
// hold at least `kLentValueBytes` is lent instead (`Bindings::lend`), so
// that its large values reach the runtime from the host's bytes, which
// outlive the call, without a copy. A statement run on the thread while
// another holds them (from a host callback) parses into its own.
class KeptBindings {
 public:
  Result<void> parse(const TessoraDbBindingsV1* bindings);
  const integrator::Bindings& bindings() const noexcept { return *kept_; }

  // Not chosen by a benchmark: where writing the values into an encoding
  // starts to cost more than handing them over.
  static constexpr std::size_t kLentValueBytes = 64 * 1024;

 private:
  // Bytes of an encoded list kept for the next statement: a usual
  // statement's stay, a large value's go. Not tuned: any bound well above
  // a usual statement's bindings serves.
  static constexpr std::size_t kLargestKeptBytes = 64 * 1024;

  struct KeepShortRoom {
    void operator()(integrator::Bindings& bindings) const noexcept {
      const integrator::EncodedBindings* encoded = bindings.as_encoded();
      if (bindings.as_lent() != nullptr) {
        // Nothing viewing the host's bytes is kept past the call.
        bindings = integrator::Bindings();
      } else if (encoded == nullptr) {
        runtime::platform::KeepShortPositionalRoom<64>{}(bindings);
      } else if (encoded->capacity() > kLargestKeptBytes) {
        bindings = integrator::Bindings();
      }
    }
  };
  struct KeepShortList {
    void operator()(std::vector<integrator::LentValue>& values) const noexcept {
      if (values.capacity() > 64) {
        std::vector<integrator::LentValue>().swap(values);
      } else {
        values.clear();
      }
    }
  };

  runtime::platform::ThreadKept<integrator::Bindings, KeepShortRoom> kept_;
  runtime::platform::ThreadKept<std::vector<integrator::LentValue>, KeepShortList> lent_;
};

}  // namespace tessoradb::app::abi
