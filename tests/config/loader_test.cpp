/*
 * Feeds small JSON documents to LoadConfig and checks the Config, or the refusal, that comes back.
 * The tests cover the built-in document, defaults, refused values, matching of key names,
 * expansion of resources through a lister, and secrets taken from the environment. After a
 * successful load they read the sections directly; after a failed one Msg supplies the text to
 * compare. Environment variables and the log sink are shared by the whole process, so tests that
 * rely on them set them up first.
 */
#include "config/loader.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdlib>

#include "util/log.h"

namespace quivra::config {
namespace {

// Touches error() only when the load failed, so callers may use it without testing the result
// first.
std::string Msg(const Result<Config>& r) { return r ? "" : r.error().message(); }

TEST(LoadConfigTest, DefaultDocumentOnlyWithoutInput) {
  // The length is pinned, so an edit to the built-in document that changes its size must update
  // this number too.
  EXPECT_EQ(DefaultConfigDocument().size(), 436u);
  auto conf = LoadConfig(std::nullopt);
  ASSERT_TRUE(conf) << Msg(conf);
  EXPECT_EQ(conf->Port, 8080u);
  // Stops the test here if either section is absent, before the next line dereferences both.
  ASSERT_TRUE(conf->Auth && conf->Auth->OAuth);
  EXPECT_EQ(conf->Auth->OAuth->TokenExpirationSeconds, 3600u);
  EXPECT_TRUE(conf->DisableStreamResume);

  // An empty string counts as input. It goes to the parser and fails, and the built-in document
  // does not take its place; std::nullopt is what selects that one.
  auto empty = LoadConfig(std::string());
  ASSERT_FALSE(empty);
  // Searching backwards from position 0 can match only at the start, so a result of 0 means
  // "begins with". The parser's own words after the newline are left open.
  EXPECT_EQ(Msg(empty).rfind("failed to parse config\n", 0), 0u) << Msg(empty);
}

TEST(LoadConfigTest, OAuthWithoutLifetimeIssuesHourLongTokens) {
  // An empty oauth section is enough to create the OAuth settings, and the lifetime is then filled
  // in as 60 * 60 seconds.
  auto conf = LoadConfig(std::string(R"({"addr":"0.0.0.0","port":9000,"auth":{"oauth":{}}})"));
  ASSERT_TRUE(conf) << Msg(conf);
  EXPECT_EQ(conf->Auth->OAuth->TokenExpirationSeconds, 3600u);
}

TEST(LoadConfigTest, MinimalFileGetsDefaults) {
  auto conf = LoadConfig(std::string(R"({"addr":"0.0.0.0","port":9000})"));
  ASSERT_TRUE(conf) << Msg(conf);
  EXPECT_EQ(conf->HostName, "localhost");
  EXPECT_EQ(conf->McpEndpoint, "/mcp");
  EXPECT_EQ(conf->SessionsStorage->Type, "inmemory");
  EXPECT_EQ(conf->EventsStorage->Type, "inmemory");
  EXPECT_EQ(conf->AuthStorage->Type, "inmemory");
  EXPECT_EQ(conf->StreamBufferSize, 1024u);
  // 33554432 bytes is 32 MiB, and the 51200 below is 50 * 1024.
  EXPECT_EQ(conf->Governance->MemoryLimitBytes, 33554432u);
  EXPECT_EQ(conf->Governance->CodeLenLimit, 51200u);
  EXPECT_EQ(conf->Governance->NumberOfRetries, 3u);
  // Unlike the limits above, the timeout and the concurrency limit stay 0 when the file does not
  // set them.
  EXPECT_EQ(conf->Governance->TimeoutSeconds, 0u);
  EXPECT_EQ(conf->Governance->ConcurrencyLimit, 0u);
  EXPECT_TRUE(conf->Mcp->Tools.empty() && conf->Mcp->Prompts.empty() && conf->Mcp->Resources.empty());
  // These sections stay empty when the file leaves them out, whereas the storage, governance and
  // mcp sections exist anyway. Code that reads one of these must test it first.
  EXPECT_FALSE(conf->Auth || conf->Tls || conf->Cors || conf->Redis || conf->OpenApiConf);
}

// Bad numbers are stopped at two stages. 0 and 70000 are valid unsigned numbers, so they reach the
// port check and get its message; -1 and 1.5 do not fit the field's type and fail while the
// document is being decoded.
TEST(LoadConfigTest, Refusals) {
  struct Case {
    const char* name;
    const char* doc;
    const char* want;  // prefix of the message
  } cases[] = {
      {"no addr", R"({"port":1})", "server address cannot be empty"},
      {"port zero", R"({"addr":"a","port":0})", "server port cannot be 0"},
      {"port too large", R"({"addr":"a","port":70000})", "server port must be between 1 and 65535, not 70000"},
      {"misspelt section", R"({"addr":"a","port":1,"auht":{"authToken":"t"}})",
       "failed to parse config\nunknown key \"auht\" in the top level (did you mean \"auth\"?)"},
      {"misspelt nested key", R"({"addr":"a","port":1,"cors":{"allowedOrigin":["https://x.example"]}})",
       "failed to parse config\nunknown key \"allowedOrigin\" in \"cors\" (did you mean \"allowedOrigins\"?)"},
      {"misspelt list", R"({"addr":"a","port":1,"openApis":{}})",
       "failed to parse config\nunknown key \"openApis\" in the top level (did you mean \"openApi\"?)"},
      {"unknown key in a list entry", R"({"addr":"a","port":1,"mcpApi":{"servers":[{"url":"http://h","nameSpace":"n","tokn":"x"}]}})",
       "failed to parse config\nunknown key \"tokn\" in \"mcpApi.servers[0]\""},
      {"endpoint without a leading slash", R"({"addr":"a","port":1,"mcpEndpoint":"mcp"})",
       "mcpEndpoint must be a path beginning with \"/\""},
      {"endpoint with a query", R"({"addr":"a","port":1,"mcpEndpoint":"/mcp?x=1"})", "mcpEndpoint must be a path"},
      {"negative limit", R"({"addr":"a","port":1,"limits":{"maxBodyBytes":-1}})", "failed to parse config\n"},
      {"token and oauth", R"({"addr":"a","port":1,"auth":{"authToken":"t","oauth":{}}})",
       "cannot use both \"auth_token\"\" and \"oauth\" methods at the same time"},
      {"negative unsigned", R"({"addr":"a","port":-1})", "failed to parse config\n"},
      {"fraction for unsigned", R"({"addr":"a","port":1.5})", "failed to parse config\n"},
      {"wrong type", R"({"addr":5,"port":1})", "failed to parse config\n"},
      {"array root", R"([1])", "failed to parse config\n"},
      {"truncated", R"({"addr":"a",)", "failed to parse config\n"},
      {"integration", R"({"addr":"a","port":1,"mcp":{"integration":{"type":"slack"}}})",
       "integration type \"slack\" is not supported"},
      {"resource backend", R"({"addr":"a","port":1,"mcp":{"resources":[{"mcpInfo":{"uri":"x://a"},"backend":{"type":"mcp"}}]}})",
       "unknown backend type: mcp"},
      {"negative governance", R"({"addr":"a","port":1,"governance":{"timeoutSeconds":-5}})", "failed to parse config\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No lister is passed, so the resource case meets the default one, which refuses the "mcp"
    // backend.
    auto r = LoadConfig(std::string(c.doc));
    ASSERT_FALSE(r);
    EXPECT_EQ(Msg(r).rfind(c.want, 0), 0u) << Msg(r);
  }
}

TEST(LoadConfigTest, LimitsGetDefaultsAndKeepWhatIsSet) {
  // Two of the limits are set and the rest are left out, to show that defaults are filled in field
  // by field and not for the section as a whole.
  auto r = LoadConfig(std::string(R"({"addr":"a","port":1,"limits":{"maxBodyBytes":1024,"idleTimeoutSeconds":5}})"));
  ASSERT_TRUE(r) << Msg(r);
  const auto& l = *r->Limits;
  EXPECT_EQ(l.MaxBodyBytes, 1024u);
  EXPECT_EQ(l.IdleTimeoutSeconds, 5u);
  // 16u << 10 is 16384 bytes, or 16 KiB.
  EXPECT_EQ(l.MaxHeaderBytes, 16u << 10);
  EXPECT_EQ(l.HeaderTimeoutSeconds, 10u);
  EXPECT_EQ(l.MaxSessions, 10000u);
  EXPECT_EQ(l.MaxQueuedExecutions, 256u);
}

TEST(LoadConfigTest, ExternalAuthWithTokenLoads) {
  // A fixed token may stand beside externalAuth, although the refusals above show that it may not
  // stand beside oauth.
  auto conf = LoadConfig(std::string(R"({"addr":"a","port":1,"auth":{"authToken":"t","externalAuth":{}}})"));
  EXPECT_TRUE(conf) << Msg(conf);
}

TEST(LoadConfigTest, KeysMatchWithoutRegardToCase) {
  auto conf = LoadConfig(std::string(
      R"({"ADDR":"h","Port":7,"STREAMBUFFERSIZE":5,"Mcp":{"TOOLS":[{"MCPINFO":{"name":"t"},"Backend":{"TYPE":"x","CONFIG":{"a":1}}}]}})"));
  ASSERT_TRUE(conf) << Msg(conf);
  EXPECT_EQ(conf->Addr, "h");
  EXPECT_EQ(conf->Port, 7u);
  EXPECT_EQ(conf->StreamBufferSize, 5u);
  ASSERT_EQ(conf->Mcp->Tools.size(), 1u);
  EXPECT_EQ(conf->Mcp->Tools[0].Backend.Type, "x");
  EXPECT_EQ(conf->Mcp->Tools[0].McpInfo.at("name").as_string(), "t");
  // The contents of a backend's config stay raw JSON, so they are looked up with the document's
  // own spelling.
  EXPECT_EQ(conf->Mcp->Tools[0].Backend.Config.at("a").as_int64(), 1);
}

TEST(LoadConfigTest, ExactSpellingPreferred) {
  // The exact key comes first here, so a loader that simply let the later match win would return
  // "folded".
  auto conf = LoadConfig(std::string(R"({"addr":"exact","ADDR":"folded","port":1})"));
  ASSERT_TRUE(conf) << Msg(conf);
  EXPECT_EQ(conf->Addr, "exact");
}

// Stands in for the real lister: it refuses backends other than "file", expands the resource named
// "dir" into three, and finds nothing for other names.
class FakeLister : public DynamicResourceLister {
 public:
  Result<std::vector<Resource>> GetDynamicResources(const Resource& r) const override {
    if (r.Backend.Type != "file") return Error("unknown backend type: " + r.Backend.Type);
    std::vector<Resource> out;
    if (r.McpInfo.Name == "dir") {
      for (const char* n : {"a", "b", "c"}) {
        // Starting from a copy carries over the backend and the remaining fields; only the URI and
        // the name differ.
        Resource x = r;
        x.McpInfo.URI = std::string("file:///") + n;
        x.McpInfo.Name = n;
        out.push_back(x);
      }
    }
    // An empty list is no error. The loader then keeps the resource as it was written, as the
    // entry "one" shows.
    return out;
  }
};

TEST(LoadConfigTest, ResourceExpansion) {
  FakeLister lister;
  auto conf = LoadConfig(std::string(R"({"addr":"a","port":1,"mcp":{"resources":[
      {"mcpInfo":{"uri":"file:///one","name":"one"},"backend":{"type":"file"}},
      {"mcpInfo":{"uri":"file:///d","name":"dir"},"backend":{"type":"file"}},
      {"mcpInfo":{"uri":"file:///t/{name}","name":"tmpl","priority":0.5,"audience":["user"]},"backend":{"type":"file"}}]}})"),
                         lister);
  ASSERT_TRUE(conf) << Msg(conf);
  const auto& rs = conf->Mcp->Resources;
  // Five are one, then a, b and c in place of dir, then tmpl. Expansion keeps the order of the
  // document.
  ASSERT_EQ(rs.size(), 5u);
  EXPECT_EQ(rs[0].McpInfo.Name, "one");
  EXPECT_EQ(rs[1].McpInfo.Name, "a");
  EXPECT_EQ(rs[3].McpInfo.Name, "c");
  EXPECT_EQ(rs[4].McpInfo.Name, "tmpl");
  EXPECT_NE(rs[4].McpInfo.URITemplate, nullptr);
  EXPECT_EQ(rs[0].McpInfo.URITemplate, nullptr);
  EXPECT_EQ(*rs[4].McpInfo.Priority, 0.5);

