// The cost of authorization: the bearer check with each verifier that never waits (in process and
// as the difference between a ping with and without a token on a real server), and the sign-in
// sequence register -> authorize -> consent -> token in process, and a returning user's
// authorize -> token over loopback HTTP.
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>

#include "auth/authorization_server.h"
#include "auth/form.h"
#include "auth/token_check.h"
#include "auth/verifiers.h"
#include "http/test_client.h"
#include "server/streamable_server.h"
#include "storage/auth/in_memory_auth_storage.h"
#include "util/ids.h"
#include "util/log.h"

namespace {

using namespace quivra;
using Hdrs = std::vector<std::pair<std::string, std::string>>;

// This string goes out as code_verifier in the token request, while kChallenge goes out at
// authorize with method S256. PKCE defines the challenge as the unpadded base64url SHA-256 of the
// verifier, so the two constants must be changed together.
const std::string kVerifier = "dBjftJeZ4CVP-mJ0kzJAAA9ErPkKvX0lhfFvaHvLUfI";
const std::string kChallenge = "VIela6aytEX8QOX04qaalozuFhzSydBqY7rDMtLzhSw";

// The sink is set through a global function and this struct has no destructor that puts the former
// one back, so the silence outlasts the object. Declare it before anything that logs at start-up.
struct Quiet {
  // Info-level lines are formatted as in production, then dropped.
  Quiet() { log::SetSink([](std::string_view) {}); }
};

// A writer that keeps the answer in memory.
class MemoryWriter final : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    // The first status wins: WriteHeader(201) followed by WriteHeader(500) leaves 201.
    if (!status_) status_ = status;
  }
  Status Write(std::string_view data) override {
    // A body written before any status implies 200, so a handler that only writes still reports
    // success to StatusCode().
    if (!status_) status_ = 200;
    body += data;
    return Ok();
  }
  Status Flush() override { return Ok(); }
  // Status 0 doubles as "no header yet", which is why no separate flag is kept.
  bool HeaderSent() const override { return status_ != 0; }
  int StatusCode() const override { return status_; }
  std::string body;

 private:
  http::Headers headers_;
  int status_ = 0;
};

// Raises each of these limits to 2^30, about 1.07 billion. The benchmarks preload up to 100,000
// token pairs and register a new client on each sign-in, so ordinary limits could end a run with
// refusals instead of timings.
storage::AuthLimits unbounded() {
  storage::AuthLimits l;
  l.maxClients = l.maxClientsPerAddress = l.registrationsPerAddressPerMinute = 1u << 30;
  l.maxFlows = l.maxFlowsPerClient = l.maxTokenPairs = l.maxTokenPairsPerClient = 1u << 30;
  l.maxApprovals = l.maxApprovalsPerClient = 1u << 30;
  return l;
}

// The consent page's hidden field `name`.
std::string formField(const std::string& html, const std::string& name) {
  // For the name `flow` the marker is name="flow" value=" and the result is what follows, up to
  // the next quote. The two attributes must stand in this order with one space between them.
  // Entities in the value are not decoded.
  std::string marker = "name=\"" + name + "\" value=\"";
  size_t at = html.find(marker);
  // An absent field gives an empty string, not an error, so the caller sees the failure only in a
  // later step.
  if (at == std::string::npos) return "";
  at += marker.size();
  return html.substr(at, html.find('"', at) - at);
}

// Preloads `pairs` token pairs with fresh ids, so that a lookup runs against a storage of
// realistic size. The token a benchmark checks is added by the benchmark itself.
std::shared_ptr<storage::InMemoryAuthStorage> filledStorage(size_t pairs) {
  auto s = std::make_shared<storage::InMemoryAuthStorage>(unbounded());
  for (size_t i = 0; i < pairs; ++i) {
    storage::AuthToken t;
    t.AccessToken = NewId();
    t.RefreshToken = NewId();
    t.Scope = "read write";
    t.ExpiresIn = 3600;
    // Lifetime and issue time are set together, since the expiry of a token follows from both.
    t.IssuedAt = std::chrono::system_clock::now();
    (void)s->AddAuthToken(t);
  }
  return s;
}

