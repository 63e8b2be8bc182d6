/*
 * Checks the generator of example call arguments: it builds a value from a schema, prints it as a
 * JavaScript literal and names the optional members it left out. The first tests share one YAML
 * document, parsed anew by each call of Doc(), with a flat, a nested and a self-referring object.
 * A table of small schemas then goes through generateMockValue, where each result is compared as
 * text and also validated against the schema it was made from. The literal printer is tested last
 * on its own, fed with plain JSON.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "catalogue/examples/examples.h"
#include "openapi/loader.h"
#include "openapi/validate.h"

namespace quivra::examples {
namespace {

// Callers keep the returned pointer in a local, because the schema pointers they take out of the
// document are raw and do not keep it alive.
std::shared_ptr<openapi::Document> Doc() {
  auto d = openapi::LoadDocumentFromBytes(R"(
openapi: 3.0.3
paths: {}
components:
  schemas:
    Person:
      type: object
      required: [name]
      properties:
        name: {type: string}
        age: {type: integer}
        email: {type: string, format: email}
        tags: {type: array, items: {type: string}}
    Nested:
      type: object
      required: [any, both, choice, flag, id, inner, merged, req, score, when]
      properties:
        first-name: {type: string, example: "it's"}
        inner: {type: object, properties: {x: {type: string}}}
        req: {type: object, required: [y], properties: {y: {type: integer, minimum: 1}, z: {type: string}}}
        score: {type: number}
        any: {type: array}
        both: {type: [string, "null"]}
        picked: {type: string, enum: [a, b, c], example: c}
        defaulted: {type: string, default: dflt}
        when: {type: string, format: date-time}
        id: {type: string, format: uuid}
        flag: {type: boolean}
        choice: {oneOf: [{type: integer}, {type: string}]}
        merged: {allOf: [{type: object, required: [a], properties: {a: {type: string}}}, {type: object, required: [b], properties: {b: {type: boolean}}}]}
        big: {type: number, example: 1e21}
    Loop:
      type: object
      required: [self]
      properties:
        self: {$ref: "#/components/schemas/Loop"}
)", {"t.yaml", ""});
  EXPECT_TRUE(d.ok()) << d.error().message();
  return *d;
}

// Required members are filled, optional ones only named; members with an example or default of
// their own are filled too (the Nested schema below).
TEST(Examples, RequiredMembersFilledOptionalOnesNamed) {
  auto d = Doc();
  const openapi::Schema* person = d->Components_->Schemas.at("Person").Value;
  auto r = GenerateJSONExample(person);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "{\n  name: 'my_name'\n}");
  size_t total = 0;
  // The limit shortens the list but not the count: with a limit of 2, "tags" is missing from the
  // names while total still says 3.
  EXPECT_EQ(LeftOutMembers(person, 10, &total), (std::vector<std::string>{"age", "email", "tags"}));
  EXPECT_EQ(total, 3u);
  EXPECT_EQ(LeftOutMembers(person, 2, &total), (std::vector<std::string>{"age", "email"}));
  EXPECT_EQ(total, 3u);
  // Members of filled objects are named by their path.
  EXPECT_EQ(LeftOutMembers(d->Components_->Schemas.at("Nested").Value, 10, &total),
            (std::vector<std::string>{"inner.x", "req.z"}));
}

TEST(Examples, NestedMembersAndValueForms) {
  auto d = Doc();
  auto r = GenerateJSONExample(d->Components_->Schemas.at("Nested").Value);
  ASSERT_TRUE(r.ok());
  // Members come out in name order, not in the order of the schema. Four of them are not required
  // and appear only for their own example or default: big, defaulted, first-name and picked. The
  // object inner is required but its x is not, so it prints as {}. The number y starts from its
  // minimum, 1, where the unbounded score gets 42. A name that is no plain identifier, such as
  // first-name, is quoted.
  EXPECT_EQ(*r,
            "{\n"
            "  any: ['placeholder_item'],\n"
            "  big: 1e+21,\n"
            "  both: 'mock_both',\n"
            "  choice: 42,\n"
            "  defaulted: 'dflt',\n"
            "  'first-name': 'it\\'s',\n"
            "  flag: true,\n"
            "  id: '123e4567-e89b-12d3-a456-426614174000',\n"
            "  inner: {},\n"
            "  merged: {\n"
            "    a: 'my_a',\n"
            "    b: true\n"
            "  },\n"
            "  picked: 'c',\n"
            "  req: {\n"
            "    y: 1\n"
            "  },\n"
            "  score: 42,\n"
            "  when: '2026-06-16T12:00:00Z'\n"
            "}");
}

TEST(Examples, NoSchemaAndRecursion) {
  EXPECT_EQ(*GenerateJSONExample(nullptr), "{}");
  auto d = Doc();
  auto r = GenerateJSONExample(d->Components_->Schemas.at("Loop").Value);
  ASSERT_TRUE(r.ok());
  // Loop requires itself, so filling required members has no natural end. The test pins that
  // generation returns and opens at least one nested object, and leaves the depth at which it
  // stops open.
  EXPECT_NE(r->find("self: {"), std::string::npos);
}

// Every example must pass the validation the call itself goes through; a value the document gives
// is kept only when it does.
TEST(Examples, SatisfyTheirSchema) {
  // Some rows traced: 'my_value' has 8 characters, so minLength 12 adds four x and maxLength 4
  // cuts it to 'my_v'. For the live|test pattern, 'live_a' has 6 characters, and two x reach the
  // required 8 while still matching. The usual integer 42 gives way to a maximum of 10, and a
  // minimum of 5 with multipleOf 10 yields 10.
  struct Case {
    const char* schema;  // JSON
    const char* literal;
  } cases[] = {
      {R"({"type":"string","minLength":12})", "'my_valuexxxx'"},
      {R"({"type":"string","maxLength":4})", "'my_v'"},
      {R"({"type":"string","pattern":"^[A-Z]{2}-\\d{3}$"})", "'AA-111'"},
      {R"({"type":"string","pattern":"^(live|test)_[a-z0-9]+$","minLength":8})", "'live_axx'"},
      {R"({"type":"string","pattern":"^my_"})", "'my_value'"},
      {R"({"type":"string","pattern":"^[^/]+/[^/]+$"})", "'a/a'"},
      {R"({"type":"string","format":"ipv4"})", "'192.0.2.1'"},
      {R"({"type":"string","format":"ipv6"})", "'2001:db8::1'"},
      {R"({"type":"string","format":"date"})", "'2026-06-16'"},
      {R"({"type":"string","format":"uri"})", "'https://example.com/value'"},
      {R"({"type":"string","format":"byte"})", "'ZXhhbXBsZQ=='"},
      {R"({"type":"string","format":"email"})", "'value@example.com'"},
      {R"({"type":"string","default":5})", "'my_value'"},
      {R"({"type":"integer","default":"10"})", "42"},
      {R"({"type":"string","enum":[1,"b"]})", "'b'"},
      {R"({"type":"string","enum":["a","b"],"example":"z"})", "'a'"},
      {R"({"type":"integer","maximum":10})", "10"},
      {R"({"type":"integer","minimum":0,"exclusiveMinimum":true})", "1"},
      {R"({"type":"integer","minimum":5,"multipleOf":10})", "10"},
      {R"({"type":"number","exclusiveMaximum":1,"minimum":0})", "0"},
      {R"({"type":"array","items":{"type":"integer"},"minItems":2})", "[42, 42]"},
      {R"({"type":"array","maxItems":0})", "[]"},
      // A part that only documents adds nothing: the value is the string's.
      {R"({"allOf":[{"type":"string","minLength":3},{"description":"The name"}]})", "'my_value'"},
      {R"({"allOf":[{"type":"object","required":["a"],"properties":{"a":{"type":"integer"}}}],"required":["b"],"properties":{"b":{"type":"boolean"}}})",
       "{\n  a: 42,\n  b: true\n}"},
      {R"({"allOf":[{"type":"object","properties":{"a":{"type":"string"}}}],"required":["a"]})", "{\n  a: 'my_a'\n}"},
      {R"({"type":"object","required":["gone"],"properties":{"x":{"type":"string"}}})", "{\n  gone: 'mock_gone'\n}"},
      // An integer fits both alternatives of this oneOf; a string fits one.
      {R"({"oneOf":[{"type":"number"},{"type":"integer"},{"type":"string"}]})", "'my_value'"},
      {R"({"type":"object","minProperties":1,"additionalProperties":{"type":"integer"}})", "{\n  key1: 42\n}"},
      {R"({"type":"object","minProperties":1,"properties":{"a":{"type":"boolean"}}})", "{\n  a: true\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    auto s = openapi::SchemaFromJson(boost::json::parse(c.schema));
    ASSERT_TRUE(s.ok()) << s.error().message();
    // The member name passed here is what fallback strings are made of, hence 'my_value' in the
    // rows above.
    auto v = generateMockValue("value", s->get(), true);
    ASSERT_TRUE(v);
    EXPECT_EQ(ToJSLiteral(*v, 0), c.literal);
    EXPECT_TRUE(openapi::Validate(**s, ToJson(*v)).empty()) << ToJSLiteral(*v, 0);
  }
}

TEST(ToJSLiteral, Table) {
  struct Case {
    const char* json;
    // Nesting level at which the literal starts, two spaces per level. The first line is not
    // indented: at depth 1 the members stand at four spaces and the closing brace at two. An array
    // counts as a level too, so an object inside one at depth 0 is indented the same way.
    unsigned depth;
    const char* out;
  } cases[] = {
      {"null", 0, "null"},
      {"[]", 0, "[]"},
      {"{}", 0, "{}"},
      {"[1, 2.5, \"x\"]", 0, "[1, 2.5, 'x']"},
      {"[{\"a\": 1}]", 0, "[{\n    a: 1\n  }]"},
      {"{\"b\": {\"c\": false}, \"$a\": 0.00001}", 1, "{\n    $a: 1e-05,\n    b: {\n      c: false\n    }\n  }"},
      // Schemas are hostile: every literal stays one valid literal on its line.
      {"\"back\\\\slash\"", 0, "'back\\\\slash'"},
      {"{\"a'\\n```\": \"x\\u2028\\u0001\"}", 0, "{\n  'a\\'\\n```': 'x\\u2028\\x01'\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(ToJSLiteral(boost::json::parse(c.json), c.depth), c.out);
  }
}

}  // namespace
}  // namespace quivra::examples
