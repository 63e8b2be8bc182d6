/*
 * Turns a configured backend into a handler by comparing its type string. Tools can use HTTP, an
 * injected upstream hook or the demo handler, while resources can use files or HTTP; other types
 * give an error. The dispatcher's limits are passed to the file, HTTP and upstream backends. File
 * and HTTP backends are built anew for each lookup, and their construction errors are returned
 * unchanged.
 */
#include "codemode/dispatch.h"

#include "backends/file/file_backend.h"
#include "backends/http/http_backend.h"
#include "mcp/demo_tool.h"

namespace quivra::codemode {
namespace {

const std::vector<std::string> kToolMethods = {"POST", "GET", "DELETE", "PUT", "PATCH"};
const std::vector<std::string> kResourceMethods = {"POST", "GET"};

backends::http::Options HttpOptions(const backends::Limits& limits) {
  backends::http::Options o;
  o.limits = limits;
  return o;
}

Result<std::unique_ptr<backends::ResourceBackend>> ResourceBackendFor(const config::BackendInfo& b,
                                                                      const backends::Limits& limits) {
  if (b.Type == "file") {
    auto fb = backends::file::New(b.Config, limits);
    if (!fb) return fb.error();
    return std::unique_ptr<backends::ResourceBackend>(std::move(*fb));
  }
  if (b.Type == "web/http") {
    auto hb = backends::http::New(b.Config, kResourceMethods, HttpOptions(limits));
    if (!hb) return hb.error();
    return std::unique_ptr<backends::ResourceBackend>(std::move(*hb));
  }
  return Error("unknown backend type: " + b.Type);
}

}  // namespace

backends::Limits LimitsFrom(const config::GovernanceConfig& gov) {
  backends::Limits l;
  // Clamped to one day before the conversion: 100000 becomes 86400. Zero skips the assignment and
  // keeps the default.
  if (gov.BackendTimeoutSeconds) l.callTimeout = std::chrono::seconds(std::min<uint64_t>(gov.BackendTimeoutSeconds, 86400));
  if (gov.MaxResponseBytes) l.maxResponseBytes = gov.MaxResponseBytes;
  if (gov.MaxDecompressionRatio) l.maxDecompressionRatio = gov.MaxDecompressionRatio;
  // The minimum is taken in 64 bits before narrowing, so a huge setting becomes 20 rather than an
  // arbitrary int.
  if (gov.MaxRedirects) l.maxRedirects = static_cast<int>(std::min<uint64_t>(gov.MaxRedirects, 20));
  if (gov.MaxResourceBytes) l.maxResourceBytes = gov.MaxResourceBytes;
  return l;
}

Result<mcp::ToolHandler> BackendDispatch::GetToolHandler(const config::Tool& tool) const {
  const auto& b = tool.Backend;
  if (b.Type == "web/http") {
    auto hb = backends::http::New(b.Config, kToolMethods, HttpOptions(limits_));
    if (!hb) return hb.error();
    // Shared ownership lets copies of the handler use one backend and keeps it alive as long as
    // one of them exists.
    std::shared_ptr<backends::http::HttpBackend> backend = std::move(*hb);
    return mcp::ToolHandler([backend](const Context& ctx, const mcp::CallToolRequest& req) {
      return backend->HandleToolCall(ctx, req);
    });
  }
  // Without an injected hook this type falls through to the unknown-type error.
  if (b.Type == "mcp" && upstream_.toolHandler) return upstream_.toolHandler(b, limits_);
  if (b.Type == kDemoBackendType) return mcp::ToolHandler(mcp::HandleAddTool);
  return Error("unknown backend type: " + b.Type);
}

Result<mcp::ResourceHandler> BackendDispatch::GetResourceHandler(const config::Resource& r) const {
  auto backend = ResourceBackendFor(r.Backend, limits_);
  if (!backend) return backend.error();
  // The local backend is destroyed on return, so the handler has to hold whatever it uses.
  return (*backend)->GetResourceHandler(r.McpInfo.URITemplate, r.McpInfo.MIMEType);
}

Result<std::vector<config::Resource>> BackendDispatch::GetDynamicResources(const config::Resource& r) const {
  auto backend = ResourceBackendFor(r.Backend, limits_);
  if (!backend) return backend.error();
  auto listed = (*backend)->GetDynamicResources(r.McpInfo.URI, r.McpInfo.MIMEType);
  if (!listed) return listed.error();
  std::vector<config::Resource> out;
  out.reserve(listed->size());
  for (auto& d : *listed) {
    config::Resource x;
    // Audience, modification time and priority are inherited from the declared resource; the other
    // fields, including the backend, come from the listed entry.
    x.McpInfo.Audience = r.McpInfo.Audience;
    x.McpInfo.LastModified = r.McpInfo.LastModified;
    x.McpInfo.Priority = r.McpInfo.Priority;
    x.McpInfo.URI = std::move(d.URI);
    x.McpInfo.Name = std::move(d.Name);
    x.McpInfo.Description = std::move(d.Description);
    x.McpInfo.MIMEType = std::move(d.MIMEType);
    x.Backend = std::move(d.Backend);
    out.push_back(std::move(x));
  }
  return out;
}

}  // namespace quivra::codemode
