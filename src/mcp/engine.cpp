/*
 * Holds the registered tools, resources, templates and prompts and answers MCP method calls
 * against them. A call enters at Handle, passes through the middleware and reaches dispatch, which
 * looks the target up by name or URI and runs its handler. The list methods go through ListCache,
 * which keeps first pages ready in serialized form until a registration or a new page size clears
 * them. Only that cache has a lock; the registry and the middleware list have none, so they have
 * to be filled before calls run on other threads.
 */
#include "mcp/engine.h"

#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <exception>
#include <mutex>

#include "jsonrpc/message.h"
#include "observability/metrics.h"
#include "observability/trace.h"
#include "util/client_text.h"
#include "util/format.h"
#include "util/log.h"
#include "util/uri_template.h"

namespace quivra::mcp {

namespace json = boost::json;

namespace {

// One registered item: def is the JSON object sent out unchanged in listings, and key repeats its
// name or URI so that lookups need not search the JSON. Only tools set neverBlocks.
template <class H>
struct Entry {
  std::string key;
  json::object def;
  H handler;
  bool neverBlocks = false;
};

// Has no key of its own, since its identity is the "uriTemplate" text in def; tmpl is that text
// parsed once at registration, for matching on reads.
struct TemplateEntry {
  json::object def;
  ResourceHandler handler;
  std::shared_ptr<const uritemplate::Template> tmpl;
};

// A linear search that leaves the vector in registration order, which is also the listing order.
// The pointer is good only until the vector next grows.
template <class E>
E* findByKey(std::vector<E>& v, const std::string& key) {
  for (auto& e : v)
    if (e.key == key) return &e;
  return nullptr;
}

RpcError invalidParams(std::string msg) { return RpcError{jsonrpc::kInvalidParams, std::move(msg), std::nullopt}; }

MethodResult fail(RpcError e) { return MethodResult{nullptr, std::move(e)}; }
MethodResult ok(json::value v) { return MethodResult{std::move(v), std::nullopt}; }

// A missing member and one of another type both give an empty string, so AddTool and AddPrompt
// catch both with their test for an empty name.
std::string stringMember(const json::object& o, const char* key) {
  auto* p = o.if_contains(key);
  return p && p->is_string() ? std::string(p->get_string()) : std::string();
}

// The type has to be exactly the string "object"; a list such as ["object"] is refused. The
// pointer must not be null, which AddTool checks first.
Status checkObjectSchema(const json::value* schema, const std::string& tool, const char* what) {
  if (!schema->is_object()) return Error("tool " + Quote(tool) + ": " + what + " must be a JSON object");
  auto* t = schema->get_object().if_contains("type");
  if (!t || !t->is_string() || t->get_string() != "object")
    return Error("tool " + Quote(tool) + ": " + what + " must have type \"object\"");
  return Ok();
}

// Cursors are opaque to clients: the offset of the next page in decimal.
bool parseCursor(const json::value& params, size_t* offset, RpcError* err) {
  *offset = 0;
  // No params, no cursor and a null cursor all mean the first page, while an empty string is an
  // error.
  if (!params.is_object()) return true;
  auto* c = params.get_object().if_contains("cursor");
  if (!c || c->is_null()) return true;
  if (!c->is_string() || c->get_string().empty()) {
    *err = invalidParams("invalid cursor");
    return false;
  }
  size_t n = 0;
  for (char ch : c->get_string()) {
    // The bound is tested before the digit is added: n is at most 2^40 then, so n * 10 + 9 is
    // about 1.1e13 and cannot wrap in 64 bits.
    if (ch < '0' || ch > '9' || n > (size_t(1) << 40)) {
      *err = invalidParams("invalid cursor");
      return false;
    }
    n = n * 10 + static_cast<size_t>(ch - '0');
  }
  *offset = n;
  return true;
}

template <class V, class F>
MethodResult listPage(const V& items, const json::value& params, size_t pageSize, const char* key, F toJson) {
  // With 5 items and a page size of 2, cursor "2" gives items 2 and 3 and nextCursor "4", and
  // cursor "4" gives item 4 and no nextCursor. A cursor past the end gives an empty list, not an
  // error.
  size_t offset;
  RpcError err;
  if (!parseCursor(params, &offset, &err)) return fail(err);
  json::array out;
  size_t end = std::min(items.size(), offset + pageSize);
  for (size_t i = offset; i < end; ++i) out.push_back(toJson(items[i]));
  json::object result;
  result[key] = std::move(out);
  if (end < items.size()) result["nextCursor"] = std::to_string(end);
  return ok(std::move(result));
}

}  // namespace

// The rank is the position in the table, from 0 for "debug" to 7 for "emergency", so a higher rank
// is more severe. The match is case-sensitive, and -1 makes logging/setLevel refuse the name.
int LogLevelRank(std::string_view level) {
  static const char* kLevels[] = {"debug", "info", "notice", "warning", "error", "critical", "alert", "emergency"};
  for (int i = 0; i < 8; ++i)
    if (level == kLevels[i]) return i;
  return -1;
}

struct Engine::Registry {
  std::vector<Entry<ToolHandler>> tools;
  std::vector<Entry<ResourceHandler>> resources;
  std::vector<TemplateEntry> templates;
  std::vector<Entry<PromptHandler>> prompts;
};

struct Engine::ListCache {
  std::mutex mu;  // guards the pages
  std::map<std::string, std::shared_ptr<const SharedResult>, std::less<>> firstPages;  // by method

