#include "runtime/domain/wire_records/json_stream.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "record_test_support.hpp"

namespace tessoradb::runtime::wire_records {
namespace {

using test_records::json_of;
using test_records::text_of;

// Writes `value` through the stream one call per container, name and
// scalar, as the record writers do, so that every separator comes from the
// stream's own account of which open containers already hold something.
void stream_value(const WireValue& value, JsonStream& out) {
  if (const auto* object = value.as_object()) {
    out.begin_object();
    for (const WireMember& member : *object) {
      out.name(member.name);
      stream_value(member.value, out);
    }
    out.end_object();
  } else if (const auto* array = value.as_array()) {
    out.begin_array();
    for (const WireValue& element : *array) stream_value(element, out);
    out.end_array();
  } else if (const auto* text = value.as_string()) {
    out.string(*text);
  } else if (const auto integer = value.as_integer()) {
    out.integer(*integer);
  } else {
    out.null();
  }
}

// `depth` arrays, each holding an empty object, the next array and 1.
WireValue nested(int depth) {
  WireValue inner = WireValue::integer(0);
  for (int level = 0; level < depth; ++level) {
    WireValue::Array elements;
    elements.push_back(WireValue::empty_object());
    elements.push_back(std::move(inner));
    elements.push_back(WireValue::integer(1));
    inner = WireValue::array(std::move(elements));
  }
  return inner;
}

// The stream's separators match the canonical writer's wherever a container
// closes and its parent goes on: a container that ends must not leave its
// "holds something" mark to the next container opened at the same depth,
// nor take its parent's.
TEST(JsonStream, WritesTheCanonicalBytesOfNestedValues) {
  const std::vector<std::pair<std::string, WireValue>> cases = {
      {"empty object", WireValue::empty_object()},
      {"empty array", WireValue::array({})},
      {"empty containers side by side",
       WireValue::array({WireValue::array({}), WireValue::empty_object(), WireValue::array({})})},
      {"members after a closed container",
       WireValue::object({
           {"a", WireValue::array({WireValue::object({{"x", WireValue::integer(1)}}),
                                   WireValue::object({{"y", WireValue::null()}})})},
           {"b", WireValue::string("text")},
           {"c", WireValue::object({{"d", WireValue::array({})}, {"e", WireValue::integer(-2)}})},
       })},
      {"a member name longer than a short one",
       WireValue::object({{std::string(40, 'n'), WireValue::integer(3)},
                          {std::string(41, 'n'), WireValue::array({WireValue::integer(4)})}})},
      {"nested 40 deep", nested(40)},
      {"nested to the reader's depth limit", nested(JsonParser::kDepthLimit - 1)},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    std::vector<std::uint8_t> out;
    JsonStream stream(out);
    stream_value(value, stream);
    EXPECT_EQ(text_of(out), json_of(value));
    // A second value written into a fresh stream over the same buffer
    // starts with nothing open.
    out.clear();
    JsonStream again(out);
    stream_value(value, again);
    EXPECT_EQ(text_of(out), json_of(value));
  }
}

}  // namespace
}  // namespace tessoradb::runtime::wire_records
