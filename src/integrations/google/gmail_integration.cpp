/*
 * Offers three read-only Gmail tools over MCP and runs the OAuth code flow that obtains tokens for
 * them. A tool call takes the caller's token from its Context, gets the client kept for that
 * token, and turns the JSON it fetches into an answer bounded in time, bytes and message count.
 * Clients sit in a list ordered by last use and indexed by access token, both under clientMutex_;
 * a client guards its own token with a second mutex and renews it in place. LoadMCP stores the
 * redirect URL that the login link and the code exchange send, so it has to run before them.
 * Clients refer to the integration's config and bounds and must not outlive it.
 */
#include "integrations/google/gmail_integration.h"

#include <algorithm>
#include <boost/json.hpp>

#include "auth/form.h"
#include "auth/token_check.h"
#include "backends/http/client.h"
#include "config/json_decode.h"
#include "config/loader.h"
#include "integrations/google/message_text.h"
#include "mcp/engine.h"
#include "util/json_writer.h"
#include "util/log.h"
#include "util/percent.h"

namespace quivra::integrations::google {

namespace json = boost::json;
using backends::http::Request;
using backends::http::Response;
using backends::http::RetryingClient;

// ---- encoding helpers --------------------------------------------------------------------------

namespace {

// Form and query encoding: spaces as "+", everything but unreserved characters as %XX.
std::string QueryEscape(std::string_view s) { return PercentEncode(s, "-_.~", true); }

// One path segment: nothing but unreserved characters stays as it is, so an id cannot add segments.
std::string PathEscape(std::string_view s) { return PercentEncode(s, "-_.~", false); }

// OAuth wants the scopes as one space-separated value: {"a", "b"} gives "a b", and an empty list
// gives an empty string.
std::string JoinScopes(const std::vector<std::string>& scopes) {
  std::string out;
  for (const auto& s : scopes) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

// API paths are appended with their own leading "/", so a configured base ending in one or more
// slashes would otherwise yield "//" in the URL.
std::string TrimSlash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Google's error answers carry {"error": {"code", "message"}} (APIs) or {"error", "error_description"} (OAuth).
std::string ErrorDetail(const Response& r) {
  // Parsing with an error code keeps a body that is not JSON, such as a proxy's HTML page, from
  // throwing; it ends at the status text below.
  boost::system::error_code ec;
  json::value v = json::parse(r.body, ec);
  if (!ec && v.is_object()) {
    const auto& o = v.get_object();
    if (const auto* e = o.if_contains("error")) {
      if (e->is_object()) {
        // An error object without a string message falls through to the status text.
        if (const auto* m = e->get_object().if_contains("message"); m && m->is_string()) return std::string(m->get_string());
      } else if (e->is_string()) {
        std::string text(e->get_string());
        // {"error": "invalid_grant", "error_description": "expired"} becomes "invalid_grant:
        // expired"; without a description the bare code is returned.
        if (const auto* d = o.if_contains("error_description"); d && d->is_string()) text += ": " + std::string(d->get_string());
        return text;
      }
    }
  }
  return backends::http::StatusText(r.status);
}

// Expired, or expiring within the next ten seconds: a token is renewed slightly early.
bool Expired(const storage::OAuthToken& t) {
  // A token without an Expiry counts as not expired. With one at 12:00:08 and the clock at
  // 12:00:00, 11:59:58 has passed and the token is expired; with one at 12:00:30 it is not yet.
  return t.Expiry && *t.Expiry - std::chrono::seconds(10) <= std::chrono::system_clock::now();
}

// A token endpoint's answer, JSON or form-encoded.
Result<storage::OAuthToken> ParseTokenAnswer(const Response& r) {
  json::object fields;
  std::string type = r.headers.Get("Content-Type");
  // Comparing at position 0 is a prefix test, so parameters such as "; charset=utf-8" do not
  // matter. Whatever has another type, or none, is read as JSON.
  if (type.rfind("application/x-www-form-urlencoded", 0) == 0 || type.rfind("text/plain", 0) == 0) {
    auto form = auth::ParseForm(r.body);
    if (!form) return Error(ErrorKind::kUnavailable, "oauth2: cannot parse token answer");
    for (auto& [k, v] : *form) fields[k] = v;  // "expires_in" as text is read below
  } else {
    boost::system::error_code ec;
    json::value v = json::parse(r.body, ec);
    if (ec || !v.is_object()) return Error(ErrorKind::kUnavailable, "oauth2: cannot parse token answer");
    fields = std::move(v.get_object());
  }
  storage::OAuthToken t;
  // A missing field and one that is not a string both read as empty; of the three texts only the
  // access token is required, at the end.
  auto text = [&](std::string_view key) {
    const auto* m = fields.if_contains(key);
    return m && m->is_string() ? std::string(m->get_string()) : std::string();
  };
  t.AccessToken = text("access_token");
  t.TokenType = text("token_type");
  t.RefreshToken = text("refresh_token");
  // Boost.JSON keeps an integer as int64 when it fits, as uint64 above that, and numbers with a
  // fraction or exponent as double, so each form is tried. Form answers arrive here as strings.
  if (const auto* e = fields.if_contains("expires_in")) {
    if (auto n = e->if_int64()) t.ExpiresIn = *n;
    else if (auto u = e->if_uint64()) t.ExpiresIn = static_cast<int64_t>(*u);
    else if (auto d = e->if_double()) t.ExpiresIn = static_cast<int64_t>(*d);
    else if (e->is_string()) {
      // std::stoll throws on text that starts with no number or is out of range. The token is
      // still accepted then, with ExpiresIn left untouched.
      try {
        t.ExpiresIn = std::stoll(std::string(e->get_string()));
      } catch (...) {
      }
    }
  }
  // The lifetime is relative, so it is fixed to the clock on arrival: 3600 means one hour from
  // now, and Expired turns true after 3590 seconds. Zero or a negative value sets no Expiry.
  if (t.ExpiresIn > 0) t.Expiry = std::chrono::system_clock::now() + std::chrono::seconds(t.ExpiresIn);
  // A 2xx status alone does not prove success: a body that carries an error instead of a token is
  // refused here.
  if (t.AccessToken.empty()) return Error(ErrorKind::kUnavailable, "oauth2: server response missing access_token");
  return t;
}

// `ctx`, ending `limit` from now at the latest.
Context WithinLimit(const Context& ctx, std::chrono::milliseconds limit) {
  // The nearer deadline wins. With a limit of 30 s, a context with 10 s left is returned as it is,
  // while one with 60 s left, or with no deadline, gets 30 s. Applying the function again later
  // therefore cannot extend a call.
  auto by = std::chrono::steady_clock::now() + limit;
  if (auto d = ctx.Deadline(); d && *d <= by) return ctx;
  return ctx.WithDeadline(by);
}

// A POST of form fields to the token endpoint; the token of a 2xx answer. `what` names the step in errors.
Result<storage::OAuthToken> TokenRequest(const RetryingClient& http, const std::string& url, const Context& ctx,
                                         const std::vector<std::pair<std::string, std::string>>& form,
                                         const std::string& what) {
  Request req;
  req.method = "POST";
  req.url = url;
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.body = auth::EncodeForm(form);
  req.ctx = ctx;
  // A token answer is small; 1 << 20 caps it at 1,048,576 bytes whatever the bounds for API
  // answers are.
  req.limits.maxBodyBytes = 1 << 20;
  auto resp = http.Do(req);
  // No HTTP answer came at all; the cause is passed along under the name of the step.
  if (!resp) return Error("oauth2: " + what, resp.error());
  if (resp->status < 200 || resp->status > 299) {
    // A refused code reads like "oauth2: cannot fetch token: 400: invalid_grant: expired".
    return Error(ErrorKind::kUnavailable,
                 "oauth2: " + what + ": " + std::to_string(resp->status) + ": " + ErrorDetail(*resp));
  }
  return ParseTokenAnswer(*resp);
}

}  // namespace

// ---- the authorized client ----------------------------------------------------------------------

class AuthorizedClient {
 public:
  // key_ is declared before token_, so it copies the access token before the token is moved away.
  // Swapping the two members would leave the key reading a moved-from string.
  AuthorizedClient(storage::OAuthToken token, const Config& config, const Bounds& bounds,
                   std::shared_ptr<RetryingClient> http)
      : key_(token.AccessToken), token_(std::move(token)), config_(config), bounds_(bounds), http_(std::move(http)) {}

