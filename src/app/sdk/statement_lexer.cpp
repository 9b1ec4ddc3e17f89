#include "app/sdk/statement_lexer.hpp"

#include <algorithm>
#include <array>

#include "app/sdk/sdk_errors.hpp"

namespace tessoradb::app {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool starts_whitespace_run(char c) noexcept {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// A vertical tab continues a run but cannot start one.
bool continues_whitespace_run(char c) noexcept {
  // So a space followed by a vertical tab is skipped whole, but a text that opens with a vertical
  // tab has no gap and therefore no keyword.
  return starts_whitespace_run(c) || c == '\v';
}

bool is_identifier_byte(char c) noexcept {
  // Where char is signed, a non-ASCII byte is negative and would fail the 0x80 comparison without
  // this cast.
  const auto byte = static_cast<unsigned char>(c);
  // Every byte of a non-ASCII character is at least 0x80.
  return byte >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '_' || c == '$';
}

char ascii_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// Only `text` is folded, so `lower` must already be lower case or it cannot match. The size test
// comes first because std::equal reads as many characters from `lower` as `text` has.
bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower) noexcept {
  return text.size() == lower.size() &&
         std::equal(text.begin(), text.end(), lower.begin(),
                    [](char a, char b) { return ascii_lower(a) == b; });
}

// One step of the gap: the text with its first gap element removed, or the
// text unchanged when it does not start with one.
std::string_view skip_one_gap_element(std::string_view text) noexcept {
  if (text.empty()) return text;
  if (starts_whitespace_run(text.front())) {
    std::size_t end = 1;
    while (end < text.size() && continues_whitespace_run(text[end])) ++end;
    return text.substr(end);
  }
  if (text.starts_with(kByteOrderMark)) return text.substr(kByteOrderMark.size());
  if (text.starts_with("--")) {
    const std::size_t line_feed = text.find('\n', 2);
    // The line feed stays in the text and goes as white space in the next step: "--x\nSELECT"
    // becomes "\nSELECT", then "SELECT".
    return line_feed == std::string_view::npos ? std::string_view() : text.substr(line_feed);
  }
  if (text.starts_with("/*") && text.size() > 2) {
    const std::size_t close = text.find("*/", 2);
    return close == std::string_view::npos ? std::string_view() : text.substr(close + 2);
  }
  return text;
}

// The text past gaps and empty statements.
std::string_view skip_gaps_and_semicolons(std::string_view text) noexcept {
  text = skip_sql_gap(text);
  while (text.starts_with(';')) text = skip_sql_gap(text.substr(1));
  return text;
}

// The 10 read-only pragmas that take an argument, sorted.
constexpr std::array<std::string_view, 10> kReadOnlyWithValue = {
    "foreign_key_check", "foreign_key_list", "index_info", "index_list", "index_xinfo",
    "integrity_check",   "quick_check",      "table_info", "table_list", "table_xinfo",
};

// The 71 pragmas that only read when given no value, sorted.
constexpr std::array<std::string_view, 71> kReadOnlyWithoutValue = {
    "analysis_limit",
    "application_id",
    "auto_vacuum",
    "automatic_index",
    "busy_timeout",
    "cache_size",
    "cache_spill",
    "case_sensitive_like",
    "cell_size_check",
    "checkpoint_fullfsync",
    "collation_list",
    "compile_options",
    "count_changes",
    "data_store_directory",
    "data_version",
    "database_list",
    "default_cache_size",
    "defer_foreign_keys",
    "empty_result_callbacks",
    "encoding",
    "foreign_key_check",
    "foreign_key_list",
    "foreign_keys",
    "freelist_count",
    "full_column_names",
    "fullfsync",
    "function_list",
    "hard_heap_limit",
    "ignore_check_constraints",
    "index_info",
    "index_list",
    "index_xinfo",
    "integrity_check",
    "journal_mode",
    "journal_size_limit",
    "legacy_alter_table",
    "legacy_file_format",
    "lock_proxy_file",
    "locking_mode",
    "max_page_count",
    "mmap_size",
    "module_list",
    "page_count",
    "page_size",
    "parser_trace",
    "pragma_list",
    "query_only",
    "quick_check",
    "read_uncommitted",
    "recursive_triggers",
    "reverse_unordered_selects",
    "schema_version",
    "secure_delete",
    "short_column_names",
    "soft_heap_limit",
    "stats",
    "synchronous",
    "table_info",
    "table_list",
    "table_xinfo",
    "temp_store",
    "temp_store_directory",
    "threads",
    "trusted_schema",
    "user_version",
    "vdbe_addoptrace",
    "vdbe_debug",
    "vdbe_listing",
    "vdbe_trace",
    "wal_autocheckpoint",
    "writable_schema",
};

// The binary search in `listed` needs this order, so a name added out of place fails to compile
// instead of being missed at run time.
static_assert(std::ranges::is_sorted(kReadOnlyWithValue));
static_assert(std::ranges::is_sorted(kReadOnlyWithoutValue));

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) noexcept {
  // The match is exact in case, so the caller lowers the name first.
  return std::ranges::binary_search(names, name);
}

}  // namespace

