/*
 * Checks how a sample JSON value becomes an OpenAPI schema: first the format guessed for a string,
 * then the schema of whole values, then a very deep value. Schemas are made in an arena that the
 * test creates and keeps alive while it reads the result. The whole-value test turns the schema
 * back into JSON, so its expectations can be written as JSON text and compared member by member.
 */
#include "backends/mcp/introspection.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "openapi/validate.h"

namespace quivra::backends::mcp {
namespace {
namespace json = boost::json;

TEST(IntrospectionTest, StringFormats) {
  struct Case {
    const char* text;
    const char* format;
  };
  // An empty format means that nothing was recognised. Several rows are near misses of a valid
  // one: February 29 passes in 2024, a leap year, and fails in 2023, so the date is checked
  // against the calendar and not only by its shape.
  const Case cases[] = {
      {"2024-02-29T10:20:30Z", "date-time"},
      {"2024-02-29T10:20:30.123+02:00", "date-time"},
      {"2024-02-29T10:20Z", ""},           // seconds are required
      {"2023-02-29T10:20:30Z", ""},        // no such day
      {"2024-02-29", "date"},
      {"2024-13-01", ""},
      {"550e8400-e29b-41d4-a716-446655440000", "uuid"},
      {"550E8400-E29B-41D4-A716-446655440000", "uuid"},
      {"550e8400-e29b-61d4-a716-446655440000", ""},  // version 6 is not one of 1-5
      {"550e8400-e29b-41d4-c716-446655440000", ""},  // wrong variant
      {"a@b", ""},                                   // a mail address, but too short
      {"a@bc", "email"},
      {"Ada Lovelace <ada@example.org>", "email"},
      {"\"odd name\"@example.org", "email"},
      {"a@@b.org", ""},
      {"https://example.org/x?y=1", "uri"},
      {"urn:isbn:0451450523", "uri"},
      {"/relative/path", ""},
      {"12:30", ""},
      {"hello world", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh schema for each row, so a format set by an earlier row cannot show up in one that
    // expects none.
    openapi::Schema s;
    inferStringFormat(c.text, s);
    EXPECT_EQ(s.Format, c.format);
  }
}

// The inferred schema, as JSON, for values a tool may return.
TEST(IntrospectionTest, ValuesToSchemas) {
  struct Case {
    const char* name;
    const char* value;
    const char* schema;
  };
  // Elements of an array are folded into one items schema. In [[1],[true]] the inner items are
  // first integer and then boolean, and the later one stays. In the merge row, a comes from the
  // first element, b from the second, and null adds "null" to the type.
  const Case cases[] = {
      {"object with uuid, integer and date", R"({"id":"0b7c5e2a-8f1d-4c3b-9a6e-2d4f6a8b0c1e","n":3,"d":"2024-05-01"})",
       R"({"type":"object","properties":{"id":{"type":"string","format":"uuid"},"n":{"type":"integer"},"d":{"type":"string","format":"date"}}})"},
      {"last element's type wins", "[1, 2.5]", R"({"type":"array","items":{"type":"number"}})"},
      {"whole floating-point number is an integer", "2.0", R"({"type":"integer"})"},
      {"empty array", "[]", R"({"type":"array","items":{}})"},
      {"null", "null", R"({"nullable":true})"},
      {"items merge members and nullability; added members keep theirs",
       R"([{"a":1},{"b":"2024-05-01"},null])",
       R"({"type":"array","items":{"type":["object","null"],"properties":{"a":{"type":"integer"},"b":{"type":"string","format":"date"}}}})"},
      {"array of dates: items without format", R"(["2024-05-01"])", R"({"type":"array","items":{"type":"string"}})"},
      {"nested arrays merge their items", "[[1],[true]]", R"({"type":"array","items":{"type":"array","items":{"type":"boolean"}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto arena = std::make_shared<openapi::SchemaArena>();
    openapi::SchemaRef ref = parseValueToSchema(*arena, json::parse(c.value));
    ASSERT_NE(ref.Value, nullptr);
    EXPECT_TRUE(ref.Ref.empty());
    json::value got = openapi::SchemaToJson(*ref.Value);
    json::value want = json::parse(c.schema);
    // Member order is not part of the contract.
    std::function<void(const json::value&, const json::value&)> same = [&](const json::value& a, const json::value& b) {
      // ASSERT in here leaves only the current call of the lambda, so after a mismatch the
      // comparison goes on with the sibling members.
      ASSERT_EQ(a.kind(), b.kind()) << json::serialize(a) << " vs " << json::serialize(b);
      if (a.is_object()) {
        // Equal sizes, together with every wanted member being found below, mean that the schema
        // has no extra members either.
        ASSERT_EQ(a.as_object().size(), b.as_object().size()) << json::serialize(a) << " vs " << json::serialize(b);
        for (const auto& m : b.as_object()) {
          ASSERT_TRUE(a.as_object().contains(m.key())) << m.key() << " in " << json::serialize(a);
          same(a.as_object().at(m.key()), m.value());
        }
      } else {
        // Arrays end up here as well and compare in order, so the type list must read object, then
        // null.
        EXPECT_EQ(a, b);
      }
    };
    same(got, want);
  }
}

TEST(IntrospectionTest, DeepValuesStayBounded) {
  std::string deep(400, '[');
  deep += std::string(400, ']');
  json::parse_options po;
  // The parser's default depth limit is far below 400 levels, so without this the parse would fail
  // before the code under test ran.
  po.max_depth = 1000;
  auto arena = std::make_shared<openapi::SchemaArena>();
  openapi::SchemaRef ref = parseValueToSchema(*arena, json::parse(deep, {}, po));
  ASSERT_NE(ref.Value, nullptr);
  // Only the outermost level is checked. How far down the schema follows the value is left open.
  EXPECT_TRUE(ref.Value->TypeIs("array"));
}

}  // namespace
}  // namespace quivra::backends::mcp
