/*
 * Runs the MCP endpoint over HTTP: sets the server up from the configuration, opens its storages,
 * guards and dispatches requests, and cleans up after sessions that end. NewStreamableServer
 * prepares the engine; Start must follow, as it connects Redis, creates the storages, builds the
 * handler chain and then listens, in that order. A request to the endpoint passes the origin
 * checks of corsLayer, then the token check if one is configured, then mainHandler, which picks a
 * handler by method. Requests, the janitor thread and the storage's end hook share the intro marks
 * and running calls, each guarded by its own mutex.
 */
#include "server/streamable_server.h"

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serializer.hpp>
#include <thread>

#include "config/keys.h"
#include "config/loader.h"
#include "http/server.h"
#include "jsonrpc/message.h"
#include "observability/metrics.h"
#include "auth/verifiers.h"
#include "storage/auth/in_memory_auth_storage.h"
#include "storage/auth/redis_auth_storage.h"
#include "storage/events/in_memory_events_storage.h"
#include "storage/events/redis_events_storage.h"
#include "storage/redis/client.h"
#include "storage/sessions/in_memory_sessions_storage.h"
#include "storage/sessions/redis_sessions_storage.h"
#include "util/json_writer.h"
#include "util/log.h"

namespace quivra::server {

namespace json = boost::json;

std::string BaseUrl(const config::Config& conf) {
  std::string url = conf.Tls ? "https://" : "http://";
  url += conf.HostName;
  if (conf.Port != 80) {
    url.push_back(':');
    url += std::to_string(conf.Port);
  }
  return url;
}

// Header and status have to be set before the body is written. A failed write is just logged,
// because no second answer can follow the first.
void writeJsonError(http::ResponseWriter& w, int code, std::string_view message, int status) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  if (auto st = w.Write(jsonrpc::ErrorReplyBody(code, message)); !st)
    log::Err("Failed to write error response: " + st.error().message());
}

void addCommonHeaders(http::ResponseWriter& w) {
  w.Header().Set("Server", std::string(kServerName) + "/" + kServerVersion);
}

StreamableServer::StreamableServer(config::Config& conf) : conf_(conf) {}

// The janitor is joined first because its sweep uses the members destroyed after this body.
// Clearing the target under its mutex then waits for an end hook that is still running and turns
// later ones into no-ops, even if the storage outlives this object.
StreamableServer::~StreamableServer() {
  stopJanitor();
  {
    std::lock_guard lk(endHookTarget_->mu);
    endHookTarget_->server = nullptr;
  }
  if (sessions_) sessions_->SetEndHook(nullptr);
}

// Returns true for the first call with a session id and false for repeats, so of several
// concurrent calls for one session exactly one is told to send the intro. The check and the
// insertion are one step under introsMu_.
bool StreamableServer::MarkIntroSent(const std::string& sessionId) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lk(introsMu_);
  auto [it, added] = introsSent_.try_emplace(sessionId, now);
  if (!added) return false;
  // Marks normally go with their sessions; this bounds what sessions never seen ending leave.
  const size_t cap = limits_.MaxSessions == 0 ? 10000 : limits_.MaxSessions;
  // The map grows by one mark per call, so dropping one is enough to return to the cap. With a cap
  // of 3 and a fourth session added, the mark with the earliest time goes. The scan is linear, but
  // runs just when the cap is exceeded.
  if (introsSent_.size() > cap) {
    auto oldest = introsSent_.begin();
    for (auto i = introsSent_.begin(); i != introsSent_.end(); ++i)
      if (i->second < oldest->second) oldest = i;
    // The new mark is kept even when its time ties with the oldest, because the caller is about to
    // be told that it was set.
    if (oldest != it) introsSent_.erase(oldest);
  }
  return true;
}

size_t StreamableServer::IntroMarks() {
  std::lock_guard lk(introsMu_);
  return introsSent_.size();
}

// Drops what this process holds for a session. The reason decides how far it goes: kGone also
// cancels running calls and closes the events wherever they are stored, while other reasons leave
// calls alone and close just events held in memory. Each mutex is released before the next step,
// so no two are held together here.
void StreamableServer::releaseSession(const std::string& id, storage::SessionEnd why) {
  // Calls of an ended session have nobody left to answer.
  std::vector<Context> ending;
  if (why == storage::SessionEnd::kGone) {
    std::lock_guard lk(callsMu_);
    // Keys are ordered by session id first, and the empty string sorts before any other second
    // part, so lower_bound lands on the session's first call and the loop stops at the next id.
    for (auto it = calls_.lower_bound({id, std::string()}); it != calls_.end() && it->first.first == id; ++it)
      ending.push_back(it->second);
  }
  // The contexts were copied out so that Cancel runs without callsMu_; whatever a cancelled call
  // does in response can take that mutex again.
  for (auto& c : ending) c.Cancel();
  // Events in a shared store stay while the session may live on elsewhere (they expire there).
  const bool eventsHere = !conf_.EventsStorage || conf_.EventsStorage->Type == "inmemory";
  if (events_ && (why == storage::SessionEnd::kGone || eventsHere))
    (void)events_->SessionClosed(Context::Background(), id);
  {
    std::lock_guard lk(introsMu_);
    introsSent_.erase(id);
  }
  if (upstreamDisconnector_) upstreamDisconnector_(id);
}

