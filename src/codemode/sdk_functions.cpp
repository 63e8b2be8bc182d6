#include "codemode/sdk_functions.h"

#include <boost/json.hpp>
#include <atomic>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>

#include "codemode/validation.h"
#include "observability/trace.h"
#include "util/client_text.h"
#include "openapi/schema.h"
#include "util/log.h"

namespace quivra::codemode {
namespace {

using sandbox::SdkOutcome;
using sandbox::ThrownError;
using sandbox::ThrowKind;

ThrownError Throw(std::string message, std::string code) {
  return ThrownError(ThrowKind::kHost, std::move(message), "", boost::json::object{{"code", std::move(code)}});
}

// The most of an error answer's body quoted in the message; the whole body is in `e.body`.
constexpr size_t kBodyInMessage = 2000;

// What a script branches on when a call failed without an answer from the API.
const char* CodeOf(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kTimedOut: return "TIMEOUT";
    case ErrorKind::kCancelled: return "CANCELLED";
    case ErrorKind::kUnavailable: return "UNAVAILABLE";
    case ErrorKind::kResourceExhausted: return "LIMIT_EXCEEDED";
    default: return "BACKEND_ERROR";
  }
}

// An error answer of an HTTP API, with the facts of the answer as members of the error:
// "pets.get_pet: GET /pets/7 answered 404 Not Found: {"error":"no such pet"}".
std::optional<ThrownError> HttpStatusError(const std::string& fullName, const mcp::CallToolResult& r) {
  if (!r.structuredContent || !r.structuredContent->is_object()) return std::nullopt;
  const auto& sc = r.structuredContent->get_object();
  const auto* status = sc.if_contains("status");
  if (!status || !status->is_number()) return std::nullopt;
  boost::system::error_code ec;
  auto code = status->to_number<int64_t>(ec);
  if (ec) return std::nullopt;
  std::string statusText, request;
  if (const auto* t = sc.if_contains("statusText"); t && t->is_string()) statusText = t->get_string();
  if (const auto* q = sc.if_contains("request"); q && q->is_string()) request = q->get_string();
  boost::json::value body = nullptr;
  if (const auto* o = sc.if_contains("output")) body = *o;

  std::string message = fullName + ": " + (request.empty() ? "the API" : request) + " answered " + std::to_string(code);
  if (!statusText.empty()) message += " " + statusText;
  std::string shown = body.is_string() ? std::string(body.get_string()) : body.is_null() ? "" : boost::json::serialize(body);
  if (!shown.empty()) {
    if (shown.size() > kBodyInMessage) {
      size_t cut = kBodyInMessage;
      while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) cut--;  // whole characters
      shown = shown.substr(0, cut) + "… (" + std::to_string(shown.size() - cut) + " more bytes in e.body)";
    }
    message += ": " + shown;
  }
  boost::json::object fields{{"status", code}, {"statusText", statusText}, {"body", std::move(body)},
                             {"code", "HTTP_ERROR"}};
  return ThrownError(ThrowKind::kHost, std::move(message), "SdkHttpError", std::move(fields));
}

std::string FirstText(const mcp::CallToolResult& r) {
  if (r.content.empty()) return "";
  auto it = r.content.front().find("text");
  return it != r.content.front().end() && it->value().is_string() ? std::string(it->value().get_string()) : "";
}

// A tool's handler, built on its first call and then shared by every call and script: backends are
// immutable once built, so a call sees no difference, and the build (configuration decoding,
// template parsing) is paid once.
struct HandlerCache {
  std::mutex mu;  // taken only until the handler is built
  std::optional<mcp::ToolHandler> handler;
  std::atomic<const mcp::ToolHandler*> ready{nullptr};  // set once, after `handler`
};

struct Binding {
  std::string fullName;
  const config::Tool* tool;
  const BackendDispatch* dispatch;
  bool payloadForm;
  std::shared_ptr<HandlerCache> cache = std::make_shared<HandlerCache>();

  Result<const mcp::ToolHandler*> Handler() const {
    if (const auto* h = cache->ready.load(std::memory_order_acquire)) return h;
    std::lock_guard lock(cache->mu);
    if (const auto* h = cache->ready.load(std::memory_order_relaxed)) return h;
    auto built = dispatch->GetToolHandler(*tool);
    // A failed build is not kept: the next call tries again (and logs again).
    if (!built) return built.error();
    cache->handler = std::move(*built);
    cache->ready.store(&*cache->handler, std::memory_order_release);
    return &*cache->handler;
  }

