// Preparing exactly one statement, binding its values, running it to its
// end with the execution observation, and managed transactions.
#include <sqlite3.h>

#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <set>

#include "runtime/capture/foreign_commits.hpp"
#include "runtime/domain/utf8.hpp"
#include "runtime/sql/sql_errors.hpp"
#include "runtime/sql/sql_text.hpp"
#include "runtime/sql/sqlite_connection/sqlite_connection.hpp"
#include "runtime/sql/sqlite_failure.hpp"

namespace tessoradb::runtime {

namespace {

constexpr std::size_t kMaxSqlBytes = static_cast<std::size_t>(std::numeric_limits<int>::max());
// Enough for the statements one transaction repeats; each costs a compiled
// program. No benchmark chose 16 (the 100,000-INSERT transaction that
// called for the cache repeats one text); a statement beyond it is only
// prepared anew, as without the cache, so a small figure is safe.
constexpr std::size_t kKeptStatements = 16;

std::string_view transaction_mode_word(TransactionMode mode) noexcept {
  switch (mode) {
    case TransactionMode::Deferred: return "DEFERRED";
    case TransactionMode::Immediate: return "IMMEDIATE";
    case TransactionMode::Exclusive: return "EXCLUSIVE";
  }
  return "DEFERRED";
}

bool completed(int result) noexcept {
  return result == SQLITE_OK || result == SQLITE_ROW || result == SQLITE_DONE;
}

std::string_view bare_parameter_name(std::string_view name) noexcept {
  if (!name.empty() && (name[0] == '$' || name[0] == ':' || name[0] == '?' || name[0] == '@')) {
    return name.substr(1);
  }
  return name;
}

}  // namespace

void SqliteConnection::observe(int result, ExecutionPhase phase, bool step_entered) {
  const int extended = completed(result) ? 0 : sqlite3_extended_errcode(db_);
  observation_ =
      ExecutionObservation{phase,        extended & 0xff,   extended,
                           step_entered, current_readonly_, sqlite3_get_autocommit(db_) == 0};
}

void SqliteConnection::reset_described_statement(bool probe_temp) {
  current_readonly_.reset();
  uncertainty_.clear();
  authorizer_->context_change = false;
  // A temp database that does not exist yet has no b-tree: -1. Read only by
  // the authorizer and after a statement that could have created it, each
  // after a reset that asks again.
  if (probe_temp) authorizer_->temp_database_existed = sqlite3_db_readonly(db_, "temp") >= 0;
  observation_ = ExecutionObservation{ExecutionPhase::Prepare,         0, 0, false, std::nullopt,
                                      sqlite3_get_autocommit(db_) == 0};
}

void SqliteConnection::reset_statement_state(bool probe_temp) {
  last_insert_.reset();
  clear_hook_failure();
  bound_ = false;
  stepped_ = false;
  hooks_->guard_rejected = false;
  // Nearly always clear already: a store, a full barrier on every statement,
  // only when a hook set one. Skipping it is the same as a setter coming
  // just after the reset.
  for (auto* observer : {hooks_->rollback_observer.get(), hooks_->commit_observer.get()}) {
    if (observer->load(std::memory_order_relaxed)) observer->store(false);
  }
  reset_described_statement(probe_temp);
}

// The one statement the single-main-database profile refuses outright.
Result<void> SqliteConnection::ensure_statement_allowed(std::string_view sql) {
  // Every statement is asked this. One that opens with a letter opens with
  // its first word, so any letter but V answers it without lexing.
  if (!sql.empty()) {
    const char lead = static_cast<char>(sql.front() & ~0x20);
    if (lead >= 'A' && lead <= 'Z' && lead != 'V') return {};
  }
  std::array<std::string_view, 1> first;
  if (leading_words(sql, first) == 1 && is_keyword(first[0], "VACUUM")) {
    return fail(ErrorKind::ContractViolation, "VACUUM is outside the single-main-database profile");
  }
  return {};
}

Result<PreparedStatement> SqliteConnection::prepare_one(std::string_view sql) {
  if (std::memchr(sql.data(), '\0', sql.size()) != nullptr) {
    return fail(sql::sql_holds_nul());
  }
  if (sql.size() > kMaxSqlBytes) {
    return fail(sql::sql_too_large());
  }
  const std::string text(sql);
  authorizer_->pending_refusal.reset();
  settle_context_effects(false);
  authorizer_->write_target.reset();
  authorizer_->reusable = true;
  authorizer_->consulted = false;

  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  // Counting the terminator spares SQLite a copy of the text.
  const int length = static_cast<int>(sql.size() < kMaxSqlBytes ? sql.size() + 1 : sql.size());
  const int prepared = sqlite3_prepare_v2(db_, text.c_str(), length, &raw, &tail);
  PreparedStatement statement(db_, raw);
  settle_context_effects(prepared == SQLITE_OK);
  observe(prepared, ExecutionPhase::Prepare, false);
  if (prepared != SQLITE_OK) {
    // The library's own reason wins over SQLite's "not authorized".
    if (authorizer_->pending_refusal) {
      return fail(*std::exchange(authorizer_->pending_refusal, std::nullopt));
    }
    return fail(sql::prepare_failed(db_, prepared));
  }
  if (raw == nullptr) {
    return fail(sql::not_one_statement());
  }
  if (tail == nullptr) return fail(ErrorKind::InternalFailure, "SQLite returned a null SQL tail");
  const auto start = reinterpret_cast<std::uintptr_t>(text.data());
  const auto at = reinterpret_cast<std::uintptr_t>(tail);
  if (at < start) return fail(ErrorKind::InternalFailure, "SQLite returned an invalid SQL tail");
  const std::size_t offset = at - start;
  if (offset > sql.size() ||
      (offset < sql.size() && (static_cast<unsigned char>(sql[offset]) & 0xC0) == 0x80)) {
    return fail(ErrorKind::InternalFailure, "SQLite returned an out-of-range SQL tail");
  }
  if (!only_sql_trivia(sql.substr(offset))) {
    return fail(ErrorKind::ContractViolation, "execute accepts exactly one SQL statement");
  }
  return statement;
}

Result<void> SqliteConnection::bind_value(sqlite3* handle, sqlite3_stmt* statement,
                                          std::uint64_t index, const SqliteValue& value) {
  if (index > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
    return fail(ErrorKind::InternalFailure, "SQLite bind index overflowed");
  }
  const int at = static_cast<int>(index);
  // SQLite reads texts and blobs in place until the statement is finalized.
  const auto in_place = static_cast<sqlite3_destructor_type>(nullptr);
  int result = SQLITE_OK;
  switch (value.kind()) {
    case SqliteValueKind::Null: result = sqlite3_bind_null(statement, at); break;
    case SqliteValueKind::Boolean:
      result = sqlite3_bind_int64(statement, at, *value.as_boolean() ? 1 : 0);
      break;
    case SqliteValueKind::Integer:
      result = sqlite3_bind_int64(statement, at, *value.as_integer());
      break;
    case SqliteValueKind::Real:
      result = sqlite3_bind_double(statement, at, *value.as_real());
      break;
    case SqliteValueKind::Text: {
      const std::string_view text = *value.as_text();
      result = sqlite3_bind_text64(statement, at, text.data(), text.size(), in_place, SQLITE_UTF8);
      break;
    }
    case SqliteValueKind::Blob: {
      const std::span<const std::uint8_t> blob = *value.as_blob();
      // An empty blob must stay a blob: a null pointer would bind NULL.
      result = blob.empty()
                   ? sqlite3_bind_zeroblob64(statement, at, 0)
                   : sqlite3_bind_blob64(statement, at, blob.data(), blob.size(), in_place);
      break;
    }
  }
  if (result != SQLITE_OK) return fail(sqlite_failure(handle, "bind SQLite value", result));
  return {};
}

Result<void> SqliteConnection::bind(sqlite3* handle, sqlite3_stmt* statement,
                                    const SqliteBindings& bindings) {
  const int count = sqlite3_bind_parameter_count(statement);
  if (count < 0) return fail(ErrorKind::InternalFailure, "negative SQLite bind count");
  if (const SqliteBindings::Positional* values = bindings.as_positional()) {
    if (values->size() != static_cast<std::size_t>(count)) {
      return fail(ErrorKind::InvalidArgument,
                  "SQLite statement requires {} positional bindings, received {}", count,
                  values->size());
    }
    for (std::size_t i = 0; i < values->size(); ++i) {
      if (auto bound = bind_value(handle, statement, i + 1, (*values)[i]); !bound) return bound;
    }
    return {};
  }

  const SqliteBindings::Named& named = *bindings.as_named();
  std::set<const std::string*> used;
  for (int index = 1; index <= count; ++index) {
    const char* raw_name = sqlite3_bind_parameter_name(statement, index);
    if (raw_name == nullptr) {
      return fail(ErrorKind::InvalidArgument,
                  "named bindings require every SQL parameter to have a name");
    }
    const std::string_view name(raw_name);
    if (!is_valid_utf8(name)) {
      return fail(ErrorKind::InternalFailure, "SQLite returned a non-UTF-8 parameter name");
    }
    const auto full = named.find(name);
    const auto bare = named.find(bare_parameter_name(name));
    if (full == named.end() && bare == named.end()) {
      return fail(ErrorKind::InvalidArgument, "missing named binding {}", name);
    }
    if (full != named.end() && bare != named.end() && full != bare) {
      return std::unexpected(
          TessoraDbRuntimeError(ErrorKind::InvalidArgument, sql::binding_named_twice_text(name)));
    }
    const auto entry = full != named.end() ? full : bare;
    used.insert(&entry->first);
    if (auto bound =
            bind_value(handle, statement, static_cast<std::uint64_t>(index), entry->second);
        !bound) {
      return bound;
    }
  }
  if (used.size() != named.size()) {
    return fail(ErrorKind::InvalidArgument, "named bindings contain unused values");
  }
  return {};
}

std::optional<PreparedStatement> SqliteConnection::take_kept(std::string_view sql) {
  // A statement taken in place and never kept again is gone.
  if (std::exchange(taken_in_place_, false)) kept_.pop_back();
  plan_in_hand_.reset();
  for (auto kept = kept_.end(); kept != kept_.begin();) {
    --kept;
    if (kept->sql != sql) continue;
    PreparedStatement statement = std::move(kept->statement);
    std::optional<KnownPlan> plan = std::exchange(kept->plan, std::nullopt);
    // Something changed what preparing the text would produce.
    const bool expired = sqlite3_expired(statement.get()) != 0;
    // The target goes straight to where prepare_one leaves it.
    if (kept + 1 == kept_.end() && !expired) {
      // The newest: taking it and keeping it again leaves the order as it
      // is, so its entry waits for it, text and target included.
      authorizer_->write_target = kept->write_target;
      taken_in_place_ = true;
    } else {
      if (!expired) authorizer_->write_target = std::move(kept->write_target);
      recycled_sql_ = std::move(kept->sql);
      kept_.erase(kept);
    }
    if (expired) return std::nullopt;
    plan_in_hand_ = std::move(plan);
    // What prepare_one leaves behind for this text. Should SQLite still
    // compile it again while stepping, the authorizer judges it again.
    authorizer_->pending_refusal.reset();
    settle_context_effects(false);
    authorizer_->reusable = true;
    authorizer_->consulted = true;
    observe(SQLITE_OK, ExecutionPhase::Prepare, false);
    return statement;
  }
  return std::nullopt;
}

std::optional<PreparedStatement> SqliteConnection::keep(std::string_view sql,
                                                        PreparedStatement&& statement,
                                                        std::optional<WriteTarget>&& target) {
  // The entry of a statement taken in place holds its text and the target
  // it was taken with, which is `target`.
  const bool in_place = std::exchange(taken_in_place_, false);
  // Bindings point into the caller's values: none may outlive this call.
  if (sqlite3_reset(statement.get()) != SQLITE_OK ||
      sqlite3_clear_bindings(statement.get()) != SQLITE_OK) {
    if (in_place) kept_.pop_back();
    return std::move(statement);
  }
  if (in_place) {
    kept_.back().statement = std::move(statement);
    kept_.back().plan = std::exchange(plan_in_hand_, std::nullopt);
    return std::nullopt;
  }
  if (kept_.size() >= kKeptStatements) kept_.erase(kept_.begin());
  // A statement taken and kept again keeps its text's allocation.
  std::string text = recycled_sql_ == sql ? std::move(recycled_sql_) : std::string(sql);
  kept_.push_back(KeptStatement{std::move(text), std::move(statement), std::move(target),
                                std::exchange(plan_in_hand_, std::nullopt)});
  return std::nullopt;
}

void SqliteConnection::clear_kept() noexcept {
  kept_.clear();
  plan_in_hand_.reset();
  taken_in_place_ = false;
  kept_foreign_commits_.reset();
}

std::optional<std::uint64_t> SqliteConnection::foreign_commits() noexcept {
  std::uint64_t count = 0;
  if (sqlite3_file_control(db_, "main", kForeignCommitsFileControl, &count) != SQLITE_OK) {
    return std::nullopt;
  }
  return count;
}

Result<SqliteRows> SqliteConnection::fail_statement(PreparedStatement&& statement,
                                                    TessoraDbRuntimeError error) {
  clear_kept();
  if (auto finished = finish_observed(std::move(statement)); !finished) {
    return fail(std::move(finished.error()));
  }
  return fail(std::move(error));
}

Result<SqliteRows> SqliteConnection::run_statement(std::string_view sql,
                                                   const SqliteBindings& bindings,
                                                   BoundStatementCheck* check,
                                                   RowsEncoder* encoded) {
  // Outside a transaction a kept statement is as current as a fresh one only
  // while no other connection committed since it was kept: this
  // connection's own schema changes empty the cache anyway.
  const bool outside = sqlite3_get_autocommit(db_) != 0;
  std::optional<std::uint64_t> foreign_before;
  if (outside) foreign_before = foreign_commits();
  if (outside && !kept_.empty() &&
      (!foreign_before || !kept_foreign_commits_ || *foreign_before != *kept_foreign_commits_)) {
    clear_kept();
  }
  std::optional<PreparedStatement> kept = take_kept(sql);
  if (!kept) {
    Result<PreparedStatement> prepared = prepare_one(sql);
    if (!prepared) {
      clear_kept();
      return fail(std::move(prepared.error()));
    }
    kept.emplace(std::move(*prepared));
  }
  const bool reusable_prepared = authorizer_->reusable && authorizer_->consulted;
  PreparedStatement statement = std::move(*kept);
  sqlite3_stmt* const raw = statement.get();
  std::optional<WriteTarget> target = authorizer_->write_target;

  current_readonly_ = sqlite3_stmt_readonly(raw) != 0;
  observe(SQLITE_OK, ExecutionPhase::Bind, false);
  if (auto bound = bind(db_, raw, bindings); !bound) {
    if (const auto* detail = bound.error().detail().get<ErrorDetail::Sqlite>()) {
      observe(detail->extended_code, ExecutionPhase::Bind, false);
    }
    return fail_statement(std::move(statement), std::move(bound.error()));
  }
  bound_ = true;
  if (check != nullptr) {
    if (auto checked = check->after_bind(*this, raw); !checked) {
      uncertainty_.host = checked.error().message();
      return fail_statement(std::move(statement), std::move(checked.error()));
    }
  }
  observe(SQLITE_OK, ExecutionPhase::Bind, false);

  // A statement without columns (most writes) has no names to fail on.
  std::vector<std::string> names_before;
  if (sqlite3_column_count(raw) != 0) {
    Result<std::vector<std::string>> names = column_names(raw);
    if (!names) {
      uncertainty_.result_conversion = names.error().message();
      return fail_statement(std::move(statement), std::move(names.error()));
    }
    names_before = std::move(*names);
  }
  if (encoded != nullptr) encoded->begin(names_before);

  // Insert tracking: did a top-level INSERT into the target write a rowid,
  // even one equal to the last insert rowid before it?
  const std::int64_t rowid_before = sqlite3_last_insert_rowid(db_);
  const bool tracking = target && target->action == SQLITE_INSERT;

  stepped_ = true;
  SqliteRows result;
  SqliteRow lent;
  std::optional<TessoraDbRuntimeError> failure;
  bool same_rowid_insert = false;
  {
    // The hooks read the names in `target` in place: they are removed, and
    // the view of the names dropped, however the stepping ends.
    class TrackedInsert {
     public:
      TrackedInsert(sqlite3* db, UpdateHookState& state, const WriteTarget* target,
                    std::int64_t rowid_before)
          : db_(db), state_(state), tracking_(target != nullptr) {
        if (!tracking_) {
          state_.target.reset();
          return;
        }
        state_ = UpdateHookState{UpdateHookState::Target{target->database, target->table},
                                 rowid_before, false, false};
        sqlite3_preupdate_hook(db_, preupdate_hook, &state_);
        sqlite3_update_hook(db_, update_hook, &state_);
      }
      ~TrackedInsert() {
        if (tracking_) {
          sqlite3_preupdate_hook(db_, nullptr, nullptr);
          sqlite3_update_hook(db_, nullptr, nullptr);
        }
        state_.target.reset();
      }
      TrackedInsert(const TrackedInsert&) = delete;
      TrackedInsert& operator=(const TrackedInsert&) = delete;

     private:
      sqlite3* db_;
      UpdateHookState& state_;
      bool tracking_;
    };
    const TrackedInsert tracked(db_, *update_hooks_, tracking ? &*target : nullptr, rowid_before);
    while (true) {
      const int stepped = sqlite3_step(raw);
      observe(stepped, ExecutionPhase::Step, true);
      if (stepped == SQLITE_ROW) {
        if (encoded != nullptr) {
          // Encoded where SQLite holds the values: a large one is copied
          // once, into the bytes the caller hands on.
          if (Result<void> read = read_row_lent(raw, lent); !read) {
            uncertainty_.result_conversion = read.error().message();
            failure = std::move(read.error());
            break;
          }
          encoded->add_row(lent);
          continue;
        }
        Result<SqliteRow> row = read_row(raw);
        if (!row) {
          uncertainty_.result_conversion = row.error().message();
          failure = std::move(row.error());
          break;
        }
        result.rows.push_back(std::move(*row));
      } else if (stepped == SQLITE_DONE) {
        break;
      } else {
        failure = sqlite_failure(db_, "execute SQLite statement", stepped);
        break;
      }
    }
    same_rowid_insert = update_hooks_->same_rowid_insert;
  }
  const std::int64_t rowid_after = sqlite3_last_insert_rowid(db_);
  if (!failure && sqlite3_column_count(raw) != 0) {
    if (Result<std::vector<std::string>> names = column_names(raw); names) {
      result.columns = std::move(*names);
    } else {
      uncertainty_.result_conversion = names.error().message();
      failure = std::move(names.error());
    }
  }

  // Judged after stepping: SQLite may have compiled the text again in it.
  bool reusable =
      reusable_prepared && authorizer_->reusable && !failure && !hooks_->pending_failure;
  const bool inside = sqlite3_get_autocommit(db_) == 0;
  std::optional<std::uint64_t> kept_foreign;
  if (reusable && !inside) {
    // Kept outside a transaction only when nobody else committed while it
    // ran: it may have been compiled before such a commit.
    kept_foreign = foreign_commits();
    reusable = outside && foreign_before && kept_foreign == foreign_before;
  }
  Result<void> finished;
  if (reusable) {
    if (std::optional<PreparedStatement> refused =
            keep(sql, std::move(statement), std::move(target))) {
      finished = finish_observed(std::move(*refused));
    } else {
      kept_foreign_commits_ = kept_foreign;
      note_transaction_change();
    }
  } else {
    // It may have changed the schema, or ended the transaction.
    clear_kept();
    finished = finish_observed(std::move(statement));
  }
  std::optional<TessoraDbRuntimeError> hook_failure =
      std::exchange(hooks_->pending_failure, std::nullopt);
  if (hook_failure) uncertainty_.callback = hook_failure->message();
  if (!finished) return fail(std::move(finished.error()));
  // A hook failure explains the statement's own error (a commit turned into
  // a rollback), so it is the one reported.
  if (hook_failure) return fail(std::move(*hook_failure));
  if (failure) return fail(std::move(*failure));
  if (tracking && (rowid_after != rowid_before || same_rowid_insert)) last_insert_ = rowid_after;
  return result;
}

Result<SqliteRows> SqliteConnection::execute(std::string_view sql, const SqliteBindings& bindings) {
  return execute_observed(sql, bindings, nullptr);
}

Result<SqliteRows> SqliteConnection::execute_observed(std::string_view sql,
                                                      const SqliteBindings& bindings,
                                                      BoundStatementCheck* check,
                                                      RowsEncoder* encoded) {
  if (auto guarded = guard(); !guarded) return fail(std::move(guarded.error()));
  reset_statement_state();
  if (auto allowed = ensure_statement_allowed(sql); !allowed) {
    return fail(std::move(allowed.error()));
  }
  return run_statement(sql, bindings, check, encoded);
}

Result<SqliteRows> SqliteConnection::execute_prepared(std::string_view sql,
                                                      const SqliteBindings& bindings) {
  last_insert_.reset();
  return run_statement(sql, bindings, nullptr, nullptr);
}

Result<SqliteRows> SqliteConnection::transact(std::span<const StatementCall> calls,
                                              TransactionMode mode) {
  if (auto owner = owner_check(); !owner) return fail(std::move(owner.error()));
  Result<bool> open_transaction = in_transaction();
  if (!open_transaction) return fail(std::move(open_transaction.error()));
  if (*open_transaction) {
    return fail(sql::transact_in_transaction());
  }
  const SqliteBindings none;
  if (auto begun = execute(format_message("BEGIN {}", transaction_mode_word(mode)), none); !begun) {
    return fail(std::move(begun.error()));
  }
  SqliteRows rows;
  for (const StatementCall& call : calls) {
    Result<SqliteRows> result = execute(call.sql, call.bindings);
    if (!result) {
      (void)execute("ROLLBACK", none);
      return fail(std::move(result.error()));
    }
    rows.append(std::move(*result));
  }
  Result<SqliteRows> committed = execute("COMMIT", none);
  if (committed) return rows;
  // SQLite may have resolved the failed COMMIT already.
  if (Result<bool> still_open = in_transaction(); still_open && *still_open) {
    (void)execute("ROLLBACK", none);
  }
  return fail(std::move(committed.error()));
}

bool SqliteConnection::answers_change_counts() const noexcept {
  return db_ != nullptr && platform::current_thread_identity() == owner_thread_ &&
         sqlite3_get_autocommit(db_) == 0 &&
         !authorizer_->application_authorizer;
}

bool SqliteConnection::answers_change_counts_between_transactions() const noexcept {
  return db_ != nullptr && platform::current_thread_identity() == owner_thread_ &&
         sqlite3_get_autocommit(db_) != 0 && !authorizer_->application_authorizer;
}

ChangeCounts SqliteConnection::change_counts() {
  // No statement is prepared or stepped, so the authorizer never reads
  // whether the temp database existed before it.
  reset_statement_state(false);
  // What preparing the query, or taking it from the kept ones, settles.
  authorizer_->pending_refusal.reset();
  settle_context_effects(false);
  authorizer_->write_target.reset();
  update_hooks_->target.reset();
  current_readonly_ = true;
  bound_ = true;
  stepped_ = true;
  observe(SQLITE_DONE, ExecutionPhase::Step, true);
  return current_change_counts();
}

ChangeCounts SqliteConnection::current_change_counts() const noexcept {
  if (db_ == nullptr) return ChangeCounts{};
  return ChangeCounts{sqlite3_changes64(db_), sqlite3_total_changes64(db_)};
}

Result<std::optional<std::int64_t>> SqliteConnection::last_insert() {
  if (auto guarded = guard(); !guarded) return fail(std::move(guarded.error()));
  return last_insert_;
}

}  // namespace tessoradb::runtime
