#pragma once
// Turning one configured OpenAPI document into SDK functions: obtaining and recognising the
// document, the server base URL, the credentials, and one catalogue entry per operation.
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "config/config.h"
#include "openapi/document.h"
#include "util/error.h"

namespace quivra::catalogue {

// Repairs loosely written Swagger 2.0 trees in place: an "items" array becomes its first object
// element whose "type" is not "null" (else its first element); "type": "null" becomes "string".
void CleanSlackSpecPatterns(boost::json::value& tree);

// Bounds of obtaining one document; the defaults are stated in the README.
struct FetchLimits {
  uint64_t maxBytes = 64ull << 20;           // the document (after decompression)
  std::chrono::milliseconds timeout{30000};  // a fetch over HTTP, redirects included
  int maxRedirects = 5;
};

// Reads the bytes: a regular file, or an http(s) URL fetched with GET (its status is not
// examined). Other schemes, directories, devices, FIFOs and documents past the cap are refused
// with an error naming the source.
Result<std::string> FetchSpec(const std::string& filePath, const FetchLimits& limits = {});

// Decodes the bytes, recognises Swagger 2.0 or OpenAPI 3.x and builds the OpenAPI 3 model.
// `baseDir` (may be empty) is where relative external references are read from. The bytes are
// let go once decoded, before the model is built.
Result<std::shared_ptr<openapi::Document>> ParseSpec(std::string bytes, const std::string& source,
                                                     const std::string& baseDir);

// Base URL of the API (no trailing "/"); `api` must carry resolved credentials only for logging.
Result<std::string> ServerBaseUrl(const openapi::Document& doc, const config::OpenApi& api);

struct BasicAuth {
  std::string Username;
  std::string Password;
};
struct ApiKeyAuth {
  std::string Name;
  std::string ApiKey;
  std::string In;
};
struct Credentials {
  std::string BearerToken;
  std::optional<BasicAuth> Basic;
  std::optional<ApiKeyAuth> ApiKey;
  std::vector<std::string> Labels;  // recognised schemes, for the log
};

// Chooses the credentials from the document's security schemes and the configured values
// (which must already be resolved with getSecret).
Result<Credentials> SelectCredentials(const openapi::Document& doc, const config::OpenApi& api);

// One catalogue entry per admitted operation.
Status ImportOperations(const config::Config& conf, Catalogue& cat, openapi::Document& doc, const std::string& baseUrl,
                        const std::string& ns, const Credentials& creds, const config::OpenApi& api);

// All steps for one configured document.
Status ImportOpenApi(const config::Config& conf, Catalogue& cat, config::OpenApi api);

}  // namespace quivra::catalogue
