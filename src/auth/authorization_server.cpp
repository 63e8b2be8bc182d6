#include "auth/authorization_server.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "auth/form.h"
#include "auth/verifiers.h"
#include "util/base64.h"
#include "util/ids.h"
#include "util/json_writer.h"
#include "util/log.h"

namespace quivra::auth {

namespace json = boost::json;

namespace {

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string sha256(const std::string& s) {
  std::string d(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), reinterpret_cast<unsigned char*>(d.data()));
  return d;
}

json::array toArray(const std::vector<std::string>& v) {
  json::array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

// JSON text for clients: "<", ">" and "&" escaped, a line end after it.
std::string clientJson(const json::value& v) {
  JsonWriteOptions opts;
  opts.html_escape = true;
  return WriteJson(v, opts) + "\n";
}

void redirect(http::ResponseWriter& w, const std::string& location) {
  w.Header().Set("Location", location);
  w.WriteHeader(307);
}

// The user name and password of "Authorization: Basic ...", when present and well formed.
std::optional<std::pair<std::string, std::string>> basicAuth(const http::Request& r) {
  std::string h = r.headers.Get("Authorization");
  if (h.size() < 6 || !std::equal(h.begin(), h.begin() + 6, "basic ", [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == b;
      }))
    return std::nullopt;
  auto decoded = Base64Decode(h.substr(6));
  if (!decoded) return std::nullopt;
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::make_pair(decoded->substr(0, colon), decoded->substr(colon + 1));
}

// The form of a POST: body parameters (for a form content type) before those of the query.
std::optional<FormValues> postForm(const http::Request& r) {
  FormValues all;
  std::string ct = r.headers.Get("Content-Type");
  std::string type = ct.substr(0, ct.find(';'));
  type.erase(std::remove_if(type.begin(), type.end(), [](unsigned char c) { return std::isspace(c); }), type.end());
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  if (type == "application/x-www-form-urlencoded") {
    auto body = ParseForm(r.body);
    if (!body) return std::nullopt;
    all = std::move(*body);
  }
  auto query = ParseForm(r.query);
  if (!query) return std::nullopt;
  all.insert(all.end(), query->begin(), query->end());
  return all;
}

}  // namespace

MetaDataConf NewMetaData(const std::string& baseUrl) {
  MetaDataConf m;
  m.Issuer = baseUrl;
  m.RegistrationEndpoint = baseUrl + "/oauth/register";
  m.AuthorizationEndpoint = baseUrl + "/oauth/authorize";
  m.TokenEndpoint = baseUrl + "/oauth/token";
  m.RevocationEndpoint = baseUrl + "/oauth/revoke";
  m.ScopesSupported = kSupportedScopes;
  m.GrantTypesSupported = {"authorization_code", "refresh_token"};
  m.ResponseTypesSupported = {"code", "token"};
  m.CodeChallengeMethodsSupported = {"S256"};
  return m;
}

std::string MetaDataJson(const MetaDataConf& m) {
  json::object o;
  o["issuer"] = m.Issuer;
  o["registration_endpoint"] = m.RegistrationEndpoint;
  o["authorization_endpoint"] = m.AuthorizationEndpoint;
  o["token_endpoint"] = m.TokenEndpoint;
  o["jwks_uri"] = m.JwksUri;
  o["scopes_supported"] = toArray(m.ScopesSupported);
  o["grant_types_supported"] = toArray(m.GrantTypesSupported);
  o["response_types_supported"] = toArray(m.ResponseTypesSupported);
  o["code_challenge_methods_supported"] = toArray(m.CodeChallengeMethodsSupported);
  o["userinfo_endpoint"] = m.UserinfoEndpoint;
  o["revocation_endpoint"] = m.RevocationEndpoint;
  o["introspection_endpoint"] = m.IntrospectionEndpoint;
  return clientJson(o);
}

bool isScopeValid(const std::vector<std::string>& allowed, const std::string& scope) {
  for (const auto& part : SplitScope(scope))
    if (part.empty() || std::find(allowed.begin(), allowed.end(), part) == allowed.end()) return false;
  return true;
}

bool SecretEquals(const std::string& a, const std::string& b) {
  std::string da = sha256(a), db = sha256(b);
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

bool VerifyPkceS256(const std::string& verifier, const std::string& challenge) {
  return SecretEquals(Base64UrlEncode(sha256(verifier)), challenge);
}

void writeOAuthError(http::ResponseWriter& w, const std::string& code, const std::string& description, int status) {
  json::object o;
  o["error"] = code;
  o["error_description"] = description;
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  if (auto st = w.Write(clientJson(o)); !st) log::Err("Failed to write error response: " + st.error().message());
}

AuthorizationServer::AuthorizationServer(AuthorizationServerOptions options)
    : o_(std::move(options)), metaDataJson_(MetaDataJson(o_.metaData)) {}

void AuthorizationServer::Mount(http::Router& router, const std::function<http::Handler(http::Handler)>& cors) {
  auto bind = [this](void (AuthorizationServer::*h)(http::ResponseWriter&, http::Request&)) -> http::Handler {
    return [this, h](http::ResponseWriter& w, http::Request& r) { (this->*h)(w, r); };
  };
  router.Handle("/.well-known/oauth-authorization-server", bind(&AuthorizationServer::smpHandler));
  router.Handle("/oauth/register", cors(bind(&AuthorizationServer::oauthRegisterHandler)));
  router.Handle("/oauth/token", cors(bind(&AuthorizationServer::oauthTokenHandler)));
  router.Handle("/oauth/revoke", cors(bind(&AuthorizationServer::oauthRevokeHandler)));
  router.Handle("/oauth/authorize", bind(&AuthorizationServer::oauthAuthorizeHandler));
  if (o_.integration)
    router.Handle("/oauth/integrations/authorize", bind(&AuthorizationServer::oauthIntegrationAuthHandler));
}

void AuthorizationServer::commonHeaders(http::ResponseWriter& w) {
  if (o_.addCommonHeaders) o_.addCommonHeaders(w);
}

bool AuthorizationServer::passesCrossOrigin(http::ResponseWriter& w, const http::Request& r) {
  if (!o_.crossOriginCheck) return true;
  auto st = o_.crossOriginCheck(r);
  if (st) return true;
  log::Err("Failed to check cross origin authorization header", {{"error", st.error()}});
  http::TextError(w, st.error().message(), 403);
  return false;
}

void AuthorizationServer::smpHandler(http::ResponseWriter& w, http::Request& r) {
  w.Header().Set("Access-Control-Allow-Origin", "*");
  w.Header().Set("Access-Control-Allow-Methods", "GET, OPTIONS");
  w.Header().Set("Access-Control-Allow-Headers", "Content-Type");
  if (r.method == "OPTIONS") {
    w.WriteHeader(204);
    return;
  }
  if (r.method != "GET") {
    http::TextError(w, "Method not allowed", 405);
    return;
  }
  commonHeaders(w);
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  if (auto st = w.Write(metaDataJson_); !st)
    log::Err("Failed to write meta data document response", {{"error", st.error()}});
}

void AuthorizationServer::oauthRegisterHandler(http::ResponseWriter& w, http::Request& r) {
  if (!passesCrossOrigin(w, r)) return;
  commonHeaders(w);
  if (r.method != "POST") return w.WriteHeader(405);
  if (r.headers.Get("Content-Type") != "application/json") return w.WriteHeader(400);
  // Registration is open to anyone: a record's size is bounded so the client table's is.
  if (r.body.size() > o_.maxRegistrationBytes) {
    log::Err("Failed to read register body", {{"error", "request body too large"}});
    return w.WriteHeader(413);
  }
  json::error_code ec;
  json::value body = json::parse(r.body, ec);
  Result<storage::ClientMetadata> meta =
      ec ? Result<storage::ClientMetadata>(Error(ec.message())) : storage::ClientMetadataFromJson(body);
  if (!meta) {
    log::Err("Failed to unmarshal register request", {{"error", meta.error()}});
    return w.WriteHeader(400);
  }
  storage::RegisterResponse client;
  client.ClientID = NewId();
  client.ClientSecret = NewId();
  client.ClientIDIssuedAt = nowSeconds();
  client.ClientSecretExpiresAt = client.ClientIDIssuedAt + 1800;
  client.Metadata = std::move(meta).value();
  std::string text = clientJson(storage::ToJson(client));
  if (auto st = o_.storage->AddClient(client); !st) {
    log::Err("Failed to store client", {{"error", st.error()}});
    return w.WriteHeader(500);
  }
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Pragma", "no-cache");
  w.WriteHeader(201);
  if (auto st = w.Write(text); !st) log::Err("Failed to write error response: " + st.error().message());
}

void AuthorizationServer::oauthAuthorizeHandler(http::ResponseWriter& w, http::Request& r) {
  commonHeaders(w);
  if (r.method != "GET") return w.WriteHeader(405);
  FormValues q = ParseForm(r.query).value_or(FormValues{});
  std::string clientId = FirstValue(q, "client_id"), challenge = FirstValue(q, "code_challenge"),
              method = FirstValue(q, "code_challenge_method"), state = FirstValue(q, "state"),
              redirectUri = FirstValue(q, "redirect_uri"), scope = FirstValue(q, "scope"),
              responseType = FirstValue(q, "response_type");

  if (!boost::urls::parse_uri_reference(redirectUri)) {
    log::Err("Failed to parse redirect URI");
    return writeOAuthError(w, "invalid_request", "The redirect_uri parameter is missing or invalid", 400);
  }
  auto client = o_.storage->GetClient(clientId);
  if (!client) {
    log::Err("Failed to get client", {{"error", client.error()}});
    return writeOAuthError(w, "invalid_client", "Invalid client_id", 400);
  }
  const auto& uris = client->Metadata.RedirectURIs;
  if (std::find(uris.begin(), uris.end(), redirectUri) == uris.end())
    return writeOAuthError(w, "invalid_request", "The redirect_uri parameter is missing or invalid", 400);

  // Later checks replace what earlier ones reported: the redirect names the last failure.
  std::string error, description;
  auto fail = [&](const char* e, const char* d) {
    error = e;
    description = d;
    log::Err(d);
  };
  const auto& methods = o_.metaData.CodeChallengeMethodsSupported;
  if (std::find(methods.begin(), methods.end(), method) == methods.end())
    fail("invalid_request", "Invalid code_challenge_method");
  if (responseType != "code") fail("unsupported_response_type", "Invalid response_type");
  if (!scope.empty() && !isScopeValid(kSupportedScopes, scope)) fail("invalid_scope", "Invalid scope");
  if (challenge.empty()) fail("invalid_request", "Missing code_challenge");

  FormValues redirectQuery = ParseForm(QueryOf(redirectUri)).value_or(FormValues{});
  if (!error.empty()) {
    SetValue(redirectQuery, "error", error);
    SetValue(redirectQuery, "error_description", description);
    return redirect(w, WithQuery(redirectUri, EncodeForm(redirectQuery)));
  }

  storage::OauthFlow flow;
  flow.RegisteredClient = *client;
  flow.RedirectURI = redirectUri;
  flow.CodeChallenge = challenge;
  flow.CodeChallengeMethod = method;
  flow.State = state;
  flow.Scope = scope;
  flow.AuthCode = NewId();
  flow.CodeIssuedAt = nowSeconds();
  if (auto st = o_.storage->AddOAuthFlow(flow); !st) {
    log::Err("Failed to add oauth flow", {{"error", st.error()}});
    SetValue(redirectQuery, "error", "server_error");
    SetValue(redirectQuery, "error_description", "Server error");
    return redirect(w, WithQuery(redirectUri, EncodeForm(redirectQuery)));
  }
  SetValue(redirectQuery, "code", flow.AuthCode);
  if (!state.empty()) SetValue(redirectQuery, "state", state);
  std::string clientRedirect = WithQuery(redirectUri, EncodeForm(redirectQuery));

  if (!o_.integration) return redirect(w, clientRedirect);
  std::string integrationState = NewId();
  std::string consent = o_.integration->GetOAuthRedirectURL(integrationState);
  if (consent.empty()) return redirect(w, clientRedirect);
  flow.FinalRedirectURL = clientRedirect;
  if (auto st = o_.storage->AddOAuthFlowByCode(integrationState, flow); !st) {
    log::Err("Failed to add oauth flow by code", {{"error", st.error()}});
    return redirect(w, WithQuery(redirectUri, EncodeForm({{"error", "server_error"}, {"error_description", "Server error"}})));
  }
  redirect(w, consent);
}

void AuthorizationServer::oauthIntegrationAuthHandler(http::ResponseWriter& w, http::Request& r) {
  commonHeaders(w);
  if (r.method != "GET" || !o_.integration) return w.WriteHeader(405);
  FormValues q = ParseForm(r.query).value_or(FormValues{});
  std::string state = FirstValue(q, "state");
  auto flow = state.empty() ? Result<storage::OauthFlow>(Error(ErrorKind::kNotFound, "client flow not found"))
                            : o_.storage->GetOAuthFlow(state);
  if (!flow || flow->FinalRedirectURL.empty()) {
    log::Err("Failed to get oauth flow by OAuth state");
    return writeOAuthError(w, "invalid_state", "The state parameter is missing or invalid", 400);
  }
  // The integration's state is good for one consent.
  o_.storage->DeleteOAuthFlow(state);
  std::string target = flow->FinalRedirectURL;
  auto replaceQuery = [&](const char* e, const char* d) {
    target = WithQuery(flow->FinalRedirectURL, EncodeForm({{"error", e}, {"error_description", d}}));
  };
  std::string error = FirstValue(q, "error"), code = FirstValue(q, "code");
  if (!error.empty()) {
    log::Err("Integration returned error", {{"error", error}});
    target = WithQuery(flow->FinalRedirectURL, EncodeForm({{"error", error}, {"error_description", "Server error"}}));
  } else if (code.empty()) {
    log::Err("Integration did not return auth code for exchange");
    replaceQuery("access_denied", "Third party integration auth failed");
  } else if (auto token = o_.integration->ExchangeOauthCode(r.ctx, code); !token) {
    log::Err("Failed to exchange oauth code with integration", {{"error", token.error()}});
    replaceQuery("access_denied", "Third party integration auth failed");
  } else {
    flow->IntegrationToken = *token;
    if (auto st = o_.storage->UpdateOAuthFlow(*flow); !st) {
      log::Err("Failed to update oauth flow", {{"error", st.error()}});
      replaceQuery("server_error", "Server error");
    }
  }
  redirect(w, target);
}

std::optional<FormValues> AuthorizationServer::formRequest(http::ResponseWriter& w, const http::Request& r) {
  if (!passesCrossOrigin(w, r)) return std::nullopt;
  commonHeaders(w);
  if (r.method != "POST") {
    w.WriteHeader(405);
    return std::nullopt;
  }
  auto form = postForm(r);
  if (!form) {
    log::Err("Failed to parse form");
    w.WriteHeader(400);
  }
  return form;
}

void AuthorizationServer::oauthTokenHandler(http::ResponseWriter& w, http::Request& r) {
  auto form = formRequest(w, r);
  if (!form) return;
  auto basic = basicAuth(r);
  std::string clientId = basic ? basic->first : FirstValue(*form, "client_id");
  std::string secret = basic ? basic->second : "";
  if (clientId.empty()) {
    log::Err("Missing client_id in token request");
    return writeOAuthError(w, "invalid_request", "Missing client_id", 400);
  }
  std::string grant = FirstValue(*form, "grant_type");
  if (grant == "authorization_code")
    return authorizationCodeGrant(w, clientId, secret, FirstValue(*form, "code"), FirstValue(*form, "code_verifier"));
  if (grant == "refresh_token")
    return refreshTokenGrant(w, clientId, secret, FirstValue(*form, "refresh_token"), FirstValue(*form, "scope"));
  log::Err("Invalid grant_type", {{"grant_type", grant}});
  writeOAuthError(w, "invalid_grant", "Invalid grant_type", 400);
}

storage::AuthToken AuthorizationServer::newToken(const std::string& scope,
                                                 const std::optional<storage::RegisterResponse>& client,
                                                 const std::optional<storage::OAuthToken>& integrationToken) const {
  storage::AuthToken t;
  t.AccessToken = NewId();
  t.TokenType = "Bearer";
  t.ExpiresIn = o_.tokenExpirationSeconds;
  t.RefreshToken = NewId();
  t.Scope = scope;
  t.Client = client;
  t.IssuedAt = std::chrono::system_clock::now();
  t.IntegrationToken = integrationToken;
  return t;
}

namespace {

void writeToken(http::ResponseWriter& w, const storage::AuthToken& t) {
  json::object o;
  o["access_token"] = t.AccessToken;
  o["token_type"] = t.TokenType;
  o["expires_in"] = t.ExpiresIn;
  o["refresh_token"] = t.RefreshToken;
  o["scope"] = t.Scope;
  o["issued_at"] = FormatRfc3339Nano(t.IssuedAt);
  w.Header().Set("Content-Type", "application/json");
  // Token answers must not be kept by caches on the way.
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Pragma", "no-cache");
  w.WriteHeader(200);
  if (auto st = w.Write(clientJson(o)); !st) log::Err("Failed to write auth token response", {{"error", st.error()}});
}

}  // namespace

void AuthorizationServer::authorizationCodeGrant(http::ResponseWriter& w, const std::string& clientId,
                                                 const std::string& secret, const std::string& code,
                                                 const std::string& verifier) {
  if (verifier.empty()) {
    log::Err("Missing code_verifier in token request");
    return writeOAuthError(w, "invalid_request", "Missing code_verifier", 400);
  }
  if (code.empty()) {
    log::Err("Missing code in token request");
    return writeOAuthError(w, "invalid_request", "Missing code", 400);
  }
  auto flow = o_.storage->GetOAuthFlow(clientId);
  if (!flow) {
    log::Err("Failed to get oauth flow", {{"error", flow.error()}});
    // A flow that is gone (its code exchanged already, or expired) makes the code invalid.
    if (flow.error().kind() == ErrorKind::kNotFound)
      return writeOAuthError(w, "invalid_grant", "The authorization code is invalid", 400);
    return writeOAuthError(w, "server_error", "Server error", 400);
  }
  if (!SecretEquals(code, flow->AuthCode) || nowSeconds() - flow->CodeIssuedAt > storage::kAuthCodeLifetimeSeconds) {
    log::Err("Invalid auth code in token request");
    return writeOAuthError(w, "invalid_grant", "The authorization code is invalid", 400);
  }
  if (!secret.empty() && !SecretEquals(secret, flow->RegisteredClient.ClientSecret)) {
    log::Err("Invalid client secret in token request");
    return writeOAuthError(w, "invalid_client", "Invalid client secret", 400);
  }
  if (!VerifyPkceS256(verifier, flow->CodeChallenge)) {
    log::Err("PKCE verification failed. Invalid code challenge in token request");
    return writeOAuthError(w, "invalid_grant", "PKCE verification failed", 400);
  }
  // A code is good for one exchange: of two concurrent ones only one takes it.
  if (auto st = o_.storage->ConsumeOAuthFlow(clientId, code); !st) {
    log::Err("Invalid auth code in token request", {{"error", st.error()}});
    return writeOAuthError(w, "invalid_grant", "The authorization code is invalid", 400);
  }
  storage::AuthToken token = newToken(flow->Scope, flow->RegisteredClient, flow->IntegrationToken);
  if (auto st = o_.storage->AddAuthToken(token); !st) {
    log::Err("Failed to add auth token", {{"error", st.error()}});
    return writeOAuthError(w, "server_error", "Server error", 400);
  }
  writeToken(w, token);
}

void AuthorizationServer::refreshTokenGrant(http::ResponseWriter& w, const std::string& clientId,
                                            const std::string& secret, const std::string& refreshToken,
                                            const std::string& scope) {
  if (refreshToken.empty()) {
    log::Err("Missing refresh_token in token request");
    return writeOAuthError(w, "invalid_grant", "Missing refresh_token", 400);
  }
  auto pair = o_.storage->GetRefreshToken(refreshToken);
  if (!pair || !(*pair)->Client || (*pair)->Client->ClientID != clientId) {
    log::Err("Failed to get auth token by refresh token", {{"error", pair ? "issued to another client" : pair.error().message()}});
    return writeOAuthError(w, "invalid_grant", "Invalid refresh_token", 400);
  }
  const storage::AuthToken& old = **pair;
  if (!secret.empty() && !SecretEquals(secret, old.Client->ClientSecret)) {
    log::Err("Invalid client secret in token request");
    return writeOAuthError(w, "invalid_client", "Invalid client secret", 400);
  }
  if (!scope.empty() && !isScopeValid(SplitScope(old.Scope), scope)) {
    log::Err("Invalid token scope in token request");
    return writeOAuthError(w, "invalid_grant", "Invalid token scope", 400);
  }
  storage::AuthToken next = newToken(old.Scope, old.Client, old.IntegrationToken);
  if (auto st = o_.storage->RefreshToken(refreshToken, next); !st) {
    log::Err("Failed to refresh token", {{"error", st.error()}});
    // The refresh token was taken by a concurrent refresh (or has just expired).
    if (st.error().kind() == ErrorKind::kNotFound) return writeOAuthError(w, "invalid_grant", "Invalid refresh_token", 400);
    return writeOAuthError(w, "server_error", "Server error", 400);
  }
  writeToken(w, next);
}

void AuthorizationServer::oauthRevokeHandler(http::ResponseWriter& w, http::Request& r) {
  auto form = formRequest(w, r);
  if (!form) return;
  std::string token = FirstValue(*form, "token");
  if (token.empty()) return writeOAuthError(w, "invalid_request", "Missing token", 400);
  // An access token or a refresh token: either ends the pair.
  if (auto pair = o_.storage->GetRefreshToken(token); pair) o_.storage->DeleteAuthToken((*pair)->AccessToken);
  else o_.storage->DeleteAuthToken(token);
  w.WriteHeader(200);
}

http::Handler ProtectedResourceMetadataHandler(std::string resource, std::vector<std::string> authorizationServers,
                                               std::vector<std::string> scopes) {
  json::object doc;
  doc["resource"] = resource;
  if (!authorizationServers.empty()) doc["authorization_servers"] = toArray(authorizationServers);
  if (!scopes.empty()) doc["scopes_supported"] = toArray(scopes);
  std::string text = clientJson(doc);
  return [text](http::ResponseWriter& w, http::Request& r) {
    w.Header().Set("Access-Control-Allow-Origin", "*");
    w.Header().Set("Access-Control-Allow-Methods", "GET, OPTIONS");
    w.Header().Set("Access-Control-Allow-Headers", "Content-Type");
    if (r.method == "OPTIONS") return w.WriteHeader(204);
    if (r.method != "GET") return http::TextError(w, "Method not allowed", 405);
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    if (auto st = w.Write(text); !st) log::Err("Failed to encode metadata", {{"error", st.error()}});
  };
}

}  // namespace quivra::auth
