/*
 * Prints an error's message and folds a clean-up failure into it.
 */
#include "app/sdk/tessoradb_error.hpp"

#include <ostream>

namespace tessoradb::app {

std::ostream& operator<<(std::ostream& out, const TessoraDBError& error) {
  return out << error.message;
}

void attach_cleanup_failure(TessoraDBError& primary, std::string_view step,
                            const TessoraDBError& cleanup) {
  // 17 is the fixed text: 2 characters before the step, 14 after it and the closing parenthesis.
  primary.message.reserve(primary.message.size() + step.size() + cleanup.message.size() + 17);
  primary.message += " (";
  primary.message += step;
  primary.message += " also failed: ";
  primary.message += cleanup.message;
  primary.message += ')';
}

}  // namespace tessoradb::app