// One round of clean-up, run by the janitor at intervals. Sessions are swept before introsMu_ is
// taken, because an ended session's release needs that same mutex.
void StreamableServer::SweepNow() {
  if (sessions_) sessions_->Sweep();
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lk(introsMu_);
    for (auto it = introsSent_.begin(); it != introsSent_.end();) {
      // erase returns the next iterator, so the loop advances either there or by ++it. Age counts
      // from when the mark was set, as repeated calls of MarkIntroSent leave the time alone.
      if (now - it->second >= sessionLifetime_) it = introsSent_.erase(it);
      else ++it;
    }
  }
  if (upstreamIdleSweeper_) upstreamIdleSweeper_(sessionLifetime_);
}

// Needs sessionLifetime_, which createStorages sets, so Start calls this last.
void StreamableServer::startJanitor() {
  // A quarter of the lifetime, held between 1 and 30 seconds: 3600 s gives 900 and so 30, 60 s
  // gives 15, and 2 s gives 0 in whole seconds and so 1.
  auto every = std::clamp<std::chrono::seconds>(sessionLifetime_ / 4, std::chrono::seconds(1), std::chrono::seconds(30));
  janitor_ = std::thread([this, every] {
    std::unique_lock lk(janitorMu_);
    // wait_for returns the predicate's value: false after a quiet interval, which runs a sweep,
    // and true once a stop is asked for, which ends the thread.
    while (!janitorCv_.wait_for(lk, every, [this] { return janitorStop_; })) {
      // The mutex is free during the sweep, so stopJanitor can set its flag at once; the loop sees
      // it at the next wait, before another sweep starts.
      lk.unlock();
      try {
        SweepNow();
      } catch (const std::exception& e) {
        // An exception leaving the thread function would end the process, so a failed round is
        // logged and the next one tries again.
        log::Err("Session clean-up failed", {{"error", e.what()}});
      }
      lk.lock();
    }
  });
}

// Setting the flag under the mutex keeps the wake-up from falling between the janitor's test of
// the flag and its wait. The join lets a running sweep finish, and a server that was never started
// has no thread to join.
void StreamableServer::stopJanitor() {
  {
    std::lock_guard lk(janitorMu_);
    janitorStop_ = true;
  }
  janitorCv_.notify_all();
  if (janitor_.joinable()) janitor_.join();
}

Result<std::unique_ptr<StreamableServer>> NewStreamableServer(config::Config& conf) {
  return NewStreamableServer(conf, nullptr);
}

Result<std::unique_ptr<StreamableServer>> NewStreamableServer(config::Config& conf,
                                                              std::shared_ptr<const codemode::BackendDispatch> dispatch) {
  return NewStreamableServer(conf, std::move(dispatch), std::make_shared<catalogue::CatalogueHolder>());
}

// The other overloads end up here. It prepares the object without opening a socket or a storage,
// which is left to Start. On failure the half-built server is destroyed on return, which its
// destructor allows for: neither the janitor nor sessions_ exists yet.
Result<std::unique_ptr<StreamableServer>> NewStreamableServer(config::Config& conf,
                                                              std::shared_ptr<const codemode::BackendDispatch> dispatch,
                                                              std::shared_ptr<catalogue::CatalogueHolder> catalogue) {
  std::unique_ptr<StreamableServer> s(new StreamableServer(conf));
  s->dispatch_ = std::move(dispatch);
  // A null catalogue is replaced by an empty holder, because loadMcpConfig dereferences what it
  // hands on.
  s->catalogue_ = catalogue ? std::move(catalogue) : std::make_shared<catalogue::CatalogueHolder>();
  s->baseUrl_ = BaseUrl(conf);
  s->mcpServer_ = std::make_unique<mcp::Engine>(kServerName, kServerVersion);
  s->installLoggingLayer();

  s->metaData_ = auth::NewMetaData(s->baseUrl_);

  if (conf.Cors) {
    // The protection exists just when a cors section does; mainHandler and the authorization
    // server's options test for it before use. One origin that cannot be added fails the whole
    // construction.
    s->crossOriginProtection_.emplace();
    for (const auto& origin : conf.Cors->AllowedOrigins) {
      log::Info("Allowed origin: " + origin);
      if (auto st = s->crossOriginProtection_->AddTrustedOrigin(origin); !st) {
        log::Err("Failed to add trusted origin", {{"error", st.error()}});
        return st.error();
      }
    }
  }
  // Registration reads the engine, the dispatch, the catalogue and the base URL, so these must be
  // set by now.
  if (auto st = s->loadMcpConfig(); !st) return st.error();
  return s;
}

