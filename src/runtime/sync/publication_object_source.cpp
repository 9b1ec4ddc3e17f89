#include "runtime/sync/publication_object_source.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include "runtime/domain/wire/piece_envelope.hpp"
#include "runtime/domain/wire/wire_error.hpp"
#include "runtime/domain/wire_records/object_keys.hpp"
#include "runtime/platform/named_thread.hpp"
#include "runtime/sync/sync_errors.hpp"

namespace tessoradb::runtime::publication {
namespace {

// Below this a record is checked where it is stored: a thread costs more
// than hashing it. Not chosen by a benchmark: publication_bench
// (BM_Publication) runs the check, but its records, of 100 commits at most,
// stay below this, so only the inline check is measured there. The bound is
// set by reasoning, where hashing the record takes well over what starting
// and joining a thread costs.
constexpr std::size_t kRevisionCheckedAheadFrom = std::size_t{256} << 10;

bool revision_named_by_its_bytes(const PublicationPlan& plan) {
  return Digest::of(plan.revision_bytes()) == plan.revision_digest();
}

}  // namespace

struct PublicationObjectSource::RevisionCheck {
  // On the check's own thread. A check that could not be made there (out of
  // memory) is left to the waiter.
  void run(const PublicationPlan& plan) noexcept {
    std::optional<bool> outcome;
    try {
      outcome = revision_named_by_its_bytes(plan);
    } catch (...) {
    }
    {
      const std::lock_guard lock(mutex);
      matches = outcome;
      settled = true;
    }
    settled_changed.notify_all();
  }
  bool wait(const PublicationPlan& plan) {
    std::unique_lock lock(mutex);
    settled_changed.wait(lock, [this] { return settled; });
    return matches ? *matches : revision_named_by_its_bytes(plan);
  }

