// The stepwise synchronisation methods of `Session`: prepare, exchange and
// apply a sync, rebase or resync after a conflict, recover a rebase an
// earlier process left prepared, and start an asynchronous sync operation.
#include <limits>
#include <utility>

#include "app/integrator/call_discipline.hpp"
#include "app/integrator/exchange.hpp"
#include "app/integrator/rebase_details.hpp"
#include "app/integrator/session.hpp"
#include "app/integrator/sync_errors.hpp"
#include "app/integrator/sync_operation.hpp"

namespace tessoradb::app::integrator {

namespace session_sync_file {
namespace {

// Stands in for an absent prefix count, so a caller passing this very maximum asks for the same
// thing as one passing none.
constexpr std::uint64_t kWholeOutbox = std::numeric_limits<std::uint64_t>::max();
// The only outcome kind `prepare_rebase` accepts.
constexpr std::uint32_t kConflictKind = 2;

}  // namespace
}  // namespace session_sync_file

// The returned object carries the runtime's token together with this session's handle;
// `prepare_rebase` later compares that handle to refuse a sync prepared by another session.
Result<std::optional<PreparedSync>> Session::prepare_sync(
    std::optional<std::uint64_t> prefix_count) {
  auto scope = enter_call_scope();
  if (!scope) return std::unexpected(std::move(scope.error()));
  if (auto open = require_open(); !open) return std::unexpected(std::move(open.error()));
  std::uint64_t token = 0;
  if (auto prepared = checked_call(*api, api->session_prepare_sync, handle,
                                   prefix_count.value_or(session_sync_file::kWholeOutbox), &token);
      !prepared) {
    return std::unexpected(std::move(prepared.error()));
  }
  // Token 0 from a successful call means nothing was prepared: the caller gets an empty optional,
  // not an error.
  if (token == 0) return std::optional<PreparedSync>{};
  return std::optional<PreparedSync>(std::in_place, *api, token, handle);
}

Result<bool> Session::apply_sync(const PublicationOutcome& outcome) {
  if (auto open = require_open(); !open) return std::unexpected(std::move(open.error()));
  // Checked before the token is read, so that a token is never sent to the runtime beside the
  // handle of a session it does not belong to.
  if (outcome.session() != handle) return std::unexpected(sync_errors::outcome_of_another_engine());
  auto scope = enter_call_scope();
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto token = outcome.require_open();
  if (!token) return std::unexpected(std::move(token.error()));
  std::uint32_t applied = 0;
  if (auto done = checked_call(*api, api->session_apply_sync, handle, *token, &applied); !done) {
    return std::unexpected(std::move(done.error()));
  }
  // The outcome is applied in the branch from here: what follows must not
  // turn it into a failure a caller might retry.
  auto flag = strict_flag(applied, "applied");
  // Reached only once the runtime call has succeeded, so a refused or failed apply does not wake
  // the driver.
  after_write();
  return flag;
}

// Makes a rebase token from a prepared sync and the conflict it met, without applying it; that is
// left to `apply_rebase`. Ownership is checked first, then the call scope and the bucket call are
// taken, and both are held until this returns, so they span the runtime call.
Result<PreparedRebase> Session::prepare_rebase(const PreparedSync& prepared,
                                               const PublicationOutcome& conflict,
                                               const Exchange& exchange) {
  if (auto open = require_open(); !open) return std::unexpected(std::move(open.error()));
  if (prepared.session() != handle) {
    return std::unexpected(sync_errors::prepared_of_another_engine());
  }
  // One refusal covers two cases: an outcome of another session, and an outcome of this session
  // that is not a conflict.
  if (conflict.session() != handle || conflict.kind != session_sync_file::kConflictKind) {
    return std::unexpected(sync_errors::conflict_of_another_engine());
  }
  auto scope = enter_call_scope();
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto bucket_call = exchange.begin_bucket_call();
  if (!bucket_call) return std::unexpected(std::move(bucket_call.error()));
  if (auto open = exchange.require_open(); !open) return std::unexpected(std::move(open.error()));
  auto prepared_token = prepared.require_open();
  if (!prepared_token) return std::unexpected(std::move(prepared_token.error()));
  auto outcome_token = conflict.require_open();
  if (!outcome_token) return std::unexpected(std::move(outcome_token.error()));
  std::uint64_t rebase = 0;
  if (auto done = checked_call(*api, api->session_prepare_rebase, handle, exchange.handle(),
                               *prepared_token, *outcome_token, &rebase);
      !done) {
    return std::unexpected(std::move(done.error()));
  }
  // A successful call is expected to give a token here, so it is checked before being wrapped;
  // `recover_prepared_rebase` instead reads 0 as a normal answer.
  auto token = returned_handle(rebase, "prepared-rebase token");
  if (!token) return std::unexpected(std::move(token.error()));
  return PreparedRebase(*api, *token, handle);
}

// Needs neither a prepared sync nor a conflict, only an open exchange. The result is the same type
// `prepare_rebase` gives, so `apply_rebase` handles both.
Result<PreparedRebase> Session::prepare_resync(const Exchange& exchange) {
  if (auto open = require_open(); !open) return std::unexpected(std::move(open.error()));
  if (auto open = exchange.require_open(); !open) return std::unexpected(std::move(open.error()));
  auto scope = enter_call_scope();
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto bucket_call = exchange.begin_bucket_call();
  if (!bucket_call) return std::unexpected(std::move(bucket_call.error()));
  std::uint64_t rebase = 0;
  if (auto done =
          checked_call(*api, api->session_prepare_resync, handle, exchange.handle(), &rebase);
      !done) {
    return std::unexpected(std::move(done.error()));
  }
  auto token = returned_handle(rebase, "prepared-rebase token");
  if (!token) return std::unexpected(std::move(token.error()));
  return PreparedRebase(*api, *token, handle);
}

Result<std::optional<PreparedRebase>> Session::recover_prepared_rebase() {
  if (auto open = require_open(); !open) return std::unexpected(std::move(open.error()));
  auto scope = enter_call_scope();
  if (!scope) return std::unexpected(std::move(scope.error()));
  std::uint64_t rebase = 0;
  if (auto done = checked_call(*api, api->session_recover_prepared_rebase, handle, &rebase);
      !done) {
    return std::unexpected(std::move(done.error()));
  }
  // As in `prepare_sync`, 0 is a success with nothing to hand over: no rebase was found to
  // recover.
  if (rebase == 0) return std::optional<PreparedRebase>{};
  return std::optional<PreparedRebase>(std::in_place, *api, rebase, handle);
}

// Does not release the token, whether it succeeds or fails. A caller that prepared or recovered
// the rebase releases it afterwards, as `apply_and_release` does.
Result<RebaseResult> Session::apply_rebase(const PreparedRebase& rebase) {
  if (auto open = require_open(); !open) return std::unexpected(std::move(open.error()));
  if (rebase.session() != handle) return std::unexpected(sync_errors::rebase_of_another_engine());
  auto scope = enter_call_scope();
  if (!scope) return std::unexpected(std::move(scope.error()));
  TessoraDbRuntimeRebaseResultV1 record{};
  // Size and version are filled in before the call, and the size is also passed as an argument of
  // its own.
  record.size = sizeof(record);
  record.version = 1;
  // A released rebase has handle 0; it is stopped here and never reaches the runtime.
  if (rebase.handle() == 0) return std::unexpected(sync_errors::rebase_released());
  if (auto done = checked_call(*api, api->session_apply_rebase, handle, rebase.handle(), &record,
                               static_cast<std::uint32_t>(sizeof(record)));
      !done) {
    return std::unexpected(std::move(done.error()));
  }
  // The rebase is installed in the branch from here.
  auto details = take_buffer(*api, record.details);
  // A failure to take or decode the details is kept in `result` and not returned at once, so that
  // `after_write` still runs for the rebase already installed.
  auto result = details ? rebase_result_from_raw(record, *details)
                        : Result<RebaseResult>(std::unexpected(std::move(details.error())));
  after_write();
  return result;
}

namespace session_sync_file {
namespace {

// Applies a freshly prepared rebase and releases its token whatever the
// apply did; the apply's failure comes first, then the release's.
Result<RebaseResult> apply_and_release(Session& session, PreparedRebase rebase) {
  auto result = session.apply_rebase(rebase);
  auto released = rebase.release();
  if (!result) return result;
  if (!released) return std::unexpected(std::move(released.error()));
  return result;
}

}  // namespace
}  // namespace session_sync_file

// Prepares and applies in one call. The guards `prepare_rebase` took are gone when it returns, and
// `apply_rebase` enters a call scope of its own. Only the rebase token made here is released;
// `prepared` and `conflict` stay with the caller.
Result<RebaseResult> Session::rebase(const PreparedSync& prepared,
                                     const PublicationOutcome& conflict, const Exchange& exchange) {
  auto prepared_rebase = prepare_rebase(prepared, conflict, exchange);
  if (!prepared_rebase) return std::unexpected(std::move(prepared_rebase.error()));
  return session_sync_file::apply_and_release(*this, std::move(*prepared_rebase));
}

// The exchange serves the prepare step alone; the apply step works from the token.
Result<RebaseResult> Session::resync(const Exchange& exchange) {
  auto prepared_rebase = prepare_resync(exchange);
  if (!prepared_rebase) return std::unexpected(std::move(prepared_rebase.error()));
  return session_sync_file::apply_and_release(*this, std::move(*prepared_rebase));
}

// Checks nothing itself and hands the session's call scope to the operation. An absent prefix
// count is passed on as absent, not replaced by `kWholeOutbox` as in `prepare_sync`.
Result<SyncOperation> Session::start_sync(std::optional<std::uint64_t> prefix_count) {
  return SyncOperation::start(*api, handle, call_scope, prefix_count);
}

}  // namespace tessoradb::app::integrator
