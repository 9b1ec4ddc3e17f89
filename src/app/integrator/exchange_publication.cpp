// The exchange step of a stepwise sync: one prepared sync published through
// this exchange, with upload options of its own or the exchange's.
#include "app/integrator/call_discipline.hpp"
#include "app/integrator/exchange.hpp"
#include "app/integrator/sync_objects.hpp"

namespace tessoradb::app::integrator {

Result<PublicationOutcome> Exchange::exchange_with_uploads(
    const PreparedSync& prepared, const std::optional<UploadOptions>& uploads) const {
  if (auto open = require_open(); !open) return std::unexpected(std::move(open.error()));
  auto token = prepared.require_open();
  if (!token) return std::unexpected(std::move(token.error()));
  auto call = begin_call();
  if (!call) return std::unexpected(std::move(call.error()));

  TessoraDbRuntimeSyncOutcomeV1 record{};
  auto publish = [&](const TessoraDbRuntimeUploadOptionsV1* raw) {
    auto error = native_error();
    const std::int32_t status = api_->exchange_execute_with_uploads(
        call->handle, *token, raw, &record, static_cast<std::uint32_t>(sizeof(record)), &error);
    return checked(*api_, status, error);
  };
  Result<void> published;
  if (uploads) {
    auto made = uploads->with_raw(publish);
    if (!made) return std::unexpected(std::move(made.error()));
    published = std::move(*made);
  } else {
    published = publish(nullptr);
  }
  if (!published) return std::unexpected(std::move(published.error()));
  return sync_outcome_from_raw(*api_, record, prepared.session());
}

Result<PublicationOutcome> Exchange::exchange(const PreparedSync& prepared) const {
  return exchange_with_uploads(prepared, std::nullopt);
}

}  // namespace tessoradb::app::integrator
