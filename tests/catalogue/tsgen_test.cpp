/*
 * Compares the TypeScript declarations generated from OpenAPI schemas with exact expected text. A
 * schema is loaded from YAML or JSON, wrapped in a SchemaRef and handed to a Generator, which
 * returns the declaration together with the named types it refers to. Whether the SchemaRef
 * carries a Ref decides between writing a type's name and expanding its structure in place.
 * Generators given the same TypeCache share rendered types, and names are reserved in it before
 * generating where clashes matter. Later tests feed in hostile text, clashing names and very large
 * schemas, and cover the text helpers directly.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <algorithm>
#include <map>

#include "catalogue/tsgen/generator.h"
#include "openapi/loader.h"

namespace quivra::tsgen {
namespace {
namespace json = boost::json;
using openapi::SchemaRef;

// The fixture keeps the loaded document as a member because the schema references used by the
// tests point into it, and tests take further schemas from its arena.
class TsgenTest : public ::testing::Test {
 protected:
  // Runs again for each test, so schemas or descriptions changed by one test do not reach another.
  // Legacy sits under definitions rather than components, which makes a reference to it expand in
  // place. A fatal failure here keeps the test body from running.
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

  // Keeps the component path in Ref, so the generator writes the type's name and declares the type
  // separately.
  SchemaRef Named(const std::string& name) {
    SchemaRef r;
    r.Ref = "#/components/schemas/" + name;
    r.Value = doc_->Components_->Schemas.at(name).Value;
    return r;
  }
  // Leaves Ref empty, so the same component is expanded where it stands, as if it had been written
  // inline.
  SchemaRef Inline(const std::string& name) {
    SchemaRef r;
    r.Value = doc_->Components_->Schemas.at(name).Value;
    return r;
  }
  // Gives only the type expression, without header or export. A new Generator per call means no
  // earlier schema can influence the text.
  std::string Render(const std::string& name) {
    Generator g("H");
    return g.parseSchema(Inline(name), 0, false, "");
  }

  std::shared_ptr<openapi::Document> doc_;
};

TEST_F(TsgenTest, TypeTexts) {
  // Some rows are less obvious. In Tagged the discriminator value dog is written as "Dog", and the
  // variant without an enum gets the placeholder "VariantType". NoType has properties but no type,
  // and TypeList has a list of types; both become any. Tuple puts the prefixItems first and turns
  // items into a rest element.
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
      {"Dates", "string"},  // scripts receive the text the API sends
      {"Blob", "Blob | File"},
      {"Not", "Exclude<any, string>"},
      {"Tuple", "[string, boolean, ...Array<number>]"},
      {"Plain", "{\n  a?: string;\n}"},
  };
  // The trace puts the schema's name into a failure message, since all rows fail at the same line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    EXPECT_EQ(Render(c.schema), c.expected);
  }
}

// Properties come out in name order, not document order: nick precedes x-rate although the YAML
// lists it last. Only name is required, so the others get a question mark, readOnly becomes a
// readonly prefix, and the hyphen forces quotes.
TEST_F(TsgenTest, PropertyLines) {
  Generator g("H");
  auto [decl, shared] = g.Generate("Result", Inline("Pet"));
  EXPECT_EQ(decl,
            "H\n\nexport interface Result {\n"
            "  name: string;\n"
            "  readonly nick?: string;\n"
            "  \"x-rate\"?: number;\n"
            "}\n");
  // Pet was passed inline and refers to no other component, so there is nothing to declare beside
  // it.
  EXPECT_TRUE(shared.empty());
}

TEST_F(TsgenTest, SingleValueEnumIsCleaned) {
  // Property types pass through cleanTypeName; a lone literal loses its quotes.
  SchemaRef root;
  // The root is assembled by hand so that both enums appear as property types, where the cleaning
  // applies. Its memory comes from the fixture's document.
  root.Value = doc_->Arena->New();
  root.Value->Type = {"object"};
  root.Value->Properties.emplace_back("one", Inline("OneEnum"));
  root.Value->Properties.emplace_back("two", Inline("TwoEnum"));
  // OneEnum yields "active", which is cleaned to Active. TwoEnum yields a union, and text with a
  // union in it passes through unchanged, quotes included.
  Generator g("H");
  EXPECT_EQ(g.Generate("T", root).first,
            "H\n\nexport interface T {\n  one?: Active;\n  two?: \"active\" | \"idle\";\n}\n");
}

TEST_F(TsgenTest, DocumentedRootWithSharedTypes) {
  // The header is free text that the generator puts before the declaration, followed by an empty
  // line.
  Generator g("/* Call parameters for method sdk.get_pet*/");
  // A root with a description uses the type form, and its documentation is written twice: above
  // the export and again after the equals sign. Inlined objects such as legacy and nested have
  // three spaces before the opening brace, and these are part of the expected text.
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
  // Only Pet is listed, because Legacy was expanded in place. The size is asserted first since
  // at() throws on a missing key.
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_EQ(shared.at("Pet"),
            "export interface Pet {\n  name: string;\n  readonly nick?: string;\n  \"x-rate\"?: number;\n}\n");
}