std::string_view skip_sql_gap(std::string_view text) noexcept {
  for (;;) {
    const std::string_view rest = skip_one_gap_element(text);
    // A step either shortens the text or leaves it unchanged, so equal sizes mean no gap element
    // is left. An empty text stops here too.
    if (rest.size() == text.size()) return text;
    text = rest;
  }
}

std::optional<std::pair<std::string_view, std::string_view>> take_identifier(
    std::string_view text) noexcept {
  // A digit may come first, unlike in an SQL identifier; a quote or other punctuation at the start
  // gives none.
  std::size_t end = 0;
  while (end < text.size() && is_identifier_byte(text[end])) ++end;
  if (end == 0) return std::nullopt;
  return std::pair(text.substr(0, end), text.substr(end));
}

std::string first_keyword(std::string_view text) {
  const auto identifier = take_identifier(skip_gaps_and_semicolons(text));
  if (!identifier) return {};
  std::string keyword(identifier->first);
  for (char& c : keyword) c = ascii_lower(c);
  return keyword;
}

std::optional<std::string_view> after_explain(std::string_view text) noexcept {
  const auto explain = take_identifier(skip_gaps_and_semicolons(text));
  if (!explain || !equals_ignoring_ascii_case(explain->first, "explain")) return std::nullopt;
  const std::string_view after = skip_sql_gap(explain->second);
  const auto query = take_identifier(after);
  // QUERY is consumed only when PLAN follows. "EXPLAIN QUERY PLAN SELECT 1" gives "SELECT 1",
  // whereas "EXPLAIN query" gives "query", because `after` still starts at that word.
  if (query && equals_ignoring_ascii_case(query->first, "query")) {
    const auto plan = take_identifier(skip_sql_gap(query->second));
    if (plan && equals_ignoring_ascii_case(plan->first, "plan")) {
      return skip_sql_gap(plan->second);
    }
  }
  return after;
}

StatementHead::StatementHead(std::string_view text) noexcept {
  const auto identifier = take_identifier(skip_gaps_and_semicolons(text));
  // A view, not a copy: the head must not outlive the text. Without an identifier the keyword
  // stays empty and matches none of the names tested here.
  if (identifier) keyword = identifier->first;
}

bool StatementHead::is(std::string_view lower) const noexcept {
  return equals_ignoring_ascii_case(keyword, lower);
}

Result<void> reject_transaction_control(std::string_view text) {
  return reject_transaction_control(StatementHead(text));
}

Result<void> reject_transaction_control(const StatementHead& head) {
  // Only the first keyword counts: ";COMMIT" is refused because empty statements are skipped,
  // while EXPLAIN COMMIT passes because its head is "explain".
  if (head.is("begin") || head.is("commit") || head.is("end") || head.is("release") ||
      head.is("rollback") || head.is("savepoint")) {
    return std::unexpected(errors::transaction_control_sql());
  }
  return {};
}

bool special_mutating_intent(std::string_view text,
                             const std::optional<PragmaObservation>& pragma) {
  return special_mutating_intent(StatementHead(text), pragma);
}

bool special_mutating_intent(const StatementHead& head,
                             const std::optional<PragmaObservation>& pragma) {
  if (head.is("attach") || head.is("detach")) return true;
  // An EXPLAIN starts with its own keyword, so it never gets past here.
  if (!head.is("pragma")) return false;
  if (!pragma) return true;
  std::string name = pragma->name;
  for (char& c : name) c = ascii_lower(c);
  // With no value, user_version is in the second list and only reads; with a value it is looked up
  // in the first list, is absent, and counts as mutating. table_info is in both, so it reads
  // either way. A name in neither list, such as wal_checkpoint, is mutating.
  return pragma->has_value ? !listed(kReadOnlyWithValue, name)
                           : !listed(kReadOnlyWithoutValue, name);
}

}  // namespace tessoradb::app
