/*
 * Flattens one SDK sync result into the record the host receives. build_sync_result writes the
 * initial contents, then std::visit picks the OutcomeWriter overload for the outcome, which fills
 * in its fields. The wrapped hook builds its record the same way before calling the host.
 */
#include "app/abi/sync_result_records.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include "app/abi/abi_errors.hpp"
#include "app/abi/export_frame.hpp"
#include "app/abi/result_records.hpp"
#include "app/abi/string_lists.hpp"
#include "interface/lib/buffers.hpp"

namespace tessoradb::app::abi {

namespace {

// Without a revision the record keeps its initial contents for both fields.
void write_revision(TessoraDbSyncResultV1& record, const std::optional<Revision>& revision) {
  if (!revision) return;
  record.has_revision = 1;
  std::copy(revision->begin(), revision->end(), record.revision);
}

// The builder of one outcome, each filling a record that starts as the
// initial contents.
struct OutcomeWriter {
  TessoraDbSyncResultV1& record;

  Result<void> operator()(SyncResult::UpToDate& up_to_date) const {
    record.outcome = TESSORADB_SYNC_UNCHANGED_V1;
    write_revision(record, up_to_date.revision);
    return {};
  }

  Result<void> operator()(SyncResult::Published& published) const {
    record.outcome = TESSORADB_SYNC_PUBLISHED_V1;
    write_revision(record, published.revision);
    return {};
  }

  Result<void> operator()(SyncResult::Pulled& pulled) const {
    // Registration comes before any write to the record. An empty list takes no handle: no second
    // ids and one quarantined id give 0 in `first_list` and a registered handle in `second_list`.
    auto lists = insert_string_lists<2>(
        {std::move(pulled.second_transaction_ids), std::move(pulled.quarantined_transaction_ids)});
    if (!lists) return std::unexpected(std::move(lists.error()));
    record.outcome = TESSORADB_SYNC_PULLED_V1;
    write_revision(record, pulled.revision);
    record.first_list = (*lists)[0];
    record.second_list = (*lists)[1];
    return {};
  }

  Result<void> operator()(SyncResult::Conflict& conflict) const {
    auto text = interface::allocate_text_buffer(conflict.reason);
    if (!text) return std::unexpected(from_runtime(text.error()));
    record.outcome = TESSORADB_SYNC_CONFLICT_V1;
    write_revision(record, conflict.revision);
    record.text = TessoraDbBufferV1{text->token, text->data, text->length};
    return {};
  }

  Result<void> operator()(SyncResult::Failed& failed) const {
    record.outcome = TESSORADB_SYNC_FAILED_V1;
    write_error(&record.error, failed.error);
    return {};
  }
};

}  // namespace

Result<TessoraDbSyncResultV1> build_sync_result(SyncResult result) {
  TessoraDbSyncResultV1 record;
  write_initial(record);
  auto written = std::visit(OutcomeWriter{record}, result.outcome);
  if (!written) return std::unexpected(std::move(written.error()));
  return record;
}

std::shared_ptr<SyncHook> wrap_sync_hook(HostSyncHook hook) {
  return std::make_shared<SyncHook>([hook](const SyncResult& result) {
    TessoraDbSyncResultV1 record;
    // build_sync_result takes its argument by value, so the writers move lists out of a copy and
    // the SDK's result stays intact.
    auto built = build_sync_result(result);
    if (built) {
      record = *built;
    } else {
      // A failed build returns no record, so this one is started afresh before the error goes in.
      write_initial(record);
      record.outcome = TESSORADB_SYNC_FAILED_V1;
      write_error(&record.error, built.error());
    }
    hook.function(hook.user_data, &record);
  });
}

}  // namespace tessoradb::app::abi
