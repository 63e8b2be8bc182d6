/*
 * Turns the JSON configuration text into a checked, complete Config record. LoadConfig drives it:
 * it parses the text, and the Decode overloads copy each JSON object into its record, nesting as
 * the records do. Range and presence checks come next, then defaults from the key table, the
 * expansion of resources through the given lister, and last the replacement of secrets that name
 * environment variables. The order matters, because later steps dereference sections that
 * ApplyDefaults creates. Zero and empty text stand for "not set" in most of these steps.
 */
#include "config/loader.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>

#include "config/json_decode.h"
#include "config/keys.h"
#include "util/format.h"
#include "util/log.h"
#include "util/uri_template.h"

namespace quivra::config {
namespace {

using decode::AsObject;
using decode::Obj;

// Declares two names in the calling function, for QUIVRA_OBJECT(o, v, path) the result o_r and the
// reference o into it, and returns from that function when the value is not an object. Being
// several statements, it cannot be the unbraced body of an if or a loop, and o must not outlive
// o_r.
#define QUIVRA_OBJECT(var, v, path)   \
  auto var##_r = AsObject(v, path);  \
  if (!var##_r) return var##_r.error(); \
  const Obj& var = *var##_r

}  // namespace

// Record decoders live beside the records so that argument-dependent lookup finds them.
Status Decode(const boost::json::value& v, const std::string& path, TlsConfig& out) {
  QUIVRA_OBJECT(o, v, path);
  QUIVRA_MEMBER(o, "certFile", out.CertFile);
  QUIVRA_MEMBER(o, "keyFile", out.KeyFile);
  return Ok();
}

Status Decode(const boost::json::value& v, const std::string& path, ExternalAuthConfig& out) {
  QUIVRA_OBJECT(o, v, path);
  QUIVRA_MEMBER(o, "authorizationServer", out.AuthorizationServer);
  QUIVRA_MEMBER(o, "introspectionEndpoint", out.IntrospectionEndpoint);
  QUIVRA_MEMBER(o, "scopesSupported", out.ScopesSupported);
  QUIVRA_MEMBER(o, "clientId", out.ClientID);
  QUIVRA_MEMBER(o, "clientSecret", out.ClientSecret);
  QUIVRA_MEMBER(o, "maxTokenLifetimeSeconds", out.MaxTokenLifetimeSeconds);
  return Ok();
}

Status Decode(const boost::json::value& v, const std::string& path, AuthorizationServerMetadataConfig& out) {
  QUIVRA_OBJECT(o, v, path);
  QUIVRA_MEMBER(o, "disablePublicClients", out.DisablePublicClients);
  return Ok();
}

Status Decode(const boost::json::value& v, const std::string& path, OAuthConfig& out) {
  QUIVRA_OBJECT(o, v, path);
  // A 0 is accepted here; ApplyDefaults later replaces it with the table's default.
  QUIVRA_MEMBER(o, "tokenExpirationSeconds", out.TokenExpirationSeconds);
  QUIVRA_MEMBER(o, "authorizationServerMetadata", out.AuthorizationServerMetadata);
  QUIVRA_MEMBER(o, "allowedRedirectHosts", out.AllowedRedirectHosts);
  return Ok();
}

Status Decode(const boost::json::value& v, const std::string& path, AuthConfig& out) {
  QUIVRA_OBJECT(o, v, path);
  // Kept as written, so it may still be the name of an environment variable until ResolveSecrets
  // has run.
  QUIVRA_MEMBER(o, "authToken", out.AuthToken);
  QUIVRA_MEMBER(o, "externalAuth", out.ExternalAuth);
  QUIVRA_MEMBER(o, "oauth", out.OAuth);
  return Ok();
}

Status Decode(const boost::json::value& v, const std::string& path, CorsConfig& out) {
  QUIVRA_OBJECT(o, v, path);
  QUIVRA_MEMBER(o, "allowedOrigins", out.AllowedOrigins);
  return Ok();
}

Status Decode(const boost::json::value& v, const std::string& path, TracingConfig& out) {
  QUIVRA_OBJECT(o, v, path);
  QUIVRA_MEMBER(o, "otlpEndpoint", out.OtlpEndpoint);
  QUIVRA_MEMBER(o, "serviceName", out.ServiceName);
  return Ok();
}

Status Decode(const boost::json::value& v, const std::string& path, RedisConfig& out) {
  QUIVRA_OBJECT(o, v, path);
  QUIVRA_MEMBER(o, "addr", out.Addr);
  QUIVRA_MEMBER(o, "username", out.Username);
  // Like the username, this is a secret slot: SecretSlots points at the member and ResolveSecrets
  // overwrites it in place. Renaming the JSON key means changing the key table and the matching
  // branch there too.
  QUIVRA_MEMBER(o, "password", out.Password);
  QUIVRA_MEMBER(o, "db", out.DB);
  return Ok();
}

Status Decode(const boost::json::value& v, const std::string& path, StorageConfig& out) {
  QUIVRA_OBJECT(o, v, path);
  QUIVRA_MEMBER(o, "type", out.Type);
  QUIVRA_MEMBER(o, "expireSeconds", out.ExpireSeconds);
  return Ok();
}

Status Decode(const boost::json::value& v, const std::string& path, BackendInfo& out) {
  QUIVRA_OBJECT(o, v, path);
  QUIVRA_MEMBER(o, "type", out.Type);
  QUIVRA_MEMBER(o, "config", out.Config);
  return Ok();
}

Status Decode(const boost::json::value& v, const std::string& path, Tool& out) {
  QUIVRA_OBJECT(o, v, path);
  QUIVRA_MEMBER(o, "mcpInfo", out.McpInfo);
  QUIVRA_MEMBER(o, "backend", out.Backend);
  return Ok();
}

Status Decode(const boost::json::value& v, const std::string& path, McpResourceInfo& out) {
  QUIVRA_OBJECT(o, v, path);
  QUIVRA_MEMBER(o, "audience", out.Audience);
  QUIVRA_MEMBER(o, "lastModified", out.LastModified);
  QUIVRA_MEMBER(o, "priority", out.Priority);
  QUIVRA_MEMBER(o, "uri", out.URI);
  QUIVRA_MEMBER(o, "name", out.Name);
  QUIVRA_MEMBER(o, "description", out.Description);
  QUIVRA_MEMBER(o, "mimeType", out.MIMEType);
  return Ok();
}

Status Decode(const boost::json::value& v, const std::string& path, Resource& out) {
  QUIVRA_OBJECT(o, v, path);
  QUIVRA_MEMBER(o, "mcpInfo", out.McpInfo);
  QUIVRA_MEMBER(o, "backend", out.Backend);
  return Ok();
}

Status Decode(const boost::json::value& v, const std::string& path, PromptArgument& out) {
  QUIVRA_OBJECT(o, v, path);
  QUIVRA_MEMBER(o, "name", out.Name);
  QUIVRA_MEMBER(o, "title", out.Title);
  QUIVRA_MEMBER(o, "description", out.Description);
  QUIVRA_MEMBER(o, "required", out.Required);
  return Ok();
}

Status Decode(const boost::json::value& v, const std::string& path, PromptMessage& out) {
  QUIVRA_OBJECT(o, v, path);
  QUIVRA_MEMBER(o, "role", out.Role);
  QUIVRA_MEMBER(o, "contentType", out.ContentType);
  QUIVRA_MEMBER(o, "content", out.Content);
  return Ok();
}

Status Decode(const boost::json::value& v, const std::string& path, PromptResultTemplate& out) {
  QUIVRA_OBJECT(o, v, path);
  QUIVRA_MEMBER(o, "description", out.Description);
  QUIVRA_MEMBER(o, "messages", out.Messages);
  return Ok();
}

Status Decode(const boost::json::value& v, const std::string& path, Prompt& out) {
  QUIVRA_OBJECT(o, v, path);
  QUIVRA_MEMBER(o, "name", out.Name);
  QUIVRA_MEMBER(o, "title", out.Title);
  QUIVRA_MEMBER(o, "description", out.Description);
  QUIVRA_MEMBER(o, "arguments", out.Arguments);
  QUIVRA_MEMBER(o, "icons", out.Icons);
  QUIVRA_MEMBER(o, "_meta", out.Meta);
  QUIVRA_MEMBER(o, "resultTemplate", out.ResultTemplate);
  return Ok();
}

Status Decode(const boost::json::value& v, const std::string& path, IntegrationConfig& out) {
  QUIVRA_OBJECT(o, v, path);
  QUIVRA_MEMBER(o, "type", out.Type);
  // The section stays raw JSON, because its layout belongs to the integration. SecretSlots later
  // searches this value for the oauth credentials and rewrites them inside it.
  QUIVRA_MEMBER(o, "config", out.Config);
  return Ok();
}

Status Decode(const boost::json::value& v, const std::string& path, McpConfig& out) {
  QUIVRA_OBJECT(o, v, path);
  QUIVRA_MEMBER(o, "instructions", out.Instructions);
  QUIVRA_MEMBER(o, "loggingCapability", out.LoggingCapability);
  QUIVRA_MEMBER(o, "prompts", out.Prompts);
  QUIVRA_MEMBER(o, "resources", out.Resources);
  QUIVRA_MEMBER(o, "tools", out.Tools);
  QUIVRA_MEMBER(o, "integration", out.Integration);
  return Ok();
}

Status Decode(const boost::json::value& v, const std::string& path, GovernanceConfig& out) {
  QUIVRA_OBJECT(o, v, path);
  QUIVRA_MEMBER(o, "timeoutSeconds", out.TimeoutSeconds);
  // For memoryLimitBytes, codeLenLimit and numberOfRetries a 0 is replaced by the table's default
  // in ApplyDefaults. The other members of this record keep the value they have after decoding.
  QUIVRA_MEMBER(o, "memoryLimitBytes", out.MemoryLimitBytes);
  QUIVRA_MEMBER(o, "callStackLimit", out.CallStackLimit);
  QUIVRA_MEMBER(o, "codeLenLimit", out.CodeLenLimit);
  QUIVRA_MEMBER(o, "concurrencyLimit", out.ConcurrencyLimit);
  QUIVRA_MEMBER(o, "numberOfRetries", out.NumberOfRetries);
  QUIVRA_MEMBER(o, "backendTimeoutSeconds", out.BackendTimeoutSeconds);
  QUIVRA_MEMBER(o, "maxResponseBytes", out.MaxResponseBytes);
  QUIVRA_MEMBER(o, "maxDecompressionRatio", out.MaxDecompressionRatio);
  QUIVRA_MEMBER(o, "maxRedirects", out.MaxRedirects);
  QUIVRA_MEMBER(o, "maxResourceBytes", out.MaxResourceBytes);
  QUIVRA_MEMBER(o, "hostGlobals", out.HostGlobals);
  QUIVRA_MEMBER(o, "searchDocsMaxBytes", out.SearchDocsMaxBytes);
  return Ok();
}

namespace {
// Every key of "limits" and its member; the defaults come from the key table.
struct LimitField {
  // The member name as written in the JSON. FillLimitDefaults puts "limits." in front of it to get
  // the path in the key table.
  const char* key;
  // A pointer to member, so that one loop can decode all limits and another can fill them,
  // whatever record they are applied to.
  uint64_t LimitsConfig::*member;
};
// A new limit needs a row here and, under "limits." plus its key, a numeric default in the key
// table, since NumberDefault aborts on a path without one. Without the row the member would be
// neither decoded nor given a default.
constexpr LimitField kLimitFields[] = {
    {"maxBodyBytes", &LimitsConfig::MaxBodyBytes},
    {"maxHeaderBytes", &LimitsConfig::MaxHeaderBytes},
    {"headerTimeoutSeconds", &LimitsConfig::HeaderTimeoutSeconds},
    {"idleTimeoutSeconds", &LimitsConfig::IdleTimeoutSeconds},
    {"writeTimeoutSeconds", &LimitsConfig::WriteTimeoutSeconds},
    {"minBodyBytesPerSecond", &LimitsConfig::MinBodyBytesPerSecond},
    {"maxConnections", &LimitsConfig::MaxConnections},
    {"maxConnectionsPerPeer", &LimitsConfig::MaxConnectionsPerPeer},
    {"workerThreads", &LimitsConfig::WorkerThreads},
    {"maxQueuedRequests", &LimitsConfig::MaxQueuedRequests},
    {"maxSessions", &LimitsConfig::MaxSessions},
    {"maxEventBytesPerSession", &LimitsConfig::MaxEventBytesPerSession},
    {"maxResumptionsPerSession", &LimitsConfig::MaxResumptionsPerSession},
    {"maxResumptionsPerClient", &LimitsConfig::MaxResumptionsPerClient},
    {"maxSessionsPerClient", &LimitsConfig::MaxSessionsPerClient},  // set from maxSessions
    {"maxQueuedExecutions", &LimitsConfig::MaxQueuedExecutions},
    {"queueTimeoutSeconds", &LimitsConfig::QueueTimeoutSeconds},
};
}  // namespace

Status Decode(const boost::json::value& v, const std::string& path, LimitsConfig& out) {
  QUIVRA_OBJECT(o, v, path);
  // The macro is the whole loop body, so it has to remain a single statement; the key comes from
  // the row rather than from a literal as in the other decoders.
  for (const auto& f : kLimitFields) QUIVRA_MEMBER(o, f.key, out.*f.member);
  return Ok();
}

// Treats 0 as "not set" for every limit, so a configuration cannot use 0 to mean "no limit". The
// loop must run first, because the share per client is worked out from MaxSessions once that is
// filled in. With maxSessions 1000 and no share given, a client gets 250; with maxSessions 3 the
// division yields 0 and the lower bound raises it to 1.
void FillLimitDefaults(LimitsConfig& l) {
  for (const auto& f : kLimitFields)
    if (l.*f.member == 0 && f.member != &LimitsConfig::MaxSessionsPerClient)
      l.*f.member = NumberDefault(std::string("limits.") + f.key);
  // One client never holds every session.
  if (l.MaxSessionsPerClient == 0) l.MaxSessionsPerClient = std::max<uint64_t>(1, l.MaxSessions / 4);
  // An explicit share is cut down to the total: 50 per client with maxSessions 10 becomes 10.
  l.MaxSessionsPerClient = std::min(l.MaxSessionsPerClient, l.MaxSessions);
}

Status Decode(const boost::json::value& v, const std::string& path, AdminConfig& out) {
  QUIVRA_OBJECT(o, v, path);
  QUIVRA_MEMBER(o, "addr", out.Addr);
  // The range is not checked here but in CheckAdmin, where the main port is known as well.
  QUIVRA_MEMBER(o, "port", out.Port);
  return Ok();
}

// Validates the optional admin section and fills in its address. Without the section there is
// nothing to check. LoadConfig calls it after checking the main port, so conf.Port is already
// within 1 to 65535 when the two are compared.
static Status CheckAdmin(Config& conf) {
  if (!conf.Admin) return Ok();
  auto& a = *conf.Admin;
  // An omitted address means loopback, so the admin listener is not reachable from other machines
  // unless the configuration asks for it.
  if (a.Addr.empty()) a.Addr = "127.0.0.1";
  // Unlike the address, the port has no fallback: a section that leaves it at 0 stops the load.
  if (a.Port == 0 || a.Port > 65535)
    return Error(ErrorKind::kInvalidInput, "admin.port must be between 1 and 65535, not " + std::to_string(a.Port));
  // The addresses play no part in this comparison: equal ports are refused even when the two
  // listeners would bind to different interfaces.
  if (a.Port == conf.Port)
    return Error(ErrorKind::kInvalidInput, "admin.port must differ from the MCP port " + std::to_string(conf.Port));
  return Ok();
}

Status Decode(const boost::json::value& v, const std::string& path, EndpointsFilter& out) {
  QUIVRA_OBJECT(o, v, path);
  QUIVRA_MEMBER(o, "endpoints", out.Endpoints);
  QUIVRA_MEMBER(o, "exclude", out.Exclude);
  return Ok();
}

Status Decode(const boost::json::value& v, const std::string& path, OpenApi& out) {
  QUIVRA_OBJECT(o, v, path);
  // An empty path passes the decoder; LoadConfig refuses it afterwards, when it can name the index
  // of the entry.
  QUIVRA_MEMBER(o, "filePath", out.FilePath);
  QUIVRA_MEMBER(o, "serverIndex", out.ServerIndex);
  QUIVRA_MEMBER(o, "serverName", out.ServerName);
  QUIVRA_MEMBER(o, "serverVars", out.ServerVars);
  QUIVRA_MEMBER(o, "allowDestructive", out.AllowDestructive);
  QUIVRA_MEMBER(o, "endpointsFilter", out.Filter);
  // This and the next three members are secrets, and SecretSlots maps each JSON name to its
  // member. Another credential here needs a row in the key table and a case in that mapping.
  QUIVRA_MEMBER(o, "apiAuthToken", out.ApiAuthToken);
  QUIVRA_MEMBER(o, "apiAuthUser", out.ApiAuthUser);
  QUIVRA_MEMBER(o, "apiAuthPasswd", out.ApiAuthPasswd);
  QUIVRA_MEMBER(o, "apiAuthKey", out.ApiAuthKey);
  QUIVRA_MEMBER(o, "securitySchemaName", out.SecuritySchemaName);
  QUIVRA_MEMBER(o, "nameSpace", out.NameSpace);
  return Ok();
}

Status Decode(const boost::json::value& v, const std::string& path, OpenApiConfig& out) {
  QUIVRA_OBJECT(o, v, path);
  QUIVRA_MEMBER(o, "apis", out.Apis);
  return Ok();
}

Status Decode(const boost::json::value& v, const std::string& path, McpServer& out) {
  QUIVRA_OBJECT(o, v, path);
  QUIVRA_MEMBER(o, "description", out.Description);
  QUIVRA_MEMBER(o, "nameSpace", out.NameSpace);
  QUIVRA_MEMBER(o, "allowDestructive", out.AllowDestructive);
  // Required, but checked in LoadConfig, whose message gives the index of the server.
  QUIVRA_MEMBER(o, "url", out.Url);
  QUIVRA_MEMBER(o, "insights", out.Insights);
  QUIVRA_MEMBER(o, "introspection", out.Introspection);
  QUIVRA_MEMBER(o, "authToken", out.AuthToken);
  return Ok();
}

Status Decode(const boost::json::value& v, const std::string& path, McpApiConfig& out) {
  QUIVRA_OBJECT(o, v, path);
  QUIVRA_MEMBER(o, "servers", out.Servers);
  return Ok();
}

// The root of the decoding, called with an empty path. It leaves the meaning of the values alone:
// port ranges, required members and conflicts between sections are checked in LoadConfig once the
// whole record is filled.
Status Decode(const boost::json::value& v, const std::string& path, Config& out) {
  QUIVRA_OBJECT(o, v, path);
  QUIVRA_MEMBER(o, "hostName", out.HostName);
  QUIVRA_MEMBER(o, "addr", out.Addr);
  QUIVRA_MEMBER(o, "port", out.Port);
  QUIVRA_MEMBER(o, "mcpEndpoint", out.McpEndpoint);
  QUIVRA_MEMBER(o, "tls", out.Tls);
  QUIVRA_MEMBER(o, "auth", out.Auth);
  QUIVRA_MEMBER(o, "disableStreaming", out.DisableStreaming);
  QUIVRA_MEMBER(o, "disableStreamResume", out.DisableStreamResume);
  QUIVRA_MEMBER(o, "streamBufferSize", out.StreamBufferSize);
  QUIVRA_MEMBER(o, "cors", out.Cors);
  QUIVRA_MEMBER(o, "redis", out.Redis);
  QUIVRA_MEMBER(o, "sessionStorage", out.SessionsStorage);
  QUIVRA_MEMBER(o, "eventsStorage", out.EventsStorage);
  QUIVRA_MEMBER(o, "authStorage", out.AuthStorage);
  QUIVRA_MEMBER(o, "keepAlivePing", out.KeepAlivePing);
  QUIVRA_MEMBER(o, "serverNotifier", out.ServerNotifier);
  QUIVRA_MEMBER(o, "mcp", out.Mcp);
  QUIVRA_MEMBER(o, "governance", out.Governance);
  QUIVRA_MEMBER(o, "limits", out.Limits);
  QUIVRA_MEMBER(o, "openApi", out.OpenApiConf);
  QUIVRA_MEMBER(o, "mcpApi", out.McpApiConf);
  QUIVRA_MEMBER(o, "tracing", out.Tracing);
  QUIVRA_MEMBER(o, "logJson", out.LogJson);
  QUIVRA_MEMBER(o, "admin", out.Admin);
  return Ok();
}


namespace {

// The lister for a caller that has no resource backends.
class UnknownBackends : public DynamicResourceLister {
 public:
  // Fails instead of returning an empty list, because LoadConfig reads an empty list as "keep this
  // resource as it stands". With this lister the first configured resource therefore ends the
  // load, while a configuration without resources loads normally.
  Result<std::vector<Resource>> GetDynamicResources(const Resource& r) const override {
    return Error("unknown backend type: " + r.Backend.Type);
  }
};

std::string ParseErrorText(const boost::system::error_code& ec, std::string_view text, size_t offset) {
  // Line and column make a broken file quick to mend.
  size_t line = 1, col = 1;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return ec.message() + " at line " + std::to_string(line) + ", column " + std::to_string(col);
}

}  // namespace

// The reference stays valid until the program exits, since the one instance is a function-local
// static; its first construction is thread-safe.
const DynamicResourceLister& NoResourceBackends() {
  static const UnknownBackends lister;
  return lister;
}

// Takes the place of a missing configuration and goes through the same parser, key audit and
// checks as a user's text, so an edit here must satisfy them all. The address and port have to be
// present: LoadConfig refuses an empty address or port 0, and ApplyDefaults fills in neither.
const std::string& DefaultConfigDocument() {
  static const std::string doc =
      "{\n"
      "\t\"hostName\": \"localhost\",\n"
      "\t\"addr\": \"localhost\",\n"
      "\t\"port\": 8080,\n"
      "\t\"mcpEndpoint\": \"/mcp\",\n"
      "\t\"auth\": {\n"
      "\t\t\"oauth\": {\n"
      "\t\t\t\"tokenExpirationSeconds\": 3600\n"
      "\t\t}\n"
      "\t},\n"
      "\t\"disableStreamResume\": true,\n"
      "\t\"streamBufferSize\": 1024,\n"
      "\t\"authStorage\": {\n"
      "\t\t\"type\": \"inmemory\"\n"
      "\t},\n"
      "\t\"sessionStorage\": {\n"
      "\t\t\"type\": \"inmemory\"\n"
      "\t},\n"
      "\t\"eventsStorage\": {\n"
      "\t\t\"type\": \"inmemory\"\n"
      "\t},\n"
      "\t\"keepAlivePing\": false,\n"
      "\t\"mcp\": {\n"
      "\t\t\"tools\": [],\n"
      "\t\t\"prompts\": [],\n"
      "\t\t\"resources\": []\n"
      "\t}\n"
      "}\n";
  return doc;
}

// Must run before LoadConfig walks the resources, because it creates the Mcp section that the walk
// dereferences. A number that was left out cannot be told from one written as 0, so both receive
// the table's value.
void ApplyDefaults(Config& conf) {
  if (conf.McpEndpoint.empty()) conf.McpEndpoint = TextDefault("mcpEndpoint");
  if (!conf.Mcp) conf.Mcp = McpConfig{};
  // The storage defaults apply to an absent section as a whole; a section that is present is kept
  // as it is, even if its type is empty.
  if (!conf.SessionsStorage) conf.SessionsStorage = StorageConfig{TextDefault("sessionStorage.type"), 0};
  if (!conf.EventsStorage) conf.EventsStorage = StorageConfig{TextDefault("eventsStorage.type"), 0};
  if (!conf.AuthStorage) conf.AuthStorage = StorageConfig{TextDefault("authStorage.type"), 0};
  if (conf.HostName.empty()) {
    conf.HostName = TextDefault("hostName");
    // Remembers that the name was not configured; afterwards a default and the same text written
    // by the user would look alike.
    conf.HostNameDefaulted = true;
  }
  // A lifetime of 0 would make every issued access token expired on arrival.
  if (conf.Auth && conf.Auth->OAuth && conf.Auth->OAuth->TokenExpirationSeconds == 0)
    conf.Auth->OAuth->TokenExpirationSeconds = NumberDefault("auth.oauth.tokenExpirationSeconds");
  if (conf.StreamBufferSize == 0) conf.StreamBufferSize = NumberDefault("streamBufferSize");
  if (!conf.Governance) conf.Governance = GovernanceConfig{};
  auto& g = *conf.Governance;
  if (g.MemoryLimitBytes == 0) g.MemoryLimitBytes = NumberDefault("governance.memoryLimitBytes");
  if (g.CodeLenLimit == 0) g.CodeLenLimit = NumberDefault("governance.codeLenLimit");
  if (g.NumberOfRetries == 0) g.NumberOfRetries = NumberDefault("governance.numberOfRetries");
  if (!conf.Limits) conf.Limits = LimitsConfig{};
  FillLimitDefaults(*conf.Limits);
}

namespace {

// A member of a raw JSON object: an exact match wins, else one that matches without regard to case.
boost::json::value* FindFold(boost::json::object& o, std::string_view key) {
  // Remembered while the search goes on, since an exact match may still follow. If several keys
  // differ from the wanted one just in case, the last wins: for "oauth" among "OAuth" and "OAUTH",
  // the value of "OAUTH" is returned.
  boost::json::value* folded = nullptr;
  for (auto& kv : o) {
    std::string_view k(kv.key().data(), kv.key().size());
    if (k == key) return &kv.value();
    if (EqualsFold(k, key)) folded = &kv.value();
  }
  return folded;
}

// A secret's place in a loaded configuration: the concrete path ("openApi.apis[1].apiAuthKey")
// and the text it holds.
struct SecretSlot {
  std::string path;
  // One of the two pointers is set and the other is null. Both point into the Config being
  // resolved, so a slot must not outlive it or a change to the lists that hold its records.
  std::string* text = nullptr;              // a member of the record
  boost::json::string* jsonText = nullptr;  // a string inside a raw JSON section
};

// Reported as an internal error because the mismatch lies between the key table and SecretSlots,
// not in the user's file.
Error UnplacedSecret(std::string_view key) {
  return Error(ErrorKind::kInternal, "secret key " + std::string(key) + " has no place in the configuration record");
}

// Every place of the secret key `key` (a table path with "[]") in `conf`; an error for a table
// entry this function does not know.
Result<std::vector<SecretSlot>> SecretSlots(Config& conf, std::string_view key) {
  std::vector<SecretSlot> out;
  auto add = [&](std::string path, std::string& text) { out.push_back({std::move(path), &text, nullptr}); };
  // Builds the concrete path for messages: "openApi.apis", 1 and "apiAuthKey" give
  // "openApi.apis[1].apiAuthKey".
  auto indexed = [](std::string_view list, size_t i, std::string_view member) {
    return std::string(list) + "[" + std::to_string(i) + "]." + std::string(member);
  };
  // Each branch adds a slot if its section is present, so an absent section gives an empty list
  // and no error. The error is kept for a key that no branch knows.
  if (key == "auth.authToken") {
    if (conf.Auth) add(std::string(key), conf.Auth->AuthToken);
  } else if (key == "auth.externalAuth.clientSecret") {
    if (conf.Auth && conf.Auth->ExternalAuth) add(std::string(key), conf.Auth->ExternalAuth->ClientSecret);
  } else if (key == "redis.username") {
    if (conf.Redis) add(std::string(key), conf.Redis->Username);
  } else if (key == "redis.password") {
    if (conf.Redis) add(std::string(key), conf.Redis->Password);
  } else if (key.starts_with("openApi.apis[].")) {
    std::string_view member = key.substr(std::string_view("openApi.apis[].").size());
    std::string OpenApi::*field = member == "apiAuthToken"    ? &OpenApi::ApiAuthToken
                                  : member == "apiAuthUser"   ? &OpenApi::ApiAuthUser
                                  : member == "apiAuthPasswd" ? &OpenApi::ApiAuthPasswd
                                  : member == "apiAuthKey"    ? &OpenApi::ApiAuthKey
                                                              : nullptr;
    // Checked before looking at the section, so a table entry without a member fails on every load
    // and not just for users who configure an API.
    if (!field) return UnplacedSecret(key);
    if (conf.OpenApiConf)
      for (size_t i = 0; i < conf.OpenApiConf->Apis.size(); ++i)
        add(indexed("openApi.apis", i, member), conf.OpenApiConf->Apis[i].*field);
  } else if (key == "mcpApi.servers[].authToken") {
    if (conf.McpApiConf)
      for (size_t i = 0; i < conf.McpApiConf->Servers.size(); ++i)
        add(indexed("mcpApi.servers", i, "authToken"), conf.McpApiConf->Servers[i].AuthToken);
  } else if (key == "mcp.integration.config.oauth.clientId" || key == "mcp.integration.config.oauth.clientSecret") {
    // The integration decodes its own section later; its credentials are resolved here so that a
    // missing variable stops the start like every other.
    if (!conf.Mcp || !conf.Mcp->Integration || !conf.Mcp->Integration->Config.is_object()) return out;
    // This section never went through a decoder, so its names are matched here without regard to
    // case.
    boost::json::value* oauth = FindFold(conf.Mcp->Integration->Config.get_object(), "oauth");
    if (!oauth || !oauth->is_object()) return out;
    // The text after the last dot is the member name: "mcp.integration.config.oauth.clientId"
    // gives "clientId".
    boost::json::value* v = FindFold(oauth->get_object(), key.substr(key.rfind('.') + 1));
    // A value of another type is passed over here and left as it is.
    if (v && v->is_string()) out.push_back({std::string(key), nullptr, &v->get_string()});
  } else {
    return UnplacedSecret(key);
  }
  return out;
}

}  // namespace

// Goes by the key table, so marking a key as secret there is enough to have it visited, provided
// SecretSlots knows its place. On failure the secrets resolved so far are already written into
// conf, so the record should be dropped, as LoadConfig does. Run it once per record: on a second
// run a fetched value that itself looks like a variable name would be taken for another reference.
Status ResolveSecrets(Config& conf) {
  // Every missing variable is named at once, one per line: fixing them one start at a time is slow.
  std::string missing;
  for (const auto& k : ConfigKeys()) {
    if (!k.secret) continue;
    auto slots = SecretSlots(conf, k.path);
    // A table entry without a place ends the run at once, unlike a missing variable, which is
    // collected.
    if (!slots) return slots.error();
    for (auto& slot : *slots) {
      std::string value = slot.text ? *slot.text : std::string(slot.jsonText->c_str(), slot.jsonText->size());
      // An empty secret means "not configured" and is no error.
      if (value.empty()) continue;
      auto resolved = ResolveSecret(value, slot.path);
      if (!resolved) {
        missing += (missing.empty() ? "" : "\n") + resolved.error().message();
        continue;
      }
      // A literal comes back unchanged from ResolveSecret, so writing it back does no harm.
      if (slot.text) *slot.text = std::move(*resolved);
      else *slot.jsonText = *resolved;
    }
  }
  if (!missing.empty()) return Error(ErrorKind::kInvalidInput, missing);
  return Ok();
}

// Without bytes the built-in document is used; an empty string counts as a document and fails to
// parse. Checks run in sequence and the first failure is returned, except that ResolveSecrets
// gathers all missing variables into one error.
Result<Config> LoadConfig(const std::optional<std::string>& bytes, const DynamicResourceLister& lister) {
  const std::string& text = bytes ? *bytes : DefaultConfigDocument();

  Config conf;
  {
    boost::json::parse_options opts;
    // Nesting deeper than this is a parse error, which bounds the depth that the parser has to
    // track.
    opts.max_depth = 256;
    boost::json::stream_parser parser({}, opts);
    boost::system::error_code ec;
    // write_some stops at the end of the top-level value and returns how many bytes it consumed,
    // which serves both the trailing-text check and the position in an error message.
    size_t used = parser.write_some(text.data(), text.size(), ec);
    // Detects a document that ends too early, such as "{", which write_some alone accepts as a
    // first piece of input.
    if (!ec) parser.finish(ec);
    if (!ec && used < text.size()) {
      // Only white space may follow the document.
      size_t pos = text.find_first_not_of(" \t\r\n", used);
      if (pos != std::string::npos) {
        return Error("failed to parse config\ninvalid character after top-level value at line " +
                     std::to_string(std::count(text.begin(), text.begin() + pos, '\n') + 1));
      }
    }
    if (ec) return Error("failed to parse config\n" + ParseErrorText(ec, text, used));
    boost::json::value root = parser.release();
    // Has to exist before Decode runs and is asked afterwards. It is handed neither the document
    // nor the record, so what it reports depends on this order.
    decode::KeyAudit audit;
    Status s = Decode(root, "", conf);
    // A decoding error takes precedence; unknown keys are reported once the values themselves have
    // decoded.
    if (s) s = audit.Check();
    if (!s) return Error("failed to parse config\n" + s.error().message(), s.error());
  }

  if (conf.Addr.empty()) return Error("server address cannot be empty");
  if (conf.Port == 0) return Error("server port cannot be 0");
  if (conf.Port > 65535) return Error("server port must be between 1 and 65535, not " + std::to_string(conf.Port));
  if (auto st = CheckAdmin(conf); !st) return st.error();
  // Needed ahead of ApplyDefaults, because the check below calls front(), which is undefined on an
  // empty string.
  if (conf.McpEndpoint.empty()) conf.McpEndpoint = TextDefault("mcpEndpoint");
  // The router matches exact paths, which always begin with a slash: "mcp" would answer 404 to all.
  if (conf.McpEndpoint.front() != '/' || conf.McpEndpoint.find_first_of("?# ") != std::string::npos)
    return Error(ErrorKind::kInvalidInput,
                 "mcpEndpoint must be a path beginning with \"/\" (without query or fragment), not \"" +
                     conf.McpEndpoint + "\"");
  // A source without its location could only fail later, with a message that does not name it.
  if (conf.OpenApiConf)
    for (size_t i = 0; i < conf.OpenApiConf->Apis.size(); ++i)
      if (conf.OpenApiConf->Apis[i].FilePath.empty())
        return Error(ErrorKind::kInvalidInput, "openApi.apis[" + std::to_string(i) + "].filePath is required");
  if (conf.McpApiConf)
    for (size_t i = 0; i < conf.McpApiConf->Servers.size(); ++i)
      if (conf.McpApiConf->Servers[i].Url.empty())
        return Error(ErrorKind::kInvalidInput, "mcpApi.servers[" + std::to_string(i) + "].url is required");
  if (conf.Auth && conf.Auth->OAuth && !conf.Auth->AuthToken.empty()) {
    return Error("cannot use both \"auth_token\"\" and \"oauth\" methods at the same time");
  }
  ApplyDefaults(conf);

  std::vector<Resource> expanded;
  for (auto& res : conf.Mcp->Resources) {
    // A brace marks the URI as a template. It is parsed before the lister is called, so the lister
    // sees the resource with its template set, and a malformed template ends the load.
    if (res.McpInfo.URI.find('{') != std::string::npos) {
      auto tmpl = uritemplate::Parse(res.McpInfo.URI);
      if (!tmpl) return tmpl.error();
      res.McpInfo.URITemplate = *tmpl;
    }
    auto listed = lister.GetDynamicResources(res);
    if (!listed) return listed.error();
    // An empty list means the resource is static and stays; otherwise the listed resources replace
    // it at the same position. If A lists nothing and B lists b1 and b2, the result is A, b1, b2.
    if (listed->empty()) {
      expanded.push_back(std::move(res));
    } else {
      for (auto& r : *listed) expanded.push_back(std::move(r));
    }
  }
  // The old list may hold moved-from entries by now, so it is replaced as a whole.
  conf.Mcp->Resources = std::move(expanded);

  if (conf.Mcp->Integration) {
    static const char* const kSupportedIntegrations[] = {"google"};
    bool supported = false;
    // Compares the text exactly, so "Google" is not accepted for "google".
    for (const char* t : kSupportedIntegrations) supported |= conf.Mcp->Integration->Type == t;
    if (!supported) {
      return Error("integration type \"" + conf.Mcp->Integration->Type + "\" is not supported");
    }
  }

  // Comes last, so a mistake in the file itself is reported before any missing variable.
  if (Status st = ResolveSecrets(conf); !st) return st.error();

  return conf;
}

namespace {

// The environment variable a secret value names: "QUIVRA_NAME" or "${NAME}"; empty for a literal.
std::string SecretVariable(const std::string& value) {
  // Longer than 3 means at least one character between the braces, so "${}" is a literal.
  // "${DB_PW}" has 8 characters, and the 5 from index 2 give DB_PW. A name with other characters,
  // as in "${A-B}", falls through and is taken literally.
  if (value.size() > 3 && value.compare(0, 2, "${") == 0 && value.back() == '}') {
    std::string name = value.substr(2, value.size() - 3);
    if (name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_") == std::string::npos)
      return name;
  }
  // Here the whole text is the variable's name, prefix included, and its characters are not
  // checked.
  if (value.size() >= 7 && value.rfind("QUIVRA_", 0) == 0) return value;
  return "";
}

}  // namespace

// The lenient counterpart of ResolveSecret: a variable that is unset or empty gives a warning and
// an empty string, so the caller must be able to deal with an empty secret. A literal is returned
// as it is.
std::string getSecret(const std::string& value) {
  std::string name = SecretVariable(value);
  if (name.empty()) return value;
  const char* env = std::getenv(name.c_str());
  if (!env || !*env) {
    log::Warn("Missing environment variable", {{"var_name", name}});
    return "";
  }
  return env;
}

// The strict form used while loading: an unset or empty variable is an error. The key serves the
// message alone, which names the setting and the variable but never a secret's value.
Result<std::string> ResolveSecret(const std::string& value, const std::string& key) {
  std::string name = SecretVariable(value);
  if (name.empty()) return value;
  const char* env = std::getenv(name.c_str());
  if (!env || !*env)
    return Error(ErrorKind::kInvalidInput,
                 "\"" + key + "\" names the environment variable " + name + ", which is not set or empty");
  return std::string(env);
}

// Matches one character at a time, so "a-b c" has two matches. The expression is compiled on the
// first call and then shared; matching with a const RE2 is safe from several threads.
const re2::RE2& NonIdentifierPattern() {
  static const re2::RE2 re("[^a-zA-Z0-9_]");
  return re;
}

// Matches a run of two or more underscores as a whole and leaves single ones alone: in "a__b_c"
// the one match is "__".
const re2::RE2& UnderscoreRunPattern() {
  static const re2::RE2 re("_{2,}");
  return re;
}

}  // namespace quivra::config
