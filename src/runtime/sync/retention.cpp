/*
 * Checks collection requests and retention bounds when they are created, so that decide can rely
 * on positive, ordered bounds. The decision depends only on the length passed in and those bounds;
 * no count is kept between calls.
 */
#include "runtime/sync/retention.hpp"

#include "runtime/sync/sync_errors.hpp"

namespace tessoradb::runtime {

Result<CollectionRequest> CollectionRequest::create(std::uint64_t keep_last) {
  if (keep_last == 0) {
    return fail(ErrorKind::ContractViolation, "collection keep_last must be positive");
  }
  return CollectionRequest(keep_last);
}

Result<BoundedRetentionPolicy> BoundedRetentionPolicy::create(std::uint64_t target,
                                                              std::uint64_t high_watermark) {
  if (target == 0 || high_watermark == 0) {
    return fail(ErrorKind::ContractViolation, "retention bounds must be positive");
  }
  // Equal bounds would leave a collected history still at the watermark, so the next decide would
  // ask again.
  if (target >= high_watermark) {
    return std::unexpected(sync::watermark_not_above_target());
  }
  return BoundedRetentionPolicy(target, high_watermark);
}

Result<std::optional<CollectionRequest>> BoundedRetentionPolicy::decide(
    std::uint64_t retained_revisions) {
  // Reaching the watermark is enough: with target 10 and watermark 15, a length of 14 gives no
  // request and 15 gives keep_last 10.
  if (retained_revisions < high_watermark_) return std::optional<CollectionRequest>();
  auto request = CollectionRequest::create(target_);
  if (!request) return std::unexpected(std::move(request.error()));
  return std::optional<CollectionRequest>(*request);
}

}  // namespace tessoradb::runtime
