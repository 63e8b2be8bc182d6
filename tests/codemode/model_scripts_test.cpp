// Scripts written the way models write them, through execute against a loopback API: the answer
// either works or names the fix and the place in the client's code.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "backends/support/hostile_upstream.h"
#include "backends/support/test_http_server.h"
#include "codemode/dispatch.h"
#include "codemode/execute.h"
#include "codemode/sdk_functions.h"
#include "openapi/schema.h"
#include "sandbox/sandbox.h"

namespace quivra::codemode {
namespace {

std::string Text(const mcp::CallToolResult& r) { return std::string(r.content.at(0).at("text").as_string()); }

config::Tool HttpTool(const std::string& url) {
  config::Tool t;
  t.Backend.Type = "web/http";
  t.Backend.Config = boost::json::object{{"method", "GET"}, {"url", url}};
  return t;
}

// Offers scripts a small `sdk` namespace backed by a loopback upstream. The catalogue is filled
// before registerCustomFunctions receives it, so new tools belong above that call in SetUp.
class ModelScriptsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // get_item and get_items differ by one letter, which gives the wrong name getItem two close
    // matches to suggest; refund_payment is close to none of the four. Only get_item uses
    // /slow-ok, so its requests can be counted on their own.
    conf_.ToolsToCall["sdk.get_item"] = HttpTool(upstream_.Url("/slow-ok"));
    conf_.ToolsToCall["sdk.get_items"] = HttpTool(upstream_.Url("/ok"));
    conf_.ToolsToCall["sdk.list_orders"] = HttpTool(upstream_.Url("/ok"));
    conf_.ToolsToCall["sdk.cover"] = HttpTool(upstream_.Url("/image"));
    pool_ = std::make_shared<sandbox::SandboxPool>(
        sandbox::NewSandboxPool({.PoolSize = 2, .Timeout = std::chrono::seconds(5)}));
    tool_ = std::make_unique<ExecuteTool>(pool_, registerCustomFunctions(conf_, dispatch_), 51200);
  }

  mcp::CallToolResult Run(const std::string& code) {
    boost::json::object args{{"code", code}};
    auto r = tool_->Handle(Context::Background(), {"execute", boost::json::serialize(args), nullptr});
    EXPECT_TRUE(r);
    return r ? *r : mcp::CallToolResult{};
  }

  testing::HostileUpstream upstream_;
  catalogue::Catalogue conf_;
  BackendDispatch dispatch_;
  std::shared_ptr<sandbox::SandboxPool> pool_;
  std::unique_ptr<ExecuteTool> tool_;
};

// The JSON a successful run returned.
boost::json::value Returned(const mcp::CallToolResult& r) {
  std::string t = Text(r);
  // A scalar comes in a `text` fence and lands in the failure branch below, so this helper suits
  // scripts that return an object or an array.
  const std::string open = "** execute SUCCESS: **\n\n```json\n";
  if (t.rfind(open, 0) != 0) {
    ADD_FAILURE() << t;
    return nullptr;
  }
  // The closing fence is searched for behind the opening, and substr takes a length, hence the
  // subtraction. The opening is 32 characters long, so with the closing fence at 45 the 13
  // characters between them are parsed.
  return boost::json::parse(t.substr(open.size(), t.find("\n```", open.size()) - open.size()));
}

// The blank after the second pair of stars belongs to the error format; the success format has
// none there. Tests compare whole answers, so it has to stay.
std::string ErrorAnswer(const std::string& text) { return "** execute ERROR: ** \n\n```text\n" + text + "\n```"; }
std::string Success(const std::string& lang, const std::string& json) {
  return "** execute SUCCESS: **\n\n```" + lang + "\n" + json + "\n```";
}

