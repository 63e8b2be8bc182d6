// Obtaining and recognising an OpenAPI document.
#include <boost/json.hpp>

#include "backends/http/client.h"
#include "catalogue/openapi_import/openapi_import.h"
#include "openapi/loader.h"
#include "util/files.h"
#include "util/log.h"

namespace quivra::catalogue {
namespace json = boost::json;

// Obtains the bytes of an API description and turns them into the OpenAPI 3 model. FetchSpec picks
// the route by the scheme of the source: a GET for http and https, a size-limited file read when
// there is no scheme. ParseSpec then decodes the bytes into a tree and looks at its top-level
// members to choose between converting from Swagger 2.0 and loading directly.
// CleanSlackSpecPatterns runs only as a second attempt, after a conversion has failed. Failures
// are logged here and also returned to the caller.
void CleanSlackSpecPatterns(json::value& tree) {
  // Iterative walk: documents may nest deeply.
  std::vector<json::value*> stack{&tree};
  while (!stack.empty()) {
    json::value* v = stack.back();
    stack.pop_back();
    if (v->is_object()) {
      json::object& o = v->get_object();
      if (json::value* items = o.if_contains("items"); items && items->is_array() && !items->get_array().empty()) {
        json::array& a = items->get_array();
        // Held as a copy because the array it comes from is destroyed when *items is overwritten.
        // For [{"type":"null"},{"type":"integer"}] the second element wins; an object without
        // "type" is accepted as well.
        json::value chosen = a[0];
        for (const auto& e : a) {
          if (!e.is_object()) continue;
          const json::value* t = e.get_object().if_contains("type");
          if (t && t->is_string() && t->get_string() == "null") continue;
          chosen = e;
          break;
        }
        *items = std::move(chosen);
      }
      // An element just chosen from "items" can itself be of type "null"; it is repaired when the
      // walk reaches it, so [{"type":"null"}] ends as {"type":"string"}.
      if (json::value* t = o.if_contains("type"); t && t->is_string() && t->get_string() == "null") *t = "string";
      // Children are pushed only after "items" and "type" have been replaced; pushed earlier, the
      // stack would hold pointers into the discarded array.
      for (auto& kv : o) stack.push_back(&kv.value());
    } else if (v->is_array()) {
      for (auto& e : v->get_array()) stack.push_back(&e);
    }
  }
}

namespace {

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// The scheme of "scheme://...", lower-cased; empty for a file path.
std::string SchemeOf(const std::string& source) {
  size_t sep = source.find("://");
  if (sep == std::string::npos || sep == 0) return "";
  std::string scheme = source.substr(0, sep);
  for (char& c : scheme) {
    if (!IsSchemeChar(c)) return "";
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return scheme;
}

Result<std::string> FetchUrl(const std::string& url, const FetchLimits& limits) {
  // Built on the first call and shared by later ones.
  static const auto client = [] {
    backends::http::RetrySettings retry;
    retry.keepLastAnswer = true;  // the status is not examined: the body is what was asked for
    return backends::http::RetryingClient::Standard(retry);
  }();
  backends::http::Request req;
  req.method = "GET";
  req.url = url;
  req.headers.Set("Accept", "application/json, application/yaml, text/yaml, */*");
  req.ctx = Context::Background().WithTimeout(limits.timeout);
  req.limits.maxBodyBytes = limits.maxBytes;
  req.limits.maxRedirects = limits.maxRedirects;
  // Nothing secret travels with a document fetch, so it may follow a redirect to another origin.
  req.limits.followOtherOrigins = true;
  auto resp = client->Do(req);
  if (!resp) {
    log::Err("Getting spec from Web failed", {{"error", resp.error()}});
    return resp.error();
  }
  // The body is a member of the response, so without the explicit move it would be copied, up to
  // 64 MiB with the default limit.
  return std::move(resp->body);
}

}  // namespace

Result<std::string> FetchSpec(const std::string& filePath, const FetchLimits& limits) {
  const std::string scheme = SchemeOf(filePath);
  if (scheme == "http" || scheme == "https") return FetchUrl(filePath, limits);
  if (!scheme.empty()) {
    Error err(ErrorKind::kInvalidInput, "read " + filePath + ": unsupported document source \"" + scheme +
                                            "\": give a file path or an http(s) URL");
    log::Err("Reading spec from file system failed", {{"error", err}});
    return err;
  }
  // Only a regular file of bounded size: a device, a FIFO or a directory is refused before reading.
  auto bytes = ReadFile(filePath, limits.maxBytes);
  if (!bytes.ok()) {
    log::Err("Reading spec from file system failed", {{"error", bytes.error()}});
    return bytes.error();
  }
  return bytes;
}

Result<std::shared_ptr<openapi::Document>> ParseSpec(std::string bytes, const std::string& source,
                                                     const std::string& baseDir) {
  auto tree = openapi::DecodeTree(bytes, source);
  // Swapping with an empty string releases the buffer itself; clear() would normally keep its
  // capacity.
  std::string().swap(bytes);
  if (!tree.ok()) {
    log::Err("Unmarshalling spec failed", {{"error", tree.error()}});
    return tree.error();
  }
  // Guards the get_object() calls below, which need an object: a top-level list or scalar stops
  // here.
  if (!tree->is_object()) {
    log::Err("Unmarshalling spec failed, unknown format");
    return Error("unknown spec format");
  }
  openapi::LoadOptions opts;
  opts.Source = source;
  opts.BaseDir = baseDir;
  // Odd members are tolerated further on, but a document must at least say what it is.
  if (!tree->get_object().contains("swagger") && !tree->get_object().contains("openapi")) {
    Error err(source + ": not an OpenAPI or Swagger document (it has neither an \"openapi\" nor a \"swagger\" member)");
    log::Err("Unmarshalling spec failed, unknown format", {{"error", err}});
    return err;
  }
  // Tested before "openapi", so a tree carrying both members is treated as Swagger 2.0.
  if (tree->get_object().contains("swagger")) {
    log::Info("➔ Detected Swagger 2.0 (JSON/YAML) spec");
    auto converted = openapi::ConvertSwagger2(*tree);
    if (!converted.ok()) {
      // The repair drops alternatives from "items" arrays, so it is applied only once the
      // untouched tree has been rejected. It changes the tree in place, and an error reported
      // below is that of the second attempt.
      CleanSlackSpecPatterns(*tree);
      converted = openapi::ConvertSwagger2(*tree);
      if (!converted.ok()) {
        Error err(source + ": " + converted.error().message());
        log::Err("Unmarshalling Swagger 2.0 spec failed", {{"error", err}});
        return err;
      }
    }
    auto doc = openapi::LoadDocument(*converted, opts);
    if (!doc.ok()) {
      log::Err("conversion Swagger 2.0 spec failed", {{"error", doc.error()}});
      return doc.error();
    }
    return doc;
  }
  log::Info("➔ Detected OpenAPI 3.x (JSON/YAML). Parsing...");
  auto doc = openapi::LoadDocument(*tree, opts);
  if (!doc.ok()) {
    log::Err("Parsing OpenAPI 3.x (JSON/YAML) spec failed", {{"error", doc.error()}});
    return doc.error();
  }
  return doc;
}

}  // namespace quivra::catalogue
