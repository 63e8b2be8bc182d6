/*
 * Exercises the OAuth code at three levels: plain decision functions, handlers called in memory
 * with a storage that fails on demand, and real servers on loopback ports. The end-to-end tests
 * build a Served, whose helpers chain registration, authorization, the consent answer and the code
 * exchange, because each step yields the value the next one needs; the resulting access token is
 * then sent to the MCP endpoint. A Browser carries cookies between the steps, and a test that
 * needs two users makes two of them. The log sink is shared by the whole process, so a LogCapture
 * must stay alive while its server runs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <boost/json/parse.hpp>
#include <mutex>
#include <thread>

#include "auth/authorization_server.h"
#include "auth/form.h"
#include "auth/token_check.h"
#include "auth/verifiers.h"
#include "http/server.h"
#include "http/test_client.h"
#include "support/redis_server.h"
#include "mcp/types.h"
#include "server/streamable_server.h"
#include "storage/auth/in_memory_auth_storage.h"
#include "storage/auth/redis_auth_storage.h"
#include "util/base64.h"
#include "util/log.h"

namespace quivra::auth {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing::Fetch;
using testing::TestResponse;
using Hdrs = std::vector<std::pair<std::string, std::string>>;

// Log lines are kept (quiet output, and checks that secrets stay out of them).
struct LogCapture {
  // The sink holds this, so the object must stay where it was built for as long as the sink is
  // set. Server threads log too, hence the lock around the text. A LogCapture built later replaces
  // the sink of an earlier one.
  LogCapture() {
    log::SetSink([this](std::string_view line) {
      std::lock_guard lk(mu);
      text += line;
      text += "\n";
    });
  }
  // Runs before the members are destroyed, so the sink can no longer write into the mutex and the
  // text once they go away.
  ~LogCapture() { log::SetSink(nullptr); }
  bool Has(const std::string& s) {
    // Flushes first, since a line still on its way would make a check for absence pass by
    // accident. It must happen before the lock is taken: the sink locks the same mutex, and
    // flushing while holding it could deadlock.
    log::Flush();
    std::lock_guard lk(mu);
    return text.find(s) != std::string::npos;
  }
  std::mutex mu;
  std::string text;
};

// Only compared and returned in Location headers; the tests read the redirect and do not follow
// it, so nothing has to listen there.
const std::string kRedirect = "http://127.0.0.1:1/cb";
const std::string kVerifier = "dBjftJeZ4CVP-mJ0kzJAAA9ErPkKvX0lhfFvaHvLUfI";
// Must remain the S256 challenge of kVerifier: the helpers send this one when authorizing and the
// verifier when exchanging the code. Change both together or each exchange fails its PKCE check.
const std::string kChallenge = "VIela6aytEX8QOX04qaalozuFhzSydBqY7rDMtLzhSw";

// The scope rows fix the grammar: allowed names joined by exactly one space, compared with case. A
// doubled, leading or trailing space or a tab refuses the whole string, and so does an empty
// scope.
TEST(Decisions, ScopeChallengeBearerPkceAndForms) {
  const std::vector<std::string> allowed = {"read", "write", "manage"};
  struct {
    std::string scope;
    bool valid;
  } scopes[] = {{"read", true},         {"read write manage", true}, {"read  write", false}, {"", false},
                {" read", false},       {"read ", false},            {"admin", false},       {"READ", false},
                {"read\twrite", false}};
  for (const auto& c : scopes) EXPECT_EQ(isScopeValid(allowed, c.scope), c.valid) << "'" << c.scope << "'";

  // A pair computed with the openssl command line (SHA-256, then unpadded base64url).
  EXPECT_TRUE(VerifyPkceS256("dBjftJeZ4CVP-mJ0kzJAAA9ErPkKvX0lhfFvaHvLUfI", "VIela6aytEX8QOX04qaalozuFhzSydBqY7rDMtLzhSw"));
  // Only the last character of the verifier differs from the pair above, which is enough to change
  // the digest.
  EXPECT_FALSE(VerifyPkceS256("dBjftJeZ4CVP-mJ0kzJAAA9ErPkKvX0lhfFvaHvLUfJ", "VIela6aytEX8QOX04qaalozuFhzSydBqY7rDMtLzhSw"));
  // An empty challenge must not count as one that needs no proof.
  EXPECT_FALSE(VerifyPkceS256("x", ""));

  EXPECT_EQ(BearerChallenge({{"read"}, "http://h/.well-known/oauth-protected-resource"}),
            "Bearer resource_metadata=\"http://h/.well-known/oauth-protected-resource\", scope=\"read\"");
  // Quotes and backslashes in the URL are escaped so that they cannot end the quoted value early:
  // the quote before q gets a backslash and the final backslash is doubled. Several scopes share
  // one value, separated by a space.
  EXPECT_EQ(BearerChallenge({{"a", "b"}, "http://h/\"q\\"}), "Bearer resource_metadata=\"http://h/\\\"q\\\\\", scope=\"a b\"");
  // With neither a URL nor scopes, the scheme and its following space are all that is left.
  EXPECT_EQ(BearerChallenge({{}, ""}), "Bearer ");
  EXPECT_EQ(BearerChallenge({{"read"}, ""}, "invalid_token"), "Bearer scope=\"read\", error=\"invalid_token\"");

  // The scheme is matched without regard to case and spaces around the token are dropped, but a
  // second word after the token makes the header unusable. No token is nullopt, which differs from
  // an empty string.
  struct {
    std::string header;
    std::optional<std::string> token;
  } bearer[] = {{"Bearer abc", "abc"}, {"bearer abc", "abc"}, {"BEARER  abc ", "abc"}, {"Bearer", std::nullopt},
                {"Bearer a b", std::nullopt}, {"Basic abc", std::nullopt}, {"", std::nullopt}};
  for (const auto& c : bearer) EXPECT_EQ(BearerToken(c.header), c.token) << c.header;

  auto form = ParseForm("b=2&a=x+y&a=%2F&c");
  ASSERT_TRUE(form);
  // Encoding sorts by name and keeps the order of values under one name: b=2&a=x+y&a=%2F&c comes
  // back with both a values first, x+y still before %2F, then b, then c with an empty value.
  EXPECT_EQ(EncodeForm(*form), "a=x+y&a=%2F&b=2&c=");
  // One bad escape fails the whole form, whether the digits are not hexadecimal or one is missing.
  EXPECT_FALSE(ParseForm("a=%zz"));
  EXPECT_FALSE(ParseForm("a=%4"));
  // The new query replaces x=1 instead of being added to it, and the fragment stays behind it.
  // Callers that want to keep the old parameters have to merge them first.
  EXPECT_EQ(WithQuery("https://app/cb?x=1#frag", "code=c"), "https://app/cb?code=c#frag");
  // The fragment starts at the first #, so the question mark inside it does not begin another
  // query.
  EXPECT_EQ(QueryOf("https://app/cb?x=1#f?g"), "x=1");
}

TEST(Decisions, RedirectUrisClientAuthenticationAndPkce) {
  // The two lists select the policy. With none, https may name a host of its choice and http only
  // loopback. With a list, the named host may use http as well, other hosts are refused, and
  // loopback is accepted although it is not listed.
  const std::vector<std::string> none, listed = {"app.example"};
  struct {
    std::string uri;
    // A reference, so the lists must outlive the table; both are declared before it in the same
    // function.
    const std::vector<std::string>& allowed;
    std::string error;  // empty: accepted
  } uris[] = {
      {"https://app.example/cb", none, ""},
      {"https://app.example/cb?x=1", none, ""},
      {"http://127.0.0.1:8080/cb", none, ""},
      {"http://127.9.9.9/cb", none, ""},
      {"http://localhost:1/cb", none, ""},
      {"http://[::1]:1/cb", none, ""},
      {"http://app.example/cb", none, "redirect URI must use https unless its host is loopback"},
      {"http://app.example/cb", listed, ""},
      {"https://other.example/cb", listed, "redirect URI host is not allowed"},
      {"http://127.0.0.1/cb", listed, ""},
      {"http://127.0.0.1.evil.example/cb", none, "redirect URI host is malformed"},
      {"https://127.0.0.1.evil.example/cb", none, "redirect URI host is malformed"},
      {"http://127.0.0.1:80/cb", none, ""},
      {"https://127.0.0.1@evil.example/cb", none, "redirect URI must not carry user information"},
      {"https://app.example/cb#frag", none, "redirect URI must not have a fragment"},
      {"https://app.example/cb#", none, "redirect URI must not have a fragment"},
      {"javascript:alert(1)", none, "redirect URI scheme must be https or http"},
      {"data:text/html,<script>x()</script>", none, "redirect URI scheme must be https or http"},
      {"file:///etc/passwd", none, "redirect URI scheme must be https or http"},
      {"com.example.app:/cb", none, "redirect URI scheme must be https or http"},
      {"/relative/cb", none, "redirect URI must be absolute"},
      {"//app.example/cb", none, "redirect URI must be absolute"},
      {"https:///cb", none, "redirect URI must name a host"},
      {"", none, "redirect URI must be 1 to 2000 characters"},
      {"https://app.example/" + std::string(2000, 'a'), none, "redirect URI must be 1 to 2000 characters"},
  };
  for (const auto& c : uris) {
    SCOPED_TRACE(c.uri);
    auto st = ValidateRedirectUri(c.uri, c.allowed);
    // The error is read only on failure. An accepted URI is compared as an empty string, which
    // lets one column hold both outcomes.
    EXPECT_EQ(st.ok() ? "" : st.error().message(), c.error);
  }

  // The client has a secret whatever its method, even for none, so the rows differ only in the
  // method and in what is presented.
  auto client = [](const std::string& method) {
    storage::RegisterResponse c;
    c.ClientSecret = "s3cret";
    c.Metadata.TokenEndpointAuthMethod = method;
    return c;
  };
  const std::optional<std::string> no;
  struct {
    std::string name, method;
    // The first value is the password from basic authentication, the second the secret from the
    // form. An absent value and an empty one are distinct: an empty basic password fails a basic
    // client but is tolerated for a public one.
    PresentedCredentials presented;
    bool ok;
  } auths[] = {
      {"basic with the secret", "client_secret_basic", {"s3cret", no}, true},
      {"basic is the default", "", {"s3cret", no}, true},
      {"basic without a secret", "client_secret_basic", {no, no}, false},
      {"basic with an empty password", "client_secret_basic", {"", no}, false},
      {"basic with a wrong password", "client_secret_basic", {"wrong", no}, false},
      {"basic client posting its secret", "client_secret_basic", {no, "s3cret"}, false},
      {"post with the secret", "client_secret_post", {no, "s3cret"}, true},
      {"post without a secret", "client_secret_post", {no, no}, false},
      {"post with a wrong secret", "client_secret_post", {no, "wrong"}, false},
      {"post client using basic", "client_secret_post", {"s3cret", no}, false},
      {"two methods at once", "client_secret_post", {"s3cret", "s3cret"}, false},
      {"public client", "none", {no, no}, true},
      {"public client with an empty basic password", "none", {"", no}, true},
      {"public client sending a secret", "none", {no, "s3cret"}, false},
  };
  for (const auto& c : auths) {
    SCOPED_TRACE(c.name);
    // The function returns the reason for a refusal, so an empty string means the client is
    // authenticated.
    EXPECT_EQ(ClientAuthenticationFailure(client(c.method), c.presented).empty(), c.ok);
  }

  // The rows sit on both sides of each limit: 43 and 128 characters pass, 42 and 129 do not. The
  // plus sign is tried at a valid length, 42 + 1 = 43, so only the character can be the cause of
  // the refusal.
  struct {
    std::string verifier;
    bool ok;
  } verifiers[] = {{std::string(43, 'a'), true},  {std::string(128, '~'), true},   {std::string(42, 'a'), false},
                   {std::string(129, 'a'), false}, {"a", false},                   {std::string(42, 'a') + "+", false},
                   {kVerifier, true},             {std::string(43, 'a') + " ", false}};
  for (const auto& c : verifiers) EXPECT_EQ(IsPkceVerifier(c.verifier), c.ok) << c.verifier;
  EXPECT_TRUE(IsPkceS256Challenge(kChallenge));
  // A SHA-256 digest has 32 bytes, which gives 43 base64url characters without padding; the padded
  // form of the same digest is refused.
  EXPECT_FALSE(IsPkceS256Challenge(kChallenge + "="));
  EXPECT_FALSE(IsPkceS256Challenge("x"));
}

// ---------------------------------------------------------------------------------------------
// The built-in authorization server in front of a real server on a loopback port.

config::Config oauthConfig(uint64_t lifetime = 3600) {
  config::Config conf;
  conf.HostName = "127.0.0.1";
  conf.Addr = "127.0.0.1";
  conf.Port = 0;
  conf.McpEndpoint = "/mcp";
  // In-memory storage gives each server an empty start, so no client, code or token carries over
  // from one test to the next.
  conf.SessionsStorage = config::StorageConfig{"inmemory", 0};
  conf.EventsStorage = config::StorageConfig{"inmemory", 0};
  conf.AuthStorage = config::StorageConfig{"inmemory", 0};
  conf.Mcp = config::McpConfig{};
  conf.Auth = config::AuthConfig{};
  // Sets the built-in server as the only method; Start refuses a configuration that combines it
  // with a static token. The lifetime is in seconds and comes back as expires_in in the token
  // answer.
  conf.Auth->OAuth = config::OAuthConfig{lifetime, std::nullopt};
  return conf;
}


struct Client {
  std::string id, secret;
};

// A user agent: keeps the cookies the server sets and sends them back.
struct Browser {
  // Cookies are kept by name alone. Path, domain and expiry are not modelled, so each stored
  // cookie goes out with each request of this browser.
  std::map<std::string, std::string> jar;
  // Works on its own copy of the headers and joins the jar into a single Cookie header, for
  // example a=1; b=2. An empty jar adds no header at all.
  Hdrs with(Hdrs h) const {
    std::string cookies;
    for (const auto& [k, v] : jar) cookies += (cookies.empty() ? "" : "; ") + k + "=" + v;
    if (!cookies.empty()) h.emplace_back("Cookie", cookies);
    return h;
  }
  // Each Set-Cookie line is handled on its own. The pair ends at the first semicolon and the name
  // at the first equals sign, so a value may itself contain equals signs.
  void keep(const TestResponse& r) {
    for (const auto& line : r.headers.Values("Set-Cookie")) {
      std::string pair = line.substr(0, line.find(';'));
      std::string name = pair.substr(0, pair.find('=')), value = pair.substr(pair.find('=') + 1);
      // Max-Age=0 is how a server deletes a cookie. Dropping it here is what makes a consent
      // answer sent a second time arrive without its cookie.
      if (line.find("Max-Age=0") != std::string::npos) jar.erase(name);
      else jar[name] = value;
    }
  }
  TestResponse fetch(uint16_t port, const std::string& method, const std::string& path, Hdrs h = {},
                     const std::string& body = "") {
    // Cookies are attached before the request and updated from the answer after it, so the order
    // of calls on one Browser matters.
    auto r = Fetch(port, method, path, with(std::move(h)), body);
    keep(r);
    return r;
  }
};

// The hidden fields of a consent page.
struct ConsentForm {
  std::string flow, csrf;
};
// Finds the attribute text literally, so it depends on name standing directly before value in the
// page. The value is taken up to the next quote without unescaping. A field that is not there
// gives an empty string, which the server then refuses.
ConsentForm consentForm(const std::string& html) {
  auto field = [&](const std::string& name) {
    std::string marker = "name=\"" + name + "\" value=\"";
    size_t at = html.find(marker);
    if (at == std::string::npos) return std::string();
    at += marker.size();
    return html.substr(at, html.find('"', at) - at);
  };
  return {field("flow"), field("csrf")};
}

struct Served {
  // Everything that requests can reach, the integration and the tool, is put in place before
  // Start. The checks use EXPECT because the ASSERT macros return from the function, which a
  // constructor does not allow.
  explicit Served(config::Config c, std::shared_ptr<integrations::Integration> integration = nullptr)
      : conf(std::move(c)) {
    auto s = server::NewStreamableServer(conf);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message());
    srv = std::move(s).value();
    // A null integration is the ordinary case; the discovery test expects 404 from the callback
    // route then.
    srv->integration = std::move(integration);
    // A tool that answers with what the request's context carries for tool handlers.
    EXPECT_TRUE(srv->mcpServer()
                    .AddTool(json::parse(R"({"name":"whoami","inputSchema":{"type":"object"}})").as_object(),
                             [](const Context& ctx, const mcp::CallToolRequest&) -> Result<mcp::CallToolResult> {
                               // Value returns a pointer that is null when the key is absent. The
                               // stored value is itself a shared pointer, hence the double
                               // dereference when the scope is read.
                               auto* pair = ctx.Value<std::shared_ptr<const storage::AuthToken>>(TokenKey);
                               auto* it = ctx.Value<storage::OAuthToken>(IntegrationTokenKey);
                               mcp::CallToolResult r;
                               mcp::Content c;
                               c["type"] = "text";
                               // Turns the context into text a test can search, for example
                               // "scope=read write integration=google-token". The integration part
                               // is left out when there is no such token.
                               c["text"] = std::string(pair ? "scope=" + (*pair)->Scope : "no pair") +
                                        (it ? " integration=" + it->AccessToken : "");
                               r.content.push_back(c);
                               return r;
                             })
                    .ok());
    auto r = srv->Start();
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    running = std::move(r).value();
    // Known only after Start, since the configured port is 0.
    port = running->Port();
  }
  // Stops the server while the other members are still alive, so request handlers do not outlive
  // the log capture or the server object.
  ~Served() { (void)running->Shutdown(2s); }

  TestResponse get(const std::string& path, Hdrs h = {}) { return Fetch(port, "GET", path, h); }
  // Passing headers replaces the default form type instead of adding to it, so a caller that adds
  // Authorization has to repeat Content-Type.
  TestResponse post(const std::string& path, const std::string& body, Hdrs h = {{"Content-Type", "application/x-www-form-urlencoded"}}) {
    return Fetch(port, "POST", path, h, body);
  }
  // The redirect URI and the method are spliced into JSON without escaping, so they must not
  // contain quotes. The default method none makes a public client, which is what exchange expects.
  Client registerClient(const std::string& redirect = kRedirect, const std::string& method = "none") {
    auto r = post("/oauth/register",
                  R"({"redirect_uris":[")" + redirect + R"("],"client_name":"t","token_endpoint_auth_method":")" + method + "\"}",
                  {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 201) << r.body;
    auto v = json::parse(r.body).as_object();
    // Both members are read as strings without a check, and as_string throws on another type, so
    // the answer has to carry a client_secret for public clients too.
    return {std::string(v["client_id"].as_string()), std::string(v["client_secret"].as_string())};
  }
  // Uses kRedirect whatever the client was registered with, so a client with another redirect URI
  // needs its own query. No PKCE parameter may be left out, as the server refuses a request
  // without a challenge.
  FormValues authorizeQuery(const Client& c, const std::string& scope = "read") {
    return {{"client_id", c.id}, {"redirect_uri", kRedirect}, {"response_type", "code"},
            {"code_challenge", kChallenge}, {"code_challenge_method", "S256"}, {"scope", scope}, {"state", "st"}};
  }
  // Without a browser no cookie is sent and none is kept, so the server sees a first visit each
  // time.
  TestResponse authorize(const FormValues& q, Browser* b = nullptr) {
    std::string path = "/oauth/authorize?" + EncodeForm(q);
    return b ? b->fetch(port, "GET", path) : get(path);
  }
  // The user's answer on a consent page, as the browser posts it.
  TestResponse answer(Browser& b, const TestResponse& page, const std::string& decision = "approve") {
    // The flow and the token come from this page while the cookie comes from the jar, so b must be
    // the browser that fetched the page. Answering with another browser is a forgery, which the
    // consent test uses on purpose.
    auto f = consentForm(page.body);
    return b.fetch(port, "POST", "/oauth/authorize", {{"Content-Type", "application/x-www-form-urlencoded"}},
                   EncodeForm({{"flow", f.flow}, {"csrf", f.csrf}, {"decision", decision}}));
  }
  // Authorize, approve on the consent page when it is shown, and follow to the client redirect.
  TestResponse signIn(Browser& b, const FormValues& q) {
    auto r = authorize(q, &b);
    // Status 200 means the consent page. Any other answer is already final: a redirect for a
    // client approved earlier in this browser, or an error.
    if (r.status == 200) return answer(b, r);
    return r;
  }
  // A code for `client` with the test challenge and `scope`.
  std::string code(const Client& c, const std::string& scope = "read") {
    // A new browser has approved nothing, so the consent page is always shown and the final
    // redirect answers a form post with 303. A remembered approval would redirect with 307 instead
    // and fail the check below.
    Browser b;
    auto r = signIn(b, authorizeQuery(c, scope));
    EXPECT_EQ(r.status, 303) << r.body;
    return FirstValue(*ParseForm(QueryOf(r.headers.Get("Location"))), "code");
  }
  // Identifies the client by id alone, which is enough for a public client. A client with a secret
  // is refused with 401 here, so the tests build those requests themselves.
  TestResponse exchange(const Client& c, const std::string& code, const std::string& verifier = kVerifier) {
    return post("/oauth/token", EncodeForm({{"grant_type", "authorization_code"}, {"client_id", c.id}, {"code", code},
                                            {"code_verifier", verifier}}));
  }
  json::object tokens(const Client& c, const std::string& scope = "read") {
    // The inner code call goes through authorization and consent before the exchange, so each call
    // yields a new pair and leaves earlier pairs of the client alone.
    auto r = exchange(c, code(c, scope));
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body).as_object();
  }
  TestResponse mcp(const std::string& token, const std::string& body, Hdrs extra = {}) {
    Hdrs h = {{"Accept", "application/json, text/event-stream"}, {"Content-Type", "application/json"}};
    // An empty token leaves the header out altogether, which is how a test asks for the answer to
    // a request without credentials.
    if (!token.empty()) h.push_back({"Authorization", "Bearer " + token});
    for (auto& e : extra) h.push_back(e);
    return Fetch(port, "POST", "/mcp", h, body);
  }

  // Declared first, so it is built before the server exists and destroyed after the server is
  // gone. Lines from start-up and shutdown are captured as well.
  LogCapture logs;
  config::Config conf;
  std::unique_ptr<server::StreamableServer> srv;
  std::shared_ptr<server::RunningServer> running;
  uint16_t port = 0;
};

// Bodies are compared as whole strings, so the member order and the final newline count. The
// arguments are not escaped and must be plain text.
std::string oauthError(const std::string& code, const std::string& description) {
  return R"({"error":")" + code + R"(","error_description":")" + description + "\"}\n";
}

// Both documents are compared byte for byte, so a new member, another order or a changed scope
// list fails here. They need no token, since a client reads them before it has one.
TEST(AuthorizationServer, DiscoveryDocuments) {
  Served s(oauthConfig());
  std::string base = "http://127.0.0.1:0";  // the configured port is in the URLs
  auto md = s.get("/.well-known/oauth-authorization-server");
  EXPECT_EQ(md.status, 200);
  EXPECT_EQ(md.headers.Get("Server"), "Quivra/1.2.1");
  EXPECT_EQ(md.body, "{\"issuer\":\"" + base + "\",\"registration_endpoint\":\"" + base +
                         "/oauth/register\",\"authorization_endpoint\":\"" + base + "/oauth/authorize\",\"token_endpoint\":\"" +
                         base + "/oauth/token\",\"scopes_supported\":[\"read\",\"write\",\"manage\"],"
                         "\"grant_types_supported\":[\"authorization_code\",\"refresh_token\"],\"response_types_supported\":"
                         "[\"code\"],\"code_challenge_methods_supported\":[\"S256\"],\"token_endpoint_auth_methods_supported\":"
                         "[\"client_secret_basic\",\"client_secret_post\",\"none\"],"
                         "\"revocation_endpoint\":\"" + base + "/oauth/revoke\"}\n");
  auto prm = s.get("/.well-known/oauth-protected-resource");
  EXPECT_EQ(prm.body, "{\"resource\":\"" + base + "/mcp\",\"authorization_servers\":[\"" + base +
                          "\"],\"scopes_supported\":[\"read\",\"write\",\"manage\"]}\n");
  for (const char* path : {"/.well-known/oauth-authorization-server", "/.well-known/oauth-protected-resource"}) {
    SCOPED_TRACE(path);
    // A browser client on another origin asks with OPTIONS first, so both documents answer it with
    // 204 and open CORS headers. Only GET and OPTIONS are allowed, which the PUT below confirms
    // with 405.
    auto opt = Fetch(s.port, "OPTIONS", path, {});
    EXPECT_EQ(opt.status, 204);
    EXPECT_EQ(opt.headers.Get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(opt.headers.Get("Access-Control-Allow-Methods"), "GET, OPTIONS");
    EXPECT_EQ(opt.headers.Get("Access-Control-Allow-Headers"), "Content-Type");
    auto put = Fetch(s.port, "PUT", path, {});
    EXPECT_EQ(put.status, 405);
    EXPECT_EQ(put.body, "Method not allowed\n");
  }
  // Without an integration there is no callback route.
  EXPECT_EQ(s.get("/oauth/integrations/authorize?state=x").status, 404);
}

// Two kinds of refusal are kept apart: a request that cannot be read as a registration gets a bare
// status, while readable JSON with unacceptable metadata gets an OAuth error body.
TEST(AuthorizationServer, Registration) {
  Served s(oauthConfig());
  const Hdrs json = {{"Content-Type", "application/json"}};
  // These rows fail on the method, the media type, the JSON or the size, and expect an empty body.
  // Sending Content-Type twice is refused even though both values are right, and a body of more
  // than 20000 bytes gets 413 rather than 400.
  struct {
    std::string name, method, body;
    Hdrs headers;
    int status;
  } refusals[] = {
      {"no type", "POST", "{}", {}, 400},
      {"form type", "POST", "{}", {{"Content-Type", "application/x-www-form-urlencoded"}}, 400},
      {"two types", "POST", "{}", {{"Content-Type", "application/json"}, {"Content-Type", "application/json"}}, 400},
      {"get", "GET", "", json, 405},
      {"not json", "POST", "{", json, 400},
      {"wrong member type", "POST", R"({"redirect_uris":"http://a/cb"})", json, 400},
      {"too large", "POST", R"({"client_name":")" + std::string(20000, 'x') + "\"}", json, 413},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    auto r = Fetch(s.port, c.method, "/oauth/register", c.headers, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, "");
  }
  // Redirect URIs and the other metadata the server acts on are checked where they enter.
  struct {
    // One bad entry refuses the whole registration: the row with two URIs starts with a valid
    // loopback address and still fails because of the second.
    std::string name, body, answer;
  } metadata[] = {
      {"no list", R"({"client_name":"n"})",
       oauthError("invalid_redirect_uri", "redirect_uris must list 1 to 10 URIs")},
      {"empty list", R"({"redirect_uris":[]})", oauthError("invalid_redirect_uri", "redirect_uris must list 1 to 10 URIs")},
      {"javascript", R"x({"redirect_uris":["javascript:alert(1)"]})x",
       oauthError("invalid_redirect_uri", "redirect URI scheme must be https or http")},
      {"any host over http", R"({"redirect_uris":["http://127.0.0.1:1/cb","http://evil.example/steal"]})",
       oauthError("invalid_redirect_uri", "redirect URI must use https unless its host is loopback")},
      {"fragment", R"({"redirect_uris":["https://app.example/cb#x"]})",
       oauthError("invalid_redirect_uri", "redirect URI must not have a fragment")},
      {"relative", R"({"redirect_uris":["/cb"]})", oauthError("invalid_redirect_uri", "redirect URI must be absolute")},
      {"unknown auth method", R"({"redirect_uris":["https://a.example/cb"],"token_endpoint_auth_method":"private_key_jwt"})",
       oauthError("invalid_client_metadata", "Unsupported token_endpoint_auth_method")},
      {"implicit grant", R"({"redirect_uris":["https://a.example/cb"],"grant_types":["implicit"]})",
       oauthError("invalid_client_metadata", "Unsupported grant type")},
      {"token response type", R"({"redirect_uris":["https://a.example/cb"],"response_types":["token"]})",
       oauthError("invalid_client_metadata", "Unsupported response type")},
  };
  for (const auto& c : metadata) {
    SCOPED_TRACE(c.name);
    auto r = s.post("/oauth/register", c.body, json);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.answer);
  }
  // An id that was never issued is reported as kNotFound. That kind must stay distinct from
  // kUnavailable, which stands for an outage further down.
  EXPECT_EQ(s.srv->authStorage()->GetClient("x").error().kind(), ErrorKind::kNotFound);

  // The media type decides, parameters aside.
  auto charset = s.post("/oauth/register", R"({"redirect_uris":["https://a.example/cb"]})",
                        {{"Content-Type", "Application/JSON ; charset=utf-8"}});
  EXPECT_EQ(charset.status, 201) << charset.body;
  // Left out of the request, the method defaults to basic authentication, so such a client has to
  // present its secret at the token endpoint.
  EXPECT_EQ(json::parse(charset.body).at("token_endpoint_auth_method"), "client_secret_basic");

  // The unknown member is ignored rather than refused, and neither it nor the empty scope appears
  // in the answer, as the key list below shows.
  auto r = s.post("/oauth/register", R"({"client_name":"n","redirect_uris":["http://127.0.0.1:9/cb"],"unknown":1,"scope":""})", json);
  ASSERT_EQ(r.status, 201);
  EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(r.headers.Get("Pragma"), "no-cache");
  EXPECT_EQ(r.headers.Get("Access-Control-Allow-Origin"), "*");  // the CORS layer wraps it
  auto v = json::parse(r.body).as_object();
  std::vector<std::string> keys;
  // A parsed object keeps its members in the order of the text, so the comparison checks the order
  // as well as the names.
  for (const auto& kv : v) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"client_id", "client_secret", "client_id_issued_at", "client_secret_expires_at",
                                            "redirect_uris", "token_endpoint_auth_method", "client_name"}));
  // The secret is announced as valid for 1800 seconds, that is 30 minutes, from the time of issue.
  EXPECT_EQ(v["client_secret_expires_at"].as_int64() - v["client_id_issued_at"].as_int64(), 1800);
  EXPECT_TRUE(s.srv->authStorage()->GetClient(std::string(v["client_id"].as_string())).ok());

  // One address registers a bounded number of clients a minute; then 429 with Retry-After.
  int created = 2;
  TestResponse last;
  // The count starts at 2 for the two registrations that succeeded above; the refused ones do not
  // use up the allowance. Eighteen more succeed, which makes 20, and the next one gets 429. The
  // limit of 40 only ends the loop if the server never refuses.
  while (created < 40) {
    last = s.post("/oauth/register", R"({"redirect_uris":["http://127.0.0.1:9/cb"]})", json);
    if (last.status != 201) break;
    ++created;
  }
  EXPECT_EQ(created, 20);
  EXPECT_EQ(last.status, 429);
  EXPECT_EQ(last.headers.Get("Retry-After"), "60");
  EXPECT_EQ(json::parse(last.body).at("error"), "temporarily_unavailable");
}

// Separates errors that may be sent to the client's redirect URI from those that may not. While
// the client or its redirect URI is not confirmed, the error is answered directly, since a
// redirect would send the browser to an address nobody registered.
TEST(AuthorizationServer, AuthorizeRefusalsAndRedirects) {
  Served s(oauthConfig());
  Client c = s.registerClient();
  Client withQuery = s.registerClient("http://127.0.0.1:1/cb?z=9&a=1");
  // Starts from a complete valid query and applies the changes, so a row differs from a good
  // request only in what it names. The marker <absent> removes a parameter, which is not the same
  // as sending it empty.
  auto q = [&](std::vector<std::pair<std::string, std::string>> changes, const Client& who) {
    FormValues v = {{"client_id", who.id}, {"redirect_uri", kRedirect}, {"response_type", "code"},
                    {"code_challenge", kChallenge}, {"code_challenge_method", "S256"}, {"scope", "read"}, {"state", "s1"}};
    for (auto& [k, val] : changes) {
      if (val == "<absent>") std::erase_if(v, [&](auto& kv) { return kv.first == k; });
      else SetValue(v, k, val);
    }
    return v;
  };
  // A row fills either body or location, chosen by its status: 400 for direct answers, 307 for
  // redirects. In the redirect with its own query, the registered parameters are kept and all
  // names are sorted, so a=1 comes first and z=9 last.
  struct {
    std::string name;
    FormValues query;
    int status;
    std::string body;      // direct answers
    std::string location;  // redirects
  } cases[] = {
      {"unparseable redirect", q({{"redirect_uri", "http://a b/"}}, c), 400,
       oauthError("invalid_request", "The redirect_uri parameter is missing or invalid"), ""},
      {"unknown client", q({{"client_id", "nope"}}, c), 400, oauthError("invalid_client", "Invalid client_id"), ""},
      {"unregistered redirect", q({{"redirect_uri", "http://127.0.0.1:1/other"}}, c), 400,
       oauthError("invalid_request", "The redirect_uri parameter is missing or invalid"), ""},
      {"plain method", q({{"code_challenge_method", "plain"}}, c), 307, "",
       kRedirect + "?error=invalid_request&error_description=Invalid+code_challenge_method&state=s1"},
      {"absent method and challenge", q({{"code_challenge_method", "<absent>"}, {"code_challenge", "<absent>"}}, c), 307, "",
       kRedirect + "?error=invalid_request&error_description=Missing+code_challenge&state=s1"},
      {"response type token", q({{"response_type", "token"}}, c), 307, "",
       kRedirect + "?error=unsupported_response_type&error_description=Invalid+response_type&state=s1"},
      {"two spaces in scope", q({{"scope", "read  write"}}, c), 307, "",
       kRedirect + "?error=invalid_scope&error_description=Invalid+scope&state=s1"},
      {"redirect with its own query", q({{"redirect_uri", "http://127.0.0.1:1/cb?z=9&a=1"}, {"response_type", "x"}}, withQuery), 307,
       "", "http://127.0.0.1:1/cb?a=1&error=unsupported_response_type&error_description=Invalid+response_type&state=s1&z=9"},
      {"malformed challenge", q({{"code_challenge", "short"}}, c), 307, "",
       kRedirect + "?error=invalid_request&error_description=Invalid+code_challenge&state=s1"},
      {"no state to echo", q({{"state", "<absent>"}, {"response_type", "x"}}, c), 307, "",
       kRedirect + "?error=unsupported_response_type&error_description=Invalid+response_type"},
  };
  // The requests carry no cookies, so no earlier approval can influence an answer.
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    auto r = s.authorize(t.query);
    EXPECT_EQ(r.status, t.status);
    if (t.status == 307) {
      EXPECT_EQ(r.headers.Get("Location"), t.location);
    } else {
      EXPECT_EQ(r.body, t.body);
      EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
    }
  }
  // Success: the consent page first, then the code and the state merged in, names in ascending order.
  Browser b;
  auto page = s.authorize(q({{"redirect_uri", "http://127.0.0.1:1/cb?z=9&a=1"}}, withQuery), &b);
  ASSERT_EQ(page.status, 200);
  auto ok = s.answer(b, page);
  ASSERT_EQ(ok.status, 303);
  std::string loc = ok.headers.Get("Location");
  auto code = FirstValue(*ParseForm(QueryOf(loc)), "code");
  // The registered query a=1 and z=9 survives, and the code and state are sorted in between them.
  // The code is random, so it is read from the URL first and then used to rebuild the expected
  // text.
  EXPECT_EQ(loc, "http://127.0.0.1:1/cb?a=1&code=" + code + "&state=s1&z=9");
  EXPECT_EQ(Fetch(s.port, "PUT", "/oauth/authorize", {}).status, 405);
}

// The consent answer is bound to the browser by a cookie and a form token that must agree. The
// test tries combinations of the two, then checks how long an approval lasts and whom it covers.
TEST(AuthorizationServer, ConsentCannotBeSkippedForgedOrFramed) {
  Served s(oauthConfig());
  // Registered by hand because the helper has a fixed client name, while this test needs markup in
  // the name. The method none makes it a public client, so the empty secret below is never used.
  auto named = s.post("/oauth/register", R"({"redirect_uris":["http://127.0.0.1:1/cb"],"client_name":"<b>Evil</b> & Co",)"
                                         R"("token_endpoint_auth_method":"none"})",
                      {{"Content-Type", "application/json"}});
  ASSERT_EQ(named.status, 201);
  Client c{std::string(json::parse(named.body).at("client_id").as_string()), ""};
  Browser victim;
  auto page = s.authorize(s.authorizeQuery(c, "read write"), &victim);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.Get("X-Frame-Options"), "DENY");
  EXPECT_NE(page.headers.Get("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);
  EXPECT_EQ(page.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.headers.Get("Cache-Control"), "no-store");
  // The name comes from whoever registered the client, so it must be shown as text. The check
  // after it makes sure that the raw tag does not appear in some other place.
  EXPECT_NE(page.body.find("&lt;b&gt;Evil&lt;/b&gt; &amp; Co"), std::string::npos) << page.body;
  EXPECT_EQ(page.body.find("<b>Evil"), std::string::npos);
  // The page has to show where the code will go, because the name alone can say anything.
  EXPECT_NE(page.body.find("127.0.0.1:1"), std::string::npos);
  EXPECT_NE(page.body.find("<li>write</li>"), std::string::npos);
  auto form = consentForm(page.body);
  std::string cookieLine = page.headers.Get("Set-Cookie");
  // The cookie is named after the flow and holds the same token as the form. With one cookie per
  // flow, two consent pages open in one browser do not overwrite each other. A search with rfind
  // at position 0 is a test for the start of the string.
  EXPECT_EQ(cookieLine.rfind("quivra_consent_" + form.flow + "=" + form.csrf + ";", 0), 0u) << cookieLine;
  EXPECT_NE(cookieLine.find("HttpOnly"), std::string::npos);
  // Strict keeps the browser from sending the cookie with a post that another site triggers, so
  // such a post arrives without it.
  EXPECT_NE(cookieLine.find("SameSite=Strict"), std::string::npos);

  // An attacker's own page gives it a token of its own, never the victim's.
  Browser attacker;
  auto other = consentForm(s.authorize(s.authorizeQuery(c), &attacker).body);
  const Hdrs formType = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // Takes flow and token apart from the browser, so a row can combine the cookies of one with the
  // form values of another.
  auto post = [&](Browser& b, const std::string& flow, const std::string& csrf, Hdrs h) {
    return b.fetch(s.port, "POST", "/oauth/authorize", h, EncodeForm({{"flow", flow}, {"csrf", csrf}, {"decision", "approve"}}));
  };
  Browser bare;
  struct {
    std::string name;
    // Stored as a function so that the request runs inside the loop, under the trace with the name
    // of the row, and not while the table is being built.
    std::function<TestResponse()> attempt;
    int status;
  } forgeries[] = {
      {"cross-site post without the cookie", [&] { return post(bare, form.flow, form.csrf, formType); }, 403},
      {"the victim's cookie, a guessed token", [&] { return post(victim, form.flow, "0123", formType); }, 403},
      {"the victim's cookie, the attacker's token", [&] { return post(victim, form.flow, other.csrf, formType); }, 403},
      {"the attacker's flow in the victim's browser", [&] { return post(victim, other.flow, other.csrf, formType); }, 403},
      {"not a form", [&] { return post(victim, form.flow, form.csrf, {{"Content-Type", "text/plain"}}); }, 400},
  };
  for (const auto& f : forgeries) {
    SCOPED_TRACE(f.name);
    auto r = f.attempt();
    EXPECT_EQ(r.status, f.status);
    // A refusal must not redirect, since a redirect is how a code would be handed out. None of the
    // attempts may use up the flow either: the real answer after the loop depends on it.
    EXPECT_FALSE(r.headers.Has("Location"));
  }
  // The real answer still works, once.
  auto approved = s.answer(victim, page);
  ASSERT_EQ(approved.status, 303);
  auto q = *ParseForm(QueryOf(approved.headers.Get("Location")));
  EXPECT_EQ(FirstValue(q, "state"), "st");
  std::string first = FirstValue(q, "code");
  // The accepted answer deleted the cookie and ended the flow, so posting the same page again gets
  // 403 and no second code.
  EXPECT_EQ(s.answer(victim, page).status, 403);  // its cookie is gone with it

  // Approved in this browser: no page the next time, and the earlier code stays valid.
  auto again = s.authorize(s.authorizeQuery(c), &victim);
  // The status is 307 because the redirect answers a GET directly; after the consent form it is
  // 303, which makes the browser follow with a GET. The first request was approved for read and
  // write, and this one asks only for read.
  ASSERT_EQ(again.status, 307) << again.body;
  std::string second = FirstValue(*ParseForm(QueryOf(again.headers.Get("Location"))), "code");
  // The codes are exchanged in the order they were issued, after both exist, so issuing the second
  // must not have replaced the first.
  EXPECT_EQ(s.exchange(c, first).status, 200);
  EXPECT_EQ(s.exchange(c, second).status, 200);
  // Another browser, or another client in this browser, sees the page.
  EXPECT_EQ(s.authorize(s.authorizeQuery(c), &bare).status, 200);
  Client d = s.registerClient();
  // An approval belongs to one client: the same browser and the same redirect URI with a new
  // client id show the page again.
  EXPECT_EQ(s.authorize(s.authorizeQuery(d), &victim).status, 200);

  // Denial reaches the client as access_denied with its state.
  Browser denier;
  // The inner authorize call completes before answer starts, so the cookie of the page is in the
  // jar by the time the denial is posted.
  auto denied = s.answer(denier, s.authorize(s.authorizeQuery(c), &denier), "deny");
  ASSERT_EQ(denied.status, 303);
  EXPECT_EQ(denied.headers.Get("Location"),
            kRedirect + "?error=access_denied&error_description=The+user+denied+the+request&state=st");
}

// The rows share one valid code, and it is exchanged successfully only after them. A refusal that
// consumed the code would therefore show up as a failure of the later exchange.
TEST(AuthorizationServer, CodeExchangeRefusals) {
  Served s(oauthConfig());
  Client c = s.registerClient(kRedirect, "client_secret_basic");
  // A public client, used to present a code that was issued to someone else and to send an id that
  // contradicts the basic credentials.
  Client other = s.registerClient();
  std::string code = s.code(c);
  // Builds the header from user and password joined by a colon and encoded in Base64. An empty
  // password still sends the colon, which is different from sending no credentials.
  auto basic = [&](const std::string& user, const std::string& pass) {
    return Hdrs{{"Content-Type", "application/x-www-form-urlencoded"}, {"Authorization", "Basic " + Base64Encode(user + ":" + pass)}};
  };
  const Hdrs formType = {{"Content-Type", "application/x-www-form-urlencoded"}};
  const Hdrs good = basic(c.id, c.secret);
  struct {
    std::string name;
    FormValues form;
    Hdrs headers;
    int status;
    std::string body;
    // Empty by default, so only the row that puts its code in the URL needs to set it. That row
    // expects a missing code, so the token endpoint must read its parameters from the body alone.
    std::string query = "";
  } cases[] = {
      {"no client id", {{"grant_type", "authorization_code"}, {"code", code}, {"code_verifier", kVerifier}}, formType, 400,
       oauthError("invalid_request", "Missing client_id")},
      {"client credentials", {{"grant_type", "client_credentials"}}, good, 400, oauthError("invalid_grant", "Invalid grant_type")},
      {"no verifier", {{"grant_type", "authorization_code"}, {"code", code}}, good, 400,
       oauthError("invalid_request", "Missing code_verifier")},
      {"one-character verifier", {{"grant_type", "authorization_code"}, {"code", code}, {"code_verifier", "a"}}, good, 400,
       oauthError("invalid_request", "Invalid code_verifier")},
      {"no code", {{"grant_type", "authorization_code"}, {"code_verifier", kVerifier}}, good, 400,
       oauthError("invalid_request", "Missing code")},
      {"code in the query string", {{"grant_type", "authorization_code"}, {"code_verifier", kVerifier}}, good, 400,
       oauthError("invalid_request", "Missing code"), "?code=" + code},
      {"wrong code", {{"grant_type", "authorization_code"}, {"code", "x"}, {"code_verifier", kVerifier}}, good, 400,
       oauthError("invalid_grant", "The authorization code is invalid")},
      {"a client id as code", {{"grant_type", "authorization_code"}, {"code", c.id}, {"code_verifier", kVerifier}}, good, 400,
       oauthError("invalid_grant", "The authorization code is invalid")},
      {"another client's code", {{"grant_type", "authorization_code"}, {"client_id", other.id}, {"code", code},
       {"code_verifier", kVerifier}}, formType, 400, oauthError("invalid_grant", "The authorization code is invalid")},
      {"no secret", {{"grant_type", "authorization_code"}, {"client_id", c.id}, {"code", code}, {"code_verifier", kVerifier}},
       formType, 401, oauthError("invalid_client", "Client authentication failed")},
      {"wrong secret in the form", {{"grant_type", "authorization_code"}, {"client_id", c.id}, {"client_secret", "wrong"},
       {"code", code}, {"code_verifier", kVerifier}}, formType, 401, oauthError("invalid_client", "Client authentication failed")},
      {"right secret by the wrong method", {{"grant_type", "authorization_code"}, {"client_id", c.id},
       {"client_secret", c.secret}, {"code", code}, {"code_verifier", kVerifier}}, formType, 401,
       oauthError("invalid_client", "Client authentication failed")},
      {"empty basic password", {{"grant_type", "authorization_code"}, {"code", code}, {"code_verifier", kVerifier}},
       basic(c.id, ""), 401, oauthError("invalid_client", "Client authentication failed")},
      {"wrong basic password", {{"grant_type", "authorization_code"}, {"code", code}, {"code_verifier", kVerifier}},
       basic(c.id, "wrong"), 401, oauthError("invalid_client", "Client authentication failed")},
      {"two client ids", {{"grant_type", "authorization_code"}, {"client_id", other.id}, {"code", code},
       {"code_verifier", kVerifier}}, good, 400, oauthError("invalid_request", "Two different client ids")},
      {"wrong verifier", {{"grant_type", "authorization_code"}, {"code", code}, {"code_verifier", std::string(43, 'x')}}, good,
       400, oauthError("invalid_grant", "PKCE verification failed")},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    auto r = s.post("/oauth/token" + t.query, EncodeForm(t.form), t.headers);
    EXPECT_EQ(r.status, t.status);
    EXPECT_EQ(r.body, t.body);
    // Rows with basic credentials carry two headers and form rows carry one, so the size tells
    // them apart. A 401 names the Basic scheme to a client that tried it; for form rows the header
    // is not checked.
    if (t.status == 401 && t.headers.size() == 2) {
      EXPECT_EQ(r.headers.Get("WWW-Authenticate"), "Basic realm=\"oauth\"");
    }
  }
  EXPECT_EQ(s.post("/oauth/token", "a=%zz").status, 400);
  EXPECT_EQ(s.get("/oauth/token").status, 405);

  // None of the refusals used the code up; the right secret over basic authentication works.
  auto ok = s.post("/oauth/token", EncodeForm({{"grant_type", "authorization_code"}, {"code", code}, {"code_verifier", kVerifier}}),
                   good);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.headers.Get("Cache-Control"), "no-store");
  auto v = json::parse(ok.body).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : v) keys.emplace_back(kv.key());
  // The order of the members is part of the comparison here too, because the parsed object keeps
  // the order of the text.
  EXPECT_EQ(keys, (std::vector<std::string>{"access_token", "token_type", "expires_in", "refresh_token", "scope", "issued_at"}));
  EXPECT_EQ(v["token_type"], "Bearer");
  // Equals the default lifetime in oauthConfig.
  EXPECT_EQ(v["expires_in"], 3600);
  EXPECT_EQ(v["scope"], "read");
  EXPECT_TRUE(ParseRfc3339(v["issued_at"].as_string()).has_value()) << v["issued_at"];

  // A code is exchanged once.
  auto twice = s.post("/oauth/token", EncodeForm({{"grant_type", "authorization_code"}, {"code", code}, {"code_verifier", kVerifier}}),
                      good);
  EXPECT_EQ(twice.body, oauthError("invalid_grant", "The authorization code is invalid"));

  // A client_secret_post client authenticates with the form's secret.
  Client poster = s.registerClient(kRedirect, "client_secret_post");
  // The arguments are evaluated before the post, so the inner code call has gone through its own
  // consent by the time the form is sent.
  auto posted = s.post("/oauth/token", EncodeForm({{"grant_type", "authorization_code"}, {"client_id", poster.id},
                                                   {"client_secret", poster.secret}, {"code", s.code(poster)},
                                                   {"code_verifier", kVerifier}}));
  EXPECT_EQ(posted.status, 200) << posted.body;

  // A code older than its lifetime is refused the same way.
  std::string fresh = s.code(other);
  // Reads the flow without taking it, so the same code can be stored again with an older issue
  // time. This avoids waiting for a real code to expire.
  auto stored = s.srv->authStorage()->GetFlow(storage::FlowSpace::kCode, fresh);
  ASSERT_TRUE(stored.ok());
  storage::OauthFlow old = *stored;
  // One second more than the lifetime, so the code is past its end however quickly the test runs.
  old.CodeIssuedAt -= storage::kAuthCodeLifetimeSeconds + 1;
  ASSERT_TRUE(s.srv->authStorage()->PutFlow(storage::FlowSpace::kCode, fresh, old).ok());
  EXPECT_EQ(s.exchange(other, fresh).body, oauthError("invalid_grant", "The authorization code is invalid"));

  // Nothing secret reaches the log.
  for (const auto& secret : {code, std::string(v["access_token"].as_string()), std::string(v["refresh_token"].as_string()),
                             kVerifier, c.secret})
    EXPECT_FALSE(s.logs.Has(secret));
}

// A code or refresh token may be redeemed once even when requests arrive together. Looking the
// value up and deleting it in two separate steps would let two threads win.
TEST(AuthorizationServer, ConcurrentExchangesAndRefreshesHaveOneWinner) {
  Served s(oauthConfig());
  Client c = s.registerClient();
  // Eight threads run the same attempt. One must get 200 and the other seven invalid_grant;
  // another answer is counted in neither total, so it makes the sums wrong. The threads are joined
  // before the counters are read and before the captured variables go away.
  auto race = [&](const std::function<TestResponse()>& attempt) {
    std::atomic<int> ok{0}, refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&] {
        auto r = attempt();
        if (r.status == 200) ++ok;
        else if (r.body.find("invalid_grant") != std::string::npos) ++refused;
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(refused.load(), 7);
  };
  std::string code = s.code(c);
  race([&] { return s.exchange(c, code); });
  // A fresh sign-in, so the refresh race does not depend on the pair won in the first race.
  auto t = s.tokens(c);
  std::string refresh(t["refresh_token"].as_string());
  race([&] {
    return s.post("/oauth/token", EncodeForm({{"grant_type", "refresh_token"}, {"client_id", c.id}, {"refresh_token", refresh}}));
  });
}

TEST(AuthorizationServer, RefreshAndRevoke) {
  Served s(oauthConfig());
  Client c = s.registerClient();
  Client other = s.registerClient();
  auto t = s.tokens(c, "read write");
  std::string refresh(t["refresh_token"].as_string()), access(t["access_token"].as_string());
  // Sends the client id without a secret, which suits public clients only. An empty scope leaves
  // the parameter out, as opposed to sending an empty one.
  auto refreshWith = [&](const Client& who, const std::string& token, const std::string& scope = "") {
    FormValues f = {{"grant_type", "refresh_token"}, {"client_id", who.id}, {"refresh_token", token}};
    if (!scope.empty()) f.emplace_back("scope", scope);
    return s.post("/oauth/token", EncodeForm(f));
  };
  struct {
    std::string name;
    // Holds an answer, not a call: the requests run one after the other while the table is being
    // built, and the loop only compares. The same refresh token has to survive all of these
    // refusals, because it is used successfully afterwards.
    TestResponse r;
    std::string body;
  } refusals[] = {
      {"missing", refreshWith(c, ""), oauthError("invalid_grant", "Missing refresh_token")},
      {"unknown", refreshWith(c, "nope"), oauthError("invalid_grant", "Invalid refresh_token")},
      {"access token as refresh token", refreshWith(c, access), oauthError("invalid_grant", "Invalid refresh_token")},
      {"another client's", refreshWith(other, refresh), oauthError("invalid_grant", "Invalid refresh_token")},
      {"scope not granted", refreshWith(c, refresh, "manage"), oauthError("invalid_grant", "Invalid token scope")},
  };
  for (const auto& x : refusals) {
    SCOPED_TRACE(x.name);
    EXPECT_EQ(x.r.status, 400);
    EXPECT_EQ(x.r.body, x.body);
  }
  // A narrower scope is only checked: the new pair keeps the old pair's scope; the old pair is gone.
  auto ok = refreshWith(c, refresh, "read");
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto next = json::parse(ok.body).as_object();
  EXPECT_EQ(next["scope"], "read write");
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // Refreshing ends the old access token as well, although its own lifetime is not over.
  EXPECT_EQ(s.mcp(access, ping).status, 401);
  std::string newAccess(next["access_token"].as_string());
  EXPECT_EQ(s.mcp(newAccess, ping).status, 200);
  // The rotated refresh token presented again: refused, and the pair issued from it is revoked
  // (whoever holds a copy of a stolen token cannot keep a pair alive).
  EXPECT_EQ(refreshWith(c, refresh).body, oauthError("invalid_grant", "Invalid refresh_token"));
  // Works just before the old refresh token is reused and fails just after, so the reuse is what
  // ended the pair.
  EXPECT_EQ(s.mcp(newAccess, ping).status, 401);
  EXPECT_EQ(refreshWith(c, std::string(next["refresh_token"].as_string())).body,
            oauthError("invalid_grant", "Invalid refresh_token"));

  // A confidential client refreshes with its secret only; a client that is gone refreshes nothing.
  Client conf = s.registerClient(kRedirect, "client_secret_basic");
  // Done with basic authentication by hand, because the exchange helper sends no secret.
  auto ct = s.post("/oauth/token", EncodeForm({{"grant_type", "authorization_code"}, {"code", s.code(conf)}, {"code_verifier", kVerifier}}),
                   {{"Content-Type", "application/x-www-form-urlencoded"}, {"Authorization", "Basic " + Base64Encode(conf.id + ":" + conf.secret)}});
  ASSERT_EQ(ct.status, 200) << ct.body;
  std::string confRefresh(json::parse(ct.body).at("refresh_token").as_string());
  // Holding the refresh token is not enough: refreshWith sends no secret, and this client was
  // registered with one.
  EXPECT_EQ(refreshWith(conf, confRefresh).status, 401);
  Client gone = s.registerClient();
  std::string goneRefresh(s.tokens(gone)["refresh_token"].as_string());
  // Deleted directly in the storage, after the tokens were issued, to leave a refresh token whose
  // client no longer exists.
  s.srv->authStorage()->DeleteClient(gone.id);
  EXPECT_EQ(refreshWith(gone, goneRefresh).body, oauthError("invalid_client", "Client authentication failed"));

  // Revocation: a missing token is an error; an unknown one is fine; a refresh token ends its pair.
  Client d = s.registerClient();
  auto td = s.tokens(d);
  EXPECT_EQ(s.post("/oauth/revoke", "").body, oauthError("invalid_request", "Missing token"));
  // An unknown token answers 200 like a known one, so the answer does not tell whether a token
  // existed.
  EXPECT_EQ(s.post("/oauth/revoke", "token=unknown").status, 200);
  EXPECT_EQ(s.get("/oauth/revoke").status, 405);
  EXPECT_EQ(s.post("/oauth/revoke", "token=" + std::string(td["refresh_token"].as_string())).status, 200);
  // Revoking the refresh token ends the access token of the pair. The lines after it test the
  // opposite direction.
  EXPECT_EQ(s.mcp(std::string(td["access_token"].as_string()), ping).status, 401);
  // Goes on with d, whose first pair was just revoked, so the next sign-in also shows that
  // revocation ends a pair and not the client.
  c = d;
  auto t2 = s.tokens(c);
  std::string a2(t2["access_token"].as_string());
  EXPECT_EQ(s.post("/oauth/revoke", "token=" + a2).status, 200);
  EXPECT_EQ(refreshWith(c, std::string(t2["refresh_token"].as_string())).body, oauthError("invalid_grant", "Invalid refresh_token"));
}

TEST(BearerCheck, BuiltInTokensAtTheEndpoint) {
  Served s(oauthConfig());
  Client c = s.registerClient();
  std::string challenge = "Bearer resource_metadata=\"http://127.0.0.1:0"
                          "/.well-known/oauth-protected-resource\", scope=\"read\"";
  // Puts a pair straight into the storage, because the authorization flow would not issue an empty
  // scope or a lifetime of 0. The names are derived from the arguments, for example tok-read3600,
  // so each combination gives its own token.
  auto issue = [&](const std::string& scope, uint64_t lifetime) {
    storage::AuthToken t;
    t.AccessToken = "tok-" + scope + std::to_string(lifetime);
    t.RefreshToken = "ref-" + t.AccessToken;
    t.TokenType = "Bearer";
    t.Scope = scope;
    t.ExpiresIn = lifetime;
    // Issued one second ago, so that a lifetime of 0 is clearly over, while 3600 leaves almost an
    // hour.
    t.IssuedAt = std::chrono::system_clock::now() - std::chrono::seconds(1);
    EXPECT_TRUE(s.srv->authStorage()->AddAuthToken(t).ok());
    return t.AccessToken;
  };
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // A missing or invalid token gives 401, a valid one without the required scope 403. Holding
  // write does not include read. A request without a token gets a challenge with no error code,
  // since nothing was presented that could be wrong.
  struct {
    std::string name, token;
    Hdrs extra;
    int status;
    std::string body, error;  // error: the challenge's error code
  } cases[] = {
      {"no token", "", {}, 401, "no bearer token\n", ""},
      {"unknown token", "nope", {}, 401, "invalid access token\n", "invalid_token"},
      {"no scope", issue("", 3600), {}, 403, "insufficient scope\n", "insufficient_scope"},
      {"only write", issue("write", 3600), {}, 403, "insufficient scope\n", "insufficient_scope"},
      {"lifetime 0", issue("read", 0), {}, 401, "invalid access token\n", "invalid_token"},
      {"read", issue("read", 3600), {}, 200, "{\"jsonrpc\":\"2.0\",\"result\":{},\"id\":1}\n", ""},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    auto r = s.mcp(t.token, ping, t.extra);
    EXPECT_EQ(r.status, t.status);
    EXPECT_EQ(r.body, t.body);
    if (t.status == 401 || t.status == 403) {
      // The 403 answers carry the challenge too, and it names the scope the client would need.
      EXPECT_EQ(r.headers.Get("WWW-Authenticate"), challenge + (t.error.empty() ? "" : ", error=\"" + t.error + "\""));
      EXPECT_FALSE(r.headers.Has("Server"));
    }
  }
  // An OPTIONS request needs no token.
  EXPECT_EQ(Fetch(s.port, "OPTIONS", "/mcp", {}).status, 200);

  // The verifier itself: a pair past its lifetime is refused by the check as expired.
  auto storage = std::make_shared<storage::InMemoryAuthStorage>();
  // Issued 10 seconds ago with a lifetime of 5, so it ended 5 seconds ago.
  storage::AuthToken old;
  old.AccessToken = "a";
  old.RefreshToken = "r";
  old.Scope = "read";
  old.IssuedAt = std::chrono::system_clock::now() - std::chrono::seconds(10);
  old.ExpiresIn = 5;
  ASSERT_TRUE(storage->AddAuthToken(old).ok());
  // This verifier accepts whatever token it is given and only reports the expiry time, so the
  // refusal has to come from TokenCheck itself.
  TokenCheck check([&](const Context&, const std::string&, const http::Request&) -> std::variant<TokenInfo, TokenError> {
    TokenInfo info;
    info.scopes = {"read"};
    info.expiration = old.ExpiresAt();
    return info;
  }, BearerOptions{{"read"}, ""}, true);
  http::Request r;
  r.headers.Set("Authorization", "Bearer a");
  auto verdict = check.Evaluate(r);
  ASSERT_TRUE(std::holds_alternative<TokenRefusal>(verdict));
  EXPECT_EQ(std::get<TokenRefusal>(verdict).message, "token expired");
  TokenCheck noExpiry([](const Context&, const std::string&, const http::Request&) -> std::variant<TokenInfo, TokenError> {
    return TokenInfo{};
  }, std::nullopt, true);
  // A verifier that reports no expiry is refused here, with its own message. The introspection
  // test accepts an answer without exp, so that path must treat the case differently.
  EXPECT_EQ(std::get<TokenRefusal>(noExpiry.Evaluate(r)).message, "token missing expiration");
}

// A tool can only be called inside a session, so the test goes through the handshake: initialize
// yields the session id, the initialized notification confirms it, and the tool call carries the
// same id and token.
TEST(BearerCheck, TheToolHandlersSeeThePair) {
  Served s(oauthConfig());
  Client c = s.registerClient();
  auto t = s.tokens(c, "read write");
  std::string access(t["access_token"].as_string());
  auto init = s.mcp(access, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
  std::string sid = init.headers.Get("Mcp-Session-Id");
  ASSERT_FALSE(sid.empty()) << init.body;
  // A notification has no id and gets no result, so it is acknowledged with 202 instead of 200.
  EXPECT_EQ(s.mcp(access, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", {{"Mcp-Session-Id", sid}}).status, 202);
  auto call = s.mcp(access, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"whoami","arguments":{}}})",
                    {{"Mcp-Session-Id", sid}});
  EXPECT_NE(call.body.find("scope=read write"), std::string::npos) << call.body;
}

TEST(AuthorizationServer, HostileInputsLeaveTheServerServing) {
  Served s(oauthConfig());
  Client c = s.registerClient();
  std::string good(s.tokens(c)["access_token"].as_string());
  const Hdrs json = {{"Content-Type", "application/json"}};
  const Hdrs formType = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // Takes the text after the scheme as it stands, so a row can send credentials that do not decode
  // or that have no colon. Both are treated like a missing client id, not like a server error.
  auto basicOf = [](const std::string& raw) {
    return Hdrs{{"Content-Type", "application/x-www-form-urlencoded"}, {"Authorization", "Basic " + raw}};
  };
  std::string longToken(8000, 'a');
  // The expected status separates a request that is badly formed from one that is merely not
  // authorized: a broken escape or broken JSON gives 400, a consent answer without a valid flow
  // 403, and a useless bearer token 401.
  struct {
    std::string name, method, path, body;
    Hdrs headers;
    int status;
    std::string answer;  // empty: not checked
  } cases[] = {
      {"deeply nested registration", "POST", "/oauth/register", std::string(5000, '[') + std::string(5000, ']'), json, 400, ""},
      {"registration not an object", "POST", "/oauth/register", "[1,2]", json, 400, ""},
      {"registration with NUL bytes", "POST", "/oauth/register", std::string("{\"client_name\":\"a\0b\"}", 20), json, 400, ""},
      {"undecodable basic credentials", "POST", "/oauth/token", "grant_type=authorization_code", basicOf("!!!!"), 400,
       oauthError("invalid_request", "Missing client_id")},
      {"basic credentials without a colon", "POST", "/oauth/token", "grant_type=authorization_code", basicOf(Base64Encode("nocolon")),
       400, oauthError("invalid_request", "Missing client_id")},
      {"a form of separators", "POST", "/oauth/token", std::string(100000, '&'), formType, 400,
       oauthError("invalid_request", "Missing client_id")},
      {"truncated escape in the query", "POST", "/oauth/token?client_id=%", "", formType, 400, ""},
      {"revoke with a bad escape", "POST", "/oauth/revoke", "token=%G1", formType, 400, ""},
      {"redirect uri with a NUL", "GET", "/oauth/authorize?client_id=" + c.id + "&redirect_uri=http://a/%00", "", {}, 400,
       oauthError("invalid_request", "The redirect_uri parameter is missing or invalid")},
      {"empty query", "GET", "/oauth/authorize", "", {}, 400,
       oauthError("invalid_request", "The redirect_uri parameter is missing or invalid")},
      {"consent answer without a flow", "POST", "/oauth/authorize", "flow=" + std::string(5000, 'f'), formType, 403, ""},
      {"a long bearer token", "POST", "/mcp", "{}", {{"Authorization", "Bearer " + longToken}}, 401, "invalid access token\n"},
      {"a tab-separated bearer", "POST", "/mcp", "{}", {{"Authorization", "Bearer\t" + good + "\tx"}}, 401, "no bearer token\n"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    auto r = Fetch(s.port, t.method, t.path, t.headers, t.body);
    EXPECT_EQ(r.status, t.status) << r.body;
    if (!t.answer.empty()) {
      EXPECT_EQ(r.body, t.answer);
    }
    // Sent after each case with a token issued before the first one, so a crash or lost state is
    // pinned to the row that caused it.
    EXPECT_EQ(s.mcp(good, R"({"jsonrpc":"2.0","id":1,"method":"ping"})").status, 200);
  }
}

// An integration whose consent page is a fixed URL, whose code "good" exchanges for Ada's token
// and "mallory" for Mallory's, and which names the account of a token.
struct FakeIntegration : integrations::Integration {
  // The short form asks for no forced consent, so both overloads build their URL in one place.
  std::string GetOAuthRedirectURL(const std::string& state) override { return GetOAuthRedirectURL(state, false); }
  std::string GetOAuthRedirectURL(const std::string& state, bool askConsent) override {
    // The prompt=consent part is the marker the test searches for to see whether the gateway asked
    // for a new consent. The state comes last and is read back from this URL by stateOf.
    return std::string("https://consent.example/auth?") + (askConsent ? "prompt=consent&" : "") + "state=" + state;
  }
  Result<storage::OAuthToken> ExchangeOauthCode(const Context&, const std::string& code) override {
    // Codes other than these two fail, which stands for a provider that refuses the exchange.
    if (code != "good" && code != "mallory") return Error("exchange refused");
    storage::OAuthToken t;
    t.AccessToken = code == "good" ? "google-token" : "mallory-token";
    return t;
  }
  Result<std::string> UserIdentity(const Context&, const storage::OAuthToken& t) override {
    // The identity follows from the token, so each of the two codes leads to a different account.
    return std::string(t.AccessToken == "google-token" ? "ada@example.org" : "mallory@example.org");
  }
  // Succeeds without adding tools, so the server can start with this integration and whoami stays
  // the tool under test.
  Status LoadMCP(mcp::Engine&, const std::string&) override { return Ok(); }
};

// With an integration the browser takes a detour: gateway consent, integration consent, callback
// to the gateway, then the redirect to the client. Client and integration each have a state of
// their own, and the test follows both.
TEST(AuthorizationServer, IntegrationDetour) {
  Served s(oauthConfig(), std::make_shared<FakeIntegration>());
  Client c = s.registerClient();
  // The browser's way to the integration's consent page: the gateway's own consent page first
  // unless this browser approved the client before.
  auto toConsent = [&](Browser& b, bool expectPage = true) {
    // Returns the URL of the integration's consent page. When a page is expected it is answered
    // first; with a remembered approval the first answer is already the redirect. The status check
    // makes a wrong expectation visible before the URL is examined.
    auto r = s.authorize(s.authorizeQuery(c), &b);
    EXPECT_EQ(r.status, expectPage ? 200 : 307);
    if (r.status == 200) r = s.answer(b, r);
    std::string loc = r.headers.Get("Location");
    EXPECT_EQ(loc.rfind("https://consent.example/auth?", 0), 0u) << loc;
    return loc;
  };
  auto stateOf = [](const std::string& loc) { return FirstValue(*ParseForm(QueryOf(loc)), "state"); };
  // The rest is appended directly to the state, so it has to begin with an ampersand or be empty.
  auto callback = [&](Browser& b, const std::string& state, const std::string& rest) {
    return b.fetch(s.port, "GET", "/oauth/integrations/authorize?state=" + state + rest);
  };

  Browser ada;
  // The first visit, so the gateway page is expected. Ada's browser remembers the approval from
  // here on, which is why later calls pass false.
  std::string first = toConsent(ada);
  EXPECT_NE(first.find("prompt=consent"), std::string::npos);  // no account has approved the client yet
  struct {
    std::string name, query, location;
  } failures[] = {
      {"integration error", "&error=access_denied", kRedirect + "?error=access_denied&error_description=Server+error&state=st"},
      {"no code", "", kRedirect + "?error=access_denied&error_description=Third+party+integration+auth+failed&state=st"},
      {"exchange refused", "&code=bad", kRedirect + "?error=access_denied&error_description=Third+party+integration+auth+failed&state=st"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    // Each row starts a new flow, because a state can be used once. A failure of the integration
    // still ends at the client with access_denied and the client's own state, so the client is not
    // left waiting.
    auto r = callback(ada, stateOf(toConsent(ada, false)), f.query);
    EXPECT_EQ(r.status, 307);
    EXPECT_EQ(r.headers.Get("Location"), f.location);
  }

  // Account substitution: the callback is looked up by integration state only, and must come back
  // to the browser that started the flow.
  std::string state = stateOf(toConsent(ada, false));
  // Has not started a flow, so it lacks the cookies that tie Ada's state to her browser.
  Browser mallory;
  const std::string invalidState = oauthError("invalid_state", "The state parameter is missing or invalid");
  // The first rows present values that do exist on the server, but in another role, to show that
  // neither a client id nor an authorization code is found as a state. The last row has the right
  // state and the wrong browser.
  struct {
    std::string name, state;
    Browser* from;
  } substitutions[] = {
      {"the client id as state", c.id, &ada},
      {"a code as state", s.code(c), &ada},
      {"unknown state", "unknown", &ada},
      {"the victim's state from another browser", state, &mallory},
  };
  for (const auto& t : substitutions) {
    SCOPED_TRACE(t.name);
    // The fake integration would accept the code mallory, so the 400 can only come from the check
    // of the state and the browser.
    auto r = callback(*t.from, t.state, "&code=mallory");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, invalidState);
  }

  // The victim's own callback still succeeds: the client gets its code and state, and the pair
  // carries the victim's integration token to the tools.
  auto r = callback(ada, state, "&code=good");
  ASSERT_EQ(r.status, 307);
  auto q = *ParseForm(QueryOf(r.headers.Get("Location")));
  // The client gets back the state it sent when authorizing, not the one used between the gateway
  // and the integration.
  EXPECT_EQ(FirstValue(q, "state"), "st");
  EXPECT_EQ(callback(ada, state, "&code=good").status, 400);  // a state is good once
  auto tok = s.exchange(c, FirstValue(q, "code"));
  ASSERT_EQ(tok.status, 200) << tok.body;
  std::string access(json::parse(tok.body).at("access_token").as_string());
  auto pair = s.srv->authStorage()->GetAuthToken(access);
  ASSERT_TRUE(pair.ok());
  // Asserted before the dereference below, since a pair issued without an integration has no such
  // token.
  ASSERT_TRUE((*pair)->IntegrationToken);
  EXPECT_EQ((*pair)->IntegrationToken->AccessToken, "google-token");
  // Opens a session with the new token, so that the tool call shows the integration token arriving
  // in the handler's context and not only in the storage.
  auto init = s.mcp(access, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
  std::string sid = init.headers.Get("Mcp-Session-Id");
  s.mcp(access, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", {{"Mcp-Session-Id", sid}});
  auto call = s.mcp(access, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"whoami","arguments":{}}})",
                    {{"Mcp-Session-Id", sid}});
  EXPECT_NE(call.body.find("integration=google-token"), std::string::npos) << call.body;

  // Now that the account approved the client, this browser goes to the integration without
  // forcing its consent again; another browser still sees the gateway's page first.
  EXPECT_EQ(toConsent(ada, false).find("prompt=consent"), std::string::npos);
  Browser fresh;
  // A new browser has no remembered approval and no known account, so it gets both the gateway
  // page and the forced consent.
  EXPECT_NE(toConsent(fresh, true).find("prompt=consent"), std::string::npos);
}

// With the authorization data in Redis and Redis away, every auth route answers 503 (a client
// keeps its tokens and retries) and no answer carries the challenge; once Redis is back, the same
// token works and a new sign-in succeeds.
bool contract_wait(const std::function<bool()>& cond) {
  // Polls every 100 ms for up to 15 seconds, on the steady clock so that a change of the system
  // time does not matter. The condition is tried once more after the deadline, so a success during
  // the last pause still counts.
  auto end = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return cond();
}

// An outage must not look like a refusal: a client that gets 401 may discard tokens that are still
// good. The test covers a Redis that is gone and one that accepts no work, since the first fails
// quickly and the second only by a timeout.
TEST(AuthorizationServer, StorageOutageIsUnavailableNeverUnauthorized) {
  testing::RedisServer redis;
  ASSERT_TRUE(redis.Running()) << redis.Error();
  config::Config conf = oauthConfig();
  // Only the authorization data moves to Redis; sessions and events stay in memory and are not
  // affected by the outage.
  conf.AuthStorage->Type = "redis";
  conf.Redis = config::RedisConfig{redis.Addr(), "", "", 0};
  Served s(conf);
  Client c = s.registerClient();
  auto t = s.tokens(c);
  std::string access(t["access_token"].as_string()), refresh(t["refresh_token"].as_string());
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // Proves that the token works before the outage, so a failure below is due to Redis.
  ASSERT_EQ(s.mcp(access, ping).status, 200);

  // Stopped comes first. It loses the data and forces a new sign-in, while pausing keeps the data,
  // so the second round can check that the same token works again.
  for (bool paused : {false, true}) {
    SCOPED_TRACE(paused ? "redis not answering" : "redis stopped");
    if (paused) redis.Pause();
    else redis.Stop();
    struct {
      std::string name;
      // The lambdas capture by reference and the table is built anew in each round, so they use
      // the client and tokens that the previous round may have replaced.
      std::function<TestResponse()> call;
    } calls[] = {
        {"token check", [&] { return s.mcp(access, ping); }},
        {"refresh", [&] { return s.post("/oauth/token", EncodeForm({{"grant_type", "refresh_token"}, {"client_id", c.id},
                                                                    {"refresh_token", refresh}})); }},
        {"register", [&] { return s.post("/oauth/register", R"({"redirect_uris":["http://127.0.0.1:1/cb"]})",
                                         {{"Content-Type", "application/json"}}); }},
        {"authorize", [&] { return s.authorize(s.authorizeQuery(c)); }},
        {"revoke", [&] { return s.post("/oauth/revoke", "token=" + access); }},
    };
    for (const auto& call : calls) {
      SCOPED_TRACE(call.name);
      auto r = call.call();
      // Either status means that the request may be tried again later; which one arrives is left
      // open.
      EXPECT_TRUE(r.status == 503 || r.status == 504) << r.status << " " << r.body;
      EXPECT_FALSE(r.headers.Has("WWW-Authenticate"));
    }
    if (paused) redis.Resume();
    else ASSERT_TRUE(redis.Restart());
    // Redis keeps nothing across a restart here (no persistence): sign in anew after it.
    if (!paused) {
      // Waits until a registration succeeds, because the helpers below expect success at the first
      // try and the server may need a moment to connect again.
      ASSERT_TRUE(contract_wait([&] {
        return s.post("/oauth/register", R"({"redirect_uris":["http://127.0.0.1:1/cb"]})", {{"Content-Type", "application/json"}})
                   .status == 201;
      }));
      c = s.registerClient();
      auto fresh = s.tokens(c);
      access = std::string(fresh["access_token"].as_string());
      refresh = std::string(fresh["refresh_token"].as_string());
    }
    // Closes the round: after a pause this is the old token, after a restart the new one.
    EXPECT_TRUE(contract_wait([&] { return s.mcp(access, ping).status == 200; }));
  }
}

// A storage whose n-th call fails as an unreachable store would (every call from n on, with
// `sticky`), for failure injection.
class FlakyStorage final : public storage::AuthStorage {
 public:
  explicit FlakyStorage(int failAt) : failAt_(failAt) {}
  // Counts the calls that go through fail. The test compares it with the planned failure to see
  // whether the sequence ever got that far.
  int calls = 0;

  Status AddClient(const storage::RegisterResponse& c, const std::string& a) override {
    // The failure is decided before the real storage is touched, so a failing call has no effect
    // and is not a write that went through with its answer lost.
    return fail() ? down() : real_.AddClient(c, a);
  }
  Result<storage::RegisterResponse> GetClient(const std::string& id) override {
    if (fail()) return down();
    return real_.GetClient(id);
  }
  // Returns nothing and so cannot report a failure. It is therefore not counted; counting it would
  // spend a failure on a call that nobody can notice.
  void DeleteClient(const std::string& id) override { real_.DeleteClient(id); }
  Status PutFlow(storage::FlowSpace sp, const std::string& k, const storage::OauthFlow& f) override {
    return fail() ? down() : real_.PutFlow(sp, k, f);
  }
  Result<storage::OauthFlow> GetFlow(storage::FlowSpace sp, const std::string& k) override {
    if (fail()) return down();
    return real_.GetFlow(sp, k);
  }
  Result<storage::OauthFlow> TakeFlow(storage::FlowSpace sp, const std::string& k) override {
    if (fail()) return down();
    // Skipped when the call fails, so an outage does not consume the flow.
    return real_.TakeFlow(sp, k);
  }
  Status PutApproval(const std::string& sub, const storage::RegisterResponse& c, const std::string& v) override {
    return fail() ? down() : real_.PutApproval(sub, c, v);
  }
  Result<std::string> GetApproval(const std::string& sub, const std::string& id) override {
    if (fail()) return down();
    return real_.GetApproval(sub, id);
  }
  Status AddAuthToken(const storage::AuthToken& t) override { return fail() ? down() : real_.AddAuthToken(t); }
  Result<std::shared_ptr<const storage::AuthToken>> GetAuthToken(const std::string& t) override {
    if (fail()) return down();
    return real_.GetAuthToken(t);
  }
  Result<std::shared_ptr<const storage::AuthToken>> GetRefreshToken(const std::string& t) override {
    if (fail()) return down();
    return real_.GetRefreshToken(t);
  }
  Status RefreshToken(const std::string& old, const storage::AuthToken& next) override {
    return fail() ? down() : real_.RefreshToken(old, next);
  }
  Result<std::string> GetRotated(const std::string& t) override {
    if (fail()) return down();
    return real_.GetRotated(t);
  }
  void DeleteAuthToken(const std::string& t) override { real_.DeleteAuthToken(t); }

 private:
  // The comparison is for equality, so exactly one call fails. With failAt_ 3, calls 1 and 2 pass,
  // the third fails, and the fourth and later ones pass again.
  bool fail() { return ++calls == failAt_; }
  // The kind kUnavailable is what lets a handler answer with an outage instead of an invalid
  // credential.
  static Error down() { return Error(ErrorKind::kUnavailable, "redis: connection closed by server"); }
  int failAt_;
  storage::InMemoryAuthStorage real_;
};

// An answer kept in memory.
class MemoryWriter final : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    // The first status stays, as it would on a connection where the header has already been sent.
    if (!status_) status_ = status;
  }
  Status Write(std::string_view data) override {
    // Writing a body without a status means 200, and a status set earlier is kept.
    if (!status_) status_ = 200;
    body += data;
    return Ok();
  }
  Status Flush() override { return Ok(); }
  bool HeaderSent() const override { return status_ != 0; }
  // Returns 0 while nothing has been written, so a handler that gives no answer does not pass for
  // one that succeeded.
  int StatusCode() const override { return status_; }
  std::string body;

 private:
  http::Headers headers_;
  int status_ = 0;
};

// Fail the n-th storage call of a whole sign-in, for every n: the step that meets the failure
// answers "unavailable" (503, or a redirect with temporarily_unavailable), never a credential
// error that would make a client throw its credentials away, never 401 with a challenge.
TEST(AuthorizationServer, AStorageFailureAtAnyStepIsAnOutageNotARefusal) {
  LogCapture logs;
  const std::string redirect = "http://127.0.0.1:1/cb";
  // The number of the call that fails, and the count of passes in which some step reported an
  // outage.
  int n = 1, outages = 0;
  for (bool finished = false; !finished; ++n) {
    SCOPED_TRACE("storage call " + std::to_string(n) + " fails");
    // New storage and a new server for each pass, so the call count starts at 0 and neither
    // clients nor registration limits carry over.
    auto storage = std::make_shared<FlakyStorage>(n);
    AuthorizationServerOptions o;
    o.storage = storage;
    o.metaData = NewMetaData("http://127.0.0.1:8080");
    AuthorizationServer as(std::move(o));
    // Uses the same storage, so the token lookup of the bearer check is one of the numbered calls
    // and gets its turn to fail.
    TokenCheck check(verifyTokenOAuth(storage), BearerOptions{{"read"}, "http://h/prm"}, true);
    bool failedOnce = false;
    // One step: the answer is either what a healthy store gives, or an outage.
    auto step = [&](http::Request r, bool authorize = false) {
      MemoryWriter w;
      // Set by hand because there is no connection to take the address from.
      r.remoteAddr = "10.1.1.1:5000";
      // The flag selects the handler for authorization because the GET request below has no path
      // set.
      if (authorize) as.oauthAuthorizeHandler(w, r);
      else if (r.path == "/oauth/register") as.oauthRegisterHandler(w, r);
      else if (r.path == "/oauth/token") as.oauthTokenHandler(w, r);
      else as.oauthRevokeHandler(w, r);
      std::string loc = w.Header().Get("Location");
      // Before the redirect URI is confirmed, an outage can only be answered directly with 503.
      // After that it may travel to the client as a redirect, so both forms count.
      bool outage = w.StatusCode() == 503 || loc.find("error=temporarily_unavailable") != std::string::npos;
      // These checks hold for each step, failed or not: in this sequence the credentials are
      // always right, so an answer that calls them invalid is wrong.
      EXPECT_NE(w.StatusCode(), 401) << w.body;
      EXPECT_EQ(w.body.find("invalid_"), std::string::npos) << w.body;
      EXPECT_EQ(loc.find("error=invalid"), std::string::npos) << loc;
      if (outage) failedOnce = true;
      return std::make_pair(outage, std::move(w));
    };
    auto form = [](std::string path, const FormValues& f, Hdrs h = {}) {
      http::Request r;
      r.method = "POST";
      r.path = std::move(path);
      r.headers.Set("Content-Type", "application/x-www-form-urlencoded");
      // Runs after the form type is set, so a caller can add a cookie or replace the type.
      for (auto& [k, v] : h) r.headers.Set(k, v);
      r.body = EncodeForm(f);
      return r;
    };
    // The sequence runs in a lambda that is called at once, so a return at the first outage ends
    // this pass but not the loop. Each step needs the result of the one before it, so there is
    // nothing to continue with after a failure.
    [&] {
      http::Request reg;
      reg.method = "POST";
      reg.path = "/oauth/register";
      reg.headers.Set("Content-Type", "application/json");
      reg.body = R"({"redirect_uris":[")" + redirect + R"("],"token_endpoint_auth_method":"none"})";
      auto [o1, w1] = step(reg);
      if (o1) return;
      ASSERT_EQ(w1.StatusCode(), 201) << w1.body;
      std::string id(json::parse(w1.body).at("client_id").as_string());
      http::Request az;
      az.method = "GET";
      az.query = EncodeForm({{"client_id", id}, {"redirect_uri", redirect}, {"response_type", "code"},
                             {"code_challenge", kChallenge}, {"code_challenge_method", "S256"}, {"scope", "read"}});
      auto [o2, w2] = step(az, true);
      if (o2) return;
      ASSERT_EQ(w2.StatusCode(), 200) << w2.body;
      auto f = consentForm(w2.body);
      // Writes the cookie by hand, in the form the consent page sets it: the flow in the name and
      // the form token as the value.
      auto answer = form("/oauth/authorize", {{"flow", f.flow}, {"csrf", f.csrf}, {"decision", "approve"}},
                         {{"Cookie", "quivra_consent_" + f.flow + "=" + f.csrf}});
      auto [o3, w3] = step(answer, true);
      if (o3) return;
      ASSERT_EQ(w3.StatusCode(), 303) << w3.body;
      std::string code = FirstValue(*ParseForm(QueryOf(w3.Header().Get("Location"))), "code");
      auto [o4, w4] = step(form("/oauth/token", {{"grant_type", "authorization_code"}, {"client_id", id}, {"code", code},
                                                 {"code_verifier", kVerifier}}));
      if (o4) return;
      ASSERT_EQ(w4.StatusCode(), 200) << w4.body;
      auto t = json::parse(w4.body).as_object();
      http::Request mcp;
      mcp.headers.Set("Authorization", "Bearer " + std::string(t["access_token"].as_string()));
      auto verdict = check.Evaluate(mcp);
      // The check returns a refusal instead of writing an answer, so it is examined apart from
      // step. The error code must be empty, because a code such as invalid_token would blame the
      // token for the outage.
      if (auto* refusal = std::get_if<TokenRefusal>(&verdict)) {
        EXPECT_EQ(refusal->status, 503);
        EXPECT_EQ(refusal->error, "");
        failedOnce = true;
        return;
      }
      auto [o5, w5] = step(form("/oauth/token", {{"grant_type", "refresh_token"}, {"client_id", id},
                                                 {"refresh_token", std::string(t["refresh_token"].as_string())}}));
      if (o5) return;
      ASSERT_EQ(w5.StatusCode(), 200) << w5.body;
      // Revokes the access token from the refresh and not the first one, which the refresh has
      // already ended.
      auto [o6, w6] = step(form("/oauth/revoke", {{"token", std::string(json::parse(w5.body).at("access_token").as_string())}}));
      if (o6) return;
      EXPECT_EQ(w6.StatusCode(), 200);
    }();
    // An ASSERT inside the lambda only leaves the lambda, so a fatal failure has to be passed on
    // here.
    if (::testing::Test::HasFatalFailure()) return;
    // Adds 1 for a pass with an outage. A pass without one does not end the loop by itself: a
    // failing call whose error is tolerated leaves failedOnce false, but the call count has then
    // reached n, and the loop goes on.
    outages += failedOnce;
    // Once the failing call lies past the whole sequence, nothing failed: done.
    finished = !failedOnce && storage->calls < n;
    // Ends the test if the sequence never outgrows the failing call, instead of looping for ever.
    ASSERT_LT(n, 100);
  }
  // Every call on the way failed once; the approval is only remembered, so its failure is no outage.
  EXPECT_GT(n, 10);
  // After the loop n is two more than the number of counted calls. With 14 calls, the 15th pass is
  // the clean one, n ends at 16, and at least 12 outages are needed, which leaves room for two
  // failures without an outage.
  EXPECT_GE(outages, n - 4) << n;
}

// ---------------------------------------------------------------------------------------------
// Introspection against a small identity provider on loopback.

struct IdentityProvider {
  // The answer is chosen by the token in the request, so a test selects a behaviour by the token
  // it sends. The handler holds this, so the object must stay in place until the server is
  // stopped.
  IdentityProvider() {
    http::ServerOptions o;
    o.address = "127.0.0.1";
    o.port = 0;
    auto s = http::Server::Listen(o, [this](http::ResponseWriter& w, http::Request& r) {
      {
        // Held only while the request is recorded. The slow answer would otherwise block a test
        // that reads these fields.
        std::lock_guard lk(mu);
        lastBody = r.body;
        lastAuth = r.headers.Get("Authorization");
        lastType = r.headers.Get("Content-Type");
        lastAccept = r.headers.Get("Accept");
      }
      std::string token = FirstValue(*ParseForm(r.body), "token");
      // Seconds since the epoch, one hour ahead, computed for each request so that a long test run
      // does not make the token expire.
      int64_t exp = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() + 3600;
      w.Header().Set("Content-Type", "application/json");
      if (token == "active") {
        (void)w.Write(R"({"active":true,"scope":"read  write","exp":)" + std::to_string(exp) + R"(,"sub":"u1"})");
      } else if (token == "writer") {
        (void)w.Write(R"({"active":true,"scope":"write","exp":)" + std::to_string(exp) + "}");
      } else if (token == "no-exp") {
        (void)w.Write(R"({"active":true,"scope":"read"})");
      } else if (token == "unauthorized") {
        // Rejects the gateway that asks, which says nothing about the token being checked.
        w.WriteHeader(401);
      } else if (token == "garbage") {
        (void)w.Write("<html>");
      } else if (token == "huge") {
        (void)w.Write(R"({"active":true,"pad":")" + std::string(200000, 'x') + "\"}");
      } else if (token == "slow") {
        // Longer than the 200 ms deadline that the test sets, so the caller has to give up before
        // this answer is written.
        std::this_thread::sleep_for(1500ms);
        (void)w.Write(R"({"active":true})");
      } else {
        (void)w.Write(R"({"active":false})");
      }
    });
    EXPECT_TRUE(s.ok());
    server = std::move(s).value();
    server->Serve();
    // Built after listening has begun, since the port was left to the system.
    url = "http://127.0.0.1:" + std::to_string(server->Port()) + "/introspect";
  }
  // Stops the handler before the mutex and the strings it writes to are destroyed.
  ~IdentityProvider() { (void)server->Shutdown(3s); }
  std::unique_ptr<http::Server> server;
  std::string url;
  std::mutex mu;
  // They describe the latest request only, so a test has to read them before it sends another.
  std::string lastBody, lastAuth, lastType, lastAccept;
};

TEST(Introspection, AnswersOfTheIdentityProvider) {
  LogCapture logs;
  IdentityProvider idp;
  config::Config conf = oauthConfig();
  // The external provider takes the place of the built-in server, since start-up refuses some
  // combinations of methods. The routes of the built-in server are then gone, which the 404 below
  // confirms.
  conf.Auth->OAuth.reset();
  // The secret contains a colon on purpose, to show that only the first colon separates the id
  // from the secret.
  conf.Auth->ExternalAuth = config::ExternalAuthConfig{"https://idp.example", idp.url, {}, "gw", "p:w"};
  Served s(conf);
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // Only an answer about the token leads to 401 or 403. When the provider refuses the gateway,
  // sends no JSON or sends too much, the result is 500, so the caller is not told that its token
  // is bad. The doubled space in the scope of the active token does no harm.
  struct {
    std::string token;
    int status;
    std::string body;
  } cases[] = {
      {"active", 200, "{\"jsonrpc\":\"2.0\",\"result\":{},\"id\":1}\n"},
      {"inactive", 401, "invalid token\n"},
      {"writer", 403, "insufficient scope\n"},
      {"no-exp", 200, "{\"jsonrpc\":\"2.0\",\"result\":{},\"id\":1}\n"},
      {"unauthorized", 500, "introspection failed with status 401\n"},
      {"garbage", 500, "introspection answer is not a JSON object\n"},
      {"huge", 500, "introspection answer is larger than 65536 bytes\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    auto r = s.mcp(c.token, ping);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  {
    std::lock_guard lk(idp.mu);
    // The last row of the table was huge, so its token is the one recorded.
    EXPECT_EQ(idp.lastBody, "token=huge&token_type_hint=access_token");
    EXPECT_EQ(idp.lastAuth, "Basic " + Base64Encode("gw:p:w"));
    EXPECT_EQ(idp.lastType, "application/x-www-form-urlencoded");
    EXPECT_EQ(idp.lastAccept, "application/json");
  }
  // The metadata names the provider; without configured scopes it has none.
  EXPECT_EQ(s.get("/.well-known/oauth-protected-resource").body,
            "{\"resource\":\"http://127.0.0.1:0"
                "/mcp\",\"authorization_servers\":[\"https://idp.example\"]}\n");
  EXPECT_EQ(s.get("/oauth/register").status, 404);

  // A slow provider is given up at the deadline: the request fails, it does not hang.
  auto verify = verifyTokenExternalAuth(*conf.Auth->ExternalAuth, IntrospectionLimits{200ms, 65536});
  auto start = std::chrono::steady_clock::now();
  auto verdict = verify(Context::Background(), "slow", http::Request{});
  // The limit lies between the deadline of 200 ms and the answer after 1500 ms, so passing proves
  // that the call was cut short, with a second to spare on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);
  ASSERT_TRUE(std::holds_alternative<TokenError>(verdict));
  // The kind marks a provider that could not be asked, as opposed to a token it refused.
  EXPECT_EQ(std::get<TokenError>(verdict).kind, TokenError::kUnavailable);
  EXPECT_EQ(std::get<TokenError>(verdict).message, "introspection timed out");
  // Nothing listening: a 500 as well.
  config::ExternalAuthConfig closed{"", "http://127.0.0.1:1/x", {}, "", ""};
  // The port is closed, so the connection itself fails. The verifier must report that as an error
  // value and not throw.
  EXPECT_TRUE(std::holds_alternative<TokenError>(verifyTokenExternalAuth(closed)(Context::Background(), "t", http::Request{})));
}

TEST(StartUp, AuthMethodsAndStorages) {
  LogCapture logs;
  // Needed only for the last part; the rows that name redis fail before a connection is attempted,
  // because no redis section is set.
  testing::RedisServer redis;
  ASSERT_TRUE(redis.Running()) << redis.Error();
  struct {
    std::string name;
    // Applied to a fresh copy of the valid configuration, so each row has one thing wrong and its
    // message cannot come from another row's change.
    std::function<void(config::Config&)> change;
    std::string error;
  } cases[] = {
      {"static and built-in", [](config::Config& c) { c.Auth->AuthToken = "t"; },
       "cannot use both authToken and externalAuth or built-in oauth configuration at the same time"},
      {"no method", [](config::Config& c) { c.Auth->OAuth.reset(); }, "auth section names no method: set authToken, externalAuth or oauth"},
      {"redis without a redis section", [](config::Config& c) { c.AuthStorage->Type = "redis"; }, "redis storage is not configured"},
      {"unknown", [](config::Config& c) { c.AuthStorage->Type = "disk"; }, "unknown auth storage type: disk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config conf = oauthConfig();
    c.change(conf);
    auto s = server::NewStreamableServer(conf);
    // Building the server succeeds even with a bad auth section; the error appears only in Start.
    // A caller has to check both results.
    ASSERT_TRUE(s.ok());
    auto started = (*s)->Start();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().message(), c.error);
  }
  // With a redis section, the authorization data goes to Redis.
  config::Config conf = oauthConfig();
  conf.AuthStorage->Type = "redis";
  conf.Redis = config::RedisConfig{redis.Addr(), "", "", 0};
  auto s = server::NewStreamableServer(conf);
  ASSERT_TRUE(s.ok());
  auto started = (*s)->Start();
  ASSERT_TRUE(started.ok()) << started.error().message();
  // The cast gives null for another storage class, so this confirms that the type in the
  // configuration decided which one was built.
  EXPECT_NE(dynamic_cast<storage::RedisAuthStorage*>((*s)->authStorage().get()), nullptr);
  EXPECT_TRUE((*started)->Shutdown(std::chrono::seconds(2)).ok());
}

}  // namespace
}  // namespace quivra::auth
