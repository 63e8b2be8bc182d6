// Runs the real binary through its fatal paths and checks status and log line.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "support/run_process.h"

namespace quivra {
namespace {

using testing::RunProcess;
using testing::ServerBinary;

// The unnamed stream is destroyed at the end of its statement, which flushes and closes the file
// before a child process is given the path. Opening truncates, so a rerun starts from fresh
// content. The path is just the test temp directory plus the name, so two fixtures in use at once
// need different names.
std::string WriteTemp(const std::string& name, const std::string& content) {
  std::string path = ::testing::TempDir() + name;
  std::ofstream(path) << content;
  return path;
}

// Each row starts the binary once. The files are written first because the rows splice their paths
// into arguments and expected log text. The memory limit rows add -port 0 so that the process logs
// the limit and then stops with status 1 instead of serving.
TEST(ProcessTest, FatalPathsAndExitStatus) {
  std::string empty = WriteTemp("empty.json", "");
  std::string broken = WriteTemp("broken.json", "{\"addr\": \"x\",");
  std::string badOrigin = WriteTemp("origin.json", R"({"addr":"127.0.0.1","port":1,"cors":{"allowedOrigins":["example.com"]}})");
  // Names redis as the storage type but has no redis section: the file parses, and the row expects
  // the refusal only when the server starts.
  std::string redis = WriteTemp("redis.json", R"({"addr":"127.0.0.1","port":1,"sessionStorage":{"type":"redis"}})");
  // Port 1 on loopback: nothing listens there.
  std::string redisDown = WriteTemp("redis-down.json",
                                    R"({"addr":"127.0.0.1","port":1,"redis":{"addr":"127.0.0.1:1"},"sessionStorage":{"type":"redis"}})");
  // The bracket is never closed, so loading fails on the content, while the missing document row
  // fails on opening.
  std::string badDoc = WriteTemp("bad.yaml", "openapi: [unclosed");
  // In the rows, status 2 goes with arguments the flag parser refuses, whose message is on
  // standard error, and status 1 with checks made afterwards, whose log line is on standard
  // output. The licenses row passes a bad log level and port 0 and still expects 0, so the
  // licenses must be printed before those are checked.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    // An empty string is found at position 0 of any output, so a row with an empty inOut or inErr
    // leaves that stream unchecked.
    std::string inOut;  // expected on standard output
    std::string inErr;  // expected on standard error
  } cases[] = {
      {"help", {"-h"}, {}, 0, "", "Usage of"},
      {"help long", {"-help"}, {}, 0, "", "-openapi-endpoints-exclude string"},
      {"unknown flag", {"-bogus"}, {}, 2, "", "flag provided but not defined: -bogus"},
      {"bad int", {"-port", "x"}, {}, 2, "", "invalid value \"x\" for flag -port"},
      {"licenses first", {"-licenses", "-loglevel", "nope", "-port", "0"}, {}, 0,
       "QUIVRA THIRD-PARTY OPEN SOURCE LICENSES", ""},
      {"server index", {"-openapi-spec", "x.yaml", "-openapi-server-index", "-1"}, {}, 1,
       "openapi-server-index is invalid openapi_server_index=-1", ""},
      {"loglevel", {"-loglevel", "loud"}, {}, 1, "Invalid flag 'loglevel' error=", ""},
      {"missing file", {"-config", "/nonexistent/quivra.json"}, {}, 1,
       "Error reading config file conf_path=/nonexistent/quivra.json error=", ""},
      {"empty file", {"-config", empty}, {}, 1, "Error parsing config file conf_path=" + empty + " error=\"failed to parse config\\n", ""},
      {"broken file", {"-config", broken}, {}, 1, "Error parsing config file", ""},
      {"port zero", {"-port", "0"}, {}, 1, "Invalid 'port' flag port=0", ""},
      {"port high", {"-port", "70000"}, {}, 1, "Invalid 'port' flag port=70000", ""},
      {"both filters",
       {"-openapi-spec", "x.yaml", "-openapi-endpoints-include", "GET:/a", "-openapi-endpoints-exclude", "GET:/b"},
       {}, 1, "both --openapi-endpoints-exclude and --openapi-endpoints-include provided, only one of them is expected", ""},
      {"bad server", {"-openapi-spec", "x.yaml", "-openapi-server", "http://[::1"}, {}, 1,
       "error parsing --openapi-server-name error=", ""},
      {"openapi missing", {"-openapi-spec", "/nonexistent/api.yaml"}, {}, 1, "Error loading OpenAPI specs error=", ""},
      {"openapi broken", {"-openapi-spec", badDoc}, {}, 1, "Error loading OpenAPI specs error=", ""},
      {"bad origin", {"-config", badOrigin}, {}, 1,
       "Error creating server error=\"invalid origin \\\"example.com\\\": scheme is required\"", ""},
      {"redis unconfigured", {"-config", redis}, {}, 1, "Error starting server error=\"redis storage is not configured\"", ""},
      {"redis unreachable", {"-config", redisDown}, {}, 1,
       "Error starting server error=\"redis: Connection refused\"", ""},
      {"negative memory limit", {"-mem-limit-mb", "-1", "-port", "0"}, {}, 1,
       "Setting memory limit mem_limit_mb=8796093022207 previous_limit_mb=8796093022207", ""},
      {"version", {"--version"}, {}, 0, "Quivra 1.2.1 (MCP 2025-11-25)\n", ""},
      {"memory limit", {"-mem-limit-mb", "100", "-port", "0"}, {}, 1,
       "Setting memory limit mem_limit_mb=100 previous_limit_mb=8796093022207", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunProcess(ServerBinary(), c.args, c.env);
    // A process that starts serving instead of failing does not end by itself, so a missed fatal
    // path would show here.
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.out.find(c.inOut), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.inErr), std::string::npos) << r.err;
  }
}

