/*
 * Holds the key table behind ConfigKeys against the things that must agree with it: the committed
 * reference document, the loader, the path helpers and the handling of secrets. SampleValue and
 * Put turn the table into one large document that LoadConfig has to accept, while the other tests
 * feed it small documents and compare the error text. The secret tests also depend on environment
 * variables, which are shared by the whole process.
 */
#include "config/keys.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "config/loader.h"

namespace quivra::config {
namespace {

namespace json = boost::json;

// Gives an empty string for a load that succeeded, so it can be streamed into an assertion
// whichever way the load went.
std::string Msg(const Result<Config>& r) { return r ? "" : r.error().message(); }

// The reference is generated from the table; a stale copy in the repository misleads readers.
TEST(ConfigKeysTest, ReferenceDocumentIsCurrent) {
  // The path starts from the source directory fixed at build time, so the test does not depend on
  // the directory it is started from.
  std::ifstream in(std::string(QUIVRA_SOURCE_DIR) + "/docs/configuration.md");
  ASSERT_TRUE(in) << "docs/configuration.md is missing";
  std::stringstream committed;
  committed << in.rdbuf();
  // Comparing inside EXPECT_TRUE keeps both whole documents out of the failure output, which then
  // shows just the command to run.
  EXPECT_TRUE(committed.str() == ConfigReference())
      << "docs/configuration.md is out of date; regenerate it with: build/src/quivra -print-config-reference > "
         "docs/configuration.md";
}

// A value of the key's type, with the few values the loader checks made valid.
json::value SampleValue(const ConfigKey& k) {
  // Entries here win over the type rules below. They are needed where a value of the right type
  // would still be refused: a string key would get "x", but an endpoint must begin with "/".
  static const std::map<std::string_view, json::value> fixed = {
      {"port", 8080},
      {"mcpEndpoint", "/mcp"},
      {"auth.authToken", ""},  // not with "oauth"
      {"mcp.integration.type", "google"},
      {"sessionStorage.type", "inmemory"},
      {"eventsStorage.type", "inmemory"},
      {"authStorage.type", "inmemory"},
  };
  if (auto it = fixed.find(k.path); it != fixed.end()) return it->second;
  if (k.type == "string") return "x";
  if (k.type == "boolean") return true;
  if (k.type == "unsigned integer" || k.type == "integer") return 1;
  if (k.type == "number") return 1.5;
  if (k.type == "list of strings") return json::array{"x"};
  if (k.type == "object of strings") return json::object{{"a", "b"}};
  if (k.type == "list of objects") return json::array{json::object{}};
  // A type not named above falls through to an empty object. That suits a section, but a new
  // scalar type in the table needs a line of its own here.
  return json::object{};
}

// Places `value` at a table path, creating sections and one-element lists on the way.
void Put(json::object& root, std::string_view path, json::value value) {
  // `at` is the object being filled. For "openApi.apis[].filePath" the loop creates the object
  // openApi, then apis as [{}], steps into its element 0, and sets filePath there because no dot
  // is left.
  json::object* at = &root;
  while (true) {
    size_t dot = path.find('.');
    std::string_view part = path.substr(0, dot);
    bool list = part.ends_with("[]");
    if (list) part.remove_suffix(2);
    if (dot == std::string_view::npos) {
      // A value already present is kept. When a section's own sample arrives after its members, it
      // must not replace the object that holds them.
      if (!at->contains(part)) (*at)[part] = std::move(value);
      return;
    }
    // Indexing inserts a null when the key is absent. Null is neither an array nor an object, so
    // the checks below then create the container.
    json::value& next = (*at)[part];
    if (list) {
      // An empty array is replaced too, because the next step needs an element 0 to go into.
      if (!next.is_array() || next.get_array().empty()) next = json::array{json::object{}};
      at = &next.get_array()[0].get_object();
    } else {
      if (!next.is_object()) next = json::object{};
      at = &next.get_object();
    }
    path.remove_prefix(dot + 1);
  }
}

// Answers with an empty list, which is a success, for whatever backend a resource names. The
// sample backend type therefore cannot stop the load of the full document.
class ListNothing : public DynamicResourceLister {
 public:
  Result<std::vector<Resource>> GetDynamicResources(const Resource&) const override {
    return std::vector<Resource>{};
  }
};

// A document setting every key of the table loads: the table names no key the decoders ignore,
// and (the audit checks the other way) the decoders read no key the table lacks.
TEST(ConfigKeysTest, EveryKeyOfTheTableIsRead) {
  // Walking the table backwards puts members first only if each section stands before its members
  // in the table; new entries have to keep that order.
  json::object doc;
  // Members first, so that a section's own sample value does not hide them.
  for (auto it = ConfigKeys().rbegin(); it != ConfigKeys().rend(); ++it) Put(doc, it->path, SampleValue(*it));
  ListNothing lister;
  auto conf = LoadConfig(json::serialize(doc), lister);
  ASSERT_TRUE(conf) << Msg(conf) << "\n" << json::serialize(doc);
  // These values follow from the samples: an integer key holds 1, Put makes a single list element,
  // and an object of strings holds {"a": "b"}.
  EXPECT_EQ(conf->Limits->MaxBodyBytes, 1u);
  ASSERT_EQ(conf->OpenApiConf->Apis.size(), 1u);
  EXPECT_EQ(conf->OpenApiConf->Apis[0].Filter->Endpoints.at("a"), "b");
}

// The list case puts the misspelt key in the second entry, so the reported path must carry the
// real index 1.
TEST(ConfigKeysTest, UnknownKeysAreSuggestedFromTheTable) {
  struct Case {
    const char* name;
    const char* doc;
    const char* message;
  } cases[] = {
      {"limits", R"({"addr":"a","port":1,"limits":{"maxBodyByte":1}})",
       "failed to parse config\nunknown key \"maxBodyByte\" at \"limits\"; did you mean \"maxBodyBytes\"?"},
      {"list element", R"({"addr":"a","port":1,"openApi":{"apis":[{"filePath":"x"},{"apiAuthTokn":"t"}]}})",
       "failed to parse config\nunknown key \"apiAuthTokn\" at \"openApi.apis[1]\"; did you mean \"apiAuthToken\"?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Msg(LoadConfig(std::string(c.doc))), c.message);
  }
}

// The first API entry is complete and the second is not, so the message has to point at index 1
// and not merely at the list.
TEST(ConfigKeysTest, SourcesNeedTheirLocation) {
  EXPECT_EQ(Msg(LoadConfig(std::string(R"({"addr":"a","port":1,"openApi":{"apis":[{"filePath":"x"},{"nameSpace":"n"}]}})"))),
            "openApi.apis[1].filePath is required");
  EXPECT_EQ(Msg(LoadConfig(std::string(R"({"addr":"a","port":1,"mcpApi":{"servers":[{"nameSpace":"n"}]}})"))),
            "mcpApi.servers[0].url is required");
}

TEST(ConfigKeysTest, PathsAndKnownKeys) {
  // An index of several digits collapses to [] as well, which is the form the table's paths use.
  EXPECT_EQ(GenericPath("openApi.apis[12].endpointsFilter.endpoints"), "openApi.apis[].endpointsFilter.endpoints");
  auto top = KnownKeys("");
  ASSERT_TRUE(top);
  EXPECT_NE(std::find(top->begin(), top->end(), "limits"), top->end());
  // A path with a concrete index is accepted as it stands; the caller need not make it generic
  // first.
  auto api = KnownKeys("openApi.apis[3]");
  ASSERT_TRUE(api);
  EXPECT_NE(std::find(api->begin(), api->end(), "apiAuthPasswd"), api->end());
  // A backend's config has no fixed set of keys, so there is no list to compare against, and a
  // caller has to test the result before using it.
  EXPECT_FALSE(KnownKeys("mcp.tools[0].backend.config"));
  // 4u << 20 is 4194304 bytes, or 4 MiB.
  EXPECT_EQ(NumberDefault("limits.maxBodyBytes"), 4u << 20);
  EXPECT_EQ(TextDefault("sessionStorage.type"), "inmemory");
}

// Each secret key, written as a reference to a variable, holds the variable's value after
// loading; an unset variable stops the load naming the variable and the key.
TEST(ConfigKeysTest, EverySecretComesFromTheEnvironment) {
  setenv("QV_SECRET_VALUE", "v@lue", 1);
  unsetenv("QV_SECRET_UNSET");
  // Each case pairs a key with a document that sets it and a way to read it back. An integration's
  // config keeps the spelling of the document, so the case written with `OAuth` reads `OAuth`
  // back, while the error names the lower-case path.
  struct Case {
    const char* key;  // as the error names it
    std::function<std::string(const std::string& ref)> doc;
    // Goes through optional sections without testing them, so it may be called only after the load
    // is known to have succeeded.
    std::function<std::string(const Config&)> effect;
  } cases[] = {
      {"auth.authToken", [](auto ref) { return R"({"auth":{"authToken":")" + ref + R"("}})"; },
       [](const Config& c) { return c.Auth->AuthToken; }},
      {"auth.externalAuth.clientSecret",
       [](auto ref) { return R"({"auth":{"externalAuth":{"clientSecret":")" + ref + R"("}}})"; },
       [](const Config& c) { return c.Auth->ExternalAuth->ClientSecret; }},
      {"redis.username", [](auto ref) { return R"({"redis":{"username":")" + ref + R"("}})"; },
       [](const Config& c) { return c.Redis->Username; }},
      {"redis.password", [](auto ref) { return R"({"redis":{"password":")" + ref + R"("}})"; },
       [](const Config& c) { return c.Redis->Password; }},
      {"openApi.apis[1].apiAuthToken",
       [](auto ref) { return R"({"openApi":{"apis":[{"filePath":"a"},{"filePath":"b","apiAuthToken":")" + ref + R"("}]}})"; },
       [](const Config& c) { return c.OpenApiConf->Apis[1].ApiAuthToken; }},
      {"openApi.apis[0].apiAuthUser", [](auto ref) { return R"({"openApi":{"apis":[{"filePath":"a","apiAuthUser":")" + ref + R"("}]}})"; },
       [](const Config& c) { return c.OpenApiConf->Apis[0].ApiAuthUser; }},
      {"openApi.apis[0].apiAuthPasswd",
       [](auto ref) { return R"({"openApi":{"apis":[{"filePath":"a","apiAuthPasswd":")" + ref + R"("}]}})"; },
       [](const Config& c) { return c.OpenApiConf->Apis[0].ApiAuthPasswd; }},
      {"openApi.apis[0].apiAuthKey", [](auto ref) { return R"({"openApi":{"apis":[{"filePath":"a","apiAuthKey":")" + ref + R"("}]}})"; },
       [](const Config& c) { return c.OpenApiConf->Apis[0].ApiAuthKey; }},
      {"mcpApi.servers[0].authToken",
       [](auto ref) { return R"({"mcpApi":{"servers":[{"url":"http://h","authToken":")" + ref + R"("}]}})"; },
       [](const Config& c) { return c.McpApiConf->Servers[0].AuthToken; }},
      {"mcp.integration.config.oauth.clientId",
       [](auto ref) { return R"({"mcp":{"integration":{"type":"google","config":{"OAuth":{"clientId":")" + ref + R"("}}}}})"; },
       [](const Config& c) { return json::value_to<std::string>(c.Mcp->Integration->Config.at("OAuth").at("clientId")); }},
      {"mcp.integration.config.oauth.clientSecret",
       [](auto ref) { return R"({"mcp":{"integration":{"type":"google","config":{"oauth":{"clientSecret":")" + ref + R"("}}}}})"; },
       [](const Config& c) { return json::value_to<std::string>(c.Mcp->Integration->Config.at("oauth").at("clientSecret")); }},
  };
  // Adds the required address and port by dropping the document's opening brace: {"redis":{}}
  // becomes {"addr":"a","port":1,"redis":{}}. The document needs at least one member, or a
  // trailing comma would be left.
  auto withAddr = [](std::string doc) { return R"({"addr":"a","port":1,)" + doc.substr(1); };
  std::set<std::string> covered;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // The case names a concrete entry such as apis[1], while the table holds apis[]. Without this
    // step the two sets compared at the end could not match.
    covered.insert(GenericPath(c.key));
    auto conf = LoadConfig(withAddr(c.doc("${QV_SECRET_VALUE}")));
    ASSERT_TRUE(conf) << Msg(conf);
    EXPECT_EQ(c.effect(*conf), "v@lue");
    // Text that is not a reference has to come through unchanged.
    auto literal = LoadConfig(withAddr(c.doc("plain")));
    ASSERT_TRUE(literal) << Msg(literal);
    EXPECT_EQ(c.effect(*literal), "plain");
    EXPECT_EQ(Msg(LoadConfig(withAddr(c.doc("${QV_SECRET_UNSET}")))),
              "\"" + std::string(c.key) + "\" names the environment variable QV_SECRET_UNSET, which is not set or empty");
  }
  // A key marked secret later must be added above.
  std::set<std::string> secret;
  for (const auto& k : ConfigKeys())
    if (k.secret) secret.insert(std::string(k.path));
  // Equality checks both directions: a secret key without a case fails, and so does a case whose
  // key is not marked secret.
  EXPECT_EQ(covered, secret);
}

TEST(ConfigKeysTest, EveryMissingVariableIsNamed) {
  unsetenv("QV_SECRET_UNSET");
  unsetenv("QV_OTHER_UNSET");
  // Both spellings of a reference appear: ${NAME}, and a bare word beginning with QUIVRA_, where
  // the prefix belongs to the variable's name. The load gathers both errors, one to a line, and
  // does not stop at the first.
  auto conf = LoadConfig(std::string(
      R"({"addr":"a","port":1,"redis":{"username":"${QV_SECRET_UNSET}","password":"QUIVRA_QV_OTHER_UNSET"}})"));
  EXPECT_EQ(Msg(conf),
            "\"redis.username\" names the environment variable QV_SECRET_UNSET, which is not set or empty\n"
            "\"redis.password\" names the environment variable QUIVRA_QV_OTHER_UNSET, which is not set or empty");
}

}  // namespace
}  // namespace quivra::config
