// Server base URL and credential selection for one OpenAPI document.
#include <boost/url/parse.hpp>

#include "catalogue/openapi_import/openapi_import.h"
#include "util/log.h"

namespace quivra::catalogue {

namespace {

std::string NormaliseServerName(std::string name) {
  if (name.rfind("https://", 0) != 0 && name.rfind("http://", 0) != 0) name = "https://" + name;
  if (!name.empty() && name.back() == '/') name.pop_back();
  return name;
}

// Fills "open name close" placeholders from `vars` (a missing name yields empty text).
Result<std::string> FillPlaceholders(const std::string& url, char open, char close,
                                     const std::map<std::string, std::string>& vars) {
  std::string out;
  size_t i = 0;
  while (i < url.size()) {
    char c = url[i];
    if (c == open) {
      // The placeholder runs to the next closing character; an opening one found in between is
      // refused below as malformed, so "{a{b}" fails instead of being read as a variable called
      // "a{b".
      size_t end = url.find(close, i + 1);
      if (end == std::string::npos)
        return Error(std::string("template: serverURL:1: unclosed placeholder in \"") + url + "\"");
      std::string name = url.substr(i + 1, end - i - 1);
      if (name.find(open) != std::string::npos || name.find('"') != std::string::npos)
        return Error("template: serverURL:1: malformed placeholder \"" + name + "\"");
      if (auto it = vars.find(name); it != vars.end()) out += it->second;
      // Scanning resumes behind the closing character in the source text, so a substituted value
      // is not searched for placeholders itself and may contain braces.
      i = end + 1;
    } else if (c == close) {
      return Error(std::string("template: serverURL:1: unexpected \"") + close + "\" in \"" + url + "\"");
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

}  // namespace

// Works out the base URL in stages: check that a server exists, fill in the template, then weigh
// the document's URL against the configured server name. A configured name also turns most
// failures of the document's URL into a warning; without one the same failures are returned as
// errors.
Result<std::string> ServerBaseUrl(const openapi::Document& doc, const config::OpenApi& api) {
  const auto& servers = doc.Servers;
  if (servers.empty() && api.ServerName.empty()) {
    log::Err("OpenAPI spec file has no servers specified");
    return Error("no openapi server found in spec file, please provide it with --openapi-server-name parameter");
  }
  // The index is checked even when a server name is configured, because the document's entry is
  // still read for its relative path. A document without servers skips the check, as there is
  // nothing to index.
  if (!servers.empty() && (api.ServerIndex < 0 || api.ServerIndex >= static_cast<int64_t>(servers.size()))) {
    log::Err("Server index is out of range");
    return Error("server index is out of range");
  }
  // The first check guarantees a configured name here, as NormaliseServerName expects.
  if (servers.empty()) return NormaliseServerName(api.ServerName);
  const openapi::Server& server = servers[static_cast<size_t>(api.ServerIndex)];
  const std::string where = "#/servers/" + std::to_string(api.ServerIndex) + "/url";
  // With a configured server the document's own URL is only needed for its relative path, so a
  // URL that cannot be used is passed over with a warning instead of refusing the API.
  auto useConfigured = [&](const std::string& why, const Error* err) {
    log::Warn("⚠️  server URL of the document cannot be used, using the configured server instead",
              {{"at", where}, {"server_url", server.Url}, {"reason", why}, {"error", err ? err->message() : ""}});
    return NormaliseServerName(api.ServerName);
  };

  std::string url = server.Url;
  bool templated = false;
  if (!server.Variables.empty()) {
    // A configured value wins, else the default the document declares.
    std::map<std::string, std::string> values;
    // Walks the variables the document declares, not the placeholders in the URL. One without a
    // value stops the import or switches to the configured server, even if the URL does not
    // mention it. A placeholder that is not declared is filled with empty text later.
    for (const auto& [k, v] : server.Variables) {
      // Presence in the configuration decides, not content: a value configured as an empty string
      // still beats the default.
      if (auto it = api.ServerVars.find(k); it != api.ServerVars.end()) {
        values[k] = it->second;
      } else if (v.HasDefault) {
        values[k] = v.Default;
      } else if (!api.ServerName.empty()) {
        return useConfigured("variable \"" + k + "\" has neither a configured value nor a default", nullptr);
      } else {
        log::Err("Missing server var in config", {{"server_url", server.Url}, {"var_expected", k}});
        return Error("missing server var \"" + k +
                     "\" in Quivra config - vars set in openApi.apis item field 'serverVars' or with -openapi-server-var");
      }
    }
    auto filled = FillPlaceholders(url, '{', '}', values);
    if (!filled.ok()) {
      if (!api.ServerName.empty()) return useConfigured("malformed template", &filled.error());
      log::Err("Parsing OpenAPI spec server URL template failed", {{"error", filled.error()}});
      return filled.error();
    }
    url = std::move(*filled);
    // The angle bracket form is tried when the document declares no variables. A "<" in first
    // position does not count as a template, and the URL then goes on to the parser as it stands.
    templated = true;
  } else if (size_t lt = url.find('<'); lt != std::string::npos && lt > 0) {
    // There are no declared defaults in this form, so the configured variables are passed directly
    // and a name missing from them becomes empty text, not an error.
    auto filled = FillPlaceholders(url, '<', '>', api.ServerVars);
    if (!filled.ok()) {
      if (!api.ServerName.empty()) return useConfigured("malformed template", &filled.error());
      log::Err("Parsing OpenAPI spec server URL template failed", {{"error", filled.error()}});
      return filled.error();
    }
    url = std::move(*filled);
    templated = true;
  }
  // A filled template with no configured server is final: it skips the parsing and host check
  // below and keeps a closing slash if it has one.
  if (templated && api.ServerName.empty()) return url;

  // A configured server name replaces the host (after substitution above); a relative URL is
  // appended to it.
  std::string candidate = api.ServerName.empty() ? url : NormaliseServerName(api.ServerName);
  // Parsed as a reference, so that relative URLs such as "/v1" are accepted along with absolute
  // ones.
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) {
    Error err("parse \"" + url + "\": " + parsed.error().message());
    if (!api.ServerName.empty()) return useConfigured("not a URL", &err);
    log::Info("could not parse server url from spec", {{"error", err}});
    return err;
  }
  // The document's URL has a host of its own. Without a configured server it is returned
  // unchanged; with one, the configured name is returned alone and the document's path is dropped
  // along with its host.
  if (parsed->has_authority() && !parsed->encoded_host().empty()) return candidate;
  if (api.ServerName.empty()) {
    log::Err("Server is not provided in URL and --openapi-server param was not provided", {{"url", url}});
    return Error("server url is missing or invalid");
  }
  std::string path(parsed->encoded_path());
  // "api.example.com" or "Your API URL" is no path to append to the configured server.
  if (!path.empty() && path.front() != '/') return useConfigured("not an absolute URL or path", nullptr);
  if (!path.empty() && path.back() == '/') path.pop_back();
  return NormaliseServerName(api.ServerName) + path;
}

// Decides first whether the document lists security schemes. If not, whatever is configured gets
// used, and having nothing configured is no error. If it does, each accepted scheme adds a label
// and, when its setting is present, a credential.
Result<Credentials> SelectCredentials(const openapi::Document& doc, const config::OpenApi& api) {
  Credentials c;
  const std::map<std::string, openapi::SecurityScheme>* schemes = nullptr;
  if (doc.Components_ && doc.Components_->SecuritySchemes) schemes = &*doc.Components_->SecuritySchemes;
  // An absent security section and an empty one are treated alike.
  bool hasGlobal = doc.Security.has_value() && !doc.Security->empty();
  bool listed = false;
  // The scheme map may be empty here; no candidate is then found and the bearer fallback further
  // down applies.
  if (hasGlobal && schemes) {
    listed = true;  // case A
  } else if (!hasGlobal && schemes && !schemes->empty()) {
    listed = true;  // case B
  } else if (!hasGlobal) {
    log::Info("➔ OpenAPI spec file has no security section or components security schemes, no auth required");
  } else {
    log::Info("➔ OpenAPI spec file has no components with security section, no auth required");
  }

  if (!listed) {
    log::Info("➔ OpenAPI spec file does not list any auth schemes");
    // One credential is chosen, in the order token, user, key. With no scheme in the document to
    // name a header, the key goes into X-API-Key.
    if (!api.ApiAuthToken.empty()) {
      c.BearerToken = api.ApiAuthToken;
      log::Info("➔ auth token was provided via config file or CLI, enforcing http bearer auth security scheme");
    } else if (!api.ApiAuthUser.empty()) {
      c.Basic = BasicAuth{api.ApiAuthUser, api.ApiAuthPasswd};
      log::Info("➔ auth user was provided via config file or CLI, enforcing http basic auth security scheme");
    } else if (!api.ApiAuthKey.empty()) {
      c.ApiKey = ApiKeyAuth{"X-API-Key", api.ApiAuthKey, "header"};
      log::Info(
          "➔ auth apiKey was provided via config file or CLI, enforcing apiKey (X-API-Key in header) auth security scheme");
    }
    return c;
  }

  // The pointers refer into the document's scheme map, which must stay unchanged while the list is
  // in use.
  std::vector<std::pair<std::string, const openapi::SecurityScheme*>> candidates;
  if (hasGlobal) {
    // The requirements are flattened into one list: whether schemes are alternatives or needed
    // together is not kept, and scopes are ignored.
    for (const auto& req : *doc.Security) {
      for (const auto& [name, scopes] : req) {
        auto it = schemes->find(name);
        if (it == schemes->end()) {
          log::Warn("security scheme is missing from components", {{"scheme", name}});
          continue;
        }
        candidates.emplace_back(name, &it->second);
      }
    }
  } else {
    for (const auto& [name, s] : *schemes) candidates.emplace_back(name, &s);
  }

  // Credentials of different kinds can be set side by side, but each kind has one slot. With two
  // apiKey schemes the later one wins, unless the configured scheme name picks one.
  for (const auto& [key, s] : candidates) {
    if (!api.SecuritySchemaName.empty() && api.SecuritySchemaName != key) {
      log::Warn("security scheme name is not matching to the specified in config, skipping",
                {{"scheme_name_api", key}, {"scheme_name_conf", api.SecuritySchemaName}});
      continue;
    }
    if (s->Type == "http" && s->Scheme == "basic") {
      // The label is added before the setting is checked, so a supported scheme without its
      // credential blocks the bearer fallback and leads to the error at the end.
      c.Labels.push_back("http basic");
      if (!api.ApiAuthUser.empty()) {
        c.Basic = BasicAuth{api.ApiAuthUser, api.ApiAuthPasswd};
        log::Info("➔ http basic auth security scheme is parsed", {{"type", s->Type}, {"name", s->Name}});
      } else {
        log::Warn("➔ api uses http basic auth security scheme, openapi-auth-user and openapi-auth-pass parameters are expected",
                  {{"type", s->Type}, {"name", s->Name}});
      }
    } else if (s->Type == "http" && s->Scheme == "bearer") {
      c.Labels.push_back("http bearer");
      if (!api.ApiAuthToken.empty()) {
        c.BearerToken = api.ApiAuthToken;
        log::Info("➔ http bearer auth security scheme is parsed", {{"type", s->Type}, {"name", s->Name}});
      } else {
        log::Warn("➔ api uses http bearer security scheme, openapi-auth-token parameter is expected",
                  {{"type", s->Type}, {"name", s->Name}});
      }
    } else if (s->Type == "http") {
      // other HTTP schemes are not supported and not mentioned
    } else if (s->Type == "apiKey") {
      c.Labels.push_back("apiKey " + s->Name);
      if (!api.ApiAuthKey.empty()) {
        c.ApiKey = ApiKeyAuth{s->Name, api.ApiAuthKey, s->In};
        log::Info("➔ apiKey auth security scheme is parsed", {{"type", s->Type}, {"name", s->Name}, {"in", s->In}});
      } else {
        log::Warn("➔ api uses apiKey security scheme, openapi-auth-api-key parameter is expected",
                  {{"type", s->Type}, {"name", s->Name}, {"in", s->In}});
      }
    } else {
      log::Warn(
          "➔ Security schema component type is not supported (\"oauth2\", \"openIdConnect\", \"mutualTLS\" are coming in next release). Skipping",
          {{"name", key}, {"type", s->Type}});
    }
  }
  // Reached when each candidate was skipped, unsupported or missing from the components, or when
  // there were none.
  if (c.Labels.empty()) {
    log::Warn("➔ Falling back to http bearer so user can use token obtained separately from OAuth flow");
    c.Labels.push_back("http bearer");
    if (!api.ApiAuthToken.empty()) {
      c.BearerToken = api.ApiAuthToken;
      log::Info("➔ http bearer auth security scheme fall back applied");
    } else {
      log::Warn("➔ api falled back to http bearer security scheme, openapi-auth-token parameter is expected");
    }
  }
  std::string labels;
  for (const auto& l : c.Labels) labels += (labels.empty() ? "" : ", ") + l;
  log::Info("➔ OpenAPI spec file used to select auth schema", {{"auth_schemes_supported", labels}});
  // One credential of some kind is enough, even if the document lists several schemes.
  if (c.BearerToken.empty() && !c.Basic && !c.ApiKey)
    return Error("openapi spec requires auth to be set, please provide required CLI parameters");
  return c;
}

}  // namespace quivra::catalogue
