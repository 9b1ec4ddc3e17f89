// The canonical-JSON form of a statement outcome, as a recipe record carries
// it for each checked statement. Booleans are written as the integers 1 and
// 0, because canonical JSON has none:
//   {"tag":"physical_commit"}
//   {"observation":{...},"tag":"observed"}
//   {"observation":{...},"reason":"...","tag":"non_replayable"}
// where the observation object has exactly the members "extended",
// "in_transaction", "phase", "primary", "readonly" (null while unknown) and
// "step_entered". The reader accepts only outcomes that are valid, so what a
// record holds can be replayed under the same rules that recorded it.
#pragma once

#include <optional>
#include <string>

#include "runtime/domain/canonical_json.hpp"
#include "runtime/domain/execution_outcome.hpp"
#include "runtime/domain/wire/wire_error.hpp"
#include "runtime/domain/wire_records/canonical_cursor.hpp"
#include "runtime/domain/wire_records/json_stream.hpp"

namespace tessoradb::runtime::outcome_wire {

// The wire value of an outcome. Never fails.
WireValue outcome_value(const StatementOutcome& outcome);
// The same bytes as `outcome_value`, written straight into `out`.
void write_outcome(const StatementOutcome& outcome, wire_records::JsonStream& out);

// The outcome a wire value holds; every refusal is `InvalidRecord`, with a
// text naming the first thing found wrong.
WireResult<StatementOutcome> decode_outcome(const WireValue& value);

// The outcome at the cursor, when its bytes are exactly what `write_outcome`
// writes for an outcome `decode_outcome` accepts, and then the same outcome;
// none otherwise (see `CanonicalCursor`). `scratch` is working space.
std::optional<StatementOutcome> read_outcome(wire_records::CanonicalCursor& in,
                                             std::string& scratch);

}  // namespace tessoradb::runtime::outcome_wire