  SdkOutcome operator()(const Context& ctx, const std::optional<boost::json::value>& payload) const {
    auto traced = trace::LogScope(ctx);  // calls may run on a worker thread
    auto handler = Handler();
    if (!handler) {
      log::Err("Failed to get handler for tool", {{"tool_name", fullName}, {"error", handler.error()}});
      return Throw("ReferenceError: " + fullName + " is not defined", "BACKEND_ERROR");
    }
    mcp::CallToolRequest req;
    req.name = fullName;
    if (tool->Backend.Type == "mcp") {
      if (auto* n = tool->McpInfo.if_contains("name"); n && n->is_string()) req.name = std::string(n->get_string());
    }
    if (payloadForm) {
      boost::json::value args = payload ? *payload : boost::json::value(boost::json::object());
      auto v = ValidateArguments(fullName, tool->InputSchema.get(), args);
      if (!v.ok) {
        log::Err("Input validation failed", {{"tool_name", fullName}, {"error", v.message}});
        return Throw(v.message, "INVALID_PAYLOAD");
      }
      req.arguments = boost::json::serialize(args);
    } else {
      req.arguments = "{}";
    }
    trace::Span span(ctx, "sdk call", trace::Kind::kInternal);
    span.SetAttribute("sdk.function", fullName);
    span.SetAttribute("sdk.namespace", std::string_view(fullName).substr(0, fullName.find('.')));
    auto result = (**handler)(span.Ctx(), req);
    if (!result || result->isError) span.SetError();
    if (!result) {
      log::Err("tool handler returned error", {{"tool_name", fullName}, {"error", result.error()}});
      return Throw(WithoutUrls(result.error().message()), CodeOf(result.error().kind()));
    }
    if (result->isError) {
      std::string text = FirstText(*result);
      log::Err("External service error", {{"error", text}});
      if (auto http = HttpStatusError(fullName, *result)) return std::move(*http);
      // A tool that reported a failure (an upstream MCP tool, say): its content is the body.
      boost::json::array content;
      for (auto& c : result->content) content.push_back(std::move(c));
      return ThrownError(ThrowKind::kHost,
                         payloadForm ? "RuntimeError: external service error: " + text : "RuntimeError: " + text, "",
                         boost::json::object{{"code", "TOOL_ERROR"}, {"body", std::move(content)}});
    }
    if (tool->Backend.Type == "mcp" && dispatch->upstream().processResponse) {
      auto [value, err] = dispatch->upstream().processResponse(*result);
      if (err) log::Err("mcpback process response returned error", {{"error", *err}});
      return value;
    }
    if (result->structuredContent && result->structuredContent->is_object()) {
      // The result is the call's own: its output is handed over, not copied.
      auto& o = result->structuredContent->get_object();
      if (auto it = o.find("output"); it != o.end()) return std::move(it->value());
    }
    return boost::json::value(nullptr);
  }
};

// The origin ("scheme://authority", lower case) a backend calls, from its "url" or "endpoint";
// calls to one origin share a cap on calls in flight. Empty when the backend names none.
std::string BackendOrigin(const config::BackendInfo& b) {
  if (!b.Config.is_object()) return "";
  for (const auto& kv : b.Config.get_object()) {
    std::string key(kv.key());
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if ((key != "url" && key != "endpoint") || !kv.value().is_string()) continue;
    std::string url(kv.value().get_string());
    size_t scheme = url.find("://");
    if (scheme == std::string::npos) return "";
    size_t end = url.find_first_of("/?#", scheme + 3);
    std::string origin = url.substr(0, end);
    for (auto& c : origin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return b.Type + " " + origin;
  }
  return "";
}

// Whether a call of the backend waits only through a run loop: an HTTP backend's transfers and
// back-offs do, unless it uses mutual TLS (whose client keeps connections of its own).
bool WaitsOnLoop(const config::BackendInfo& b) {
  if (b.Type == kDemoBackendType) return true;
  if (b.Type != "web/http") return false;
  if (!b.Config.is_object()) return true;
  for (const auto& kv : b.Config.get_object()) {
    std::string key(kv.key());
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key == "mtls" && !kv.value().is_null()) return false;
  }
  return true;
}

}  // namespace

std::vector<sandbox::SdkFunction> registerCustomFunctions(const catalogue::Catalogue& cat, const BackendDispatch& dispatch) {
  std::vector<sandbox::SdkFunction> out;
  out.reserve(cat.ToolsToCall.size());
  for (const auto& [name, tool] : cat.ToolsToCall) {
    bool payload = tool.InputSchema && !tool.InputSchema->Properties.empty();
    sandbox::SdkFunction f;
    f.fullName = name;
    f.form = payload ? sandbox::SdkFunction::Form::kPayload : sandbox::SdkFunction::Form::kNoArgument;
    f.call = Binding{name, &tool, &dispatch, payload};
    f.origin = BackendOrigin(tool.Backend);
    f.waitsOnLoop = WaitsOnLoop(tool.Backend);
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace quivra::codemode
