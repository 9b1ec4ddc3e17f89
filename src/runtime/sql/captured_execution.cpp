#include "runtime/sql/captured_execution.hpp"

#include <sqlite3.h>

#include <array>
#include <cassert>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "runtime/capture/capture_errors.hpp"
#include "runtime/domain/unicode_text.hpp"
#include "runtime/domain/utf8.hpp"
#include "runtime/platform/memory_advice.hpp"
#include "runtime/sql/sql_errors.hpp"
#include "runtime/sql/sql_text.hpp"

namespace tessoradb::runtime {
namespace {

std::string_view mode_word(TransactionMode mode) {
  switch (mode) {
    case TransactionMode::Deferred: return "DEFERRED";
    case TransactionMode::Immediate: return "IMMEDIATE";
    case TransactionMode::Exclusive: return "EXCLUSIVE";
  }
  return "DEFERRED";
}

SqliteBindings no_bindings() {
  return SqliteBindings();
}

// The text a statement is recorded with: the copy this thread recorded
// lately when equal, so that a statement run again and again in a
// transaction shares one text. Long texts are not kept alive for that.
StatementText recorded_text(std::string_view sql) {
  // Not chosen by a benchmark: longer than the statements a transaction
  // repeats, and it bounds what a thread keeps alive at four such texts.
  constexpr std::size_t kLongestKept = 4096;
  thread_local std::array<StatementText, 4> recent;
  thread_local std::size_t next_recent = 0;
  for (const StatementText& text : recent) {
    if (text == sql) return text;
  }
  StatementText text(sql);
  if (sql.size() <= kLongestKept) {
    recent[next_recent] = text;
    next_recent = (next_recent + 1) % recent.size();
  }
  return text;
}

// The statement as its recipe entry holds it: the bindings are encoded
// straight into the entry (in place for the usual few dozen bytes), so a
// large value is written once rather than built and then copied. A
// statement that opens its own transaction views the encoding its caller
// lent instead: its recipe is committed, or dropped, before the call
// returns (a statement kept past it is given a copy then, `ParamsLoan`).
Result<Statement> statement_to_record(std::string_view sql, const SqliteBindings& bindings,
                                      bool ends_in_call) {
  Result<std::size_t> size = encoded_bindings_size(bindings);
  if (!size) return std::unexpected(std::move(size.error()));
  if (ParamsLoan* lent = bindings.lent_encoding();
      lent != nullptr && ends_in_call && lent->size() == *size) {
    return Statement{recorded_text(sql), StatementParams::lent(*lent)};
  }
  return Statement{recorded_text(sql),
                   StatementParams::written(*size, [&bindings](std::span<std::uint8_t> room) {
                     // Fresh memory a large binding fills at once: huge
                     // pages spare it a fault per 4 KiB.
                     platform::advise_huge_pages_if_large(room.data(), room.size());
                     write_bindings(bindings, room);
                   })};
}

// --- Captured execution

// The first settlement failure; later ones are dropped.
struct Secondary {
  std::optional<TessoraDbRuntimeError> error;
  void keep(Result<void> result) {
    if (!result && !error) error = std::move(result.error());
  }
};

// Between binding and the first step: the query plan for prefetch, a fresh
// VFS error slot, the prefetch hint, the rollback mark of a ROLLBACK and the
// refusal of a rollback-only COMMIT.
class CapturedStatementCheck final : public BoundStatementCheck {
 public:
  CapturedStatementCheck(SqliteCaptureVfs& vfs, std::string_view sql,
                         const SqliteBindings& bindings, TransactionCommand command,
                         bool refused_commit, bool prefetch)
      : vfs_(vfs),
        sql_(sql),
        bindings_(bindings),
        command_(command),
        refused_commit_(refused_commit),
        prefetch_(prefetch) {}

  Result<void> after_bind(SqliteConnection& connection, sqlite3_stmt* statement) override {
    std::vector<std::string> details;
    if (prefetch_ && command_ != TransactionCommand::Begin) {
      details = connection.bound_statement_plan(sql_, bindings_, statement);
    }
    vfs_.clear_error();
    if (prefetch_) {
      const bool read_only = sqlite3_stmt_readonly(statement) != 0;
      prefetch_begun_ = true;
      prefetch_writing_ = !read_only;
      if (auto begun = vfs_.begin_prefetch_statement(
              StatementHint::create(trimmed_unicode_white_space(sql_), read_only, std::move(details)));
          !begun) {
        return begun;
      }
    }
    if (command_ == TransactionCommand::Rollback) {
      if (auto marked = vfs_.transaction_capture().mark_rollback_only(); !marked) return marked;
    }
    if (refused_commit_) {
      return std::unexpected(capture::rollback_only_commit());
    }
    return {};
  }

