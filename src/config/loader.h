#pragma once
// LoadConfig: decodes, checks and completes a configuration; getSecret resolves secret references.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "util/error.h"

namespace re2 {
class RE2;
}

namespace quivra::config {

// Lists what a declared resource's backend serves (used to expand resources at load time).
// The registry provides the real one; types nobody registered answer "unknown backend type: ".
class DynamicResourceLister {
 public:
  virtual ~DynamicResourceLister() = default;
  // An empty list keeps the declared resource; otherwise the listed ones replace it, in order.
  virtual Result<std::vector<Resource>> GetDynamicResources(const Resource& resource) const = 0;
};

// The lister used when no backend is registered: every type is unknown.
const DynamicResourceLister& NoResourceBackends();

// `bytes` absent means no input at all: the built-in default document is used.
// A zero-byte file is not absent and fails to decode.
Result<Config> LoadConfig(const std::optional<std::string>& bytes,
                          const DynamicResourceLister& lister = NoResourceBackends());

// Fills every absent section and zero-means-default value with its default from the key table
// (the completion step of LoadConfig, also used for a configuration built from the command line).
void ApplyDefaults(Config& conf);

// Resolves every key the key table marks secret through ResolveSecret, naming the key with its
// list indices ("mcpApi.servers[0].authToken") when a variable is missing.
Status ResolveSecrets(Config& conf);

// Replaces every zero member of `limits` with its default.
void FillLimitDefaults(LimitsConfig& limits);

// The built-in default document.
const std::string& DefaultConfigDocument();

// "QUIVRA_..." or "${NAME}" names an environment variable holding the secret; other values are
// returned as is. A variable that is not set gives "" and a warning.
std::string getSecret(const std::string& value);

// The same for the gateway's own secrets, where a missing variable is an error naming `key`.
Result<std::string> ResolveSecret(const std::string& value, const std::string& key);

// The two shared patterns: any character other than an ASCII letter, digit or underscore;
// a run of two or more underscores.
const re2::RE2& NonIdentifierPattern();
const re2::RE2& UnderscoreRunPattern();

}  // namespace quivra::config
