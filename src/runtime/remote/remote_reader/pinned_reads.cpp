// Piece reads pinned to one revision, and the classification of an absent
// piece as damage (still retained) or retired history.
#include "runtime/remote/remote_checks.hpp"
#include "runtime/remote/remote_errors.hpp"
#include "runtime/remote/remote_reader.hpp"

namespace tessoradb::runtime {
namespace {

// The bucket keys of a batch, which must read one pinned revision.
Result<std::vector<BucketKey>> batch_keys(std::span<const PreparedPieceRead> reads) {
  std::vector<BucketKey> keys;
  keys.reserve(reads.size());
  for (const auto& read : reads) {
    // The check is against the first read, which therefore matches itself. A missing piece is
    // later classified by the revision of reads.front() alone, so a batch mixing revisions could
    // be judged by the wrong one. An empty span never reaches front() and yields no keys.
    if (read.revision != reads.front().revision) {
      return fail(ErrorKind::ContractViolation, "one immutable batch must use one pinned revision");
    }
    keys.push_back(read.key);
  }
  return keys;
}

}  // namespace

Result<PinnedRevisionRead> RemoteReader::pin_revision_read(const Digest& revision) {
  auto snapshot = resolve_revision_lazily(revision);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  const auto& hot = (*snapshot)->revision->revision.hot_pieces();
  // The pinned read shares the snapshot's piece list and gets its own copy of the hot pieces. It
  // therefore stays usable after the snapshot drops out of the two-entry cache in
  // resolve_revision.
  auto pinned = PinnedRevisionRead::create(revision, (*snapshot)->pieces,
                                           std::make_shared<const std::vector<std::uint64_t>>(hot));
  // The manifest check already bounds the hot pieces by the page count.
  if (!pinned) return std::unexpected(pinned.error().into(ErrorKind::Integrity));
  return std::move(*pinned);
}

Result<Bytes> RemoteReader::fetch_piece(const Digest& revision, std::uint64_t index,
                                        const Digest& digest) {
  auto pinned = pin_revision_read(revision);
  if (!pinned) return std::unexpected(std::move(pinned.error()));
  auto read = prepare_piece_read(*pinned, index, digest);
  if (!read) return std::unexpected(std::move(read.error()));
  auto page = fetch_prepared_piece(*read);
  // Only a Missing error is reclassified, which may cost a resolution of the retained history.
  // Other failures reach the caller unchanged.
  if (!page && page.error().kind() == ErrorKind::Missing) {
    return std::unexpected(raise_missing_piece(*read, std::move(page.error())));
  }
  return page;
}

TessoraDbRuntimeError RemoteReader::raise_missing_piece(const PreparedPieceRead& read,
                                                        TessoraDbRuntimeError error) {
  // The classification replaces the error it is given, so a failure of another kind would be lost
  // here. It is answered with ContractViolation instead.
  if (error.kind() != ErrorKind::Missing) {
    return {ErrorKind::ContractViolation, "missing-piece classification requires a Missing error"};
  }
  return classify_missing(read.revision, "retained revision piece is missing");
}

Result<std::vector<Bytes>> RemoteReader::fetch_prepared_pieces(
    std::span<const PreparedPieceRead> reads) {
  // An empty batch must return here, because the code below takes the revision from reads.front().
  if (reads.empty()) return std::vector<Bytes>();
  auto keys = batch_keys(reads);
  if (!keys) return std::unexpected(std::move(keys.error()));
  // Each page is opened (authenticated, decompressed and checked against
  // its digest) on the worker that read it.
  const std::optional<wire::EncryptionKey>& key = encryption_key_;
  // The index passed to the callback addresses reads and keys alike, since batch_keys keeps the
  // order and adds one key per read. The callback borrows the key and the span, so both must
  // outlive the batch.
  auto pages =
      batch_reader_->read_and_open(*bucket_, *keys, [&key, reads](std::size_t at, Bytes bytes) {
        return decode_prepared_piece(key, reads[at], bytes);
      });
  if (!pages) {
    if (pages.error().kind() != ErrorKind::Missing) return pages;
    return std::unexpected(
        classify_missing(reads.front().revision, "retained revision piece is missing"));
  }
  if (pages->size() != reads.size()) {
    return std::unexpected(remote::batch_omitted_result());
  }
  return pages;
}

Result<std::vector<Bytes>> RemoteReader::fetch_prepared_pieces_with_service(
    std::span<const PreparedPieceRead> reads, ImmutableReadService& service) {
  if (reads.empty()) return std::vector<Bytes>();
  auto keys = batch_keys(reads);
  if (!keys) return std::unexpected(std::move(keys.error()));
  return decode_piece_batch(reads, service.read(*keys),
                            "immutable read service omitted a prepared result");
}

// Takes the fetch result with its error still inside, so a Missing error from a read service is
// classified as in fetch_prepared_pieces. Here the pages are decoded one after another on the
// calling thread.
Result<std::vector<Bytes>> RemoteReader::decode_piece_batch(
    std::span<const PreparedPieceRead> reads, Result<std::vector<Bytes>> fetched,
    std::string_view omitted_message) {
  if (!fetched) {
    if (fetched.error().kind() != ErrorKind::Missing) return fetched;
    return std::unexpected(
        classify_missing(reads.front().revision, "retained revision piece is missing"));
  }
  // The counts must agree before the loop, which indexes the fetched bytes by the position of the
  // read.
  if (fetched->size() != reads.size()) {
    return fail(ErrorKind::InternalFailure, std::string(omitted_message));
  }
  std::vector<Bytes> pages;
  pages.reserve(reads.size());
  for (std::size_t at = 0; at < reads.size(); ++at) {
    auto page = decode_prepared_piece(encryption_key_, reads[at], (*fetched)[at]);
    // One page that fails to decode fails the whole batch; the pages already decoded are dropped.
    if (!page) return std::unexpected(std::move(page.error()));
    pages.push_back(std::move(*page));
  }
  return pages;
}

}  // namespace tessoradb::runtime