  // Stays the access token the client was created with, even after a renewal, because callers come
  // back with that token and the cache looks them up by it.
  const std::string& Key() const { return key_; }

  // Dropped from the cache once expired with no way to renew.
  bool Stale() const {
    // getClient calls this while holding clientMutex_, so the lock order is clientMutex_ first,
    // then mu_. Code that runs under mu_ must not reach for clientMutex_.
    std::lock_guard lock(mu_);
    return Expired(token_) && token_.RefreshToken.empty();
  }

  // GET of an API path; the answer's JSON. The answer may hold `maxBytes` (the integration's cap
  // when 0); `bytes`, when given, receives its size.
  Result<json::value> Get(const Context& ctx, const std::string& pathAndQuery, uint64_t maxBytes = 0,
                          size_t* bytes = nullptr) {
    // Comes before the request is built because it may first have to renew the token over the
    // network, which runs under a time limit of its own.
    auto auth = authorization(ctx);
    if (!auth) return auth.error();
    Request req;
    req.method = "GET";
    req.url = TrimSlash(config_.ApiURL) + pathAndQuery;
    req.headers.Set("Authorization", *auth);
    req.headers.Set("Accept", "application/json");
    req.ctx = Bounded(ctx);
    // A caller can lower the integration's cap but not raise it. Zero means "no wish", not "no
    // bytes", so a caller that has no room left must not call at all.
    req.limits.maxBodyBytes = maxBytes ? std::min(maxBytes, bounds_.maxAnswerBytes) : bounds_.maxAnswerBytes;
    auto resp = http_->Do(req);
    // Handed on unchanged, since GetMessages looks at the kind to tell an answer that was too
    // large from other failures.
    if (!resp) return resp.error();
    if (resp->status < 200 || resp->status > 299) {
      // 404 gets its own kind so that a missing item can be told from a failing service; the other
      // statuses outside 2xx share kUnavailable.
      return Error(resp->status == 404 ? ErrorKind::kNotFound : ErrorKind::kUnavailable,
                   "googleapi: Error " + std::to_string(resp->status) + ": " + ErrorDetail(*resp));
    }
    boost::system::error_code ec;
    json::value v = json::parse(resp->body, ec);
    if (ec) return Error(ErrorKind::kUnavailable, "googleapi: undecodable answer: " + ec.message());
    // The size of the raw body, not of the parsed value. It is written on success only, so a
    // caller should initialise its variable.
    if (bytes) *bytes = resp->body.size();
    return v;
  }

