#pragma once
// The configuration of a "web/http" backend, as declared in the configuration file or written by
// the OpenAPI import. Keys are matched without regard to case; unknown keys are ignored.
#include <boost/json/fwd.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace quivra::backends::http {

struct TlsConfig {
  std::string CertFile;
  std::string KeyFile;
  std::string RootCAFile;
};

struct BasicAuth {
  std::string Username;
  std::string Password;
};

struct ApiKeyAuth {
  std::string Name;
  std::string ApiKey;
  std::string In;  // "header", "query" or "cookie"
};

struct ParamEncoding {
  std::string Style;
  bool Explode = false;
};

struct Config {
  std::optional<TlsConfig> MTls;                // "mTLS"
  std::string Url;                              // "url"
  std::string Method;                           // "method"
  std::string AcceptHeader;                     // "acceptHeader"
  std::string ContentTypeHeader;                // "contentType"
  std::string AuthToken;                        // "authToken"
  std::optional<BasicAuth> Basic;               // "basicAuth"
  std::optional<ApiKeyAuth> ApiKey;             // "apiKeyAuth"
  std::map<std::string, std::string> XHeaders;  // "xHeaders"
  std::map<std::string, std::string> Cookies;   // "coockies" (spelled so)
  std::string PayloadTemplate;                  // "payloadTemplate", standard base64
  std::string PayloadTemplateFile;              // "payloadTemplateFile"
  // "payloadEncoding": OpenAPI Encoding Objects; only "style" and "explode" are read.
  std::map<std::string, ParamEncoding> PayloadEncoding;
  std::map<std::string, ParamEncoding> PathEncoding;    // "pathEncoding"
  std::map<std::string, ParamEncoding> QueryEncoding;   // "queryEncoding"
  std::map<std::string, ParamEncoding> HeaderEncoding;  // "headerEncoding"
  std::map<std::string, ParamEncoding> CookieEncoding;  // "cookieEncoding"
  bool GetMethodPayload = false;                        // "getMethodPayload"
  uint64_t NumberOfRetries = 0;                         // "numberOfRetries"
  // "rawPathParams": arguments a URL template may place in the path as a sub-path ("/" kept, each
  // segment escaped); every other argument is escaped as one path segment.
  std::vector<std::string> RawPathParams;
};

// Null decodes as an empty configuration; anything but an object is an error.
Result<Config> DecodeConfig(const boost::json::value& json);

}  // namespace quivra::backends::http
