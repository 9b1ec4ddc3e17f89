/*
 * Builds reference-counted recipes and checks their parts before any list is taken from the
 * caller. The checked factories run the shared refusals, then the outcome checks, then the
 * settings checks, and only then hand the parts to `make`, which lays them out in one block or
 * keeps the lists. Copies share that block, and `let_go` frees it with the last owner. Change
 * summaries are held as marks, while their statements and outcomes come from two static tables. A
 * process-wide counter of bytes is raised in `make` and lowered in `let_go`.
 */
#include "runtime/domain/recipe.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <type_traits>

#include "runtime/domain/sql.hpp"

namespace tessoradb::runtime {
namespace {

// Names are matched exactly, letter case included. The list serves both rendering and checking,
// because `canonical_setting` renders again through `connection_setting`; removing a name makes
// settings already recorded under it fail validation.
constexpr std::array<std::string_view, 9> kRecordedSettings = {
    "cache_size",         "query_only",          "temp_store",
    "foreign_keys",       "trusted_schema",      "cell_size_check",
    "recursive_triggers", "case_sensitive_like", "ignore_check_constraints",
};

bool simple_value_byte(char byte) noexcept {
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
         (byte >= '0' && byte <= '9') || byte == '_';
}

// One optional sign, then at least one letter, digit or "_": nothing that
// could close the quoted value or smuggle a second statement.
bool simple_value(std::string_view value) noexcept {
  // Only one sign is dropped, so "-2000" passes, while "+-1" fails on its second sign and a lone
  // "-" fails as empty.
  if (value.starts_with('+') || value.starts_with('-')) value.remove_prefix(1);
  return !value.empty() && std::ranges::all_of(value, simple_value_byte);
}

// Whether `setting` is exactly what `connection_setting` renders for the
// schema, name and value it spells.
bool canonical_setting(std::string_view setting) {
  constexpr std::string_view kLead = "PRAGMA ";
  if (!setting.starts_with(kLead)) return false;
  const std::string_view rest = setting.substr(kLead.size());
  const std::size_t assign = rest.find("='");
  if (assign == std::string_view::npos) return false;
  const std::size_t value_start = assign + 2;
  if (!rest.ends_with('\'') || value_start >= rest.size()) return false;
  const std::string_view value = rest.substr(value_start, rest.size() - 1 - value_start);

  std::string_view schema;
  std::string_view name = rest.substr(0, assign);
  if (const std::size_t dot = name.find('.'); dot != std::string_view::npos) {
    schema = name.substr(0, dot);
    name = name.substr(dot + 1);
  }
  const auto rendered = connection_setting(schema, name, value);
  return rendered && *rendered == setting;
}

// Requires the commit flag to be true at the last index and false at every other, so a missing,
// early or repeated commit fails alike. Empty lists would pass the loop; the callers refuse an
// empty statement list beforehand.
bool checked_predicates_hold(const std::vector<Statement>& statements,
                             const std::vector<StatementOutcome>& outcomes,
                             const std::optional<std::string>& context) noexcept {
  if (outcomes.size() != statements.size()) return false;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (!outcomes[i].valid()) return false;
    // Exactly one terminal event, and it ends the transaction.
    if (outcomes[i].is_physical_commit() != (i + 1 == outcomes.size())) return false;
  }
  return !context || !context->empty();
}

// As above, for outcomes held as runs: each distinct outcome is judged once,
// and the commit's must be the last one's alone.
bool checked_predicates_hold(const std::vector<Statement>& statements, const OutcomeRuns& outcomes,
                             const std::optional<std::string>& context) noexcept {
  if (outcomes.size() != statements.size() || outcomes.empty()) return false;
  const std::span<const StatementOutcome> distinct = outcomes.distinct();
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    if (!distinct[i].valid()) return false;
    if (distinct[i].is_physical_commit() != (i + 1 == distinct.size())) return false;
  }
  // The loop sees a run only once, so two commits at the end could look like one. Five equal
  // inserts and a commit are held as two distinct outcomes, and the last run's length must be 1.
  if (outcomes.last_run_length() != 1) return false;
  return !context || !context->empty();
}

constexpr ValidationError kOutcomesRefused{"outcomes", "invalid checked recipe predicates"};
constexpr ValidationError kSettingsRefused{"settings", "invalid recipe connection settings"};

