#include "app/sdk/statement_admission.hpp"

#include <utility>

#include "app/sdk/error_translation.hpp"

namespace tessoradb::app {

namespace {

// Lexes the text once for both verdicts that depend only on it and the
// observation.
struct TextVerdict {
  bool special_mutating = false;
  bool explain = false;
};

Result<TextVerdict> text_verdict(SqlOwner& owner, std::string_view sql,
                                 const StatementHead& head) {
  auto pragma = observe_pragma(owner, sql, head);
  if (!pragma) return std::unexpected(std::move(pragma.error()));
  return TextVerdict{special_mutating_intent(head, *pragma), head.explain()};
}

}  // namespace

Result<std::optional<PragmaObservation>> observe_pragma(SqlOwner& owner, std::string_view sql) {
  return observe_pragma(owner, sql, StatementHead(sql));
}

Result<std::optional<PragmaObservation>> observe_pragma(SqlOwner& owner, std::string_view sql,
                                                        const StatementHead& head) {
  if (!head.is("pragma")) return std::nullopt;
  auto observed = owner.statement_pragma_raw(sql);
  if (!observed) {
    // A PRAGMA SQLite cannot prepare counts as unidentified (and so as
    // mutating); a busy or locked database is worth retrying instead.
    if (is_sqlite_failure(observed.error()) && !is_sqlite_busy(observed.error())) {
      // None makes special_mutating_intent answer true, so the statement is classed as an execute
      // instead of failing here.
      return std::nullopt;
    }
    return std::unexpected(translate(std::move(observed.error())));
  }
  if (!*observed) return std::nullopt;
  return PragmaObservation{std::move((*observed)->name), (*observed)->has_argument};
}

Result<bool> statement_is_query(SqlOwner& owner, std::string_view sql) {
  // A kept verdict belongs to a SELECT, INSERT, UPDATE, DELETE, REPLACE, WITH
  // or VALUES: never transaction control, special or EXPLAIN, so the checks
  // below would all let it through to the verdict.
  if (auto kept = owner.kept_readonly_verdict(sql)) return *kept;
  const StatementHead head(sql);
  if (auto refused = reject_transaction_control(head); !refused)
    return std::unexpected(refused.error());
  auto verdict = text_verdict(owner, sql, head);
  if (!verdict) return std::unexpected(std::move(verdict.error()));
  // Must come before SQLite's flag is consulted: an ATTACH reported as read-only would otherwise
  // pass as a query.
  if (verdict->special_mutating) return false;
  auto readonly = owner.statement_readonly_raw(sql);
  if (!readonly) return std::unexpected(translate(std::move(readonly.error())));
  // EXPLAIN INSERT is a query through the second operand, even when the flag is false.
  return *readonly || verdict->explain;
}

Result<StatementInfo> statement_info(SqlOwner& owner, std::string_view sql) {
  const StatementHead head(sql);
  if (auto refused = reject_transaction_control(head); !refused)
    return std::unexpected(refused.error());
  auto info = owner.statement_info_raw(sql);
  if (!info) return std::unexpected(translate(std::move(info.error())));
  auto verdict = text_verdict(owner, sql, head);
  if (!verdict) return std::unexpected(std::move(verdict.error()));
  return StatementInfo{
      .query = !verdict->special_mutating && (verdict->explain || info->readonly),
      .parameter_count = info->parameter_count,
  };
}

Result<StatementAdmission> statement_admission(SqlOwner& owner, std::string_view sql) {
  const StatementHead head(sql);
  if (auto refused = reject_transaction_control(head); !refused)
    return std::unexpected(refused.error());
  auto verdict = text_verdict(owner, sql, head);
  if (!verdict) return std::unexpected(std::move(verdict.error()));
  if (verdict->special_mutating) return SpecialMutating{};
  auto info = statement_info(owner, sql);
  if (!info) return std::unexpected(std::move(info.error()));
  return *info;
}

Result<StatementMetadata> statement_metadata(SqlOwner& owner, std::string_view sql) {
  const StatementHead head(sql);
  if (auto refused = reject_transaction_control(head); !refused)
    return std::unexpected(refused.error());
  auto metadata = owner.statement_metadata_raw(sql);
  if (!metadata) return std::unexpected(translate(std::move(metadata.error())));
  auto verdict = text_verdict(owner, sql, head);
  if (!verdict) return std::unexpected(std::move(verdict.error()));
  StatementMetadata result{
      .query = false, .parameter_count = metadata->parameter_count, .columns = {}};
  // For an execute the columns stay empty even if the runtime named some, as for INSERT with a
  // RETURNING clause; the parameter count is kept either way.
  if (!verdict->special_mutating && (verdict->explain || metadata->readonly)) {
    result.query = true;
    result.columns = std::move(metadata->result_columns.columns);
  }
  return result;
}

}  // namespace tessoradb::app
