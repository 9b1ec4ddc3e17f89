// The WAL view: what the WAL capture tells the branch about the pages its
// write-ahead log currently serves, one optional piece digest per page index.
// The branch keeps only the latest view, in memory, and uses it for one thing:
// a piece the log still serves must not be evicted while the image no longer
// names it at that page.
#pragma once

#include <optional>
#include <set>
#include <span>
#include <vector>

#include "runtime/domain/domain.hpp"
#include "runtime/domain/local_commit.hpp"

namespace tessoradb::runtime {

// Entry i names the piece the log serves for page i; none where it serves no
// page.
using WalView = std::vector<std::optional<Digest>>;

namespace local_branch {

// The view's share of the protected pieces against an image: every digest the
// view names at a page the image lacks (index at or beyond its length) or
// names differently. Entries that agree with the image add nothing; no view
// adds nothing.
std::set<Digest> wal_view_diff_against(const std::optional<WalView>& view,
                                       std::span<const Digest> image);

// The same against the image a commit makes of `image`: `piece_count` long,
// `after_images` (ascending by index, one for every page it grows by, as a
// valid commit has) replacing the digests at their indexes. The image after
// is never built: a commit's cost stays that of its own pages plus one walk
// of the view, however large the database.
std::set<Digest> wal_view_diff_after_commit(const std::optional<WalView>& view,
                                            std::span<const Digest> image,
                                            std::span<const AfterImage> after_images,
                                            std::uint64_t piece_count);

}  // namespace local_branch
}  // namespace tessoradb::runtime
