// A committed SQLite transaction as the system holds it (`LocalCommit`): the
// pages it wrote, the database size before and after, and the `Recipe` that
// reproduces it; and a frozen run of such commits with the piece list of the
// database they produce (`PrefixSnapshot`). Every value is built by a
// validating constructor that takes its inputs over and names the first rule
// broken; once built, a value never changes. Pure: no I/O, no threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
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
#include "runtime/domain/statement_parts.hpp"

namespace tessoradb::runtime {

// The new content of one piece: bytes index × 65,536 up to the next piece
// boundary, named by the digest of those 65,536 bytes.
struct AfterImage {
  std::uint64_t index = 0;
  Digest digest;

  bool operator==(const AfterImage&) const = default;
};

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

// A run of values held inside an immutable body, read in place; equal when
// the values are, in order.
template <class T>
class ValueSpan : public std::span<const T> {
 public:
  using std::span<const T>::span;
  ValueSpan(std::span<const T> values) noexcept : std::span<const T>(values) {}

  friend bool operator==(ValueSpan a, ValueSpan b) { return std::ranges::equal(a, b); }
};

// The values of a recipe, one per statement, read in place: its stored
// values, with the one value every change summary shares at each place
// `marks` holds. Stored values may be held as runs of equal ones
// (`OutcomeRuns`): the stored value of index i is then at `runs[i]`.
// Random access; equal when the values are, in order.
template <class T>
class RecipeValues {
 public:
  class iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    iterator() noexcept = default;
    // A copy of the values: an iterator outlives the view it came from.
    iterator(const RecipeValues& values, std::size_t place) noexcept
        : values_(values), place_(place) {}

    reference operator*() const noexcept { return values_[place_]; }
    pointer operator->() const noexcept { return &**this; }
    reference operator[](difference_type n) const noexcept { return *(*this + n); }
    iterator& operator++() noexcept {
      ++place_;
      return *this;
    }
    iterator operator++(int) noexcept {
      return std::exchange(*this, iterator(values_, place_ + 1));
    }
    iterator& operator--() noexcept {
      --place_;
      return *this;
    }
    iterator operator--(int) noexcept {
      return std::exchange(*this, iterator(values_, place_ - 1));
    }
    iterator& operator+=(difference_type n) noexcept {
      place_ = static_cast<std::size_t>(static_cast<difference_type>(place_) + n);
      return *this;
    }
    iterator& operator-=(difference_type n) noexcept { return *this += -n; }
    friend iterator operator+(iterator at, difference_type n) noexcept { return at += n; }
    friend iterator operator+(difference_type n, iterator at) noexcept { return at += n; }
    friend iterator operator-(iterator at, difference_type n) noexcept { return at -= n; }
    friend difference_type operator-(const iterator& a, const iterator& b) noexcept {
      return static_cast<difference_type>(a.place_) - static_cast<difference_type>(b.place_);
    }
    friend bool operator==(const iterator& a, const iterator& b) noexcept {
      return a.place_ == b.place_;
    }
    friend auto operator<=>(const iterator& a, const iterator& b) noexcept {
      return a.place_ <=> b.place_;
    }

   private:
    RecipeValues values_;
    std::size_t place_ = 0;
  };
  using const_iterator = iterator;
  using value_type = T;
  using size_type = std::size_t;
  using reference = const T&;
  using const_reference = const T&;

  RecipeValues() noexcept = default;
  RecipeValues(std::span<const T> stored) noexcept : stored_(stored.data()), size_(stored.size()) {}
  RecipeValues(const std::vector<T>& stored) noexcept : RecipeValues(std::span<const T>(stored)) {}
  // `size` places; `summaries` holds the value of each `ChangeSummary`, in
  // its order, for the places `marks` holds (none when null).
  RecipeValues(const T* stored, std::size_t size, const SummaryMarks* marks,
               const T* summaries) noexcept
      : stored_(stored), size_(size), marks_(marks), summaries_(summaries) {}
  // As above, the stored values held as runs (none when null).
  RecipeValues(const T* stored, const std::uint32_t* runs, std::size_t size,
               const SummaryMarks* marks, const T* summaries) noexcept
      : stored_(stored), runs_(runs), size_(size), marks_(marks), summaries_(summaries) {}

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const T& operator[](std::size_t place) const noexcept {
    if (marks_ == nullptr) return stored_at(place);
    if (const std::optional<ChangeSummary> summary = marks_->at(place)) {
      return summaries_[static_cast<std::size_t>(*summary)];
    }
    return stored_at(marks_->stored_before(place));
  }
  const T& front() const noexcept { return (*this)[0]; }
  const T& back() const noexcept { return (*this)[size_ - 1]; }
  iterator begin() const noexcept { return iterator(*this, 0); }
  iterator end() const noexcept { return iterator(*this, size_); }
  // The change summary whose value stands at `place`; none for a stored
  // value.
  std::optional<ChangeSummary> summary_at(std::size_t place) const noexcept {
    return marks_ == nullptr ? std::nullopt : marks_->at(place);
  }