  // An unclosed brace makes the template invalid, and that fails the whole load.
  auto bad = LoadConfig(std::string(R"({"addr":"a","port":1,"mcp":{"resources":[
      {"mcpInfo":{"uri":"file:///t/{name","name":"x"},"backend":{"type":"file"}}]}})"), lister);
  EXPECT_FALSE(bad);
}

TEST(GetSecretTest, ResolvesReferences) {
  std::string logged;
  // The sink refers to the local string, so it has to be removed before the string goes out of
  // scope.
  log::SetSink([&](std::string_view l) { logged += l; });
  setenv("QUIVRA_TEST_SECRET", "s3cret", 1);
  setenv("QUIVRA_", "bare", 1);
  unsetenv("QUIVRA_MISSING");
  EXPECT_EQ(getSecret("QUIVRA_TEST_SECRET"), "s3cret");
  // The bare prefix is itself taken as a variable's name, whereas QUIVRA without the underscore is
  // plain text and comes back unchanged.
  EXPECT_EQ(getSecret("QUIVRA_"), "bare");
  EXPECT_EQ(getSecret("QUIVRA"), "QUIVRA");
  EXPECT_EQ(getSecret("plain-token"), "plain-token");
  // Here a missing variable gives an empty string and a log line. LoadConfig is stricter and
  // refuses the document.
  EXPECT_EQ(getSecret("QUIVRA_MISSING"), "");
  log::SetSink(nullptr);
  EXPECT_NE(logged.find("Missing environment variable var_name=QUIVRA_MISSING"), std::string::npos) << logged;
  // A resolved value must not appear in the log.
  EXPECT_EQ(logged.find("s3cret"), std::string::npos);
  setenv("GOOGLE_TEST_SECRET", "g00gle", 1);
  EXPECT_EQ(getSecret("${GOOGLE_TEST_SECRET}"), "g00gle");
  // A variable's name cannot contain spaces here, so the text is not taken as a reference.
  EXPECT_EQ(getSecret("${not a name}"), "${not a name}");
}

