#pragma once
// The Gmail integration: Google's OAuth consent during the server's own authorization, and three
// read-only mailbox tools that act with the caller's Google token.
//
// Thread-safe: tool calls run concurrently; `clientMutex_` guards the cache of authorized clients.
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "integrations/integration.h"
#include "mcp/types.h"

namespace quivra::backends::http {
class RetryingClient;
}

namespace quivra::integrations::google {

struct OauthConfig {
  std::string ClientId;
  std::string ClientSecret;
  std::vector<std::string> Scopes;  // passed on unchanged
  // Google's endpoints unless set (tests and air-gapped deployments point them elsewhere).
  std::string AuthURL;
  std::string TokenURL;
};

struct Config {
  OauthConfig Oauth;
  std::string ApiURL;  // base of the Gmail API
};

inline constexpr const char* kDefaultAuthURL = "https://accounts.google.com/o/oauth2/auth";
inline constexpr const char* kDefaultTokenURL = "https://oauth2.googleapis.com/token";
inline constexpr const char* kDefaultApiURL = "https://gmail.googleapis.com";

// Bounds of the integration; stated in the README.
struct Bounds {
  size_t maxClients = 1024;                         // cached authorized clients (least recently used dropped)
  std::chrono::milliseconds callTimeout{30000};     // one tool call with all its calls to Google, unless the caller's deadline is sooner
  uint64_t maxAnswerBytes = 16ull << 20;            // one answer from Google
  size_t maxBodyTextBytes = 1u << 20;               // the text get_message_body returns
  size_t maxMessages = 50;                          // messages get_messages fetches and returns per call
  uint64_t maxMessagesAnswerBytes = 4ull << 20;     // all messages of one get_messages answer together
  uint64_t maxMessageBytes = 256ull << 10;          // one message's metadata in a get_messages answer
  size_t maxHtmlDepth = 256;                        // element nesting of a message's HTML
  size_t maxParserBytes = 24u << 20;                // memory of the HTML parser for one message
};

// A client that sends the user's access token and renews it with the refresh token once expired.
class AuthorizedClient;

class Integration : public integrations::Integration {
 public:
  Integration(Config config, Bounds bounds);
  ~Integration() override;

  std::string GetOAuthRedirectURL(const std::string& state) override;
  // With `askConsent`, Google shows its consent page even to a user who consented before.
  std::string GetOAuthRedirectURL(const std::string& state, bool askConsent) override;
  // The Gmail address of the token's mailbox.
  Result<std::string> UserIdentity(const Context& ctx, const storage::OAuthToken& token) override;
  Result<storage::OAuthToken> ExchangeOauthCode(const Context& ctx, const std::string& code) override;
  Status LoadMCP(mcp::Engine& engine, const std::string& redirectUrl) override;

  // The tool handlers.
  Result<mcp::CallToolResult> GetLabels(const Context& ctx, const mcp::CallToolRequest& req);
  Result<mcp::CallToolResult> GetMessages(const Context& ctx, const mcp::CallToolRequest& req);
  Result<mcp::CallToolResult> GetMessageBody(const Context& ctx, const mcp::CallToolRequest& req);

  size_t CachedClients() const;

 private:
  std::shared_ptr<AuthorizedClient> getClient(const storage::OAuthToken& token);
  void remember(const std::shared_ptr<AuthorizedClient>& client);

  Config config_;
  Bounds bounds_;
  std::string redirectUrl_;
  std::shared_ptr<backends::http::RetryingClient> http_;
  // Access-token text -> client, most recently used first in `lru_`.
  mutable std::mutex clientMutex_;
  std::list<std::shared_ptr<AuthorizedClient>> lru_;
  std::unordered_map<std::string, std::list<std::shared_ptr<AuthorizedClient>>::iterator> clients_;
};

// Decodes the integration's "config"; "client_id is required", "client_secret is required".
Result<std::unique_ptr<Integration>> New(const boost::json::value& config, Bounds bounds = {});

}  // namespace quivra::integrations::google