  bool prefetch_begun() const noexcept { return prefetch_begun_; }
  bool prefetch_writing() const noexcept { return prefetch_writing_; }

 private:
  SqliteCaptureVfs& vfs_;
  std::string_view sql_;
  const SqliteBindings& bindings_;
  TransactionCommand command_;
  bool refused_commit_;
  bool prefetch_;
  bool prefetch_begun_ = false;
  bool prefetch_writing_ = false;
};

bool uncertain_beyond_host(const ExecutionUncertainty& uncertainty) {
  return uncertainty.callback || uncertainty.result_conversion || uncertainty.cleanup;
}

// After a failed call of a managed transaction: a captured ROLLBACK while
// SQLite is still inside the transaction; its result is discarded.
void roll_back_after_failure(SqliteConnection& connection, SqliteCaptureVfs& vfs) {
  Result<bool> inside = connection.in_transaction();
  if (inside && *inside) (void)execute_captured(connection, vfs, "ROLLBACK", no_bindings());
}

// The connection's settings when the recipe keeps them (its first checked
// statement's), none otherwise: later statements need not render them.
std::vector<std::string> settings_to_record(const SqliteConnection& connection,
                                            const TransactionCapture& capture) {
  if (!capture.keeps_next_settings()) return {};
  return connection.settings();
}

template <class T>
Result<T> metadata_captured_with(SqliteConnection& connection, SqliteCaptureVfs& vfs,
                                 std::string_view sql, const SqliteBindings& bindings,
                                 const MetadataOperation<T>& operation) {
  Result<std::vector<std::uint8_t>> params = encode_bindings(bindings);
  if (!params) return std::unexpected(std::move(params.error()));
  const Statement statement{std::string(sql), std::move(*params)};

  TransactionCapture& capture = vfs.transaction_capture();
  const bool was_active = capture.active();
  if (!was_active) {
    if (auto begun = capture.begin(); !begun) return std::unexpected(std::move(begun.error()));
  }
  const std::vector<std::string> settings_before = connection.settings();
  if (auto recorded =
          capture.record_checked_under(statement, connection.context_note(), settings_before);
      !recorded) {
    return std::unexpected(std::move(recorded.error()));
  }
  vfs.clear_error();
  connection.set_rollback_only(vfs.rollback_only());

  Result<T> value = operation(connection);

  const bool only_reading = vfs.failed_only_reading();
  std::optional<TessoraDbRuntimeError> recorded = vfs.take_error();
  const bool signalled = capture.transaction_signaled();

  std::optional<TessoraDbRuntimeError> error = recorded;
  if (!error && !value) error = value.error();
  if (error) {
    const std::string reason = format_message("metadata preparation for {} failed: {}",
                                              quoted_sql_text(sql), error->message());
    const bool context_changed = connection.take_context_change_attempted();
    if ((recorded && !only_reading) || context_changed) connection.note_context(reason);
    if (!signalled) {
      if (auto completed = capture.complete_statement(
              StatementOutcome::non_replayable(connection.observation(), reason));
          !completed) {
        return std::unexpected(std::move(completed.error()));
      }
    }
    if (recorded || connection.uncertainty().cleanup) {
      if (auto marked = capture.mark_rollback_only(); !marked) {
        return std::unexpected(std::move(marked.error()));
      }
    }
    if (!was_active) {
      if (auto ended = capture.end(signalled); !ended) {
        return std::unexpected(std::move(ended.error()));
      }
    }
    return std::unexpected(std::move(*error));
  }

  if (signalled) {
    if (!was_active) {
      if (auto ended = capture.end(true); !ended) return std::unexpected(std::move(ended.error()));
    }
    return value;
  }
  if (was_active && connection.settings() != settings_before) {
    if (auto completed = capture.complete_statement(StatementOutcome::non_replayable(
            connection.observation(),
            format_message("metadata preparation for {} changed a connection setting",
                           quoted_sql_text(sql))));
        !completed) {
      return std::unexpected(std::move(completed.error()));
    }
    return value;
  }
  if (auto unrecorded = capture.unrecord_last(statement); !unrecorded) {
    return std::unexpected(std::move(unrecorded.error()));
  }
  if (!was_active) {
    if (auto ended = capture.end(true); !ended) return std::unexpected(std::move(ended.error()));
  }
  return value;
}

}  // namespace

std::string quoted_sql_text(std::string_view text) {
  std::string out = "\"";
  for (std::size_t at = 0; at < text.size();) {
    const auto [point, length] = decode_utf8_at(text, at);
    at += length;
    switch (point) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\0': out += "\\0"; continue;
      default: break;
    }
    if (!is_unicode_invisible(point)) {
      append_utf8(out, point);
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      std::string digits;
      for (char32_t rest = point; rest != 0 || digits.empty(); rest >>= 4) {
        digits.insert(digits.begin(), kHex[rest & 0xF]);
      }
      out += "\\u{" + digits + "}";
    }
  }
  out += "\"";
  return out;
}