  friend bool operator==(const RecipeValues& a, const RecipeValues& b) {
    return std::ranges::equal(a, b);
  }
  friend bool operator==(const RecipeValues& a, std::span<const T> b) {
    return std::ranges::equal(a, b);
  }
  friend bool operator==(const RecipeValues& a, const std::vector<T>& b) {
    return std::ranges::equal(a, b);
  }

 private:
  const T& stored_at(std::size_t index) const noexcept {
    return stored_[runs_ == nullptr ? index : runs_[index]];
  }

  const T* stored_ = nullptr;
  const std::uint32_t* runs_ = nullptr;
  std::size_t size_ = 0;
  const SummaryMarks* marks_ = nullptr;
  const T* summaries_ = nullptr;
};

// `RecipeValues` that may be absent. Unlike an optional, `*` gives the
// values by value, so that `for (... : *recipe.outcomes())` and a reference
// bound to `*recipe.outcomes()` outlive the temporary.
template <class T>
class OptionalValueSpan {
 public:
  OptionalValueSpan() noexcept = default;
  explicit OptionalValueSpan(RecipeValues<T> values) noexcept : present_(true), values_(values) {}

  bool has_value() const noexcept { return present_; }
  explicit operator bool() const noexcept { return present_; }
  // Empty when absent.
  RecipeValues<T> operator*() const noexcept { return values_; }
  RecipeValues<T> value() const noexcept { return values_; }
  const RecipeValues<T>* operator->() const noexcept { return &values_; }

  friend bool operator==(const OptionalValueSpan& a, const OptionalValueSpan& b) {
    return a.present_ == b.present_ && a.values_ == b.values_;
  }
  friend bool operator==(const OptionalValueSpan& a, std::nullopt_t) noexcept {
    return !a.present_;
  }

 private:
  bool present_ = false;
  RecipeValues<T> values_;
};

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

// One committed transaction of a branch. A commit may let go of its recipe
// and keep the rest (`without_recipe`): a pending commit's recipe waits in
// its outbox record, from which the branch loads it for the few readers that
// need it, rather than in memory for as long as the commit stays pending.
class LocalCommit {
 public:
  // Checks, in this order, and names the field of the first breach:
  //   1. the recipe's transaction id is the commit's;
  //   2. after images are sorted with unique indexes,
  //   3. each inside the committed database;
  //   4. the commit changes a page or the database size;
  //   5. every newly grown piece has an after image.
  // A commit that shrinks the database needs no image of the removed pieces.
  static Validated<LocalCommit> create(std::uint64_t sequence, TransactionId transaction_id,
                                       CaptureProfile profile, std::uint64_t previous_piece_count,
                                       std::uint64_t piece_count, Recipe recipe,
                                       std::span<const AfterImage> after_images);
  static Validated<LocalCommit> create(std::uint64_t sequence, TransactionId transaction_id,
                                       CaptureProfile profile, std::uint64_t previous_piece_count,
                                       std::uint64_t piece_count, Recipe recipe,
                                       std::initializer_list<AfterImage> after_images) {
    return create(sequence, std::move(transaction_id), profile, previous_piece_count, piece_count,
                  std::move(recipe), std::span<const AfterImage>(after_images));
  }
  // The checks of `create`, on parts the caller keeps.
  static Validated<void> check(const TransactionId& transaction_id,
                               std::uint64_t previous_piece_count, std::uint64_t piece_count,
                               const Recipe& recipe, std::span<const AfterImage> after_images);
  // The same without the recipe's check (1), for a commit that let go of it.
  static Validated<void> check(std::uint64_t previous_piece_count, std::uint64_t piece_count,
                               std::span<const AfterImage> after_images);

