/*
 * Speaks the client side of MCP over HTTP: each JSON-RPC message goes out as its own POST, and an
 * answer arrives as a JSON body or an event stream. ClientSession::Connect comes first: it sends
 * initialize through call, which stores the session id, then keeps the agreed protocol version and
 * sends the initialized notification. From then on baseRequest adds both to requests. ListTools
 * and CallTool go through call and check the shape of the result; Close ends the session on the
 * server. While an answer is awaited, Exchange sorts the arriving messages and hands server
 * requests to answerServerRequest.
 */
#include "backends/mcp/client.h"

#include <boost/json.hpp>
#include <optional>

#include "backends/mcp/sse.h"
#include "jsonrpc/message.h"
#include "observability/metrics.h"
#include "observability/trace.h"
#include "util/log.h"

namespace quivra::backends::mcp {
namespace json = boost::json;

namespace {

// A request the server sends on a stream is answered within this time.
constexpr auto kServerRequestAnswerTime = std::chrono::seconds(5);
// After the awaited answer, the rest of a stream is read this long so its connection stays usable.
constexpr auto kStreamGrace = std::chrono::milliseconds(200);

// Answers of other servers may nest deeper than the parser's default allows; the bound stays far
// from what the recursive readers of the value can take.
Result<json::value> ParseJson(std::string_view text, size_t maxDepth) {
  json::parse_options opt;
  opt.max_depth = maxDepth;
  json::error_code ec;
  json::value v = json::parse(text, ec, json::storage_ptr(), opt);
  if (ec) return Error("upstream sent invalid JSON: " + ec.message());
  return v;
}

// Only `text` is folded, so `prefix` must be lower case. Matching just the start lets
// "Text/Event-Stream; charset=utf-8" count as a stream.
bool StartsWithFold(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

// Prepares a foreign body for an error text: at most 200 bytes plus "...", with line breaks and
// other control characters turned into spaces so that the message stays on one line.
std::string Excerpt(const std::string& body) {
  constexpr size_t kMax = 200;
  std::string out = body.size() > kMax ? body.substr(0, kMax) + "..." : body;
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return out;
}

const json::value* Member(const json::object& o, std::string_view key) { return o.if_contains(key); }

// One answer being awaited: the messages of a JSON body or of a stream are offered to it.
struct Exchange {
  json::value id;
  std::optional<json::object> answer;
  std::optional<Error> failure;
  // Must be set before the first Offer, since calling an empty std::function throws.
  std::function<void(const json::value& id, const std::string& method)> onServerRequest;

  // False once the awaited answer (or a failure) is there.
  bool Offer(const json::value& message) {
    if (message.is_array()) {
      for (const auto& m : message.get_array())
        if (!Offer(m)) return false;
      return true;
    }
    const json::object* o = message.if_object();
    if (!o) return true;
    const json::value* method = Member(*o, "method");
    const json::value* mid = Member(*o, "id");
    // The method is tested before the id because both sides number their requests independently: a
    // server request with id 1 must not pass for the answer to our request 1.
    if (method && method->is_string()) {
      if (mid && !mid->is_null()) onServerRequest(*mid, std::string(method->get_string()));
      else log::Debug("Upstream notification", {{"method_name", std::string(method->get_string())}});
      return true;
    }
    // Ids compare as JSON values, so the string "1" does not answer the number 1.
    if (mid && *mid == id) {
      answer = *o;
      return false;
    }
    return true;
  }
};

}  // namespace

// Compared exactly. An empty string is refused, which is how Connect rejects an initialize answer
// that names no version.
bool SupportedProtocolVersion(const std::string& v) {
  return v == "2025-11-25" || v == "2025-06-18" || v == "2025-03-26" || v == "2024-11-05" || v == "2024-10-07";
}

namespace {

// The upstream server sees each call as a child of the span that makes it.
void AddTraceHeaders(const trace::Span& span, http::Request& r) {
  if (!span.HasTrace()) return;
  r.headers.Set("traceparent", span.Traceparent());
  if (!span.Tracestate().empty()) r.headers.Set("tracestate", span.Tracestate());
}

void RecordStatus(trace::Span& span, const Result<http::Response>& resp) {
  if (!resp) return span.SetError();
  span.SetAttribute("http.response.status_code", static_cast<int64_t>(resp->status));
  if (resp->status >= 400) span.SetError();
}

}  // namespace

// Until initialize has been answered, the session id and protocol version are empty and their
// headers are left out. Close and answerServerRequest build on this too, so they speak for the
// same session.
http::Request ClientSession::baseRequest(const Context& ctx, const std::string& method) const {
  http::Request r;
  r.method = method;
  r.url = options_.endpoint;
  r.ctx = ctx;
  r.limits.maxBodyBytes = options_.maxMessageBytes;
  r.limits.maxRedirects = 0;
  if (!options_.authToken.empty()) r.headers.Set("Authorization", "Bearer " + options_.authToken);
  if (!sessionId_.empty()) r.headers.Set("Mcp-Session-Id", sessionId_);
  if (!protocolVersion_.empty()) r.headers.Set("Mcp-Protocol-Version", protocolVersion_);
  return r;
}

// Runs inside the body callback of a call still being read, which waits for it; hence the short
// deadline. The answer travels as a POST of its own, and a failure is only logged so that the
// awaited call can still succeed.
void ClientSession::answerServerRequest(const Context& ctx, const json::value& id, const std::string& method) {
  // The only request this client serves is ping; the others need capabilities it did not offer.
  jsonrpc::Response resp;
  resp.Id = id;
  if (method == "ping") {
    resp.Result = json::object();
  } else {
    resp.Error = jsonrpc::ErrorResponse{jsonrpc::kMethodNotFound, "Method not found", std::nullopt};
  }
  Context answerCtx = ctx.WithTimeout(kServerRequestAnswerTime);
  http::Request r = baseRequest(answerCtx, "POST");
  r.headers.Set("Content-Type", "application/json");
  r.headers.Set("Accept", "application/json, text/event-stream");
  r.body = jsonrpc::Serialize(resp);
  auto sent = transport_->Do(r);
  if (!sent) log::Warn("Could not answer a request of an upstream MCP server", {{"method_name", method}, {"error", sent.error()}});
}

// Returns the "result" member of the answer to one request. Messages of a stream are offered to
// the Exchange as they arrive, a JSON body after the transfer. Failures are judged in a fixed
// order: transport, HTTP status, content, missing answer, JSON-RPC error; so a 500 is reported as
// such even when its body is not valid JSON.
Result<json::value> ClientSession::call(const Context& ctx, const std::string& method, json::value params,
                                       std::string_view toolName) {
  trace::Span span(ctx, method, trace::Kind::kClient);
  span.SetAttribute("rpc.system", "jsonrpc");
  span.SetAttribute("rpc.method", method);
  if (!toolName.empty()) span.SetAttribute("mcp.tool.name", toolName);
  jsonrpc::Request rq;
  rq.Method = method;
  rq.Params = std::move(params);
  const int64_t id = ++nextId_;
  rq.Id = json::value(id);

  http::Request r = baseRequest(ctx, "POST");
  r.headers.Set("Content-Type", "application/json");
  r.headers.Set("Accept", "application/json, text/event-stream");
  r.body = jsonrpc::Serialize(rq);
  AddTraceHeaders(span, r);

  Exchange ex;
  ex.id = json::value(id);
  // This callback and onBody capture locals by reference, so neither may run after this function
  // has returned.
  ex.onServerRequest = [this, &ctx](const json::value& sid, const std::string& m) { answerServerRequest(ctx, sid, m); };
  SseParser sse(options_.maxMessageBytes);
  std::string plain;  // a JSON body
  bool stream = false, decided = false;
  r.readerGrace = kStreamGrace;
  r.onBody = [&](std::string_view piece, const http::Headers& headers) {
    // The first piece settles the kind of the whole body. With an empty body nothing is decided,
    // and the call ends with the error for a missing response.
    if (!decided) {
      decided = true;
      stream = StartsWithFold(headers.Get("Content-Type"), "text/event-stream");
    }
    if (!stream) {
      // Pieces may break anywhere in the JSON text, so it is gathered here and parsed once after
      // Do.
      plain.append(piece);
      return true;
    }
    Status st = sse.Feed(piece, [&](SseEvent& ev) {
      // Priming events (an id without data) and other event types carry no message.
      if ((!ev.event.empty() && ev.event != "message") || ev.data.empty()) return true;
      auto msg = ParseJson(ev.data, options_.maxJsonDepth);
      if (!msg) {
        // The callback can only say whether to go on, so the cause is kept in ex and turned into
        // an error after Do.
        ex.failure = msg.error();
        return false;
      }
      return ex.Offer(*msg);
    });
    if (!st) {
      ex.failure = st.error();
      return false;
    }
    return !sse.stopped();
  };

  auto resp = transport_->Do(r);
  RecordStatus(span, resp);
  if (!resp) return Error("calling \"" + method + "\": " + resp.error().message(), resp.error());
  // Kept apart from other statuses so that a caller can recognise a lost session by kNotFound. A
  // 404 before a session exists falls through to the general case below.
  if (resp->status == 404 && !sessionId_.empty())
    return Error(ErrorKind::kNotFound, "calling \"" + method + "\": the upstream server does not know session " + sessionId_);
  if (resp->status < 200 || resp->status >= 300) {
    std::string text = "calling \"" + method + "\": upstream answered " + std::to_string(resp->status) + " " + resp->reason;
    if (!resp->body.empty()) text += ": " + Excerpt(resp->body);
    return Error(resp->status == 401 || resp->status == 403 ? ErrorKind::kOther : ErrorKind::kUnavailable, text);
  }
  if (ex.failure) return Error("calling \"" + method + "\": " + ex.failure->message(), *ex.failure);
  if (!stream && !plain.empty()) {
    auto msg = ParseJson(plain, options_.maxJsonDepth);
    if (!msg) return Error("calling \"" + method + "\": " + msg.error().message());
    ex.Offer(*msg);
  }
  if (!ex.answer) return Error("calling \"" + method + "\": the upstream server ended its answer without a response");
  if (method == "initialize") {
    std::string sid = resp->headers.Get("Mcp-Session-Id");
    // baseRequest sends this id from the next request on. A server that gives none leaves it
    // empty, and Close then has nothing to end.
    if (!sid.empty()) sessionId_ = sid;
  }
  // An answer with "error" fails even if it also has a "result". For tools/list,
  // {"code":-32601,"message":"Method not found"} reads: calling "tools/list": Method not found
  // (-32601).
  if (const json::value* err = Member(*ex.answer, "error")) {
    std::string message = "upstream error";
    if (const json::object* eo = err->if_object()) {
      if (auto* m = eo->if_contains("message"); m && m->is_string()) message = std::string(m->get_string());
      if (auto* c = eo->if_contains("code"); c && c->is_int64()) message += " (" + std::to_string(c->get_int64()) + ")";
    }
    return Error("calling \"" + method + "\": " + message);
  }
  const json::value* result = Member(*ex.answer, "result");
  if (!result) return Error("calling \"" + method + "\": the upstream answer has no result");
  return *result;
}

// Leaves the request's id unset, so no response is awaited: a 2xx status such as 202 is enough,
// and the body is ignored.
Status ClientSession::notify(const Context& ctx, const std::string& method) {
  jsonrpc::Request rq;
  rq.Method = method;
  trace::Span span(ctx, method, trace::Kind::kClient);
  span.SetAttribute("rpc.system", "jsonrpc");
  span.SetAttribute("rpc.method", method);
  http::Request r = baseRequest(ctx, "POST");
  r.headers.Set("Content-Type", "application/json");
  r.headers.Set("Accept", "application/json, text/event-stream");
  r.body = jsonrpc::Serialize(rq);
  AddTraceHeaders(span, r);
  auto resp = transport_->Do(r);
  RecordStatus(span, resp);
  if (!resp) return resp.error();
  if (resp->status < 200 || resp->status >= 300)
    return Error("sending \"" + method + "\": upstream answered " + std::to_string(resp->status) + " " + resp->reason);
  return Ok();
}

Result<std::shared_ptr<ClientSession>> ClientSession::Connect(std::shared_ptr<http::RetryingClient> transport,
                                                              ClientOptions options, const Context& ctx) {
  std::shared_ptr<ClientSession> s(new ClientSession(std::move(transport), std::move(options)));
  json::object params{{"protocolVersion", kLatestProtocolVersion},
                      {"capabilities", json::object()},
                      {"clientInfo", json::object{{"name", kClientName}, {"version", kClientVersion}}}};
  auto result = metrics::TimedUpstreamCall("initialize", [&] { return s->call(ctx, "initialize", std::move(params)); });
  if (!result) return result.error();
  const json::object* o = result->if_object();
  const json::value* v = o ? o->if_contains("protocolVersion") : nullptr;
  std::string version = v && v->is_string() ? std::string(v->get_string()) : "";
  if (!SupportedProtocolVersion(version))
    return Error("the upstream server answered initialize with an unsupported protocol version \"" + version + "\"");
  // Stored before notify, so that the notification already carries the version header.
  s->protocolVersion_ = version;
  if (Status st = s->notify(ctx, "notifications/initialized"); !st) {
    // The server may hold a session by now, and s is about to be dropped, so the session is ended
    // here.
    s->Close(ctx);
    return st.error();
  }
  return s;
}

// Fetches one page. An empty cursor asks for the first; the caller passes page.nextCursor back
// until it comes out empty, which happens when the member is absent or not a string.
Result<ClientSession::ToolsPage> ClientSession::ListTools(const Context& ctx, const std::string& cursor) {
  json::object params;
  if (!cursor.empty()) params["cursor"] = cursor;
  auto result = metrics::TimedUpstreamCall("tools/list", [&] { return call(ctx, "tools/list", std::move(params)); });
  if (!result) return result.error();
  const json::object* o = result->if_object();
  if (!o) return Error("the upstream tools/list result is not an object");
  ToolsPage page;
  if (const json::value* tools = o->if_contains("tools")) {
    if (!tools->is_array()) return Error("the upstream tools/list result has no list of tools");
    for (const auto& t : tools->get_array()) {
      const json::object* to = t.if_object();
      const json::value* name = to ? to->if_contains("name") : nullptr;
      // One nameless tool fails the whole page; the tool's other members are copied unchecked. A
      // result without "tools" gives an empty page.
      if (!name || !name->is_string()) return Error("the upstream tools/list result holds a tool without a name");
      page.tools.push_back(*to);
    }
  }
  if (const json::value* next = o->if_contains("nextCursor"); next && next->is_string())
    page.nextCursor = std::string(next->get_string());
  return page;
}

// An Error means the call itself failed; a tool that ran and reported a failure comes back as a
// normal result with isError set.
Result<quivra::mcp::CallToolResult> ClientSession::CallTool(const Context& ctx, const std::string& name,
                                                            const json::value& arguments) {
  json::object params{{"name", name}, {"arguments", arguments}};
  auto result = metrics::TimedUpstreamCall("tools/call", [&] { return call(ctx, "tools/call", std::move(params), name); });
  if (!result) return result.error();
  const json::object* o = result->if_object();
  if (!o) return Error("calling \"tools/call\": the upstream result is not an object");
  quivra::mcp::CallToolResult out;
  if (const json::value* content = o->if_contains("content")) {
    if (!content->is_array()) return Error("calling \"tools/call\": the upstream result's content is not a list");
    for (const auto& c : content->get_array()) {
      if (!c.is_object()) return Error("calling \"tools/call\": the upstream result holds a content item that is not an object");
      out.content.push_back(c.get_object());
    }
  }
  if (const json::value* sc = o->if_contains("structuredContent"); sc && !sc->is_null()) out.structuredContent = *sc;
  if (const json::value* e = o->if_contains("isError"); e && e->is_bool()) out.isError = e->get_bool();
  if (const json::value* m = o->if_contains("_meta")) out.meta = *m;
  return out;
}

// Best effort: failures are logged at debug level and not returned to the caller. Without a
// session id no request is sent.
void ClientSession::Close(const Context& ctx) {
  if (sessionId_.empty()) return;
  trace::Span span(ctx, "DELETE", trace::Kind::kClient);
  http::Request r = baseRequest(ctx, "DELETE");
  AddTraceHeaders(span, r);
  auto resp = transport_->Do(r);
  RecordStatus(span, resp);
  if (!resp) {
    log::Debug("Could not end an upstream MCP session", {{"error", resp.error()}});
    return;
  }
  // 405: the server does not let clients end sessions; 404: it has forgotten it already.
  if (resp->status >= 300 && resp->status != 404 && resp->status != 405)
    log::Debug("Could not end an upstream MCP session", {{"status", static_cast<int64_t>(resp->status)}});
}

}  // namespace quivra::backends::mcp
