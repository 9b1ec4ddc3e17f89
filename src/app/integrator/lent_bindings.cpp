// Bindings lent from the host for a call: the runtime's values viewing the
// host's texts and blobs, handed over rather than encoded.
#include <cstdint>
#include <limits>

#include "app/integrator/client_errors.hpp"
#include "app/integrator/client_values.hpp"

namespace tessoradb::app::integrator {

Result<void> Bindings::lend(std::span<const LentValue> values) {
  if (values.size() > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(too_many_bindings());
  runtime::SqliteBindings* lent = std::get_if<runtime::SqliteBindings>(&items_);
  if (lent == nullptr) lent = &items_.emplace<runtime::SqliteBindings>();
  runtime::SqliteBindings::Positional& viewed = lent->reset_positional();
  viewed.reserve(values.size());
  for (const LentValue& value : values) {
    switch (value.kind) {
      case SqlValueKind::Null: viewed.push_back(runtime::SqliteValue::null()); break;
      case SqlValueKind::Boolean:
        viewed.push_back(runtime::SqliteValue::boolean(value.boolean));
        break;
      case SqlValueKind::Integer:
        viewed.push_back(runtime::SqliteValue::integer(value.integer));
        break;
      case SqlValueKind::Real: viewed.push_back(runtime::SqliteValue::real(value.real)); break;
      case SqlValueKind::Text:
        // Checked as UTF-8 where the host's record was read.
        viewed.push_back(runtime::SqliteValue::lent_text(
            {reinterpret_cast<const char*>(value.bytes.data()), value.bytes.size()}));
        break;
      case SqlValueKind::Blob:
        viewed.push_back(runtime::SqliteValue::lent_blob(value.bytes));
        break;
    }
  }
  return {};
}

}  // namespace tessoradb::app::integrator
