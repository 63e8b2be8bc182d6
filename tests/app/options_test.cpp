/*
 * Checks how command-line arguments and environment variables become Options, how those become a
 * list of OpenAPI entries, and how the usage text, endpoint filter and license listing come out.
 * Most cases pass literal arguments and a fake environment to ParseOptions, then look at the
 * outcome kind, the message or the filled fields. The OpenAPI cases go one step further and hand
 * the parsed Options to OpenApisFromOptions. Messages are mostly compared in full, so rewording
 * one means changing it here too.
 */
#include "app/options.h"

#include <gtest/gtest.h>

#include "app/licenses.h"
#include "app/run.h"

namespace quivra::app {
namespace {

// The returned function keeps its own copy of the map, so a temporary may be passed in. An unset
// variable reads as an empty string, the same as one set to nothing.
EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars](const std::string& n) {
    auto it = vars.find(n);
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(OptionsTest, GoStyleSyntax) {
  Options o;
  // Mixes one and two dashes, and values given after "=" or as the next argument. The last "-port"
  // follows a positional argument, so it neither replaces 9000 nor counts as a repeated flag.
  auto r = ParseOptions({"-config", "c.json", "--port=9000", "-structured-log", "--licenses=false", "-addr",
                         "0.0.0.0", "positional", "-port", "1"},
                        Env({}), &o);
  ASSERT_EQ(r.kind, ParseOutcome::kOk) << r.message;
  EXPECT_EQ(o.config, "c.json");
  EXPECT_EQ(o.port, 9000);  // parsing stops at the first positional argument
  EXPECT_TRUE(o.structuredLog);
  EXPECT_FALSE(o.licenses);
  EXPECT_EQ(o.addr, "0.0.0.0");
  // Given tells a flag that was passed from a default, even when it was passed as false, as with
  // licenses.
  EXPECT_TRUE(o.Given("addr") && o.Given("licenses") && !o.Given("hostname"));
  // From here on the values are defaults, since no argument set them.
  EXPECT_EQ(o.hostname, "localhost");
  EXPECT_EQ(o.memLimitMb, 768);
  EXPECT_EQ(o.openapiNamespace, "sdk");
}

TEST(OptionsTest, EnvironmentDefaultsAndOverrides) {
  Options o;
  auto env = Env({{"QUIVRA_AUTH_TOKEN", "tok"}, {"QUIVRA_OPENAPI_AUTH_PASS", "pw"}, {"QUIVRA_OPENAPI_AUTH_USER", "u"},
                  {"QUIVRA_OPENAPI_AUTH_TOKEN", "ot"}, {"QUIVRA_OPENAPI_AUTH_API_KEY", "k"}});
  ASSERT_EQ(ParseOptions({}, env, &o).kind, ParseOutcome::kOk);
  EXPECT_EQ(o.authToken, "tok");
  EXPECT_EQ(o.openapiAuthPass, "pw");
  EXPECT_EQ(o.openapiAuthUser, "u");
  EXPECT_EQ(o.openapiAuthToken, "ot");
  EXPECT_EQ(o.openapiAuthApiKey, "k");
  // The environment still supplies "tok" here, so this shows that the flag wins.
  ASSERT_EQ(ParseOptions({"-auth-token", "other"}, env, &o).kind, ParseOutcome::kOk);
  EXPECT_EQ(o.authToken, "other");
}

TEST(OptionsTest, Malformed) {
  // In the last row the value is the empty text after "=", so the following "x" must not be taken
  // in its place. The "0x10" row shows that hexadecimal numbers are accepted.
  struct Case {
    std::vector<std::string> args;
    ParseOutcome::Kind kind;
    const char* message;
  } cases[] = {
      {{"-nope"}, ParseOutcome::kError, "flag provided but not defined: -nope"},
      {{"-port"}, ParseOutcome::kError, "flag needs an argument: -port"},
      {{"-port", "abc"}, ParseOutcome::kError, "invalid value \"abc\" for flag -port: parse error"},
      {{"-licenses=maybe"}, ParseOutcome::kError, "invalid boolean value \"maybe\" for -licenses: parse error"},
      {{"-h"}, ParseOutcome::kHelp, ""},
      {{"--help"}, ParseOutcome::kHelp, ""},
      {{"-port=0x10"}, ParseOutcome::kOk, ""},
      {{"-openapi-server-var", "novalue"}, ParseOutcome::kError,
       "invalid value \"novalue\" for flag -openapi-server-var: expected NAME=VALUE"},
      {{"-openapi-server-var=", "x"}, ParseOutcome::kError,
       "invalid value \"\" for flag -openapi-server-var: expected NAME=VALUE"},
  };
  for (const auto& c : cases) {
    // Names the failing row by its first argument, so each row needs at least one.
    SCOPED_TRACE(c.args[0]);
    Options o;
    auto r = ParseOptions(c.args, Env({}), &o);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.message, c.message);
  }
}

TEST(OptionsTest, ServerVarsRepeatAndLaterWins) {
  Options o;
  // The name ends at the first "=", so "path=a=b" sets path to "a=b"; "empty=" is valid and gives
  // an empty value, and the second region replaces the first.
  auto r = ParseOptions({"-openapi-server-var", "region=eu", "--openapi-server-var=path=a=b", "-openapi-server-var",
                         "region=us", "-openapi-server-var", "empty="},
                        Env({}), &o);
  ASSERT_EQ(r.kind, ParseOutcome::kOk) << r.message;
  EXPECT_EQ(o.openapiServerVars,
            (std::map<std::string, std::string>{{"empty", ""}, {"path", "a=b"}, {"region", "us"}}));
}

// A second value for a single-value option would silently replace the first.
TEST(OptionsTest, RepeatedSingleValueOptionsAreRefused) {
  // The message names the flag with one dash however it was typed. An empty message marks the row
  // that must be accepted, where both flags are repeatable.
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"-port", "1", "--port=2"}, "flag given more than once: -port"},
      {{"-config", "a.json", "-config", "b.json"}, "flag given more than once: -config"},
      {{"-structured-log", "-structured-log=false"}, "flag given more than once: -structured-log"},
      {{"-openapi-namespace", "a", "-openapi-namespace", "b"}, "flag given more than once: -openapi-namespace"},
      {{"-openapi-spec", "a.yaml", "-openapi-spec", "b.yaml", "-openapi-server-var", "a=1", "-openapi-server-var", "b=2"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Options o;
    auto r = ParseOptions(c.args, Env({}), &o);
    EXPECT_EQ(r.message, c.message);
  }
  Options o;
  // Repeated documents are collected in the order given, across both ways of writing the flag.
  ASSERT_EQ(ParseOptions({"-openapi-spec", "a.yaml", "--openapi-spec=b.yaml"}, Env({}), &o).kind, ParseOutcome::kOk);
  EXPECT_EQ(o.openapiSpecs, (std::vector<std::string>{"a.yaml", "b.yaml"}));
}

