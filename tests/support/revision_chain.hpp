// A bucket history published by hand: a chain of revisions, each with its
// pieces, chunks, manifest, revision record, ancestry proof and the head
// swapped to it, plus an optional floor. Built only with the record
// builders, so tests (and benchmarks) of the readers start from exactly
// what a publisher stores. Setup failures throw.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "runtime/domain/domain.hpp"
#include "runtime/domain/local_commit.hpp"
#include "runtime/domain/page_size.hpp"
#include "runtime/domain/wire/hashing.hpp"
#include "runtime/domain/wire/piece_envelope.hpp"
#include "runtime/domain/wire_records/ancestry.hpp"
#include "runtime/domain/wire_records/cells.hpp"
#include "runtime/domain/wire_records/manifest.hpp"
#include "runtime/domain/wire_records/object_keys.hpp"
#include "runtime/domain/wire_records/revision.hpp"
#include "runtime/remote/immutable_batch_reader.hpp"
#include "runtime/remote/remote_reader.hpp"
#include "runtime/storage/bucket_storage.hpp"
#include "runtime/storage/memory_stores/memory_bucket_storage.hpp"

namespace tessoradb::test {

struct ChainOptions {
  runtime::SqliteEngineProfile profile = runtime::SqliteEngineProfile::WalExclusiveV1;
  std::optional<runtime::wire::EncryptionKey> key;
  // Pages of every revision; page 0 is the same in all of them.
  std::size_t pages = 3;
  // Whether heads name an ancestry proof.
  bool proofs = true;
  // When not 0, page i holds the content of page i % repeat_after, so pages
  // repeat within a revision.
  std::size_t repeat_after = 0;
  // The client the revisions are published by.
  std::string client_id = "client-1";
  // Bytes of comment each revision's statement carries, for revisions of
  // a given size.
  std::size_t statement_padding = 0;
};

inline runtime::wire::EncryptionKey chain_key(std::uint8_t seed = 7) {
  runtime::wire::EncryptionKey key{};
  for (std::size_t at = 0; at < key.size(); ++at) key[at] = static_cast<std::uint8_t>(seed + at);
  return key;
}

class RevisionChain {
 public:
  explicit RevisionChain(std::shared_ptr<runtime::BucketStorage> bucket, ChainOptions options = {})
      : bucket_(std::move(bucket)), options_(std::move(options)) {}

  // The page at `index` of revision number `revision` (0 = the first).
  static runtime::Bytes page(std::uint64_t revision, std::uint64_t index) {
    runtime::Bytes bytes(runtime::kPageBytes, static_cast<std::uint8_t>(index));
    const std::uint64_t tag = index == 0 ? 0 : revision + 1;
    std::memcpy(bytes.data(), &tag, sizeof tag);
    std::memcpy(bytes.data() + sizeof tag, &index, sizeof index);
    return bytes;
  }

  // Publishes one more revision on top of the last and swaps the head to it.
  // Its one transaction is "tx-" and its number, unless one is given.
  runtime::Digest publish(std::optional<std::string> transaction_id = std::nullopt) {
    using namespace runtime;
    const std::uint64_t number = revisions_.size();
    // Repeated pages are made, hashed and stored once.
    std::map<std::uint64_t, Digest> made;
    std::vector<Digest> pieces;
    pieces.reserve(options_.pages);
    for (std::uint64_t index = 0; index < options_.pages; ++index) {
      const std::uint64_t source = options_.repeat_after ? index % options_.repeat_after : index;
      auto found = made.find(source);
      if (found == made.end()) {
        const Bytes plain = page(number, source);
        found = made.emplace(source, Digest::of(plain)).first;
        put(wire_records::piece_key(found->second).value(), piece_envelope(plain));
      }
      pieces.push_back(found->second);
    }
    return publish_pieces(std::move(pieces), std::move(transaction_id));
  }

  // The same with the pages given, each of exactly one page's size (a real
  // database's, for instance).
  runtime::Digest publish_pages(const std::vector<runtime::Bytes>& pages,
                                std::optional<std::string> transaction_id = std::nullopt) {
    using namespace runtime;
    std::vector<Digest> pieces;
    for (const Bytes& plain : pages) {
      pieces.push_back(Digest::of(plain));
      put(wire_records::piece_key(pieces.back()).value(), piece_envelope(plain));
    }
    return publish_pieces(std::move(pieces), std::move(transaction_id));
  }

