// POST, GET and DELETE of the MCP endpoint.
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <exception>
#include <mutex>

#include "jsonrpc/message.h"
#include "mcp/streamable_transport.h"
#include "observability/metrics.h"
#include "observability/trace.h"
#include "server/header_rules.h"
#include "server/streamable_server.h"
#include "util/error_answer.h"
#include "util/ids.h"
#include "util/json_writer.h"
#include "util/log.h"

namespace quivra::server {

namespace json = boost::json;

namespace {

constexpr const char* kSessionHeader = "Mcp-Session-Id";

// A shared store that is down or too slow: the client may retry; the session may well exist.
bool storageUnreachable(const Error& e) {
  // Callers turn these two kinds into a 503, so that a client does not take a passing storage
  // failure for the loss of its session.
  return e.kind() == ErrorKind::kUnavailable || e.kind() == ErrorKind::kTimedOut;
}

void refuse(http::ResponseWriter& w, const Refusal& r) { writeJsonError(w, r.code, r.message, r.status); }

// Runs `body`; a fault escaping it is logged and answered with `failure` (when nothing was sent yet).
template <class F>
void recoverFaults(http::ResponseWriter& w, const char* failure, F&& body) {
  // The fault text is only kept in the catch blocks; logging and answering happen after them, in
  // one place for both kinds. The client gets the fixed `failure` text, while the details go to
  // the log.
  std::string what;
  try {
    body();
    return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown fault";
  }
  log::Err("!!! Recovered from panic !!!", {{"error", "recovered from panic: " + what}});
  // Once the header is out the status can no longer change, and a JSON error would land in the
  // middle of another answer.
  if (!w.HeaderSent()) writeJsonError(w, jsonrpc::kServerError, failure, 500);
}

// Runs the session's cleanup when the request is done with it.
struct CleanUpGuard {
  std::shared_ptr<storage::Session> s;
  ~CleanUpGuard() {
    // A null session is allowed and skipped. Being a destructor, this also covers early returns
    // and exceptions.
    if (s) {
      if (auto st = s->CleanUp(); !st) log::Err("Session cleanup failed", {{"error", st.error()}});
    }
  }
};

// One tick of the pinger or the notifier (on an io thread): a "ping" request on the stream.
void sendPing(Stream& stream, bool logTick) {
  if (logTick) log::Info("Sending ping to keep the stream alive");
  jsonrpc::Request ping;
  ping.Method = "ping";
  ping.Id = json::value(NewId());
  auto m = std::make_shared<Message>();
  m->Data = jsonrpc::ToJson(ping);
  // Queued without waiting, because an io thread must not block on a slow client. The callback
  // only logs a failure; it does not end the stream.
  stream.EnqueueAsync(std::move(m), [](Status st) {
    if (!st) log::Err("Failed to send a ping to a client", {{"error", st.error()}});
  });
}

// What an open standalone stream holds besides its answer; released once when the answer ends.
// `mu` guards every member.
struct OpenStream {
  // The close callback can run on another thread before openSSEStream has finished filling this
  // in. It sets `ended` under the lock, and openSSEStream checks `ended` under the same lock
  // before storing the answer or the registration, so nothing is stored after the release.
  std::mutex mu;
  std::shared_ptr<http::StreamHandle> answer;
  uint64_t onSessionEnd = 0;
  bool watching = false;
  bool ended = false;
};

}  // namespace

// ---------------------------------------------------------------- POST

void StreamableServer::handlePostRequest(http::ResponseWriter& w, http::Request& r) {
  recoverFaults(w, "Failed to handle POST request", [&] {
    // Header checks come before the body is parsed, so a request with wrong headers is refused
    // without that work. Each return leaves only the lambda, with the answer already written.
    if (auto refusal = CheckPostAccept(r.headers.Values("Accept"))) return refuse(w, *refusal);
    if (auto refusal = CheckContentType(r.headers.Values("Content-Type"))) return refuse(w, *refusal);
    if (auto refusal = CheckProtocolVersion(r.headers.Values("Mcp-Protocol-Version"))) return refuse(w, *refusal);
    if (r.body.empty()) return writeJsonError(w, jsonrpc::kParseError, "Empty JSON-RPC message", 400);
    auto msg = jsonrpc::ParseRawMessage(r.body);
    if (!msg.ok()) return writeJsonError(w, jsonrpc::kParseError, "Failed to parse JSON-RPC message", 400);
    std::string why;
    auto kind = jsonrpc::Validate(*msg, &why);
    // Counted before the switch, so an invalid message that names a method is included as well.
    if (msg->Method) metrics::NoteRpcMethod(*msg->Method);
    switch (kind) {
      case jsonrpc::Kind::kInvalid:
        log::Err("Invalid JSON-RPC message " + jsonrpc::Describe(*msg) + " : " + why);
        return writeJsonError(w, jsonrpc::kParseError, "Invalid JSON-RPC message", 400);
      case jsonrpc::Kind::kRequest: {
        auto span = trace::ServeRpc(r.ctx, r.headers.Get("traceparent"), r.headers.Get("tracestate"),
                                    msg->Params ? &*msg->Params : nullptr, *msg->Method);
        r.ctx = span.Ctx();
        auto traced = trace::LogScope(r.ctx);
        // Records the final status on every way out of this case. It is declared after `span` and
        // `traced`, so it is destroyed first and the span still exists when the attribute is set.
        struct AnswerStatus {
          trace::Span& span;
          http::ResponseWriter& w;
          ~AnswerStatus() {
            span.SetAttribute("http.response.status_code", static_cast<int64_t>(w.StatusCode()));
            if (w.StatusCode() >= 500) span.SetError();
          }
        } answerStatus{span, w};
        // Ping and initialize are handled before validateSession: initialize has no session yet,
        // and a ping is answered with or without one.
        if (*msg->Method == "ping") return processPingRequest(w, r);
        if (*msg->Method == "initialize") return processInitializeRequest(w, r);
        auto session = validateSession(w, r);
        if (!session) return;
        // validateSession hands over a session that still needs its cleanup; the guard does it
        // after the request has been processed.
        CleanUpGuard guard{session};
        return processSingleRequest(w, r, *session, *msg->Id, *msg->Method);
      }
      case jsonrpc::Kind::kResponse:
      case jsonrpc::Kind::kNotification: {
        // This notification is what makes a session initialized. Sent through validateSession it
        // would be refused with 400, since that method rejects a session that is not initialized
        // yet.
        if (kind == jsonrpc::Kind::kNotification && *msg->Method == "notifications/initialized")
          return processClientInitializedRequest(w, r);
        auto session = validateSession(w, r);
        if (!session) return;
        CleanUpGuard guard{session};
        if (kind == jsonrpc::Kind::kNotification && *msg->Method == "notifications/cancelled")
          processCancelledNotification(session->Id(), msg->Params ? *msg->Params : json::value());
        // Client responses (to our pings) and other notifications are acknowledged and dropped.
        w.Header().Set(kSessionHeader, session->Id());
        w.WriteHeader(202);
        return;
      }
    }
  });
}

// Returns a session ready for use, or null after having written the error answer, so a caller must
// just return on null. With a non-null result the caller takes over the duty to call CleanUp.
std::shared_ptr<storage::Session> StreamableServer::validateSession(http::ResponseWriter& w, http::Request& r) {
  auto values = r.headers.Values(kSessionHeader);
  if (values.empty()) {
    writeJsonError(w, jsonrpc::kServerError, "Mcp-Session-Id header must be provided", 400);
    return nullptr;
  }
  if (values.size() > 1) {
    writeJsonError(w, jsonrpc::kServerError, "Mcp-Session-Id header must contain one value", 400);
    return nullptr;
  }
  // Answered on an io thread: the session was found at hand and pinned to the request.
  if (auto* pinned = r.ctx.Value<std::shared_ptr<storage::Session>>(kPinnedSessionKey);
      pinned && *pinned && (*pinned)->Id() == values[0])
    return *pinned;
  auto s = sessions_->GetSession(values[0]);
  // Kept apart from the 404 below: in MCP a 404 tells the client that its session is gone and that
  // it should start a new one, whereas 503 invites a retry with the same id.
  if (!s.ok() && storageUnreachable(s.error())) {
    log::Err("Session storage unavailable", {{"session_id", log::ShortId(values[0])}, {"error", s.error()}});
    writeJsonError(w, jsonrpc::kServerError, "Session storage unavailable: " + s.error().message(), 503);
    return nullptr;
  }
  if (!s.ok()) {
    log::Err("Could not find a session", {{"session_id", log::ShortId(values[0])}, {"error", s.error()}});
    writeJsonError(w, jsonrpc::kSessionNotFound, "Session not found", 404);
    return nullptr;
  }
  auto session = std::move(s).value();
  if (!session->Initialized()) {
    // The caller gets null here and cannot clean up, so the session just fetched is cleaned up on
    // the spot.
    CleanUpGuard guard{session};
    writeJsonError(w, jsonrpc::kServerError, "Session is not initialized, notifications/initialized is expected", 400);
    return nullptr;
  }
  return session;
}

json::object StreamableServer::initializeResult() const {
  json::object caps;
  // conf_.Mcp is optional, so each access to it below is preceded by this flag. A capability is
  // announced when either the configuration or the server's registered items call for it.
  const bool hasMcp = conf_.Mcp.has_value();
  // execute forwards console lines as log messages to a client that follows its progress.
  if ((hasMcp && conf_.Mcp->LoggingCapability) || mcpServer_->ToolCount() > 0) caps["logging"] = json::object();
  if ((hasMcp && !conf_.Mcp->Prompts.empty()) || mcpServer_->PromptCount() > 0)
    caps["prompts"] = json::object{{"listChanged", true}};
  if ((hasMcp && !conf_.Mcp->Resources.empty()) || mcpServer_->ResourceCount() > 0 ||
      mcpServer_->ResourceTemplateCount() > 0)
    caps["resources"] = json::object{{"subscribe", false}, {"listChanged", true}};
  // Registered tools count too: the meta tools are always there to be listed and called.
  if ((hasMcp && !conf_.Mcp->Tools.empty()) || !catalogue_->Current()->ToolsToCall.empty() || mcpServer_->ToolCount() > 0)
    caps["tools"] = json::object{{"listChanged", true}};
  json::object result;
  result["protocolVersion"] = kProtocolVersion;
  result["capabilities"] = std::move(caps);
  result["serverInfo"] = json::object{{"name", kServerName}, {"version", kServerVersion}};
  result["instructions"] = hasMcp ? conf_.Mcp->Instructions : std::string();
  return result;
}

void StreamableServer::processInitializeRequest(http::ResponseWriter& w, http::Request& r) {
  if (r.headers.Has(kSessionHeader))
    return writeJsonError(w, jsonrpc::kInvalidRequest,
                          "Mcp-Session-Id header must not be provided for initialize-request", 400);
  json::error_code ec;
  json::value body = json::parse(r.body, ec);
  // `params` points into `body`, which must therefore stay alive and unchanged until the session
  // is created. It is null both after a parse error and when the member is absent; `ec` tells the
  // two apart.
  const json::value* params = ec ? nullptr : body.get_object().if_contains("params");
  // Checks types only: a member that is absent or null passes, while {"protocolVersion": 1} is
  // refused. Absent or null params return false here so that the later check can answer them with
  // the invalid-params code instead of a parse error.
  auto badParams = [&] {
    if (!params || params->is_null()) return false;
    if (!params->is_object()) return true;
    const auto& p = params->get_object();
    auto* v = p.if_contains("protocolVersion");
    auto* c = p.if_contains("capabilities");
    auto* i = p.if_contains("clientInfo");
    return (v && !v->is_string() && !v->is_null()) || (c && !c->is_object() && !c->is_null()) ||
           (i && !i->is_object() && !i->is_null());
  };
  if (ec || badParams()) return writeJsonError(w, jsonrpc::kParseError, "Failed to parse initialize-request", 400);
  if (!params || params->is_null())
    return writeJsonError(w, jsonrpc::kInvalidParams, "Failed to parse initialize-request, invalid params", 400);

  std::string id = NewId();
  // The session exists from here on but is not initialized: validateSession refuses it until the
  // client sends notifications/initialized. The client key lets the storage count sessions per
  // client.
  auto created = sessions_->CreateSession(id, storage::NewServerSessionState(*params), clientKey(r));
  if (!created.ok()) {
    const auto kind = created.error().kind();
    log::Err("Failed to create a session: " + created.error().message());
    // Both kinds are temporary and tell the client when to try again: 10 seconds when its own
    // share is used up, 60 when the server is busy. Other failures become a plain 500 without
    // details.
    if (kind == ErrorKind::kUnavailable || kind == ErrorKind::kResourceExhausted) {
      // The client's own share is used up: only this client waits (for its sessions to end).
      const bool mine = kind == ErrorKind::kResourceExhausted;
      w.Header().Set("Retry-After", mine ? "10" : "60");
      std::string message = mine ? "Too many sessions for this client: at most " +
                                       std::to_string(limits_.MaxSessionsPerClient) +
                                       " at once (limits.maxSessionsPerClient); end unused sessions with DELETE"
                                 : "server busy: " + created.error().message();
      return writeJsonError(w, AnswerFor(kind).jsonRpcCode, message, AnswerFor(kind).httpStatus);
    }
    return writeJsonError(w, jsonrpc::kServerError, "Failed to create a session", 500);
  }
  json::object reply;
  reply["jsonrpc"] = "2.0";
  reply["result"] = initializeResult();
  // The id is copied as parsed, so a string id stays a string and a number stays a number.
  if (auto* reqId = body.get_object().if_contains("id")) reply["id"] = *reqId;
  w.Header().Set(kSessionHeader, id);
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  if (auto st = w.Write(WriteJson(reply, {.html_escape = true}) + "\n"); !st)
    log::Err("Failed to write initialize-reply: " + st.error().message());
}

void StreamableServer::processClientInitializedRequest(http::ResponseWriter& w, http::Request& r) {
  // Reads the header itself because validateSession does not accept a session in this state. An
  // absent header and an empty one are treated alike.
  std::string id = r.headers.Get(kSessionHeader);
  if (id.empty())
    return writeJsonError(w, jsonrpc::kInvalidRequest, "Mcp-Session-Id header must be provided for initialized-request",
                          400);
  if (auto st = sessions_->Initialize(id); !st) {
    log::Err("Failed to initialize a session with id='" + log::ShortId(id) + "': " + st.error().message());
    if (st.error().kind() == ErrorKind::kNotFound) return writeJsonError(w, jsonrpc::kSessionNotFound, "Session not found", 404);
    if (storageUnreachable(st.error()))
      return writeJsonError(w, jsonrpc::kServerError, "Session storage unavailable: " + st.error().message(), 503);
    // Initialize reports invalid input for a session that has been through this step already, so a
    // repeated notification gets 400 and not 202.
    if (st.error().kind() == ErrorKind::kInvalidInput)
      return writeJsonError(w, jsonrpc::kInvalidRequest, "Session is already initialized", 400);
    return writeJsonError(w, jsonrpc::kServerError, "Failed to initialize a session", 500);
  }
  w.Header().Set(kSessionHeader, id);
  w.WriteHeader(202);
}

void StreamableServer::processPingRequest(http::ResponseWriter& w, http::Request& r) {
  json::error_code ec;
  json::value body = json::parse(r.body, ec);
  if (ec || !body.is_object()) return writeJsonError(w, jsonrpc::kParseError, "Failed to parse ping-request", 400);
  std::string id = r.headers.Get(kSessionHeader);
  if (!id.empty()) {
    // A failed update is logged and the ping is still answered with 200, so the answer says that
    // the server is reachable, not that the session exists.
    if (auto st = sessions_->UpdateLastSeen(id); !st)
      log::Err("Could not update last seen for a session with Id='" + log::ShortId(id) + "': " + st.error().message());
    w.Header().Set(kSessionHeader, id);
  }
  jsonrpc::Response reply;
  reply.Result = json::object();
  if (auto* reqId = body.get_object().if_contains("id")) reply.Id = *reqId;
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  if (auto st = w.Write(jsonrpc::Serialize(reply) + "\n"); !st)
    log::Err("Failed to write ping-reply: " + st.error().message());
}

void StreamableServer::processSingleRequest(http::ResponseWriter& w, http::Request& r, storage::Session& session,
                                            const json::value& requestId, const std::string& method) {
  // A call that may run long can be stopped by notifications/cancelled naming its id; the client
  // going away does not stop it (it may resume the stream and read the result). Quick methods
  // are over before a cancellation could reach them.
  const bool cancellable = method == "tools/call" || method == "resources/read" || method == "prompts/get";
  std::pair<std::string, std::string> key;
  bool registered = false;
  if (cancellable) {
    // The id is serialized so that its type is part of the key: the number 7 gives 7 and the
    // string "7" gives "7" with its quotes. processCancelledNotification builds its key in the
    // same way, and the two must stay in step.
    key = {session.Id(), json::serialize(requestId)};
    Context callCtx = r.ctx.WithCancel();
    {
      std::lock_guard lk(callsMu_);
      // False when a call with the same id is already running in this session. The second call
      // then runs unregistered, and a cancellation reaches the first one only.
      registered = calls_.emplace(key, callCtx).second;
    }
    // The request must carry the cancellable context before ServeRequest starts, or a cancellation
    // would find the entry in the map without reaching the work.
    r.ctx = callCtx;
  }
  // Removes the entry on every way out, including exceptions, but only if this call added it;
  // otherwise a duplicate would erase the entry of the call still running. It points at `key`,
  // which is declared earlier and so outlives it.
  struct Unregister {
    StreamableServer* self;
    const std::pair<std::string, std::string>* key;
    bool active;
    ~Unregister() {
      if (!active) return;
      std::lock_guard lk(self->callsMu_);
      self->calls_.erase(*key);
    }
  } unregister{this, &key, registered};
  mcp::StreamBinding binding;
  binding.sessionId = session.Id();
  binding.logLevel = session.LogLevel();
  binding.events = events_.get();
  // Captures a copy of the id and not the session reference, so the callback does not depend on
  // how long the session object lives.
  binding.setLogLevel = [this, id = session.Id()](const std::string& level) {
    return sessions_->SetLogLevel(id, level);
  };
  // A quick answer on an io thread (its session was at hand) stores its events in one go.
  std::unique_ptr<storage::WriteHold> hold;
  if (events_ && r.ctx.Value<std::shared_ptr<storage::Session>>(kPinnedSessionKey)) hold = events_->HoldWrites();
  mcp::ServeRequest(*mcpServer_, w, r, binding);
}

void StreamableServer::processCancelledNotification(const std::string& sessionId, const json::value& params) {
  // Params without a requestId, or that are not an object, are ignored: there is nothing to look
  // up and a notification has no error reply.
  const json::value* id = params.is_object() ? params.get_object().if_contains("requestId") : nullptr;
  if (!id) return;
  std::optional<Context> call;
  {
    std::lock_guard lk(callsMu_);
    // The session id is part of the key, so a client naming request 7 can only stop call 7 of its
    // own session. The context is copied out so that the lock can be dropped before Cancel.
    if (auto it = calls_.find({sessionId, json::serialize(*id)}); it != calls_.end()) call = it->second;
  }
  const bool found = call.has_value();
  std::string reason;
  if (auto* r = params.get_object().if_contains("reason"); r && r->is_string()) reason = std::string(r->get_string());
  log::Info("Cancelling MCP request",
            {{"session_id", log::ShortId(sessionId)}, {"request_id", json::serialize(*id)}, {"found", found},
             {"reason", reason.substr(0, 256)}});
  if (call) call->Cancel();  // outside the lock: cancellation runs callbacks
}

// ---------------------------------------------------------------- GET

void StreamableServer::handleGetRequest(http::ResponseWriter& w, http::Request& r) {
  // Declared outside the lambda so that the cleanup at the end also runs after a fault caught by
  // recoverFaults.
  std::shared_ptr<storage::Session> session;
  recoverFaults(w, "Failed to handle GET request", [&] {
    if (auto refusal = CheckGetAccept(r.headers.Values("Accept"))) return refuse(w, *refusal);
    if (auto refusal = CheckProtocolVersion(r.headers.Values("Mcp-Protocol-Version"))) return refuse(w, *refusal);
    session = validateSession(w, r);
    if (!session) return;
    w.Header().Set(kSessionHeader, session->Id());

    if (r.headers.Has("Last-Event-Id")) {
      std::string ids;
      for (const auto& v : r.headers.Values("Last-Event-Id")) ids += (ids.empty() ? "" : " ") + v;
      log::Info("Received GET request with last event id header, resuming stream", {{"last_event_id", ids}});
      // A few replays at once per session and per client: each holds a worker while it writes,
      // and its answer's buffer while the client reads.
      const std::string client = clientKey(r);
      {
        std::lock_guard lk(callsMu_);
        // operator[] creates a zero entry when there is none, so a refusal below has to erase the
        // entries it has just created. For example, a client at its limit that names an idle
        // session leaves running at 0, which is erased, while its own non-zero count stays.
        auto& running = resumptions_[session->Id()];
        auto& mine = clientResumptions_[client];
        std::string refusal;
        if (running >= limits_.MaxResumptionsPerSession)
          refusal = "Too many resumptions of this session in progress (at most " +
                    std::to_string(limits_.MaxResumptionsPerSession) + ", limits.maxResumptionsPerSession)";
        else if (mine >= limits_.MaxResumptionsPerClient)
          refusal = "Too many resumptions from this client in progress (at most " +
                    std::to_string(limits_.MaxResumptionsPerClient) + ", limits.maxResumptionsPerClient)";
        if (!refusal.empty()) {
          if (running == 0) resumptions_.erase(session->Id());
          if (mine == 0) clientResumptions_.erase(client);
          w.Header().Set("Retry-After", "1");
          return writeJsonError(w, jsonrpc::kServerError, refusal, 429);
        }
        // Both counters go up under the same lock as the checks, so two requests arriving together
        // cannot both take the last place.
        ++running;
        ++mine;
      }
      // Gives both places back when the replay ends, even by an exception, and drops counters that
      // reach zero so the maps do not grow. It is created after the lock's block has closed
      // because its destructor takes callsMu_ itself.
      struct Release {
        StreamableServer* self;
        std::string id, client;
        ~Release() {
          std::lock_guard lk(self->callsMu_);
          if (auto it = self->resumptions_.find(id); it != self->resumptions_.end() && --it->second == 0)
            self->resumptions_.erase(it);
          if (auto it = self->clientResumptions_.find(client); it != self->clientResumptions_.end() && --it->second == 0)
            self->clientResumptions_.erase(it);
        }
      } release{this, session->Id(), client};
      mcp::StreamBinding binding;
      binding.sessionId = session->Id();
      binding.events = events_.get();
      mcp::ServeResume(w, r, binding);
      return;
    }

    log::Info("Received GET request to open standalone notifications stream");
    auto existing = streams_.GetStandaloneStream(session->Id());
    if (existing.ok()) {
      return writeJsonError(w, jsonrpc::kServerError,
                            "Standalone SSE stream is already open. Only one standalone SSE stream is allowed per session",
                            409);
    }
    // Not found is the expected result here and lets the stream be created. It is recognised by
    // its message text, so the lookup and NotFoundError() must keep using the same text.
    if (existing.error().message() != StreamsStorage::NotFoundError()) {
      log::Err("Failed to get a SSE standalone stream: " + existing.error().message());
      return writeJsonError(w, jsonrpc::kServerError, "Failed to get a SSE standalone stream", 500);
    }
    auto created = streams_.CreateStandaloneStream(session->Id(), conf_.StreamBufferSize);
    if (!created.ok()) {
      log::Err("Failed to create a SSE standalone stream: " + created.error().message());
      return writeJsonError(w, jsonrpc::kServerError, "Failed to create a SSE standalone stream", 500);
    }
    auto stream = std::move(created).value();
    // From here on the stream's answer owns the session's cleanup.
    if (openSSEStream(w, r, stream, session)) session = nullptr;
  });
  if (session) {
    if (auto st = session->CleanUp(); !st) log::Err("Session cleanup failed", {{"error", st.error()}});
  }
}

// Returns true when the cleanup of the session has passed to the answer, false when the caller
// keeps it. On false, an error answer has been written and the stream deleted.
bool StreamableServer::openSSEStream(http::ResponseWriter& w, http::Request& r, const std::shared_ptr<Stream>& stream,
                                     const std::shared_ptr<storage::Session>& session) {
  (void)r;
  auto deleteStream = [this, stream] {
    if (auto st = streams_.DeleteStream(stream); !st)
      log::Err("Failed to delete a stream " + stream->Id + " : " + st.error().message());
  };
  // Has to be checked before WriteHeader(200), while a 500 can still be sent.
  if (!w.CanFlush()) {
    deleteStream();
    writeJsonError(w, jsonrpc::kServerError, "Failed to open a SSE standalone stream. SSE not supported", 500);
    return false;
  }
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Connection", "keep-alive");
  w.WriteHeader(200);

  // The answer stays open without a thread: messages are written by whoever enqueues them, pings
  // by io-thread timers. It ends when the client goes away, the server stops, the session ends or
  // the stream is deleted; then, once, on a worker: delete the stream, stop the timers, clean up.
  auto open = std::make_shared<OpenStream>();
  const bool pinger = conf_.KeepAlivePing;
  const bool notifier = conf_.ServerNotifier;
  // Holds the session and the stream by shared pointer, so both live until the answer has ended.
  // The state is read under the lock and acted on after it, because the callback being
  // unregistered locks open->mu as well.
  auto onClosed = [open, deleteStream, session, pinger, notifier] {
    uint64_t registration = 0;
    bool watching;
    {
      std::lock_guard lk(open->mu);
      open->ended = true;
      open->answer.reset();
      watching = open->watching;
      registration = open->onSessionEnd;
    }
    if (watching) session->Done().Unregister(registration);
    deleteStream();
    // Only selects the wording of the log lines below; the cleanup is the same for both endings.
    const bool sessionEnded = session->Done().Cancelled();
    auto stopLine = [&](const char* what) {
      log::Info(std::string(sessionEnded ? "Session shutdown, shutting down " : "Client disconnected, shutting down ") +
                what);
    };
    if (pinger) stopLine("pinger");
    if (notifier) stopLine("server notifier");
    if (auto st = session->CleanUp(); !st) log::Err("Session cleanup failed", {{"error", st.error()}});
  };
  auto answer = w.Detach(onClosed);
  if (!answer) {
    // The connection failed while the header was being sent: nothing more can be written.
    onClosed();
    return true;
  }
  {
    std::lock_guard lk(open->mu);
    // The answer may have ended since Detach; storing the handle then would keep it after onClosed
    // has dropped it.
    if (!open->ended) open->answer = answer;
  }

  // Gives the stream its way to write and to close. A message holding a string is sent as it is,
  // any other value as JSON. `written` is called from the write's completion even when that write
  // failed, so that the stream can move on.
  stream->Attach(
      [answer, type = stream->Type](const Message& m, std::function<void()> written) {
        std::string data =
            m.Data.is_string() ? std::string(m.Data.get_string()) : WriteJson(m.Data, {.html_escape = true});
        // A failed write is logged; the stream goes on until one of its end conditions.
        auto st = answer->Write(mcp::FormatSseEvent(data, m.EventId), [written, type](Status st) {
          if (!st) log::Err("Failed to write an SSE event from " + type + " stream: " + st.error().message());
          written();
        });
        if (!st) log::Err("Failed to write an SSE event from " + type + " stream: " + st.error().message());
        return st.ok();
      },
      [answer] { answer->Close(); });

  session->Watch();
  // When the session ends, the handle is copied under the lock and closed outside it, since
  // closing leads to onClosed, which takes the same lock.
  uint64_t id = session->Done().OnCancel([open] {
    std::shared_ptr<http::StreamHandle> a;
    {
      std::lock_guard lk(open->mu);
      a = open->answer;
    }
    if (a) a->Close();
  });
  bool late;
  {
    std::lock_guard lk(open->mu);
    // If the answer ended before this point, onClosed saw watching == false and unregistered
    // nothing, so the registration is undone here. Otherwise it is recorded and onClosed will undo
    // it.
    late = open->ended;
    if (!late) {
      open->onSessionEnd = id;
      open->watching = true;
    }
  }
  if (late) session->Done().Unregister(id);

  // The two timers are independent: with both switched on, a stream open for 30 seconds gets six
  // pings from the first and one from the second. Only the first logs its ticks.
  if (pinger) answer->Every(std::chrono::milliseconds(5000), [stream] { sendPing(*stream, true); });
  if (notifier) answer->Every(std::chrono::milliseconds(30000), [stream] { sendPing(*stream, false); });
  return true;
}

// ---------------------------------------------------------------- DELETE

void StreamableServer::handleDeleteRequest(http::ResponseWriter& w, http::Request& r) {
  std::shared_ptr<storage::Session> session;
  recoverFaults(w, "Failed to handle DELETE request", [&] {
    if (auto refusal = CheckProtocolVersion(r.headers.Values("Mcp-Protocol-Version"))) return refuse(w, *refusal);
    session = validateSession(w, r);
    if (!session) return;
    // Cleanup waits until after the lambda, because the session object is still used for the
    // deletion.
    shutdownSession(*session);
    w.WriteHeader(200);
  });
  if (session) {
    if (auto st = session->CleanUp(); !st) log::Err("Session cleanup failed", {{"error", st.error()}});
  }
}

void StreamableServer::shutdownSession(storage::Session& session) {
  // A failed delete is logged and does not stop releaseSession, which still runs for this id.
  if (auto st = sessions_->DeleteSession(session.Id()); !st)
    log::Err("Failed to delete a session " + log::ShortId(session.Id()) + " : " + st.error().message());
  releaseSession(session.Id(), storage::SessionEnd::kGone);
}

std::string StreamableServer::clientKey(const http::Request& r) const {
  std::string who;
  if (const auto* info = r.ctx.Value<auth::TokenInfo>(auth::kTokenInfoKey)) {
    if (!info->userId.empty()) who = "user:" + info->userId;
    else if (!info->token.empty()) who = "token:" + info->token;
    else if (conf_.Auth && conf_.Auth->ExternalAuth)
      if (auto t = auth::BearerToken(r.headers.Get("Authorization"))) who = "token:" + *t;
  }
  // A static token is shared by every client: they are told apart by their addresses.
  if (who.empty()) {
    std::string_view addr = r.remoteAddr;
    if (!addr.empty() && addr.front() == '[') addr = addr.substr(0, addr.find(']') + 1);
    else addr = addr.substr(0, addr.rfind(':'));
    who = "addr:" + std::string(addr);
  }
  return SecureKey(who);
}

}  // namespace quivra::server
