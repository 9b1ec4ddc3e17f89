// Reading revision records: the whole record, the record for its header
// alone (its recipes kept as bytes, read when asked for), and a revision's
// recipes. Pure: no state, no I/O.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "runtime/domain/local_commit.hpp"
#include "runtime/domain/wire/hashing.hpp"
#include "runtime/domain/wire/wire_error.hpp"
#include "runtime/domain/wire_records/revision.hpp"

namespace tessoradb::runtime::wire_records {

// Reads a record. Refusals, in reading order: the canonical reader's; not
// an object; not exactly one of "recipes" and "recipes_sealed"; not exactly
// its members; any format but the integers 2 and 3; an engine profile that
// is not a string or not a known profile; the field readers' refusals,
// member by member (transaction ids, hot pieces, the key identity, the
// recipes with each recipe's own refusal, the sealed recipes as canonical
// Base64, parent, manifest digest, root, client id, sequence); those of
// `Revision::create`; checked recipes in a record of format 2. The
// revision keeps the format read.
WireResult<Revision> decode_revision(std::span<const std::uint8_t> bytes);

// Reads a record for everything but its recipes, which stay unread in the
// record (shared, not copied) until `open_revision_recipes`: a revision of
// one long transaction is mostly recipes, and most readers never need
// them. Every other member is read and checked as `decode_revision` does,
// with its refusals; what it would refuse in the recipes is refused when
// they are opened instead. A record not in the exact form its writer gives
// is read whole by `decode_revision`.
WireResult<Revision> decode_revision_header(std::shared_ptr<const std::vector<std::uint8_t>> record);

// The revision's recipes: a copy of plain ones, the unread ones read, or
// the sealed list opened under the key. Refusals: the identity check's;
// recipes not held (`Revision::without_recipes`) as an invalid record;
// for unread recipes, what `decode_revision` refuses in them (their
// decoding, their ids not the transaction ids, checked recipes in a record
// of format 2, sealed bytes not canonical Base64); then `open_sealed`'s,
// `decode_recipes`'s, recipes whose ids are not the transaction ids,
// checked recipes in a record of format 2.
WireResult<std::vector<Recipe>> open_revision_recipes(const Revision& revision,
                                                      std::optional<wire::KeyBytes> key);

}  // namespace tessoradb::runtime::wire_records