  // A context that already ends sooner is kept, so GetMessages can pass one shared deadline
  // through many calls without restarting it.
  Context Bounded(const Context& ctx) const { return WithinLimit(ctx, bounds_.callTimeout); }

 private:
  // "Bearer <token>", renewing the token first when it has expired and can be renewed.
  Result<std::string> authorization(const Context& ctx) {
    // A caller that waited here while another renewed sees the new token in the test below and
    // sends no second renewal.
    std::lock_guard lock(mu_);
    // An expired token without a refresh token is still sent as it is; the API then decides
    // whether to take it.
    if (Expired(token_) && !token_.RefreshToken.empty()) {
      auto fresh = TokenRequest(*http_, config_.Oauth.TokenURL, Bounded(ctx),
                                {{"client_id", config_.Oauth.ClientId},
                                 {"client_secret", config_.Oauth.ClientSecret},
                                 {"grant_type", "refresh_token"},
                                 {"refresh_token", token_.RefreshToken}},
                                "cannot refresh token");
      // token_ is unchanged at this point, so the next call tries the renewal again.
      if (!fresh) return fresh.error();
      // A renewal answer may omit the refresh token, which means the old one stays valid. Without
      // this copy the client could not renew a second time and would count as stale once expired.
      if (fresh->RefreshToken.empty()) fresh->RefreshToken = token_.RefreshToken;
      token_ = std::move(*fresh);
    }
    // No type means Bearer. Besides the exact lower-case "bearer", types are sent as the provider
    // wrote them.
    std::string type = token_.TokenType.empty() ? "Bearer" : token_.TokenType;
    // The type's usual capitalisation, as providers write it in lower case.
    if (type == "bearer") type = "Bearer";
    return type + " " + token_.AccessToken;
  }

