/*
 * Runs a client's script in the sandbox and renders the outcome as a Markdown answer. The
 * arguments are checked first, then the code is wrapped in an async function, transformed to
 * runnable code and executed on the pool with the SDK functions bound. Positions in transform
 * errors are mapped back to the client's own lines before they are shown. A finished run has its
 * value serialised to JSON and fenced, with the console logs appended; a failed run gives an error
 * block with the same logs.
 */
#include "codemode/execute.h"

#include <boost/json.hpp>
#include <algorithm>
#include <cmath>

#include "codemode/answers.h"
#include "sandbox/script_errors.h"
#include "observability/metrics.h"
#include "observability/trace.h"
#include "sandbox/ts_transform.h"
#include "util/json_writer.h"
#include "util/log.h"

namespace quivra::codemode {
namespace {

// Finds a number JSON cannot carry.
const char* NonFinite(const boost::json::value& v, int depth = 0) {
  // Bounds the recursion so that a deeply nested value cannot exhaust the stack.
  if (depth > 10000) return nullptr;
  switch (v.kind()) {
    case boost::json::kind::double_: {
      double d = v.get_double();
      if (std::isnan(d)) return "NaN";
      if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
      return nullptr;
    }
    case boost::json::kind::array:
      for (const auto& e : v.get_array())
        if (const char* bad = NonFinite(e, depth + 1)) return bad;
      return nullptr;
    case boost::json::kind::object:
      for (const auto& kv : v.get_object())
        if (const char* bad = NonFinite(kv.value(), depth + 1)) return bad;
      return nullptr;
    default: return nullptr;
  }
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  // A non-blank character is known to exist here, so this search succeeds and the length below
  // cannot underflow.
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::string ErrorBlock(const std::string& text) { return "** execute ERROR: ** \n\n```text\n" + text + "\n```"; }

}  // namespace

std::string WrapScript(const std::string& code, const std::vector<std::pair<std::string, std::string>>& unavailable) {
  if (unavailable.empty()) return "async function __runner() {\n" + code + "\n}";
  std::string head = "async function __runner() {";
  for (const auto& [ns, message] : unavailable) {
    boost::json::string text(message);
    // Serialising the message as a JSON string escapes quotes and line breaks, which keeps it a
    // valid literal on this one line.
    head += " const " + ns + " = new Proxy({}, { get(t, p) { if (typeof p !== \"string\") return undefined; throw new Error(" +
            boost::json::serialize(text) + "); } });";
  }
  // The nested function gives the client's code its own scope: declaring a variable named like an
  // unavailable namespace shadows the proxy instead of being a duplicate declaration. The `call`
  // passes the outer `this` through.
  return head + " return await (async function () {\n" + code + "\n}).call(this); }";
}

Result<std::string> ResultJson(const boost::json::value& v) {
  // Checked before writing because JSON has no form for these numbers: a result such as { ratio:
  // NaN } becomes an error naming NaN. Sorted keys make the text independent of insertion order.
  if (const char* bad = NonFinite(v)) return Error(std::string("json: unsupported value: ") + bad);
  return WriteJson(v, {.sort_keys = true, .html_escape = true});
}

// Failures are reported as tool results flagged as errors, not as an Error of the Result, so the
// model gets a message it can act on. The checks run from cheap to costly, and nothing is
// transformed or run until the code's type and size are accepted.
Result<mcp::CallToolResult> ExecuteTool::Handle(const Context& ctx, const mcp::CallToolRequest& req) const {
  boost::system::error_code ec;
  // Absent arguments count as an empty object, so they fail below as a missing `code` rather than
  // as a parse error.
  boost::json::value args = boost::json::parse(req.arguments.empty() ? "{}" : req.arguments, ec);
  if (ec || !args.is_object()) {
    log::Err("Failed to unmarshal arguments", {{"error", ec ? ec.message() : "arguments are not a JSON object"}});
    return PlainError("failed to parse parameters");
  }
  auto it = args.get_object().find("code");
  if (it == args.get_object().end() || !it->value().is_string()) {
    log::Err("Failed to read parameter code");
    return PlainError("failed to read parameter code");
  }
  std::string code(it->value().get_string());
  // The limit counts bytes, not characters, so non-ASCII text uses it up faster; code of exactly
  // the limit passes.
  if (code.size() > codeLenLimit_) {
    log::Err("parameter code size is too big", {{"ts_code_len", code.size()}});
    return PlainError("Parameter 'code' size " + std::to_string(code.size()) +
                      " Bytes is too big (max possible code size is " + std::to_string(codeLenLimit_) + " Bytes),");
  }
  log::Debug("received TS/JS code with SDK statements invocations", {{"code", code}});

  // Parsing is held to the same time limit as the run. The wrapper adds one line before the
  // client's first and nothing on the client's lines, so positions map back exactly.
  RunSdk sdk = sdk_();
  // One `sdk` value serves the whole call, so the proxies, the example in hints and the bound
  // functions agree with each other.
  auto transformed = sandbox::TransformTypeScript(WrapScript(code, sdk.unavailable),
                                                  std::chrono::duration_cast<std::chrono::milliseconds>(pool_->cfg().Timeout),
                                                  &ctx);
  if (!transformed.errors.empty()) {
    // The SDK function that error hints name.
    const std::string exampleCall = sdk.set && !sdk.set->functions.empty() ? sdk.set->functions.front().fullName : "";
    const int lines = 1 + static_cast<int>(std::count(code.begin(), code.end(), '\n'));
    std::string joined;
    std::string list = "[";
    for (auto m : transformed.errors) {
      m.line -= 1;
      if (m.line < 1) {
        m.line = 1;
        m.column = 0;
      } else if (m.line > lines) {
        // Found at the wrapper's closing brace: the client's script ended too early.
        m.line = lines;
        m.column = static_cast<int>(sandbox::SourceLine(code, lines).size());
      }
      // Looked up again after the correction, since the reported text may belong to the wrapper;
      // the hint is then based on the client's own line.
      m.lineText = std::string(sandbox::SourceLine(code, m.line));
      if (std::string hint = sandbox::FixHint(m.lineText, m.text, exampleCall); !hint.empty()) m.text += ". " + hint;
      std::string text = sandbox::FormatTransformMessage(m);
      if (list.size() > 1) list += " ";
      list += text;
      joined += text;
    }
    list += "]";
    log::Err("invalid TypeScript or JavaScript code", {{"build_errors", list}});
    return MarkdownResult(ErrorBlock(joined), true);
  }

  std::string sessionId = req.session ? req.session->Id() : "";
  Context runCtx = ctx.WithValue<std::string>(kSessionIdKey, sessionId);
  sandbox::RunOptions options;
  // Runtime errors name the place in the client's code, which starts on the wrapper's line 2.
  options.source = code;
  options.sourceLine = 2;
  // With a progress token the client follows the run: settled SDK calls and console lines.
  const boost::json::value* token = nullptr;
  if (req.meta.is_object()) token = req.meta.get_object().if_contains("progressToken");
  // Only strings and integers are accepted as tokens, and without a session there is nobody to
  // notify. The callbacks keep raw pointers to the session and into the request's metadata, so
  // they must not be called after the request is gone.
  if (token && (token->is_string() || token->is_int64() || token->is_uint64()) && req.session) {
    mcp::SessionHandle* session = req.session;
    options.callDone = [session, token](const std::string& fullName, uint64_t done) {
      session->Notify("notifications/progress",
                      boost::json::object{{"progressToken", *token},
                                          {"progress", done},
                                          {"message", fullName + " completed"}});
    };
    options.logLine = [session](std::string_view line) {
      session->LogMessage("info", boost::json::string(line), "execute");
    };
  }
  const auto runStart = metrics::Start();
  trace::Span span(runCtx, "execute", trace::Kind::kInternal);
  // Failure has two levels: the pool may give no result at all, or a result whose Error is filled
  // by the script. Both mark the span and end in an error block, but each is classified separately
  // for the metrics.
  auto result = pool_->ExecuteBound(span.Ctx(), transformed.code, *sdk.set, &options);
  if (!result || !result->Error.empty()) span.SetError();
  metrics::RecordExecute(result ? metrics::ClassifyRun(result->Error) : metrics::ClassifyRunFailure(result.error().kind()), runStart);
  std::string errorText = result ? result->Error : result.error().message();
  // Stays null when the pool gave no result; the log formatter receives it either way.
  const sandbox::ExecutionResult* r = result ? &*result : nullptr;
  if (!errorText.empty()) return MarkdownResult(ErrorBlock(errorText) + sandbox::FormatLogsForLLM(r), true);

  // A script that yields no value is shown as JSON null.
  auto json = ResultJson(r->Value ? *r->Value : boost::json::value(nullptr));
  if (!json) {
    log::Err("Failed to marshal exec result JSON", {{"error", json.error()}});
    return MarkdownResult(ErrorBlock("failed to marshal exec result JSON: " + json.error().message()) +
                              sandbox::FormatLogsForLLM(r),
                          true);
  }
  std::string text = Trim(*json);
  // Only the outer brackets choose the fence label: {"a":1} and [1,2] are marked json, while 42,
  // null or a quoted string are marked text. The size test keeps a lone bracket from matching
  // itself at both ends.
  bool structured = (text.size() >= 2 && text.front() == '{' && text.back() == '}') ||
                    (text.size() >= 2 && text.front() == '[' && text.back() == ']');
  return MarkdownResult("** execute SUCCESS: **\n\n```" + std::string(structured ? "json" : "text") + "\n" + text +
                            "\n```" + sandbox::FormatLogsForLLM(r),
                        false);
}

// Describes the tool to clients; the `code` property and its required entry must match the name
// Handle looks up. The title also opens the description, so editing it changes both.
boost::json::object ExecuteTool::Definition() {
  static const char* kTitle =
      "Execute a multi-line TypeScript or JavaScript code block inside a isolated high-performance sandbox runtime.";
  std::string description = std::string(kTitle) +
      " (full support for modern TypeScript and cutting-edge ECMAScript features including arrow functions, optional "
      "chaining, array methods, and modern object destructuring). Use this tool whenever a request needs sequential "
      "dependencies between calls, data transformation, orchestration of complex data workflows, aggregation of several "
      "data sources, filtering of large payloads or conditional mapping across several SDK functions in a single tool "
      "invocation instead of making multiple sequential chat round-trips. The environment executes modern TypeScript or "
      "JavaScript automatically.";
  std::string codeDescription =
      "The complete, self-contained TypeScript or JavaScript source code to execute. It must follow the sandbox "
      "instructions and use only the global SDK functions documented by `search_docs`. CRITICAL DATA FLOW REQUIREMENT: "
      "before writing the script, inspect each function's Payload Structure and use its Output Schema Tree to choose "
      "the selectors for the returned data. The script MUST explicitly end with a top-level 'return' statement (e.g., "
      "'return { result: data };'); code without a return statement yields a null result payload.";
  std::string example =
      "// Fetch the users and keep the active administrators\n"
      "const users = await sdk.fetchUsers();\n"
      "const admins = users.filter((u) => u.role === 'admin' && u.active);\n"
      "// Enrich each administrator with their permissions\n"
      "const report = [];\n"
      "for (const admin of admins) {\n"
      "  const permissions = await sdk.fetchPermissions({ userId: admin.id });\n"
      "  report.push({ id: admin.id, name: admin.name, permissions });\n"
      "}\n"
      "// MANDATORY: Explicitly return the final object to resolve the tool invocation successfully\n"
      "return { adminCount: admins.length, report };";
  return boost::json::object{
      {"name", "execute"},
      {"title", kTitle},
      {"description", description},
      {"inputSchema",
       {{"type", "object"},
        {"properties",
         {{"code",
           {{"type", "string"}, {"description", codeDescription}, {"examples", boost::json::array{boost::json::string(example)}}}}}},
        {"required", boost::json::array{"code"}}}},
      {"annotations", {{"destructiveHint", false}, {"openWorldHint", false}}},
  };
}

}  // namespace quivra::codemode
