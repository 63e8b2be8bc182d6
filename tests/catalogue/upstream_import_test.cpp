/*
 * Drives the import of tools from upstream MCP servers with fake servers in place of network
 * connections. LoadMcpApiSpec asks a connector for each configured server, lists its tools and
 * adds them to a draft catalogue as functions, recording servers that could not be listed as
 * unavailable. Finish turns the draft into a snapshot, which a CatalogueHolder publishes. An
 * UpstreamRetrier then works through the unavailable servers in the background and publishes a new
 * snapshot when one answers. The tests cover naming, output schemas, partial failure, hostile
 * input, retry delays and stopping.
 */
#include "catalogue/upstream/upstream_import.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <map>
#include <mutex>

#include "catalogue/bm25/bm25.h"
#include "catalogue/catalogue.h"
#include "catalogue/catalogue_holder.h"
#include "catalogue/upstream/upstream_retry.h"
#include "log_capture.h"
#include "openapi/loader.h"

namespace quivra::catalogue {
namespace {
namespace json = boost::json;

// An upstream whose tools are given as JSON; introspection answers with `introspected` or fails.
struct FakeUpstreams {
  // A URL missing from this map refuses the connection, while one with an empty array connects and
  // offers no tools.
  std::map<std::string, json::array> toolsByUrl;
  std::mutex mu;                      // guards configs
  std::vector<json::object> configs;  // backend configurations seen
  // Holds one entry per introspection call, the tool's name followed by its serialized arguments.
  std::vector<std::string> introspected;
  std::map<std::string, std::string> cuts;  // url -> why its listing stopped

  // The returned functions hold a pointer to this object, so it has to outlive the connector and
  // the servers made from it.
  UpstreamConnector Connector() {
    return [this](const json::value& cfg) -> Result<UpstreamServer> {
      {
        std::lock_guard lock(mu);  // servers are listed concurrently
        configs.push_back(cfg.as_object());
      }
      std::string url(cfg.at("endPoint").as_string());
      if (!toolsByUrl.count(url)) return Error("connection refused");
      UpstreamServer s;
      // The URL is captured by value because the listing runs after the connector has returned and
      // its local variable is gone.
      s.listTools = [this, url](const Context&) -> Result<ToolListing> {
        ToolListing out;
        for (const auto& t : toolsByUrl.at(url)) out.tools.push_back(t.as_object());
        // Models two ways for a listing to stop. With some tools already read, they are returned
        // together with the reason in cut; with none, the whole listing is an error.
        if (auto it = cuts.find(url); it != cuts.end()) {
          if (out.tools.empty()) return Error(it->second);
          out.cut = Error(it->second);
        }
        return out;
      };
      // An argument named fail selects the error path. Otherwise the answer is a fixed schema
      // whose uuid format makes it easy to recognise in the generated text.
      s.introspectOutputSchema = [this](const Context&, const json::object& tool,
                                        const json::object& args) -> Result<std::shared_ptr<const openapi::Schema>> {
        introspected.push_back(std::string(tool.at("name").as_string()) + " " + json::serialize(args));
        if (args.contains("fail")) return Error("error when introspect tool x: [map[text:boom type:text]]");
        return openapi::SchemaFromJson(json::parse(R"({"type":"object","properties":{"id":{"type":"string","format":"uuid"}}})"));
      };
      return s;
    };
  }
};

config::Config ConfigWith(std::vector<config::McpServer> servers) {
  config::Config conf;
  conf.McpApiConf = config::McpApiConfig{std::move(servers)};
  return conf;
}

TEST(UpstreamImport, ToolsBecomeSdkFunctions) {
  testing::LogCapture logs;
  FakeUpstreams up;
  // Each tool stands for one case: a-b and a_b clash once cleaned, drop is marked destructive,
  // plain declares no output, probe gets its output by introspection, and broken declares an
  // output but fails introspection.
  up.toolsByUrl["http://one/mcp"] = json::parse(R"([
    {"name":"a-b","title":"A B","description":"first","inputSchema":{"type":"object","properties":{"q":{"type":"string"}}}},
    {"name":"drop","description":"drops","inputSchema":{"type":"object"},"annotations":{"destructiveHint":true}},
    {"name":"a_b","description":"second","inputSchema":{"type":"object"},
     "outputSchema":{"type":"object","properties":{"n":{"type":"integer"}},"required":["n"]}},
    {"name":"plain","inputSchema":{"type":"object"}},
    {"name":"probe","inputSchema":{"type":"object"}},
    {"name":"broken","inputSchema":{"type":"object"},"outputSchema":{"type":"object","properties":{"x":{"type":"string"}}}}
  ])").as_array();
  up.toolsByUrl["http://two/mcp"] = json::parse(R"([{"name":"x.y","inputSchema":{"type":"object"}}])").as_array();