Result<SqliteRows> execute_captured(SqliteConnection& connection, SqliteCaptureVfs& vfs,
                                    std::string_view sql, const SqliteBindings& bindings,
                                    RowsEncoder* encoded) {
  // 1. The bracket agrees with SQLite.
  Result<bool> inside = connection.in_transaction();
  if (!inside) return std::unexpected(std::move(inside.error()));
  TransactionCapture& capture = vfs.transaction_capture();
  if (*inside != capture.active()) {
    return fail(ErrorKind::InternalFailure, "SQLite transaction and capture bracket disagree");
  }

  // 2-4. Record the statement, opening the bracket when idle.
  Result<Statement> recordable = statement_to_record(sql, bindings, !capture.active());
  if (!recordable) return std::unexpected(std::move(recordable.error()));
  Statement statement = std::move(*recordable);
  if (!capture.active()) {
    if (auto begun = capture.begin(); !begun) return std::unexpected(std::move(begun.error()));
  }
  Result<void> recorded =
      connection.legacy_replay()
          ? capture.record(std::move(statement))
          : capture.record_checked_under(std::move(statement), connection.context_note(),
                                         settings_to_record(connection, capture));
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  // The recorded statement, built again for the rare paths that take it
  // back, so that the common one moves it into the recipe.
  auto unrecord = [&capture, sql, &bindings]() -> Result<void> {
    Result<std::vector<std::uint8_t>> again = encode_bindings(bindings);
    if (!again) return std::unexpected(std::move(again.error()));
    return capture.unrecord_last(Statement{std::string(sql), std::move(*again)});
  };

  // 5-8. Hand over the replay state; refresh the rollback mark.
  capture.set_replay_guard(connection.hooks().replay_guard);
  capture.set_rollback_observer(connection.rollback_observer());
  capture.set_commit_observer(connection.commit_observer());
  vfs.clear_error();
  const bool rollback_only = vfs.rollback_only();
  connection.set_rollback_only(rollback_only);
  const TransactionCommand command = transaction_command(sql);
  const bool refused_commit = command == TransactionCommand::Commit && rollback_only;

  // 9. Run it.
  CapturedStatementCheck check(vfs, sql, bindings, command, refused_commit, vfs.prefetch_enabled());
  Result<SqliteRows> rows = connection.execute_observed(sql, bindings, &check, encoded);

  // 10. What the capture saw.
  const bool only_reading = vfs.failed_only_reading();
  std::optional<TessoraDbRuntimeError> failure = vfs.take_error();
  const bool signalled = capture.transaction_signaled();
  Secondary secondary;

  // 11. A refused COMMIT rolls the transaction back.
  if (refused_commit && connection.bound()) {
    if (!signalled) secondary.keep(unrecord());
    Result<void> rolled_back = rollback_captured(connection, vfs);
    if (check.prefetch_begun())
      secondary.keep(vfs.end_prefetch_statement(check.prefetch_writing()));
    if (rows) {
      return fail(ErrorKind::InternalFailure, "rollback-only commit reached SQLite unexpectedly");
    }
    if (failure) return std::unexpected(std::move(*failure));
    if (secondary.error) return std::unexpected(std::move(*secondary.error));
    if (!rolled_back) return std::unexpected(std::move(rolled_back.error()));
    return rows;
  }

  // 12. Settle the outcome.
  if (!connection.legacy_replay()) {
    const ExecutionObservation& observation = connection.observation();
    const ExecutionUncertainty& uncertainty = connection.uncertainty();
    const std::optional<std::string> reason =
        failure ? std::optional<std::string>(
                      format_message("capture/storage failure: {}", failure->message()))
                : uncertainty.description();
    const bool guard_rejected = connection.guard_rejected();
    const bool sqlite_result = rows || rows.error().kind() == ErrorKind::Sqlite;
    std::optional<StatementOutcome> outcome;
    if (observation.replayable() && !reason && sqlite_result && !guard_rejected) {
      outcome = StatementOutcome::observed(observation);
    } else {
      const std::string text = reason ? *reason
                               : guard_rejected
                                   ? "replay commit guard rejected a nonterminal commit"
                                   : "unsupported execution phase, error, or "
                                     "transaction state";
      const bool context_changed = connection.take_context_change_attempted();
      if (!rows && ((failure && !only_reading) || (context_changed && !signalled) ||
                    uncertain_beyond_host(uncertainty))) {
        connection.note_context(text);
      }
      const bool busy = !rows && rows.error().kind() == ErrorKind::Sqlite &&
                        observation.busy_without_effect() && !reason && !guard_rejected;
      if (busy && !signalled && !context_changed) {
        // Busy before it had any effect: it leaves the recipe.
        secondary.keep(unrecord());
      } else if (!(busy && signalled)) {
        outcome = StatementOutcome::non_replayable(observation, text);
      }
    }
    if (!signalled && outcome) secondary.keep(capture.complete_statement(std::move(*outcome)));
    if ((!signalled && failure) || uncertainty.cleanup || secondary.error) {
      Result<bool> still_inside = connection.in_transaction();
      if (!still_inside) return std::unexpected(std::move(still_inside.error()));
      if (*still_inside) {
        if (auto marked = capture.mark_rollback_only(); !marked) {
          return std::unexpected(std::move(marked.error()));
        }
      }
    }
  }

  // 13. End the bracket once SQLite left the transaction.
  // The connection was guarded on this thread before the statement ran and
  // a statement cannot close it: its state is read without a second guard.
  if (signalled) {
    secondary.keep(capture.end(true));
  } else if (connection.in_transaction_unguarded() == false) {
    secondary.keep(capture.end(rows.has_value() && command != TransactionCommand::Rollback));
  }

  // 14-15. A statement that reached its commit point is reported committed
  // even when only its prefetch bookkeeping failed: a host told otherwise
  // would retry it and write twice. The failure is kept by the prefetch
  // runtime and stops the connection's next statement instead.
  if (check.prefetch_begun()) {
    Result<void> ended = vfs.end_prefetch_statement(check.prefetch_writing());
    if (!ended && signalled) {
      vfs.defer_prefetch_failure(std::move(ended.error()));
    } else {
      secondary.keep(std::move(ended));
    }
  }
  if (failure) return std::unexpected(std::move(*failure));
  if (secondary.error) return std::unexpected(std::move(*secondary.error));
  return rows;
}

