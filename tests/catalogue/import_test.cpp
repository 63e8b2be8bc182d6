/*
 * Tests the import of API descriptions into a catalogue of callable tools, from whole documents
 * down to single steps. The import tests load a file, from the test data or written to the
 * temporary directory, and then look at the tools, their TypeScript declarations and the captured
 * log. Between them stand tables for the choice of the server URL and of the credentials, which
 * work on small documents given as text. The later tests feed odd, colliding, very large and
 * cyclic documents, where the point is that the import still finishes with the expected functions.
 * Most log checks match JSON lines as text, so the wording of messages is part of what is tested.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include "catalogue/catalogue.h"
#include "catalogue/openapi_import/openapi_import.h"
#include "log_capture.h"
#include "openapi/loader.h"
#include "openapi/validate.h"
#include "util/json_writer.h"

namespace quivra::catalogue {
namespace {
namespace json = boost::json;

std::string Data(const std::string& name) { return std::string(QUIVRA_TEST_DATA_DIR) + "/" + name; }

// A configuration and the catalogue its import fills.
struct Imported : config::Config, Catalogue {};

Imported ConfigFor(config::OpenApi api) {
  Imported conf;
  conf.OpenApiConf = config::OpenApiConfig{{std::move(api)}};
  return conf;
}

// Passes the same object twice: its configuration part is read and its catalogue part is filled.
Status LoadOpenApiSpec(Imported& conf) { return catalogue::LoadOpenApiSpec(conf, conf); }

// Boost.JSON objects keep the order in which members were inserted, so comparing this text pins
// the order of the members as well as their values. An unknown tool name makes at() throw, which
// fails the test.
std::string Backend(const Catalogue& conf, const std::string& name) {
  return json::serialize(conf.ToolsToCall.at(name).Backend.Config);
}

// The last import summary logged.
json::object Summary(const testing::LogCapture& logs) {
  // Later matches overwrite earlier ones, so a test that imports twice under one capture gets the
  // second summary. Without a match the result is an empty object, on which the at() calls of the
  // tests throw.
  json::object out;
  for (const auto& l : logs.Lines())
    if (l.find("\"message\":\"OpenAPI document imported\"") != std::string::npos) out = json::parse(l).as_object();
  return out;
}

TEST(Import, PetstoreOpenApi30) {
  testing::LogCapture logs;
  config::OpenApi api;
  api.FilePath = Data("petstore3.yaml");
  api.ApiAuthToken = "secret-token";
  api.NameSpace = "pets";
  auto conf = ConfigFor(api);
  Status st = LoadOpenApiSpec(conf);
  ASSERT_TRUE(st.ok()) << st.error().message();

  std::vector<std::string> names;
  // The metadata keeps the order in which operations were imported, so this list also tells which
  // tool has index 0 further down: pets.Get_Health.
  for (const auto& m : conf.ToolMetaData) names.push_back(m.Name);
  // Paths ascending; DELETE is not admitted; the errors-only operation is skipped.
  EXPECT_EQ(names, (std::vector<std::string>{"pets.Get_Health", "pets.listPets", "pets.post_pets",
                                             "pets.showPetById", "pets.search"}));
  // Summary and description of the document are joined by an empty line to describe the namespace.
  EXPECT_EQ(conf.NameSpaces.at("pets"), std::vector<std::string>{"Pets for sale\n\nA small pet shop."});
  EXPECT_TRUE(logs.Has("\"message\":\"GET /only-errors: no success response, skipping\""));
  EXPECT_TRUE(logs.Has(R"("server_base_url":"https://petstore.example.com/v1/")"));

  // Encodings are grouped by where a parameter travels, and a group without parameters is left out
  // altogether. Content type and accept header stay in place as empty strings when there is
  // nothing to send or accept.
  EXPECT_EQ(Backend(conf, "pets.listPets"),
            R"({"mTLS":null,"url":"https://petstore.example.com/v1/pets","method":"GET",)"
            R"("acceptHeader":"application/json","contentType":"","authToken":"secret-token",)"
            R"("queryEncoding":{"limit":{"style":"form","explode":false}},)"
            R"("headerEncoding":{"X-Trace":{"style":"simple","explode":true}}})");
  // The {petId} of the path turns into a template action that looks the name up when the tool is
  // called; the server part of the URL is already final.
  EXPECT_EQ(Backend(conf, "pets.showPetById"),
            R"({"mTLS":null,"url":"https://petstore.example.com/v1/pets/{{ index . \"petId\" }}","method":"GET",)"
            R"("acceptHeader":"application/json","contentType":"","authToken":"secret-token",)"
            R"("pathEncoding":{"petId":{"style":"simple","explode":false}}})");
  EXPECT_EQ(Backend(conf, "pets.post_pets"),
            R"({"mTLS":null,"url":"https://petstore.example.com/v1/pets","method":"POST",)"
            R"("acceptHeader":"application/json","contentType":"application/json","authToken":"secret-token",)"
            R"("payloadEncoding":{"photo":{"contentType":"image/png"}}})");
  // This GET operation has a request body, and getMethodPayload records that the body is to be
  // sent although the method usually has none.
  EXPECT_EQ(Backend(conf, "pets.search"),
            R"({"mTLS":null,"url":"https://petstore.example.com/v1/search","method":"GET",)"
            R"("acceptHeader":"application/problem+json","contentType":"application/json",)"
            R"("authToken":"secret-token","getMethodPayload":true})");
  EXPECT_EQ(Backend(conf, "pets.Get_Health"),
            R"({"mTLS":null,"url":"https://petstore.example.com/v1/health","method":"GET",)"
            R"("acceptHeader":"","contentType":"","authToken":"secret-token"})");

  // Tool description and schemas.
  const config::Tool& list = conf.ToolsToCall.at("pets.listPets");
  EXPECT_EQ(list.Path, "/pets");
  EXPECT_EQ(json::serialize(list.McpInfo.at("annotations")),
            R"({"destructiveHint":false,"idempotentHint":false,"openWorldHint":true,"readOnlyHint":true,"title":"List all pets"})");
  ASSERT_TRUE(list.InputSchema);
  EXPECT_EQ(list.InputSchema->Description, "Parameters for method pets.listPets");
  ASSERT_TRUE(list.OutputSchema);
  EXPECT_EQ(list.OutputSchema->OneOf.size(), 1u);  // the 400 answer is text only
  EXPECT_EQ(list.OutputSchema->OneOf[0].Ref, "#/components/schemas/Pets");

  const config::Tool& show = conf.ToolsToCall.at("pets.showPetById");
  ASSERT_EQ(show.OutputSchema->OneOf.size(), 2u);
  // The reference is to the shared response, not to the schema inside it: references are kept by
  // name in the tool's schemas and not replaced by what they point to.
  EXPECT_EQ(show.OutputSchema->OneOf[1].Ref, "#/components/responses/Problem");
  EXPECT_EQ(show.InputSchema->Property("petId")->Value->Description, "The id. of the pet");
  EXPECT_EQ(show.InputSchema->Required, std::vector<std::string>{"petId"});

  const config::Tool& post = conf.ToolsToCall.at("pets.post_pets");
  // The request body becomes a single parameter called "input", next to which path and query
  // parameters would stand under their own names.
  EXPECT_EQ(post.InputSchema->Required, std::vector<std::string>{"input"});
  EXPECT_EQ(post.InputSchema->Property("input")->Value->Description, "The pet to add");
  EXPECT_EQ(post.OutputSchema->OneOf[0].Ref, "#/components/responses/PetCreated");
  EXPECT_FALSE(post.McpInfo.contains("inputSchema"));
  // Printed on its own, the schema must be readable without the document. The component it refers
  // to is therefore carried along under $defs, and the reference points there and not to the
  // components section.
  EXPECT_EQ(json::serialize(openapi::SchemaToJson(*post.InputSchema)),
            R"({"type":"object","description":"Parameters for method pets.post_pets","properties":{"input":)"
            R"({"$ref":"#/$defs/NewPet"}},"required":["input"],"$defs":{"NewPet":{"type":"object",)"
            R"("description":"The pet to add","properties":{"name":{"type":"string"},)"
            R"("x-rate":{"type":"number"}},"required":["name"]}}})");

  const config::ToolMetadata& health = conf.ToolMetaData[0];
  // An operation without a typed answer has neither a declaration nor an output schema, and
  // callers have to expect both to be absent.
  EXPECT_TRUE(health.OutputTs.empty());
  EXPECT_FALSE(conf.ToolsToCall.at("pets.Get_Health").OutputSchema);
  EXPECT_EQ(conf.nsStats.at("pets"), 5);

  // The input schema validates payloads.
  auto errs = openapi::Validate(*show.InputSchema, json::parse("{}"));
  // The one error is reported under the path of the member that is missing, not under the object
  // that lacks it.
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].Path, std::vector<std::string>{"petId"});
  EXPECT_EQ(errs[0].Reason, "value is required");
}

TEST(Import, DestructiveMethodsAndFilters) {
  testing::LogCapture logs;
  config::OpenApi api;
  api.FilePath = Data("petstore3.yaml");
  api.ApiAuthToken = "t";
  api.AllowDestructive = true;
  // The flag after the list turns it from an include list (false) into an exclude list (true).
  // Methods are compared as written: "get" in lower case does not admit GET /pets, so only the
  // DELETE operation remains.
  api.Filter = config::EndpointsFilter{{{"/pets/{petId}", "DELETE"}, {"/pets", "get"}}, false};
  auto conf = ConfigFor(api);
  ASSERT_TRUE(LoadOpenApiSpec(conf).ok());
  ASSERT_EQ(conf.ToolsToCall.size(), 1u);
  const auto& del = conf.ToolsToCall.at("sdk.deletePet");
  EXPECT_EQ(json::serialize(del.McpInfo.at("annotations").at("destructiveHint")), "true");
  auto summary = Summary(logs);
  EXPECT_EQ(summary.at("functions_created"), 1);
  EXPECT_EQ(summary.at("skipped_destructive"), 0);
  // The document has seven operations: one is created and six are skipped. The operation without a
  // success response is counted here under the filter, which shows that the filter is asked before
  // the responses are looked at.
  EXPECT_EQ(summary.at("skipped_other"), 6);
  EXPECT_EQ(summary.at("skipped_reasons"), "not in the endpoints-include list: 6");
  EXPECT_FALSE(del.OutputSchema);

  api.Filter = config::EndpointsFilter{{{"/pets", "GET"}}, true};
  // A fresh object is used because the first one still holds the tool of the earlier import. The
  // log capture is shared by both, and Summary returns the newer entry. With the exclude list, the
  // operation without a success response gets past the filter and is counted under its own reason.
  auto conf2 = ConfigFor(api);
  ASSERT_TRUE(LoadOpenApiSpec(conf2).ok());
  EXPECT_FALSE(conf2.ToolsToCall.count("sdk.listPets"));
  EXPECT_TRUE(conf2.ToolsToCall.count("sdk.post_pets"));
  summary = Summary(logs);
  EXPECT_EQ(summary.at("skipped_reasons"), "in the endpoints-exclude list: 1, no success response: 1");
}

TEST(Import, Swagger2IsRepairedAndConverted) {
  testing::LogCapture logs;
  config::OpenApi api;
  api.FilePath = Data("petstore2.json");
  api.ApiAuthKey = "k";
  auto conf = ConfigFor(api);
  Status st = LoadOpenApiSpec(conf);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_TRUE(logs.Has("\"message\":\"Detected Swagger 2.0 (JSON/YAML) spec"));
  EXPECT_EQ(Backend(conf, "sdk.list_pets_all"),
            R"({"mTLS":null,"url":"https://legacy.example.com/api/pets","method":"GET",)"
            R"("acceptHeader":"application/json","contentType":"",)"
            R"("apiKeyAuth":{"name":"X-Api-Key","apiKey":"k","in":"header"},)"
            R"("queryEncoding":{"tags":{"style":"form","explode":false}}})");
  const auto& meta = conf.ToolMetaData[0];
  // The type is an array of plain strings, so it is written in place and needs no named
  // declaration of its own.
  EXPECT_NE(meta.OutputTs.find("export type Result = /** Return type for method sdk.list_pets_all */\nArray<string>;"), std::string::npos) << meta.OutputTs;
  // In memory the reference still has the OpenAPI 3 form, the place to which the conversion moves
  // Swagger definitions.
  EXPECT_EQ(conf.ToolsToCall.at("sdk.post_pets").InputSchema->Property("input")->Ref, "#/components/schemas/Pet");
  // The description follows the separator even when there is no summary before it, hence the
  // leading empty line.
  EXPECT_EQ(conf.NameSpaces.at("sdk"), std::vector<std::string>{"\n\nOld API"});
}