// The refusal every recipe shares: an empty transaction id, then no
// statement.
std::optional<ValidationError> legacy_refusal(std::string_view transaction_id,
                                              const std::vector<Statement>& statements) {
  if (transaction_id.empty()) {
    return ValidationError{"transaction_id", "transaction_id must be a non-empty string"};
  }
  if (statements.empty()) {
    return ValidationError{"statements", "recipe statements cannot be empty"};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> connection_setting(std::string_view schema, std::string_view name,
                                              std::string_view value) {
  if (std::ranges::find(kRecordedSettings, name) == kRecordedSettings.end()) return std::nullopt;
  if (!schema.empty() && schema != "main" && schema != "temp") return std::nullopt;
  if (!simple_value(value)) return std::nullopt;
  std::string text = "PRAGMA ";
  if (!schema.empty()) {
    text += schema;
    text += '.';
  }
  text += name;
  text += "='";
  text += value;
  text += '\'';
  return text;
}

// The enum's numeric value is the index, so the order of the table in `summary_statements` must
// follow the enum.
const Statement& change_summary_statement(ChangeSummary summary) {
  return Recipe::summary_statements()[static_cast<std::size_t>(summary)];
}

const StatementOutcome& change_summary_outcome() {
  return Recipe::summary_outcomes()[0];
}

const Statement* Recipe::summary_statements() noexcept {
  static const std::array<Statement, 2> kStatements = [] {
    const StatementParams none =
        encode_bindings(SqliteBindings()).value_or(std::vector<std::uint8_t>());
    return std::array<Statement, 2>{
        Statement{StatementText(change_summary_sql(ChangeSummary::Total)), none},
        Statement{StatementText(change_summary_sql(ChangeSummary::ChangesAndTotal)), none}};
  }();
  return kStatements.data();
}

const StatementOutcome* Recipe::summary_outcomes() noexcept {
  // Read from SQLite's counts in the transaction, after a step that ended
  // without error, by a statement that reads nothing.
  static const std::array<StatementOutcome, 2> kOutcomes = [] {
    const ExecutionObservation observation{ExecutionPhase::Step, 0, 0, true, true, true};
    return std::array<StatementOutcome, 2>{StatementOutcome::observed(observation),
                                           StatementOutcome::observed(observation)};
  }();
  return kOutcomes.data();
}

namespace {

// See `Recipe::held_bytes`. Relaxed: a statistic, read apart from any data.
std::atomic<std::size_t> recipe_bytes_held{0};

}  // namespace

std::size_t Recipe::held_bytes() noexcept {
  return recipe_bytes_held.load(std::memory_order_relaxed);
}

// `make` adds this figure and `let_go` subtracts it, so it must not change during the body's life.
// It uses nothing that `with_settings` can alter: replacing the settings in place leaves it the
// same.
std::size_t Recipe::Body::counted_bytes() const noexcept {
  std::size_t bytes = sizeof(Body) + id_size;
  if (in_place) {
    bytes += statement_count * (sizeof(Statement) + (checked ? sizeof(StatementOutcome) : 0));
  } else {
    bytes += listed_statements.capacity() * sizeof(Statement) +
             listed_outcomes.size() * sizeof(std::uint32_t);
  }
  return bytes;
}

Recipe::Body* Recipe::make(std::string_view transaction_id, std::vector<Statement>& statements,
                           OutcomeRuns* outcomes, std::optional<std::string> context,
                           std::vector<std::string> settings, SummaryMarks* summaries) {
  assert(!outcomes || outcomes->size() == statements.size());
  const std::size_t count = statements.size();
  const bool in_place = count <= kMostInPlace;
  const std::size_t placed = in_place ? count : 0;
  const std::size_t placed_outcomes = outcomes ? placed : 0;
  // One allocation holds the body, the statements, the outcomes and the id, in that order. Three
  // checked statements reserve room for three of each; nine exceed `kMostInPlace`, so only the
  // body and the id are placed and the lists are kept. An allocation failure here leaves the
  // caller's lists untouched.
  void* block = ::operator new(sizeof(Body) + placed * sizeof(Statement) +
                               placed_outcomes * sizeof(StatementOutcome) + transaction_id.size());
  Body* body = ::new (block) Body{.statement_count = count,
                                  .id_size = transaction_id.size(),
                                  .checked = outcomes != nullptr,
                                  .in_place = in_place,
                                  .context = std::move(context),
                                  .settings = std::move(settings)};
  if (in_place) {
    // The outcomes are copied out of their runs first: the library does not
    // promise that an outcome's copy cannot throw (none of its parts
    // allocates), and a failed copy must leave the caller's lists as they
    // were. Moving statements cannot throw, so the body is whole from there.
    static_assert(std::is_nothrow_move_constructible_v<Statement>);
    if (outcomes) {
      StatementOutcome* const to = body->placed_outcomes();
      try {
        std::uninitialized_copy(outcomes->begin(), outcomes->end(), to);
      } catch (...) {
        // The library has already destroyed the outcomes it had copied, and no statement has been
        // placed, so only the body and the block are left to release.
        body->~Body();
        ::operator delete(block);
        throw;
      }
    }
    std::uninitialized_move(statements.begin(), statements.end(), body->placed_statements());
    // Swapping with a fresh vector frees the caller's buffer, which `clear` would keep.
    std::vector<Statement>().swap(statements);
    if (outcomes) *outcomes = OutcomeRuns();
  } else {
    body->listed_statements = std::exchange(statements, std::vector<Statement>());
    if (outcomes) body->listed_outcomes = std::exchange(*outcomes, OutcomeRuns());
  }
  if (summaries != nullptr) body->summaries = std::exchange(*summaries, SummaryMarks());
  if (!transaction_id.empty()) {
    std::memcpy(const_cast<char*>(body->id_text()), transaction_id.data(), transaction_id.size());
  }
  recipe_bytes_held.fetch_add(body->counted_bytes(), std::memory_order_relaxed);
  return body;
}

void Recipe::Body::let_go(Body* body) noexcept {
  // Acquire too: the last holder must see every other holder's reads done.
  if (body->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Read before anything is destroyed, as the figure comes from the body's own fields and lists.
  recipe_bytes_held.fetch_sub(body->counted_bytes(), std::memory_order_relaxed);
  // The arrays behind the body were built by hand, and the body's destructor knows nothing of
  // them. They go first because their addresses and count are read from the body.
  if (body->in_place) {
    std::destroy_n(body->placed_statements(), body->statement_count);
    if (body->checked) std::destroy_n(body->placed_outcomes(), body->statement_count);
  }
  body->~Body();
  ::operator delete(static_cast<void*>(body));
}

bool Recipe::operator==(const Recipe& other) const {
  if (body_ == other.body_) return true;
  return transaction_id() == other.transaction_id() && statements() == other.statements() &&
         outcomes() == other.outcomes() && context() == other.context() &&
         settings() == other.settings();
}

Validated<Recipe> Recipe::create(std::string_view transaction_id,
                                 std::vector<Statement> statements) {
  return create_taking(transaction_id, statements);
}

Validated<Recipe> Recipe::create_taking(std::string_view transaction_id,
                                        std::vector<Statement>& statements) {
  if (auto refused = legacy_refusal(transaction_id, statements)) {
    return std::unexpected(std::move(*refused));
  }
  return Recipe(make(transaction_id, statements, nullptr, std::nullopt, {}));
}

Validated<Recipe> Recipe::checked_taking(std::string_view transaction_id,
                                         std::vector<Statement>& statements,
                                         std::vector<StatementOutcome>& outcomes,
                                         std::optional<std::string> context,
                                         std::vector<std::string> settings) {
  if (auto refused = legacy_refusal(transaction_id, statements)) {
    return std::unexpected(std::move(*refused));
  }
  if (!checked_predicates_hold(statements, outcomes, context)) {
    return std::unexpected(kOutcomesRefused);
  }
  if (!std::ranges::all_of(settings, [](const std::string& s) { return canonical_setting(s); })) {
    return std::unexpected(kSettingsRefused);
  }
  OutcomeRuns runs(outcomes);
  Recipe made(make(transaction_id, statements, &runs, std::move(context), std::move(settings)));
  // Emptied only now that `make` has returned: had it thrown, this line would not have run.
  std::vector<StatementOutcome>().swap(outcomes);
  return made;
}

Validated<Recipe> Recipe::checked_taking(std::string_view transaction_id,
                                         std::vector<Statement>& statements,
                                         std::vector<StatementOutcome>& outcomes,
                                         SummaryMarks& summaries,
                                         std::optional<std::string> context,
                                         std::vector<std::string> settings) {
  if (summaries.empty()) {
    return checked_taking(transaction_id, statements, outcomes, std::move(context),
                          std::move(settings));
  }
  if (auto refused = legacy_refusal(transaction_id, statements)) {
    return std::unexpected(std::move(*refused));
  }
  // A summary's outcome is valid and never the commit, so the transaction's
  // last statement is a stored one, whose outcome the stored ones' checks
  // judge.
  if (summaries.at(statements.size() + summaries.count() - 1) ||
      !checked_predicates_hold(statements, outcomes, context)) {
    // With three stored statements and two marks the places run from 0 to 4, and a mark at 4 is
    // refused, since the transaction would then end in a summary rather than its commit. The
    // subtraction cannot wrap, because an empty statement list was refused above.
    return std::unexpected(kOutcomesRefused);
  }
  if (!std::ranges::all_of(settings, [](const std::string& s) { return canonical_setting(s); })) {
    return std::unexpected(kSettingsRefused);
  }
  OutcomeRuns runs(outcomes);
  Recipe made(
      make(transaction_id, statements, &runs, std::move(context), std::move(settings), &summaries));
  std::vector<StatementOutcome>().swap(outcomes);
  return made;
}

Validated<Recipe> Recipe::checked_taking(std::string_view transaction_id,
                                         std::vector<Statement>& statements, OutcomeRuns& outcomes,
                                         SummaryMarks& summaries,
                                         std::optional<std::string> context,
                                         std::vector<std::string> settings) {
  if (auto refused = legacy_refusal(transaction_id, statements)) {
    return std::unexpected(std::move(*refused));
  }
  // As above: the last place must be a stored statement's.
  if ((!summaries.empty() && summaries.at(statements.size() + summaries.count() - 1)) ||
      !checked_predicates_hold(statements, outcomes, context)) {
    return std::unexpected(kOutcomesRefused);
  }
  if (!std::ranges::all_of(settings, [](const std::string& s) { return canonical_setting(s); })) {
    return std::unexpected(kSettingsRefused);
  }
  // The caller's runs go to `make` directly, which keeps them whole for a long recipe or writes
  // them out one per statement for up to eight.
  return Recipe(make(transaction_id, statements, &outcomes, std::move(context), std::move(settings),
                     summaries.empty() ? nullptr : &summaries));
}

Validated<Recipe> Recipe::checked(std::string_view transaction_id,
                                  std::vector<Statement> statements,
                                  std::vector<StatementOutcome> outcomes,
                                  std::optional<std::string> context) {
  return checked_taking(transaction_id, statements, outcomes, std::move(context), {});
}

Validated<Recipe> Recipe::with_settings(Recipe recipe, std::vector<std::string> settings) {
  if (!settings.empty() && !recipe.is_checked()) return std::unexpected(kSettingsRefused);
  if (!std::ranges::all_of(settings, [](const std::string& s) { return canonical_setting(s); })) {
    return std::unexpected(kSettingsRefused);
  }
  if (settings == recipe.settings()) return recipe;
  // Another owner may hold the body: it gets a body of its own first.
  if (recipe.body_->references.load(std::memory_order_acquire) != 1) {
    // The views run over every place, summaries included, so the new body stores the summaries as
    // plain statements and has no marks. Seven stored statements and two marks become nine
    // statements, which are then kept as a list.
    std::vector<Statement> statements(recipe.statements().begin(), recipe.statements().end());
    OutcomeRuns outcomes;
    if (const auto taken = recipe.outcomes()) {
      outcomes.reserve(taken->size());
      for (const StatementOutcome& outcome : *taken) outcomes.push_back(outcome);
    }
    // The id is a view into the old body, which stays held until the assignment, after `make` has
    // copied the id.
    recipe =
        Recipe(make(recipe.transaction_id(), statements, recipe.is_checked() ? &outcomes : nullptr,
                    recipe.context(), std::move(settings)));
    return recipe;
  }
  // As the one owner, this recipe can change the body without another recipe seeing it.
  recipe.body_->settings = std::move(settings);
  return recipe;
}

}  // namespace tessoradb::runtime