Result<ChangeCounts> change_summary_counts(const SqliteRows& rows, ChangeSummary summary) {
  const std::size_t width = summary == ChangeSummary::Total ? 1 : 2;
  if (rows.rows.size() != 1 || rows.rows.front().size() != width) {
    return fail(ErrorKind::ContractViolation, "tessoradb returned an invalid change summary");
  }
  std::int64_t values[2] = {0, 0};
  for (std::size_t at = 0; at < width; ++at) {
    auto integer = rows.rows.front()[at].as_integer();
    if (!integer) {
      return fail(ErrorKind::ContractViolation, "tessoradb returned a non-integer change summary");
    }
    values[at] = *integer;
  }
  return width == 1 ? ChangeCounts{0, values[0]} : ChangeCounts{values[0], values[1]};
}

bool change_counts_answerable(SqliteConnection& connection, SqliteCaptureVfs& vfs) {
  if (connection.legacy_replay() || vfs.rollback_only()) return false;
  const TransactionCapture& capture = vfs.transaction_capture();
  if (!capture.active()) return connection.answers_change_counts_between_transactions();
  return connection.answers_change_counts() && !capture.transaction_signaled() &&
         !vfs.prefetch_enabled();
}

Result<ChangeCounts> change_summary_captured(SqliteConnection& connection, SqliteCaptureVfs& vfs,
                                             ChangeSummary summary) {
  TransactionCapture& capture = vfs.transaction_capture();
  if (!capture.active()) {
    // Between transactions the query would open a bracket that records
    // nothing and commits nothing, and a prefetch hint whose statement reads
    // no page: only what it leaves on the connection remains. Two of them
    // around every one-row commit were two more statements, brackets and
    // plans on the connection every writer shares.
    vfs.clear_error();
    connection.set_rollback_only(false);
    return connection.change_counts();
  }
  // The steps of `execute_captured` for a statement inside the transaction
  // that reads no page, cannot fail in SQLite and leaves the transaction
  // open: it is recorded and completed as observed, and nothing else of the
  // general path has an effect.
  // Once the bracket keeps its settings, the summary is recorded complete in
  // one step, with the outcome `change_counts` leaves (a read-only step that
  // ended without error inside the transaction), which every summary shares:
  // the capture may hold it as a mark rather than an entry.
  const bool at_once = !capture.keeps_next_settings();
  if (auto recorded = at_once ? capture.record_change_summary(summary, connection.context_note())
                              : capture.record_checked_under(
                                    change_summary_statement(summary), connection.context_note(),
                                    settings_to_record(connection, capture));
      !recorded) {
    return std::unexpected(std::move(recorded.error()));
  }
  capture.set_replay_guard(connection.hooks().replay_guard);
  capture.set_rollback_observer(connection.rollback_observer());
  capture.set_commit_observer(connection.commit_observer());
  vfs.clear_error();
  connection.set_rollback_only(false);
  const ChangeCounts counts = connection.change_counts();
  if (at_once) {
    assert(StatementOutcome::observed(connection.observation()) == change_summary_outcome());
    return counts;
  }
  if (auto completed =
          capture.complete_statement(StatementOutcome::observed(connection.observation()));
      !completed) {
    // As a failed settlement of any statement inside the transaction.
    if (auto marked = capture.mark_rollback_only(); !marked) {
      return std::unexpected(std::move(marked.error()));
    }
    return std::unexpected(std::move(completed.error()));
  }
  return counts;
}

