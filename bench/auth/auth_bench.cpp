// The cost of authorization: the bearer check with each verifier that never waits (in process and
// as the difference between a ping with and without a token on a real server), and the sign-in
// sequence register -> authorize -> token (in process and over loopback HTTP).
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

const std::string kVerifier = "dBjftJeZ4CVP-mJ0kzJAAA9ErPkKvX0lhfFvaHvLUfI";
const std::string kChallenge = "VIela6aytEX8QOX04qaalozuFhzSydBqY7rDMtLzhSw";

struct Quiet {
  // Info-level lines are formatted as in production, then dropped.
  Quiet() { log::SetSink([](std::string_view) {}); }
};

// A writer that keeps the answer in memory.
class MemoryWriter final : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (!status_) status_ = status;
  }
  Status Write(std::string_view data) override {
    if (!status_) status_ = 200;
    body += data;
    return Ok();
  }
  Status Flush() override { return Ok(); }
  bool HeaderSent() const override { return status_ != 0; }
  int StatusCode() const override { return status_; }
  std::string body;

 private:
  http::Headers headers_;
  int status_ = 0;
};

std::shared_ptr<storage::InMemoryAuthStorage> filledStorage(size_t pairs) {
  auto s = std::make_shared<storage::InMemoryAuthStorage>(storage::InMemoryAuthLimits{1u << 30, 1u << 30, 1u << 30});
  for (size_t i = 0; i < pairs; ++i) {
    storage::AuthToken t;
    t.AccessToken = NewId();
    t.RefreshToken = NewId();
    t.Scope = "read write";
    t.ExpiresIn = 3600;
    t.IssuedAt = std::chrono::system_clock::now();
    (void)s->AddAuthToken(t);
  }
  return s;
}

