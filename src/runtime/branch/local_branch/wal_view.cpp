#include "runtime/branch/local_branch/wal_view.hpp"

namespace tessoradb::runtime::local_branch {

std::set<Digest> wal_view_diff_against(const std::optional<WalView>& view,
                                       std::span<const Digest> image) {
  std::set<Digest> served;
  if (!view) return served;
  for (std::size_t index = 0; index < view->size(); ++index) {
    const std::optional<Digest>& entry = (*view)[index];
    if (!entry) continue;
    if (index >= image.size() || image[index] != *entry) served.insert(*entry);
  }
  return served;
}

}  // namespace tessoradb::runtime::local_branch
