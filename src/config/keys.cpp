#include "config/keys.h"

#include <cstdio>
#include <cstdlib>

namespace quivra::config {
namespace {

constexpr std::string_view kText = "string";
constexpr std::string_view kBool = "boolean";
constexpr std::string_view kUnsigned = "unsigned integer";
constexpr std::string_view kInteger = "integer";
constexpr std::string_view kNumber = "number";
constexpr std::string_view kTexts = "list of strings";
constexpr std::string_view kObject = "object";
constexpr std::string_view kObjects = "list of objects";
constexpr std::string_view kTextMap = "object of strings";
constexpr std::string_view kJson = "any JSON";

// Sections come before their members; the reference lists the keys in this order.
constexpr ConfigKey kKeys[] = {
    {"hostName", kText, "localhost", false,
     "Host name of the URLs the server gives out (OAuth metadata, `WWW-Authenticate`). When unset, a loopback "
     "listener answers with the loopback name the client used (`localhost`, `127.0.0.1`, `[::1]`)."},
    {"addr", kText, "", false, "Address to listen on; required."},
    {"port", kUnsigned, "", false, "Port to listen on, 1 to 65535; required."},
    {"mcpEndpoint", kText, "/mcp", false, "Path of the MCP endpoint; must begin with `/`."},
    {"tls", kObject, "", false, "Serve HTTPS with this certificate and key."},
    {"tls.certFile", kText, "", false, "PEM certificate (chain)."},
    {"tls.keyFile", kText, "", false, "PEM private key."},
    {"auth", kObject, "", false, "How clients authenticate: exactly one of `authToken`, `externalAuth`, `oauth`."},
    {"auth.authToken", kText, "", true, "One static bearer token that clients must present."},
    {"auth.externalAuth", kObject, "", false, "Tokens are checked at an external introspection endpoint."},
    {"auth.externalAuth.authorizationServer", kText, "", false,
     "Authorization server named in the protected-resource metadata."},
    {"auth.externalAuth.introspectionEndpoint", kText, "", false, "URL of the token-introspection endpoint."},
    {"auth.externalAuth.scopesSupported", kTexts, "", false, "Scopes named in the protected-resource metadata."},
    {"auth.externalAuth.clientId", kText, "", false, "Client id presented to the introspection endpoint."},
    {"auth.externalAuth.clientSecret", kText, "", true, "Client secret presented to the introspection endpoint."},
    {"auth.externalAuth.maxTokenLifetimeSeconds", kUnsigned, "3600", false,
     "How long an active token whose introspection answer has no `exp` is accepted; 0 refuses such tokens."},
    {"auth.oauth", kObject, "", false, "The built-in OAuth 2.1 authorization server."},
    {"auth.oauth.tokenExpirationSeconds", kUnsigned, "3600", false, "Lifetime of issued access tokens (0: the default)."},
    {"auth.oauth.authorizationServerMetadata", kObject, "", false, "Accepted for compatibility."},
    {"auth.oauth.authorizationServerMetadata.disablePublicClients", kBool, "false", false,
     "Accepted but not used: public clients are always accepted."},
    {"auth.oauth.allowedRedirectHosts", kTexts, "", false,
     "Hosts besides loopback that registered redirect URIs may name; empty: any host over https."},
    {"disableStreaming", kBool, "false", false, "Answer POST requests with plain JSON instead of SSE streams."},
    {"disableStreamResume", kBool, "false", false, "Do not keep stream events for resumption."},
    {"streamBufferSize", kUnsigned, "1024", false, "Events buffered per stream (0: the default)."},
    {"cors", kObject, "", false, "Cross-origin policy."},
    {"cors.allowedOrigins", kTexts, "", false, "Origins allowed to call the server, compared as exact texts."},
    {"redis", kObject, "", false, "The Redis server used by storages of type `redis`."},
    {"redis.addr", kText, "", false, "Host and port of the Redis server."},
    {"redis.username", kText, "", true, "User name, used only when non-empty."},
    {"redis.password", kText, "", true, "Password, used only when non-empty."},
    {"redis.db", kInteger, "0", false, "Database number, used only when not 0."},
    {"sessionStorage", kObject, "", false, "Where sessions live."},
    {"sessionStorage.type", kText, "inmemory", false, "`inmemory` or `redis`."},
    {"sessionStorage.expireSeconds", kUnsigned, "0", false, "Lifetime of sessions in Redis; 0 means 3600."},
    {"eventsStorage", kObject, "", false, "Where stream events live."},
    {"eventsStorage.type", kText, "inmemory", false, "`inmemory` or `redis`."},
    {"eventsStorage.expireSeconds", kUnsigned, "0", false, "Lifetime of event lists in Redis; 0 means 3600."},
    {"authStorage", kObject, "", false, "Where the authorization server's data lives."},
    {"authStorage.type", kText, "inmemory", false, "`inmemory` or `redis`."},
    {"authStorage.expireSeconds", kUnsigned, "0", false, "Kept but unused: lifetimes follow the stored data."},
    {"keepAlivePing", kBool, "false", false, "Send a `ping` request every 5 seconds on the standalone SSE stream."},
    {"serverNotifier", kBool, "false", false, "Send a further `ping` request every 30 seconds on the standalone SSE stream."},
    {"mcp", kObject, "", false, "Declared tools, resources, prompts and integration."},
    {"mcp.instructions", kText, "", false, "Instructions of the initialize answer."},
    {"mcp.loggingCapability", kBool, "false", false, "Advertise the logging capability."},
    {"mcp.prompts", kObjects, "", false, "Declared prompts."},
    {"mcp.prompts[].name", kText, "", false, "Prompt name."},
    {"mcp.prompts[].title", kText, "", false, "Prompt title."},
    {"mcp.prompts[].description", kText, "", false, "Prompt description."},
    {"mcp.prompts[].arguments", kObjects, "", false, "Prompt arguments."},
    {"mcp.prompts[].arguments[].name", kText, "", false, "Argument name."},
    {"mcp.prompts[].arguments[].title", kText, "", false, "Argument title."},
    {"mcp.prompts[].arguments[].description", kText, "", false, "Argument description."},
    {"mcp.prompts[].arguments[].required", kBool, "false", false, "Whether the argument must be given."},
    {"mcp.prompts[].icons", kJson, "", false, "MCP icons of the prompt."},
    {"mcp.prompts[]._meta", kJson, "", false, "MCP `_meta` of the prompt."},
    {"mcp.prompts[].resultTemplate", kObject, "", false, "What `prompts/get` answers."},
    {"mcp.prompts[].resultTemplate.description", kText, "", false, "Description of the result."},
    {"mcp.prompts[].resultTemplate.messages", kObjects, "", false, "Messages of the result."},
    {"mcp.prompts[].resultTemplate.messages[].role", kText, "", false, "`user` or `assistant`."},
    {"mcp.prompts[].resultTemplate.messages[].contentType", kText, "", false, "Kind of content."},
    {"mcp.prompts[].resultTemplate.messages[].content", kJson, "", false, "The content, a text template or JSON."},
    {"mcp.resources", kObjects, "", false, "Declared resources."},
    {"mcp.resources[].mcpInfo", kObject, "", false, "The MCP resource (`uri` may be an RFC 6570 template)."},
    {"mcp.resources[].mcpInfo.audience", kTexts, "", false, "Annotation: intended roles."},
    {"mcp.resources[].mcpInfo.lastModified", kText, "", false, "Annotation: last modification time."},
    {"mcp.resources[].mcpInfo.priority", kNumber, "", false, "Annotation: priority."},
    {"mcp.resources[].mcpInfo.uri", kText, "", false, "URI or URI template."},
    {"mcp.resources[].mcpInfo.name", kText, "", false, "Resource name."},
    {"mcp.resources[].mcpInfo.description", kText, "", false, "Resource description."},
    {"mcp.resources[].mcpInfo.mimeType", kText, "", false, "MIME type."},
    {"mcp.resources[].backend", kObject, "", false, "What serves the resource."},
    {"mcp.resources[].backend.type", kText, "", false, "`file` or `web/http`."},
    {"mcp.resources[].backend.config", kJson, "", false, "The backend's own configuration."},
    {"mcp.tools", kObjects, "", false, "Declared tools."},
    {"mcp.tools[].mcpInfo", kObject, "", false, "The MCP Tool object (`name`, `inputSchema`, ...)."},
    {"mcp.tools[].backend", kObject, "", false, "What serves a call."},
    {"mcp.tools[].backend.type", kText, "", false, "`web/http`, `file` or `mcp`."},
    {"mcp.tools[].backend.config", kJson, "", false, "The backend's own configuration."},
    {"mcp.integration", kObject, "", false, "One built-in integration."},
    {"mcp.integration.type", kText, "", false, "`google`, the only supported type."},
    {"mcp.integration.config", kObject, "", false, "The integration's own configuration."},
    {"mcp.integration.config.oauth", kObject, "", false, "The integration's OAuth client."},
    {"mcp.integration.config.oauth.clientId", kText, "", true, "OAuth client id."},
    {"mcp.integration.config.oauth.clientSecret", kText, "", true, "OAuth client secret."},
    {"mcp.integration.config.oauth.scopes", kTexts, "", false, "Scopes requested."},
    {"mcp.integration.config.oauth.authUrl", kText, "", false, "Authorization endpoint (the provider's when unset)."},
    {"mcp.integration.config.oauth.tokenUrl", kText, "", false, "Token endpoint (the provider's when unset)."},
    {"mcp.integration.config.apiUrl", kText, "", false, "API base URL (the provider's when unset)."},
    {"governance", kObject, "", false, "Limits of the script sandbox and of backend calls."},
    {"governance.timeoutSeconds", kUnsigned, "0", false, "Time limit of one script run."},
    {"governance.memoryLimitBytes", kUnsigned, "33554432", false, "Memory budget of each script-engine instance (0: the default)."},
    {"governance.callStackLimit", kUnsigned, "0", false, "Call-depth limit of the script engine."},
    {"governance.codeLenLimit", kUnsigned, "51200", false, "Longest script `execute` accepts, in bytes (0: the default)."},
    {"governance.concurrencyLimit", kUnsigned, "0", false, "Engine instances in the sandbox pool."},
    {"governance.numberOfRetries", kUnsigned, "3", false, "Read and defaulted; HTTP backends take their own setting."},
    {"governance.backendTimeoutSeconds", kUnsigned, "0", false, "Deadline of a tool or resource called directly; 0: 30 s."},
    {"governance.maxResponseBytes", kUnsigned, "0", false, "Largest HTTP answer after decoding; 0: 16 MiB."},
    {"governance.maxDecompressionRatio", kUnsigned, "0", false, "Decoded bytes per received byte; 0: 200."},
    {"governance.maxRedirects", kUnsigned, "0", false, "Same-origin redirects followed; 0: 3 (at most 20)."},
    {"governance.maxResourceBytes", kUnsigned, "0", false, "File contents of one resource read; 0: 16 MiB."},
    {"governance.hostGlobals", kBool, "false", false,
     "Scripts also get structuredClone, atob/btoa, TextEncoder/TextDecoder, URL, crypto and timers."},
    {"governance.searchDocsMaxBytes", kUnsigned, "0", false, "Largest `search_docs` answer; 0: 32 KiB."},
    {"limits", kObject, "", false, "Limits of the front door; 0 or absent means the default."},
    {"limits.maxBodyBytes", kUnsigned, "4194304", false, "Largest POST body; beyond it 413."},
    {"limits.maxHeaderBytes", kUnsigned, "16384", false, "Largest header block; beyond it 431."},
    {"limits.headerTimeoutSeconds", kUnsigned, "10", false, "Time to receive a request's headers."},
    {"limits.idleTimeoutSeconds", kUnsigned, "60", false, "A kept-alive connection without a request."},
    {"limits.writeTimeoutSeconds", kUnsigned, "30", false, "A write the client does not take."},
    {"limits.minBodyBytesPerSecond", kUnsigned, "65536", false, "Slowest accepted body upload."},
    {"limits.maxConnections", kUnsigned, "10000", false, "Open connections (and within the open-file limit)."},
    {"limits.maxConnectionsPerPeer", kUnsigned, "256", false, "Open connections of one address."},
    {"limits.workerThreads", kUnsigned, "512", false, "Threads for requests that wait."},
    {"limits.maxQueuedRequests", kUnsigned, "1024", false, "Requests waiting for a worker."},
    {"limits.maxSessions", kUnsigned, "10000", false, "Sessions (in Redis: across every process)."},
    {"limits.maxSessionsPerClient", kUnsigned, "", false,
     "Sessions of one access token or address; unset: a quarter of `maxSessions`, at most `maxSessions`."},
    {"limits.maxEventBytesPerSession", kUnsigned, "16777216", false, "Stored stream events of one session."},
    {"limits.maxResumptionsPerSession", kUnsigned, "4", false, "Stream replays of one session at once."},
    {"limits.maxResumptionsPerClient", kUnsigned, "8", false, "Stream replays of one client at once."},
    {"limits.maxQueuedExecutions", kUnsigned, "256", false, "Scripts waiting for a sandbox."},
    {"limits.queueTimeoutSeconds", kUnsigned, "30", false, "Longest wait for a sandbox."},
    {"openApi", kObject, "", false, "OpenAPI documents to import."},
    {"openApi.apis", kObjects, "", false, "One entry per document."},
    {"openApi.apis[].filePath", kText, "", false, "Where the OpenAPI or Swagger document is read from."},
    {"openApi.apis[].serverIndex", kInteger, "0", false, "Which entry of the document's server list to use."},
    {"openApi.apis[].serverName", kText, "", false, "Server URL that overrides or supplies the document's."},
    {"openApi.apis[].serverVars", kTextMap, "", false, "Values of server-URL variables."},
    {"openApi.apis[].allowDestructive", kBool, "false", false, "Also import PUT, DELETE and PATCH operations."},
    {"openApi.apis[].endpointsFilter", kObject, "", false, "Which operations to import."},
    {"openApi.apis[].endpointsFilter.endpoints", kTextMap, "", false, "Endpoint path to upper-case method."},
    {"openApi.apis[].endpointsFilter.exclude", kBool, "false", false,
     "The listed endpoints are excluded rather than the only ones included."},
    {"openApi.apis[].apiAuthToken", kText, "", true, "Bearer token for the API."},
    {"openApi.apis[].apiAuthUser", kText, "", true, "Basic-auth user for the API."},
    {"openApi.apis[].apiAuthPasswd", kText, "", true, "Basic-auth password for the API."},
    {"openApi.apis[].apiAuthKey", kText, "", true, "API key for the API."},
    {"openApi.apis[].securitySchemaName", kText, "", false, "Which security scheme of the document to use."},
    {"openApi.apis[].nameSpace", kText, "sdk", false, "Namespace of the imported SDK functions."},
    {"mcpApi", kObject, "", false, "Upstream MCP servers to import."},
    {"mcpApi.servers", kObjects, "", false, "One entry per server."},
    {"mcpApi.servers[].description", kText, "", false, "Description of the namespace."},
    {"mcpApi.servers[].nameSpace", kText, "sdk", false, "Namespace of the imported SDK functions."},
    {"mcpApi.servers[].allowDestructive", kBool, "false", false, "Also import tools marked destructive."},
    {"mcpApi.servers[].url", kText, "", false, "The upstream MCP endpoint."},
    {"mcpApi.servers[].insights", kObject, "", false, "Tool name to a list of notes shown with the function."},
    {"mcpApi.servers[].introspection", kObject, "", false, "Tool name to the arguments of one call that infers its output schema."},
    {"mcpApi.servers[].authToken", kText, "", true, "Bearer token for the upstream server."},
    {"logJson", kBool, "false", false, "JSON log output."},
    {"admin", kObject, "", false,
     "Admin listener with `/healthz`, `/readyz` and `/metrics`; off unless set. It has no authentication: keep it "
     "on a private address."},
    {"admin.addr", kText, "127.0.0.1", false, "Address of the admin listener."},
    {"admin.port", kUnsigned, "", false, "Port of the admin listener, 1 to 65535 and not the MCP port; required."},
    {"tracing", kObject, "", false, "Export of spans over OTLP/HTTP (JSON); without an endpoint no span is recorded."},
    {"tracing.otlpEndpoint", kText, "", false, "Base URL of an OTLP/HTTP collector; spans go to `/v1/traces` under it."},
    {"tracing.serviceName", kText, "quivra", false, "`service.name` of the exported spans."},
};

std::string_view Parent(std::string_view path) {
  size_t dot = path.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : path.substr(0, dot);
}

[[noreturn]] void MissingDefault(std::string_view path) {
  std::fprintf(stderr, "internal error: no default for configuration key %.*s\n", static_cast<int>(path.size()),
               path.data());
  std::abort();
}

std::string Escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '|') out += "\\|";
    else out += c;
  }
  return out;
}

}  // namespace