  // Const, so it can be read without mu_.
  const std::string key_;
  mutable std::mutex mu_;  // guards token_; held across a renewal so one caller renews
  storage::OAuthToken token_;
  // References into the Integration that created this client, as is bounds_ below; neither is
  // copied.
  const Config& config_;
  const Bounds& bounds_;
  // Shared with the Integration and its other clients.
  std::shared_ptr<RetryingClient> http_;
};

// ---- the integration ---------------------------------------------------------------------------

Integration::Integration(Config config, Bounds bounds)
    : config_(std::move(config)), bounds_(bounds), http_(RetryingClient::Standard({})) {}

Integration::~Integration() = default;

std::string Integration::GetOAuthRedirectURL(const std::string& state) { return GetOAuthRedirectURL(state, false); }

std::string Integration::GetOAuthRedirectURL(const std::string& state, bool askConsent) {
  std::vector<std::pair<std::string, std::string>> params{{"client_id", config_.Oauth.ClientId},
                                                          {"redirect_uri", redirectUrl_},
                                                          {"response_type", "code"}};
  // Google grants silently to a returning user; a client that user has not approved must not be.
  if (askConsent) params.emplace_back("prompt", "consent");
  // With no scopes configured the parameter is left out rather than sent empty.
  if (!config_.Oauth.Scopes.empty()) params.emplace_back("scope", JoinScopes(config_.Oauth.Scopes));
  // The provider hands this value back with the code, which lets the caller match the answer to
  // the login it started.
  params.emplace_back("state", state);
  const std::string& base = config_.Oauth.AuthURL;
  // A base of "/auth" continues with "?client_id=", while "/auth?x=1" already has a query and
  // continues with "&client_id=".
  return base + (base.find('?') == std::string::npos ? "?" : "&") + auth::EncodeForm(std::move(params));
}

// OAuth requires the redirect_uri sent here to equal the one in the login link; both come from
// redirectUrl_, so it must not change between the two steps.
Result<storage::OAuthToken> Integration::ExchangeOauthCode(const Context& ctx, const std::string& code) {
  auto token = TokenRequest(*http_, config_.Oauth.TokenURL, WithinLimit(ctx, bounds_.callTimeout),
                            {{"client_id", config_.Oauth.ClientId},
                             {"client_secret", config_.Oauth.ClientSecret},
                             {"code", code},
                             {"grant_type", "authorization_code"},
                             {"redirect_uri", redirectUrl_}},
                            "cannot fetch token");
  if (!token) return token.error();
  // Keeps the client at once, so the first call made with this token finds it. The token is copied
  // because it is also the return value.
  remember(std::make_shared<AuthorizedClient>(*token, config_, bounds_, http_));
  return token;
}

// The mailbox address serves as the identity. Reading it goes through getClient, so it shares the
// client, and any renewed token, with the tool calls.
Result<std::string> Integration::UserIdentity(const Context& ctx, const storage::OAuthToken& token) {
  auto profile = getClient(token)->Get(ctx, "/gmail/v1/users/me/profile");
  if (!profile) return Error("cannot read the mailbox's profile", profile.error());
  const auto* o = profile->if_object();
  const auto* address = o ? o->if_contains("emailAddress") : nullptr;
  // An answer that is not an object, or whose address is missing, not a string or empty, is an
  // error, so success carries a non-empty identity.
  if (!address || !address->is_string() || address->get_string().empty())
    return Error(ErrorKind::kUnavailable, "the mailbox's profile names no address");
  return std::string(address->get_string());
}

// Puts the client at the front of the list and drops the least recently used ones beyond
// maxClients. With a maximum of 2 and B, A in the list, adding C gives C, B, A and drops A.
void Integration::remember(const std::shared_ptr<AuthorizedClient>& client) {
  std::lock_guard lock(clientMutex_);
  // Two threads can both miss in getClient and create a client for the same token; the later one
  // replaces the earlier here, so list and map keep one entry per key. A replaced client lives on
  // while a caller holds it.
  if (auto it = clients_.find(client->Key()); it != clients_.end()) {
    lru_.erase(it->second);
    clients_.erase(it);
  }
  lru_.push_front(client);
  // The map can store list iterators because std::list keeps them valid while other nodes are
  // added, removed or moved.
  clients_[client->Key()] = lru_.begin();
  while (lru_.size() > bounds_.maxClients) {
    // The map entry goes first: its key is read from the client at the back of the list, which
    // pop_back may destroy.
    clients_.erase(lru_.back()->Key());
    lru_.pop_back();
  }
}

// Looks the client up by access token, or creates one. Reusing it matters beyond speed: a token
// renewed inside the client is found again under the caller's old one.
std::shared_ptr<AuthorizedClient> Integration::getClient(const storage::OAuthToken& token) {
  {
    std::lock_guard lock(clientMutex_);
    if (auto it = clients_.find(token.AccessToken); it != clients_.end()) {
      // A copy of the shared pointer, so the client stays alive for the caller even if it is
      // evicted during the call.
      auto client = *it->second;
      // Moves the node to the front without copying; it->second still points to it, so the map
      // needs no update.
      lru_.splice(lru_.begin(), lru_, it->second);
      if (!client->Stale()) return client;
      lru_.erase(it->second);
      clients_.erase(it);
    }
  }
  // Done after clientMutex_ is released, because remember takes that lock itself.
  auto client = std::make_shared<AuthorizedClient>(token, config_, bounds_, http_);
  // An expired token that cannot be renewed is used once and not kept.
  if (!client->Stale()) remember(client);
  return client;
}

size_t Integration::CachedClients() const {
  std::lock_guard lock(clientMutex_);
  // Includes stale clients, which leave when they are next looked up, replaced or evicted.
  return lru_.size();
}

namespace {

// A failure: one text item and the error flag; the error also names the cause.
Error Failure(const std::string& text, const Error& cause) {
  log::Err("gmail tool failed", {{"message", text}, {"error", cause.message()}});
  // The caller sees two lines, for example "unable to list labels" and below it "googleapi: Error
  // 403: ...".
  return Error(text + "\n" + cause.message(), cause);
}

// Gives the same object twice, as JSON text and as structured content. The text has to be written
// first, since the second use moves the object away.
mcp::CallToolResult Success(json::object answer) {
  mcp::CallToolResult r;
  JsonWriteOptions opts;
  opts.html_escape = true;
  r.content.push_back(mcp::TextContent(WriteJson(answer, opts)));
  r.structuredContent = json::value(std::move(answer));
  return r;
}

// A token whose access token is empty counts as none, so the tools test for null alone.
const storage::OAuthToken* GoogleToken(const Context& ctx) {
  const storage::OAuthToken* t = ctx.Value<storage::OAuthToken>(auth::IntegrationTokenKey);
  return t && !t->AccessToken.empty() ? t : nullptr;
}

void LogToSession(const mcp::CallToolRequest& req, json::value data) {
  // A request without a session loses the message, and the tool goes on.
  if (req.session) req.session->LogMessage("info", data);
}

// Empty text and a JSON null both mean "no arguments" and give an empty object; an array, a string
// or a number is refused.
Result<json::object> Arguments(const mcp::CallToolRequest& req) {
  boost::system::error_code ec;
  json::value v = json::parse(req.arguments.empty() ? std::string_view("{}") : std::string_view(req.arguments), ec);
  if (ec) return Error(ErrorKind::kInvalidInput, ec.message());
  if (v.is_null()) return json::object();
  if (!v.is_object()) return Error(ErrorKind::kInvalidInput, "arguments must be a JSON object");
  return std::move(v.get_object());
}

// The three tools differ in the idempotent flag alone; none of them changes the mailbox.
json::object Annotations(const char* title, bool idempotent) {
  return json::object{{"title", title},
                      {"readOnlyHint", true},
                      {"destructiveHint", false},
                      {"idempotentHint", idempotent},
                      {"openWorldHint", true}};
}

json::object ToolObject(const char* name, const char* title, const char* description, json::object input,
                        json::object output, const char* annotationTitle, bool idempotent) {
  return json::object{{"name", name},
                      {"title", title},
                      {"description", description},
                      {"inputSchema", std::move(input)},
                      {"outputSchema", std::move(output)},
                      {"annotations", Annotations(annotationTitle, idempotent)}};
}

// Describes one required string and allows no other property. The handlers check the property's
// presence and type themselves as well.
json::object StringInput(const char* property, const char* description) {
  return json::object{{"type", "object"},
                      {"properties", json::object{{property, json::object{{"type", "string"}, {"description", description}}}}},
                      {"required", json::array{property}},
                      {"additionalProperties", false}};
}

const Error kNoToken(ErrorKind::kInvalidInput, "invalid oauth token or not found in context");
const Error kInvalidArguments(ErrorKind::kInvalidInput, "invalid arguments");

}  // namespace

Status Integration::LoadMCP(mcp::Engine& engine, const std::string& redirectUrl) {
  redirectUrl_ = redirectUrl;
  // The handlers hold a plain pointer to this integration, so it has to live as long as the engine
  // may call them.
  auto bind = [this](auto method) {
    return [this, method](const Context& ctx, const mcp::CallToolRequest& req) { return (this->*method)(ctx, req); };
  };
  json::object empty{{"type", "object"}};
  Status s = engine.AddTool(ToolObject("get_labels", "Get list of GMail inbox labels", "Get list of GMail inbox labels",
                                       empty, empty, "Get list of GMail inbox labels", false),
                            bind(&Integration::GetLabels));
  // The first tool that cannot be added ends the loading, and its error is returned.
  if (!s) return s;
  s = engine.AddTool(ToolObject("get_messages", "Get list of GMail messages",
                                "Get list of GMail messages for the given label", StringInput("label", "GMail label"),
                                empty, "Get list of GMail messages for the given label", false),
                     bind(&Integration::GetMessages));
  if (!s) return s;
  json::object bodyOutput{
      {"type", "object"},
      {"properties", json::object{{"body", json::object{{"type", "string"}, {"description", "GMail Message's body"}}}}}};
  return engine.AddTool(ToolObject("get_message_body", "Get GMail message's body",
                                   "Get GMail message's body for the given message ID",
                                   StringInput("message_id", "GMail Message ID"), std::move(bodyOutput),
                                   "Get GMail messages's body for the given message ID", true),
                        bind(&Integration::GetMessageBody));
}

Result<mcp::CallToolResult> Integration::GetLabels(const Context& ctx, const mcp::CallToolRequest& req) {
  LogToSession(req, json::string("Getting labels"));
  const storage::OAuthToken* token = GoogleToken(ctx);
  if (!token) return Failure("server error", kNoToken);
  auto client = getClient(*token);
  auto labels = client->Get(ctx, "/gmail/v1/users/me/labels");
  if (!labels) return Failure("unable to list labels", labels.error());
  // Starts as an empty array, so the result has a "labels" list even when the answer carries none.
  json::value list = json::array();
  if (const auto* o = labels->if_object()) {
    if (const auto* l = o->if_contains("labels"); l && l->is_array()) list = *l;
  }
  return Success(json::object{{"labels", std::move(list)}});
}

// Lists the messages of a label, then fetches the sender and subject of each in turn while the
// byte budget lasts. Entries that are not fetched stay as the listing gave them, and a note says
// how many and why.
Result<mcp::CallToolResult> Integration::GetMessages(const Context& ctx, const mcp::CallToolRequest& req) {
  auto args = Arguments(req);
  if (!args) return Failure("failed to parse parameters", args.error());
  const auto* label = args->if_contains("label");
  if (!label || !label->is_string()) return Failure("failed to parse label parameter", kInvalidArguments);
  std::string labelText(label->get_string());
  LogToSession(req, json::object{{"message", "Getting messages for a label"}, {"label", labelText}});
  const storage::OAuthToken* token = GoogleToken(ctx);
  if (!token) return Failure("server error", kNoToken);
  auto client = getClient(*token);
  // One deadline for the listing and every message fetched after it.
  const Context call = WithinLimit(ctx, bounds_.callTimeout);
  // Escaping keeps a label such as "a&b" one value ("a%26b") instead of starting a new parameter.
  auto listed = client->Get(call, "/gmail/v1/users/me/messages?labelIds=" + QueryEscape(labelText));
  if (!listed) return Failure("unable to get Messages", listed.error());
  json::array messages;
  if (auto* o = listed->if_object()) {
    if (auto* m = o->if_contains("messages"); m && m->is_array()) messages = std::move(m->get_array());
  }
  // The answer is bounded twice: messages past the count are left out, and once the byte budget is
  // spent (or a single message is larger than its share) a message is given as listed, by its id.
  size_t leftOut = 0;
  // With 120 messages listed and a maximum of 100, the last 20 are dropped and counted for the
  // note. The count refers to this one listing answer.
  if (messages.size() > bounds_.maxMessages) {
    leftOut = messages.size() - bounds_.maxMessages;
    messages.resize(bounds_.maxMessages);
  }
  uint64_t budget = bounds_.maxMessagesAnswerBytes;
  size_t byIdOnly = 0;
  for (auto& m : messages) {
    // Points into m, so it must be used before m is replaced by the full message below.
    const auto* id = m.is_object() ? m.get_object().if_contains("id") : nullptr;
    if (!id || !id->is_string()) return Failure("unable to get Messages", Error("message without an id"));
    // With a budget of 1000 and 400 per message, two messages of 400 bytes leave 200, so the third
    // may take only 200.
    const uint64_t room = std::min(budget, bounds_.maxMessageBytes);
    // This test must come before the call: Get reads a limit of 0 as "use the integration's cap",
    // so a spent budget would otherwise allow the largest answers.
    if (room == 0) {
      ++byIdOnly;
      continue;
    }
    size_t size = 0;
    auto full = client->Get(call,
                            "/gmail/v1/users/me/messages/" + PathEscape(id->get_string()) +
                                "?format=metadata&metadataHeaders=From&metadataHeaders=Subject",
                            room, &size);
    // The message did not fit, so m keeps its listed form.
    if (!full && full.error().kind() == ErrorKind::kResourceExhausted) {
      ++byIdOnly;
      // What is left of the budget was too small: the remaining messages are not fetched.
      if (room < bounds_.maxMessageBytes) budget = 0;
      continue;
    }
    // Other failures, a 404 for a single message included, fail the whole call; no partial list is
    // returned.
    if (!full) return Failure("unable to get Messages", full.error());
    // The budget is unsigned: the minimum stops it at 0 instead of letting it wrap to a huge
    // value.
    budget -= std::min<uint64_t>(budget, size);
    m = std::move(*full);
  }
  json::object answer{{"messages", std::move(messages)}};
  // A complete answer carries no note. When both limits applied, the two sentences are joined by
  // "; ".
  if (leftOut || byIdOnly) {
    std::string note;
    if (leftOut) {
      note = std::to_string(leftOut) + " more message(s) of this label are not listed: at most " +
             std::to_string(bounds_.maxMessages) + " are returned per call";
    }
    if (byIdOnly) {
      if (!note.empty()) note += "; ";
      note += std::to_string(byIdOnly) + " message(s) are given by id only: the answer's budget of " +
              std::to_string(bounds_.maxMessagesAnswerBytes) + " bytes (at most " +
              std::to_string(bounds_.maxMessageBytes) + " per message) is used up";
    }
    answer["note"] = std::move(note);
  }
  return Success(std::move(answer));
}

Result<mcp::CallToolResult> Integration::GetMessageBody(const Context& ctx, const mcp::CallToolRequest& req) {
  LogToSession(req, json::object{{"message", "Getting message body"}});
  auto args = Arguments(req);
  if (!args) return Failure("failed to parse parameters", args.error());
  const auto* id = args->if_contains("message_id");
  if (!id || !id->is_string()) return Failure("failed to parse message_id parameter", kInvalidArguments);
  const storage::OAuthToken* token = GoogleToken(ctx);
  if (!token) return Failure("server error", kNoToken);
  auto client = getClient(*token);
  // One deadline for the fetch and the reading of the text.
  const Context call = WithinLimit(ctx, bounds_.callTimeout);
  // An id such as "a/b" is sent as "a%2Fb" and so stays one path segment.
  auto message = client->Get(call, "/gmail/v1/users/me/messages/" + PathEscape(id->get_string()) + "?format=full");
  if (!message) return Failure("unable to get Messages", message.error());
  // Stays null when the answer has no payload; ReadMessageBody then gets that null.
  json::value payload;
  if (auto* o = message->if_object()) {
    if (auto* p = o->if_contains("payload")) payload = std::move(*p);
  }
  message = json::value();  // only the payload is kept while the text is read
  TextLimits limits;
  limits.maxInputBytes = bounds_.maxBodyTextBytes;
  limits.maxDepth = bounds_.maxHtmlDepth;
  limits.maxParserBytes = bounds_.maxParserBytes;
  // A pointer to the local context, which has to stay alive until the reading is done.
  limits.ctx = &call;
  auto read = ReadMessageBody(payload, limits);
  if (!read) return Failure("unable to read message body", read.error());
  std::string body = std::move(read->text);
  bool cut = read->cut;
  // A second check, on the text that came out: the limits above were given to the reader, while
  // this one holds for the result whatever the reader returned.
  if (body.size() > bounds_.maxBodyTextBytes) {
    // body[at] is the first byte to be dropped. If at is 10 and a three-byte character starts at
    // 9, byte 10 is a continuation byte, so the cut moves back to 9 and the character goes as a
    // whole.
    size_t at = bounds_.maxBodyTextBytes;
    // Never split a UTF-8 sequence.
    while (at > 0 && (static_cast<unsigned char>(body[at]) & 0xC0) == 0x80) --at;
    body.resize(at);
    cut = true;
  }
  // Appended after the cut, so a truncated body is longer than the limit by this marker. It also
  // appears when the reader itself stopped early.
  if (cut) body += "\n[message body truncated at " + std::to_string(bounds_.maxBodyTextBytes) + " bytes]";
  return Success(json::object{{"body", std::move(body)}});
}

// ---- construction ------------------------------------------------------------------------------

namespace {

// Decodes without checking that values are present; New does that once references are resolved.
Status DecodeOauth(const json::value& v, const std::string& path, OauthConfig& out) {
  auto o = config::decode::AsObject(v, path);
  if (!o) return o.error();
  QUIVRA_MEMBER(*o, "clientId", out.ClientId);
  QUIVRA_MEMBER(*o, "clientSecret", out.ClientSecret);
  QUIVRA_MEMBER(*o, "scopes", out.Scopes);
  QUIVRA_MEMBER(*o, "authUrl", out.AuthURL);
  QUIVRA_MEMBER(*o, "tokenUrl", out.TokenURL);
  return Ok();
}

}  // namespace

// Works in a fixed order: decode, resolve references, require the credentials, fill in default
// URLs. A null configuration is accepted by the decoding but then fails for want of a client id.
Result<std::unique_ptr<Integration>> New(const json::value& raw, Bounds bounds) {
  Config c;
  if (!raw.is_null()) {
    auto o = config::decode::AsObject(raw, "");
    if (!o) return o.error();
    if (const auto* oauth = o->Find("oauth")) {
      if (Status s = DecodeOauth(*oauth, "oauth", c.Oauth); !s) return s.error();
    }
    if (Status s = config::decode::Member(*o, "apiUrl", c.ApiURL); !s) return s.error();
  }
  // The client's credentials may come from the environment ("${GOOGLE_CLIENT_SECRET}").
  for (auto [value, key] : {std::pair{&c.Oauth.ClientId, "oauth.clientId"}, std::pair{&c.Oauth.ClientSecret, "oauth.clientSecret"}}) {
    // Left empty so that a missing value gets the plain "is required" error below.
    if (value->empty()) continue;
    auto resolved = config::ResolveSecret(*value, key);
    if (!resolved) return resolved.error();
    *value = std::move(*resolved);
  }
  // Tested after the resolving, so a reference that resolves to empty text is refused too.
  if (c.Oauth.ClientId.empty()) return Error(ErrorKind::kInvalidInput, "client_id is required");
  if (c.Oauth.ClientSecret.empty()) return Error(ErrorKind::kInvalidInput, "client_secret is required");
  // The three URLs are optional; an empty one in the configuration counts as not given.
  if (c.Oauth.AuthURL.empty()) c.Oauth.AuthURL = kDefaultAuthURL;
  if (c.Oauth.TokenURL.empty()) c.Oauth.TokenURL = kDefaultTokenURL;
  if (c.ApiURL.empty()) c.ApiURL = kDefaultApiURL;
  return std::make_unique<Integration>(std::move(c), bounds);
}

}  // namespace quivra::integrations::google
