// The parsers that turn the host's value and bindings records into the
// client's SQL values. They are strict, so that a record has one canonical
// form per value: every field the record's kind does not use must be zero.
// Everything the host passed is copied; nothing it points to is used after
// the parse returns.
#pragma once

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

// A statement's bindings, parsed as `parse_bindings` parses them into
// bindings the thread keeps between its statements, so that a statement run
// many times does not allocate its values each time. A statement run on the
// thread while another holds them (from a host callback) parses into its own.
class KeptBindings {
 public:
  Result<void> parse(const TessoraDbBindingsV1* bindings);
  const integrator::Bindings& bindings() const noexcept { return *kept_; }

 private:
  runtime::platform::ThreadKept<integrator::Bindings,
                                runtime::platform::KeepShortPositionalRoom<64>>
      kept_;
};

}  // namespace tessoradb::app::abi