void BM_BearerCheckBuiltIn(benchmark::State& state) {
  Quiet q;
  auto storage = filledStorage(static_cast<size_t>(state.range(0)));
  storage::AuthToken t;
  t.AccessToken = NewId();
  t.RefreshToken = NewId();
  t.Scope = "read";
  t.ExpiresIn = 3600;
  t.IssuedAt = std::chrono::system_clock::now();
  (void)storage->AddAuthToken(t);
  auth::TokenCheck check(auth::OAuthTokenVerifier(storage), auth::BearerOptions{{"read"}, "http://h/.well-known/oauth-protected-resource"},
                         true);
  http::Request r;
  r.headers.Set("Authorization", "Bearer " + t.AccessToken);
  for (auto _ : state) {
    auto v = check.Evaluate(r);
    if (!std::holds_alternative<auth::TokenInfo>(v)) state.SkipWithError("refused");
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BearerCheckBuiltIn)->Arg(1)->Arg(100000);

void BM_BearerCheckStatic(benchmark::State& state) {
  auth::TokenCheck check(auth::StaticTokenVerifier("s3cret-token"), std::nullopt, true);
  http::Request r;
  r.headers.Set("Authorization", "Bearer s3cret-token");
  for (auto _ : state) benchmark::DoNotOptimize(check.Evaluate(r));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BearerCheckStatic);

// ---- a real server on loopback

struct Served {
  explicit Served(bool oauth) {
    conf.HostName = "127.0.0.1";
    conf.Addr = "127.0.0.1";
    conf.McpEndpoint = "/mcp";
    conf.StreamBufferSize = 1024;
    conf.Mcp = config::McpConfig{};
    if (oauth) {
      conf.Auth = config::AuthConfig{};
      conf.Auth->OAuth = config::OAuthConfig{3600, std::nullopt};
    }
    server = std::move(server::NewStreamableServer(conf)).value();
    running = std::move(server->Start()).value();
    port = running->Port();
  }
  config::Config conf;
  std::unique_ptr<server::StreamableServer> server;
  std::shared_ptr<server::RunningServer> running;
  uint16_t port = 0;
};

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

void pingLoop(benchmark::State& state, Served& s, const std::string& token) {
  testing::TestConn c(s.port);
  Hdrs h = {{"Accept", "application/json, text/event-stream"}, {"Content-Type", "application/json"}};
  if (!token.empty()) h.push_back({"Authorization", "Bearer " + token});
  c.SendRequest("POST", "/mcp", h,
                R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})");
  std::string sid = c.ReadResponse().headers.Get("Mcp-Session-Id");
  h.push_back({"Mcp-Session-Id", sid});
  c.SendRequest("POST", "/mcp", h, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  (void)c.ReadResponse();
  for (auto _ : state) {
    c.SendRequest("POST", "/mcp", h, R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
    if (c.ReadResponse().status != 200) {
      state.SkipWithError("request failed");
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
BENCHMARK(BM_PingOpen)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_PingBuiltInToken)->Threads(1)->Threads(8)->UseRealTime();

// ---- the sign-in sequence

void BM_SignInInProcess(benchmark::State& state) {
  Quiet q;
  auth::AuthorizationServerOptions o;
  o.storage = std::make_shared<storage::InMemoryAuthStorage>(storage::InMemoryAuthLimits{1u << 30, 1u << 30, 1u << 30});
  o.metaData = auth::NewMetaData("http://127.0.0.1:8080");
  auth::AuthorizationServer as(std::move(o));
  const std::string redirect = "http://127.0.0.1:1/cb";
  for (auto _ : state) {
    MemoryWriter reg;
    http::Request r;
    r.method = "POST";
    r.headers.Set("Content-Type", "application/json");
    r.body = R"({"redirect_uris":[")" + redirect + R"("],"client_name":"bench","token_endpoint_auth_method":"none"})";
    as.oauthRegisterHandler(reg, r);
    std::string id(boost::json::parse(reg.body).at("client_id").as_string());

    MemoryWriter authz;
    http::Request a;
    a.method = "GET";
    a.query = auth::EncodeForm({{"client_id", id}, {"redirect_uri", redirect}, {"response_type", "code"},
                                {"code_challenge", kChallenge}, {"code_challenge_method", "S256"}, {"scope", "read"}, {"state", "s"}});
    as.oauthAuthorizeHandler(authz, a);
    std::string code = auth::FirstValue(*auth::ParseForm(auth::QueryOf(authz.Header().Get("Location"))), "code");

    MemoryWriter tok;
    http::Request t;
    t.method = "POST";
    t.headers.Set("Content-Type", "application/x-www-form-urlencoded");
    t.body = auth::EncodeForm({{"grant_type", "authorization_code"}, {"client_id", id}, {"code", code}, {"code_verifier", kVerifier}});
    as.oauthTokenHandler(tok, t);
    if (tok.StatusCode() != 200) {
      state.SkipWithError("sign-in failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignInInProcess);

// Over HTTP on one keep-alive connection per client.
void BM_SignInOverHttp(benchmark::State& state) {
  auto& s = oauthServer();
  testing::TestConn c(s.port);
  const std::string redirect = "http://127.0.0.1:1/cb";
  for (auto _ : state) {
    c.SendRequest("POST", "/oauth/register", {{"Content-Type", "application/json"}},
                  R"({"redirect_uris":[")" + redirect + R"("],"client_name":"bench"})");
    auto reg = c.ReadResponse();
    if (reg.status != 201) {
      state.SkipWithError("register failed");
      break;
    }
    std::string id(boost::json::parse(reg.body).at("client_id").as_string());
    c.SendRequest("GET",
                  "/oauth/authorize?" + auth::EncodeForm({{"client_id", id}, {"redirect_uri", redirect}, {"response_type", "code"},
                                                          {"code_challenge", kChallenge}, {"code_challenge_method", "S256"},
                                                          {"scope", "read"}, {"state", "s"}}),
                  {});
    auto authz = c.ReadResponse();
    std::string code = auth::FirstValue(*auth::ParseForm(auth::QueryOf(authz.headers.Get("Location"))), "code");
    c.SendRequest("POST", "/oauth/token", {{"Content-Type", "application/x-www-form-urlencoded"}},
                  auth::EncodeForm({{"grant_type", "authorization_code"}, {"client_id", id}, {"code", code}, {"code_verifier", kVerifier}}));
    if (c.ReadResponse().status != 200) {
      state.SkipWithError("token failed");
      break;
    }
    // Repetitions would otherwise fill the client table (a hash erase, negligible here).
    s.server->authStorage()->DeleteClient(id);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignInOverHttp)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
