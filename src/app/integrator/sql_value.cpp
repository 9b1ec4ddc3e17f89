/*
 * Compares two SQL values by kind and then by payload, through accessors that hide whether text or
 * blob bytes are owned or shared.
 */
#include "app/integrator/sql_value.hpp"

#include <algorithm>

namespace tessoradb::app::integrator {

bool operator==(const SqlValue& left, const SqlValue& right) noexcept {
  if (left.kind() != right.kind()) return false;
  // Equal kinds mean both accessors return a payload to dereference; integer 1 and real 1.0 have
  // already compared unequal.
  switch (left.kind()) {
    case SqlValueKind::Null: return true;
    case SqlValueKind::Boolean: return *left.as_boolean() == *right.as_boolean();
    case SqlValueKind::Integer: return *left.as_integer() == *right.as_integer();
    case SqlValueKind::Real: return *left.as_real() == *right.as_real();
    case SqlValueKind::Text: return *left.as_text() == *right.as_text();
    case SqlValueKind::Blob: return std::ranges::equal(*left.as_blob(), *right.as_blob());
  }
  return false;
}

}  // namespace tessoradb::app::integrator
