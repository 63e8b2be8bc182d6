#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "catalogue/tsgen/generator.h"
#include "openapi/loader.h"

namespace quivra::tsgen {
namespace {
using openapi::SchemaRef;

class TsgenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = openapi::LoadDocumentFromBytes(R"(
openapi: 3.0.3
paths: {}
definitions:
  Legacy: {type: object, properties: {a: {type: string}}}
components:
  schemas:
    Pet:
      type: object
      required: [name]
      properties:
        name: {type: string}
        x-rate: {type: number}
        nick: {type: string, readOnly: true}
    DocPet:
      description: A described pet
      type: object
      properties:
        id: {type: integer}
    Cat: {type: object, properties: {meow: {type: boolean}}}
    Dog: {type: object, properties: {bark: {type: boolean}}}
    Node:
      type: object
      properties:
        children: {type: array, items: {$ref: "#/components/schemas/Node"}}
    Params:
      type: object
      description: Parameters for method sdk.get_pet
      required: [id]
      properties:
        id: {type: string, description: The id, format: uuid}
        pet: {$ref: "#/components/schemas/Pet"}
        legacy: {$ref: "#/definitions/Legacy"}
        nested:
          type: object
          properties:
            deep: {type: integer, minimum: 1, maximum: 9}
    Plain:
      type: object
      properties:
        a: {type: string}
    Shapes:
      oneOf:
        - $ref: "#/components/schemas/Cat"
        - $ref: "#/components/schemas/Dog"
    InlineShapes:
      oneOf:
        - {type: object, properties: {a: {type: string}}}
        - {type: object, properties: {b: {type: string}}}
    Tagged:
      discriminator: {propertyName: kind}
      oneOf:
        - {type: object, properties: {kind: {type: string, enum: [dog]}, bark: {type: boolean}}}
        - {type: object, properties: {kind: {type: string}}}
    Both: {allOf: [{$ref: "#/components/schemas/Cat"}, {$ref: "#/components/schemas/Dog"}]}
    NullableEnum: {type: string, enum: [a, b], nullable: true}
    OneEnum: {type: string, enum: [active]}
    TwoEnum: {type: string, enum: [active, idle]}
    NullOnly: {enum: [null]}
    NoType: {properties: {a: {type: string}}}
    TypeList: {type: [string, "null"]}
    Union: {type: array, items: {anyOf: [{type: string}, {type: number}]}}
    Map: {type: object, additionalProperties: {type: integer}}
    Empty: {type: object}
    Dates: {type: string, format: date-time}
    Blob: {type: string, format: binary}
    Not: {not: {type: string}}
    Tuple: {type: array, prefixItems: [{type: string}, {type: boolean}], items: {type: number}}
    Documented:
      title: Thing
      description: "First line\nSecond line"
      deprecated: true
      writeOnly: true
      example: 1000000
      type: string
)", {"t.yaml", ""});
    ASSERT_TRUE(d.ok()) << d.error().message();
    doc_ = *d;
  }

  SchemaRef Named(const std::string& name) {
    SchemaRef r;
    r.Ref = "#/components/schemas/" + name;
    r.Value = doc_->Components_->Schemas.at(name).Value;
    return r;
  }
  SchemaRef Inline(const std::string& name) {
    SchemaRef r;
    r.Value = doc_->Components_->Schemas.at(name).Value;
    return r;
  }
  std::string Render(const std::string& name) {
    Generator g("H");
    return g.parseSchema(Inline(name), 0, false, "");
  }

  std::shared_ptr<openapi::Document> doc_;
};