  void clear() {
    std::lock_guard lk(mu);
    firstPages.clear();
  }
  // The first page of `method` (no cursor), built once by `build`; other pages are built anew.
  template <class Build>
  MethodResult page(std::string_view method, const json::value& params, Build build) {
    const auto* p = params.if_object();
    // Any cursor member, null included, goes past the cache, so it holds at most one page per
    // method and clients cannot make it grow with cursors of their own.
    if (p && p->contains("cursor")) return build();
    {
      std::lock_guard lk(mu);
      // A hit leaves result null and sets the third member, so a reader of a MethodResult has to
      // look at the shared page as well.
      if (auto it = firstPages.find(method); it != firstPages.end()) return MethodResult{nullptr, std::nullopt, it->second};
    }
    // Built outside the lock, so two threads may both build the page on a miss. The emplace below
    // keeps the one stored first, and the other thread still returns its own.
    MethodResult built = build();
    if (built.error) return built;
    // Both texts have to be made before built.result is moved from: text in the escaped wire form
    // that SerializeResultText expects, plain as ordinary JSON.
    std::string text = jsonrpc::SerializeValue(built.result);
    std::string plain = json::serialize(built.result);
    auto shared = std::make_shared<const SharedResult>(
        SharedResult{std::move(built.result), std::move(text), std::move(plain)});
    std::lock_guard lk(mu);
    firstPages.emplace(std::string(method), shared);
    return MethodResult{nullptr, std::nullopt, std::move(shared)};
  }
};

Engine::Engine(std::string name, std::string version)
    : name_(std::move(name)),
      version_(std::move(version)),
      reg_(std::make_unique<Registry>()),
      lists_(std::make_unique<ListCache>()) {}
Engine::~Engine() = default;

// The checks come before the registry is touched, so a refused tool leaves it as it was. A name
// already present is replaced in its old position, which keeps list offsets stable.
Status Engine::AddTool(json::object tool, ToolHandler handler, bool neverBlocks) {
  lists_->clear();
  std::string name = stringMember(tool, "name");
  if (name.empty()) return Error("tool name is required");
  if (!handler) return Error("tool " + Quote(name) + ": handler is required");
  auto* in = tool.if_contains("inputSchema");
  if (!in || in->is_null()) return Error("tool " + Quote(name) + ": input schema is required");
  if (auto st = checkObjectSchema(in, name, "input schema"); !st) return st;
  if (auto* out = tool.if_contains("outputSchema"); out && !out->is_null())
    if (auto st = checkObjectSchema(out, name, "output schema"); !st) return st;
  if (auto* e = findByKey(reg_->tools, name)) {
    e->def = std::move(tool);
    e->handler = std::move(handler);
    e->neverBlocks = neverBlocks;
  } else {
    reg_->tools.push_back({name, std::move(tool), std::move(handler), neverBlocks});
  }
  return Ok();
}

// An unknown name counts as one that may block.
bool Engine::ToolNeverBlocks(std::string_view name) const {
  for (const auto& e : reg_->tools)
    if (e.key == name) return e.neverBlocks;
  return false;
}

Status Engine::AddResource(json::object resource, ResourceHandler handler) {
  lists_->clear();
  std::string uri = stringMember(resource, "uri");
  if (!handler) return Error("resource " + Quote(uri) + ": handler is required");
  // parse_uri wants a scheme, so "docs/a" and a missing uri are both refused.
  auto parsed = boost::urls::parse_uri(uri);
  if (!parsed) return Error("invalid resource URI " + Quote(uri) + ": " + parsed.error().message());
  if (auto* e = findByKey(reg_->resources, uri)) {
    e->def = std::move(resource);
    e->handler = std::move(handler);
  } else {
    reg_->resources.push_back({uri, std::move(resource), std::move(handler)});
  }
  return Ok();
}

Status Engine::AddResourceTemplate(json::object resourceTemplate, ResourceHandler handler) {
  lists_->clear();
  std::string text = stringMember(resourceTemplate, "uriTemplate");
  if (!handler) return Error("resource template " + Quote(text) + ": handler is required");
  auto t = uritemplate::Parse(text);
  if (!t.ok()) return Error("URI template " + Quote(text) + " is invalid: " + t.error().message(), t.error());
  for (auto& e : reg_->templates) {
    // Templates are the same only if their texts match exactly; {id} and {name} in the same place
    // make two templates, and the earlier one wins in resources/read.
    if (stringMember(e.def, "uriTemplate") == text) {
      e = TemplateEntry{std::move(resourceTemplate), std::move(handler), t.value()};
      return Ok();
    }
  }
  reg_->templates.push_back(TemplateEntry{std::move(resourceTemplate), std::move(handler), t.value()});
  return Ok();
}

Status Engine::AddPrompt(json::object prompt, PromptHandler handler) {
  lists_->clear();
  std::string name = stringMember(prompt, "name");
  if (name.empty()) return Error("prompt name is required");
  if (!handler) return Error("prompt " + Quote(name) + ": handler is required");
  if (auto* e = findByKey(reg_->prompts, name)) {
    e->def = std::move(prompt);
    e->handler = std::move(handler);
  } else {
    reg_->prompts.push_back({name, std::move(prompt), std::move(handler)});
  }
  return Ok();
}

void Engine::Use(Middleware m) { middleware_.push_back(std::move(m)); }

void Engine::SetPageSize(size_t n) {
  // Zero becomes 1: with empty pages nextCursor would repeat the offset just asked for, and a
  // client following it would not get on.
  pageSize_ = n == 0 ? 1 : n;
  lists_->clear();
}

size_t Engine::ToolCount() const { return reg_->tools.size(); }
size_t Engine::ResourceCount() const { return reg_->resources.size(); }
size_t Engine::ResourceTemplateCount() const { return reg_->templates.size(); }
size_t Engine::PromptCount() const { return reg_->prompts.size(); }

std::vector<json::object> Engine::Tools() const {
  std::vector<json::object> out;
  for (const auto& t : reg_->tools) out.push_back(t.def);
  return out;
}

MethodResult Engine::Handle(const Context& ctx, EngineSession& session, std::string_view method,
                            const json::value& params) {
  MethodCall call{method, params, session};
  // Build the chain from the innermost (the engine) outwards.
  std::function<MethodResult()> next = [&] { return dispatch(ctx, session, method, params); };
  // Each step wraps the chain so far, so the middleware added last runs first: after Use(A) and
  // Use(B) the order is B, A, dispatch. A middleware that does not call inner ends the call with
  // its own result.
  for (const auto& m : middleware_) {
    auto inner = std::move(next);
    // The capture of m refers into middleware_, so the list must not change while a call runs.
    next = [&m, &ctx, &call, inner = std::move(inner)] { return m(ctx, call, inner); };
  }
  return next();
}

MethodResult Engine::dispatch(const Context& ctx, EngineSession& session, std::string_view method,
                              const json::value& params) {
  static const json::object kEmpty;
  // Null params are read as an empty object, so the lookups below need no separate case; arrays
  // and scalars are refused.
  if (!params.is_null() && !params.is_object()) return fail(invalidParams("params must be an object"));
  const json::object& p = params.is_object() ? params.get_object() : kEmpty;

  if (method == "ping") return ok(json::object());

  if (method == "tools/list")
    return lists_->page(method, params, [&] {
      return listPage(reg_->tools, params, pageSize_, "tools", [](const auto& e) { return json::value(e.def); });
    });

  if (method == "tools/call") {
    auto* n = p.if_contains("name");
    if (!n || !n->is_string()) return fail(invalidParams("missing tool name"));
    std::string name(n->get_string());
    auto* tool = findByKey(reg_->tools, name);
    // An unknown tool is a protocol error; failures of the handler further down become a normal
    // result with isError set.
    if (!tool) return fail(invalidParams("unknown tool " + Quote(name)));
    CallToolRequest req;
    req.name = name;
    req.arguments = "{}";
    if (auto* a = p.if_contains("arguments"); a && !a->is_null()) {
      if (!a->is_object()) return fail(invalidParams("tool arguments must be an object"));
      req.arguments = json::serialize(*a);
    }
    if (auto* m = p.if_contains("_meta")) req.meta = *m;
    req.session = &session;
    CallToolResult res;
    const auto callStart = metrics::Start();
    trace::Span span(ctx, "tools/call", trace::Kind::kInternal);
    span.SetAttribute("mcp.tool.name", name);
    try {
      auto r = tool->handler(span.Ctx(), req);
      if (!r.ok() || r->isError) span.SetError();
      if (!r.ok()) log::Err("Tool call failed", {{"tool_name", name}, {"error", r.error()}});
      res = r.ok() ? std::move(r).value() : ToolError(WithoutUrls(r.error().message()));
    } catch (const std::exception& e) {
      span.SetError();
      res = ToolError(e.what());
    }
    // Unknown names have returned before this, so the metric gets only names of registered tools.
    metrics::RecordToolCall(tool->key, !res.isError, callStart);
    return ok(ToJson(res));
  }

  if (method == "resources/list")
    return lists_->page(method, params, [&] {
      return listPage(reg_->resources, params, pageSize_, "resources", [](const auto& e) { return json::value(e.def); });
    });

  if (method == "resources/templates/list")
    return lists_->page(method, params, [&] {
      return listPage(reg_->templates, params, pageSize_, "resourceTemplates",
                      [](const auto& e) { return json::value(e.def); });
    });

  if (method == "resources/read") {
    auto* u = p.if_contains("uri");
    if (!u || !u->is_string()) return fail(invalidParams("missing resource uri"));
    std::string uri(u->get_string());
    const ResourceHandler* handler = nullptr;
    // An exact URI wins over templates; among those, the first registered match is taken.
    if (auto* r = findByKey(reg_->resources, uri)) handler = &r->handler;
    if (!handler) {
      for (const auto& t : reg_->templates) {
        std::map<std::string, std::string> vars;
        if (uritemplate::Match(*t.tmpl, uri, &vars)) {
          handler = &t.handler;
          break;
        }
      }
    }
    if (!handler) {
      json::object data;
      data["uri"] = uri;
      return fail(RpcError{-32002, "Resource not found", json::value(std::move(data))});
    }
    // Replaced on both paths below: by the handler's result, or by the text of a standard
    // exception it threw.
    Result<ReadResourceResult> r = Error("resource handler failed");
    try {
      r = (*handler)(ctx, ReadResourceRequest{uri});
    } catch (const std::exception& e) {
      r = Error(e.what());
    }
    if (!r.ok()) return fail(RpcError{jsonrpc::kInternalError, r.error().message(), std::nullopt});
    json::array contents;
    for (const auto& c : r->contents) contents.push_back(ToJson(c));
    json::object result;
    result["contents"] = std::move(contents);
    return ok(std::move(result));
  }

  if (method == "prompts/list")
    return lists_->page(method, params, [&] {
      return listPage(reg_->prompts, params, pageSize_, "prompts", [](const auto& e) { return json::value(e.def); });
    });

  if (method == "prompts/get") {
    auto* n = p.if_contains("name");
    if (!n || !n->is_string()) return fail(invalidParams("missing prompt name"));
    std::string name(n->get_string());
    auto* prompt = findByKey(reg_->prompts, name);
    if (!prompt) return fail(invalidParams("unknown prompt " + Quote(name)));
    GetPromptRequest req;
    if (auto* a = p.if_contains("arguments"); a && !a->is_null()) {
      if (!a->is_object()) return fail(invalidParams("prompt arguments must be an object"));
      for (const auto& [k, v] : a->get_object()) {
        if (!v.is_string()) return fail(invalidParams("prompt argument " + Quote(k) + " must be a string"));
        req.arguments[std::string(k)] = std::string(v.get_string());
      }
    }
    // A prompt is never rendered without the arguments it declares as required.
    if (auto* declared = prompt->def.if_contains("arguments"); declared && declared->is_array()) {
      for (const auto& a : declared->get_array()) {
        if (!a.is_object()) continue;
        auto* req_ = a.get_object().if_contains("required");
        auto* an = a.get_object().if_contains("name");
        // Declarations that are malformed, or that do not set required to true, ask for nothing.
        if (!req_ || !req_->is_bool() || !req_->get_bool() || !an || !an->is_string()) continue;
        std::string argName(an->get_string());
        // Presence is enough; an empty string satisfies a required argument.
        if (!req.arguments.count(argName))
          return fail(invalidParams("Missing required argument " + Quote(argName) + " of prompt " + Quote(name)));
      }
    }
    Result<GetPromptResult> r = Error("prompt handler failed");
    try {
      r = prompt->handler(ctx, req);
    } catch (const std::exception& e) {
      r = Error(e.what());
    }
    if (!r.ok()) return fail(RpcError{jsonrpc::kInternalError, r.error().message(), std::nullopt});
    json::object result;
    if (!r->description.empty()) result["description"] = r->description;
    json::array messages;
    for (const auto& m : r->messages) {
      json::object mo;
      mo["role"] = m.role;
      mo["content"] = m.content;
      messages.push_back(std::move(mo));
    }
    result["messages"] = std::move(messages);
    return ok(std::move(result));
  }

  if (method == "logging/setLevel") {
    auto* l = p.if_contains("level");
    // Checking the name here means the session is handed only levels LogLevelRank knows.
    if (!l || !l->is_string() || LogLevelRank(l->get_string()) < 0)
      return fail(invalidParams("invalid logging level"));
    if (auto st = session.SetLogLevel(std::string(l->get_string())); !st)
      return fail(RpcError{jsonrpc::kInternalError, st.error().message(), std::nullopt});
    return ok(json::object());
  }

  return fail(RpcError{jsonrpc::kMethodNotFound, "Method not found", std::nullopt});
}

}  // namespace quivra::mcp
