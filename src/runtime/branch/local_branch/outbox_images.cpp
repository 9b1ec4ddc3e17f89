// The after images an open lets go of once it built what it derives from
// them (the checkpoint it believed keeps them on disk), and their reading
// back for a checkpoint written whole again.
#include <array>
#include <utility>
#include <vector>

#include "runtime/branch/branch_state.hpp"
#include "runtime/branch/local_branch/outbox.hpp"
#include "runtime/branch/local_branch/outbox_checkpoint.hpp"

namespace tessoradb::runtime::local_branch {

void Outbox::let_go_of_checkpointed_images() noexcept {
  if (!checkpoint_covers_ || checkpoint_covers_->first >= checkpoint_covers_->second) return;
  commits_.let_go_of_images(segments_.empty() ? checkpoint_covers_->second
                                              : segments_.back().second.second);
}

Result<void> Outbox::restore_images_for_checkpoint(LocalStorage& storage,
                                                   const std::optional<Digest>& base_revision) {
  // Only a whole checkpoint writes commits an open found in the stored one:
  // segments follow what is stored.
  if (checkpoint_plan(base_revision).kind != CheckpointPlan::Kind::Whole ||
      commits_.images_resident(0, commits_.size())) {
    return {};
  }
  // The pieces stored at open are still there (only a checkpoint group
  // replaces them) and still hold each commit they covered; a piece that no
  // longer reads or decodes leaves its commits to their records.
  std::vector<std::pair<LocalName, SequenceRange>> pieces;
  if (checkpoint_covers_ && checkpoint_covers_->first < checkpoint_covers_->second) {
    pieces.emplace_back(branch_state::name(branch_state::kOutboxCheckpointName),
                        *checkpoint_covers_);
  }
  pieces.insert(pieces.end(), segments_.begin(), segments_.end());
  const std::uint64_t first = commits_.first_sequence();
  const std::uint64_t end = first + commits_.size();
  std::vector<bool> restored(commits_.size(), false);
  const auto give_up = [this](TessoraDbRuntimeError error) -> Result<void> {
    commits_.images_restored(false);
    return std::unexpected(std::move(error));
  };
  std::array<char, 32> id_room;
  for (const auto& [name, range] : pieces) {
    if (range.second <= first || range.first >= end) continue;
    auto bytes = storage.read(name);
    if (!bytes) {
      if (bytes.error().kind() != ErrorKind::Missing) return give_up(std::move(bytes.error()));
      continue;
    }
    auto decoded = decode_outbox_checkpoint(*bytes);
    if (!decoded || decoded->commits.empty() || decoded->commits.first_sequence() != range.first) {
      continue;
    }
    const PendingEntries& stored = decoded->commits;
    for (std::size_t k = 0; k < stored.size(); ++k) {
      const std::uint64_t sequence = range.first + k;
      if (sequence < first || sequence >= end) continue;
      const auto position = static_cast<std::size_t>(sequence - first);
      const PendingCommit mine = commits_[position];
      const PendingCommit theirs = stored[k];
      if (mine.images_resident() || theirs.image_count() != 1 ||
          !theirs.has_transaction_id(mine.transaction_id_text(id_room)) ||
          theirs.profile() != mine.profile() ||
          theirs.previous_piece_count() != mine.previous_piece_count() ||
          theirs.piece_count() != mine.piece_count() || theirs.image_index(0) != mine.image_index(0)) {
        continue;
      }
      commits_.restore_image(position, theirs.after_images().front());
      restored[position] = true;
    }
  }
  for (std::size_t position = 0; position < commits_.size(); ++position) {
    if (restored[position] || commits_[position].images_resident()) continue;
    auto record = with_recipe(storage, position);
    if (!record) return give_up(std::move(record.error()));
    commits_.restore_image(position, record->after_images().front());
  }
  commits_.images_restored(true);
  return {};
}

}  // namespace tessoradb::runtime::local_branch
