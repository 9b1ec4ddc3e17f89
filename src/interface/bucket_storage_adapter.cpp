/*
 * Forwards each bucket operation to a callback of the host's table and turns the answer into a
 * runtime result. An operation marks the thread, prepares a fresh error record and views of its
 * arguments, makes the call, and only then judges what came back. Bytes arrive through an emission
 * sink that lives on the stack for that one call; their number and form are checked after the
 * sink's failure and the host's status.
 */
#include "interface/bucket_storage_adapter.hpp"

#include <string>
#include <utility>

#include "interface/host_callback.hpp"
#include "interface/interface_errors.hpp"
#include "interface/lib/storage_callback.hpp"
#include "runtime/domain/utf8.hpp"

namespace tessoradb::interface {

using runtime::BucketCell;
using runtime::BucketKey;
using runtime::Bytes;
using runtime::Result;
using runtime::TessoraDbRuntimeError;

namespace {

constexpr std::string_view kBucketEmission = "host bucket emission";

constexpr HostResultTexts kBucketTexts = adapter_result_texts("host bucket adapter returned {}");

// The name is placed in the message: "get" gives "host bucket get callback must emit exactly one
// value".
TessoraDbRuntimeError emit_exactly_one(std::string_view callback) {
  return contract(
      runtime::format_message("host bucket {} callback must emit exactly one value", callback));
}

// The emission failure first, then the host's verdict.
Result<void> bucket_verdict(EmissionSink& sink, std::int32_t status,
                            const TessoraDbRuntimeHostErrorV1& error) {
  // The sink's failure says what went wrong with an emitted value, which the host's status may not
  // reflect, so it must not be hidden by that status.
  if (auto failure = sink.take_failure()) return std::unexpected(std::move(*failure));
  return host_result(status, error, kBucketTexts);
}

// No value and several values are both refused, while one empty value is accepted and returned as
// zero bytes. The value is moved out, so the sink's content must not be used afterwards.
Result<Bytes> exactly_one(EmissionSink& sink, std::string_view callback) {
  if (sink.values().size() != 1) return std::unexpected(emit_exactly_one(callback));
  return std::move(sink.values().front());
}

// Maps 0 to false and 1 to true. Callers start their flag at -1, so a host that reports success
// without writing it is refused here.
Result<bool> flag(std::int32_t value, std::string_view refusal) {
  if (value != 0 && value != 1) return std::unexpected(contract(std::string(refusal)));
  return value == 1;
}

}  // namespace

Result<std::unique_ptr<CallbackBucketStorage>> CallbackBucketStorage::from_adapter(
    const TessoraDbRuntimeBucketAdapterV1* table) {
  if (table == nullptr) return std::unexpected(contract("bucket adapter is null"));
  // The size must match exactly, so a longer table is refused as well as a shorter one. It is
  // compared before the version and the callbacks are read.
  if (table->size != sizeof(TessoraDbRuntimeBucketAdapterV1)) {
    return std::unexpected(contract("bucket adapter has the wrong structure size"));
  }
  if (table->version != 1) {
    return std::unexpected(contract("bucket adapter has an unsupported ABI version"));
  }
  // The optional cell_pair_get is left out of this test, so its caller has to check it for null.
  if (table->get == nullptr || table->put == nullptr || table->exists == nullptr ||
      table->list == nullptr || table->delete_object == nullptr || table->head_get == nullptr ||
      table->head_swap == nullptr || table->floor_get == nullptr || table->floor_swap == nullptr ||
      table->counters == nullptr) {
    return std::unexpected(contract("bucket adapter is missing a required callback"));
  }
  // The constructor is private, which std::make_unique could not reach.
  return std::unique_ptr<CallbackBucketStorage>(new CallbackBucketStorage(*table));
}

Result<Bytes> CallbackBucketStorage::get(const BucketKey& key) {
  auto marked = StorageCallback::enter();
  EmissionSink sink(kBucketEmission);
  auto error = fresh_host_error();
  const auto key_view = view_of(key.text());
  const auto status =
      table_.get(table_.context, &key_view, &EmissionSink::collect_bytes, &sink, &error);
  // Values emitted before a reported failure are dropped, because the sink is read only after a
  // good verdict.
  if (auto done = bucket_verdict(sink, status, error); !done) return std::unexpected(done.error());
  return exactly_one(sink, "get");
}

Result<void> CallbackBucketStorage::put(const BucketKey& key, std::span<const std::uint8_t> bytes) {
  auto marked = StorageCallback::enter();
  auto error = fresh_host_error();
  const auto key_view = view_of(key.text());
  const auto value_view = view_of(bytes);
  const auto status = table_.put(table_.context, &key_view, &value_view, &error);
  return host_result(status, error, kBucketTexts);
}

Result<bool> CallbackBucketStorage::exists(const BucketKey& key) {
  auto marked = StorageCallback::enter();
  auto error = fresh_host_error();
  const auto key_view = view_of(key.text());
  std::int32_t present = -1;
  const auto status = table_.exists(table_.context, &key_view, &present, &error);
  if (auto done = host_result(status, error, kBucketTexts); !done) {
    return std::unexpected(done.error());
  }
  return flag(present, "host bucket exists callback returned an invalid exists flag");
}

Result<std::vector<BucketKey>> CallbackBucketStorage::list(const runtime::BucketPrefix& prefix) {
  auto marked = StorageCallback::enter();
  EmissionSink sink(kBucketEmission);
  auto error = fresh_host_error();
  const auto prefix_view = view_of(prefix.text());
  const auto status =
      table_.list(table_.context, &prefix_view, &EmissionSink::collect_bytes, &sink, &error);
  if (auto done = bucket_verdict(sink, status, error); !done) return std::unexpected(done.error());

  std::vector<BucketKey> keys;
  keys.reserve(sink.values().size());
  for (const auto& emitted : sink.values()) {
    const std::string_view text(reinterpret_cast<const char*>(emitted.data()), emitted.size());
    // One bad key fails the whole listing; keys accepted before it are not returned.
    if (!runtime::is_valid_utf8(text)) {
      return std::unexpected(contract("host bucket list emitted a non-UTF-8 key"));
    }
    auto key = BucketKey::parse(text);
    if (!key) {
      return std::unexpected(contract(runtime::format_message(
          "host bucket list emitted an invalid {}: {}", key.error().field, key.error().message())));
    }
    // Each key is compared with the last one accepted. After "b", both "a" and a second "b" are
    // refused, so the result is sorted and free of duplicates.
    const bool ascending = keys.empty() || keys.back().text() < key->text();
    if (!ascending || !prefix.matches(*key)) {
      return std::unexpected(
          contract("host bucket list must emit matching keys in strict lexical order"));
    }
    keys.push_back(std::move(*key));
  }
  return keys;
}

Result<void> CallbackBucketStorage::remove(const BucketKey& key) {
  auto marked = StorageCallback::enter();
  auto error = fresh_host_error();
  const auto key_view = view_of(key.text());
  const auto status = table_.delete_object(table_.context, &key_view, &error);
  return host_result(status, error, kBucketTexts);
}

Result<runtime::CellPairReading> CallbackBucketStorage::cell_pair_get() {
  // Answered before the thread is marked, since no callback runs in this case.
  if (table_.cell_pair_get == nullptr) return runtime::CellPairUnsupported{};
  auto marked = StorageCallback::enter();
  EmissionSink head(kBucketEmission);
  EmissionSink floor(kBucketEmission);
  auto error = fresh_host_error();
  const auto status = table_.cell_pair_get(table_.context, &EmissionSink::collect_bytes, &head,
                                           &EmissionSink::collect_bytes, &floor, &error);
  // Each cell has its own sink, which is how its value is told apart from the other's. The verdict
  // covers only one sink, so the head's failure is taken first, then the floor's, then the host's
  // status.
  if (auto failure = head.take_failure()) return std::unexpected(std::move(*failure));
  if (auto done = bucket_verdict(floor, status, error); !done) return std::unexpected(done.error());
  if (head.values().size() > 1 || floor.values().size() > 1) {
    return std::unexpected(
        contract("host bucket cell-pair callback may emit each cell at most once"));
  }
  // A cell the host did not emit stays unset, which differs from a cell emitted with zero bytes.
  runtime::CellPair pair;
  if (!head.values().empty()) pair.head = std::move(head.values().front());
  if (!floor.values().empty()) pair.floor = std::move(floor.values().front());
  return pair;
}

runtime::BucketCounterSnapshot CallbackBucketStorage::counters() const {
  auto marked = StorageCallback::enter();
  // Zeroed first, so a counter the host leaves alone reads as 0. Size and version are filled in
  // before the call to describe the record to the host. The callback's result is not examined, so
  // no failure is reported from here.
  TessoraDbRuntimeBucketCounterSnapshotV1 record{};
  record.size = sizeof(record);
  record.version = 1;
  table_.counters(table_.context, &record);
  runtime::BucketCounterSnapshot snapshot;
  snapshot.gets = record.gets;
  snapshot.puts = record.puts;
  snapshot.put_duplicates = record.puts_identical;
  snapshot.exists_checks = record.exists_checks;
  snapshot.lists = record.lists;
  snapshot.deletes = record.deletes;
  snapshot.cell_reads = record.cell_reads;
  // The names cross here: the host's cell_swaps counts attempts, and its cell_swaps_won becomes
  // the snapshot's cell_swaps.
  snapshot.cell_swap_attempts = record.cell_swaps;
  snapshot.cell_swaps = record.cell_swaps_won;
  // The bound comes from the snapshot, so the record's reserved array must have at least as many
  // entries.
  for (std::size_t i = 0; i < snapshot.unnamed.size(); ++i)
    snapshot.unnamed[i] = record.reserved[i];
  return snapshot;
}

Result<Bytes> CallbackBucketStorage::cell_get(BucketCell cell) {
  auto marked = StorageCallback::enter();
  EmissionSink sink(kBucketEmission);
  auto error = fresh_host_error();
  const bool head = cell == BucketCell::Head;
  const auto callback = head ? table_.head_get : table_.floor_get;
  const auto status = callback(table_.context, &EmissionSink::collect_bytes, &sink, &error);
  if (auto done = bucket_verdict(sink, status, error); !done) return std::unexpected(done.error());
  // A single read needs exactly one value, so emitting nothing is an error here, unlike in
  // cell_pair_get.
  return exactly_one(sink, head ? "head-get" : "floor-get");
}

Result<bool> CallbackBucketStorage::cell_swap(BucketCell cell,
                                              const runtime::CellExpectation& expected,
                                              std::span<const std::uint8_t> replacement) {
  auto marked = StorageCallback::enter();
  auto error = fresh_host_error();
  const auto callback = cell == BucketCell::Head ? table_.head_swap : table_.floor_swap;
  // An absent expectation and an expected empty value both give an empty view; only this flag, 0
  // or 1, lets the host tell them apart.
  const std::uint32_t has_expected = expected.has_value() ? 1 : 0;
  const auto expected_view = view_of(expected.value_or(std::span<const std::uint8_t>()));
  const auto replacement_view = view_of(replacement);
  std::int32_t swapped = -1;
  const auto status =
      callback(table_.context, has_expected, &expected_view, &replacement_view, &swapped, &error);
  if (auto done = host_result(status, error, kBucketTexts); !done) {
    return std::unexpected(done.error());
  }
  // A swap the host declined is a successful result holding false, not an error.
  return flag(swapped, "host bucket cell-swap callback returned an invalid swapped flag");
}

}  // namespace tessoradb::interface
