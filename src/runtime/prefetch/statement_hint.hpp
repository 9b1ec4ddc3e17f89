// What the prefetch runtime learns of a statement about to run: its text,
// the query-plan detail texts and whether it only reads. Passed by value and
// consumed; building one cannot fail.
#pragma once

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

}  // namespace tessoradb::runtime