  // A revision over pieces already stored.
  runtime::Digest publish_pieces(std::vector<runtime::Digest> pieces,
                                 std::optional<std::string> transaction_id = std::nullopt) {
    using namespace runtime;
    const std::uint64_t number = revisions_.size();
    const Manifest manifest = wire_records::build_manifest(pieces);
    for (std::size_t at = 0; at < manifest.chunks.size(); ++at) {
      put(wire_records::chunk_key(manifest.chunk_digests[at]).value(),
          wire_records::encode_chunk(manifest.chunks[at]));
    }
    const Bytes manifest_bytes = wire_records::encode_manifest(manifest.chunk_digests);
    put(wire_records::manifest_key(Digest::of(manifest_bytes)).value(), manifest_bytes);

    std::optional<wire::KeyBytes> key;
    if (options_.key) key.emplace(*options_.key);
    const std::string id = transaction_id.value_or("tx-" + std::to_string(number));
    std::string sql = "INSERT INTO t DEFAULT VALUES";
    if (options_.statement_padding > 0) {
      sql += " /*" + std::string(options_.statement_padding, 'p') + "*/";
    }
    Recipe recipe =
        Recipe::create(id, {Statement{std::move(sql), {'S', 'V', 'B', '1', 0, 0, 0, 0}}}).value();
    std::optional<Digest> parent;
    if (!revisions_.empty()) parent = revisions_.back();
    Revision revision =
        wire_records::make_revision(parent, manifest, options_.client_id, options_.profile,
                                    number + 1, {std::move(recipe)}, {0}, key)
            .value();
    const Bytes revision_bytes = wire_records::encode_revision(revision).value();
    const Digest digest = Digest::of(revision_bytes);
    put(wire_records::revision_key(digest).value(), revision_bytes);
    revisions_.push_back(digest);
    revision_bytes_.push_back(revision_bytes);
    pieces_.push_back(std::move(pieces));

    proofs_.emplace_back();
    if (options_.proofs) {
      prove_head();
    } else {
      set_head(Head{digest, 1, HeadState::Open, std::nullopt});
    }
    return digest;
  }

  // Stores the ancestry proof of the newest revision (every revision from
  // the first) and swaps the head to name it.
  void prove_head() {
    using namespace runtime;
    const AncestryProof built = AncestryProof::build(std::nullopt, revisions_).value();
    const Bytes proof_bytes = wire_records::encode_ancestry_proof(built);
    const Digest proof = Digest::of(proof_bytes);
    put(wire_records::proof_key(proof).value(), proof_bytes);
    proofs_.back() = proof;
    set_head(Head{revisions_.back(), 1, HeadState::Open, proof});
  }

  // The client of the revisions published from now on.
  void set_client(std::string client_id) { options_.client_id = std::move(client_id); }

  void publish_many(std::size_t count) {
    for (std::size_t n = 0; n < count; ++n) publish();
  }

  // Swaps the head cell to `head`.
  void set_head(const runtime::Head& head) {
    swap(true, runtime::wire_records::encode_head(head).value());
  }
  // Swaps the floor cell to revision number `revision`.
  void set_floor(std::size_t revision) {
    swap(false, runtime::wire_records::encode_floor(revisions_.at(revision)));
  }

  runtime::Head head() const {
    return runtime::wire_records::decode_head(bucket_->head_get().value()).value();
  }
  const std::vector<runtime::Digest>& revisions() const noexcept { return revisions_; }
  const runtime::Digest& revision(std::size_t number) const { return revisions_.at(number); }
  const runtime::Bytes& revision_bytes(std::size_t number) const {
    return revision_bytes_.at(number);
  }
  const std::vector<runtime::Digest>& pieces(std::size_t number) const {
    return pieces_.at(number);
  }
  const std::optional<runtime::Digest>& proof(std::size_t number) const {
    return proofs_.at(number);
  }
  runtime::Bytes piece_envelope(const runtime::Bytes& plain) const {
    using namespace runtime;
    if (options_.key) return wire::encode_sealed_piece(*options_.key, plain).value();
    return wire::encode_plain_piece(plain).value();
  }
  runtime::BucketStorage& bucket() const noexcept { return *bucket_; }

 private:
  void put(const runtime::BucketKey& key, const runtime::Bytes& bytes) {
    bucket_->put(key, bytes).value();
  }

  void swap(bool head, const runtime::Bytes& bytes) {
    auto current = head ? bucket_->head_get() : bucket_->floor_get();
    runtime::CellExpectation expected;
    if (current) expected = std::span<const std::uint8_t>(*current);
    const bool swapped =
        (head ? bucket_->head_swap(expected, bytes) : bucket_->floor_swap(expected, bytes)).value();
    if (!swapped) throw std::runtime_error("cell changed under the revision chain");
  }

  std::shared_ptr<runtime::BucketStorage> bucket_;
  ChainOptions options_;
  std::vector<runtime::Digest> revisions_;
  std::vector<runtime::Bytes> revision_bytes_;
  std::vector<std::vector<runtime::Digest>> pieces_;
  std::vector<std::optional<runtime::Digest>> proofs_;
};

// A reader of `bucket` whose batches run on `concurrency` worker threads.
inline runtime::RemoteReader platform_reader(std::shared_ptr<runtime::BucketStorage> bucket,
                                             ChainOptions options = {},
                                             std::uint64_t concurrency = 4) {
  return runtime::RemoteReader::with_platform_reader(std::move(bucket), options.profile,
                                                     options.key, concurrency)
      .value();
}

// A reader of a new, empty in-memory bucket.
inline runtime::RemoteReader memory_reader() {
  return platform_reader(std::make_shared<runtime::MemoryBucketStorage>());
}

}  // namespace tessoradb::test
