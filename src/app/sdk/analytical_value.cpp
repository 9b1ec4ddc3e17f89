/*
 * Converts one value of an analytical result into an SDK value by visiting the variant. Integers,
 * signed or unsigned, are compared in their own wide type before being narrowed to 64 bits, so an
 * oversized one becomes an error.
 */
#include "app/sdk/analytical_value.hpp"

#include <limits>
#include <type_traits>

#include "app/sdk/sdk_errors.hpp"

namespace tessoradb::app {

Result<SqlValue> analytical_value(const integrator::DuckDbValue& value) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  return std::visit(
      [&](const auto& payload) -> Result<SqlValue> {
        using Payload = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<Payload, std::monostate>) {
          return SqlValue::null();
        } else if constexpr (std::is_same_v<Payload, bool>) {
          return SqlValue::boolean(payload);
        } else if constexpr (std::is_same_v<Payload, integrator::DuckDbSignedInteger>) {
          if (payload < kMin || payload > kMax) {
            return std::unexpected(errors::analytical_value_out_of_range());
          }
          return SqlValue::integer(static_cast<std::int64_t>(payload));
        } else if constexpr (std::is_same_v<Payload, integrator::DuckDbUnsignedInteger>) {
          // The bound is cast to the unsigned type to keep the comparison unsigned; no lower bound
          // is needed. 9223372036854775807 passes and 9223372036854775808 is refused.
          if (payload > static_cast<integrator::DuckDbUnsignedInteger>(kMax)) {
            return std::unexpected(errors::analytical_value_out_of_range());
          }
          return SqlValue::integer(static_cast<std::int64_t>(payload));
        } else if constexpr (std::is_same_v<Payload, double>) {
          return SqlValue::real(payload);
        } else if constexpr (std::is_same_v<Payload, std::string>) {
          return SqlValue::text(payload);
        } else {
          // Whatever is left must have a bytes member, so a new alternative without one fails to
          // compile until it gets its own branch.
          return SqlValue::blob(payload.bytes);
        }
      },
      value);
}

}  // namespace tessoradb::app