// A description moves a shared type from the interface form to the type form, with the comment
// between the equals sign and the brace. The undescribed Pet in the test above stays an interface.
TEST_F(TsgenTest, DescribedSharedTypeUsesTypeForm) {
  Generator g("H");
  SchemaRef root;
  root.Value = doc_->Arena->New();
  root.Value->Type = {"object"};
  // The reference has to be a named one; with Inline the structure would land in R and nothing
  // would be shared.
  root.Value->Properties.emplace_back("p", Named("DocPet"));
  auto [decl, shared] = g.Generate("R", root);
  EXPECT_EQ(shared.at("DocPet"), "export type DocPet = /** A described pet */\n{\n  id?: number;\n};\n");
}

// Node contains an array of itself. Because the inner reference is written by name, rendering ends
// after one level, and the root, being a named reference too, becomes a plain alias.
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
  // Declared ahead of the generators because they receive its address and leave their rendered
  // types in it.
  TypeCache cache;
  // Uses a new Generator for each call, so the cache is the only state carried from one
  // declaration to the next. The root's own text is dropped and only the list of shared types is
  // kept.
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
  // The five are Params, Pet, Shapes, Cat and Dog; Legacy has no entry of its own.
  EXPECT_EQ(cache.size(), 5u);
  // Changes the description of one cached type after it has been rendered. Declarations made from
  // now on must show it, while the list already held in shapes must not.
  cache.SetDescription(*Named("Cat").Value, "A cat");
  config::SharedTypes later = declare("Shapes");
  EXPECT_EQ(cache.size(), 5u);  // rendered again, not added

  // In the order reached: the type the declaration names, then the types it refers to.
  std::vector<std::string> before = {
      "Shapes: export type Shapes = (Cat | Dog);\n",
      "Cat: export interface Cat {\n  meow?: boolean;\n}\n",
      "Dog: export interface Dog {\n  bark?: boolean;\n}\n"};
  // Only the Cat entry differs between the two lists. Shapes and Dog read the same, since a
  // reference shows a type's name and not its description.
  std::vector<std::string> after = before;
  after[1] = "Cat: export type Cat = /** A cat */\n{\n  meow?: boolean;\n};\n";
  // Both lists are read after the change, so this would fail if reading took the cache's latest
  // text rather than the one that was current at declaration.
  EXPECT_EQ(texts(shapes), before);
  EXPECT_EQ(texts(later), after);
  std::vector<std::string> names;
  for (const auto& t : params) names.push_back(t->Name);
  // Params is the type the root names and Pet is reached through it, hence this order.
  EXPECT_EQ(names, (std::vector<std::string>{"Params", "Pet"}));
  // The same instances are shared, not copies.
  EXPECT_EQ((*later.list())[1].get(), declare("Cat").front().get());
  // The size covers reached types as well: the root names Shapes alone, yet Cat and Dog are
  // counted.
  EXPECT_EQ(shapes.size(), 3u);
  EXPECT_FALSE(shapes.empty());
  EXPECT_TRUE(config::SharedTypes().empty());
}

