/*
 * Settles a published sync against the branch's frozen prefix. It collects the prefix and the
 * branch's identity, profile and key, obtains a plan matching them, and compares the outcome with
 * both before asking the branch to acknowledge the prefix. A failed read or a mismatch returns
 * before that last call.
 */
#include "runtime/branch/publication_apply.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "runtime/sync/publication_plan.hpp"

namespace tessoradb::runtime::publication {
Result<bool> apply(LocalBranch& branch, const PublishedSync& published) {
  auto frozen = branch.frozen_prefix();
  if (!frozen) return std::unexpected(std::move(frozen.error()));
  // With nothing frozen, a base equal to the published revision means the outcome was applied
  // before, so a repeated call gets false instead of an error.
  if (!*frozen) {
    auto base = branch.base_revision();
    if (!base) return std::unexpected(std::move(base.error()));
    if (*base == published.revision) return false;
    return fail(ErrorKind::ContractViolation, "no immutable sync prefix awaits publication");
  }
  const FrozenPrefix& prefix = **frozen;

  auto client_text = branch.client_id();
  if (!client_text) return std::unexpected(std::move(client_text.error()));
  auto client_id = ClientId::parse(*client_text);
  if (!client_id) {
    return fail(ErrorKind::Integrity, "local branch client id is not a client id");
  }
  auto engine_profile = branch.engine_profile();
  if (!engine_profile) return std::unexpected(std::move(engine_profile.error()));
  auto key = branch.encryption_key();
  if (!key) return std::unexpected(std::move(key.error()));

  std::optional<wire::KeyBytes> key_bytes;
  if (*key) key_bytes.emplace(**key);
  std::shared_ptr<const PublicationPlan> plan = published.plan;
  // The carried plan counts only if it publishes these same inputs. Otherwise one is built from
  // the prefix, so the revision compared below belongs to this prefix.
  if (!plan || !plan->publishes(prefix.identifier, prefix.snapshot, *client_id, *engine_profile,
                                key_bytes)) {
    auto rebuilt = make_publication_plan(prefix.identifier, prefix.snapshot, prefix.manifest,
                                         *client_id, *engine_profile, key_bytes);
    if (!rebuilt) return std::unexpected(std::move(rebuilt.error()));
    plan = std::make_shared<const PublicationPlan>(std::move(*rebuilt));
  }

  // The ids are compared in place: a prefix may hold many thousands.
  const auto same_transactions = std::ranges::equal(
      published.transaction_ids, prefix.snapshot.commits, {}, {},
      [](const LocalCommit& commit) -> const TransactionId& { return commit.transaction_id(); });
  // The ids must agree in order and in number: ids A, B against commits A, B, C do not match.
  if (published.identifier != prefix.identifier ||
      published.base_revision != prefix.snapshot.base_revision ||
      published.revision != plan->revision_digest() || !same_transactions) {
    return fail(ErrorKind::ContractViolation, "publication outcome is not for the frozen sync job");
  }
  return branch.acknowledge_frozen_prefix(prefix, published.revision);
}

}  // namespace tessoradb::runtime::publication
