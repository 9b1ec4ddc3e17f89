// How a committed SQLite transaction is reproduced (`Recipe`): its
// statements in execution order and, for a checked recipe, how each ended,
// an optional context and the connection settings in force. Built by
// validating constructors that name the first rule broken; once built, a
// value never changes. Pure: no I/O, no threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/domain/cache_hints.hpp"
#include "runtime/domain/change_summaries.hpp"
#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/domain/execution_outcome.hpp"
#include "runtime/domain/outcome_runs.hpp"
#include "runtime/domain/recipe_values.hpp"
#include "runtime/domain/statement_parts.hpp"

namespace tessoradb::runtime {

// One SQL statement as it was executed.
struct Statement {
  // UTF-8 text of the statement.
  StatementText sql;
  // The statement's bindings in the "SVB1" encoding.
  StatementParams params;

  bool operator==(const Statement&) const = default;
};
// A transaction records one for each statement it runs.
static_assert(sizeof(Statement) <= 32);

// The canonical text of a connection setting worth recording with a
// recipe: "PRAGMA name='value'" or "PRAGMA schema.name='value'". Only nine
// settings qualify (cache_size, query_only, temp_store, foreign_keys,
// trusted_schema, cell_size_check, recursive_triggers, case_sensitive_like,
// ignore_check_constraints, in exactly that letter case), only on the schema
// "", "main" or "temp", and only with a value of one optional sign followed
// by ASCII letters, digits or "_". Anything else gives none: a replay could
// not apply it faithfully.
std::optional<std::string> connection_setting(std::string_view schema, std::string_view name,
                                              std::string_view value);

// The statement and the outcome a recipe holds for a change summary: its
// query without bindings, and the observation of a query that read the
// counts inside the transaction without a step's failure.
const Statement& change_summary_statement(ChangeSummary summary);
const StatementOutcome& change_summary_outcome();

// How to reproduce a transaction: its statements in execution order and, for
// a checked recipe, how each of them ended, an optional context text and the
// connection settings in force. A legacy recipe has no outcomes, no context
// and no settings.
class Recipe {
 public:
  // A legacy recipe. Refuses, naming the field, an empty transaction id,
  // then an empty statement list.
  static Validated<Recipe> create(std::string_view transaction_id,
                                  std::vector<Statement> statements);

  // A checked recipe with no settings. The checks of `create`, then a
  // refusal of the outcomes unless there is one valid outcome per statement, the last and only the last is
  // `PhysicalCommit`, and the context is absent or non-empty.
  static Validated<Recipe> checked(std::string_view transaction_id,
                                   std::vector<Statement> statements,
                                   std::vector<StatementOutcome> outcomes,
                                   std::optional<std::string> context);

  // The recipe with its settings replaced. Settings belong to checked recipes
  // only, and each must be exactly the text `connection_setting` renders for
  // it; otherwise the settings are refused. An empty list is accepted for
  // every recipe.
  static Validated<Recipe> with_settings(Recipe recipe, std::vector<std::string> settings);

  // `create`, and `checked` followed by `with_settings`, with the same checks
  // in the same order, taking the statements (and outcomes) over only once
  // the recipe is made: a refused recipe leaves them with the caller, who
  // may still need them (a statement taken back, a commit tried again). A
  // taken list is left empty, holding no memory.
  static Validated<Recipe> create_taking(std::string_view transaction_id,
                                         std::vector<Statement>& statements);
  static Validated<Recipe> checked_taking(std::string_view transaction_id,
                                          std::vector<Statement>& statements,
                                          std::vector<StatementOutcome>& outcomes,
                                          std::optional<std::string> context,
                                          std::vector<std::string> settings);
  // `checked_taking` of the statements with a change summary at each place
  // `summaries` marks (taken over too): `statements` and `outcomes` hold the
  // other places' entries, in order. The same checks, on every place.
  static Validated<Recipe> checked_taking(std::string_view transaction_id,
                                          std::vector<Statement>& statements,
                                          std::vector<StatementOutcome>& outcomes,
                                          SummaryMarks& summaries,
                                          std::optional<std::string> context,
                                          std::vector<std::string> settings);
  // The same, the outcomes held as runs, as a capture records them: a long
  // recipe keeps them so.
  static Validated<Recipe> checked_taking(std::string_view transaction_id,
                                          std::vector<Statement>& statements, OutcomeRuns& outcomes,
                                          SummaryMarks& summaries,
                                          std::optional<std::string> context,
                                          std::vector<std::string> settings);

  // Not necessarily a token: recipes read from records keep whatever
  // non-empty text they carry.
  std::string_view transaction_id() const noexcept { return {body_->id_text(), body_->id_size}; }
  RecipeValues<Statement> statements() const noexcept {
    return {body_->statements(), body_->places(), body_->marks(), summary_statements()};
  }
  // Present exactly for a checked recipe, one per statement.
  OptionalValueSpan<StatementOutcome> outcomes() const noexcept {
    if (!body_->checked) return {};
    return OptionalValueSpan(RecipeValues<StatementOutcome>(body_->outcomes(),
                                                            body_->outcome_runs(), body_->places(),
                                                            body_->marks(), summary_outcomes()));
  }
  bool is_checked() const noexcept { return body_->checked; }
  // Present only in a checked recipe, and then non-empty.
  const std::optional<std::string>& context() const noexcept { return body_->context; }
  // Canonical setting texts; empty for a legacy recipe.
  const std::vector<std::string>& settings() const noexcept { return body_->settings; }