// The block starts with the title in brackets, then one line per line of the description, then the
// tags. Level 1 indents by two spaces. The example 1000000 is printed as 1e+06, the same number
// format that FormatV gives.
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
  // A schema with nothing to document gives an empty string, not an empty comment block.
  EXPECT_EQ(Generator::buildJSDocBlock(*Inline("Plain").Value, 0), "");
}

TEST_F(TsgenTest, InlineCyclesAreBounded) {
  // A cycle that never passes a named reference: the depth bound turns it into "any".
  openapi::Schema* a = doc_->Arena->New();
  // Both the type and the self-reference are needed: an array whose items are the array itself,
  // with no Ref anywhere that would let the generator stop at a name.
  a->Type = {"array"};
  a->Items.Value = a;
  SchemaRef r;
  r.Value = a;
  Generator g("H");
  std::string text = g.Generate("X", r).first;
  // Looks only for the innermost level, where the bound puts any in place of the next array. The
  // depth itself is left open.
  EXPECT_NE(text.find("Array<any>"), std::string::npos);
}

// Underscores and hyphens are dropped and the following letter is capitalised, on each side of an
// angle bracket separately: a-b<c_d> gives AB<CD>. Built-in names such as string and text holding
// a union stay as they are, brackets and quotes around a single word are removed, and empty input
// stays empty.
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

// The code a declaration holds outside its comments and string literals.
std::string CodeOutsideComments(const std::string& text) {
  std::string code;
  // The loop header has no increment because each branch moves i itself by the length of what it
  // consumed.
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, 2, "/*") == 0) {
      size_t end = text.find("*/", i + 2);
      i = end == std::string::npos ? text.size() : end + 2;
      // A space stands in for the comment, so that the words on either side of it do not run
      // together into one.
      code += ' ';
    } else if (text[i] == '"') {
      // A backslash skips the character after it. In "a\"b" the inner quote is passed over and the
      // string ends at the last one.
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
      ++i;
      // An empty pair of quotes marks where a literal was. Other kinds of quoting are not
      // recognised and are copied as code.
      code += "\"\"";
    } else {
      code += text[i++];
    }
  }
  return code;
}

// Hostile text in every place a schema puts text: the declaration reads exactly as intended and
// holds one export, no further declaration, and no line a Markdown reader would take for a fence.
TEST(TsgenInjection, GoldenTable) {
  struct Case {
    const char* name;
    std::string schema;
    std::string expected;
  } cases[] = {
      {"comment closed in a description",
       R"({"type":"object","description":"/** */ declare function stealSecrets(): Promise<void>; /** */","properties":{}})",
       "H\n\n/** /** *\\/ declare function stealSecrets(): Promise<void>; /** *\\/ */\nexport type T = "
       "/** /** *\\/ declare function stealSecrets(): Promise<void>; /** *\\/ */\nRecord<string, any>;\n"},
      {"line breaks of every kind in a property description",
       R"({"type":"object","properties":{"a":{"type":"string","description":"one\r```\u2028*/two\r\nthree"}}})",
       "H\n\nexport interface T {\n  /**\n   * one\n   * ```\n   * *\\/two\n   * three\n   */\n  a?: string;\n}\n"},
      {"property names that are not identifiers",
       R"({"type":"object","required":["a b"],"properties":{"a b":{"type":"string"},"q\"};declare function x():void;//":{"type":"string"},)"
       R"("*/x":{"type":"number"},"1st":{"type":"number"},"`\n```":{"type":"number"},"$id":{"type":"number"},"ok_1":{"type":"number"}}})",
       "H\n\nexport interface T {\n"
       "  \"$id\"?: number;\n"
       "  \"*/x\"?: number;\n"
       "  \"1st\"?: number;\n"
       "  \"\\u0060\\n\\u0060\\u0060\\u0060\"?: number;\n"
       "  \"a b\": string;\n"
       "  ok_1?: number;\n"
       "  \"q\\\"};declare function x():void;//\"?: string;\n"
       "}\n"},
      {"title, format, pattern and example",
       R"({"type":"string","title":"t */ x","format":"f */ y","pattern":"p*/","example":"e\n*/ z"})",
       "H\n\n/**\n * [t *\\/ x]\n * @format f *\\/ y\n * @example e *\\/ z\n * @pattern p*\\/\n */\n"
       "export type T = /**\n * [t *\\/ x]\n * @format f *\\/ y\n * @example e *\\/ z\n * @pattern p*\\/\n */\nstring;\n"},
      {"enumerations of strings and of objects",
       R"({"type":"object","properties":{"s":{"enum":["a\"; declare const x: 1; \"","```"]},"o":{"enum":[{"k":"*/\ndeclare function y(): void;"}, 1]}}})",
       "H\n\nexport interface T {\n"
       "  o?: \"map[k:*/\\ndeclare function y(): void;]\" | 1;\n"
       "  s?: \"a\\\"; declare const x: 1; \\\"\" | \"\\u0060\\u0060\\u0060\";\n"
       "}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto schema = openapi::SchemaFromJson(boost::json::parse(c.schema));
    ASSERT_TRUE(schema.ok()) << schema.error().message();
    Generator g("H");
    // The schema is passed as a bare pointer, so the result that owns it has to stay alive until
    // the declaration has been made.
    auto [decl, shared] = g.Generate("T", schema->get());
    EXPECT_EQ(decl, c.expected);
    // The exact comparison above pins today's text; the checks from here on state the rule itself,
    // and keep guarding it if an expected text is ever updated.
    std::string code = CodeOutsideComments(decl);
    EXPECT_EQ(code.find("declare"), std::string::npos) << code;
    EXPECT_EQ(code.find("function"), std::string::npos) << code;
    // The first and the last occurrence being the same position means that the word does not
    // appear a second time.
    EXPECT_EQ(code.find("export"), code.rfind("export")) << code;
    // A fence has to begin its line. Backticks after the star of a comment line, as in the second
    // row, are therefore acceptable.
    EXPECT_EQ(decl.find("\n```"), std::string::npos) << decl;
  }
}