  // Position in the branch's commit sequence, assigned by the branch.
  std::uint64_t sequence() const noexcept { return body_->sequence; }
  const TransactionId& transaction_id() const noexcept { return body_->transaction_id; }
  CaptureProfile profile() const noexcept { return body_->profile; }
  // Database size in pieces before and after the commit.
  std::uint64_t previous_piece_count() const noexcept { return body_->previous_piece_count; }
  std::uint64_t piece_count() const noexcept { return body_->piece_count; }
  // Whether the commit still holds its recipe: every commit does but those
  // made by `without_recipe`.
  bool holds_recipe() const noexcept { return recipe_.has_value(); }
  // Only while the commit holds it.
  const Recipe& recipe() const noexcept {
    assert(recipe_.has_value());
    return *recipe_;
  }
  // Sorted by index, indexes unique and below `piece_count`.
  ValueSpan<AfterImage> after_images() const noexcept {
    return {body_->images(), body_->image_count};
  }

  // The commit without its recipe, sharing the rest: the recipe's memory
  // goes once no other holder keeps it.
  LocalCommit without_recipe() const noexcept { return LocalCommit(*this, std::nullopt); }
  // The commit holding `recipe`, sharing the rest; refused, naming
  // "recipe", when the recipe's transaction id is not the commit's.
  Validated<LocalCommit> with_recipe(Recipe recipe) const;

  // Field by field, a recipe held by one and not the other being a
  // difference; copies of one commit are equal without a look inside.
  bool operator==(const LocalCommit& other) const;
  // Equal in every field but the recipe, held or not.
  bool same_apart_from_recipe(const LocalCommit& other) const;

  // Warms the commit's body and first after images (see `Recipe::warm`).
  void warm() const noexcept { warm_lines(body_, sizeof(Body) + 2 * sizeof(AfterImage)); }

  // A copy shares the immutable body (see `Recipe`); a move copies.
  LocalCommit(const LocalCommit& other) noexcept : body_(other.body_), recipe_(other.recipe_) {
    body_->hold();
  }
  LocalCommit& operator=(const LocalCommit& other) noexcept {
    other.body_->hold();
    Body::let_go(body_);
    body_ = other.body_;
    recipe_ = other.recipe_;
    return *this;
  }
  ~LocalCommit() { Body::let_go(body_); }

 private:
  // One heap block per commit: the fields, then the after images. Every
  // pending commit is made at capture and freed, often by another thread,
  // when the last of the outbox, the frozen prefix and the publication lets
  // go of it; a block per part would be as many allocations and frees. The
  // recipe stays beside the block, so that a commit without it and the same
  // commit with it share one block.
  struct Body {
    std::atomic<std::size_t> references{1};
    std::uint64_t sequence;
    TransactionId transaction_id;
    CaptureProfile profile;
    std::uint64_t previous_piece_count;
    std::uint64_t piece_count;
    std::size_t image_count;

    // The images follow the body in its block.
    const AfterImage* images() const noexcept {
      return reinterpret_cast<const AfterImage*>(this + 1);
    }
    void hold() noexcept { references.fetch_add(1, std::memory_order_relaxed); }
    static void let_go(Body* body) noexcept;
  };
  static_assert(alignof(AfterImage) <= alignof(Body) && sizeof(Body) % alignof(AfterImage) == 0);

  LocalCommit(Body* body, Recipe recipe) noexcept : body_(body), recipe_(std::move(recipe)) {}
  // A copy of `other`'s body with `recipe`.
  LocalCommit(const LocalCommit& other, std::optional<Recipe> recipe) noexcept
      : body_(other.body_), recipe_(std::move(recipe)) {
    body_->hold();
  }

  // Never null, never changed but for its count of references.
  Body* body_;
  // Its transaction id is the body's.
  std::optional<Recipe> recipe_;
};

// One step, at index `at`, of a walk over `commits` that reads their recipes
// too: the commits are warmed twice the warming distance ahead and their
// recipes the distance ahead, since a recipe's address is read from its
// commit, which is in the cache by then.
inline void warm_commits_and_recipes_ahead(std::span<const LocalCommit> commits,
                                           std::size_t at) noexcept {
  warm_ahead(commits, at, &LocalCommit::warm, 2 * kWarmingDistance);
  warm_ahead(commits, at, [](const LocalCommit& ahead) {
    if (ahead.holds_recipe()) ahead.recipe().warm();
  });
}

// A frozen run of outbox commits and the database they produce.
struct PrefixSnapshot {
  // The remote revision the commits were made on; none before the first
  // publication.
  std::optional<Digest> base_revision;
  // In outbox order.
  std::vector<LocalCommit> commits;
  // One per piece of the whole resulting database, in index order.
  std::vector<Digest> piece_digests;

  // The commits' transaction identifiers, in commit order.
  std::vector<TransactionId> transaction_ids() const;

  bool operator==(const PrefixSnapshot&) const = default;
};

}  // namespace tessoradb::runtime
