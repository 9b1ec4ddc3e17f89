// A sparse session together with the exchange it was opened over, so that
// its synchronisation needs no exchange argument. `SparseSession` borrows
// the exchange (the caller keeps it alive and closes it after the session);
// `SharedSparseSession` shares it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "app/integrator/client_error.hpp"
#include "app/integrator/exchange.hpp"
#include "app/integrator/session.hpp"
#include "app/integrator/sync_digest.hpp"
#include "app/integrator/sync_objects.hpp"
#include "app/integrator/transfer_policies.hpp"

namespace tessoradb::app::integrator {

class SparseSession {
 public:
  // `Session::open_sparse_selected` over `exchange`, paired with it.
  static Result<SparseSession> open(const std::filesystem::path& root,
                                    std::string_view client_identity,
                                    const std::optional<Digest>& revision,
                                    const SessionOptions& options, const Exchange& exchange);

  Session& session() noexcept { return *session_; }
  const Exchange& exchange() const noexcept { return *exchange_; }

  Result<std::optional<PublicationOutcome>> sync(std::optional<std::uint64_t> prefix_count);
  Result<std::optional<PublicationOutcome>> sync_with_uploads(
      std::optional<std::uint64_t> prefix_count, const std::optional<UploadOptions>& uploads);
  Result<void> close();

 private:
  SparseSession(std::unique_ptr<Session> session, const Exchange& exchange) noexcept
      : session_(std::move(session)), exchange_(&exchange) {}

  std::unique_ptr<Session> session_;  // never null
  const Exchange* exchange_;
};

class SharedSparseSession {
 public:
  // A sparse session following the remote head, or pinned to `revision`
  // (read-only), keeping a share of `exchange`.
  static Result<SharedSparseSession> open_sparse_shared(const std::filesystem::path& root,
                                                        std::string_view client_identity,
                                                        const SessionOptions& options,
                                                        std::shared_ptr<const Exchange> exchange);
  static Result<SharedSparseSession> open_at_shared(const std::filesystem::path& root,
                                                    std::string_view client_identity,
                                                    const Digest& revision,
                                                    const SessionOptions& options,
                                                    std::shared_ptr<const Exchange> exchange);

  // Closes the session before the share of the exchange is let go.
  ~SharedSparseSession();
  SharedSparseSession(SharedSparseSession&&) noexcept = default;
  SharedSparseSession& operator=(SharedSparseSession&&) noexcept = default;

  Session& session() noexcept { return *session_; }
  const std::shared_ptr<const Exchange>& exchange() const noexcept { return exchange_; }

  Result<std::optional<PublicationOutcome>> sync(std::optional<std::uint64_t> prefix_count);
  Result<std::optional<PublicationOutcome>> sync_with_uploads(
      std::optional<std::uint64_t> prefix_count, const std::optional<UploadOptions>& uploads);
  Result<void> close();

 private:
  SharedSparseSession(std::unique_ptr<Session> session,
                      std::shared_ptr<const Exchange> exchange) noexcept
      : session_(std::move(session)), exchange_(std::move(exchange)) {}

  std::unique_ptr<Session> session_;
  std::shared_ptr<const Exchange> exchange_;
};

}  // namespace tessoradb::app::integrator
