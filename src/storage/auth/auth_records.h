#pragma once
// The records of the authorization server: registered clients, pending authorizations (flows),
// issued token pairs and an integration's OAuth token, with their JSON forms. The JSON forms are
// what a shared store keeps, so every process reads what another wrote.
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/time_format.h"

namespace quivra::storage {

// An authorization code is exchanged once, within this many seconds of its issue.
inline constexpr int64_t kAuthCodeLifetimeSeconds = 600;

// Client metadata a client sends when it registers; every member is left out of JSON when empty.
struct ClientMetadata {
  std::vector<std::string> RedirectURIs;    // "redirect_uris"
  std::string TokenEndpointAuthMethod;      // "token_endpoint_auth_method"
  std::vector<std::string> GrantTypes;      // "grant_types"
  std::vector<std::string> ResponseTypes;   // "response_types"
  std::string ClientName;                   // "client_name"
  std::string ClientURI;                    // "client_uri"
  std::string LogoURI;                      // "logo_uri"
  std::string Scope;                        // "scope"
  std::vector<std::string> Contacts;        // "contacts"
  std::string TermsOfServiceURI;            // "tos_uri"
  std::string PolicyURI;                    // "policy_uri"
  std::string JWKSURI;                      // "jwks_uri"
  std::string JWKS;                         // "jwks"
  std::string SoftwareID;                   // "software_id"
  std::string SoftwareVersion;              // "software_version"
  std::string SoftwareStatement;            // "software_statement"
};

// A registered client: id, secret and times, then the metadata at the same level.
struct RegisterResponse {
  std::string ClientID;             // "client_id"
  std::string ClientSecret;         // "client_secret"
  int64_t ClientIDIssuedAt = 0;     // "client_id_issued_at", seconds since 1970
  int64_t ClientSecretExpiresAt = 0;  // "client_secret_expires_at"; 0: never
  ClientMetadata Metadata;
};

// An integration's OAuth 2.0 token.
struct OAuthToken {
  std::string AccessToken;           // "access_token"
  std::string TokenType;             // "token_type", left out when empty
  std::string RefreshToken;          // "refresh_token", left out when empty
  std::optional<SysTime> Expiry;     // "expiry", always written (the zero time when unknown)
  int64_t ExpiresIn = 0;             // "expires_in", left out when 0
};

// One pending authorization.
struct OauthFlow {
  RegisterResponse RegisteredClient;             // "registered_client"
  std::string RedirectURI;                       // "redirect_uri"
  std::string CodeChallenge;                     // "code_challenge"
  std::string CodeChallengeMethod;               // "code_challenge_method"
  std::string State;                             // "state"
  std::string Scope;                             // "scope"
  std::string AuthCode;                          // "auth_code"
  std::string FinalRedirectURL;                  // "final_redirect_url": a URL object, null when empty
  std::optional<OAuthToken> IntegrationToken;    // "integration_token", null when none
  // "code_issued_at", seconds since 1970: codes are refused once they are older than their lifetime.
  int64_t CodeIssuedAt = 0;
  // "binding": the key hash of a secret only the user agent of this flow holds (the consent
  // page's anti-forgery cookie, then the integration callback's cookie).
  std::string Binding;
  // "browser": the browser that approved the client, so that the approval can be remembered for
  // the account the integration names.
  std::string Browser;
};

// One issued access-token and refresh-token pair.
struct AuthToken {
  std::string AccessToken;                       // "access_token"
  std::string TokenType;                         // "token_type"
  uint64_t ExpiresIn = 0;                        // "expires_in", seconds
  std::string RefreshToken;                      // "refresh_token"
  std::string Scope;                             // "scope"
  std::optional<RegisterResponse> Client;        // "client", left out when none
  SysTime IssuedAt{};                            // "issued_at"
  std::optional<OAuthToken> IntegrationToken;    // "integration_token", left out when none

  // When the access token stops being valid.
  SysTime ExpiresAt() const { return IssuedAt + std::chrono::seconds(ExpiresIn); }
};

// JSON forms. Readers ignore unknown members and fail on members of the wrong type.
boost::json::object ToJson(const ClientMetadata& m);
boost::json::object ToJson(const RegisterResponse& r);
boost::json::object ToJson(const OAuthToken& t);
boost::json::object ToJson(const OauthFlow& f);
boost::json::object ToJson(const AuthToken& t);

Result<ClientMetadata> ClientMetadataFromJson(const boost::json::value& v);
Result<RegisterResponse> RegisterResponseFromJson(const boost::json::value& v);
Result<OAuthToken> OAuthTokenFromJson(const boost::json::value& v);
Result<OauthFlow> OauthFlowFromJson(const boost::json::value& v);
Result<AuthToken> AuthTokenFromJson(const boost::json::value& v);

// The URL object form of a URL: "Scheme", "Opaque", "User", "Host", "Path", "RawPath",
// "OmitHost", "ForceQuery", "RawQuery", "Fragment", "RawFragment"; and back.
boost::json::object UrlObject(const std::string& url);
Result<std::string> UrlFromObject(const boost::json::value& v);

}  // namespace quivra::storage