Result<void> rollback_captured(SqliteConnection& connection, SqliteCaptureVfs& vfs) {
  TransactionCapture& capture = vfs.transaction_capture();
  if (!capture.active()) {
    if (auto begun = capture.begin(); !begun) return begun;
  }
  if (auto marked = capture.mark_rollback_only(); !marked) return marked;
  vfs.clear_error();
  Result<SqliteRows> rolled_back = connection.execute("ROLLBACK", no_bindings());
  std::optional<TessoraDbRuntimeError> failure = vfs.take_error();
  std::optional<TessoraDbRuntimeError> ending;
  Result<bool> inside = connection.in_transaction();
  if (!inside) {
    ending = std::move(inside.error());
  } else if (!*inside && capture.active()) {
    if (auto ended = capture.end(false); !ended) ending = std::move(ended.error());
  }
  if (failure) return std::unexpected(std::move(*failure));
  if (!rolled_back) return std::unexpected(std::move(rolled_back.error()));
  if (ending) return std::unexpected(std::move(*ending));
  return {};
}

Result<SqliteRows> transact_captured(SqliteConnection& connection, SqliteCaptureVfs& vfs,
                                     std::span<const StatementCall> calls, TransactionMode mode) {
  Result<bool> inside = connection.in_transaction();
  if (!inside) return std::unexpected(std::move(inside.error()));
  if (*inside) {
    return std::unexpected(sql::transact_in_transaction());
  }
  if (auto begun = execute_captured(connection, vfs, format_message("BEGIN {}", mode_word(mode)),
                                    no_bindings());
      !begun) {
    return std::unexpected(std::move(begun.error()));
  }
  SqliteRows collected;
  for (const StatementCall& call : calls) {
    Result<SqliteRows> rows = execute_captured(connection, vfs, call.sql, call.bindings);
    if (!rows) {
      roll_back_after_failure(connection, vfs);
      return rows;
    }
    collected.append(std::move(*rows));
  }
  if (Result<SqliteRows> committed = execute_captured(connection, vfs, "COMMIT", no_bindings());
      !committed) {
    roll_back_after_failure(connection, vfs);
    return committed;
  }
  return collected;
}

Result<bool> statement_readonly_captured(SqliteConnection& connection, SqliteCaptureVfs& vfs,
                                         std::string_view sql, const SqliteBindings& bindings) {
  const std::string text(sql);
  return metadata_captured_with<bool>(connection, vfs, sql, bindings, [&text](SqliteConnection& c) {
    return c.statement_readonly(text);
  });
}

Result<SqliteStatementInfo> statement_info_captured(SqliteConnection& connection,
                                                    SqliteCaptureVfs& vfs, std::string_view sql) {
  const std::string text(sql);
  return metadata_captured_with<SqliteStatementInfo>(
      connection, vfs, sql, no_bindings(),
      [&text](SqliteConnection& c) { return c.statement_info(text); });
}

Result<std::pair<SqliteStatementInfo, SqliteRows>> statement_metadata_captured(
    SqliteConnection& connection, SqliteCaptureVfs& vfs, std::string_view sql) {
  const std::string text(sql);
  return metadata_captured_with<std::pair<SqliteStatementInfo, SqliteRows>>(
      connection, vfs, sql, no_bindings(),
      [&text](SqliteConnection& c) { return c.statement_metadata(text); });
}

}  // namespace tessoradb::runtime