void BM_BearerCheckBuiltIn(benchmark::State& state) {
  Quiet q;
  // Filling happens before the timed loop. With the argument 100000 the storage holds 100,001
  // pairs in the end, the checked one being added last.
  auto storage = filledStorage(static_cast<size_t>(state.range(0)));
  storage::AuthToken t;
  t.AccessToken = NewId();
  t.RefreshToken = NewId();
  t.Scope = "read";
  t.ExpiresIn = 3600;
  t.IssuedAt = std::chrono::system_clock::now();
  (void)storage->AddAuthToken(t);
  // The required scope is `read`, which the token above carries; the two must agree or the check
  // refuses.
  auth::TokenCheck check(auth::verifyTokenOAuth(storage), auth::BearerOptions{{"read"}, "http://h/.well-known/oauth-protected-resource"},
                         true);
  http::Request r;
  // The request is built once and reused, so the loop times the check and not the building of
  // headers.
  r.headers.Set("Authorization", "Bearer " + t.AccessToken);
  for (auto _ : state) {
    auto v = check.Evaluate(r);
    // Evaluate answers with a variant, and TokenInfo is the alternative that means the token was
    // accepted. Without this test a fast refusal would pass for a fast check.
    if (!std::holds_alternative<auth::TokenInfo>(v)) state.SkipWithError("refused");
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
// Running with 1 and with 100,000 preloaded pairs shows whether the cost of a check grows with the
// number of stored tokens.
BENCHMARK(BM_BearerCheckBuiltIn)->Arg(1)->Arg(100000);

void BM_BearerCheckStatic(benchmark::State& state) {
  // The verifier's token and the one in the header below must be the same text. No bearer options
  // are given here, whereas the benchmark above asks for a scope.
  auth::TokenCheck check(auth::verifyToken("s3cret-token"), std::nullopt, true);
  http::Request r;
  r.headers.Set("Authorization", "Bearer s3cret-token");
  for (auto _ : state) benchmark::DoNotOptimize(check.Evaluate(r));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BearerCheckStatic);

// ---- a real server on loopback

struct Served {
  // The configuration must be complete before the server is made from it, and the server must be
  // started before its port can be asked for. The port is read back from the running server
  // because none is set here.
  explicit Served(bool oauth) {
    conf.HostName = "127.0.0.1";
    conf.Addr = "127.0.0.1";
    conf.McpEndpoint = "/mcp";
    conf.StreamBufferSize = 1024;
    conf.Mcp = config::McpConfig{};
    if (oauth) {
      // Only the OAuth variant fills conf.Auth, so the open and the protected server differ in
      // nothing else set here.
      conf.Auth = config::AuthConfig{};
      conf.Auth->OAuth = config::OAuthConfig{3600, std::nullopt};
    }
    server = std::move(server::NewStreamableServer(conf)).value();
    running = std::move(server->Start()).value();
    port = running->Port();
  }
  config::Config conf;
  std::unique_ptr<server::StreamableServer> server;
  // Members are destroyed in reverse order, so this handle is released before the server it came
  // from.
  std::shared_ptr<server::RunningServer> running;
  uint16_t port = 0;
};

// A function-local static is initialized once even when several benchmark threads arrive together,
// so all threads share one server. The sink is declared first so that it is in place before the
// server starts.
Served& openServer() {
  static Quiet q;
  static Served s(false);
  return s;
}
Served& oauthServer() {
  static Quiet q;
  static Served s(true);
  return s;
}

// Puts a token pair straight into the server's own storage, which spares the ping benchmark a
// whole sign-in. Each benchmark thread calls this before its loop and so gets a token of its own.
std::string readToken(Served& s) {
  storage::AuthToken t;
  t.AccessToken = NewId();
  t.RefreshToken = NewId();
  t.Scope = "read";
  t.ExpiresIn = 3600;
  t.IssuedAt = std::chrono::system_clock::now();
  (void)s.server->authStorage()->AddAuthToken(t);
  return t.AccessToken;
}

// Each thread opens its own connection and MCP session: initialize, then the initialized
// notification, then pings. The handshake stays outside the timed loop. An empty token means that
// no Authorization header is sent.
void pingLoop(benchmark::State& state, Served& s, const std::string& token) {
  testing::TestConn c(s.port);
  Hdrs h = {{"Accept", "application/json, text/event-stream"}, {"Content-Type", "application/json"}};
  if (!token.empty()) h.push_back({"Authorization", "Bearer " + token});
  c.SendRequest("POST", "/mcp", h,
                R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})");
  std::string sid = c.ReadResponse().headers.Get("Mcp-Session-Id");
  // Requests after initialize must name the session, so the id joins the headers that the
  // notification and the pings share.
  h.push_back({"Mcp-Session-Id", sid});
  // The answer to the notification has to be read although it is not used: left on the connection,
  // it would be taken for the answer to the first ping.
  c.SendRequest("POST", "/mcp", h, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  (void)c.ReadResponse();
  for (auto _ : state) {
    c.SendRequest("POST", "/mcp", h, R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
    if (c.ReadResponse().status != 200) {
      state.SkipWithError("request failed");
      // SkipWithError does not end a range-for loop, so the loop has to be left explicitly.
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PingOpen(benchmark::State& state) { pingLoop(state, openServer(), ""); }
void BM_PingBuiltInToken(benchmark::State& state) {
  auto& s = oauthServer();
  pingLoop(state, s, readToken(s));
}
// Much of the work happens on the server's threads, so wall-clock time is measured instead of the
// CPU time of the benchmark thread.
BENCHMARK(BM_PingOpen)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_PingBuiltInToken)->Threads(1)->Threads(8)->UseRealTime();

// ---- the sign-in sequence

void BM_SignInInProcess(benchmark::State& state) {
  Quiet q;
  auth::AuthorizationServerOptions o;
  // Nothing is removed between iterations, so clients and tokens pile up in this storage for the
  // length of the run.
  o.storage = std::make_shared<storage::InMemoryAuthStorage>(unbounded());
  o.metaData = auth::NewMetaData("http://127.0.0.1:8080");
  auth::AuthorizationServer as(std::move(o));
  // The redirect is never followed, so nothing has to listen at this address; only the Location
  // header is read.
  const std::string redirect = "http://127.0.0.1:1/cb";
  for (auto _ : state) {
    MemoryWriter reg;
    http::Request r;
    r.method = "POST";
    r.headers.Set("Content-Type", "application/json");
    r.body = R"({"redirect_uris":[")" + redirect + R"("],"client_name":"bench","token_endpoint_auth_method":"none"})";
    as.oauthRegisterHandler(reg, r);
    // The new client id is needed by both the authorize and the token request below.
    std::string id(boost::json::parse(reg.body).at("client_id").as_string());

    MemoryWriter authz;
    http::Request a;
    a.method = "GET";
    // The redirect URI must be the registered one. The challenge sent here binds the code to
    // kVerifier, which the token request presents.
    a.query = auth::EncodeForm({{"client_id", id}, {"redirect_uri", redirect}, {"response_type", "code"},
                                {"code_challenge", kChallenge}, {"code_challenge_method", "S256"}, {"scope", "read"}, {"state", "s"}});
    as.oauthAuthorizeHandler(authz, a);
    // The user approves on the consent page: its form goes back with the page's cookie.
    std::string flow = formField(authz.body, "flow"), csrf = formField(authz.body, "csrf");
    MemoryWriter consent;
    http::Request p;
    p.method = "POST";
    p.headers.Set("Content-Type", "application/x-www-form-urlencoded");
    // The csrf value travels twice, in the cookie and in the form, and the cookie's name contains
    // the flow id. With flow F and csrf C the header is quivra_consent_F=C.
    p.headers.Set("Cookie", "quivra_consent_" + flow + "=" + csrf);
    p.body = auth::EncodeForm({{"flow", flow}, {"csrf", csrf}, {"decision", "approve"}});
    as.oauthAuthorizeHandler(consent, p);
    std::string code = auth::FirstValue(*auth::ParseForm(auth::QueryOf(consent.Header().Get("Location"))), "code");

    MemoryWriter tok;
    http::Request t;
    t.method = "POST";
    t.headers.Set("Content-Type", "application/x-www-form-urlencoded");
    // The client registered with the auth method `none`, so it sends its id in the body and proves
    // itself with the PKCE verifier, not with a secret.
    t.body = auth::EncodeForm({{"grant_type", "authorization_code"}, {"client_id", id}, {"code", code}, {"code_verifier", kVerifier}});
    as.oauthTokenHandler(tok, t);
    // One status test stands for the whole sequence, because this request succeeds only with the
    // id and the code gained in the steps before.
    if (tok.StatusCode() != 200) {
      state.SkipWithError("sign-in failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignInInProcess);

// A returning user: the client registered and approved in this browser once per process (the
// registrations of one address are rate-limited).
struct ReturningUser {
  // browserCookie holds a bare name=value pair, ready for a Cookie header. It stays empty when the
  // sign-up fails, and callers test for that.
  std::string id, browserCookie, authorizePath;
};
const ReturningUser& returningUser(Served& s) {
  // The lambda runs on the first call only, while other threads wait for it. Later calls get the
  // same user whatever server they pass, so all callers must use the same one.
  static const ReturningUser u = [&] {
    ReturningUser r;
    testing::TestConn c(s.port);
    const std::string redirect = "http://127.0.0.1:1/cb";
    c.SendRequest("POST", "/oauth/register", {{"Content-Type", "application/json"}},
                  R"({"redirect_uris":[")" + redirect + R"("],"client_name":"bench","token_endpoint_auth_method":"none"})");
    auto reg = c.ReadResponse();
    // Returning early leaves browserCookie empty, which BM_SignInOverHttp reports as a failed
    // sign-up.
    if (reg.status != 201) return r;
    r.id = std::string(boost::json::parse(reg.body).at("client_id").as_string());
    r.authorizePath = "/oauth/authorize?" + auth::EncodeForm({{"client_id", r.id}, {"redirect_uri", redirect},
                                                              {"response_type", "code"}, {"code_challenge", kChallenge},
                                                              {"code_challenge_method", "S256"}, {"scope", "read"},
                                                              {"state", "s"}});
    // No cookie is sent here, so the server has no earlier approval to go by and answers with the
    // consent page.
    c.SendRequest("GET", r.authorizePath, {});
    auto page = c.ReadResponse();
    std::string flow = formField(page.body, "flow"), csrf = formField(page.body, "csrf");
    c.SendRequest("POST", "/oauth/authorize",
                  {{"Content-Type", "application/x-www-form-urlencoded"}, {"Cookie", "quivra_consent_" + flow + "=" + csrf}},
                  auth::EncodeForm({{"flow", flow}, {"csrf", csrf}, {"decision", "approve"}}));
    // An answer may set several cookies, each in its own header. Only quivra_browser is kept, cut
    // at the first semicolon: "quivra_browser=abc; Path=/" becomes "quivra_browser=abc".
    for (const auto& line : c.ReadResponse().headers.Values("Set-Cookie"))
      if (line.rfind("quivra_browser=", 0) == 0) r.browserCookie = line.substr(0, line.find(';'));
    return r;
  }();
  return u;
}

// Over HTTP on one keep-alive connection per thread: a returning user's authorize, then token.
void BM_SignInOverHttp(benchmark::State& state) {
  auto& s = oauthServer();
  const auto& user = returningUser(s);
  if (user.browserCookie.empty()) {
    state.SkipWithError("sign-up failed");
    return;
  }
  testing::TestConn c(s.port);
  const std::string& id = user.id;
  const std::string& authorize = user.authorizePath;
  const std::string& browser = user.browserCookie;
  for (auto _ : state) {
    // The cookie stands for the earlier approval, so the redirect with the code comes at once and
    // the consent step falls away.
    c.SendRequest("GET", authorize, {{"Cookie", browser}});
    auto authz = c.ReadResponse();
    // An authorization code is good for one exchange, so each iteration must fetch a new one.
    std::string code = auth::FirstValue(*auth::ParseForm(auth::QueryOf(authz.headers.Get("Location"))), "code");
    c.SendRequest("POST", "/oauth/token", {{"Content-Type", "application/x-www-form-urlencoded"}},
                  auth::EncodeForm({{"grant_type", "authorization_code"}, {"client_id", id}, {"code", code}, {"code_verifier", kVerifier}}));
    if (c.ReadResponse().status != 200) {
      state.SkipWithError("token failed");
      break;
    }
  }
  // One item is one complete sign-in, which here means two HTTP requests.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignInOverHttp)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
