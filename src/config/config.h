#pragma once
// The configuration record: every section and key of the JSON configuration file. Built once at
// start-up and only read afterwards.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/catalogue.h"

namespace quivra {
namespace uritemplate {
class Template;
}

namespace config {

struct TlsConfig {
  std::string CertFile;
  std::string KeyFile;
};

struct ExternalAuthConfig {
  std::string AuthorizationServer;
  std::string IntrospectionEndpoint;
  std::vector<std::string> ScopesSupported;
  std::string ClientID;
  std::string ClientSecret;
  // How long an active token whose introspection answer carries no "exp" is accepted, counted from
  // its "iat" when given, else from the check. 0 refuses such tokens.
  uint64_t MaxTokenLifetimeSeconds = 3600;
};

struct AuthorizationServerMetadataConfig {
  bool DisablePublicClients = false;
};

struct OAuthConfig {
  uint64_t TokenExpirationSeconds = 0;
  std::optional<AuthorizationServerMetadataConfig> AuthorizationServerMetadata;
  // Hosts besides loopback that registered redirect URIs may name; empty: any host over https.
  std::vector<std::string> AllowedRedirectHosts;
};

struct AuthConfig {
  std::string AuthToken;
  std::optional<ExternalAuthConfig> ExternalAuth;
  std::optional<OAuthConfig> OAuth;
};

struct CorsConfig {
  std::vector<std::string> AllowedOrigins;
};

struct RedisConfig {
  std::string Addr;
  std::string Username;
  std::string Password;
  int64_t DB = 0;
};

// One layout for the three storages ("sessionStorage", "eventsStorage", "authStorage").
struct StorageConfig {
  std::string Type;  // "inmemory" or "redis"
  uint64_t ExpireSeconds = 0;
};
using SessionsStorageConfig = StorageConfig;
using EventsStorageConfig = StorageConfig;
using AuthStorageConfig = StorageConfig;

// A backend's type and its raw JSON configuration, handed unchanged to the backend.
struct BackendInfo {
  std::string Type;
  boost::json::value Config;  // null when absent
};

// A declared tool or an SDK function of the catalogue.
struct Tool {
  // The MCP Tool object ("name", "title", "description", "inputSchema", "outputSchema",
  // "annotations", "icons", "_meta") as JSON.
  boost::json::object McpInfo;
  // SDK functions: the input and output schemas in the OpenAPI document model (set by the importers).
  std::shared_ptr<const openapi::Schema> InputSchema;
  std::shared_ptr<const openapi::Schema> OutputSchema;
  BackendInfo Backend;
  std::string Path;  // OpenAPI path template of the operation; never read from the file
};

struct McpResourceInfo {
  // MCP annotations, at the same level as the other members.
  std::vector<std::string> Audience;
  std::string LastModified;
  std::optional<double> Priority;
  std::string URI;  // may be an RFC 6570 template (contains "{")
  std::string Name;
  std::string Description;
  std::string MIMEType;
  std::shared_ptr<const uritemplate::Template> URITemplate;  // set by the loader
};

struct Resource {
  McpResourceInfo McpInfo;
  BackendInfo Backend;
};

struct PromptArgument {
  std::string Name;
  std::string Title;
  std::string Description;
  bool Required = false;
};

// One message of a prompt's result template as written in the file; decoded by the registry.
struct PromptMessage {
  std::string Role;
  std::string ContentType;
  boost::json::value Content;  // raw "content"
};

struct PromptResultTemplate {
  std::string Description;
  std::vector<PromptMessage> Messages;
};

struct Prompt {
  std::string Name;
  std::string Title;
  std::string Description;
  std::vector<PromptArgument> Arguments;
  boost::json::value Icons;  // null when absent
  boost::json::value Meta;   // "_meta", null when absent
  PromptResultTemplate ResultTemplate;
};

struct IntegrationConfig {
  std::string Type;
  boost::json::value Config;
};

struct McpConfig {
  std::string Instructions;
  bool LoggingCapability = false;
  std::vector<Prompt> Prompts;
  std::vector<Resource> Resources;
  std::vector<Tool> Tools;
  std::optional<IntegrationConfig> Integration;
};

struct GovernanceConfig {
  uint64_t TimeoutSeconds = 0;
  uint64_t MemoryLimitBytes = 0;
  uint64_t CallStackLimit = 0;
  uint64_t CodeLenLimit = 0;
  uint64_t ConcurrencyLimit = 0;
  uint64_t NumberOfRetries = 0;
  // Limits of backend calls; 0 means the default (see backends/limits.h and the README).
  uint64_t BackendTimeoutSeconds = 0;   // "backendTimeoutSeconds": a tool or resource called directly
  uint64_t MaxResponseBytes = 0;        // "maxResponseBytes": an HTTP answer after decoding
  uint64_t MaxDecompressionRatio = 0;   // "maxDecompressionRatio"
  uint64_t MaxRedirects = 0;            // "maxRedirects": same-origin redirects followed
  uint64_t MaxResourceBytes = 0;        // "maxResourceBytes": file contents of one resource read
  // "hostGlobals": scripts also get structuredClone, atob/btoa, TextEncoder/TextDecoder,
  // URL/URLSearchParams, crypto and setTimeout/clearTimeout (off: standard built-ins only).
  bool HostGlobals = false;
  uint64_t SearchDocsMaxBytes = 0;      // "searchDocsMaxBytes": a search_docs answer (32 KiB)
};

// Limits of the front door ("limits"). Zero or absent means the default given here.
struct LimitsConfig {
  uint64_t MaxBodyBytes = 0;             // 4 MiB: a POST body beyond it gets 413
  uint64_t MaxHeaderBytes = 0;           // 16 KiB: a header block (or trailer) beyond it gets 431
  uint64_t HeaderTimeoutSeconds = 0;     // 10
  uint64_t IdleTimeoutSeconds = 0;       // 60: a kept-alive connection without a request
  uint64_t WriteTimeoutSeconds = 0;      // 30: a write the client does not take
  uint64_t MinBodyBytesPerSecond = 0;    // 65536
  uint64_t MaxConnections = 0;           // 10000 (and within the open-file limit)
  uint64_t MaxConnectionsPerPeer = 0;    // 256
  uint64_t WorkerThreads = 0;            // 512
  uint64_t MaxQueuedRequests = 0;        // 1024: requests waiting for a worker
  uint64_t MaxSessions = 0;              // 10000 (in Redis: across every process)
  uint64_t MaxSessionsPerClient = 0;     // a quarter of maxSessions: per access token, or per address
  uint64_t MaxEventBytesPerSession = 0;  // 16 MiB of stored stream events
  uint64_t MaxResumptionsPerSession = 0; // 4 replays at once
  uint64_t MaxResumptionsPerClient = 0;  // 8 replays at once
  uint64_t MaxQueuedExecutions = 0;      // 256 scripts waiting for a sandbox
  uint64_t QueueTimeoutSeconds = 0;      // 30: the longest wait for a sandbox
};

// The admin listener ("admin"): health, readiness and metrics, off unless configured.
struct AdminConfig {
  std::string Addr;   // "127.0.0.1" when absent
  uint64_t Port = 0;  // required, and not the MCP port
};

// Span export ("tracing"); without an endpoint no span is recorded.
struct TracingConfig {
  std::string OtlpEndpoint;  // "otlpEndpoint": base URL of an OTLP/HTTP collector
  std::string ServiceName;   // "serviceName": "quivra" when empty
};

struct EndpointsFilter {
  std::map<std::string, std::string> Endpoints;  // endpoint path -> upper-case method
  bool Exclude = false;
};

struct OpenApi {
  std::string FilePath;
  int64_t ServerIndex = 0;
  std::string ServerName;
  std::map<std::string, std::string> ServerVars;
  bool AllowDestructive = false;
  std::optional<EndpointsFilter> Filter;  // "endpointsFilter"
  std::string ApiAuthToken;
  std::string ApiAuthUser;
  std::string ApiAuthPasswd;
  std::string ApiAuthKey;
  std::string SecuritySchemaName;
  std::string NameSpace;
};

struct OpenApiConfig {
  std::vector<OpenApi> Apis;
};

struct McpServer {
  std::string Description;
  std::string NameSpace;
  bool AllowDestructive = false;
  std::string Url;
  std::map<std::string, std::vector<std::string>> Insights;
  std::map<std::string, boost::json::object> Introspection;
  std::string AuthToken;
};

struct McpApiConfig {
  std::vector<McpServer> Servers;
};

struct Config {
  std::string HostName;
  // No host name was configured and HostName holds the default: a loopback listener may then
  // answer with the loopback name each client used.
  bool HostNameDefaulted = false;
  std::string Addr;
  uint64_t Port = 0;
  std::string McpEndpoint;
  std::optional<TlsConfig> Tls;
  std::optional<AuthConfig> Auth;
  bool DisableStreaming = false;
  bool DisableStreamResume = false;
  uint64_t StreamBufferSize = 0;
  std::optional<CorsConfig> Cors;
  std::optional<RedisConfig> Redis;
  std::optional<SessionsStorageConfig> SessionsStorage;
  std::optional<EventsStorageConfig> EventsStorage;
  std::optional<AuthStorageConfig> AuthStorage;
  bool KeepAlivePing = false;
  bool ServerNotifier = false;
  std::optional<McpConfig> Mcp;
  std::optional<GovernanceConfig> Governance;
  std::optional<LimitsConfig> Limits;  // always present after loading, defaults filled in
  std::optional<OpenApiConfig> OpenApiConf;  // "openApi"
  std::optional<McpApiConfig> McpApiConf;    // "mcpApi"
  std::optional<TracingConfig> Tracing;      // "tracing"
  bool LogJson = false;
  std::optional<AdminConfig> Admin;
};

}  // namespace config
}  // namespace quivra