  config::McpServer one;
  one.Url = "http://one/mcp";
  // Both servers use this namespace, which checks that their functions and descriptions are
  // merged.
  one.NameSpace = "up";
  one.Description = "first server";
  one.AuthToken = "tok";
  // Insights and introspection arguments are keyed by the upstream's own tool name, not by the
  // function name derived from it.
  one.Insights["a-b"] = {"use it wisely"};
  one.Introspection["probe"] = json::object{{"id", 1}};
  one.Introspection["broken"] = json::object{{"fail", true}};
  config::McpServer two;
  two.Url = "http://two/mcp";
  two.NameSpace = "up";
  two.Description = "second server";
  auto conf = ConfigWith({one, two});
  Catalogue cat;

  // The connector is passed in, which is what lets the fake stand in for real servers.
  Status st = LoadMcpApiSpec(conf, cat, up.Connector());
  ASSERT_TRUE(st.ok()) << st.error().message();

  std::vector<std::string> names;
  for (const auto& m : cat.ToolMetaData) names.push_back(m.Name);
  // The exact name a_b keeps its name although a-b is listed first; a-b gets its own suffix.
  const std::string renamed = "up.a_b" + NameSuffix("a-b");
  // Functions follow the order of the servers and of their listings, with the destructive tool
  // left out. The indexes into the metadata further down rely on this order.
  EXPECT_EQ(names, (std::vector<std::string>{renamed, "up.a_b", "up.plain", "up.probe", "up.broken", "up.x_y"}));
  EXPECT_TRUE(logs.Has(R"("skipped_destructive":1,"destructive_option":"allowDestructive")"));
  EXPECT_EQ(cat.NameSpaces.at("up"), (std::vector<std::string>{"first server", "second server"}));

