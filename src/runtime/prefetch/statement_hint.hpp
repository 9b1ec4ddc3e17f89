// What the prefetch runtime learns of a statement about to run: its text,
// the query-plan detail texts and whether it only reads. Passed by value and
// consumed; building one cannot fail. `StatementIdentity` is what makes two
// executions the same statement for the trace policy.
#pragma once

#include <compare>
#include <string>
#include <utility>
#include <vector>

namespace tessoradb::runtime {

struct StatementHint {
  std::string sql;
  std::vector<std::string> details;
  bool read_only = false;

  static StatementHint create(std::string sql, bool read_only, std::vector<std::string> details) {
    return StatementHint{std::move(sql), std::move(details), read_only};
  }

  bool operator==(const StatementHint&) const = default;
};

// The SQL text and plan details of a hint. Whether the statement only reads
// is left out: the same text with the same plan touches the same pages
// whichever way captured execution classified it. Ordered bytewise by text,
// then by details element by element (a proper prefix first).
struct StatementIdentity {
  std::string sql;
  std::vector<std::string> details;

  static StatementIdentity from(const StatementHint& hint) {
    return StatementIdentity{hint.sql, hint.details};
  }

  friend bool operator==(const StatementIdentity&, const StatementIdentity&) = default;
  friend std::strong_ordering operator<=>(const StatementIdentity&,
                                          const StatementIdentity&) = default;
};

}  // namespace tessoradb::runtime