// The first document takes the namespace as given and later ones get a number. With "api_2" taken,
// the second becomes "api_3" and the third "api_4".
TEST(OpenApisFromOptionsTest, EveryDocumentWithItsOwnNamespace) {
  Options o;
  ASSERT_EQ(ParseOptions({"-openapi-spec", "a.yaml", "-openapi-spec", "b.yaml", "-openapi-spec", "c.yaml",
                          "-openapi-namespace", "api", "-openapi-allow-destructive", "-openapi-endpoints-include",
                          "GET:/x"},
                         Env({}), &o)
                .kind,
            ParseOutcome::kOk);
  // "api_2" is taken by the config file's own entry.
  auto apis = OpenApisFromOptions(o, {"api_2", "other"});
  ASSERT_TRUE(apis) << apis.error().message();
  // Stops the test on a wrong count, before the entries are indexed below.
  ASSERT_EQ(apis->size(), 3u);
  EXPECT_EQ((*apis)[0].FilePath, "a.yaml");
  EXPECT_EQ((*apis)[0].NameSpace, "api");
  EXPECT_EQ((*apis)[1].NameSpace, "api_3");
  EXPECT_EQ((*apis)[2].NameSpace, "api_4");
  // Options that are not tied to one API must reach each entry, not just the first.
  for (const auto& a : *apis) {
    EXPECT_TRUE(a.AllowDestructive);
    ASSERT_TRUE(a.Filter);
    EXPECT_EQ(a.Filter->Endpoints.at("/x"), "GET");
  }

  // One document keeps today's namespace whatever the file uses.
  ASSERT_EQ(ParseOptions({"-openapi-spec", "a.yaml"}, Env({}), &o).kind, ParseOutcome::kOk);
  // The same Options object was filled with three documents above, so this also relies on
  // ParseOptions starting from a clean state.
  apis = OpenApisFromOptions(o, {"sdk"});
  ASSERT_TRUE(apis);
  EXPECT_EQ((*apis)[0].NameSpace, "sdk");
}