// -config-check reports every failing source, builds the server without listening, and answers
// with its exit status.
TEST(ProcessTest, ConfigCheck) {
  std::string api = WriteTemp("check-api.json", R"({"openapi":"3.0.0","info":{"title":"Pets","version":"1"},
    "servers":[{"url":"http://127.0.0.1:1"}],
    "paths":{"/pets":{"get":{"operationId":"listPets","responses":{"200":{"description":"ok"}}}}}})");
  std::string badDoc = WriteTemp("check-bad.yaml", "openapi: [unclosed");
  std::string good = WriteTemp("check-good.json", R"({"addr":"127.0.0.1","port":1,"openApi":{"apis":[{"filePath":")" +
                                                      api + R"("}]}})");
  // Three documents and one upstream: the first file does not exist, the second is broken, the
  // third is fine, and nothing listens at the upstream. That makes 2 + 0 + 1 = 3 problems, and the
  // check has to go on past the first one to count them.
  std::string bad = WriteTemp(
      "check-bad.json", R"({"addr":"127.0.0.1","port":1,"openApi":{"apis":[{"filePath":"/nonexistent/a.yaml"},{"filePath":")" +
                            badDoc + R"("},{"filePath":")" + api +
                            R"("}]},"mcpApi":{"servers":[{"url":"http://127.0.0.1:1/mcp","nameSpace":"up"}]}})");
  // Valid as configuration, but the origin has no scheme, so the problem appears only when the
  // check builds the server.
  std::string badServer = WriteTemp("check-server.json", R"({"addr":"127.0.0.1","port":1,"cors":{"allowedOrigins":["example.com"]}})");
  // The row relies on QV_CHECK_UNSET being absent from the environment; the message must name the
  // variable.
  std::string secret = WriteTemp("check-secret.json", R"({"addr":"127.0.0.1","port":1,"auth":{"authToken":"${QV_CHECK_UNSET}"}})");
  std::string typo = WriteTemp("check-typo.json", R"({"addr":"127.0.0.1","port":1,"limits":{"maxBodyByte":1}})");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> inOut;
  } cases[] = {
      {"passes", {"-config", good, "-config-check"}, 0,
       {"configuration check passed: 1 OpenAPI document(s), 0 upstream MCP server(s), 1 SDK function(s)"}},
      {"every problem",
       {"-config", bad, "-config-check"},
       1,
       {"problem: openApi.apis[0] (/nonexistent/a.yaml): ", "problem: openApi.apis[1] (" + badDoc + "): ",
        "problem: mcpApi.servers[0] (http://127.0.0.1:1/mcp): unreachable: ", "configuration check failed: 3 problem(s)"}},
      {"server assembly", {"-config", badServer, "-config-check"}, 1,
       {"problem: server: invalid origin \"example.com\"", "configuration check failed: 1 problem(s)"}},
      {"missing secret", {"-config", secret, "-config-check"}, 1,
       {"problem: Error parsing config file: \"auth.authToken\" names the environment variable QV_CHECK_UNSET"}},
      {"misspelt key", {"-config", typo, "-config-check"}, 1, {"did you mean \"maxBodyBytes\"?"}},
      {"several documents on the command line", {"-openapi-spec", api, "-openapi-spec", api, "-config-check"}, 0,
       {"2 OpenAPI document(s), 0 upstream MCP server(s), 2 SDK function(s)"}},
      {"credentials for several documents", {"-openapi-spec", api, "-openapi-spec", api, "-openapi-auth-token", "t"}, 1,
       {"-openapi-auth-token (or QUIVRA_OPENAPI_AUTH_TOKEN) applies to a single document"}},
      {"missing secret at start", {"-config", secret}, 1,
       {"Error parsing config file", "names the environment variable QV_CHECK_UNSET"}},
      {"reference", {"-print-config-reference"}, 0, {"# Configuration reference\n", "| `limits.maxBodyBytes` |"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty token is passed for each row, so that the rows with two documents do not depend on
    // a token in the environment the tests run in; the credentials row sets its token by flag.
    auto r = RunProcess(ServerBinary(), c.args, {{"QUIVRA_OPENAPI_AUTH_TOKEN", ""}});
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    for (const auto& want : c.inOut) EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
    // Port 1 on loopback would need privileges: a check that tried to listen would have said so.
    EXPECT_EQ(r.out.find("Starting Quivra server"), std::string::npos) << r.out;
  }
}

TEST(ProcessTest, StopsGracefullyOnSignal) {
  // An explicit port overrides the file's: 0 picks a free port.
  std::string conf = WriteTemp("stop.json", R"({"addr":"127.0.0.1","port":1})");
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    // With a config file an explicit -port 0 is accepted and the server starts; without one, the
    // port zero row above expects the same flag to be refused.
    auto r = testing::RunProcessWithSignal(ServerBinary(), {"-config", conf, "-port", "0"}, sig,
                                           std::chrono::milliseconds(700));
    EXPECT_FALSE(r.timedOut);
    // Status 0 shows that the signal was handled: the default action of SIGTERM and SIGINT would
    // end the process without a normal exit status.
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Shutting down Quivra server"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Quivra server is stopped"), std::string::npos) << r.out;
  }
}

TEST(ProcessTest, StructuredLogIsOneJsonObjectPerLine) {
  auto r = RunProcess(ServerBinary(), {"-structured-log", "-port", "0"});
  EXPECT_EQ(r.status, 1) << ServerBinary() << ": " << r.err;
  EXPECT_NE(r.out.find("{\"level\":\"fatal\""), std::string::npos) << r.out;
  // The text closes with the brace, so message must be the last member, directly after the numeric
  // port.
  EXPECT_NE(r.out.find("\"port\":0,\"message\":\"Invalid 'port' flag\"}"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace quivra
