#pragma once
// The built-in OAuth 2.1 authorization server: metadata, dynamic client registration, the
// authorization endpoint (PKCE S256, with an optional detour through an integration's consent),
// the token endpoint (code exchange and refresh) and revocation. There is no login page: a
// registered client that reaches the authorization endpoint is granted a code at once.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "http/request.h"
#include "http/router.h"
#include "integrations/integration.h"
#include "storage/auth/auth_storage.h"

namespace quivra::auth {

// The authorization-server metadata document.
struct MetaDataConf {
  std::string Issuer;
  std::string RegistrationEndpoint;
  std::string AuthorizationEndpoint;
  std::string TokenEndpoint;
  std::string JwksUri;
  std::vector<std::string> ScopesSupported;
  std::vector<std::string> GrantTypesSupported;
  std::vector<std::string> ResponseTypesSupported;
  std::vector<std::string> CodeChallengeMethodsSupported;
  std::string UserinfoEndpoint;
  std::string RevocationEndpoint;
  std::string IntrospectionEndpoint;
};

// The document for a server whose base URL is `baseUrl`.
MetaDataConf NewMetaData(const std::string& baseUrl);
// Its JSON text: every member in order, empty ones as empty texts.
std::string MetaDataJson(const MetaDataConf& m);

// The scopes the authorization server grants.
inline const std::vector<std::string> kSupportedScopes = {"read", "write", "manage"};

// True when every part of `scope` split at single spaces is in `allowed` (an empty part is not).
bool isScopeValid(const std::vector<std::string>& allowed, const std::string& scope);
// True when the SHA-256 digest of `verifier` in unpadded base64url equals `challenge` (compared
// in constant time).
bool VerifyPkceS256(const std::string& verifier, const std::string& challenge);
// Equality of two secrets in time independent of their contents.
bool SecretEquals(const std::string& a, const std::string& b);

struct AuthorizationServerOptions {
  std::shared_ptr<storage::AuthStorage> storage;
  std::shared_ptr<integrations::Integration> integration;  // null when none is configured
  uint64_t tokenExpirationSeconds = 3600;
  MetaDataConf metaData;
  // The cross-origin check of register, token and revoke; unset when none is configured.
  std::function<Status(const http::Request&)> crossOriginCheck;
  // The headers every answer of the front server carries ("Server").
  std::function<void(http::ResponseWriter&)> addCommonHeaders;
  // Largest registration request; larger ones get 413.
  size_t maxRegistrationBytes = 16 << 10;
};

class AuthorizationServer {
 public:
  explicit AuthorizationServer(AuthorizationServerOptions options);

  // Mounts the metadata document and the OAuth endpoints; `cors` wraps register, token and
  // revoke. The integration callback is mounted only when an integration is configured.
  void Mount(http::Router& router, const std::function<http::Handler(http::Handler)>& cors);

  void smpHandler(http::ResponseWriter& w, http::Request& r);
  void oauthRegisterHandler(http::ResponseWriter& w, http::Request& r);
  void oauthAuthorizeHandler(http::ResponseWriter& w, http::Request& r);
  void oauthTokenHandler(http::ResponseWriter& w, http::Request& r);
  void oauthRevokeHandler(http::ResponseWriter& w, http::Request& r);
  void oauthIntegrationAuthHandler(http::ResponseWriter& w, http::Request& r);

 private:
  bool passesCrossOrigin(http::ResponseWriter& w, const http::Request& r);
  // The cross-origin check, the common headers, POST only and the form: nothing when answered.
  std::optional<std::vector<std::pair<std::string, std::string>>> formRequest(http::ResponseWriter& w,
                                                                             const http::Request& r);
  void commonHeaders(http::ResponseWriter& w);
  void authorizationCodeGrant(http::ResponseWriter& w, const std::string& clientId, const std::string& secret,
                              const std::string& code, const std::string& verifier);
  void refreshTokenGrant(http::ResponseWriter& w, const std::string& clientId, const std::string& secret,
                         const std::string& refreshToken, const std::string& scope);
  storage::AuthToken newToken(const std::string& scope, const std::optional<storage::RegisterResponse>& client,
                              const std::optional<storage::OAuthToken>& integrationToken) const;

  AuthorizationServerOptions o_;
  std::string metaDataJson_;
};

// writeOAuthError: the status, "Content-Type: application/json" and {"error", "error_description"}.
void writeOAuthError(http::ResponseWriter& w, const std::string& code, const std::string& description, int status);

// The protected-resource metadata document's handler: "resource" always, "authorization_servers"
// and "scopes_supported" when non-empty; GET and OPTIONS with open CORS headers.
http::Handler ProtectedResourceMetadataHandler(std::string resource, std::vector<std::string> authorizationServers,
                                               std::vector<std::string> scopes);

}  // namespace quivra::auth