// One API's server or credentials must never be sent to another API.
TEST(OpenApisFromOptionsTest, SingleDocumentOptionsRefusedWithSeveral) {
  struct Case {
    std::vector<std::string> extra;
    std::map<std::string, std::string> env;
    // Text the error must contain. The trailing space in "-openapi-server " keeps that row from
    // being satisfied by the longer flag names that start the same way.
    const char* flag;
  } cases[] = {
      {{"-openapi-auth-token", "t"}, {}, "-openapi-auth-token"},
      {{}, {{"QUIVRA_OPENAPI_AUTH_API_KEY", "k"}}, "-openapi-auth-api-key (or QUIVRA_OPENAPI_AUTH_API_KEY)"},
      {{"-openapi-server", "https://api.example"}, {}, "-openapi-server "},
      {{"-openapi-server-index", "1"}, {}, "-openapi-server-index"},
      {{"-openapi-server-var", "a=b"}, {}, "-openapi-server-var"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    // The first two elements are erased further down to leave a single document, so a flag and its
    // value must stay at the front.
    std::vector<std::string> args = {"-openapi-spec", "a.yaml", "-openapi-spec", "b.yaml"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Options o;
    // Parsing itself succeeds; the conflict is found only when the entries are built.
    ASSERT_EQ(ParseOptions(args, Env(c.env), &o).kind, ParseOutcome::kOk);
    auto apis = OpenApisFromOptions(o, {});
    ASSERT_FALSE(apis);
    EXPECT_NE(apis.error().message().find(c.flag), std::string::npos) << apis.error().message();
    // The error must also point to the config setting where each API can have its own values.
    EXPECT_NE(apis.error().message().find("openApi.apis"), std::string::npos);
    // With one document the same options are fine.
    args.erase(args.begin(), args.begin() + 2);
    ASSERT_EQ(ParseOptions(args, Env(c.env), &o).kind, ParseOutcome::kOk);
    EXPECT_TRUE(OpenApisFromOptions(o, {}));
  }
}

TEST(OptionsTest, UsageListsOptionsInOrder) {
  std::string u = Usage("quivra");
  // Offsets in the text stand for the order in which the options are listed.
  size_t config = u.find("-config string"), port = u.find("-port int"), last = u.find("-openapi-endpoints-exclude");
  ASSERT_NE(config, std::string::npos);
  EXPECT_LT(config, port);
  EXPECT_LT(port, last);
  EXPECT_NE(u.find("Port to use for MCP server listener (default 8080)"), std::string::npos);
  EXPECT_NE(u.find("Log level, one of: trace, debug, info, warn, error, fatal, panic (default \"info\")"),
            std::string::npos);
  // The line break right after the name shows that a boolean flag is listed without a value type.
  EXPECT_NE(u.find("-config-check\n"), std::string::npos);
  EXPECT_EQ(u.find("print-config-reference"), std::string::npos);  // hidden
}

TEST(EndpointsFilterTest, LaterItemsReplaceAndOddItemsAreSkipped) {
  // Both "/a" items share one key, so the later POST replaces get. An item with no colon or with
  // two is dropped without an error.
  auto f = ParseEndpointsFilter("get:/a,POST:/a,nocolon,a:b:c", false);
  ASSERT_EQ(f.Endpoints.size(), 1u);
  EXPECT_EQ(f.Endpoints["/a"], "POST");
  EXPECT_FALSE(f.Exclude);
  // Spaces and empty pieces are kept, so the two trailing commas give two empty strings.
  EXPECT_EQ(SplitAll("a, b,,", ','), (std::vector<std::string>{"a", " b", "", ""}));
}

TEST(LicensesTest, ListingWalksTreeInPathOrder) {
  // Given in reverse order, so the expected text proves that the listing sorts by path.
  std::vector<EmbeddedFile> tree = {{"third_party_licenses/b.org/x/LICENSE", "B"},
                                    {"third_party_licenses/a.org/y/z/NOTICE", "A"}};
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  ASSERT_TRUE(PrintLicenses(f, tree));
  // The stream must be closed before buf and len are read, because open_memstream updates them
  // only on flush or close. The buffer then belongs to the test, which frees it after copying.
  fclose(f);
  std::string out(buf, len);
  free(buf);
  std::string rule(80, '=');
  EXPECT_EQ(out, rule + "\n                  QUIVRA THIRD-PARTY OPEN SOURCE LICENSES\n" + rule + "\n\n" + rule +
                     "\n📦 Package: a.org/y/z\n📄 File: NOTICE\n" + rule + "\nA\n\n" + rule +
                     "\n📦 Package: b.org/x\n📄 File: LICENSE\n" + rule + "\nB\n");
  // Checks the tree built into the program, unlike the made-up one above.
  EXPECT_FALSE(LicenseTree().empty());
}

}  // namespace
}  // namespace quivra::app
