// A committed SQLite transaction as the system holds it (`LocalCommit`): the
// pages it wrote, the database size before and after, and the `Recipe` that
// reproduces it; and a frozen run of such commits with the piece list of the
// database they produce (`PrefixSnapshot`). Every value is built by a
// validating constructor that takes its inputs over and names the first rule
// broken; once built, a value never changes. Pure: no I/O, no threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"
#include "runtime/domain/execution_outcome.hpp"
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

// How to reproduce a transaction: its statements in execution order and, for
// a checked recipe, how each of them ended, an optional context text and the
// connection settings in force. A legacy recipe has no outcomes, no context
// and no settings.
class Recipe {
 public:
  // A legacy recipe. Refuses, naming the field, an empty transaction id,
  // then an empty statement list.
  static Validated<Recipe> create(std::string transaction_id, std::vector<Statement> statements);

  // A checked recipe with no settings. The checks of `create`, then a
  // refusal of the outcomes unless there is one valid outcome per statement, the last and only the last is
  // `PhysicalCommit`, and the context is absent or non-empty.
  static Validated<Recipe> checked(std::string transaction_id, std::vector<Statement> statements,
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
  // may still need them (a statement taken back, a commit tried again).
  static Validated<Recipe> create_taking(std::string transaction_id,
                                         std::vector<Statement>& statements);
  static Validated<Recipe> checked_taking(std::string transaction_id,
                                          std::vector<Statement>& statements,
                                          std::vector<StatementOutcome>& outcomes,
                                          std::optional<std::string> context,
                                          std::vector<std::string> settings);

  // Not necessarily a token: recipes read from records keep whatever
  // non-empty text they carry.
  const std::string& transaction_id() const noexcept { return body_->transaction_id; }
  const std::vector<Statement>& statements() const noexcept { return body_->statements; }
  // Present exactly for a checked recipe, one per statement.
  const std::optional<std::vector<StatementOutcome>>& outcomes() const noexcept {
    return body_->outcomes;
  }
  bool is_checked() const noexcept { return body_->outcomes.has_value(); }
  // Present only in a checked recipe, and then non-empty.
  const std::optional<std::string>& context() const noexcept { return body_->context; }
  // Canonical setting texts; empty for a legacy recipe.
  const std::vector<std::string>& settings() const noexcept { return body_->settings; }

  // Field by field; copies of one recipe are equal without a look inside.
  bool operator==(const Recipe& other) const {
    return body_ == other.body_ || *body_ == *other.body_;
  }

  // A copy shares the body, which never changes once a second owner holds
  // it: a recipe travels through the outbox, the frozen prefix, the plan and
  // the revision, and a deep copy at each step would cost more than the
  // publication's I/O. There is no moved-from state: a move copies.
  Recipe(const Recipe&) noexcept = default;
  Recipe& operator=(const Recipe&) noexcept = default;

 private:
  struct Body {
    std::string transaction_id;
    std::vector<Statement> statements;
    std::optional<std::vector<StatementOutcome>> outcomes;
    std::optional<std::string> context;
    std::vector<std::string> settings;

    bool operator==(const Body&) const = default;
  };

  explicit Recipe(Body body) : body_(std::make_shared<Body>(std::move(body))) {}

  // Invariants: body_ is never null; transaction_id and statements are
  // non-empty; when outcomes is present it is as long as statements, every
  // outcome is valid and only the last is `PhysicalCommit`; context is
  // absent or non-empty, and absent without outcomes; settings is empty
  // without outcomes and every entry is canonical. The body is changed only
  // while this recipe is its one owner.
  std::shared_ptr<Body> body_;
};

// One committed transaction of a branch.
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
                                       std::vector<AfterImage> after_images);
  // The checks of `create`, on parts the caller keeps.
  static Validated<void> check(const TransactionId& transaction_id,
                               std::uint64_t previous_piece_count, std::uint64_t piece_count,
                               const Recipe& recipe, std::span<const AfterImage> after_images);

  // Position in the branch's commit sequence, assigned by the branch.
  std::uint64_t sequence() const noexcept { return body_->sequence; }
  const TransactionId& transaction_id() const noexcept { return body_->transaction_id; }
  CaptureProfile profile() const noexcept { return body_->profile; }
  // Database size in pieces before and after the commit.
  std::uint64_t previous_piece_count() const noexcept { return body_->previous_piece_count; }
  std::uint64_t piece_count() const noexcept { return body_->piece_count; }
  const Recipe& recipe() const noexcept { return body_->recipe; }
  // Sorted by index, indexes unique and below `piece_count`.
  const std::vector<AfterImage>& after_images() const noexcept { return body_->after_images; }

  // Field by field; copies of one commit are equal without a look inside.
  bool operator==(const LocalCommit& other) const {
    return body_ == other.body_ || *body_ == *other.body_;
  }

  // A copy shares the immutable body (see `Recipe`); a move copies.
  LocalCommit(const LocalCommit&) noexcept = default;
  LocalCommit& operator=(const LocalCommit&) noexcept = default;

 private:
  struct Body {
    std::uint64_t sequence;
    TransactionId transaction_id;
    CaptureProfile profile;
    std::uint64_t previous_piece_count;
    std::uint64_t piece_count;
    Recipe recipe;
    std::vector<AfterImage> after_images;

    bool operator==(const Body&) const = default;
  };

  LocalCommit(std::uint64_t sequence, TransactionId transaction_id, CaptureProfile profile,
              std::uint64_t previous_piece_count, std::uint64_t piece_count, Recipe recipe,
              std::vector<AfterImage> after_images);

  // Never null, never changed.
  std::shared_ptr<const Body> body_;
};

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