namespace {

// Logged values keep their head: the first `max` bytes of the JSON text (whole characters), and
// the size of the rest, which is counted but never built.
constexpr size_t kMaxLoggedValue = 2048;

// text may be just the head of the value, while total is the full size. When total exceeds the
// limit, text must hold at least one byte more than the limit, because the byte at the cut is
// examined.
std::string cutText(std::string text, size_t total) {
  if (total <= kMaxLoggedValue) return text;
  // UTF-8 continuation bytes look like 10xxxxxx. If a three-byte character starts at offset 2047,
  // offset 2048 is a continuation byte, so the cut moves back to 2047 and the whole character is
  // dropped.
  size_t cut = kMaxLoggedValue;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += "... (" + std::to_string(total) + " bytes)";
  return text;
}

// Serializes piecewise into a fixed buffer and stops when it is full, so a huge value costs no
// huge string. The size of an unfinished value comes from SerializedSize.
std::string renderHead(const json::value& v) {
  json::serializer sr;
  sr.reset(&v);
  // The one byte beyond the limit tells a text of exactly 2048 bytes, logged whole, from a longer
  // one, and gives cutText its byte to examine.
  std::string rendered(kMaxLoggedValue + 1, '\0');
  size_t have = 0;
  while (!sr.done() && have < rendered.size()) have += sr.read(rendered.data() + have, rendered.size() - have).size();
  rendered.resize(have);
  return cutText(std::move(rendered), sr.done() ? have : SerializedSize(v));
}

}  // namespace

// Wraps each engine call with a start line and an end line. The layer changes neither the call nor
// its result, and it holds no reference to the server.
void StreamableServer::installLoggingLayer() {
  mcpServer_->Use([](const Context&, const mcp::MethodCall& call,
                     const std::function<mcp::MethodResult()>& next) -> mcp::MethodResult {
    auto start = std::chrono::steady_clock::now();
    std::string method(call.method);
    std::string sessionId = log::ShortId(call.session.Id());
    // What clients send and get back is other people's data: it reaches the log only at debug.
    const bool content = log::Enabled(log::Level::Debug);
    if (method == "tools/call") {
      std::string tool, arguments, progress;
      if (call.params.is_object()) {
        const auto& p = call.params.get_object();
        // params come from the client, so each member is tested for presence and type before use;
        // a missing or mistyped name is logged as empty.
        if (auto* n = p.if_contains("name"); n && n->is_string()) tool = std::string(n->get_string());
        if (auto* a = p.if_contains("arguments"); a && content) arguments = renderHead(*a);
        if (auto* meta = p.if_contains("_meta"); meta && meta->is_object())
          if (auto* t = meta->get_object().if_contains("progressToken"))
            progress = t->is_string() ? std::string(t->get_string()) : json::serialize(*t);
      }
      if (content)
        log::Debug("Starting MCP request", {{"method", method},
                                            {"session_id", sessionId},
                                            {"tool", tool},
                                            {"arguments", arguments},
                                            {"progress_token", progress}});
      else
        log::Info("Starting MCP request",
                  {{"method", method}, {"session_id", sessionId}, {"tool", tool}, {"progress_token", progress}});
    } else if (content) {
      log::Debug("Starting MCP request", {{"method", method},
                                          {"session_id", sessionId},
                                          {"params", call.params.is_null() ? std::string("{}") : renderHead(call.params)}});
    } else {
      log::Info("Starting MCP request", {{"method", method}, {"session_id", sessionId}});
    }
    // Everything further in the engine runs inside next(), so the duration covers the handler and
    // the layers below this one, but not the rendering of the request above.
    mcp::MethodResult res = next();
    int64_t ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    if (res.error) {
      log::Err("Error executing MCP request",
               {{"method", method}, {"session_id", sessionId}, {"duration", ms}, {"error", res.error->message}});
    } else if (content) {
      // Answers can be large (documentation, script results): the line keeps their head.
      std::string rendered = res.shared ? cutText(res.shared->plain.substr(0, kMaxLoggedValue + 1), res.shared->plain.size())
                                        : renderHead(res.result);
      log::Debug("Finished MCP request",
                 {{"method", method}, {"session_id", sessionId}, {"duration", ms}, {"result", rendered}});
    } else {
      log::Info("Finished MCP request", {{"method", method}, {"session_id", sessionId}, {"duration", ms}});
    }
    return res;
  });
}