TEST_F(TsgenTest, TypeTexts) {
  struct Case {
    const char* schema;
    const char* expected;
  } cases[] = {
      {"Shapes", "(Cat | Dog)"},
      {"InlineShapes", "{\n  a?: string;\n} | {\n  b?: string;\n}"},
      {"Tagged", "{\n  bark?: boolean;\n  kind: \"Dog\";\n} | {\n  kind: \"VariantType\";\n}"},
      {"Both", "(Cat & Dog)"},
      {"NullableEnum", "\"a\" | \"b\" | null"},
      {"NullOnly", "null"},
      {"NoType", "any"},
      {"TypeList", "any"},
      {"Union", "Array<(string | number)>"},
      {"Map", "{ [key: string]: number }"},
      {"Empty", "Record<string, any>"},
      {"Dates", "Date"},
      {"Blob", "Blob | File"},
      {"Not", "Exclude<any, string>"},
      {"Tuple", "[string, boolean, ...Array<number>]"},
      {"Plain", "{\n  a?: string;\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    EXPECT_EQ(Render(c.schema), c.expected);
  }
}

TEST_F(TsgenTest, PropertyLines) {
  Generator g("H");
  auto [decl, shared] = g.Generate("Result", Inline("Pet"));
  EXPECT_EQ(decl,
            "H\n\nexport interface Result {\n"
            "  name: string;\n"
            "  readonly nick?: string;\n"
            "  \"x-rate\"?: number;\n"
            "}\n");
  EXPECT_TRUE(shared.empty());
}

TEST_F(TsgenTest, SingleValueEnumIsCleaned) {
  // Property types pass through cleanTypeName; a lone literal loses its quotes.
  SchemaRef root;
  root.Value = doc_->Arena->New();
  root.Value->Type = {"object"};
  root.Value->Properties.emplace_back("one", Inline("OneEnum"));
  root.Value->Properties.emplace_back("two", Inline("TwoEnum"));
  Generator g("H");
  EXPECT_EQ(g.Generate("T", root).first,
            "H\n\nexport interface T {\n  one?: Active;\n  two?: \"active\" | \"idle\";\n}\n");
}

TEST_F(TsgenTest, DocumentedRootWithSharedTypes) {
  Generator g("/* Call parameters for method sdk.get_pet*/");
  auto [decl, shared] = g.Generate("Parameters", Inline("Params"));
  EXPECT_EQ(decl,
            "/* Call parameters for method sdk.get_pet*/\n\n"
            "/** Parameters for method sdk.get_pet */\n"
            "export type Parameters = /** Parameters for method sdk.get_pet */\n"
            "{\n"
            "  /**\n"
            "   * The id\n"
            "   * @format uuid\n"
            "   */\n"
            "  id: string;\n"
            "  legacy?:   {\n"
            "    a?: string;\n"
            "  };\n"
            "  nested?:   {\n"
            "    /**\n"
            "     * @minimum 1\n"
            "     * @maximum 9\n"
            "     */\n"
            "    deep?: number;\n"
            "  };\n"
            "  pet?: Pet;\n"
            "};\n");
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_EQ(shared.at("Pet"),
            "export interface Pet {\n  name: string;\n  readonly nick?: string;\n  \"x-rate\"?: number;\n}\n");
}

TEST_F(TsgenTest, DescribedSharedTypeUsesTypeForm) {
  Generator g("H");
  SchemaRef root;
  root.Value = doc_->Arena->New();
  root.Value->Type = {"object"};
  root.Value->Properties.emplace_back("p", Named("DocPet"));
  auto [decl, shared] = g.Generate("R", root);
  EXPECT_EQ(shared.at("DocPet"), "export type DocPet = /** A described pet */\n{\n  id?: number;\n};\n");
}

TEST_F(TsgenTest, RecursiveComponentIsDeclaredOnce) {
  Generator g("H");
  auto [decl, shared] = g.Generate("Result", Named("Node"));
  EXPECT_EQ(decl, "H\n\nexport type Result = Node;\n");
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_EQ(shared.at("Node"), "export interface Node {\n  children?: Array<Node>;\n}\n");
}

// Declarations sharing one cache keep only the types they name; the types reached through them
// are listed when read, each as rendered when the declaration was made.
TEST_F(TsgenTest, SharedCacheListsReachedTypesAsTheyWereDeclared) {
  TypeCache cache;
  auto declare = [&](const char* schema) {
    SchemaRef root;
    root.Value = doc_->Arena->New();
    root.Value->Type = {"object"};
    root.Value->Properties.emplace_back("p", Named(schema));
    return Generator("H", &cache).GenerateShared("R", root).second;
  };
  auto texts = [](const config::SharedTypes& types) {
    std::vector<std::string> out;
    for (const auto& t : types) out.push_back(t->Name + ": " + t->Declaration);
    return out;
  };
  config::SharedTypes params = declare("Params");  // Params -> Pet, Legacy stays inline
  config::SharedTypes shapes = declare("Shapes");   // Shapes -> Cat, Dog
  EXPECT_EQ(cache.size(), 5u);
  cache.SetDescription(*Named("Cat").Value, "A cat");
  config::SharedTypes later = declare("Shapes");
  EXPECT_EQ(cache.size(), 5u);  // rendered again, not added

  std::vector<std::string> before = {
      "Cat: export interface Cat {\n  meow?: boolean;\n}\n",
      "Dog: export interface Dog {\n  bark?: boolean;\n}\n",
      "Shapes: export type Shapes = (Cat | Dog);\n"};
  std::vector<std::string> after = before;
  after[0] = "Cat: export type Cat = /** A cat */\n{\n  meow?: boolean;\n};\n";
  EXPECT_EQ(texts(shapes), before);
  EXPECT_EQ(texts(later), after);
  std::vector<std::string> names;
  for (const auto& t : params) names.push_back(t->Name);
  EXPECT_EQ(names, (std::vector<std::string>{"Params", "Pet"}));
  // The same instances are shared, not copies.
  EXPECT_EQ(later.front().get(), declare("Cat").front().get());
  EXPECT_EQ(shapes.size(), 3u);
  EXPECT_FALSE(shapes.empty());
  EXPECT_TRUE(config::SharedTypes().empty());
}

TEST_F(TsgenTest, DocumentationBlock) {
  EXPECT_EQ(Generator::buildJSDocBlock(*Inline("Documented").Value, 1),
            "  /**\n"
            "   * [Thing]\n"
            "   * First line\n"
            "   * Second line\n"
            "   * @deprecated Scheduled for replacement in subsequent system revisions.\n"
            "   * @writeonly Field reserved for request parameter payloads.\n"
            "   * @example 1e+06\n"
            "   */\n");
  EXPECT_EQ(Generator::buildJSDocBlock(*Inline("Plain").Value, 0), "");
}

TEST_F(TsgenTest, InlineCyclesAreBounded) {
  // A cycle that never passes a named reference: the depth bound turns it into "any".
  openapi::Schema* a = doc_->Arena->New();
  a->Type = {"array"};
  a->Items.Value = a;
  SchemaRef r;
  r.Value = a;
  Generator g("H");
  std::string text = g.Generate("X", r).first;
  EXPECT_NE(text.find("Array<any>"), std::string::npos);
}

TEST(CleanTypeName, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"pet_item", "PetItem"},   {"variant_type", "VariantType"}, {"Array<Pet>", "Array<Pet>"},
      {"string", "string"},      {"[dog]", "Dog"},                {"\"active\"", "Active"},
      {"\"a\" | \"b\"", "\"a\" | \"b\""}, {"a-b<c_d>", "AB<CD>"},  {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanTypeName(c.in), c.out);
  }
}

TEST(FormatV, Table) {
  struct Case {
    const char* json;
    const char* out;
  } cases[] = {
      {"1000000", "1e+06"}, {"0.000025", "2.5e-05"}, {"123456", "123456"}, {"1.5", "1.5"}, {"null", "<nil>"},
      {"[1,\"a\",true]", "[1 a true]"}, {"{\"b\":1,\"a\":[2]}", "map[a:[2] b:1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(FormatV(boost::json::parse(c.json)), c.out);
  }
}

}  // namespace
}  // namespace quivra::tsgen