TEST(Import, DocumentErrors) {
  struct Case {
    const char* name;
    const char* content;  // written to a file; null: path does not exist
    const char* expected;
  } cases[] = {
      {"missing file", nullptr, "open "},
      {"top-level array", "[1,2]", "unknown spec format"},
      {"not an API description", "{\"name\": \"x\", \"paths\": {}}", "not an OpenAPI or Swagger document"},
      {"broken yaml", "openapi: [3.0\n", "invalid YAML at line"},
      {"swagger unfixable", R"({"swagger":"2.0","paths":{"/a":{"get":{"parameters":7}}}})", "expected an array"},
  };
  std::string dir = ::testing::TempDir();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    config::OpenApi api;
    // The distance from the start of the table is the row number, so each row gets a file of its
    // own, such as doc_2.yaml for the third. The first row writes nothing and relies on its path
    // not existing. All names end in .yaml, also where the content is JSON.
    api.FilePath = dir + "/doc_" + std::to_string(&c - cases) + ".yaml";
    if (c.content) std::ofstream(api.FilePath) << c.content;
    auto conf = ConfigFor(api);
    Status st = LoadOpenApiSpec(conf);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message().find(c.expected), std::string::npos) << st.error().message();
    // The message for a top-level array is the one that is not required to name the file.
    if (std::string(c.name) != "top-level array") {
      EXPECT_NE(st.error().message().find(api.FilePath), std::string::npos) << st.error().message();
    }
  }
}