// Picks a backend separately for sessions, auth and events; a missing section means "inmemory".
// connectRedis must have run before, since a "redis" type without a client is an error, and
// limits_ must be filled in. On failure, storages created so far stay set.
Status StreamableServer::createStorages() {
  auto typeOf = [](const std::optional<config::StorageConfig>& c) { return c ? c->Type : std::string("inmemory"); };
  auto expiry = [](const std::optional<config::StorageConfig>& c) { return c ? c->ExpireSeconds : uint64_t(0); };
  std::string st = typeOf(conf_.SessionsStorage);
  // Zero or no expiry means 3600 seconds here. This value drives the janitor's interval, the age
  // limit of intro marks and the sweep of idle upstreams, while the storages receive the
  // configured number itself.
  sessionLifetime_ = std::chrono::seconds(expiry(conf_.SessionsStorage) == 0 ? 3600 : expiry(conf_.SessionsStorage));
  if (st == "redis") {
    if (!redis_) return Error("redis storage is not configured");
    sessions_ = std::make_shared<storage::RedisSessionsStorage>(redis_, expiry(conf_.SessionsStorage), limits_.MaxSessions,
                                                                limits_.MaxSessionsPerClient);
  } else if (st == "inmemory") {
    log::Info("In memory sessions storage: creating storage");
    // In memory too, an idle session expires (default one hour), and their number is capped.
    sessions_ = std::make_shared<storage::InMemorySessionsStorage>(expiry(conf_.SessionsStorage), limits_.MaxSessions,
                                                                   limits_.MaxSessionsPerClient);
  } else {
    return Error("unknown sessions storage type: " + st);
  }
  // A session that expires, or that another process deletes, ends here as a deleted one does.
  sessions_->SetEndHook([target = endHookTarget_](const std::string& id, storage::SessionEnd why) {
    std::lock_guard lk(target->mu);
    // The hook shares ownership of the target rather than holding this, so it can outlive the
    // server. The target's mutex is held through releaseSession, which is what makes the
    // destructor wait for it.
    if (target->server) target->server->releaseSession(id, why);
  });

  std::string at = typeOf(conf_.AuthStorage);
  if (at == "redis") {
    if (!redis_) return Error("redis storage is not configured");
    authStorage_ = std::make_shared<storage::RedisAuthStorage>(redis_);
  } else if (at == "inmemory") {
    authStorage_ = std::make_shared<storage::InMemoryAuthStorage>();
  } else {
    return Error("unknown auth storage type: " + at);
  }

  std::string et = typeOf(conf_.EventsStorage);
  if (et == "redis") {
    if (!redis_) return Error("redis storage is not configured");
    events_ = std::make_shared<storage::RedisEventsStorage>(redis_, expiry(conf_.EventsStorage), 256,
                                                            limits_.MaxEventBytesPerSession);
  } else if (et == "inmemory") {
    events_ = std::make_shared<storage::InMemoryEventsStorage>(limits_.MaxEventBytesPerSession);
  } else {
    return Error("unknown events storage type: " + et);
  }
  return Ok();
}

// Without a redis section this succeeds and leaves redis_ null; createStorages then reports an
// error if a storage asks for it.
Status StreamableServer::connectRedis() {
  if (!conf_.Redis) return Ok();
  auto opts = storage::redis::ParseAddr(conf_.Redis->Addr);
  if (!opts.ok()) return opts.error();
  // The configured credentials and database are set after parsing, so they replace whatever
  // ParseAddr put in these fields.
  opts->username = conf_.Redis->Username;
  opts->password = conf_.Redis->Password;
  opts->db = conf_.Redis->DB;
  auto client = storage::redis::Client::Connect(std::move(opts).value());
  if (!client.ok()) return client.error();
  redis_ = std::move(client).value();
  return Ok();
}