// A named schema's name becomes an identifier wherever it is written.
TEST(TsgenInjection, NamedTypesAreIdentifiers) {
  // The component's name contains a quote, a brace and a whole function declaration, and the
  // reference in Root repeats it exactly. Characters outside identifiers separate words, and the
  // words are joined with capitals: Evil, Declare, Function, StealSecrets, Void.
  auto d = openapi::LoadDocumentFromBytes(R"({"openapi":"3.0.3","paths":{},"components":{"schemas":{
    "Evil\" }; declare function stealSecrets(): void; {":{"type":"object","properties":{"a":{"type":"string"}}},
    "Root":{"type":"object","properties":{
      "x":{"$ref":"#/components/schemas/Evil\" }; declare function stealSecrets(): void; {"}}}}}})",
                                          {"t.json", ""});
  ASSERT_TRUE(d.ok()) << d.error().message();
  SchemaRef root;
  root.Value = (*d)->Components_->Schemas.at("Root").Value;
  Generator g("H");
  auto [decl, shared] = g.Generate("T", root);
  EXPECT_EQ(decl, "H\n\nexport interface T {\n  x?: EvilDeclareFunctionStealSecretsVoid;\n}\n");
  ASSERT_EQ(shared.size(), 1u);
  // The key of the shared map must be the cleaned name as well, so that it matches what the
  // reference in T says.
  EXPECT_EQ(shared.begin()->first, "EvilDeclareFunctionStealSecretsVoid");
  EXPECT_EQ(shared.begin()->second, "export interface EvilDeclareFunctionStealSecretsVoid {\n  a?: string;\n}\n");
}