// Parses a document given as text, for the tables below that test a single step and need no file.
std::shared_ptr<openapi::Document> Doc(const std::string& yaml) {
  auto d = openapi::LoadDocumentFromBytes(yaml, {"t.yaml", ""});
  EXPECT_TRUE(d.ok()) << (d.ok() ? "" : d.error().message());
  return *d;
}

TEST(ServerBaseUrl, Rules) {
  struct Case {
    const char* name;
    const char* servers;  // YAML list
    int64_t index;
    const char* serverName;
    // Configured values come before the defaults of the document. An empty default counts as a
    // value, so {base} simply vanishes; a variable with neither is an error, unless the override
    // makes the URL unnecessary. Placeholders in angle brackets are more lenient: <missing> has no
    // value and becomes empty.
    std::map<std::string, std::string> vars;
    // Errors are given with the prefix "error: ", so one string can stand for both outcomes of a
    // row.
    const char* expected;  // value, or "error: ..." text
  } cases[] = {
      {"no servers, name", "[]", 0, "localhost/api/", {}, "https://localhost/api"},
      {"no servers, no name", "[]", 0, "", {}, "error: no openapi server found in spec file, please provide it with --openapi-server-name parameter"},
      {"index too big", "[{url: 'https://a'}]", 1, "", {}, "error: server index is out of range"},
      {"index negative", "[{url: 'https://a'}]", -1, "", {}, "error: server index is out of range"},
      {"absolute", "[{url: 'https://a.example.com/v1'}]", 0, "", {}, "https://a.example.com/v1"},
      {"absolute replaced by name", "[{url: 'https://a.example.com/v1'}]", 0, "http://b:9/", {}, "http://b:9"},
      {"relative with name", "[{url: '/api/'}]", 0, "http://localhost:8080/", {}, "http://localhost:8080/api"},
      {"relative without name", "[{url: '/api'}]", 0, "", {}, "error: server url is missing or invalid"},
      {"variables", "[{url: 'https://{tenant}.x.com/{version}', variables: {tenant: {default: a}, version: {default: v1}}}]", 0, "",
       {{"tenant", "acme"}, {"version", "v2"}}, "https://acme.x.com/v2"},
      {"variables, one from its default", "[{url: 'https://{tenant}.x.com/{version}', variables: {tenant: {default: a}, version: {default: v1}}}]", 0, "",
       {{"tenant", "acme"}}, "https://acme.x.com/v1"},
      {"variables all defaults", "[{url: 'https://{tenant}.x.com/{base}', variables: {tenant: {default: a}, base: {default: ''}}}]", 0, "", {},
       "https://a.x.com/"},
      {"variable without value or default", "[{url: 'https://{tenant}.x.com/{version}', variables: {tenant: {default: a}, version: {enum: [v1]}}}]", 0, "", {},
       "error: missing server var \"version\" in Quivra config - vars set in openApi.apis item field 'serverVars' or with -openapi-server-var"},
      {"variable without value or default, override given", "[{url: 'https://{tenant}.x.com/{version}', variables: {tenant: {default: a}, version: {}}}]", 0, "http://b:9", {},
       "http://b:9"},
      {"templated host replaced by the override", "[{url: 'https://{region}.x.com/{version}/api', variables: {region: {default: eu}, version: {default: v2}}}]", 0, "api.local/", {},
       "https://api.local"},
      {"templated relative path after the override", "[{url: '/{version}/api/', variables: {version: {default: v2}}}]", 0, "http://h:1", {{"version", "v3"}},
       "http://h:1/v3/api"},
      {"malformed template, override given", "[{url: 'https://{a.x.com', variables: {a: {default: x}}}]", 0, "h.example", {}, "https://h.example"},
      {"malformed template, no override", "[{url: 'https://{a.x.com', variables: {a: {default: x}}}]", 0, "", {},
       "error: template: serverURL:1: unclosed placeholder in \"https://{a.x.com\""},
      {"placeholder text, override given", "[{url: 'Your API URL'}]", 0, "https://mine.example/v1", {}, "https://mine.example/v1"},
      {"host without scheme, override given", "[{url: 'api.example.com'}]", 0, "https://mine.example", {}, "https://mine.example"},
      {"placeholder text, no override", "[{url: 'Your API URL'}]", 0, "", {}, "error: parse \"Your API URL\": "},
      {"angle placeholder", "[{url: 'https://<region>.x.com/<missing>'}]", 0, "", {{"region", "eu"}}, "https://eu.x.com/"},
      {"angle placeholder, override given", "[{url: 'https://<region>.x.com/<missing>'}]", 0, "ignored", {{"region", "eu"}}, "https://ignored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    auto doc = Doc(std::string("openapi: 3.0.0\npaths: {}\nservers: ") + c.servers + "\n");
    config::OpenApi api;
    api.ServerIndex = c.index;
    api.ServerName = c.serverName;
    api.ServerVars = c.vars;
    auto r = ServerBaseUrl(*doc, api);
    std::string got = r.ok() ? *r : "error: " + r.error().message();
    // For the row that fails in URL parsing only the beginning of the message is compared: the
    // result is cut to the length of the expectation, and the reason that follows is left open.
    if (std::string(c.expected).rfind("error: parse", 0) == 0) got = got.substr(0, strlen(c.expected));
    EXPECT_EQ(got, c.expected);
    // A URL passed over for the override is named in one warning.
    if (std::string(c.name).find("override given") != std::string::npos && std::string(c.name) != "angle placeholder, override given") {
      EXPECT_EQ(logs.Count(R"("at":"#/servers/0/url")"), 1u);
    }
  }
}

TEST(SelectCredentials, Cases) {
  struct Case {
    const char* name;
    const char* doc;  // YAML after "openapi: 3.0.0\npaths: {}\n"
    config::OpenApi api;
    const char* expected;  // "bearer:x" | "basic:u:p" | "apikey:name:key:in" | "none" | "error: ..."
    // Text that must appear in the log. It tells apart rows that end with the same credentials but
    // reach them in different ways.
    const char* logged;
  };
  // Lets a row set just the fields it needs inside the table: the lambda gets a default
  // configuration, changes it and the result is returned by value.
  auto with = [](auto f) {
    config::OpenApi a;
    f(a);
    return a;
  };
  // The rows follow the order of choice. A document without schemes uses whatever is configured,
  // an API key going into the header X-API-Key, and having nothing configured is no error there. A
  // scheme that is declared decides name and place of the key. OAuth2 is served by a bearer token
  // and fails without one. If the configured scheme name matches nothing, the token is used even
  // though a key is set as well, and a requirement that names an undeclared scheme is passed over
  // for the next.
  Case cases[] = {
      {"no security, api key configured", "", with([](auto& a) { a.ApiAuthKey = "k"; }), "apikey:X-API-Key:k:header",
       "enforcing apiKey (X-API-Key in header)"},
      {"no security, nothing configured", "", {}, "none", "does not list any auth schemes"},
      {"global requirement without components",
       "security: [{b: []}]\n", with([](auto& a) { a.ApiAuthToken = "t"; }), "bearer:t",
       "no components with security section"},
      {"basic", "security: [{b: []}]\ncomponents: {securitySchemes: {b: {type: http, scheme: basic}}}\n",
       with([](auto& a) { a.ApiAuthUser = "u"; a.ApiAuthPasswd = "p"; }), "basic:u:p", "http basic auth security scheme is parsed"},
      {"oauth2 only, no token",
       "components: {securitySchemes: {o: {type: oauth2, flows: {}}}}\n", {},
       "error: openapi spec requires auth to be set, please provide required CLI parameters",
       "Falling back to http bearer"},
      {"oauth2 only, token", "components: {securitySchemes: {o: {type: oauth2}}}\n",
       with([](auto& a) { a.ApiAuthToken = "t"; }), "bearer:t", "http bearer auth security scheme fall back applied"},
      {"scheme name mismatch falls back",
       "components: {securitySchemes: {k: {type: apiKey, name: X-K, in: query}}}\n",
       with([](auto& a) { a.ApiAuthKey = "key"; a.ApiAuthToken = "t"; a.SecuritySchemaName = "other"; }), "bearer:t",
       "security scheme name is not matching"},
      {"api key in query", "components: {securitySchemes: {k: {type: apiKey, name: X-K, in: query}}}\n",
       with([](auto& a) { a.ApiAuthKey = "key"; }), "apikey:X-K:key:query", "apiKey auth security scheme is parsed"},
      {"requirement names unknown scheme",
       "security: [{ghost: []}, {b: []}]\ncomponents: {securitySchemes: {b: {type: http, scheme: bearer}}}\n",
       with([](auto& a) { a.ApiAuthToken = "t"; }), "bearer:t", "security scheme is missing from components"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    auto doc = Doc(std::string("openapi: 3.0.0\npaths: {}\n") + c.doc);
    auto r = SelectCredentials(*doc, c.api);
    // Reduces the result to one string. The first kind found wins, with the bearer token tested
    // first, so a result that held a token and a key would show only the token.
    std::string got;
    if (!r.ok()) got = "error: " + r.error().message();
    else if (!r->BearerToken.empty()) got = "bearer:" + r->BearerToken;
    else if (r->Basic) got = "basic:" + r->Basic->Username + ":" + r->Basic->Password;
    else if (r->ApiKey) got = "apikey:" + r->ApiKey->Name + ":" + r->ApiKey->ApiKey + ":" + r->ApiKey->In;
    else got = "none";
    EXPECT_EQ(got, c.expected);
    EXPECT_TRUE(logs.Has(c.logged)) << c.logged;
  }
}

// Traced through the input: an items list loses its entries of type null and is replaced by the
// first one left, and the same is then true of the items inside that entry, which become 3.
// Outside an items list, as in b, the entry stays and its type null is changed to string. In c the
// first of 1 and 2 remains.
TEST(CleanSlackSpecPatterns, RepairsItemsAndNullTypes) {
  json::value v = json::parse(
      R"({"a":{"items":[{"type":"null"},{"type":"string","items":[3,{"type":"null"}]}]},"b":[{"type":"null"}],"c":{"items":[1,2]}})");
  CleanSlackSpecPatterns(v);
  EXPECT_EQ(json::serialize(v), R"({"a":{"items":{"type":"string","items":3}},"b":[{"type":"string"}],"c":{"items":1}})");
}

TEST(Import, ServerVariablesAndTupleOutput) {
  testing::LogCapture logs;
  config::OpenApi api;
  api.FilePath = Data("vars31.yaml");
  api.ServerVars = {{"tenant", "acme"}, {"version", "v3"}};
  auto conf = ConfigFor(api);
  Status st = LoadOpenApiSpec(conf);
  ASSERT_TRUE(st.ok()) << st.error().message();
  // Two kinds of placeholder meet in this URL. The server variables are filled in once, at import,
  // while {id} stays a template action for each call.
  EXPECT_EQ(json::serialize(conf.ToolsToCall.at("sdk.posts").Backend.Config.at("url")),
            R"("https://acme.example.com/v3/users/{{ index . \"id\" }}/posts")");
  // An array with fixed positions is declared as a tuple, so each position keeps its own type.
  EXPECT_NE(conf.ToolMetaData[0].OutputTs.find("*/\n[string, number];"), std::string::npos)
      << conf.ToolMetaData[0].OutputTs;
  // A parameter for which no type can be told is declared as any and not dropped.
  EXPECT_NE(conf.ToolMetaData[0].InputTs.find("  id: any;"), std::string::npos) << conf.ToolMetaData[0].InputTs;
}

// Members of the wrong type, a reference to a non-schema and a placeholder server URL are each
// passed over with one warning naming the place; the operations still import, and "2XX" counts
// as the success response.
TEST(Import, ToleratesOddMembers) {
  testing::LogCapture logs;
  config::OpenApi api;
  api.FilePath = Data("tolerant.yaml");
  api.ServerName = "https://items.example";
  auto conf = ConfigFor(api);
  // The line about the "2XX" response is written at debug level only. The level is put back right
  // after the import and before the first ASSERT, because a failed ASSERT leaves the test and
  // would carry the debug level into the tests that follow.
  log::SetLevel(log::Level::Debug);
  Status st = LoadOpenApiSpec(conf);
  log::SetLevel(log::Level::Info);
  ASSERT_TRUE(st.ok()) << st.error().message();
  ASSERT_EQ(conf.ToolsToCall.size(), 2u);
  // The places are JSON Pointers, in which a slash inside a member name is written as ~1: the
  // first one means the path /items. The count of one also catches a member that is reported
  // twice.
  for (const char* at : {"#/paths/~1items/get/tags", "#/paths/~1items~1{id}/get/parameters/0/schema/pattern",
                         "#/components/schemas/Item/properties/id/pattern", "#/info/title",
                         "#/servers/0/url"}) {
    SCOPED_TRACE(at);
    EXPECT_EQ(logs.Count(std::string("\"at\":\"") + at + "\""), 1u);
  }
  EXPECT_EQ(json::serialize(conf.ToolsToCall.at("sdk.listItems").Backend.Config.at("url")), R"("https://items.example/items")");
  const auto& list = conf.ToolMetaData[0];
  EXPECT_EQ(list.Name, "sdk.listItems");
  // Error answers are thrown: the declared result is the success type alone.
  EXPECT_NE(list.OutputTs.find("Array<Item>;"), std::string::npos) << list.OutputTs;
  EXPECT_EQ(list.OutputTs.find("Problem"), std::string::npos) << list.OutputTs;
  EXPECT_TRUE(logs.Has(R"("response":"2XX")"));  // a sub-step of the import, at debug
  // The odd members are simply absent: the parameter's limit and the member's length still apply.
  const auto& input = *conf.ToolsToCall.at("sdk.listItems").InputSchema;
  EXPECT_EQ(input.Property("limit")->Value->Maximum, 10);
}

TEST(Import, DocumentWithoutPathsImportsNothing) {
  testing::LogCapture logs;
  config::OpenApi api;
  api.FilePath = ::testing::TempDir() + "/webhooks_only.yaml";
  // The document names no servers either, and the configuration gives no name, which ServerBaseUrl
  // refuses when asked directly. The import must therefore succeed without depending on a base
  // URL.
  std::ofstream(api.FilePath) << "openapi: 3.1.0\ninfo: {title: Hooks, version: '1'}\n"
                                 "webhooks: {ping: {post: {responses: {'200': {description: ok}}}}}\n";
  auto conf = ConfigFor(api);
  Status st = LoadOpenApiSpec(conf);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_TRUE(conf.ToolsToCall.empty());
  EXPECT_TRUE(logs.Has("OpenAPI spec does not have any paths, no SDK functions imported from it"));
}

// Operations whose names collide after the character rule all get a function: the exact
// operationId keeps its name though its path sorts last, the others are suffixed by their own ids,
// and reserved names are renamed.
TEST(Import, CollidingOperationNames) {
  config::OpenApi api;
  api.FilePath = ::testing::TempDir() + "/colliding.yaml";
  std::ofstream(api.FilePath) << "openapi: 3.0.3\ninfo: {title: C, version: '1'}\nservers: [{url: 'https://c.example'}]\n"
                                 "paths:\n"
                                 "  /a: {get: {operationId: list-pets.all, responses: {'200': {description: ok}}}}\n"
                                 "  /b: {get: {operationId: list.pets-all, responses: {'200': {description: ok}}}}\n"
                                 "  /c: {get: {operationId: then, responses: {'200': {description: ok}}}}\n"
                                 "  /z: {get: {operationId: list_pets_all, responses: {'200': {description: ok}}}}\n";
  auto conf = ConfigFor(api);
  ASSERT_TRUE(LoadOpenApiSpec(conf).ok());
  // Maps each tool to its path, which shows which operation received which name; comparing the
  // names alone would not reveal two that were swapped.
  std::map<std::string, std::string> pathOf;
  for (const auto& [name, tool] : conf.ToolsToCall) pathOf[name] = tool.Path;
  // The ids "list-pets.all" and "list.pets-all" both turn into list_pets_all once dash and dot are
  // replaced. The suffix is computed from the id as written in the document, so the two stay
  // distinct. A member called "then" would make its object look like a promise to JavaScript's
  // await, and it gets an underscore.
  EXPECT_EQ(pathOf, (std::map<std::string, std::string>{{"sdk.list_pets_all", "/z"},
                                                        {"sdk.list_pets_all" + NameSuffix("list-pets.all"), "/a"},
                                                        {"sdk.list_pets_all" + NameSuffix("list.pets-all"), "/b"},
                                                        {"sdk.then_", "/c"}}));
  EXPECT_EQ(conf.ToolMetaData.size(), 4u);
}

// 200 component schemas that all reach each other and 1,000 operations: each named type is
// rendered once and every declaration shares the same instances (time and memory of this import
// are measured by the catalogue benchmark).
std::string MutuallyReachable(int schemas, int operations) {
  // Writes the document as text. Operation i answers with schema i modulo the number of schemas,
  // so with 200 schemas op205 returns S5, and each operation gives its id parameter a description
  // of its own.
  std::string d = "openapi: 3.0.3\ninfo: {title: Mesh, version: '1'}\nservers: [{url: 'https://mesh.example'}]\npaths:\n";
  for (int i = 0; i < operations; ++i) {
    std::string n = std::to_string(i);
    d += "  /r" + n + "/{id}:\n    get:\n      operationId: op" + n +
         "\n      parameters: [{name: id, in: path, required: true, description: 'Id of r" + n +
         "', schema: {$ref: '#/components/schemas/Id'}}]\n      responses:\n        '200': {description: ok, content: "
         "{application/json: {schema: {$ref: '#/components/schemas/S" + std::to_string(i % schemas) + "'}}}}\n";
  }
  d += "components:\n  schemas:\n    Id: {type: string}\n";
  for (int i = 0; i < schemas; ++i) {
    // The next members form a ring, S199 leading back to S0, which alone makes every schema reach
    // every other. The jump members add cross links: with 200 schemas, S30 points to S10, since
    // 210 modulo 200 is 10.
    d += "    S" + std::to_string(i) + ":\n      type: object\n      description: Schema " + std::to_string(i) +
         "\n      properties:\n        name: {type: string}\n        next: {$ref: '#/components/schemas/S" +
         std::to_string((i + 1) % schemas) + "'}\n        jump: {type: array, items: {$ref: '#/components/schemas/S" +
         std::to_string(i * 7 % schemas) + "'}}\n";
  }
  return d;
}

TEST(Import, NamedTypesRenderedOncePerDocument) {
  config::OpenApi api;
  api.FilePath = ::testing::TempDir() + "/mesh.yaml";
  std::ofstream(api.FilePath) << MutuallyReachable(200, 1000);
  // Discards the log of this large import. The sink is reset before the first assertion, which
  // could otherwise end the test with it still in place.
  log::SetSink([](std::string_view) {});
  auto conf = ConfigFor(api);
  Status st = LoadOpenApiSpec(conf);
  log::SetSink(nullptr);
  ASSERT_TRUE(st.ok()) << st.error().message();
  ASSERT_EQ(conf.ToolMetaData.size(), 1000u);
  // A set of addresses, not of names: two renderings of the same type would count twice, while an
  // instance shared by many tools counts once.
  std::set<const config::SharedType*> distinct;
  for (const auto& m : conf.ToolMetaData) {
    // Each answer type reaches the whole ring, so each tool lists all 200 types. That makes
    // 200,000 entries over all tools, which have to come down to 200 instances.
    ASSERT_EQ(m.OutputSharedTypes.size(), 200u) << m.Name;
    for (const auto& t : m.OutputSharedTypes) distinct.insert(t.get());
    for (const auto& t : m.InputSharedTypes) distinct.insert(t.get());
  }
  // 200 schemas and "Id"; "Id" is rendered anew only when a parameter changes its description.
  size_t ids = 0;
  // The comparison adds 1 for each rendering of "Id" and 0 for the rest.
  for (const auto* t : distinct) ids += t->Name == "Id";
  EXPECT_EQ(distinct.size() - ids, 200u);
  EXPECT_EQ(ids, 1000u);
  const auto& first = conf.ToolMetaData.front();
  EXPECT_NE(first.InputSharedTypes.front()->Declaration.find("Id of r0"), std::string::npos)
      << first.InputSharedTypes.front()->Declaration;
  // The index of "type" queries reads the document's table once: every name, its first rendering.
  std::map<std::string, const config::SharedType*> byName;
  size_t calls = 0;
  config::ForEachSharedType(conf.ToolMetaData, [&](const config::SharedType& t) {
    ++calls;
    // Since emplace keeps the first entry for a name, equal numbers of calls and names prove that
    // no name was visited twice.
    byName.emplace(t.Name, &t);
  });
  EXPECT_EQ(calls, 201u);
  ASSERT_EQ(byName.size(), 201u);
  EXPECT_NE(byName.at("Id")->Declaration.find("Id of r0"), std::string::npos);
}

TEST(Import, SurvivesHostileDocuments) {
  // Deep nesting, reference cycles through every keyword, wrong member types in odd places.
  std::string deep = "openapi: 3.0.0\nservers: [{url: 'https://x'}]\npaths:\n  /a:\n    post:\n      requestBody:\n        content:\n          application/json:\n            schema: ";
  // The two loops open and close the same 200 levels of nested objects, so the YAML stays well
  // formed around the innermost string.
  for (int i = 0; i < 200; ++i) deep += "{type: object, properties: {p: ";
  deep += "{type: string}";
  for (int i = 0; i < 200; ++i) deep += "}}";
  deep += R"(
      responses:
        "200":
          description: ok
          content:
            application/json:
              schema: {$ref: "#/components/schemas/A"}
components:
  schemas:
    A: {allOf: [{$ref: "#/components/schemas/B"}], not: {$ref: "#/components/schemas/A"}}
    B: {oneOf: [{$ref: "#/components/schemas/A"}], discriminator: {propertyName: k}, items: {$ref: "#/components/schemas/B"}, type: array}
    E: {enum: [)";
  // A long enum that ends in a string after 5000 integers. No operation refers to E, but loading
  // the document has to cope with it.
  for (int i = 0; i < 5000; ++i) deep += std::to_string(i) + ",";
  deep += "x]}\n";
  std::string path = ::testing::TempDir() + "/hostile.yaml";
  std::ofstream(path) << deep;
  testing::LogCapture logs;
  config::OpenApi api;
  api.FilePath = path;
  auto conf = ConfigFor(api);
  Status st = LoadOpenApiSpec(conf);
  ASSERT_TRUE(st.ok()) << st.error().message();
  ASSERT_EQ(conf.ToolsToCall.size(), 1u);
  // Only the presence of the declarations is checked. What a cyclic type is rendered as is left
  // open; the test is about finishing without an error.
  EXPECT_FALSE(conf.ToolMetaData[0].InputTs.empty());
  EXPECT_FALSE(conf.ToolMetaData[0].OutputTs.empty());
}

}  // namespace
}  // namespace quivra::catalogue
