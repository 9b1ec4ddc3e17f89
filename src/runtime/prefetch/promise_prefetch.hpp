// `PromisePrefetchRuntime`: the prefetch coordinator driven on the caller's
// thread, for a host whose bucket reads happen outside the library. The
// host asks what to do (`poll`), performs each read it is handed and gives
// the stored bytes back (`complete`), installs sealed background batches
// through the runtime (`apply_install`, `fail_install`), and collects
// demanded pages by ticket. The runtime checks every identity handed back
// and decodes and verifies the bytes itself. No threads, no locks: one
// caller owns it.
//
// Open -> Closed (`close`, `abort`): guarded operations fail; queued reads
// are still handed out and completed; open demands resolve to a closed
// failure unless their page arrived first; `poll` answers Drained once no
// read is active. Closed -> Finished (`finish`, only when drained): every
// operation but `status`, `abort` and `close` fails. The first abort
// failure is kept and returned by guarded operations and, once, by
// `finish`. Request ids, demand tickets and install numbers share one
// sequence; the runtime id comes from a process-wide counter starting at 1.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <variant>

#include "runtime/branch/local_branch/local_branch.hpp"
#include "runtime/domain/bytes.hpp"
#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/domain/pinned_revision_read.hpp"
#include "runtime/domain/wire/hashing.hpp"
#include "runtime/prefetch/prefetch_install.hpp"
#include "runtime/prefetch/prefetch_options.hpp"
#include "runtime/prefetch/prefetch_runtime.hpp"
#include "runtime/prefetch/statement_hint.hpp"
#include "runtime/remote/concurrency_policy.hpp"
#include "runtime/remote/remote_reader.hpp"

namespace tessoradb::runtime {

// One read order: the object to read; only the two ids count on return.
struct PromisePrefetchRequest {
  BucketKey key;
  Digest revision;
  Digest piece;
  std::uint64_t runtime_id = 0;
  std::uint64_t request_id = 0;
  std::uint64_t index = 0;
};

// One install order; only the runtime id and install number count on return.
struct PromiseInstallTicket {
  Digest revision;
  std::uint64_t runtime_id = 0;
  std::uint64_t install_number = 0;
  std::uint64_t cache_generation = 0;
  std::uint64_t install_sequence = 0;
  std::uint64_t page_count = 0;
};

// One pending demand; only the runtime id and ticket count on return.
struct PromiseDemandTicket {
  BucketKey key;
  Digest revision;
  Digest piece;
  std::uint64_t index = 0;
  std::uint64_t runtime_id = 0;
  std::uint64_t ticket = 0;
};

struct PromisePrefetchPoll {
  struct Read {
    PromisePrefetchRequest request;
  };
  struct Install {
    PromiseInstallTicket ticket;
  };
  struct Idle {};
  // Closed, and no read outstanding.
  struct Drained {};
  std::variant<Read, Install, Idle, Drained> value;
};

struct PromiseDemandOutcome {
  struct Ready {
    Bytes bytes;
  };
  // Ask again after completing reads.
  struct Wait {};
  struct Ticket {
    PromiseDemandTicket ticket;
  };
  std::variant<Ready, Wait, Ticket> value;
};

class PromisePrefetchRuntime {
 public:
  static Result<PromisePrefetchRuntime> create(const RemoteReader& reader, PrefetchOptions options);
  // internal_failure when the process has handed out every runtime id (the
  // id is consumed even when building the coordinator then fails).
  static Result<PromisePrefetchRuntime> with_clock(const RemoteReader& reader,
                                                   PrefetchOptions options,
                                                   std::shared_ptr<const MonotonicClock> clock);

  PromisePrefetchRuntime(PromisePrefetchRuntime&& other) noexcept;
  PromisePrefetchRuntime& operator=(PromisePrefetchRuntime&&) = delete;
  // Closes the coordinator of a runtime neither closed nor finished.
  ~PromisePrefetchRuntime();

  // Guarded: the abort failure, else contract_violation once closed.
  Result<void> begin_statement(const StatementHint& hint);
  Result<void> end_statement(std::optional<ResidentBase> residency);
  Result<void> bind_generation(PinnedRevisionRead pinned, std::set<Digest> resident,
                               std::uint64_t local_budget);
  Result<void> fail_resolution();
  Result<void> enter_foreground();
  Result<void> leave_foreground();
  Result<void> observe_page(std::uint64_t page_index, bool demand);
  Result<PromiseDemandOutcome> demand(std::uint64_t page_index, const Digest& digest);
  Result<void> apply_install(const PromiseInstallTicket& ticket, LocalBranch& branch);
  Result<void> fail_install(const PromiseInstallTicket& ticket);

  Result<PromisePrefetchPoll> poll();
  // The host's bytes as stored in the bucket, or its failure.
  Result<void> complete(const PromisePrefetchRequest& request, Result<Bytes> result);
  // Nothing yet, or the page, or the read's failure.
  Result<std::optional<Bytes>> demand_result(const PromiseDemandTicket& ticket);

  void abort(TessoraDbRuntimeError failure);
  void close();
  Result<void> finish();
  PrefetchStatus status() const { return coordinator_.status(); }
  std::uint64_t runtime_id() const noexcept { return runtime_id_; }

 private:
  enum class InstallState : std::uint8_t { Sealed, HandedOut };
  struct PendingRead {
    PreparedPrefetchTransfer transfer;
    std::uint64_t request_id = 0;
  };
  struct ActiveRead {
    PreparedPrefetchTransfer transfer;
    std::uint64_t started_ns = 0;
  };
  struct ActiveInstall {
    SharedPrefetchInstallBatch batch;
    std::uint64_t install_number = 0;
    InstallState state = InstallState::Sealed;
  };
  struct DemandState {
    PreparedPieceRead read;
    RequestToken token = 0;
    std::uint64_t index = 0;
  };

  PromisePrefetchRuntime(PrefetchCoordinator coordinator,
                         std::shared_ptr<const MonotonicClock> clock, std::uint64_t runtime_id,
                         std::optional<wire::EncryptionKey> key);

  Result<void> guard() const;
  Result<std::uint64_t> draw();
  Result<void> enqueue(PreparedTransfers transfers);
  Result<void> enqueue_result(Result<PreparedTransfers> transfers);
  Result<ActiveInstall> take_install(const PromiseInstallTicket& ticket);
  PromiseInstallTicket ticket_of(const ActiveInstall& install) const;

  std::deque<PendingRead> queue_;
  PrefetchCoordinator coordinator_;
  std::optional<TessoraDbRuntimeError> terminal_;
  std::optional<ActiveInstall> install_;
  std::shared_ptr<const MonotonicClock> clock_;  // never null
  std::uint64_t runtime_id_;
  std::map<std::uint64_t, ActiveRead> active_;
  // Tokens of every transfer queued or handed out and not yet completed.
  std::set<RequestToken> in_flight_;
  std::map<std::uint64_t, DemandState> demands_;
  std::map<RequestToken, std::uint64_t> tickets_;
  std::map<RequestToken, Result<Bytes>> completed_;
  std::uint64_t sequence_ = 0;
  std::optional<wire::EncryptionKey> key_;
  bool closed_ = false;
  bool finished_ = false;
  // False once moved from, so the moved-from shell closes nothing.
  bool owns_ = true;
};

}  // namespace tessoradb::runtime