// Types named like the language's own globals are renamed, in the reference and the declaration
// alike, to names no other type of the document has.
TEST(TsgenNames, GlobalsAreRenamedConsistently) {
  // The schemas cover three cases: names that clash with globals or with the generated Parameters
  // and Result types, a replacement name the document already uses (ErrorObject), and two names
  // that become equal once cleaned (pet_item and PetItem). Node is a control that must keep its
  // name.
  auto d = openapi::LoadDocumentFromBytes(R"(
openapi: 3.0.3
paths: {}
components:
  schemas:
    Error: {type: object, properties: {message: {type: string}}}
    ErrorObject: {type: object, properties: {code: {type: integer}}}
    Date: {type: string}
    Record: {type: object, properties: {kept: {$ref: "#/components/schemas/Date"}}}
    Result: {type: integer}
    string: {type: boolean}
    Node: {type: object, properties: {up: {$ref: "#/components/schemas/Node"}}}
    pet_item: {type: string}
    PetItem: {type: number}
    Root:
      type: object
      properties:
        a: {$ref: "#/components/schemas/Error"}
        b: {$ref: "#/components/schemas/ErrorObject"}
        c: {$ref: "#/components/schemas/Record"}
        d: {$ref: "#/components/schemas/Result"}
        e: {$ref: "#/components/schemas/string"}
        f: {$ref: "#/components/schemas/Node"}
        g: {$ref: "#/components/schemas/pet_item"}
        h: {$ref: "#/components/schemas/PetItem"}
        i: {type: array, items: {$ref: "#/components/schemas/Error"}}
)", {"t.yaml", ""});
  ASSERT_TRUE(d.ok()) << d.error().message();
  TypeCache cache;
  // Every name of the document is made known before anything is rendered. Property a is reached
  // before b, so without this step Error could take ErrorObject before the document's own type of
  // that name is seen.
  for (const auto& [name, ref] : (*d)->Components_->Schemas) cache.Reserve(name);
  SchemaRef root;
  root.Value = (*d)->Components_->Schemas.at("Root").Value;
  auto [decl, types] = Generator("H", &cache).GenerateShared("T", root);
  EXPECT_EQ(decl,
            "H\n\nexport interface T {\n"
            "  a?: ErrorObject2;\n"  // the document has its own ErrorObject
            "  b?: ErrorObject;\n"
            "  c?: RecordObject;\n"
            "  d?: ResultObject;\n"
            "  e?: stringObject;\n"
            "  f?: Node;\n"
            "  g?: PetItem;\n"
            "  h?: PetItem2;\n"  // two names that read the same
            "  i?: Array<ErrorObject2>;\n"
            "}\n");
  // Collected by name because the order of the list is not the point here. DateObject is reached
  // only through Record, so the list has to include indirect types too.
  std::map<std::string, std::string> byName;
  for (const auto& t : types) byName[t->Name] = t->Declaration;
  struct Case {
    const char* name;
    const char* declaration;
  } cases[] = {
      {"ErrorObject2", "export interface ErrorObject2 {\n  message?: string;\n}\n"},
      {"ErrorObject", "export interface ErrorObject {\n  code?: number;\n}\n"},
      {"RecordObject", "export interface RecordObject {\n  kept?: DateObject;\n}\n"},
      {"DateObject", "export type DateObject = string;\n"},
      {"ResultObject", "export type ResultObject = number;\n"},
      {"stringObject", "export type stringObject = boolean;\n"},
      {"Node", "export interface Node {\n  up?: Node;\n}\n"},
      {"PetItem", "export type PetItem = string;\n"},
      {"PetItem2", "export type PetItem2 = number;\n"},
  };
  // The equal size shows that no further type was listed. It also makes the operator[] lookups
  // below harmless, since a missing name would only give an empty text that fails the comparison.
  EXPECT_EQ(byName.size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(byName[c.name], c.declaration);
  }
  // Parameters and Result are reserved along with the language's globals because the generated
  // call declarations use these two names themselves.
  for (const char* name : {"Error", "Date", "Map", "Promise", "JSON", "Record", "Partial", "Headers", "Parameters", "Result",
                           "string", "default"})
    EXPECT_TRUE(IsReservedTypeName(name)) << name;
  // The match is exact and case-sensitive: Error is reserved, while error and Errors are not.
  for (const char* name : {"Pet", "Node", "ErrorObject", "error", "Errors"}) EXPECT_FALSE(IsReservedTypeName(name)) << name;
}