  // Field by field; copies of one recipe are equal without a look inside.
  bool operator==(const Recipe& other) const;

  // The bytes the recipes alive in the process hold in their blocks and
  // statement lists (statement texts and bindings apart, which a recipe may
  // share): what a count of recipes kept without bound would show.
  static std::size_t held_bytes() noexcept;

  // Warms the recipe's body (cache_hints.hpp), as a walk over many commits
  // does a few commits ahead: each body is a block of its own. The lines
  // asked for hold a recipe of one statement whole, id included.
  void warm() const noexcept {
    // The 32 hexadecimal digits of a captured id.
    constexpr std::size_t kCapturedIdLength = 32;
    warm_lines(body_,
               sizeof(Body) + sizeof(Statement) + sizeof(StatementOutcome) + kCapturedIdLength);
  }

  // A copy shares the body, which never changes once a second owner holds
  // it: a recipe travels through the outbox, the frozen prefix, the plan and
  // the revision, and a deep copy at each step would cost more than the
  // publication's I/O. There is no moved-from state: a move copies.
  Recipe(const Recipe& other) noexcept : body_(other.body_) { body_->hold(); }
  Recipe& operator=(const Recipe& other) noexcept {
    other.body_->hold();
    Body::let_go(body_);
    body_ = other.body_;
    return *this;
  }
  ~Recipe() { Body::let_go(body_); }

 private:
  // One heap block per recipe, as for `LocalCommit`: the fields, then the
  // statements, the outcomes of a checked recipe (as many as statements)
  // and the transaction id's bytes. A long recipe keeps its lists instead,
  // its outcomes as runs: moving many parts into a new block would cost more
  // than the two blocks it saves.
  struct Body {
    std::atomic<std::size_t> references{1};
    // The stored statements: places beyond them hold change summaries.
    std::size_t statement_count = 0;
    std::size_t id_size = 0;
    bool checked = false;
    bool in_place = false;
    std::optional<std::string> context;
    std::vector<std::string> settings;
    // Used only when not in place.
    std::vector<Statement> listed_statements{};
    OutcomeRuns listed_outcomes{};
    // The places of change summaries among the statements; empty in most
    // recipes.
    SummaryMarks summaries{};

    std::size_t places() const noexcept { return statement_count + summaries.count(); }
    const SummaryMarks* marks() const noexcept { return summaries.empty() ? nullptr : &summaries; }
    Statement* placed_statements() const noexcept {
      return reinterpret_cast<Statement*>(const_cast<Body*>(this) + 1);
    }
    StatementOutcome* placed_outcomes() const noexcept {
      return reinterpret_cast<StatementOutcome*>(placed_statements() + statement_count);
    }
    const Statement* statements() const noexcept {
      return in_place ? placed_statements() : listed_statements.data();
    }
    const StatementOutcome* outcomes() const noexcept {
      return in_place ? placed_outcomes() : listed_outcomes.distinct().data();
    }
    // Null when the outcomes lie one per statement.
    const std::uint32_t* outcome_runs() const noexcept {
      return in_place ? nullptr : listed_outcomes.runs();
    }
    const char* id_text() const noexcept {
      if (!in_place) return reinterpret_cast<const char*>(this + 1);
      return reinterpret_cast<const char*>(placed_outcomes() + (checked ? statement_count : 0));
    }
    void hold() noexcept { references.fetch_add(1, std::memory_order_relaxed); }
    static void let_go(Body* body) noexcept;
    // The bytes `held_bytes` counts for this body, the same from its
    // making to its end: its lists never change once made.
    std::size_t counted_bytes() const noexcept;
  };
  static_assert(alignof(Statement) <= alignof(Body) && sizeof(Body) % alignof(Statement) == 0);
  static_assert(alignof(StatementOutcome) <= alignof(Statement) &&
                sizeof(Statement) % alignof(StatementOutcome) == 0);

  // Recipes of up to this many statements hold them in place. Not chosen by
  // a benchmark: set by reasoning to cover the usual transaction, a few
  // statements and its COMMIT (publication_plan_bench's recipes have two).
  // A longer recipe keeps the lists it was given rather than moving each
  // statement into a new block.
  static constexpr std::size_t kMostInPlace = 8;

  // A body of the parts, taking the lists over and leaving them empty,
  // holding no memory. Outcomes, when given, are as many as statements.
  static Body* make(std::string_view transaction_id, std::vector<Statement>& statements,
                    OutcomeRuns* outcomes, std::optional<std::string> context,
                    std::vector<std::string> settings, SummaryMarks* summaries = nullptr);

  explicit Recipe(Body* body) noexcept : body_(body) {}

  // Each `ChangeSummary`'s statement and outcome, in its order.
  static const Statement* summary_statements() noexcept;
  static const StatementOutcome* summary_outcomes() noexcept;
  friend const Statement& change_summary_statement(ChangeSummary summary);
  friend const StatementOutcome& change_summary_outcome();

  // Invariants: body_ is never null; the transaction id and statements are
  // non-empty; a checked body has one outcome per statement, every outcome
  // is valid and only the last is `PhysicalCommit`; context is absent or
  // non-empty, and absent unless checked; settings is empty unless checked
  // and every entry is canonical. The body is changed only while this
  // recipe is its one owner.
  Body* body_;
};

}  // namespace tessoradb::runtime
