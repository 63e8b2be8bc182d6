/*
 * Drives the Gmail integration end to end against a local HTTP server that plays the token and
 * mail endpoints. A test builds the integration from a JSON config whose URLs point at that
 * server, loads it into an engine, and calls the tool methods directly. The OAuth token travels in
 * the Context under auth::IntegrationTokenKey, and the session in each request records what the
 * tools log. The tests cover configuration, consent URL, code exchange, tool answers, failures,
 * token renewal, the client cache and the size limits on answers.
 */
#include "integrations/google/gmail_integration.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "backends/support/test_http_server.h"
#include "auth/token_check.h"
#include "mcp/engine.h"
#include "util/base64.h"

namespace quivra::integrations::google {
namespace {

namespace json = boost::json;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::TestHttpServer;

// Stands in for a client session and keeps each log message as the level, a space and the data as
// JSON. String data therefore appears in quotes, as in info "Getting labels", and object data as a
// JSON object. The last argument of LogMessage is ignored.
class RecordingSession : public mcp::SessionHandle {
 public:
  const std::string& Id() const override { return id_; }
  void LogMessage(std::string_view level, const json::value& data, std::string_view) override {
    logs.push_back(std::string(level) + " " + json::serialize(data));
  }
  std::vector<std::string> logs;

 private:
  std::string id_ = "s1";
};

std::string Data(std::string_view text) {
  std::string b = Base64Encode(text);
  // The URL-safe alphabet differs from the standard one in two characters only, so '+' becomes
  // '-', '/' becomes '_', and the rest passes unchanged.
  for (char& c : b) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return b;
}

// Google's endpoints as far as the integration uses them.
struct FakeGoogle {
  TestHttpServer server;
  // The one access token the mail endpoints accept. The handlers read it at each request, so a
  // test can change it after construction and have tokens that worked before refused.
  std::string validToken = "ya29.user";

  FakeGoogle() {
    // The handlers below that check the token capture this, so a FakeGoogle has to stay at one
    // address while its server runs.
    server.Handle("/token", [](const HttpRequest& r) {
      // Renewal is recognised first, because a refresh body could not match the exact
      // code-exchange body compared next.
      if (r.body.find("grant_type=refresh_token") != std::string::npos) {
        return HttpResponse::Json(R"({"access_token":"ya29.renewed","token_type":"Bearer","expires_in":3599})");
      }
      // The whole form body is compared, so parameter order and escaping both count: the secret
      // "s+cret" must arrive as s%2Bcret and the code "4/0abc" as 4%2F0abc. Any other code, such
      // as "wrong", gets invalid_grant with status 400.
      if (r.body != "client_id=cid&client_secret=s%2Bcret&code=4%2F0abc&grant_type=authorization_code&"
                    "redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Foauth%2Fintegrations%2Fauthorize") {
        return HttpResponse::Json(R"({"error":"invalid_grant","error_description":"Bad Request"})", 400);
      }
      return HttpResponse::Json(R"({"access_token":"ya29.user","token_type":"Bearer","expires_in":3599,"scope":"x"})");
    });
    server.Handle("/gmail/v1/users/me/labels", [this](const HttpRequest& r) {
      if (!authorized(r)) return HttpResponse::Json(R"({"error":{"code":401,"message":"Invalid Credentials"}})", 401);
      return HttpResponse::Json(R"({"labels":[{"id":"INBOX","name":"INBOX","type":"system"}]})");
    });
    server.Handle("/gmail/v1/users/me/messages", [this](const HttpRequest& r) {
      if (!authorized(r)) return HttpResponse::Json("{}", 401);
      // Only the label "Label_1/x", with its slash escaped as %2F, has messages. Any other query
      // gets an answer with no "messages" key at all, which is a different shape from an empty
      // list.
      if (r.query != "labelIds=Label_1%2Fx") return HttpResponse::Json(R"({"resultSizeEstimate":0})");
      return HttpResponse::Json(R"({"messages":[{"id":"m1","threadId":"t1"},{"id":"m2","threadId":"t2"}]})");
    });
    for (std::string id : {"m1", "m2"}) {
      // The id is captured by value because the loop variable is gone by the time a request
      // arrives.
      server.Handle("/gmail/v1/users/me/messages/" + id, [this, id](const HttpRequest& r) {
        if (!authorized(r)) return HttpResponse::Json("{}", 401);
        // This exact query selects the short form with one Subject header; any other query on the
        // same path falls through to the full payload with its encoded body parts.
        if (r.query == "format=metadata&metadataHeaders=From&metadataHeaders=Subject") {
          return HttpResponse::Json(R"({"id":")" + id + R"(","payload":{"headers":[{"name":"Subject","value":"Hi"}]}})");
        }
        // The plain part holds a double space and four line breaks, so the text a tool returns
        // shows whether whitespace was tidied: "Plain body\n\nend" is expected later. The HTML
        // part must not show up in that answer.
        json::object payload{{"mimeType", "multipart/alternative"},
                             {"parts", json::array{json::object{{"mimeType", "text/plain"},
                                                                {"body", json::object{{"data", Data("Plain  body\n\n\n\nend")}}}},
                                                   json::object{{"mimeType", "text/html"},
                                                                {"body", json::object{{"data", Data("<b>html</b>")}}}}}}};
        return HttpResponse::Json(json::serialize(json::object{{"id", id}, {"payload", payload}}));
      });
    }
  }
  bool authorized(const HttpRequest& r) const { return r.Header("Authorization") == "Bearer " + validToken; }