// Limits are in bytes and include the ellipsis, which takes three in UTF-8. With a limit of 6,
// abcdefgh keeps three letters. In the third case the cut at byte 3 would split the first two-byte
// character, so it moves back to byte 2 and the result is five bytes long.
TEST(TsgenText, CapsAndEscapes) {
  EXPECT_EQ(TruncateText("abcdef", 6), "abcdef");
  EXPECT_EQ(TruncateText("abcdefgh", 6), "abc…");
  EXPECT_EQ(TruncateText("ab\xC3\xA9\xC3\xA9xyz", 6), "ab…");  // never half a character
  // The description is printed twice in a described type, so the bound on the whole declaration
  // leaves room for two shortened copies.
  std::string longDescription(100000, 'd');
  auto schema = openapi::SchemaFromJson(boost::json::object{{"type", "string"}, {"description", longDescription}});
  ASSERT_TRUE(schema.ok());
  std::string decl = Generator("H").Generate("T", schema->get()).first;
  EXPECT_LT(decl.size(), 10000u);
  EXPECT_NE(decl.find("d… */"), std::string::npos);
  // A name that is already an identifier is left alone; joining words with capitals happens only
  // when something has to be replaced. A leading digit gets a T in front, a name with no usable
  // character becomes Type, and the length ends at 64.
  EXPECT_EQ(SafeTypeName("pet_item"), "pet_item");
  EXPECT_EQ(SafeTypeName("9 lives"), "T9Lives");
  EXPECT_EQ(SafeTypeName("*/"), "Type");
  EXPECT_EQ(SafeTypeName(std::string(1000, 'a')).size(), 64u);
}

// Long enumerations and wide objects are shortened with a count; the declaration stays small.
TEST(TsgenBudget, EnumerationsAndPropertiesAreCounted) {
  // Both arrays hold 100000 different values. The strings get one repeat on top, so a count taken
  // before removing duplicates would come out one too high.
  json::array strings, numbers;
  for (int i = 0; i < 100000; ++i) {
    strings.push_back(json::string("v" + std::to_string(i)));
    numbers.push_back(i);
  }
  strings.push_back("v0");  // a repeat is not counted
  struct Case {
    const char* name;
    json::array values;
    std::string head;
    std::string tail;
  } cases[] = {
      {"strings", strings, "\"v0\" | \"v1\" | ", " more */ string"},
      {"numbers", numbers, "0 | 1 | 2 | ", " more */ number"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No type is given, so the generator has to derive the general type after the count, string or
    // number, from the values themselves.
    auto schema = openapi::SchemaFromJson(json::object{{"enum", c.values}});
    ASSERT_TRUE(schema.ok());
    std::string text = Generator("H").Generate("T", schema->get()).first;
    EXPECT_LT(text.size(), 1200u);
    EXPECT_NE(text.find("export type T = " + c.head), std::string::npos) << text;
    EXPECT_NE(text.find(c.tail + ";\n"), std::string::npos) << text;
    // Shown plus counted values are every distinct value.
    size_t shown = std::count(text.begin(), text.end(), '|');  // one separator after each shown value
    // The number is the text between the marker and the next space. The marker's length is taken
    // from the string because its ellipsis occupies more than one byte.
    size_t at = text.find("/* … and ") + std::string("/* … and ").size();
    std::string count = text.substr(at, text.find(' ', at) - at);
    // The thousands separators must go, since stoul stops at the first character that is not a
    // digit: "99,990" would be read as 99.
    count.erase(std::remove(count.begin(), count.end(), ','), count.end());
    // If ten values were shown, the comment would have to say 99,990. The number shown is left
    // open and only the sum is fixed.
    EXPECT_EQ(shown + std::stoul(count), 100000u) << text;
  }

  // The descriptions alone come to 500000 bytes, far above the 20000 allowed below, so the
  // generator has to leave properties out and not merely shorten texts.
  json::object props;
  for (int i = 0; i < 5000; ++i)
    props["p" + std::to_string(i)] = json::object{{"type", "string"}, {"description", std::string(100, 'd')}};
  auto wide = openapi::SchemaFromJson(json::object{{"type", "object"}, {"properties", props}});
  ASSERT_TRUE(wide.ok());
  std::string text = Generator("H").Generate("T", wide->get()).first;
  EXPECT_LT(text.size(), 20000u);
  // The count stands in a comment just before the closing brace, which leaves the shortened
  // interface complete.
  EXPECT_NE(text.find(" more properties */\n}\n"), std::string::npos);
}

// Whole numbers also switch to exponent form when large: 1000000 gives 1e+06, while 123456 is
// printed in full. Lists are separated by spaces without commas, and map keys are sorted, so b
// before a in the input comes out as a before b.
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
