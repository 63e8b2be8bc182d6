#pragma once
// The built-in OAuth 2.1 authorization server: metadata, dynamic client registration, the
// authorization endpoint (PKCE S256, the user's consent, and an optional detour through an
// integration's consent), the token endpoint (code exchange and refresh) and revocation.
//
// A code is issued only after the user approved the client: on the consent page (naming the
// client and the host of its redirect URI, protected against framing and cross-site submission by
// a per-flow token bound to a cookie), or by an approval remembered for this browser or for the
// integration's account. Redirect URIs are validated when a client registers; clients
// authenticate at the token endpoint as they registered.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auth/public_url.h"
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
  std::vector<std::string> TokenEndpointAuthMethodsSupported;
  std::string UserinfoEndpoint;
  std::string RevocationEndpoint;
  std::string IntrospectionEndpoint;
};

// The document for a server whose base URL is `baseUrl`.
MetaDataConf NewMetaData(const std::string& baseUrl);
// Its JSON text: the members in order; empty ones are left out (nothing is advertised that is
// not served).
std::string MetaDataJson(const MetaDataConf& m);

// The scopes the authorization server grants.
inline const std::vector<std::string> kSupportedScopes = {"read", "write", "manage"};
// The client authentication methods of the token endpoint; a registration without one gets the
// first.
inline const std::vector<std::string> kTokenEndpointAuthMethods = {"client_secret_basic", "client_secret_post", "none"};

// True when every part of `scope` split at single spaces is in `allowed` (an empty part is not).
bool isScopeValid(const std::vector<std::string>& allowed, const std::string& scope);
// True when the SHA-256 digest of `verifier` in unpadded base64url equals `challenge` (compared
// in constant time).
bool VerifyPkceS256(const std::string& verifier, const std::string& challenge);
// A PKCE verifier: 43 to 128 characters of letters, digits and "-._~".
bool IsPkceVerifier(const std::string& verifier);
// An S256 challenge: 43 characters of unpadded base64url.
bool IsPkceS256Challenge(const std::string& challenge);
// Equality of two secrets in time independent of their contents.
bool SecretEquals(const std::string& a, const std::string& b);

// True for "localhost", 127.0.0.0/8 and ::1.
bool IsLoopbackHost(std::string_view host);
// A redirect URI a client may register: absolute, without fragment or user information, with a
// host; "https", or "http" on a loopback host. With `allowedHosts` non-empty, a host that is not
// loopback must be one of them (and may then use "http" too). The error (kInvalidInput) says why.
Status ValidateRedirectUri(const std::string& uri, const std::vector<std::string>& allowedHosts);

// The credentials a token request presented.
struct PresentedCredentials {
  std::optional<std::string> basicSecret;  // the password of "Authorization: Basic"
  std::optional<std::string> postSecret;   // the form's "client_secret"
};
// Empty when `client` authenticated as it registered ("client_secret_basic": the Basic password;
// "client_secret_post": the form's secret; "none": no secret); otherwise why not.
std::string ClientAuthenticationFailure(const storage::RegisterResponse& client, const PresentedCredentials& p);

struct AuthorizationServerOptions {
  std::shared_ptr<storage::AuthStorage> storage;
  std::shared_ptr<integrations::Integration> integration;  // null when none is configured
  uint64_t tokenExpirationSeconds = 3600;
  MetaDataConf metaData;
  // When set, the metadata document's URLs follow the base URL each request reached.
  PublicBaseFn publicBase;
  // Hosts (besides loopback) a redirect URI may name; empty: any host over https.
  std::vector<std::string> allowedRedirectHosts;
  // The cross-origin check of register, token and revoke; unset when none is configured.
  std::function<Status(const http::Request&)> crossOriginCheck;
  // The headers every answer of the front server carries ("Server").
  std::function<void(http::ResponseWriter&)> addCommonHeaders;
  // Largest registration request; larger ones get 413.
  size_t maxRegistrationBytes = 16 << 10;
  size_t maxRedirectUris = 10;
};

class AuthorizationServer {
 public:
  explicit AuthorizationServer(AuthorizationServerOptions options);

  // Mounts the metadata document and the OAuth endpoints; `cors` wraps register, token and
  // revoke. The integration callback is mounted only when an integration is configured.
  void Mount(http::Router& router, const std::function<http::Handler(http::Handler)>& cors);

  void smpHandler(http::ResponseWriter& w, http::Request& r);
  void oauthRegisterHandler(http::ResponseWriter& w, http::Request& r);
  // GET: the authorization request (consent page, or a redirect when already approved); POST:
  // the user's answer on the consent page.
  void oauthAuthorizeHandler(http::ResponseWriter& w, http::Request& r);
  void oauthTokenHandler(http::ResponseWriter& w, http::Request& r);
  void oauthRevokeHandler(http::ResponseWriter& w, http::Request& r);
  void oauthIntegrationAuthHandler(http::ResponseWriter& w, http::Request& r);

 private:
  bool passesCrossOrigin(http::ResponseWriter& w, const http::Request& r);
  void commonHeaders(http::ResponseWriter& w);
  void authorizeRequest(http::ResponseWriter& w, http::Request& r);
  void consentAnswer(http::ResponseWriter& w, http::Request& r);
  // Continues an approved flow: a code for the client, or the integration's consent first.
  // `status` is the redirect's (307 after GET, 303 after POST); `account` the integration account
  // this browser last signed in with for the client, when known.
  void grant(http::ResponseWriter& w, storage::OauthFlow flow, int status, const std::string& account);
  void authorizationCodeGrant(http::ResponseWriter& w, const storage::RegisterResponse& client, const std::string& code,
                              const std::string& verifier);
  void refreshTokenGrant(http::ResponseWriter& w, const storage::RegisterResponse& client,
                         const std::string& refreshToken, const std::string& scope);
  // Revokes the live pair descended from a rotated refresh token presented again.
  void revokeDescendants(const std::string& refreshToken);
  storage::AuthToken newToken(const std::string& scope, const std::optional<storage::RegisterResponse>& client,
                              const std::optional<storage::OAuthToken>& integrationToken) const;
  std::string cookie(const std::string& name, const std::string& value, const std::string& path, int maxAge,
                     const char* sameSite) const;

  AuthorizationServerOptions o_;
  std::string metaDataJson_;
  bool secureCookies_ = false;
};

// writeOAuthError: the status, "Content-Type: application/json" and {"error", "error_description"}.
void writeOAuthError(http::ResponseWriter& w, const std::string& code, const std::string& description, int status);

// The protected-resource metadata document's handler: "resource" always, "authorization_servers"
// and "scopes_supported" when non-empty; GET and OPTIONS with open CORS headers. With
// `publicBase`, URLs on `configuredBase` follow the base URL each request reached.
http::Handler ProtectedResourceMetadataHandler(std::string resource, std::vector<std::string> authorizationServers,
                                               std::vector<std::string> scopes, PublicBaseFn publicBase = {},
                                               std::string configuredBase = {});

}  // namespace quivra::auth
