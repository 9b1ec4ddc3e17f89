/*
 * Holds runtime tokens as move-only client objects and gives each token back through one shared
 * release rule. A token of 0 means there is nothing to release, which is how moved-from and
 * released objects become inert. Objects that belong to a sync operation keep its resource alive
 * through a shared pointer and leave the token to it; the others release their own.
 * `sync_outcome_from_raw` turns a runtime record into an outcome and settles who owns the token on
 * failure. The objects keep a pointer to the `RuntimeApi`, so it must outlive them.
 */
#include "app/integrator/sync_objects.hpp"

#include <span>
#include <utility>

#include "app/integrator/call_discipline.hpp"
#include "app/integrator/client_errors.hpp"
#include "app/integrator/sync_errors.hpp"
#include "runtime/domain/utf8.hpp"

namespace tessoradb::app::integrator {

// Takes no lock: when the last shared holder goes, no other holder is left to race with. A
// destructor cannot report a failure, so the result is dropped.
SyncOperationResource::~SyncOperationResource() {
  if (handle_ != 0) static_cast<void>(api_->sync_operation_release(handle_, nullptr));
}

Result<std::uint64_t> SyncOperationResource::require_open() const {
  auto guard = mutex_.lock();
  if (guard.poisoned()) return std::unexpected(sync_errors::operation_lock_poisoned());
  if (handle_ == 0) return std::unexpected(sync_errors::operation_released());
  return handle_;
}

Result<void> SyncOperationResource::release() {
  auto guard = mutex_.lock();
  if (guard.poisoned()) return std::unexpected(sync_errors::operation_lock_poisoned());
  if (handle_ == 0) return {};
  // The lock is held across the runtime call, so two concurrent releases cannot both pass the zero
  // check and release the same handle twice.
  auto released = checked_call(*api_, api_->sync_operation_release, handle_);
  if (released) handle_ = 0;
  return released;
}

namespace sync_objects_file {
namespace {

// Releases a token the object owns unless an operation owns it: a token of
// 0, or one an operation owns, succeeds without a call (and is forgotten).
template <typename Release>
Result<void> release_token(const RuntimeApi& api, Release release, std::uint64_t& token,
                           const SharedSyncOperation& operation) {
  if (token == 0) return {};
  // Forgetting the token makes this object unusable at once, while the operation and its other
  // holders keep theirs.
  if (operation) {
    token = 0;
    return {};
  }
  // The token is cleared only on success; clearing it earlier would leave a failed release with
  // nothing to retry.
  auto released = checked_call(api, release, token);
  if (released) token = 0;
  return released;
}

}  // namespace
}  // namespace sync_objects_file

// Setting the source token to 0 keeps the source's destructor from releasing what this object now
// owns.
PreparedSync::PreparedSync(PreparedSync&& other) noexcept
    : api_(other.api_),
      handle_(std::exchange(other.handle_, 0)),
      session_(other.session_),
      operation_(std::move(other.operation_)) {}

PreparedSync& PreparedSync::operator=(PreparedSync&& other) noexcept {
  if (this != &other) {
    // The old token must go before the fields are overwritten, as it needs the old `api_` and
    // `operation_` and would otherwise be lost. The self-assignment test above keeps this from
    // releasing the very token being moved.
    static_cast<void>(release());
    api_ = other.api_;
    handle_ = std::exchange(other.handle_, 0);
    session_ = other.session_;
    operation_ = std::move(other.operation_);
  }
  return *this;
}

PreparedSync::~PreparedSync() {
  static_cast<void>(release());
}

Result<std::uint64_t> PreparedSync::require_open() const {
  // The operation is asked first because its release ends the use of its tokens, even though
  // `handle_` here is still nonzero.
  if (operation_) {
    if (auto open = operation_->require_open(); !open) return open;
  }
  if (handle_ == 0) return std::unexpected(sync_errors::prepared_released());
  return handle_;
}

Result<void> PreparedSync::release() {
  return sync_objects_file::release_token(*api_, api_->prepared_release, handle_, operation_);
}

// The public fields stay readable in the source where they are plain values, but its token becomes
// 0, so only the new object can release it.
PublicationOutcome::PublicationOutcome(PublicationOutcome&& other) noexcept
    : published(other.published),
      head_epoch(other.head_epoch),
      has_remote_epoch(other.has_remote_epoch),
      remote_epoch(other.remote_epoch),
      reason(std::move(other.reason)),
      identifier(other.identifier),
      transaction_count(other.transaction_count),
      kind(other.kind),
      base_revision(other.base_revision),
      revision(other.revision),
      remote_revision(other.remote_revision),
      api_(other.api_),
      handle_(std::exchange(other.handle_, 0)),
      session_(other.session_),
      operation_(std::move(other.operation_)) {}

PublicationOutcome& PublicationOutcome::operator=(PublicationOutcome&& other) noexcept {
  if (this != &other) {
    static_cast<void>(release());
    published = other.published;
    head_epoch = other.head_epoch;
    has_remote_epoch = other.has_remote_epoch;
    remote_epoch = other.remote_epoch;
    reason = std::move(other.reason);
    identifier = other.identifier;
    transaction_count = other.transaction_count;
    kind = other.kind;
    base_revision = other.base_revision;
    revision = other.revision;
    remote_revision = other.remote_revision;
    api_ = other.api_;
    handle_ = std::exchange(other.handle_, 0);
    session_ = other.session_;
    operation_ = std::move(other.operation_);
  }
  return *this;
}

PublicationOutcome::~PublicationOutcome() {
  static_cast<void>(release());
}

Result<std::uint64_t> PublicationOutcome::require_open() const {
  if (operation_) {
    if (auto open = operation_->require_open(); !open) return open;
  }
  if (handle_ == 0) return std::unexpected(sync_errors::outcome_released());
  return handle_;
}

Result<void> PublicationOutcome::release() {
  return sync_objects_file::release_token(*api_, api_->outcome_release, handle_, operation_);
}

// The copy carries the same token and operation. Releasing either one zeroes only its own
// `handle_`, because `release_token` makes no call when an operation is set. Without an operation,
// two copies would each release the token, hence the empty result.
std::optional<PublicationOutcome> PublicationOutcome::share_operation_outcome() const {
  if (!operation_) return std::nullopt;
  PublicationOutcome copy(*api_, handle_, session_, operation_);
  copy.published = published;
  copy.head_epoch = head_epoch;
  copy.has_remote_epoch = has_remote_epoch;
  copy.remote_epoch = remote_epoch;
  copy.reason = reason;
  copy.identifier = identifier;
  copy.transaction_count = transaction_count;
  copy.kind = kind;
  copy.base_revision = base_revision;
  copy.revision = revision;
  copy.remote_revision = remote_revision;
  return copy;
}

Result<PublicationOutcome> sync_outcome_from_raw(const RuntimeApi& api,
                                                 const TessoraDbRuntimeSyncOutcomeV1& record,
                                                 std::uint64_t session,
                                                 SharedSyncOperation operation) {
  const std::uint64_t token = record.outcome;
  // Must run before `operation` is moved into the outcome below; afterwards the pointer would be
  // null and a token owned by the operation would be released here.
  auto abandon = [&](Error failure) -> Result<PublicationOutcome> {
    if (token != 0 && !operation) static_cast<void>(api.outcome_release(token, nullptr));
    return std::unexpected(std::move(failure));
  };
  // Taken before the record is validated, so that the buffer is also dealt with when the outcome
  // is refused.
  auto reason = take_buffer(api, record.reason);
  if (!reason) return abandon(std::move(reason.error()));
  // A token of 0 is refused even with a valid kind, since 0 stands for released in these objects.
  // For example, kind 2 with token 7 passes, while kind 3 with token 7 is refused and 7 is
  // released if no operation owns it.
  if (token == 0 || (record.kind != 1 && record.kind != 2)) {
    return abandon(invalid_state("sync outcome"));
  }
  // From here the outcome object holds the token, so its destructor takes over the cleanup that
  // `abandon` did.
  PublicationOutcome outcome(api, token, session, std::move(operation));
  outcome.published = record.kind == 1;
  outcome.kind = record.kind;
  outcome.head_epoch = record.head_epoch;
  outcome.has_remote_epoch = record.has_remote_epoch != 0;
  outcome.remote_epoch = record.remote_epoch;
  // Bytes that are not valid UTF-8 do not fail the call; the conversion is lossy and returns a
  // string in any case.
  outcome.reason = runtime::lossy_utf8(std::span<const std::uint8_t>(*reason));
  outcome.identifier = digest_from(record.identifier);
  outcome.transaction_count = record.transaction_count;
  if (record.has_base_revision != 0) outcome.base_revision = digest_from(record.base_revision);
  // Depends on the kind and not on a presence flag, unlike the base and remote revisions around
  // it.
  if (outcome.published) outcome.revision = digest_from(record.revision);
  if (record.has_remote_revision != 0) {
    outcome.remote_revision = digest_from(record.remote_revision);
  }
  return outcome;
}

PreparedRebase::PreparedRebase(PreparedRebase&& other) noexcept
    : api_(other.api_), handle_(std::exchange(other.handle_, 0)), session_(other.session_) {}

PreparedRebase& PreparedRebase::operator=(PreparedRebase&& other) noexcept {
  if (this != &other) {
    static_cast<void>(release());
    api_ = other.api_;
    handle_ = std::exchange(other.handle_, 0);
    session_ = other.session_;
  }
  return *this;
}

PreparedRebase::~PreparedRebase() {
  static_cast<void>(release());
}

// A rebase has no owning operation, so the null argument makes a nonzero token lead to a runtime
// call.
Result<void> PreparedRebase::release() {
  return sync_objects_file::release_token(*api_, api_->rebase_release, handle_, nullptr);
}

}  // namespace tessoradb::app::integrator
