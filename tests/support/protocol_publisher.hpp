// A publisher written by hand that follows the bucket's publication rules:
// it builds on whatever revision the head names, defers while the head is
// cleaning, uploads the complete object set of its new revision (pieces,
// chunks, ancestry proof from the floor, manifest, revision), and swaps the
// head from the bytes it observed, keeping their epoch. Staging and swapping
// are separate steps so that tests can run other writers between them.
// Setup failures throw.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "runtime/domain/domain.hpp"
#include "runtime/domain/local_commit.hpp"
#include "runtime/domain/page_size.hpp"
#include "runtime/domain/wire/piece_envelope.hpp"
#include "runtime/domain/wire_records/ancestry.hpp"
#include "runtime/domain/wire_records/cells.hpp"
#include "runtime/domain/wire_records/manifest.hpp"
#include "runtime/domain/wire_records/object_keys.hpp"
#include "runtime/domain/wire_records/revision.hpp"
#include "runtime/domain/wire_records/revision_reader.hpp"
#include "runtime/storage/bucket_storage.hpp"

namespace tessoradb::test {

class ProtocolPublisher {
 public:
  enum class Staged : std::uint8_t {
    Ready,     // objects uploaded; `swap` may win
    Deferred,  // the head is cleaning
    Damaged,   // the retained history could not be read (moved meanwhile)
  };

  // `client` names the revisions' client and prefixes its transaction ids.
  ProtocolPublisher(std::shared_ptr<runtime::BucketStorage> bucket, std::string client)
      : bucket_(std::move(bucket)), client_(std::move(client)) {}

  // Page `index` of this client's revision number `number`: page 0 is the
  // same for every client, page 1 for every revision of one client.
  runtime::Bytes page(std::uint64_t number, std::uint64_t index) const {
    runtime::Bytes bytes(runtime::kPageBytes, static_cast<std::uint8_t>(index));
    const std::string tag =
        index == 0 ? "shared" : client_ + (index == 1 ? "" : "-" + std::to_string(number));
    std::memcpy(bytes.data() + 16, tag.data(), std::min<std::size_t>(tag.size(), 64));
    return bytes;
  }

  Staged stage() {
    using namespace runtime;
    staged_.reset();
    auto observed = bucket_->head_get();
    std::optional<Bytes> head_bytes;
    std::optional<Head> head;
    if (observed) {
      head_bytes = *observed;
      head = wire_records::decode_head(*observed).value();
      if (head->state == HeadState::Cleaning) return Staged::Deferred;
    } else if (observed.error().kind() != ErrorKind::Missing) {
      throw std::runtime_error(observed.error().debug_string());
    }

    std::vector<Digest> retained;  // oldest first
    std::optional<Digest> predecessor;
    if (head) {
      auto floor_bytes = bucket_->floor_get();
      std::optional<Digest> floor;
      if (floor_bytes) floor = wire_records::decode_floor(*floor_bytes).value();
      std::optional<Digest> current = head->revision;
      while (current) {
        auto bytes = bucket_->get(wire_records::revision_key(*current).value());
        if (!bytes) return Staged::Damaged;
        const Revision revision = wire_records::decode_revision(*bytes).value();
        retained.push_back(*current);
        if (floor && *current == *floor) {
          predecessor = revision.parent();
          break;
        }
        current = revision.parent();
      }
      std::ranges::reverse(retained);
    }

    const std::uint64_t number = published_++;
    std::vector<Digest> pieces;
    for (std::uint64_t index = 0; index < 3; ++index) {
      const Bytes plain = page(number, index);
      pieces.push_back(Digest::of(plain));
      put(wire_records::piece_key(pieces.back()).value(), wire::encode_plain_piece(plain).value());
    }
    const Manifest manifest = wire_records::build_manifest(pieces);
    for (std::size_t at = 0; at < manifest.chunks.size(); ++at) {
      put(wire_records::chunk_key(manifest.chunk_digests[at]).value(),
          wire_records::encode_chunk(manifest.chunks[at]));
    }
    const std::string id = client_ + "-tx-" + std::to_string(number);
    Recipe recipe =
        Recipe::create(
            id, {Statement{"INSERT INTO t DEFAULT VALUES", {'S', 'V', 'B', '1', 0, 0, 0, 0}}})
            .value();
    std::optional<Digest> parent;
    if (head) parent = head->revision;
    const Revision revision =
        wire_records::make_revision(parent, manifest, client_, SqliteEngineProfile::WalExclusiveV1,
                                    number + 1, {std::move(recipe)}, {0}, std::nullopt)
            .value();
    const Bytes revision_bytes = wire_records::encode_revision(revision).value();
    const Digest digest = Digest::of(revision_bytes);
    retained.push_back(digest);
    const Bytes proof_bytes =
        wire_records::encode_ancestry_proof(AncestryProof::build(predecessor, retained).value());
    const Digest proof = Digest::of(proof_bytes);
    put(wire_records::proof_key(proof).value(), proof_bytes);
    const Bytes manifest_bytes = wire_records::encode_manifest(manifest.chunk_digests);
    put(wire_records::manifest_key(Digest::of(manifest_bytes)).value(), manifest_bytes);
    put(wire_records::revision_key(digest).value(), revision_bytes);

    const Head next{digest, head ? head->epoch : 0, HeadState::Open, proof};
    staged_ = Swap{std::move(head_bytes), wire_records::encode_head(next).value(), digest};
    return Staged::Ready;
  }

  // Swaps the head to the staged revision; true when the swap won.
  bool swap() {
    if (!staged_) throw std::logic_error("nothing staged");
    runtime::CellExpectation expected;
    if (staged_->expected) expected = std::span<const std::uint8_t>(*staged_->expected);
    const bool won = bucket_->head_swap(expected, staged_->replacement).value();
    if (won) last_ = staged_->revision;
    staged_.reset();
    return won;
  }

  // Stages and swaps until a swap wins; false when the head is cleaning.
  bool publish() {
    for (int attempt = 0; attempt < 8; ++attempt) {
      const Staged staged = stage();
      if (staged == Staged::Deferred) return false;
      if (staged == Staged::Ready && swap()) return true;
    }
    throw std::runtime_error("publication kept losing");
  }

  bool has_staged() const noexcept { return staged_.has_value(); }
  const std::optional<runtime::Digest>& last_published() const noexcept { return last_; }

 private:
  struct Swap {
    std::optional<runtime::Bytes> expected;
    runtime::Bytes replacement;
    runtime::Digest revision;
  };

  void put(const runtime::BucketKey& key, const runtime::Bytes& bytes) {
    bucket_->put(key, bytes).value();
  }

  std::shared_ptr<runtime::BucketStorage> bucket_;
  std::string client_;
  std::uint64_t published_ = 0;
  std::optional<Swap> staged_;
  std::optional<runtime::Digest> last_;
};

}  // namespace tessoradb::test