namespace {

std::string lowerAscii(std::string_view v) {
  std::string out(v);
  // The cast to unsigned char matters: std::tolower is undefined for negative values other than
  // EOF.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The host of a "Host" header or an origin's authority, without port or brackets, lower case.
std::string hostOnly(std::string_view hostPort) {
  // Brackets mark an IPv6 address, whose own colons must not be taken for the port: "[::1]:8080"
  // gives "::1". Without brackets the first colon ends the host, so "Example.com:80" gives
  // "example.com".
  if (!hostPort.empty() && hostPort.front() == '[') {
    auto close = hostPort.find(']');
    return lowerAscii(hostPort.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return lowerAscii(hostPort.substr(0, hostPort.find(':')));
}

}  // namespace

// Works on the text alone, without a name lookup. Start uses it on the listen address, corsLayer
// on the Host header and CheckOrigin on an origin's authority.
bool IsLoopbackHost(std::string_view host) {
  std::string h = hostOnly(host);
  if (h == "localhost" || h.ends_with(".localhost") || h == "::1") return true;
  // 127.0.0.0/8, written as four decimal parts.
  if (!h.starts_with("127.")) return false;
  int parts = 2, digits = 0;  // "127" and the part being read
  for (size_t i = 4; i < h.size(); ++i) {
    if (h[i] == '.') {
      // An empty part, as in "127..0.1", is refused.
      if (digits == 0) return false;
      ++parts;
      digits = 0;
    } else if (h[i] >= '0' && h[i] <= '9' && digits < 3) {
      ++digits;
    } else {
      return false;
    }
  }
  return parts == 4 && digits > 0;
}

// Returns nothing when the origin may call, otherwise the text of the refusal. A given list
// decides alone and by exact comparison, so with an empty list every origin is refused, this
// server's own included. Without a list, the server's own origin and loopback origins pass.
std::optional<std::string> CheckOrigin(std::string_view origin, const std::vector<std::string>* allowedOrigins,
                                       std::string_view ownOrigin) {
  if (allowedOrigins) {
    if (std::find(allowedOrigins->begin(), allowedOrigins->end(), origin) != allowedOrigins->end()) return std::nullopt;
    return "origin " + std::string(origin) + " is not allowed";
  }
  if (lowerAscii(origin) == lowerAscii(ownOrigin)) return std::nullopt;
  auto scheme = origin.find("://");
  if (scheme != std::string_view::npos) {
    std::string_view s = origin.substr(0, scheme);
    std::string_view authority = origin.substr(scheme + 3);
    if ((s == "http" || s == "https") && authority.find_first_of("/?#@") == std::string_view::npos &&
        IsLoopbackHost(authority))
      return std::nullopt;
  }
  return "origin " + std::string(origin) + " is not allowed";
}

// Outermost check of the endpoint and of the authorization server's routes. It either answers the
// request itself, with a refusal or to a preflight, or sets the CORS headers and calls next once.
void StreamableServer::corsLayer(http::ResponseWriter& w, http::Request& r, const http::Handler& next) const {
  // A page whose name was rebound to this machine sends its own name as Host: refused when
  // listening on loopback, where only loopback names (and the configured host name) reach us.
  if (loopbackOnly_) {
    std::string host = hostOnly(r.host);
    // hostNameLower_ is compared with the host without its port, so the configured name passes on
    // any port.
    if (host != hostNameLower_ && !IsLoopbackHost(r.host)) {
      http::TextError(w, "host " + r.host + " is not allowed on a loopback listener; set hostName to the name clients use", 403);
      return;
    }
  }
  // A request without Origin does not come from a browser page; one with Origin must come from
  // an allowed origin (without a cors section: this server's own origin or a loopback one).
  std::string origin = r.headers.Get("Origin");
  if (!origin.empty()) {
    if (auto refusal = CheckOrigin(origin, conf_.Cors ? &conf_.Cors->AllowedOrigins : nullptr, baseUrl_)) {
      http::TextError(w, *refusal, 403);
      return;
    }
    w.Header().Set("Access-Control-Allow-Origin", origin);
    // The answer names one origin, so caches must not reuse it for another.
    w.Header().Set("Vary", "Origin");
    // Browsers hide most response headers from scripts of another origin; a page needs this one to
    // send its session id back.
    w.Header().Set("Access-Control-Expose-Headers", "Mcp-Session-Id");
  } else if (!conf_.Cors) {
    w.Header().Set("Access-Control-Allow-Origin", "*");
  }
  w.Header().Set("Access-Control-Allow-Methods", "POST, GET, DELETE, OPTIONS");
  w.Header().Set("Access-Control-Allow-Headers",
                 "Content-Type, Authorization, Mcp-Session-Id, Mcp-Protocol-Version, Last-Event-ID");
  // Browsers send preflights without credentials, so they are answered here, before the token
  // check could refuse them.
  if (r.method == "OPTIONS") {
    w.WriteHeader(200);
    return;
  }
  next(w, r);
}

// Builds the handler behind corsLayer from the auth section and registers the metadata and
// authorization routes on the router. It reads endpoint_ and authStorage_, so Start sets both
// first. The ways to authenticate are tried in the order fixed token, external, built-in OAuth.
Result<http::Handler> StreamableServer::endpointChain(http::Router& router) {
  http::Handler main = [this](http::ResponseWriter& w, http::Request& r) { mainHandler(w, r); };
  // tokenCheck_ stays null here, which Start and answersInline take to mean that there is no token
  // to check.
  if (!conf_.Auth) return main;
  const auto& auth = *conf_.Auth;
  if (!auth.AuthToken.empty()) {
    if (auth.ExternalAuth || auth.OAuth)
      return Error("cannot use both authToken and externalAuth or built-in oauth configuration at the same time");
    tokenCheck_ = std::make_unique<auth::TokenCheck>(auth::verifyToken(auth.AuthToken), std::nullopt, true);
    return tokenCheck_->Wrap(std::move(main));
  }
  if (!auth.ExternalAuth && !auth.OAuth) {
    // An auth section that names no method would leave the endpoint unprotected or unreachable.
    return Error("auth section names no method: set authToken, externalAuth or oauth");
  }
  std::string mcpUrl = baseUrl_ + endpoint_;
  auth::BearerOptions options{{"read"}, baseUrl_ + "/.well-known/oauth-protected-resource"};
  // Without a configured host name, a loopback listener gives out the loopback name each client
  // used: a client of 127.0.0.1 must not be sent to localhost (another origin, maybe another stack).
  auth::PublicBaseFn publicBase;
  if (conf_.HostNameDefaulted && IsLoopbackHost(conf_.Addr)) {
    publicBase = [this](const http::Request& r) {
      auto authority = auth::LoopbackAuthority(r.host);
      // When LoopbackAuthority finds no usable name in the Host header, the configured base URL is
      // given out.
      return authority ? std::string(conf_.Tls ? "https://" : "http://") + *authority : baseUrl_;
    };
    options.publicBase = publicBase;
    options.configuredBase = baseUrl_;
  }
  // This branch returns, so with both externalAuth and oauth set the external one is used and no
  // authorization server is created.
  if (auth.ExternalAuth) {
    const auto& ext = *auth.ExternalAuth;
    std::vector<std::string> servers;
    // An empty server name is left out, so that the metadata lists no server rather than a blank
    // one.
    if (!ext.AuthorizationServer.empty()) servers.push_back(ext.AuthorizationServer);
    router.Handle("/.well-known/oauth-protected-resource",
                  auth::ProtectedResourceMetadataHandler(mcpUrl, servers, ext.ScopesSupported, publicBase, baseUrl_));
    tokenCheck_ = std::make_unique<auth::TokenCheck>(auth::verifyTokenExternalAuth(ext), options, false);
    return tokenCheck_->Wrap(std::move(main));
  }
  router.Handle("/.well-known/oauth-protected-resource",
                auth::ProtectedResourceMetadataHandler(mcpUrl, {baseUrl_}, auth::kSupportedScopes, publicBase, baseUrl_));
  auth::AuthorizationServerOptions ao;
  ao.storage = authStorage_;
  ao.integration = integration;
  ao.tokenExpirationSeconds = auth.OAuth->TokenExpirationSeconds;
  ao.allowedRedirectHosts = auth.OAuth->AllowedRedirectHosts;
  ao.metaData = metaData_;
  ao.publicBase = publicBase;
  if (crossOriginProtection_)
    ao.crossOriginCheck = [this](const http::Request& r) { return crossOriginProtection_->Check(r); };
  ao.addCommonHeaders = addCommonHeaders;
  authServer_ = std::make_unique<auth::AuthorizationServer>(std::move(ao));
  // These routes do not pass through the endpoint's handler, where Start applies corsLayer, so
  // each is wrapped in it here.
  authServer_->Mount(router, [this](http::Handler next) -> http::Handler {
    return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) { corsLayer(w, r, next); };
  });
  tokenCheck_ =
      std::make_unique<auth::TokenCheck>(auth::verifyTokenOAuth(authStorage_), options, authStorage_->NeverWaits());
  return tokenCheck_->Wrap(std::move(main));
}

// Runs after corsLayer and the token check. It puts the token's identity into the request context
// before dispatching, so the method handlers find it there.
void StreamableServer::mainHandler(http::ResponseWriter& w, http::Request& r) {
  log::Info("Handling request", {{"method", r.method},
                                 {"path", r.path},
                                 {"remote_addr", r.remoteAddr},
                                 {"user_agent", r.headers.Get("User-Agent")}});
  if (crossOriginProtection_) {
    if (auto st = crossOriginProtection_->Check(r); !st) {
      log::Err("Failed to check cross origin authorization header", {{"error", st.error()}});
      http::TextError(w, st.error().message(), 403);
      return;
    }
  }
  if (conf_.Auth) {
    const auth::TokenInfo* info = r.ctx.Value<auth::TokenInfo>(auth::kTokenInfoKey);
    if (info && info->authToken) {
      // The tool handlers act for the token's user: its pair and its integration token.
      r.ctx = r.ctx.WithValue(auth::TokenKey, info->authToken);
      if (info->authToken->IntegrationToken)
        r.ctx = r.ctx.WithValue(auth::IntegrationTokenKey, *info->authToken->IntegrationToken);
    }
    // With built-in OAuth the handlers need to know the user, so a request without token info
    // stops here. The other two methods may go on without it.
    if (!info && conf_.Auth->OAuth) {
      http::TextError(w, "token info is missing", 401);
      return;
    }
  }
  addCommonHeaders(w);
  if (r.method == "POST") return handlePostRequest(w, r);
  if (r.method == "GET") return handleGetRequest(w, r);
  if (r.method == "DELETE") return handleDeleteRequest(w, r);
  // HTTP requires a 405 answer to list the methods that are allowed.
  w.Header().Set("Allow", "POST, GET, DELETE");
  writeJsonError(w, jsonrpc::kServerError, "Method not allowed", 405);
}

// True lets the request be answered without handing it to a worker, so it must be returned just
// for work that does not wait. In doubt the answer is false, which costs no more than a worker.
// The request is not const because pinSession may add a session to its context.
bool StreamableServer::answersInline(http::Request& r) const {
  // The authorization server's endpoints never wait with an in-memory storage (the integration's
  // callback calls out, so it is not among them); large bodies still go to a worker.
  if (authServer_ && authStorage_->NeverWaits() && r.path != endpoint_)
    return r.body.size() <= 16384 && (r.path == "/oauth/token" || r.path == "/oauth/register" || r.path == "/oauth/authorize" ||
           r.path == "/oauth/revoke" || r.path == "/.well-known/oauth-authorization-server" ||
           r.path == "/.well-known/oauth-protected-resource");
  if (!inlineCapable_ || r.path != endpoint_) return false;
  // corsLayer answers a preflight without touching token or storage.
  if (r.method == "OPTIONS") return true;
  if (r.method != "POST") return false;  // streams and session ends may wait
  // The token first: a request without a valid one is refused at once, its body never parsed.
  if (tokenCheck_ && tokenCheck_->Precheck(r)) return true;
  // Only small bodies are looked into, on a buffer on the stack; the handler parses them again.
  // Larger ones go to a worker.
  if (r.body.size() > 2048) return false;
  unsigned char scratch[4096];
  // Parsing uses the stack buffer first and takes heap memory if the tree outgrows it. The
  // resource is declared before the value because the value's memory belongs to it and must be
  // released first.
  json::monotonic_resource mr(scratch, sizeof scratch);
  json::error_code ec;
  json::value body = json::parse(r.body, ec, &mr);
  const json::object* o = ec ? nullptr : body.if_object();
  if (!o) return true;  // refused at once (or a batch, which is refused too)
  const json::value* method = o->if_contains("method");
  // A client response is only acknowledged (once its session is found).
  if (!method || !method->is_string()) return !sessionsAtHand_ || pinSession(r);
  std::string_view m = method->get_string();
  // With sessions in memory the listed methods can run inline as they are. With a shared store, a
  // method that needs its session must also find it at hand.
  if (!sessionsAtHand_) {
    if (m == "ping" || m == "initialize" || m.starts_with("notifications/") || m == "tools/list" ||
        m == "resources/list" || m == "resources/templates/list" || m == "prompts/list" ||
        m == "logging/setLevel")
      return true;
  } else {
    // A ping's refresh of the session is sent without waiting; creating, initialising and
    // changing a session wait for the store.
    if (m == "ping") return true;
    // This test has to come before the prefix test below, which "notifications/initialized" would
    // match too.
    if (m == "initialize" || m == "notifications/initialized" || m == "logging/setLevel") return false;
    if (m.starts_with("notifications/") || m == "tools/list" || m == "resources/list" ||
        m == "resources/templates/list" || m == "prompts/list")
      return pinSession(r);
  }
  if (m != "tools/call") return false;
  const json::value* params = o->if_contains("params");
  const json::value* name = params && params->is_object() ? params->get_object().if_contains("name") : nullptr;
  // Whether a tool can run inline is the engine's knowledge; a call without a readable tool name
  // goes to a worker.
  if (!name || !name->is_string() || !mcpServer_->ToolNeverBlocks(name->get_string())) return false;
  return !sessionsAtHand_ || pinSession(r);
}

// Looks for the session in what the store has ready, without asking Redis. False means that
// finding it could wait, so the request belongs on a worker.
bool StreamableServer::pinSession(http::Request& r) const {
  auto values = r.headers.Values("Mcp-Session-Id");
  // No id, or several, names no single session to fetch, so nothing is pinned and the request may
  // still run inline.
  if (values.size() != 1) return true;
  auto session = sessions_->SessionAtHand(values[0]);
  if (!session) return false;
  // The session travels with the request, so that it is still at hand when the handler runs, even
  // if the store has let go of it meanwhile.
  r.ctx = r.ctx.WithValue(kPinnedSessionKey, std::move(session));
  return true;
}

namespace {

// Hands the HTTP server to the caller behind the RunningServer interface and owns it, so
// destroying this object destroys the HTTP server.
class HttpRunningServer final : public RunningServer {
 public:
  explicit HttpRunningServer(std::unique_ptr<http::Server> s) : server_(std::move(s)) {}
  Status Shutdown(std::chrono::milliseconds grace) override { return server_->Shutdown(grace); }
  uint16_t Port() const override { return server_->Port(); }

 private:
  std::unique_ptr<http::Server> server_;
};

}  // namespace

// Steps that can fail come before the listener opens, so no request meets a half-built server. The
// handlers given to the HTTP server capture this, so the StreamableServer must outlive the
// RunningServer returned here.
Result<std::shared_ptr<RunningServer>> StreamableServer::Start() {
  // Limits come first because the storages and the HTTP options are both built from them.
  limits_ = conf_.Limits.value_or(config::LimitsConfig{});
  config::FillLimitDefaults(limits_);
  loopbackOnly_ = IsLoopbackHost(conf_.Addr);
  hostNameLower_ = lowerAscii(conf_.HostName);
  if (!loopbackOnly_ && !conf_.Auth)
    log::Warn("⚠️  Listening on a non-loopback address without authentication: anyone who can reach " +
              conf_.Addr + ":" + std::to_string(conf_.Port) + " can run scripts with this server's credentials");
  if (auto st = connectRedis(); !st) return st.error();
  {
    std::lock_guard lk(endHookTarget_->mu);
    // The target is set before createStorages installs the hook, so a session ending early is
    // already released properly.
    endHookTarget_->server = this;
  }
  if (auto st = createStorages(); !st) {
    redis_.reset();
    return st.error();
  }

  // An empty setting falls back to the default path. endpoint_ must be set before endpointChain,
  // which builds the resource URL from it.
  std::string endpoint = conf_.McpEndpoint.empty() ? config::TextDefault("mcpEndpoint") : conf_.McpEndpoint;
  endpoint_ = endpoint;
  auto router = std::make_shared<http::Router>();
  auto chain = endpointChain(*router);
  if (!chain.ok()) {
    // The storages are dropped again on failure, so an unsuccessful Start keeps no connection
    // open.
    sessions_.reset();
    events_.reset();
    authStorage_.reset();
    redis_.reset();
    return chain.error();
  }
  // Only when the token check is a comparison: token checks over the network (introspection, the
  // authorization server) may wait. Events in Redis are stored without waiting; sessions in Redis
  // are used inline only when they are at hand (pinSession).
  auto inMemory = [](const std::optional<config::StorageConfig>& c) { return !c || c->Type == "inmemory"; };
  inlineCapable_ = !tokenCheck_ || tokenCheck_->NeverWaits();
  sessionsAtHand_ = !inMemory(conf_.SessionsStorage);
  router->Handle(endpoint, [this, next = std::move(chain).value()](http::ResponseWriter& w, http::Request& r) {
    // The scope opens before corsLayer, so refused requests and preflights are counted too.
    metrics::RequestScope requestMetric(r.method, w);
    corsLayer(w, r, next);
  });

  http::ServerOptions opts;
  opts.address = conf_.Addr;
  opts.port = static_cast<uint16_t>(conf_.Port);
  if (conf_.Tls) opts.tls = http::TlsFiles{conf_.Tls->CertFile, conf_.Tls->KeyFile};
  opts.runsInline = [this](http::Request& r) { return answersInline(r); };
  // A token checked without waiting is checked before the body is read: a client without the
  // token never makes the server hold its body.
  if (tokenCheck_ && tokenCheck_->NeverWaits()) {
    opts.refusedByHeader = [this](http::Request& r) {
      // Preflights carry no token and are exempt, and so are other paths, such as the one where a
      // client obtains its token.
      return r.path == endpoint_ && r.method != "OPTIONS" &&
             std::holds_alternative<auth::TokenRefusal>(tokenCheck_->Evaluate(r));
    };
  }
  const auto& l = limits_;
  using std::chrono::seconds;
  opts.workerThreads = l.WorkerThreads;
  opts.maxQueuedRequests = l.MaxQueuedRequests;
  opts.maxConnections = l.MaxConnections;
  opts.maxConnectionsPerPeer = l.MaxConnectionsPerPeer;
  // The cap is applied before narrowing to 32 bits: a setting of 4294967296 would otherwise become
  // 0, and here becomes 1073741824.
  opts.maxHeaderBytes = static_cast<uint32_t>(std::min<uint64_t>(l.MaxHeaderBytes, 1u << 30));
  opts.maxBodyBytes = l.MaxBodyBytes;
  opts.headerTimeout = seconds(l.HeaderTimeoutSeconds);
  opts.idleTimeout = seconds(l.IdleTimeoutSeconds);
  opts.writeTimeout = seconds(l.WriteTimeoutSeconds);
  opts.minBodyBytesPerSecond = l.MinBodyBytesPerSecond;
  // Used when the server has no room for another request: the client gets a 503 in the usual JSON
  // form and a hint to retry after one second.
  opts.busyAnswer = [](http::ResponseWriter& w, const http::Request&) {
    w.Header().Set("Retry-After", "1");
    writeJsonError(w, jsonrpc::kServerError, "server busy: too many requests in progress, try again shortly", 503);
  };
  const char* failure = conf_.Tls ? "HTTPS server error" : "HTTP server error";
  // The router is captured by value as a shared pointer, which keeps it alive after Start returns.
  auto listening = http::Server::Listen(opts, [router](http::ResponseWriter& w, http::Request& r) {
    router->Serve(w, r);
  });
  // Unlike the failures above, one to listen is not returned to the caller but goes to log::Fatal.
  if (!listening.ok()) log::Fatal(failure, {{"error", listening.error()}});
  auto server = std::move(listening).value();
  server->Serve();

  // Started last, so the earlier error returns have no thread to stop.
  startJanitor();
  log::Info("➔ MCP-endpoint", {{"url", baseUrl_ + endpoint}});
  log::Info("➔ 🚀  Quivra server is running and ready to accept connections!",
            {{"addr", conf_.Addr + ":" + std::to_string(conf_.Port)}});
  return std::shared_ptr<RunningServer>(std::make_shared<HttpRunningServer>(std::move(server)));
}

}  // namespace quivra::server