// The gateway's own secrets come from the environment too, and a missing one stops start-up
// rather than leaving an empty token (an open endpoint).
TEST(LoadConfigTest, OwnSecretsFromTheEnvironment) {
  setenv("QUIVRA_GW_TOKEN", "gw-t0ken", 1);
  setenv("REDIS_TEST_PASS", "r3dis", 1);
  unsetenv("QUIVRA_GW_MISSING");
  // One secret uses the bare prefixed form and the other the ${...} form, which works for names
  // without the prefix.
  auto conf = LoadConfig(std::string(
      R"({"addr":"a","port":1,"auth":{"authToken":"QUIVRA_GW_TOKEN"},"redis":{"addr":"127.0.0.1:1","password":"${REDIS_TEST_PASS}"}})"));
  ASSERT_TRUE(conf.ok()) << conf.error().message();
  EXPECT_EQ(conf->Auth->AuthToken, "gw-t0ken");
  EXPECT_EQ(conf->Redis->Password, "r3dis");
  auto missing = LoadConfig(std::string(R"({"addr":"a","port":1,"auth":{"authToken":"QUIVRA_GW_MISSING"}})"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "\"auth.authToken\" names the environment variable QUIVRA_GW_MISSING, which is not set or empty");
}

TEST(PatternsTest, SharedPatterns) {
  std::string s = "list-pets.all__x";
  // The first pass gives list_pets_all__x and the second shrinks the double underscore. The order
  // matters: with the passes swapped, "a-_b" would end as "a__b".
  RE2::GlobalReplace(&s, NonIdentifierPattern(), "_");
  RE2::GlobalReplace(&s, UnderscoreRunPattern(), "_");
  EXPECT_EQ(s, "list_pets_all_x");
}

}  // namespace
}  // namespace quivra::config