TEST_F(ModelScriptsTest, AnswersNameTheFix) {
  struct Case {
    const char* name;
    std::string code;
    std::string answer;  // the whole answer
  } cases[] = {
      {"wrong function name (camel case for snake case)",
       "const item = await sdk.getItem({id: 1});\nreturn item;",
       ErrorAnswer("RuntimeError: script execution promise rejected: TypeError: sdk.getItem is not a function: "
                   "namespace `sdk` has no function `getItem`; did you mean sdk.get_item or sdk.get_items? "
                   "Use search_docs to look up the functions of `sdk` and their payloads.\n    at line 1, column 20")},
      {"a name nothing is close to", "return await sdk.refund_payment();",
       ErrorAnswer("RuntimeError: script execution promise rejected: TypeError: sdk.refund_payment is not a function: "
                   "namespace `sdk` has no function `refund_payment`. Use search_docs to look up the functions of "
                   "`sdk` and their payloads.\n    at line 1, column 14")},
      {"console.error", "const n = 1;\nconsole.error('failed', n);\nreturn n;",
       ErrorAnswer("RuntimeError: script execution promise rejected: TypeError: console.error is not available here; "
                   "use console.log\n    at line 2, column 1")},
      {"a member of a plain object that is not a function", "const o = {a: 1};\nreturn o.b();",
       ErrorAnswer("RuntimeError: script execution promise rejected: TypeError: o.b is not a function\n"
                   "    at line 2, column 8")},
      {"runtime error on line 7 of TypeScript with type annotations above",
       "interface Item { id: number; name?: string }\n"
       "type Report = { total: number };\n"
       "function count(items: Item[]): number {\n"
       "  return items.length;\n"
       "}\n"
       "const data: { items?: Item[] } = {};\n"
       "const report: Report = { total: data.items.length };\n"
       "return report;",
       ErrorAnswer("RuntimeError: script execution promise rejected: TypeError: cannot read property 'length' of "
                   "undefined (data.items is undefined)\n    at line 7, column 33")},
      {"a thrown error", "const x: number = 1;\n\nif (x) throw new Error('no orders');",
       ErrorAnswer("RuntimeError: script execution promise rejected: Error: no orders\n    at line 3, column 8")},
      {"Object.groupBy", "return Object.groupBy([1, 2, 3, 4], (n: number) => (n % 2 ? 'odd' : 'even'));",
       Success("json", R"({"even":[2,4],"odd":[1,3]})")},
      {"Promise.withResolvers",
       "const { promise, resolve } = Promise.withResolvers<number>();\nresolve(42);\nreturn await promise;",
       Success("text", "42")},
      {"fan-out with Promise.all", "const all = await Promise.all([1, 2, 3, 4, 5, 6, 7, 8, 9, 10].map((i) => sdk.get_item({id: i})));\nreturn all.filter((r) => r.ok).length;",
       Success("text", "10")},
      {"an image answer reaches the script as data", "const c = await sdk.cover();\nreturn c.mimeType;",
       Success("text", "\"image/png\"")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Run(c.code);
    // Equality and not a search: an extra log section or a changed word in the advice fails the
    // case.
    EXPECT_EQ(Text(r), c.answer);
  }
  // All ten come from the Promise.all case, one for each element. The call to the misspelt
  // sdk.getItem sent nothing.
  EXPECT_EQ(upstream_.Count("/slow-ok"), 10u);
}

// Covers the other way out for the same /image answer. A script receives an object whose mimeType
// it can read, while a handler called directly gives one content item of type image.
TEST_F(ModelScriptsTest, ImageAnswerOfADeclaredToolIsImageContent) {
  auto handler = dispatch_.GetToolHandler(conf_.ToolsToCall.at("sdk.cover"));
  ASSERT_TRUE(handler);
  auto r = (*handler)(Context::Background(), {"cover", "{}", nullptr});
  ASSERT_TRUE(r) << r.error().message();
  // An assertion and not an expectation, since the next check reads content[0].
  ASSERT_EQ(r->content.size(), 1u);
  EXPECT_EQ(boost::json::serialize(r->content[0]),
            R"({"type":"image","data":"iVBORw0KGgoAAAANSUhEUg==","mimeType":"image/png"})");
  EXPECT_FALSE(r->isError);
}

// A pet API the way an OpenAPI import lays it out: path and query parameters at the top level of the
// payload, the request body under `input`.
class PetApiTest : public ::testing::Test {
 protected:
  // Sets up the server's answers, then the schemas and tools, and registers the functions last,
  // when the catalogue is complete. Each pet id stands for one outcome: 1 succeeds, 7 is not
  // found, 8 is rejected with a list of field errors, and 9 gets a page that is not JSON.
  void SetUp() override {
    using testing::HttpResponse;
    api_.Handle("/pets/1", [](const testing::HttpRequest&) { return HttpResponse::Json(R"({"name":"Rex"})"); });
    api_.Handle("/pets/7", [](const testing::HttpRequest&) {
      return HttpResponse::Json(R"({"error":"no such pet","id":7})", 404);
    });
    api_.Handle("/pets/8", [](const testing::HttpRequest&) {
      return HttpResponse::Json(R"({"errors":[{"field":"tag","reason":"unknown tag"}]})", 422);
    });
    api_.Handle("/pets/9", [](const testing::HttpRequest&) {
      return HttpResponse{400, "", {{"Content-Type", "text/html"}}, "<html>Bad request</html>"};
    });
    api_.Handle("/pets", [](const testing::HttpRequest&) { return HttpResponse::Json(R"([])"); });

    // Schema nodes are plain pointers from arena_, and one node may stand in several schemas:
    // `body` serves add_pet and update_pet, `id` serves both petId and limit. Changing a shared
    // node changes every tool that refers to it.
    auto* str = Type("string");
    auto* body = Type("object");
    body->SetProperty("name", {"", str});
    body->SetProperty("tag", {"", str});
    // `tag` stays optional, so { name: 'Rex' } is a complete body and the misspelt `nmae` leaves
    // `name` missing.
    body->Required = {"name"};
    auto* id = Type("integer");

    auto* getPet = Type("object");
    getPet->SetProperty("petId", {"", id});
    getPet->Required = {"petId"};
    // The placeholder takes its value from the payload: { petId: 7 } requests /pets/7, the path
    // that the error message then shows.
    Add("pets.get_pet", "GET", api_.Url("/pets/{{ index . \"petId\" }}"), getPet);

    auto* addPet = Type("object");
    addPet->SetProperty("input", {"", body});
    addPet->Required = {"input"};
    Add("pets.add_pet", "POST", api_.Url("/pets"), addPet);

    auto* updatePet = Type("object");
    updatePet->SetProperty("petId", {"", id});
    updatePet->SetProperty("input", {"", body});
    updatePet->Required = {"petId", "input"};
    Add("pets.update_pet", "PUT", api_.Url("/pets/{{ index . \"petId\" }}"), updatePet);

    // Nothing is required here, so a misspelt `limt` cannot be caught as a missing parameter; it
    // has to be noticed for its likeness to `limit`.
    auto* listPets = Type("object");
    listPets->SetProperty("limit", {"", id});
    listPets->SetProperty("tag", {"", str});
    Add("pets.list_pets", "GET", api_.Url("/pets"), listPets, boost::json::object{{"limit", {{"style", "form"}}}});

    // One instance is enough, as these tests run their scripts one after the other. It also means
    // that each script follows the previous one on the same pool slot.
    pool_ = std::make_shared<sandbox::SandboxPool>(
        sandbox::NewSandboxPool({.PoolSize = 1, .Timeout = std::chrono::seconds(5)}));
    tool_ = std::make_unique<ExecuteTool>(pool_, registerCustomFunctions(cat_, dispatch_), 51200);
  }

  // Type holds a list of type names, and the braces make a list of one.
  openapi::Schema* Type(const char* t) {
    auto* s = arena_->New();
    s->Type = {t};
    return s;
  }
  void Add(const std::string& name, const std::string& method, const std::string& url, openapi::Schema* input,
           boost::json::object query = {}) {
    config::Tool t;
    t.Backend.Type = "web/http";
    t.Backend.Config = boost::json::object{{"method", method}, {"url", url}};
    // The key is left out altogether when no encoding is given, so the other tools keep a
    // configuration of just method and URL.
    if (!query.empty()) t.Backend.Config.as_object()["queryEncoding"] = std::move(query);
    t.InputSchema = arena_->Share(input);
    cat_.ToolsToCall[name] = t;
  }
  mcp::CallToolResult Run(const std::string& code) {
    boost::json::object args{{"code", code}};
    auto r = tool_->Handle(Context::Background(), {"execute", boost::json::serialize(args), nullptr});
    EXPECT_TRUE(r);
    return r ? *r : mcp::CallToolResult{};
  }

  testing::TestHttpServer api_;
  // Declared ahead of the catalogue and the tool. Members are destroyed in reverse order, so the
  // arena member goes after those that use its schemas.
  std::shared_ptr<openapi::SchemaArena> arena_ = std::make_shared<openapi::SchemaArena>();
  catalogue::Catalogue cat_;
  BackendDispatch dispatch_;
  std::shared_ptr<sandbox::SandboxPool> pool_;
  std::unique_ptr<ExecuteTool> tool_;
};

// The script catches the failure for each id and copies its properties into a plain object,
// because a successful run returns JSON. Object.keys lists own enumerable properties only, so the
// expected `keys` also pin that name, message and stack are not among them.
TEST_F(PetApiTest, HttpErrorsAreErrorObjectsWithTheAnswersFacts) {
  auto r = Run(R"(const out: Record<string, unknown> = {};
for (const id of [1, 7, 8, 9]) {
  try {
    out[id] = (await pets.get_pet({ petId: id })).name;
  } catch (e) {
    out[id] = { isError: e instanceof Error, name: e.name, status: e.status, statusText: e.statusText,
                body: e.body, code: e.code, keys: Object.keys(e).sort(), stack: typeof e.stack, message: e.message };
  }
}
return out;)");
  auto v = Returned(r);
  // The script uses numbers as keys, and JavaScript turns property keys into strings, hence "1"
  // and not 1.
  EXPECT_EQ(v.at("1"), "Rex");
  // Boost.JSON compares objects without regard to key order, so the order in this literal is free.
  // The order inside `message` does matter, as it is a string with the server's answer in it.
  EXPECT_EQ(v.at("7"), boost::json::parse(R"({"isError":true,"name":"SdkHttpError","status":404,
    "statusText":"Not Found","body":{"error":"no such pet","id":7},"code":"HTTP_ERROR",
    "keys":["body","code","status","statusText"],"stack":"string",
    "message":"pets.get_pet: GET /pets/7 answered 404 Not Found: {\"error\":\"no such pet\",\"id\":7}"})"));
  // The body arrives parsed, so a script can walk into errors[0].field and need not search the
  // message text.
  EXPECT_EQ(v.at("8").at("status"), 422);
  EXPECT_EQ(v.at("8").at("statusText"), "Unprocessable Entity");
  EXPECT_EQ(v.at("8").at("body").at("errors").at(0).at("field"), "tag");
  // An error page that is not JSON arrives as its text.
  EXPECT_EQ(v.at("9").at("status"), 400);
  EXPECT_EQ(v.at("9").at("body"), "<html>Bad request</html>");

  auto uncaught = Run("const a = 1;\nconst pet = await pets.get_pet({ petId: 7 });\nreturn pet;");
  EXPECT_TRUE(uncaught.isError);
  EXPECT_EQ(Text(uncaught), ErrorAnswer("RuntimeError: script execution promise rejected: SdkHttpError: pets.get_pet: "
                                        "GET /pets/7 answered 404 Not Found: {\"error\":\"no such pet\",\"id\":7}"
                                        "\n    at line 2"));
}

// Several faults are reported in one answer: what is missing comes first, then what the odd name
// was probably meant to be. An unknown name that resembles nothing is mentioned only beside
// another fault. { id: 'x' } lacks petId, so `id` is listed too, whereas { q: 'x' } on list_pets
// has no other fault and goes through.
TEST_F(PetApiTest, ValidationErrorsNameTheFix) {
  struct Case {
    const char* name;
    std::string code;
    std::vector<std::string> fragments;  // in the answer, in this order
  } cases[] = {
      {"body fields at the top level", "return await pets.add_pet({ name: 'Rex', tag: 'dog' });",
       {"Failed to execute `pets.add_pet()`", "Property `input` is a REQUIRED parameter but was missing",
        "Properties `name`, `tag` belong in the request body, which goes under `input`: did you mean "
        "`{ input: { name: …, tag: … } }`?"}},
      {"body field beside a path parameter", "return await pets.update_pet({ petId: 1, name: 'Rex' });",
       {"Property `name` belongs in the request body, which goes under `input`: did you mean "
        "`{ petId: …, input: { name: … } }`?"}},
      {"a parameter in the wrong case", "return await pets.get_pet({ petID: 7 });",
       {"Property `petId` is a REQUIRED parameter but was missing",
        "Property `petID` is not a parameter of `pets.get_pet()`: did you mean `petId`?"}},
      {"a misspelt optional parameter fails instead of being ignored", "return await pets.list_pets({ limt: 5 });",
       {"Property `limt` is not a parameter of `pets.list_pets()`: did you mean `limit`?"}},
      {"a misspelt body member", "return await pets.add_pet({ input: { nmae: 'Rex' } });",
       {"Property `input.name` is a REQUIRED parameter but was missing",
        "Property `input.nmae` is not a member of the request body: did you mean `input.name`?"}},
      {"an unknown name beside another fault lists the known ones", "return await pets.get_pet({ id: 'x' });",
       {"Property `petId` is a REQUIRED parameter", "Property `id` is not a parameter of `pets.get_pet()`; the known ones are `petId`."}},
      {"the error carries a code", "try { await pets.add_pet({ name: 'Rex' }); } catch (e) { return e.code; }",
       {"\"INVALID_PAYLOAD\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No check of isError here: the last case catches the error and returns its code, so that run
    // succeeds.
    std::string t = Text(Run(c.code));
    // `at` is where the next search begins. A fragment of 5 characters found at 10 moves it to 15,
    // so the fragments must appear in the listed order and without overlap.
    size_t at = 0;
    for (const auto& f : c.fragments) {
      size_t found = t.find(f, at);
      EXPECT_NE(found, std::string::npos) << "missing: " << f << "\nin: " << t;
      // After a miss `at` stays put, so the fragments that follow are still looked for and all
      // gaps show up in one run.
      if (found != std::string::npos) at = found + f.size();
    }
  }
  // Names that are not close to any parameter are still passed on, as before.
  EXPECT_FALSE(Run("return await pets.list_pets({ q: 'x' });").isError);
  // add_pet and list_pets both lead to /pets, so this single request is the one with `q`; none of
  // the rejected payloads above reached the server.
  EXPECT_EQ(api_.Count("/pets"), 1u);
}

TEST_F(PetApiTest, SyntaxErrorsPointIntoTheClientsScript) {
  struct Case {
    const char* name;
    std::string code;
    // The newline that ends some fragments is deliberate: without it `column 1` would also match
    // `column 13`.
    std::vector<std::string> fragments;  // in the answer, in this order
  } cases[] = {
      {"an error on the first line is at the client's column", "const x = ;",
       {"<stdin>:1:8:", "1 | const x = ;\n", "  |         ^\n"}},
      {"an error on a later line", "const a = 1;\nconst b = a +;\nreturn b;", {"<stdin>:2:12:", "2 | const b = a +;"}},
      {"a brace left open is reported at the end of the client's script", "if (true) {\n  return 1;",
       {"<stdin>:2:", "2 |   return 1;"}},
      {"import", "import { Octokit } from 'octokit';\nreturn 1;",
       {"SyntaxError", "at line 1, column 1\n", "SDK namespaces are globals here: call them directly, e.g. `pets.add_pet(...)`; import, require "
                      "and export are not available"}},
      {"export", "const n = 1;\nexport default n;",
       {"SyntaxError", "at line 2, column 1\n", "nothing can be exported: `return` the result instead"}},
      {"require", "const pets2 = require('pets');\nreturn 1;",
       {"ReferenceError: 'require' is not defined\n    at line 1, column 15\n", "SDK namespaces are globals here"}},
      {"await inside a callback that is not async",
       "const ids = [1, 2];\nids.forEach((id) => {\n  const p = await pets.get_pet({ petId: id });\n});\nreturn 1;",
       {"SyntaxError", "at line 3, column 13\n", "`await` works only inside an `async` function",
        "for...of loop or `await Promise.all(items.map(async (x) => ...))`"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Run(c.code);
    // Unlike the payload cases, every script here has to fail, either before it runs or at the
    // call to `require`.
    EXPECT_TRUE(r.isError);
    std::string t = Text(r);
    size_t at = 0;
    for (const auto& f : c.fragments) {
      size_t found = t.find(f, at);
      EXPECT_NE(found, std::string::npos) << "missing: " << f << "\nin: " << t;
      // The search resumes behind the fragment, so the position must come before the advice on
      // what to write instead.
      if (found != std::string::npos) at = found + f.size();
    }
  }
}

}  // namespace
}  // namespace quivra::codemode