  std::mutex mutex;
  std::condition_variable settled_changed;
  bool settled = false;         // guarded by mutex
  std::optional<bool> matches;  // guarded by mutex
};

PublicationObjectSource::PublicationObjectSource(const PreparedSync& prepared, RemoteReader& reader,
                                                 EncodedProof proof, bool complete)
    : prepared_(prepared),
      plan_(*prepared.plan()),
      reader_(reader),
      pieces_(complete ? plan_.all_pieces() : plan_.new_pieces()),
      chunks_(complete ? plan_.all_chunks() : plan_.changed_chunks()),
      proof_(std::move(proof)),
      complete_(complete) {
  if (plan_.revision_bytes().size() >= kRevisionCheckedAheadFrom) {
    auto check = std::make_shared<RevisionCheck>();
    auto started =
        platform::start_named_thread({"tessoradb_runtime-revision-check", "tdb-rev-check"},
                                     [check, plan = prepared.plan()] { check->run(*plan); });
    if (started) {
      revision_check_ = std::move(check);
      revision_checker_ = std::move(*started);
    }
  }
  if (!complete_) return;
  const auto& digests = plan_.piece_digests();
  for (std::uint64_t index = 0; index < digests.size(); ++index) {
    if (!is_new_piece(digests[index])) base_pieces_.try_emplace(digests[index], index);
  }
}

PublicationObjectSource::~PublicationObjectSource() {
  if (revision_checker_.joinable()) revision_checker_.join();
}

bool PublicationObjectSource::is_new_piece(const Digest& digest) const {
  return std::binary_search(plan_.new_pieces().begin(), plan_.new_pieces().end(), digest);
}

Result<ImmutableObject> PublicationObjectSource::piece_object(const Digest& digest) {
  auto object_name = wire_records::piece_key(digest);
  if (!object_name) return std::unexpected(std::move(object_name.error()));
  const std::optional<wire::EncryptionKey> key = prepared_.encryption_key();
  const auto encode = [key](std::span<const std::uint8_t> page) -> Result<Bytes> {
    auto envelope = key ? wire::encode_sealed_piece(*key, page) : wire::encode_plain_piece(page);
    if (!envelope) return std::unexpected(wire::to_runtime_error(envelope.error()));
    return std::move(*envelope);
  };

  // Only the read stays on this thread; checking, compressing and sealing
  // the page run on the worker that stores it.
  auto local = prepared_.read_local_piece_unchecked(digest);
  if (!local) return std::unexpected(std::move(local.error()));
  if (*local) {
    return ImmutableObject{
        std::move(*object_name), std::move(**local), [digest, encode](Bytes page) -> Result<Bytes> {
          if (auto checked = PreparedSync::check_local_piece(digest, page); !checked) {
            return std::unexpected(std::move(checked.error()));
          }
          return encode(page);
        }};
  }
  const auto& base = prepared_.base_revision();
  if (!complete_ || !base || is_new_piece(digest)) {
    return std::unexpected(sync::local_piece_missing(digest));
  }
  const auto mapped = base_pieces_.find(digest);
  if (mapped == base_pieces_.end()) {
    return fail(ErrorKind::ContractViolation, "complete upload piece is outside the prepared base");
  }
  auto fetched = reader_.fetch_piece(*base, mapped->second, digest);
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  if (Digest::of(*fetched) != digest) {
    return fail(ErrorKind::Integrity, "piece encoder changed the prepared digest");
  }
  return ImmutableObject{std::move(*object_name), std::move(*fetched),
                         [encode](Bytes page) { return encode(page); }};
}

Result<std::optional<ImmutableObject>> PublicationObjectSource::next_object() {
  if (next_piece_ < pieces_.size()) {
    auto object = piece_object(pieces_[next_piece_++]);
    if (!object) return std::unexpected(std::move(object.error()));
    return std::move(*object);
  }
  if (next_chunk_ < chunks_.size()) {
    const EncodedChunk& chunk = chunks_[next_chunk_++];
    auto key = wire_records::chunk_key(chunk.digest);
    if (!key) return std::unexpected(std::move(key.error()));
    return ImmutableObject{std::move(*key), chunk.bytes};
  }
  if (proof_) {
    EncodedProof proof = std::move(*proof_);
    proof_.reset();
    if (Digest::of(proof.bytes) != proof.digest) {
      return fail(ErrorKind::Integrity, "ancestry proof name disagrees with its bytes");
    }
    auto key = wire_records::proof_key(proof.digest);
    if (!key) return std::unexpected(std::move(key.error()));
    return ImmutableObject{std::move(*key), std::move(proof.bytes)};
  }
  if (manifest_pending_) {
    manifest_pending_ = false;
    const Digest& named = plan_.revision_record().manifest_digest();
    if (Digest::of(plan_.manifest_bytes()) != named) {
      return fail(ErrorKind::Integrity, "revision manifest name disagrees with its bytes");
    }
    auto key = manifest_key(named);
    if (!key) return std::unexpected(std::move(key.error()));
    return ImmutableObject{std::move(*key), plan_.manifest_bytes()};
  }
  if (revision_pending_) {
    revision_pending_ = false;
    auto key = revision_key(plan_.revision_digest());
    if (!key) return std::unexpected(std::move(key.error()));
    // The put stores the plan's bytes in place and may stage them while the
    // check runs; it waits for the check (started ahead, or made here when
    // the record is small) before the record can be seen under its name.
    const std::shared_ptr<const PublicationPlan>& plan = prepared_.plan();
    return ImmutableObject{std::move(*key),
                           Bytes{},
                           {},
                           std::shared_ptr<const Bytes>(plan, &plan->revision_bytes()),
                           [plan, check = revision_check_]() -> Result<void> {
                             const bool named_by_its_bytes =
                                 check ? check->wait(*plan) : revision_named_by_its_bytes(*plan);
                             if (!named_by_its_bytes) {
                               return fail(ErrorKind::Integrity,
                                           "revision name disagrees with its bytes");
                             }
                             return {};
                           }};
  }
  return std::optional<ImmutableObject>();
}

}  // namespace tessoradb::runtime::publication