  json::object Config() const {
    // The '+' in the secret and the two scopes are there for their escaping: a bare '+' in a form
    // body would be read as a space, and the scopes have to be joined into one parameter.
    return json::object{{"oauth", json::object{{"clientId", "cid"},
                                               {"clientSecret", "s+cret"},
                                               {"scopes", json::array{"https://www.googleapis.com/auth/gmail.readonly", "openid"}},
                                               {"authUrl", server.Url("/auth")},
                                               {"tokenUrl", server.Url("/token")}}},
                        {"apiUrl", server.Url()}};
  }
};

// Builds the integration and loads it with the redirect URL that the fake token endpoint and the
// consent URL test expect in escaped form. It checks with EXPECT because the ASSERT macros can be
// used only in functions that return void.
std::unique_ptr<Integration> Make(const FakeGoogle& g, mcp::Engine& engine, Bounds bounds = {}) {
  auto i = New(g.Config(), bounds);
  EXPECT_TRUE(i.ok());
  EXPECT_TRUE((*i)->LoadMCP(engine, "http://127.0.0.1:9/oauth/integrations/authorize").ok());
  return std::move(*i);
}

// Leaves Expiry and RefreshToken unset, so the tests that need an expired or renewable token fill
// in their own OAuthToken.
Context WithToken(std::string access) {
  storage::OAuthToken t;
  t.AccessToken = std::move(access);
  t.TokenType = "Bearer";
  return Context::Background().WithValue(auth::IntegrationTokenKey, t);
}

// The arguments are passed as raw JSON text, which lets a test send values of the wrong type or
// shape. The request only points at the session, so the session must outlive it.
mcp::CallToolRequest Call(std::string name, std::string args, RecordingSession& s) {
  mcp::CallToolRequest r;
  r.name = std::move(name);
  r.arguments = std::move(args);
  r.session = &s;
  return r;
}

TEST(GmailIntegration, ConfigurationErrors) {
  // The messages are compared in full. The "nothing" case lacks both values and reports client_id,
  // which shows that the client id is checked before the secret.
  struct Case {
    const char* name;
    const char* config;
    const char* want;
  } cases[] = {
      {"no client id", R"({"oauth":{"clientSecret":"s"}})", "client_id is required"},
      {"no secret", R"({"oauth":{"clientId":"c","clientSecret":""}})", "client_secret is required"},
      {"nothing", "null", "client_id is required"},
      {"secret variable not set", R"({"oauth":{"clientId":"c","clientSecret":"${QUIVRA_TEST_UNSET_GOOGLE}"}})",
       "\"oauth.clientSecret\" names the environment variable QUIVRA_TEST_UNSET_GOOGLE, which is not set or empty"},
  };
  // Clears a value the surrounding environment might hold, since the last case depends on the
  // variable being absent.
  unsetenv("QUIVRA_TEST_UNSET_GOOGLE");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto i = New(json::parse(c.config));
    ASSERT_FALSE(i.ok());
    EXPECT_EQ(i.error().message(), c.want);
  }
  // The same ${NAME} form that failed above is accepted once the variable has a value.
  setenv("QUIVRA_TEST_GOOGLE_SECRET", "from-env", 1);
  EXPECT_TRUE(New(json::parse(R"({"oauth":{"clientId":"c","clientSecret":"${QUIVRA_TEST_GOOGLE_SECRET}"}})")).ok());
  config::IntegrationConfig other{"slack", json::object{}};
  auto i = GetIntegration(other);
  ASSERT_FALSE(i.ok());
  EXPECT_EQ(i.error().message(), "unsupported integration type: slack");
}

TEST(GmailIntegration, ConsentUrlAndDefaults) {
  FakeGoogle g;
  mcp::Engine engine("t", "1");
  auto i = Make(g, engine);
  // Both scopes are joined by a space, which is sent as '+', just as the space in the state "st 1"
  // becomes "st+1". The parameters are expected in alphabetical order.
  EXPECT_EQ(i->GetOAuthRedirectURL("st 1"),
            g.server.Url("/auth") +
                "?client_id=cid&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Foauth%2Fintegrations%2Fauthorize&response_type=code"
                "&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fgmail.readonly+openid&state=st+1");

  // Without authUrl and scopes, the default address is used and the scope parameter is left out
  // instead of being sent empty.
  auto plain = New(json::parse(R"({"oauth":{"clientId":"c","clientSecret":"s"}})"));
  ASSERT_TRUE(plain.ok());
  mcp::Engine e2("t", "1");
  ASSERT_TRUE((*plain)->LoadMCP(e2, "https://gw.example/oauth/integrations/authorize").ok());
  EXPECT_EQ((*plain)->GetOAuthRedirectURL("x"),
            std::string(kDefaultAuthURL) +
                "?client_id=c&redirect_uri=https%3A%2F%2Fgw.example%2Foauth%2Fintegrations%2Fauthorize&response_type=code&state=x");
}

TEST(GmailIntegration, ToolsAreRegisteredInOrder) {
  FakeGoogle g;
  mcp::Engine engine("t", "1");
  auto i = Make(g, engine);
  auto tools = engine.Tools();
  ASSERT_EQ(tools.size(), 3u);
  // Comparing the serialized text also fixes the order of the keys, because Boost.JSON writes
  // object members in insertion order.
  EXPECT_EQ(json::serialize(tools[0]),
            R"({"name":"get_labels","title":"Get list of GMail inbox labels","description":"Get list of GMail inbox labels",)"
            R"("inputSchema":{"type":"object"},"outputSchema":{"type":"object"},"annotations":{"title":"Get list of GMail inbox labels",)"
            R"("readOnlyHint":true,"destructiveHint":false,"idempotentHint":false,"openWorldHint":true}})");
  EXPECT_EQ(tools[1].at("name"), "get_messages");
  EXPECT_EQ(json::serialize(tools[1].at("inputSchema")),
            R"({"type":"object","properties":{"label":{"type":"string","description":"GMail label"}},"required":["label"],"additionalProperties":false})");
  EXPECT_EQ(tools[2].at("name"), "get_message_body");
  EXPECT_EQ(tools[2].at("annotations").at("idempotentHint"), true);
  EXPECT_EQ(tools[2].at("annotations").at("title"), "Get GMail messages's body for the given message ID");
}

TEST(GmailIntegration, CodeExchangeAndTools) {
  FakeGoogle g;
  mcp::Engine engine("t", "1");
  auto i = Make(g, engine);
  RecordingSession s;

  auto bad = i->ExchangeOauthCode(Context::Background(), "wrong");
  ASSERT_FALSE(bad.ok());
  // The error code from the endpoint's JSON has to reach the caller's message; the check is a
  // substring search, so the wording around it is free to change.
  EXPECT_NE(bad.error().message().find("invalid_grant"), std::string::npos);

  auto token = i->ExchangeOauthCode(Context::Background(), "4/0abc");
  ASSERT_TRUE(token.ok()) << token.error().message();
  EXPECT_EQ(token->AccessToken, "ya29.user");
  EXPECT_EQ(token->ExpiresIn, 3599);
  // The endpoint sends only expires_in, so the absolute Expiry has to be worked out on the
  // receiving side.
  ASSERT_TRUE(token->Expiry.has_value());
  // The refused code left nothing in the cache, and the successful exchange added one client
  // before any tool was called.
  EXPECT_EQ(i->CachedClients(), 1u);

  Context ctx = Context::Background().WithValue(auth::IntegrationTokenKey, *token);
  auto labels = i->GetLabels(ctx, Call("get_labels", "{}", s));
  ASSERT_TRUE(labels.ok()) << labels.error().message();
  EXPECT_FALSE(labels->isError);
  EXPECT_EQ(labels->content[0].at("text"), R"({"labels":[{"id":"INBOX","name":"INBOX","type":"system"}]})");
  EXPECT_EQ(json::serialize(*labels->structuredContent), R"({"labels":[{"id":"INBOX","name":"INBOX","type":"system"}]})");

  auto messages = i->GetMessages(ctx, Call("get_messages", R"({"label":"Label_1/x"})", s));
  ASSERT_TRUE(messages.ok()) << messages.error().message();
  // The tool lists the label and then fetches m1 and m2 one by one. The result holds the fetched
  // objects, so the Subject headers are there and the threadId from the listing is not.
  EXPECT_EQ(json::serialize(*messages->structuredContent),
            R"({"messages":[{"id":"m1","payload":{"headers":[{"name":"Subject","value":"Hi"}]}},)"
            R"({"id":"m2","payload":{"headers":[{"name":"Subject","value":"Hi"}]}}]})");

  auto body = i->GetMessageBody(ctx, Call("get_message_body", R"({"message_id":"m1"})", s));
  ASSERT_TRUE(body.ok()) << body.error().message();
  EXPECT_EQ(json::serialize(*body->structuredContent), R"({"body":"Plain body\n\nend"})");

  // Each tool call logs one entry before its result is known to the client. The two code exchanges
  // take no session and so add nothing here.
  EXPECT_EQ(s.logs, (std::vector<std::string>{
                        R"(info "Getting labels")",
                        R"(info {"message":"Getting messages for a label","label":"Label_1/x"})",
                        R"(info {"message":"Getting message body"})"}));
}

TEST(GmailIntegration, ToolFailures) {
  FakeGoogle g;
  mcp::Engine engine("t", "1");
  auto i = Make(g, engine);
  RecordingSession s;
  // Each row breaks one thing: the argument cases carry an accepted token, and the token cases
  // carry usable arguments. Messages have the tool's own text first, then a line break, then the
  // cause.
  struct Case {
    const char* name;
    Context ctx;
    const char* tool;
    const char* args;
    const char* want;  // the text a client reads, up to the cause
  } cases[] = {
      {"no token", Context::Background(), "get_labels", "{}", "server error\ninvalid oauth token or not found in context"},
      {"label is a number", WithToken("ya29.user"), "get_messages", R"({"label":7})", "failed to parse label parameter\ninvalid arguments"},
      {"arguments not an object", WithToken("ya29.user"), "get_messages", "[1]", "failed to parse parameters\n"},
      {"message id missing", WithToken("ya29.user"), "get_message_body", "{}", "failed to parse message_id parameter\ninvalid arguments"},
      {"token refused by the API", WithToken("ya29.other"), "get_labels", "{}", "unable to list labels\ngoogleapi: Error 401: Invalid Credentials"},
      {"unknown message", WithToken("ya29.user"), "get_message_body", R"({"message_id":"../labels"})", "unable to get Messages\n"},
      {"no token for messages", Context::Background(), "get_messages", R"({"label":"INBOX"})", "server error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = Call(c.tool, c.args, s);
    // The names are wrapped in std::string so that == compares characters; on two const char
    // pointers it would compare addresses.
    auto r = std::string(c.tool) == "get_labels"     ? i->GetLabels(c.ctx, req)
             : std::string(c.tool) == "get_messages" ? i->GetMessages(c.ctx, req)
                                                     : i->GetMessageBody(c.ctx, req);
    ASSERT_FALSE(r.ok());
    // rfind with position 0 matches only at the start, which makes this a prefix test and leaves
    // the end of the cause open.
    EXPECT_EQ(r.error().message().rfind(c.want, 0), 0u) << r.error().message();
  }
  // The id stays one path segment.
  for (const auto& req : g.server.Requests()) EXPECT_EQ(req.path.find("/labels?"), std::string::npos);
}

TEST(GmailIntegration, ExpiredTokenIsRenewedAndCacheIsBounded) {
  FakeGoogle g;
  mcp::Engine engine("t", "1");
  Bounds bounds;
  bounds.maxClients = 2;
  auto i = Make(g, engine, bounds);
  RecordingSession s;

  // From here the server refuses every token but the renewed one, so the labels call can succeed
  // only if the expired token is exchanged first.
  g.validToken = "ya29.renewed";
  storage::OAuthToken old;
  old.AccessToken = "ya29.old";
  old.RefreshToken = "1//refresh";
  old.Expiry = std::chrono::system_clock::now() - std::chrono::minutes(1);
  auto r = i->GetLabels(Context::Background().WithValue(auth::IntegrationTokenKey, old), Call("get_labels", "{}", s));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(g.server.Count("/token"), 1u);

  // The server answers 401 to these three, so the results are dropped; the calls matter only for
  // the clients they create. Together with the earlier one that makes four tokens against a limit
  // of two.
  for (std::string t : {"a", "b", "c"}) (void)i->GetLabels(WithToken(t), Call("get_labels", "{}", s));
  EXPECT_EQ(i->CachedClients(), 2u);

  // An expired token that cannot be renewed is not kept.
  storage::OAuthToken dead;
  dead.AccessToken = "ya29.dead";
  dead.Expiry = std::chrono::system_clock::now() - std::chrono::minutes(1);
  (void)i->GetLabels(Context::Background().WithValue(auth::IntegrationTokenKey, dead), Call("get_labels", "{}", s));
  EXPECT_EQ(i->CachedClients(), 2u);
}

// A label whose messages carry huge metadata, and a huge body: the answers stay within their
// budgets and say what they left out.
TEST(GmailIntegration, AnswersAreBounded) {
  TestHttpServer google;
  // The handler ignores the query, so any label lists the same twelve messages, two more than
  // maxMessages allows below.
  google.Handle("/gmail/v1/users/me/messages", [](const HttpRequest&) {
    json::array listed;
    for (int i = 0; i < 12; ++i) {
      listed.push_back(json::object{{"id", "m" + std::to_string(i)}, {"threadId", "t" + std::to_string(i)}});
    }
    return HttpResponse::Json(json::serialize(json::object{{"messages", listed}}));
  });
  for (int i = 0; i < 12; ++i) {
    std::string id = "m" + std::to_string(i);
    google.Handle("/gmail/v1/users/me/messages/" + id, [id](const HttpRequest& r) {
      if (r.query == "format=full") {
        json::object payload{{"mimeType", "text/plain"}, {"body", json::object{{"data", Data(std::string(300, 'w'))}}}};
        return HttpResponse::Json(json::serialize(json::object{{"id", id}, {"payload", payload}}));
      }
      // m1 exceeds the 20000 bytes allowed for one message, while the others at about 8000 each
      // are limited only by the budget for the whole answer.
      size_t pad = id == "m1" ? 30000 : 8000;
      return HttpResponse::Json(json::serialize(json::object{{"id", id}, {"snippet", std::string(pad, 's')}}));
    });
  }
  // The token and consent addresses are not needed, since this test only calls the mail API with a
  // ready token. It also skips LoadMCP: the tool methods are called directly and work without an
  // engine.
  auto conf = json::object{{"oauth", json::object{{"clientId", "cid"}, {"clientSecret", "s"}}}, {"apiUrl", google.Url()}};
  Bounds bounds;
  bounds.maxMessages = 10;
  bounds.maxMessagesAnswerBytes = 45000;
  bounds.maxMessageBytes = 20000;
  bounds.maxBodyTextBytes = 100;
  auto made = New(conf, bounds);
  ASSERT_TRUE(made.ok());
  auto& i = *made;
  RecordingSession s;

  auto r = i->GetMessages(WithToken("ya29.user"), Call("get_messages", R"({"label":"big"})", s));
  ASSERT_TRUE(r.ok()) << r.error().message();
  const auto& answer = r->structuredContent->get_object();
  const auto& messages = answer.at("messages").get_array();
  ASSERT_EQ(messages.size(), 10u);
  // m1 alone is past its share; m6 no longer fits what is left, and the rest are not fetched.
  for (size_t k = 0; k < messages.size(); ++k) {
    SCOPED_TRACE(k);
    // Full entries are m0 and m2 to m5, about 5 × 8000 = 40000 bytes. Under 5000 of the 45000
    // remain, too little for m6, so m1 and m6 to m9 are the five given by id only.
    bool full = k != 1 && k < 6;
    EXPECT_EQ(messages[k].get_object().contains("snippet"), full);
    if (!full) {
      EXPECT_EQ(messages[k], (json::object{{"id", "m" + std::to_string(k)}, {"threadId", "t" + std::to_string(k)}}));
    }
  }
  const std::string note(answer.at("note").get_string());
  EXPECT_NE(note.find("2 more message(s) of this label are not listed: at most 10"), std::string::npos) << note;
  EXPECT_NE(note.find("5 message(s) are given by id only: the answer's budget of 45000 bytes"), std::string::npos) << note;
  // Once the budget is spent the remaining messages cost no request, so the limit bounds traffic
  // as well as the size of the answer.
  EXPECT_EQ(google.Count("/gmail/v1/users/me/messages/m7"), 0u);

  auto body = i->GetMessageBody(WithToken("ya29.user"), Call("get_message_body", R"({"message_id":"m0"})", s));
  ASSERT_TRUE(body.ok()) << body.error().message();
  EXPECT_EQ(body->structuredContent->get_object().at("body").get_string(),
            std::string(100, 'w') + "\n[message body truncated at 100 bytes]");
}

}  // namespace
}  // namespace quivra::integrations::google