std::span<const ConfigKey> ConfigKeys() { return kKeys; }

std::string GenericPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    out += path[i];
    if (path[i] == '[') {
      while (i + 1 < path.size() && path[i + 1] != ']') ++i;
    }
  }
  return out;
}

const ConfigKey* FindConfigKey(std::string_view path) {
  std::string generic = GenericPath(path);
  for (const auto& k : kKeys)
    if (k.path == generic) return &k;
  return nullptr;
}

uint64_t NumberDefault(std::string_view path) {
  const ConfigKey* k = FindConfigKey(path);
  if (!k || k->defaultValue.empty()) MissingDefault(path);
  uint64_t v = 0;
  for (char c : k->defaultValue) {
    if (c < '0' || c > '9') MissingDefault(path);
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

std::string TextDefault(std::string_view path) {
  const ConfigKey* k = FindConfigKey(path);
  if (!k || k->defaultValue.empty()) MissingDefault(path);
  return std::string(k->defaultValue);
}

std::optional<std::vector<std::string_view>> KnownKeys(std::string_view path) {
  std::string generic = GenericPath(path);
  // A list's element is known through its list entry ("openApi.apis" for "openApi.apis[]").
  std::string_view record = generic;
  if (record.ends_with("[]")) record.remove_suffix(2);
  if (!record.empty() && !FindConfigKey(record)) return std::nullopt;
  std::vector<std::string_view> keys;
  for (const auto& k : kKeys) {
    if (Parent(k.path) != std::string_view(generic)) continue;
    keys.push_back(generic.empty() ? k.path : k.path.substr(generic.size() + 1));
  }
  if (keys.empty()) return std::nullopt;
  return keys;
}

std::string ConfigReference() {
  std::string out =
      "# Configuration reference\n\n"
      "<!-- Generated by `quivra -print-config-reference > docs/configuration.md`; do not edit by hand. -->\n\n"
      "Every key of the JSON configuration file (`-config`). Keys are matched without regard to case; an\n"
      "unknown key stops start-up with an error naming the closest known one. `[]` stands for every element\n"
      "of a list. A secret key may instead name an environment variable, as `QUIVRA_NAME` or `${NAME}`;\n"
      "a variable that is unset or empty stops start-up with an error naming it and the key.\n\n"
      "| Key | Type | Default | Secret | Description |\n"
      "|---|---|---|---|---|\n";
  for (const auto& k : kKeys) {
    out += "| `" + std::string(k.path) + "` | " + std::string(k.type) + " | ";
    if (!k.defaultValue.empty()) out += "`" + Escape(k.defaultValue) + "`";
    out += " | ";
    out += k.secret ? "yes" : "";
    out += " | " + Escape(k.description) + " |\n";
  }
  return out;
}

}  // namespace quivra::config