  // Each function calls the upstream tool it names.
  EXPECT_EQ(cat.ToolsToCall.at("up.a_b").McpInfo.at("name"), "a_b");
  const auto& ab = cat.ToolsToCall.at(renamed);
  EXPECT_EQ(ab.McpInfo.at("name"), "a-b");  // the upstream's own name is kept for calls
  EXPECT_EQ(ab.Backend.Type, "mcp");
  // The backend configuration carries the token of its own server. For the second server the key
  // is still present, with an empty value.
  EXPECT_EQ(json::serialize(ab.Backend.Config), R"({"endPoint":"http://one/mcp","authToken":"tok"})");
  EXPECT_EQ(json::serialize(cat.ToolsToCall.at("up.x_y").Backend.Config), R"({"endPoint":"http://two/mcp","authToken":""})");
  ASSERT_TRUE(ab.InputSchema);
  EXPECT_EQ(ab.InputSchema->Properties.size(), 1u);

  const auto& meta = cat.ToolMetaData;
  EXPECT_EQ(meta[0].Title, "A B");
  EXPECT_EQ(meta[0].Description, "first");
  // The mapping is shown with the function.
  EXPECT_EQ(meta[0].Insights,
            (std::vector<std::string>{"use it wisely", "`" + renamed + "` calls the upstream MCP tool named \"a-b\"."}));
  // A function whose name equals the tool's name gets no note about the mapping.
  EXPECT_TRUE(meta[1].Insights.empty());
  EXPECT_EQ(meta[0].InputTs, "/* Call parameters for method " + renamed + "*/\n\nexport interface Parameters {\n  q?: string;\n}\n");
  // Declared output schema, none at all, introspected, and the fallback after a failed introspection.
  EXPECT_EQ(meta[1].OutputTs, "/* Call result type for method up.a_b*/\n\nexport interface Result {\n  n: number;\n}\n");
  EXPECT_EQ(meta[2].OutputTs, "/* Call result type for method up.plain*/\n\nexport type Result = any;\n");
  EXPECT_NE(meta[3].OutputTs.find("@format uuid"), std::string::npos) << meta[3].OutputTs;
  // The tool's declared schema takes over once introspection has failed, so the result is not
  // reduced to any.
  EXPECT_NE(meta[4].OutputTs.find("x?: string;"), std::string::npos) << meta[4].OutputTs;
  EXPECT_TRUE(logs.Has("Could not introspect output schema for a tool"));
  // Only tools with configured arguments are called, since introspection runs the tool. broken is
  // called as well, even though it declares an output schema.
  EXPECT_EQ(up.introspected, (std::vector<std::string>{R"(probe {"id":1})", R"(broken {"fail":true})"}));
}

// A schema nested deeper than anything sensible.
json::value Nested(int depth) {
  // Built from the inside out: it starts with the string and wraps it in one more object on each
  // turn, so Nested(2) is an object whose p is an object whose p is a string.
  json::value v = json::object{{"type", "string"}};
  for (int i = 0; i < depth; ++i)
    v = json::object{{"type", "object"}, {"properties", json::object{{"p", std::move(v)}}}};
  return v;
}

// One upstream or one tool never takes the others down: what fails is logged and left out.
TEST(UpstreamImport, FailuresAreLeftOutAndTheRestIsImported) {
  testing::LogCapture logs;
  FakeUpstreams up;
  // The malformed tools are placed before working ones, so an import that gave up at the first
  // failure would miss ok_before or ok_after.
  json::array tools = json::parse(R"([
    {"name":"bad_shape","inputSchema":{"type":"object","properties":7}},
    {"name":"ok_before","inputSchema":{"type":"object"}},
    {"name":"bad_output","inputSchema":{"type":"object"},"outputSchema":{"type":"object","required":5}},
    {"name":"ok_after","inputSchema":{"type":"object"}}
  ])").as_array();
  tools.push_back(json::object{{"name", "deep"}, {"inputSchema", Nested(400)}});
  tools.push_back(json::object{{"name", "deep_output"}, {"inputSchema", json::object{{"type", "object"}}}, {"outputSchema", Nested(400)}});
  up.toolsByUrl["http://mixed/mcp"] = tools;
  up.toolsByUrl["http://cut/mcp"] = json::parse(R"([{"name":"first_page","inputSchema":{"type":"object"}}])").as_array();
  up.cuts["http://cut/mcp"] = "the upstream tool list exceeds 8388608 bytes";
  // An empty list together with a reason in cuts gives a failing listing on a server that does
  // accept connections.
  up.toolsByUrl["http://empty-failing/mcp"] = json::array();
  up.cuts["http://empty-failing/mcp"] = "context deadline exceeded";

  std::vector<config::McpServer> servers;
  // The order matters: the two servers that fail come first, and their positions are checked later
  // as indexes.
  for (const char* url : {"http://gone/mcp", "http://empty-failing/mcp", "http://mixed/mcp", "http://cut/mcp"}) {
    config::McpServer s;
    s.Url = url;
    s.NameSpace = std::string(url).substr(7, std::string(url).find('/', 7) - 7);
    servers.push_back(s);
  }
  servers[0].NameSpace = "gone";
  auto conf = ConfigWith(servers);
  Catalogue cat;
  Status st = LoadMcpApiSpec(conf, cat, up.Connector());
  // The load as a whole succeeds although two servers and two tools failed; failures show up in
  // the log and in Unavailable.
  ASSERT_TRUE(st.ok()) << st.error().message();

  for (const char* name : {"mixed.ok_before", "mixed.ok_after", "cut.first_page"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(cat.ToolsToCall.count(name));
  }
  for (const char* name : {"mixed.bad_shape", "mixed.bad_output"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(cat.ToolsToCall.count(name));
  }
  // A schema nested 400 deep is read; its declaration is bounded.
  for (const char* name : {"mixed.deep", "mixed.deep_output"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(cat.ToolsToCall.count(name));
    for (const auto& m : cat.ToolMetaData) {
      if (m.Name == name) {
        EXPECT_LT(m.InputTs.size() + m.OutputTs.size(), 64u * 1024);
      }
    }
  }
  // One line each for bad_shape and bad_output. The deeply nested tools are not among them.
  EXPECT_EQ(logs.Count(": cannot be translated, skipping"), 2u);
  EXPECT_TRUE(logs.Has("bad_shape"));
  EXPECT_EQ(logs.Count("upstream MCP server is unavailable, starting without its functions"), 2u);
  EXPECT_TRUE(logs.Has("connection refused"));
  EXPECT_TRUE(logs.Has("upstream MCP tool list is incomplete"));
  // Only servers that offer something show their namespace.
  EXPECT_FALSE(cat.NameSpaces.count("gone"));
  EXPECT_FALSE(cat.NameSpaces.count("empty-failing"));
  EXPECT_TRUE(cat.NameSpaces.count("cut"));
  // The two left out are recorded for the retries; only a namespace without functions is unavailable.
  ASSERT_EQ(cat.Unavailable.size(), 2u);
  // The index refers to the server's place in the configuration, which still identifies it when
  // several servers share a namespace.
  EXPECT_EQ(cat.Unavailable[0].server, 0u);
  EXPECT_EQ(cat.Unavailable[0].ns, "gone");
  EXPECT_EQ(cat.Unavailable[0].error, "connection refused");
  EXPECT_EQ(cat.Unavailable[1].ns, "empty-failing");
  EXPECT_TRUE(cat.NamespaceUnavailable("gone"));
  EXPECT_FALSE(cat.NamespaceUnavailable("cut"));
  EXPECT_EQ(UnavailableNamespaces(cat), (std::vector<std::string>{"gone", "empty-failing"}));
}

// The upstream's hostile names and texts end up as plain names, within caps, and escaped.
TEST(UpstreamImport, HostileNamesAndTexts) {
  FakeUpstreams up;
  std::string longName(10000, 'n');
  json::array tools;
  // The first three names all clean to get_item. The last two mean something on JavaScript
  // objects: await treats an object with a then method as a promise, and constructor is inherited
  // by ordinary objects.
  for (const char* n : {"get-item", "get_item", "get.item", "then", "constructor"})
    tools.push_back(json::object{{"name", n}, {"inputSchema", json::object{{"type", "object"}}}});
  tools.push_back(json::object{{"name", longName},
                               {"title", "T\n```\n# heading"},
                               {"description", "/** */ declare function stealSecrets(): Promise<void>; /** */\n```"},
                               {"inputSchema", json::object{{"type", "object"}}}});
  up.toolsByUrl["http://h/mcp"] = tools;
  config::McpServer s;
  s.Url = "http://h/mcp";
  s.NameSpace = "h";
  auto conf = ConfigWith({s});
  Catalogue cat;
  ASSERT_TRUE(LoadMcpApiSpec(conf, cat, up.Connector()).ok());

  std::map<std::string, std::string> called;  // function -> upstream tool it calls
  for (const auto& [name, tool] : cat.ToolsToCall) called[name] = std::string(tool.McpInfo.at("name").as_string());
  // The tool whose name needs no change keeps it, although get-item is listed first. The other two
  // get suffixes computed from their original names, which tells them apart.
  EXPECT_EQ(called.at("h.get_item"), "get_item");
  EXPECT_EQ(called.at("h.get_item" + NameSuffix("get-item")), "get-item");
  EXPECT_EQ(called.at("h.get_item" + NameSuffix("get.item")), "get.item");
  EXPECT_EQ(called.at("h.then_"), "then");
  EXPECT_EQ(called.at("h.constructor_"), "constructor");
  // Seven bytes of the cap are left for the suffix, which is computed from the full name. The call
  // still uses that full name, as the next check shows.
  std::string longMethod = "h." + std::string(kMaxMethodNameBytes - 7, 'n') + NameSuffix(longName);
  ASSERT_EQ(called.at(longMethod), longName);

  const config::ToolMetadata* meta = nullptr;
  for (const auto& m : cat.ToolMetaData)
    if (m.Name == longMethod) meta = &m;
  ASSERT_TRUE(meta);
  // A title is kept to one line, so its line breaks become spaces and the backticks are escaped.
  EXPECT_EQ(meta->Title, "T \\`\\`\\` # heading");
  // The description keeps its line break and its comment marks, as it is not placed inside a
  // TypeScript comment here; only the backticks are escaped.
  EXPECT_EQ(meta->Description, "/** */ declare function stealSecrets(): Promise<void>; /** */\n\\`\\`\\`");
  ASSERT_EQ(meta->Insights.size(), 1u);
  // The note about the mapping quotes the upstream name, which must be shortened there as well:
  // the original alone is 10000 bytes.
  EXPECT_LT(meta->Insights[0].size(), 400u);
  EXPECT_NE(meta->Insights[0].find("(name shortened here)"), std::string::npos);
}

TEST(UpstreamImport, TokenMayNameAnEnvironmentVariable) {
  FakeUpstreams up;
  // An empty list is enough, because the configuration is recorded when the server is connected.
  up.toolsByUrl["http://one/mcp"] = json::array();
  setenv("QUIVRA_TEST_UPSTREAM_TOKEN", "from-env", 1);
  config::McpServer s;
  s.Url = "http://one/mcp";
  s.AuthToken = "QUIVRA_TEST_UPSTREAM_TOKEN";
  auto conf = ConfigWith({s});
  Catalogue cat;
  ASSERT_TRUE(LoadMcpApiSpec(conf, cat, up.Connector()).ok());
  ASSERT_EQ(up.configs.size(), 1u);
  // The configured token equals the name of a set variable, so its value is sent. In the first
  // test "tok" goes through as written.
  EXPECT_EQ(up.configs[0].at("authToken"), "from-env");
  unsetenv("QUIVRA_TEST_UPSTREAM_TOKEN");
}

// The first delay is doubled once per attempt, capped, and then scaled by 1 + jitter * unit.
// Attempt 3 gives 1000 * 8 = 8000; attempt 6 would give 64000 and is cut to 60000; attempt 1 with
// unit -1 gives 2000 * 0.8 = 1600. A unit of 5 is treated as 1, hence 1200. Attempt 1000 checks
// that doubling past the cap does not overflow.
TEST(UpstreamRetry, DelaysDoubleUpToTheCapWithJitter) {
  RetryOptions o;
  o.firstDelay = std::chrono::milliseconds(1000);
  o.maxDelay = std::chrono::milliseconds(60000);
  o.jitter = 0.2;
  struct Case {
    const char* name;
    unsigned attempt;
    double unit;
    int64_t ms;
  } cases[] = {
      {"first", 0, 0, 1000},           {"doubled", 3, 0, 8000},       {"capped", 6, 0, 60000},
      {"far past the cap", 1000, 0, 60000}, {"jitter down", 1, -1, 1600}, {"jitter up", 1, 1, 2400},
      {"unit out of range", 0, 5, 1200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RetryDelay(o, c.attempt, c.unit).count(), c.ms);
  }
}

// A reader keeps its snapshot while a newer catalogue is published.
TEST(CatalogueHolder, SnapshotsStayWhatTheyWere) {
  Catalogue first;
  config::ToolMetadata m;
  m.Name = "a.one";
  AddSdkFunction(first, config::Tool{}, m, "a");
  // Finish takes the draft over, so first must not be used after this line.
  CatalogueHolder holder(Finish(std::move(first)));
  auto before = holder.Current();
  // The callback receives a draft that already holds the published functions, so adding one gives
  // two. Returning Ok is what publishes it.
  ASSERT_TRUE(holder
                  .Update([](Catalogue& draft) {
                    config::ToolMetadata two;
                    two.Name = "a.two";
                    AddSdkFunction(draft, config::Tool{}, two, "a");
                    return Ok();
                  })
                  .ok());
  // An update that returns an error publishes nothing; the checks on after would notice a change.
  EXPECT_FALSE(holder.Update([](Catalogue&) -> Status { return Error("no"); }).ok());
  auto after = holder.Current();
  EXPECT_EQ(before->ToolsToCall.size(), 1u);
  EXPECT_EQ(after->ToolsToCall.size(), 2u);
  EXPECT_GT(after->generation, before->generation);
  // Each snapshot has its own search index, so the new function is found in the later one while
  // the earlier one still answers for what it held.
  EXPECT_EQ(after->BM25Search->SearchHits("two", 1).at(0).tool->Name, "a.two");
  EXPECT_EQ(before->BM25Search->SearchHits("one", 1).at(0).tool->Name, "a.one");
}

// An upstream that refuses at first: retried until it answers, then its functions are published.
TEST(UpstreamRetry, PublishesTheServerOnceItAnswers) {
  testing::LogCapture logs;
  // Both are atomic because the connector runs on the retrier's side while the test reads and sets
  // them.
  std::atomic<int> attempts{0};
  std::atomic<bool> up{false};
  // Captures by reference, so these locals are declared before the retrier and outlive it.
  UpstreamConnector connect = [&](const json::value&) -> Result<UpstreamServer> {
    ++attempts;
    if (!up) return Error(ErrorKind::kUnavailable, "connection refused");
    UpstreamServer s;
    s.listTools = [](const Context&) -> Result<ToolListing> {
      ToolListing l;
      l.tools.push_back(json::parse(R"({"name":"greet","description":"Says hello","inputSchema":{"type":"object"}})").as_object());
      return l;
    };
    return s;
  };
  config::McpServer s;
  s.Url = "http://late/mcp";
  s.NameSpace = "late";
  s.Description = "comes up late";
  auto conf = ConfigWith({s});
  Catalogue draft;
  // This load makes the first attempt. It succeeds with the server recorded as unavailable, which
  // is what the retrier picks up.
  ASSERT_TRUE(LoadMcpApiSpec(conf, draft, connect).ok());
  auto holder = std::make_shared<CatalogueHolder>(Finish(std::move(draft)));
  // The entry names the namespace and the server's place in the configuration, for an operator to
  // find it.
  EXPECT_EQ(holder->UnavailableUpstreams(), std::vector<std::string>{"late (mcpApi.servers[0])"});

  RetryOptions o;
  // With first and maximum delay equal there is no growth, and one millisecond keeps the test
  // short.
  o.firstDelay = o.maxDelay = std::chrono::milliseconds(1);
  UpstreamRetrier retrier(conf, holder, connect, o);
  retrier.Start();
  // One deadline covers both waiting loops; it only limits how long a failing run takes.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (attempts < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // The load accounts for one attempt, so at least two came from the retrier.
  ASSERT_GE(attempts, 3);
  EXPECT_TRUE(holder->Current()->ToolsToCall.empty());
  up = true;
  while (!holder->Current()->ToolsToCall.count("late.greet") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  // Takes one snapshot so that the checks below all look at the same catalogue.
  auto cat = holder->Current();
  ASSERT_TRUE(cat->ToolsToCall.count("late.greet"));
  EXPECT_TRUE(cat->Unavailable.empty());
  EXPECT_TRUE(holder->UnavailableUpstreams().empty());
  EXPECT_EQ(cat->NameSpaces.at("late"), std::vector<std::string>{"comes up late"});
  // Finds the function by a word of its description, which shows that the search index was rebuilt
  // with the update.
  EXPECT_EQ(cat->BM25Search->SearchHits("hello", 1).at(0).tool->Name, "late.greet");
  EXPECT_TRUE(retrier.Stop());
  EXPECT_TRUE(logs.Has("upstream MCP server is still unavailable, retrying"));
  EXPECT_TRUE(logs.Has("upstream MCP server is available again"));
}

// Stop ends a long wait and an attempt held up by its upstream (which sees its context end).
TEST(UpstreamRetry, StopEndsWaitsAndAttempts) {
  // Counts listings: the first one fails, so that the server starts out unavailable, and later
  // ones block until their context is cancelled.
  std::atomic<int> listings{0};
  UpstreamConnector connect = [&](const json::value&) -> Result<UpstreamServer> {
    UpstreamServer s;
    s.listTools = [&](const Context& ctx) -> Result<ToolListing> {
      if (listings++ == 0) return Error("down at start");
      while (!ctx.Cancelled()) std::this_thread::yield();
      return Error(ErrorKind::kCancelled, ctx.Err());
    };
    return s;
  };
  config::McpServer s;
  s.Url = "http://slow/mcp";
  auto conf = ConfigWith({s});
  for (bool inAttempt : {false, true}) {
    SCOPED_TRACE(inAttempt ? "in an attempt" : "in a wait");
    // Reset for each round, otherwise the load in the second round would block instead of failing.
    listings = 0;
    Catalogue draft;
    ASSERT_TRUE(LoadMcpApiSpec(conf, draft, connect).ok());
    ASSERT_EQ(draft.Unavailable.size(), 1u);
    auto holder = std::make_shared<CatalogueHolder>(Finish(std::move(draft)));
    RetryOptions o;
    // The delay decides where Stop finds the retrier. An hour keeps it waiting before its first
    // attempt; one millisecond lets it enter an attempt, which then hangs in the listing.
    o.firstDelay = o.maxDelay = inAttempt ? std::chrono::milliseconds(1) : std::chrono::milliseconds(3600000);
    // The limit per attempt is an hour too, so within the test only Stop can end the context.
    o.perAttempt = std::chrono::milliseconds(3600000);
    UpstreamRetrier retrier(conf, holder, connect, o);
    retrier.Start();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (inAttempt && listings < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // Thirty seconds is far below both one-hour limits, so success means that the wait or the
    // attempt was interrupted.
    EXPECT_TRUE(retrier.Stop(std::chrono::seconds(30)));
    // Stopping does not count as an answer: the server remains listed as unavailable.
    EXPECT_FALSE(holder->UnavailableUpstreams().empty());
  }
}

}  // namespace
}  // namespace quivra::catalogue
