/*
 * Passes the operations of a local store on to a host's callback table and checks what comes back
 * before the runtime uses it. A table goes through `validate` first and then `take_over`, after
 * which the callbacks are called without further null tests. Reads and listings arrive through an
 * emission sink, and a failure of that sink counts before the status the host returned. Commits
 * and closes are judged by status and error record, while the counters are taken as the host wrote
 * them.
 */
#include "interface/local_storage_adapter.hpp"

#include <string>
#include <utility>

#include "interface/host_callback.hpp"
#include "interface/interface_errors.hpp"
#include "interface/lib/storage_callback.hpp"
#include "runtime/domain/utf8.hpp"

namespace tessoradb::interface {

using runtime::Bytes;
using runtime::LocalName;
using runtime::Result;

namespace {

constexpr std::string_view kLocalEmission = "host adapter emission";

constexpr HostResultTexts kLocalTexts = adapter_result_texts("host local adapter returned {}");

// Neither 0 nor 1, so a host that reports success but never writes the flag is caught by the range
// check in `commit` instead of passing for "not applied".
constexpr std::uint32_t kAppliedUnset = 0xFFFFFFFFu;

// The sink is asked first because a host may ignore a failed emission and still return success.
// Going by the status alone would then accept an incomplete set of values.
Result<void> local_verdict(EmissionSink& sink, std::int32_t status,
                           const TessoraDbRuntimeHostErrorV1& error) {
  if (auto failure = sink.take_failure()) return std::unexpected(std::move(*failure));
  return host_result(status, error, kLocalTexts);
}

}  // namespace

Result<void> CallbackLocalStorage::validate(const TessoraDbRuntimeLocalAdapterV1* table) {
  if (table == nullptr) return std::unexpected(contract("local adapter is null"));
  // Compared before the callbacks are looked at: in a table of another size those fields may lie
  // elsewhere or not exist.
  if (table->size != sizeof(TessoraDbRuntimeLocalAdapterV1)) {
    return std::unexpected(contract("local adapter has the wrong structure size"));
  }
  if (table->version != 1) {
    return std::unexpected(contract("local adapter has an unsupported ABI version"));
  }
  if (table->read == nullptr || table->list == nullptr || table->commit == nullptr ||
      table->close == nullptr || table->counters == nullptr || table->destroy == nullptr) {
    return std::unexpected(contract("local adapter is missing a required callback"));
  }
  return {};
}

// Expects a table that has passed `validate`; nothing is checked again here. The constructor is
// private, so `std::make_unique` could not reach it.
std::unique_ptr<CallbackLocalStorage> CallbackLocalStorage::take_over(
    TessoraDbRuntimeLocalAdapterV1& table) {
  // The adapter is allocated before the host's record is cleared, so if the allocation throws, the
  // host still has its table and its context.
  std::unique_ptr<CallbackLocalStorage> adapter(new CallbackLocalStorage(table));
  // The cleared record keeps a valid size and version but has null callbacks. A second open thus
  // passes the first checks of `validate` and is refused for a missing callback.
  TessoraDbRuntimeLocalAdapterV1 cleared{};
  cleared.size = sizeof(cleared);
  cleared.version = 1;
  table = cleared;
  return adapter;
}

CallbackLocalStorage::~CallbackLocalStorage() {
  // A destructor is `noexcept` by default, so an exception leaving `close` would end the process.
  // Catching it also lets the `destroy` call below go ahead.
  try {
    (void)close();
  } catch (...) {
    // A close that could not even report its failure; destroy still runs.
  }
  auto marked = StorageCallback::enter();
  table_.destroy(table_.context);
  table_.context = nullptr;
}

// Fetches one value by name. The host hands it over by emitting into the sink, not by returning
// it, so success needs a good status and exactly one emission.
Result<Bytes> CallbackLocalStorage::read(const LocalName& name) {
  auto marked = StorageCallback::enter();
  EmissionSink sink(kLocalEmission);
  auto error = fresh_host_error();
  const auto name_view = view_of(name.text());
  const auto status =
      table_.read(table_.context, &name_view, &EmissionSink::collect_bytes, &sink, &error);
  if (auto done = local_verdict(sink, status, error); !done) return std::unexpected(done.error());
  // A host that emits nothing, or emits twice, has broken the contract even when its status is
  // success.
  if (sink.values().size() != 1) {
    return std::unexpected(contract("host local read callback must emit exactly one value"));
  }
  return std::move(sink.values().front());
}

// Lists the names under a prefix. The host has to do the filtering and sorting; this checks each
// name and refuses the whole listing at the first bad one, so callers never get a partial list.
Result<std::vector<LocalName>> CallbackLocalStorage::list(const runtime::LocalPrefix& prefix) {
  auto marked = StorageCallback::enter();
  EmissionSink sink(kLocalEmission);
  auto error = fresh_host_error();
  const auto prefix_view = view_of(prefix.text());
  const auto status =
      table_.list(table_.context, &prefix_view, &EmissionSink::collect_bytes, &sink, &error);
  if (auto done = local_verdict(sink, status, error); !done) return std::unexpected(done.error());

  std::vector<LocalName> names;
  names.reserve(sink.values().size());
  for (const auto& emitted : sink.values()) {
    const std::string_view text(reinterpret_cast<const char*>(emitted.data()), emitted.size());
    // Checked before parsing, so bytes that are not UTF-8 get their own error and never reach the
    // text of the parse error below.
    if (!runtime::is_valid_utf8(text)) {
      return std::unexpected(contract("host local list emitted a non-UTF-8 name"));
    }
    auto name = LocalName::parse(text);
    if (!name) {
      return std::unexpected(
          contract(runtime::format_message("host local list emitted an invalid {}: {}",
                                           name.error().field, name.error().message())));
    }
    // The comparison is strict, so it also rules out duplicates: for names a, b, b the third step
    // compares b with b, finds it not smaller, and fails. Comparing with the last name alone is
    // enough, since the earlier ones are already in order.
    const bool ascending = names.empty() || names.back().text() < name->text();
    if (!ascending || !prefix.matches(*name)) {
      return std::unexpected(
          contract("host local list must emit matching names in strict lexical order"));
    }
    names.push_back(std::move(*name));
  }
  return names;
}

// Passes a group of operations to the host in one call and returns whether the host applied it.
// The records point into `operations` rather than copying it, so they are good for the length of
// this call only.
Result<bool> CallbackLocalStorage::commit(const runtime::GroupId& group,
                                          std::span<const runtime::LocalOperation> operations) {
  std::vector<TessoraDbRuntimeLocalOperationV1> records;
  records.reserve(operations.size());
  for (const auto& operation : operations) {
    TessoraDbRuntimeLocalOperationV1 record{};
    record.kind = static_cast<std::uint32_t>(operation.kind());
    record.name_data = operation.name().text().data();
    record.name_length = operation.name().text().size();
    // A delete has no value to ask for; its value pointer and length stay null and 0 from the
    // initialiser.
    if (operation.kind() != runtime::LocalOperation::Kind::Delete) {
      const auto value = view_of(operation.value());
      record.value_data = value.data;
      record.value_length = value.length;
    }
    records.push_back(record);
  }
  // An empty group still passes a readable array.
  const TessoraDbRuntimeLocalOperationV1 none{};
  // For an empty group the host gets the address of `none` together with a count of 0, so `none`
  // has to live until the callback has returned.
  const auto* first = records.empty() ? &none : records.data();

  auto marked = StorageCallback::enter();
  auto error = fresh_host_error();
  const auto group_view = view_of(group.text());
  std::uint32_t applied = kAppliedUnset;
  const auto status =
      table_.commit(table_.context, &group_view, first, records.size(), &applied, &error);
  // The status is judged before the flag, so whatever a failing host left in `applied` is ignored.
  if (auto done = host_result(status, error, kLocalTexts); !done) {
    return std::unexpected(done.error());
  }
  if (applied != 0 && applied != 1) {
    return std::unexpected(contract("host local commit callback returned an invalid applied flag"));
  }
  return applied == 1;
}

Result<void> CallbackLocalStorage::close() {
  if (closed_) return {};
  closed_ = true;
  auto marked = StorageCallback::enter();
  auto error = fresh_host_error();
  const auto status = table_.close(table_.context, &error);
  return host_result(status, error, kLocalTexts);
}

// No status is read from this callback, so the record starts zeroed: a counter the host does not
// fill in reads as 0 rather than as garbage.
runtime::LocalCounterSnapshot CallbackLocalStorage::counters() const {
  auto marked = StorageCallback::enter();
  TessoraDbRuntimeLocalCounterSnapshotV1 record{};
  record.size = sizeof(record);
  record.version = 1;
  table_.counters(table_.context, &record);
  runtime::LocalCounterSnapshot snapshot;
  // Several counters have another name on each side, for example `commits_repeated` becomes
  // `duplicate_groups`. A new counter has to be added to this mapping by hand.
  snapshot.reads = record.reads;
  snapshot.listings = record.lists;
  snapshot.commit_calls = record.commits;
  snapshot.applied_groups = record.commits_applied;
  snapshot.duplicate_groups = record.commits_repeated;
  snapshot.applied_operations = record.operations_applied;
  snapshot.committed_value_bytes = record.bytes_written;
  snapshot.read_bytes = record.bytes_read;
  snapshot.syncs = record.syncs;
  snapshot.tail_recoveries = record.tail_recoveries;
  snapshot.compactions = record.compactions;
  snapshot.reclaimed_bytes = record.compaction_bytes_reclaimed;
  return snapshot;
}

}  // namespace tessoradb::interface
