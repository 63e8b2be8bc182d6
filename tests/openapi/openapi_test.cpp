/*
 * Loads OpenAPI and Swagger 2.0 descriptions and checks the resulting schemas, their JSON form and
 * the errors that validation reports. DecodeTree turns text into a JSON tree, ConvertSwagger2
 * rewrites a 2.0 tree into the newer layout, and the LoadDocument functions build a Document from
 * it. A reference keeps its text in Ref and its target in Value, and schemas live in the
 * document's arena, so plain Schema pointers need the document or a shared handle to stay alive.
 * Inside a document, unresolved references and mistyped members are left empty, whereas syntax
 * errors and mistyped standalone schemas fail. Validate applies a loaded schema to a JSON value.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "openapi/loader.h"
#include "openapi/validate.h"
#include "util/log.h"

namespace quivra::openapi {
namespace {
namespace json = boost::json;

// The build must define QUIVRA_TEST_DATA_DIR; name is relative to that directory.
std::string Data(const std::string& name) {
  return std::string(QUIVRA_TEST_DATA_DIR) + "/" + name;
}

// Loads a document from inline text. A failure is recorded here and null is returned, so callers
// assert the pointer before using it.
std::shared_ptr<Document> Load(const std::string& text) {
  auto d = LoadDocumentFromBytes(text, {"inline.yaml", ""});
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns one.
  EXPECT_TRUE(d.ok()) << (d.ok() ? "" : d.error().message());
  return d.ok() ? *d : nullptr;
}

// Under the core schema a plain yes is a string, not a boolean, 0x10 is the integer 16, and quotes
// keep '1' a string.
TEST(DecodeTree, YamlScalarsFollowTheCoreSchema) {
  auto v = DecodeTree("a: 1\nb: 1.5\nc: true\nd: ~\ne: '1'\nf: yes\ng: 0x10\nh: -7\n", "t.yaml");
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(json::serialize(*v), R"({"a":1,"b":1.5E0,"c":true,"d":null,"e":"1","f":"yes","g":16,"h":-7})");
}

TEST(DecodeTree, ErrorsNameTheSourceLineAndColumn) {
  struct Case {
    const char* name;
    const char* text;
    // Matched as a substring, so the YAML row can leave the exact position open.
    const char* expected;
  } cases[] = {
      {"json", "{\n  \"a\": 1,\n  \"b\": ]\n}", "spec.json: invalid JSON at line 3, column 8"},
      {"yaml", "a: [1, 2\nb: c\n", "spec.json: invalid YAML at line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = DecodeTree(c.text, "spec.json");
    ASSERT_FALSE(v.ok());
    EXPECT_NE(v.error().message().find(c.expected), std::string::npos) << v.error().message();
  }
}

// Input this deep must come back as an error; a parser that recursed without a limit could exhaust
// the stack instead.
TEST(DecodeTree, DeepNestingFailsCleanly) {
  std::string deep(100000, '[');
  EXPECT_FALSE(DecodeTree(deep, "deep.json").ok());
  std::string yaml;
  for (int i = 0; i < 3000; ++i) yaml += "[";
  // The x: prefix makes the text YAML, so the nesting goes through that parser as well.
  EXPECT_FALSE(DecodeTree("x: " + yaml, "deep.yaml").ok());
}

// Each line lists the previous anchor ten times. Line a holds 10 scalars, b stands for 100, and j,
// the tenth, for 10^10, all from less than 500 bytes of text. The limit therefore has to count
// expanded nodes, not input size.
TEST(DecodeTree, AliasExpansionIsBounded) {
  std::string y = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  for (char c = 'b'; c <= 'j'; ++c) {
    y += std::string(1, c) + ": &" + c + " [";
    // Puts a comma before every alias but the first.
    for (int i = 0; i < 10; ++i) y += std::string(i ? ", " : "") + "*" + prev;
    y += "]\n";
    prev = c;
  }
  auto v = DecodeTree(y, "bomb.yaml");
  ASSERT_FALSE(v.ok());
  // Checks the message too, so that a mere syntax error in the generated text could not pass for
  // the limit.
  EXPECT_NE(v.error().message().find("too many nodes"), std::string::npos);
}

TEST(LoadDocument, ResolvesCyclesAliasesAndExternalFiles) {
  auto d = LoadDocumentFromFile(Data("cyclic.yaml"));
  ASSERT_TRUE(d.ok()) << d.error().message();
  const auto& schemas = (*d)->Components_->Schemas;
  // A plain pointer into the arena, used below to compare identity.
  Schema* node = schemas.at("Node").Value;
  ASSERT_NE(node, nullptr);
  // Compares addresses: a reference leads to the very same schema object, not to a copy, which is
  // how a cycle can be represented at all.
  EXPECT_EQ(node->Property("parent")->Value, node);
  EXPECT_EQ(node->Property("parent")->Ref, "#/components/schemas/Node");
  EXPECT_EQ(node->Property("children")->Value->Items.Value, node);
  // An alias shares the target's object but keeps its own reference text.
  EXPECT_EQ(schemas.at("Alias").Value, node);
  EXPECT_EQ(schemas.at("Alias").Ref, "#/components/schemas/Node");
  EXPECT_EQ(schemas.at("Loop1").Value, nullptr);  // a reference loop resolves to nothing
  Schema* owner = node->Property("owner")->Value;
  ASSERT_NE(owner, nullptr);
  EXPECT_EQ(owner->Property("friend")->Value, owner);
  EXPECT_EQ(owner->Property("email")->Value->Format, "email");

  const auto& op = (*d)->Paths.at("/nodes")->Operations.at("get");
  EXPECT_EQ(op.Responses.at("200").Value->ContentTypes[0].second.Schema.Value, node);

  // A shared handle keeps the arena alive after the document is gone.
  auto shared = (*d)->Arena->Share(node);
  // Assigning an error releases the document. The names schemas and op refer into it and must not
  // be used past this line; the schemas themselves stay reachable through shared.
  d = Error("dropped");
  EXPECT_EQ(shared->Property("name")->Value->Type[0], "string");

  // The JSON form names component schemas once; an inline cycle is cut.
  json::value form = SchemaToJson(*shared);
  // The reference text changes from #/components/schemas/Node to #/$defs/Node, so that the output
  // is complete without the document.
  EXPECT_EQ(json::serialize(form.at("properties").at("parent")), R"({"$ref":"#/$defs/Node"})");
  EXPECT_EQ(json::serialize(form.at("$defs").at("Owner").at("properties").at("friend")), R"({"$ref":"#/$defs/Owner"})");
  // Node and Owner, each written once although they are reached along several paths.
  EXPECT_EQ(form.at("$defs").as_object().size(), 2u);
  // Built by hand and without a component name, so there is nothing a $ref could point to; the
  // repeated schema is written as an empty object.
  Schema loop;
  loop.Type = {"array"};
  loop.Items.Value = &loop;
  EXPECT_EQ(json::serialize(SchemaToJson(loop)), R"({"type":"array","items":{}})");
}

// Four references leave the same document: one to a file below its directory, and three that reach
// secret.json outside it by a parent path, an absolute path and a symbolic link.
TEST(LoadDocument, ExternalReferencesStayInsideTheDocumentsDirectory) {
  namespace fs = std::filesystem;
  // The process id keeps runs at the same time apart; the removal that follows clears what an
  // earlier run with the same id left behind.
  fs::path base = fs::temp_directory_path() / ("quivra-refs-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "api" / "parts");
  auto write = [](const fs::path& p, const std::string& text) { std::ofstream(p) << text; };
  // A valid schema, so an empty Value below means that the reference was refused, not that the
  // target could not be read as a schema.
  const std::string secret = R"({"S":{"type":"string","description":"secret"}})";
  write(base / "secret.json", secret);
  write(base / "api" / "parts" / "ok.json", R"({"S":{"type":"integer"}})");
  // The link's own path lies inside the directory and only its target is outside, so comparing the
  // reference text alone would not be enough.
  fs::create_symlink(base / "secret.json", base / "api" / "link.json");
  write(base / "api" / "doc.json", R"({"openapi":"3.0.0","paths":{},"components":{"schemas":{
    "Inside":{"$ref":"parts/ok.json#/S"},
    "Parent":{"$ref":"../secret.json#/S"},
    "Absolute":{"$ref":")" + (base / "secret.json").string() + R"(#/S"},
    "Symlink":{"$ref":"link.json#/S"}}}})");
  auto d = LoadDocumentFromFile((base / "api" / "doc.json").string());
  // Refused references leave the document itself loadable.
  ASSERT_TRUE(d.ok()) << d.error().message();
  const auto& schemas = (*d)->Components_->Schemas;
  // The control case: it shows that references to files do work from this document, which gives
  // the three empty results their meaning.
  ASSERT_NE(schemas.at("Inside").Value, nullptr);
  EXPECT_EQ(schemas.at("Inside").Value->Type[0], "integer");
  for (const char* name : {"Parent", "Absolute", "Symlink"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(schemas.at(name).Value, nullptr);
  }
  fs::remove_all(base);
}

TEST(LoadDocument, WrongMemberTypesAreSkippedWithTheLocation) {
  std::vector<std::string> lines;
  // The sink refers to the local vector, so it is removed right after loading, before an assertion
  // can leave the test.
  log::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  // Three members have the wrong type: summary, type and minLength. Their neighbours description
  // and maxLength are correct and must survive.
  auto d = LoadDocumentFromBytes(
      R"({"openapi":"3.0.0","paths":{"/a":{"get":{"summary":5,"description":"kept",)"
      R"("responses":{"200":{"content":{"application/json":{"schema":{"type":7,"minLength":"x","maxLength":3}}}}}}}}})",
      {"x.json", ""});
  log::SetSink(nullptr);
  ASSERT_TRUE(d.ok()) << d.error().message();
  const auto& op = *(*d)->Paths.at("/a")->Find("get");
  EXPECT_EQ(op.Summary, "");
  EXPECT_EQ(op.Description, "kept");
  const Schema* s = op.Responses.at("200").Value->ContentTypes[0].second.Schema.Value;
  ASSERT_TRUE(s);
  // A skipped member looks just like one that was never given.
  EXPECT_TRUE(s->Type.empty());
  EXPECT_FALSE(s->MinLength);
  EXPECT_EQ(s->MaxLength, 3u);
  std::string all;
  // Joins the lines, so the checks depend neither on their order nor on how many there are.
  for (const auto& l : lines) all += l + "\n";
  // The location is a JSON pointer, in which a slash inside a key is written ~1; the path /a
  // becomes ~1a.
  EXPECT_NE(all.find("#/paths/~1a/get/summary"), std::string::npos) << all;
  EXPECT_NE(all.find("/schema/type"), std::string::npos) << all;
  EXPECT_NE(all.find("/schema/minLength"), std::string::npos) << all;
  // A standalone schema (a tool's input schema) still fails.
  EXPECT_FALSE(SchemaFromJson(json::parse(R"({"type":7})"), "tool x").ok());
}

TEST(LoadDocument, UnresolvedReferencesStayEmpty) {
  auto d = Load(R"(
openapi: 3.1.0
paths:
  /a:
    get:
      parameters:
        - {$ref: "#/components/parameters/Missing"}
        - {name: q, in: query, schema: {$ref: "#/components/schemas/Nope"}}
      responses: {"200": {description: ok}}
)");
  ASSERT_TRUE(d);
  const auto& op = d->Paths.at("/a")->Operations.at("get");
  // The parameter keeps its place in the list with a null Value, so code that walks Parameters has
  // to check Value first.
  EXPECT_EQ(op.Parameters[0].Value, nullptr);
  EXPECT_EQ(op.Parameters[1].Value->Schema.Value, nullptr);
  // The text of the reference remains, so the missing target can still be named.
  EXPECT_EQ(op.Parameters[1].Value->Schema.Ref, "#/components/schemas/Nope");
}

TEST(LoadDocument, OpenApi31Forms) {
  auto d = Load(R"(
openapi: 3.1.0
paths: {}
components:
  schemas:
    T:
      type: [string, "null"]
      examples: [first]
      exclusiveMinimum: 3
    Tuple:
      type: array
      prefixItems: [{type: string}, {type: integer}]
)");
  ASSERT_TRUE(d);
  const Schema* t = d->Components_->Schemas.at("T").Value;
  EXPECT_EQ(t->Type, (std::vector<std::string>{"string", "null"}));
  // The first entry of the examples list becomes the single Example.
  EXPECT_EQ(json::serialize(*t->Example), "\"first\"");
  // A numeric exclusiveMinimum is stored in the older form, as a bound plus a flag: 3 gives
  // Minimum 3 with ExclusiveMinimum set.
  EXPECT_TRUE(t->ExclusiveMinimum);
  EXPECT_EQ(*t->Minimum, 3);
  EXPECT_EQ(d->Components_->Schemas.at("Tuple").Value->PrefixItems.size(), 2u);
}

// The rarer keywords are held compactly: a zero bound, a null const or default and the largest
// count stay present, and a copied schema owns its own values.
TEST(LoadDocument, RareKeywordsKeepTheirValuesThroughCopies) {
  auto d = Load(R"(
openapi: 3.0.3
paths: {}
components:
  schemas:
    R:
      type: object
      const: null
      default: null
      example: {a: 1}
      minimum: 0
      maxLength: 0
      minItems: 18446744073709551615
      discriminator: {propertyName: kind, mapping: {x: "#/components/schemas/R"}}
    Plain:
      type: string
)");
  ASSERT_TRUE(d);
  const Schema* r = d->Components_->Schemas.at("R").Value;
  // Tests presence, not value: both keywords are given as null, which must differ from not being
  // given.
  ASSERT_TRUE(r->Const && r->Default);
  EXPECT_TRUE(r->Const->is_null());
  EXPECT_TRUE(r->Minimum && *r->Minimum == 0);
  EXPECT_TRUE(r->MaxLength && *r->MaxLength == 0);
  // The input is 2^64 - 1. Asking for more than 2^63 shows that the count did not wrap or turn
  // negative, without fixing the exact number.
  EXPECT_TRUE(r->MinItems && *r->MinItems > (uint64_t{1} << 63));
  const Schema* plain = d->Components_->Schemas.at("Plain").Value;
  // The counterpart: a schema that uses none of these keywords must report them as absent.
  EXPECT_FALSE(plain->Const || plain->Example || plain->Minimum || plain->MaxLength || plain->Discriminator_);

  // Changes the copy and then reads the original; if the two shared storage, the example would
  // read 2 and the mapping would be empty.
  Schema copy = *r;
  copy.Example->as_object()["a"] = 2;
  copy.Discriminator_->Mapping.clear();
  EXPECT_EQ(json::serialize(*r->Example), R"({"a":1})");
  EXPECT_EQ(r->Discriminator_->Mapping.size(), 1u);

  // Zero and null must also survive writing, where a test for truth instead of presence would
  // leave them out.
  json::value form = SchemaToJson(*r);
  EXPECT_TRUE(form.at("const").is_null());
  EXPECT_EQ(form.at("minimum").to_number<double>(), 0);
  EXPECT_EQ(form.at("maxLength").to_number<uint64_t>(), 0u);
  EXPECT_EQ(form.at("discriminator").at("propertyName"), "kind");
}

// Converts one description that uses the main 2.0 constructs, loads the result and checks it
// through the Document, so conversion and loading have to agree on the layout.
TEST(ConvertSwagger2, ConvertsTheWholeDocument) {
  auto tree = DecodeTree(R"({
    "swagger": "2.0", "info": {"title": "S", "version": "1"},
    "host": "api.example.com", "basePath": "/v2", "schemes": ["http", "https"],
    "consumes": ["application/json"], "produces": ["application/json"],
    "securityDefinitions": {"key": {"type": "apiKey", "name": "X-Key", "in": "header"},
                            "basic": {"type": "basic"}},
    "parameters": {"limit": {"name": "limit", "in": "query", "type": "integer"}},
    "responses": {"NotFound": {"description": "nf", "schema": {"$ref": "#/definitions/Error"}}},
    "definitions": {
      "Pet": {"type": "object", "required": ["name"], "properties": {"name": {"type": "string", "x-nullable": true},
              "photo": {"type": "file"}}},
      "Error": {"type": "object", "properties": {"code": {"type": "integer"}}}},
    "paths": {
      "/pets": {
        "get": {"operationId": "list", "parameters": [{"$ref": "#/parameters/limit"},
                {"name": "tags", "in": "query", "type": "array", "items": {"type": "string"}, "collectionFormat": "multi"}],
                "responses": {"200": {"description": "ok", "schema": {"type": "array", "items": {"$ref": "#/definitions/Pet"}}},
                              "404": {"$ref": "#/responses/NotFound"}}},
        "post": {"parameters": [{"name": "body", "in": "body", "required": true, "description": "the pet",
                 "schema": {"$ref": "#/definitions/Pet"}}], "responses": {"201": {"description": "made"}}}},
      "/upload": {"post": {"consumes": ["multipart/form-data"], "parameters": [
        {"name": "file", "in": "formData", "type": "file", "required": true},
        {"name": "note", "in": "formData", "type": "string"}], "responses": {"200": {"description": "ok"}}}}
    }})", "s.json");
  ASSERT_TRUE(tree.ok());
  auto converted = ConvertSwagger2(*tree);
  ASSERT_TRUE(converted.ok()) << converted.error().message();
  auto d = LoadDocument(*converted, {"s.json", ""});
  ASSERT_TRUE(d.ok()) << d.error().message();
  const Document& doc = **d;
  // One server per entry in schemes, each built from scheme, host and basePath: http,
  // api.example.com and /v2 give the first address.
  ASSERT_EQ(doc.Servers.size(), 2u);
  EXPECT_EQ(doc.Servers[0].Url, "http://api.example.com/v2");
  EXPECT_EQ(doc.Servers[1].Url, "https://api.example.com/v2");
  const auto& schemes = *doc.Components_->SecuritySchemes;
  EXPECT_EQ(schemes.at("key").Type, "apiKey");
  EXPECT_EQ(schemes.at("key").In, "header");
  // The 2.0 type basic becomes type http with basic as its scheme, while apiKey keeps its type.
  EXPECT_EQ(schemes.at("basic").Type, "http");
  EXPECT_EQ(schemes.at("basic").Scheme, "basic");

  const Schema* pet = doc.Components_->Schemas.at("Pet").Value;
  // Two 2.0 spellings are translated: x-nullable becomes Nullable, and type file becomes the
  // format binary.
  EXPECT_TRUE(pet->Property("name")->Value->Nullable);
  EXPECT_EQ(pet->Property("photo")->Value->Format, "binary");

  const auto& get = doc.Paths.at("/pets")->Operations.at("get");
  ASSERT_EQ(get.Parameters.size(), 2u);
  // The text changes from #/parameters/limit to #/components/parameters/limit, and the reference
  // still has to resolve afterwards.
  EXPECT_EQ(get.Parameters[0].Ref, "#/components/parameters/limit");
  EXPECT_EQ(get.Parameters[0].Value->Schema.Value->Type[0], "integer");
  // The collection format multi, one query pair for each item, becomes style form with explode.
  EXPECT_EQ(get.Parameters[1].Value->Style, "form");
  EXPECT_EQ(get.Parameters[1].Value->Explode, true);
  const auto& ok = get.Responses.at("200").Value->ContentTypes;
  EXPECT_EQ(ok[0].second.Schema.Value->Items.Ref, "#/components/schemas/Pet");
  EXPECT_EQ(get.Responses.at("404").Ref, "#/components/responses/NotFound");

  const auto& post = doc.Paths.at("/pets")->Operations.at("post");
  // A body parameter becomes the request body and takes its description and required flag along.
  ASSERT_TRUE(post.Body.Value);
  EXPECT_EQ(post.Body.Value->Description, "the pet");
  EXPECT_TRUE(post.Body.Value->Required);
  // The same address as the component, so the body's schema stayed a reference and was not copied
  // inline.
  EXPECT_EQ(post.Body.Value->ContentTypes[0].second.Schema.Value, pet);

  const auto& upload = doc.Paths.at("/upload")->Operations.at("post");
  ASSERT_TRUE(upload.Body.Value);
  // The operation's own consumes wins over the application/json given at the root.
  EXPECT_EQ(upload.Body.Value->ContentTypes[0].first, "multipart/form-data");
  const Schema* form = upload.Body.Value->ContentTypes[0].second.Schema.Value;
  // The formData parameters become properties of one object schema. Only file was marked required,
  // so note is a property but is not listed here.
  EXPECT_EQ(form->Required, std::vector<std::string>{"file"});
  EXPECT_EQ(form->Property("file")->Value->Format, "binary");
}

TEST(ConvertSwagger2, ItemsArrayIsADecodingError) {
  auto tree = DecodeTree(R"({"swagger":"2.0","paths":{},"definitions":{"A":{"type":"array","items":[{"type":"null"},{"type":"string"}]}}})", "s");
  auto c = ConvertSwagger2(*tree);
  ASSERT_FALSE(c.ok());
  // Conversion stops with the location of the fault, here the items member that holds a list where
  // a schema is expected.
  EXPECT_EQ(c.error().message(), "swagger 2.0: at #/definitions/A/items: expected a schema object");
}

// One value to validate and the complete set of errors expected for it; an empty list means that
// the value is valid.
struct ValidateCase {
  const char* name;
  const char* data;
  std::vector<std::pair<std::string, std::string>> errors;  // path joined by "/", reason
};

TEST(Validate, ReportsPathsAndReasons) {
  auto d = Load(R"(
openapi: 3.0.3
paths: {}
components:
  schemas:
    Payload:
      type: object
      required: [id, input]
      additionalProperties: false
      properties:
        id: {type: integer, minimum: 1}
        mail: {type: string, format: email}
        kind: {type: string, enum: [a, b], nullable: true}
        level: {type: integer, enum: [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22]}
        tags: {type: array, items: {type: string, maxLength: 3}}
        input:
          type: object
          required: [name]
          properties:
            name: {type: string}
            when: {type: string, format: date-time}
        choice:
          oneOf: [{type: string}, {type: integer}]
        both:
          allOf: [{type: object, required: [a]}, {type: object, required: [b]}]
        never:
          not: {type: string}
)");
  ASSERT_TRUE(d);
  // Refers into d, which therefore has to stay in scope for the whole loop.
  const Schema& s = *d->Components_->Schemas.at("Payload").Value;
  // Some rows depend on how keywords interact. A null kind passes through nullable although the
  // enum does not list null. Level 22 passes because the shortened list affects only the message,
  // not the check. A failed oneOf gives one error at the value itself, whereas allOf passes on the
  // errors of each branch, so an empty object yields both/a and both/b.
  ValidateCase cases[] = {
      {"valid", R"({"id":1,"input":{"name":"x"},"kind":null,"tags":["ab"],"choice":3})", {}},
      {"missing required", R"({"input":{}})", {{"id", "value is required"}, {"input/name", "value is required"}}},
      {"integer", R"({"id":1.5,"input":{"name":"x"}})", {{"id", "value must be an integer"}}},
      {"minimum", R"({"id":0,"input":{"name":"x"}})", {{"id", "number must be at least 1"}}},
      {"enum", R"({"id":1,"input":{"name":"x"},"kind":"c"})", {{"kind", "value is not one of the allowed values [\"a\", \"b\"]"}}},
      // A long enumeration is named by its first values and a count.
      {"long enum", R"({"id":1,"input":{"name":"x"},"level":0})",
       {{"level", "value is not one of the allowed values [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, "
                  "18, 19, 20, … and 2 more]"}}},
      {"last of a long enum", R"({"id":1,"input":{"name":"x"},"level":22})", {}},
      {"format", R"({"id":1,"input":{"name":"x","when":"yesterday"},"mail":"nope"})",
       {{"input/when", "value is not a valid date-time"}, {"mail", "value is not a valid email"}}},
      {"array items", R"({"id":1,"input":{"name":"x"},"tags":["abcd", 5]})",
       {{"tags/0", "maximum string length is 3"}, {"tags/1", "value must be a string"}}},
      {"extra member", R"({"id":1,"input":{"name":"x"},"zzz":1})", {{"zzz", "property is not allowed"}}},
      {"null not allowed", R"({"id":null,"input":{"name":"x"}})", {{"id", "value must not be null"}}},
      {"oneOf", R"({"id":1,"input":{"name":"x"},"choice":true})", {{"choice", "value doesn't match any schema from \"oneOf\""}}},
      {"allOf", R"({"id":1,"input":{"name":"x"},"both":{}})", {{"both/a", "value is required"}, {"both/b", "value is required"}}},
      {"not", R"({"id":1,"input":{"name":"x"},"never":"s"})", {{"never", "value must not match the schema in \"not\""}}},
      {"root type", R"([1])", {{"", "value must be an object"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto errs = Validate(s, json::parse(c.data));
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& e : errs) {
      std::string p;
      // No slash before the first token, so an error at the root gives an empty path. Array
      // positions are tokens too, as in tags/0.
      for (const auto& t : e.Path) p += (p.empty() ? "" : "/") + t;
      got.emplace_back(p, e.Reason);
    }
    // Both lists are sorted because the order in which errors are reported is not part of the
    // test; extra or missing errors still fail it.
    std::sort(got.begin(), got.end());
    auto want = c.errors;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
}

// A leads to B and B back to A on the same value, without stepping into the data. A validator that
// counted on the value getting smaller would never finish.
TEST(Validate, CompositionCyclesTerminate) {
  auto d = Load(R"(
openapi: 3.0.3
paths: {}
components:
  schemas:
    A: {allOf: [{$ref: "#/components/schemas/B"}]}
    B: {anyOf: [{$ref: "#/components/schemas/A"}]}
)");
  ASSERT_TRUE(d);
  Validate(*d->Components_->Schemas.at("A").Value, json::parse("{}"));  // returns, whatever it says
  SUCCEED();
}

}  // namespace
}  // namespace quivra::openapi

namespace quivra::openapi {
namespace {

// A standalone schema resolves references against its own $defs, without a surrounding document.
TEST(SchemaFromJson, StandaloneSchemaWithLocalDefinitions) {
  auto s = SchemaFromJson(boost::json::parse(R"({
    "type": "object", "required": ["url"],
    "properties": {"url": {"type": "string", "format": "uri"}, "opts": {"$ref": "#/$defs/Opts"}},
    "$defs": {"Opts": {"type": "object", "properties": {"next": {"$ref": "#/$defs/Opts"}}}}})"), "tool fetch");
  ASSERT_TRUE(s.ok()) << s.error().message();
  const Schema* opts = (*s)->Property("opts")->Value;
  ASSERT_NE(opts, nullptr);
  // Opts refers to itself, and the reference must lead back to the same object.
  EXPECT_EQ(opts->Property("next")->Value, opts);
  // The value leaves out the optional opts, so the mistyped url is the error found first.
  EXPECT_EQ(Validate(**s, boost::json::parse(R"({"url": 5})"))[0].Reason, "value must be a string");

  auto bad = SchemaFromJson(boost::json::parse(R"({"properties": []})"), "tool x");
  ASSERT_FALSE(bad.ok());
  // The name given by the caller opens the message, followed by the location of the wrong member.
  EXPECT_EQ(bad.error().message(), "tool x: at #/properties: expected an object");
}

}  // namespace
}  // namespace quivra::openapi
