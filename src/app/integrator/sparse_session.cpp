/*
 * Opens sparse sessions and keeps each one beside the exchange it was opened over, so that the
 * sync calls can supply that exchange themselves. The three open functions go through
 * `Session::open_sparse_selected` and differ in the revision they pass and in whether the exchange
 * is borrowed or shared. Where it is shared, the session must be destroyed before the exchange is
 * let go.
 */
#include "app/integrator/sparse_session.hpp"

#include <utility>

namespace tessoradb::app::integrator {

Result<SparseSession> SparseSession::open(const std::filesystem::path& root,
                                          std::string_view client_identity,
                                          const std::optional<Digest>& revision,
                                          const SessionOptions& options, const Exchange& exchange) {
  auto session = Session::open_sparse_selected(root, client_identity, revision, options, exchange);
  if (!session) return std::unexpected(std::move(session.error()));
  return SparseSession(std::move(*session), exchange);
}

Result<std::optional<PublicationOutcome>> SparseSession::sync(
    std::optional<std::uint64_t> prefix_count) {
  return session_->sync(*exchange_, prefix_count);
}

Result<std::optional<PublicationOutcome>> SparseSession::sync_with_uploads(
    std::optional<std::uint64_t> prefix_count, const std::optional<UploadOptions>& uploads) {
  return session_->sync_with_uploads(*exchange_, prefix_count, uploads);
}

Result<void> SparseSession::close() {
  return session_->close();
}

// `exchange` must not be null: it is dereferenced before anything is checked. If opening fails,
// the share passed in is dropped on return.
Result<SharedSparseSession> SharedSparseSession::open_sparse_shared(
    const std::filesystem::path& root, std::string_view client_identity,
    const SessionOptions& options, std::shared_ptr<const Exchange> exchange) {
  auto session =
      Session::open_sparse_selected(root, client_identity, std::nullopt, options, *exchange);
  if (!session) return std::unexpected(std::move(session.error()));
  return SharedSparseSession(std::move(*session), std::move(exchange));
}

// Differs from `open_sparse_shared` only in passing a revision where that one passes
// `std::nullopt`.
Result<SharedSparseSession> SharedSparseSession::open_at_shared(
    const std::filesystem::path& root, std::string_view client_identity, const Digest& revision,
    const SessionOptions& options, std::shared_ptr<const Exchange> exchange) {
  auto session = Session::open_sparse_selected(root, client_identity, revision, options, *exchange);
  if (!session) return std::unexpected(std::move(session.error()));
  return SharedSparseSession(std::move(*session), std::move(exchange));
}

// Written out because members are destroyed in reverse order of declaration, which would let
// `exchange_` go first. On a moved-from object both pointers are null and the resets do nothing.
SharedSparseSession::~SharedSparseSession() {
  // The runtime refuses to close an exchange a session is still attached
  // to: the session goes first.
  session_.reset();
  exchange_.reset();
}

Result<std::optional<PublicationOutcome>> SharedSparseSession::sync(
    std::optional<std::uint64_t> prefix_count) {
  return session_->sync(*exchange_, prefix_count);
}

Result<std::optional<PublicationOutcome>> SharedSparseSession::sync_with_uploads(
    std::optional<std::uint64_t> prefix_count, const std::optional<UploadOptions>& uploads) {
  return session_->sync_with_uploads(*exchange_, prefix_count, uploads);
}

// Closes the session only; the share of the exchange is held until this object is destroyed or
// assigned over.
Result<void> SharedSparseSession::close() {
  return session_->close();
}

}  // namespace tessoradb::app::integrator
