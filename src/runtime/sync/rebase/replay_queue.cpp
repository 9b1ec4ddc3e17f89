/*
 * Sorts the queued local commits by looking up each transaction id in a map built from the remote
 * recipes. An absent id goes to replay; a present one must also have the same recipe digest, or
 * the whole classification fails without a partial result.
 */
#include "runtime/sync/rebase/replay_queue.hpp"

#include <string_view>
#include <unordered_map>

#include "runtime/sync/rebase/recipe_digest.hpp"

namespace tessoradb::runtime::rebase {

Result<ReplayQueueClassification> classify_replay_queue(
    std::span<const LocalCommit> queued, std::span<const RemoteRecipeDigest> remote_recipes) {
  // Holds views and pointers instead of copies, so the remote recipes must stay alive while it is
  // used.
  std::unordered_map<std::string_view, const Digest*> remote;
  remote.reserve(remote_recipes.size());
  for (const RemoteRecipeDigest& recipe : remote_recipes) {
    if (!remote.emplace(recipe.transaction_id.text(), &recipe.recipe_digest).second) {
      return fail(ErrorKind::Integrity, "remote recipes repeat a transaction ID");
    }
  }

  ReplayQueueClassification out;
  for (const LocalCommit& commit : queued) {
    const auto found = remote.find(commit.transaction_id().text());
    if (found == remote.end()) {
      out.replay.push_back(ReplayItem{commit.recipe(), commit.sequence()});
      continue;
    }
    // Only a commit whose id is found remotely is encoded, so an unencodable recipe queued for
    // replay is not refused here.
    auto local = recipe_digest(commit.recipe());
    if (!local) return fail(local.error().into(ErrorKind::InternalFailure));
    if (*local != *found->second) {
      return fail(TessoraDbRuntimeError::identity_collision(commit.transaction_id().str()));
    }
    out.already_published.push_back(commit.transaction_id());
  }
  return out;
}

}  // namespace tessoradb::runtime::rebase
