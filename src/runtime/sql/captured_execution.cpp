#include "runtime/sql/captured_execution.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "runtime/domain/utf8.hpp"
#include "runtime/sql/sql_text.hpp"

namespace tessoradb::runtime {
namespace {

// --- Text

// The code point at `at` and its length; an invalid sequence reads as one
// byte of U+FFFD.
std::pair<char32_t, std::size_t> decode(std::string_view text, std::size_t at) {
  const std::span<const std::uint8_t> rest(reinterpret_cast<const std::uint8_t*>(text.data()) + at,
                                           text.size() - at);
  const std::size_t length = utf8_sequence_length(rest);
  if (length == 0) return {0xFFFD, 1};
  constexpr std::array<std::uint8_t, 5> kLeadBits{0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t point = rest[0] & kLeadBits[length];
  for (std::size_t k = 1; k < length; ++k) point = (point << 6) | (rest[k] & 0x3F);
  return {point, length};
}

void encode(std::string& out, char32_t point) {
  if (point < 0x80) {
    out.push_back(static_cast<char>(point));
  } else if (point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (point >> 6)));
    out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
  } else if (point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
  }
}

struct Range {
  char32_t first;
  char32_t last;
};

// The general categories Cc, Cf, Zl and Zp.
constexpr std::array<Range, 23> kNotPrintable{{
    {0x0000, 0x001F},   {0x007F, 0x009F},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
    {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
}};

bool printable(char32_t point) {
  return std::none_of(kNotPrintable.begin(), kNotPrintable.end(), [&](const Range& range) {
    return point >= range.first && point <= range.last;
  });
}

// Unicode White_Space.
bool white_space(char32_t point) {
  return (point >= 0x09 && point <= 0x0D) || point == 0x20 || point == 0x85 || point == 0xA0 ||
         point == 0x1680 || (point >= 0x2000 && point <= 0x200A) || point == 0x2028 ||
         point == 0x2029 || point == 0x202F || point == 0x205F || point == 0x3000;
}

std::string trimmed(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto [point, length] = decode(text, begin);
    if (!white_space(point)) break;
    begin += length;
  }
  std::size_t end = begin;
  for (std::size_t at = begin; at < text.size();) {
    const auto [point, length] = decode(text, at);
    at += length;
    if (!white_space(point)) end = at;
  }
  return std::string(text.substr(begin, end - begin));
}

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
      details = connection.query_plan_details(sql_, bindings_);
    }
    vfs_.clear_error();
    if (prefetch_) {
      const bool read_only = sqlite3_stmt_readonly(statement) != 0;
      prefetch_begun_ = true;
      prefetch_writing_ = !read_only;
      if (auto begun = vfs_.begin_prefetch_statement(
              StatementHint::create(trimmed(sql_), read_only, std::move(details)));
          !begun) {
        return begun;
      }
    }
    if (command_ == TransactionCommand::Rollback) {
      if (auto marked = vfs_.transaction_capture().mark_rollback_only(); !marked) return marked;
    }
    if (refused_commit_) {
      return fail(ErrorKind::ContractViolation, "rollback-only transaction cannot commit");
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
    const auto [point, length] = decode(text, at);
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
    if (printable(point)) {
      encode(out, point);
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
                                    std::string_view sql, const SqliteBindings& bindings) {
  // 1. The bracket agrees with SQLite.
  Result<bool> inside = connection.in_transaction();
  if (!inside) return std::unexpected(std::move(inside.error()));
  TransactionCapture& capture = vfs.transaction_capture();
  if (*inside != capture.active()) {
    return fail(ErrorKind::InternalFailure, "SQLite transaction and capture bracket disagree");
  }

  // 2-4. Record the statement, opening the bracket when idle.
  Result<std::vector<std::uint8_t>> params = encode_bindings(bindings);
  if (!params) return std::unexpected(std::move(params.error()));
  const Statement statement{std::string(sql), std::move(*params)};
  if (!capture.active()) {
    if (auto begun = capture.begin(); !begun) return std::unexpected(std::move(begun.error()));
  }
  Result<void> recorded = connection.legacy_replay()
                              ? capture.record(statement)
                              : capture.record_checked_under(statement, connection.context_note(),
                                                             connection.settings());
  if (!recorded) return std::unexpected(std::move(recorded.error()));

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
  Result<SqliteRows> rows = connection.execute_observed(sql, bindings, &check);

  // 10. What the capture saw.
  const bool only_reading = vfs.failed_only_reading();
  std::optional<TessoraDbRuntimeError> failure = vfs.take_error();
  const bool signalled = capture.transaction_signaled();
  Secondary secondary;

  // 11. A refused COMMIT rolls the transaction back.
  if (refused_commit && connection.bound()) {
    if (!signalled) secondary.keep(capture.unrecord_last(statement));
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
        secondary.keep(capture.unrecord_last(statement));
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
  if (signalled) {
    secondary.keep(capture.end(true));
  } else {
    Result<bool> still_inside = connection.in_transaction();
    if (!still_inside) {
      secondary.keep(std::unexpected(std::move(still_inside.error())));
    } else if (!*still_inside) {
      secondary.keep(capture.end(rows.has_value() && command != TransactionCommand::Rollback));
    }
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
    return fail(ErrorKind::ContractViolation, "managed transact requires SQLite autocommit mode");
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
