// Obtaining and recognising an OpenAPI document.
#include <curl/curl.h>

#include <boost/json.hpp>
#include <filesystem>

#include "catalogue/openapi_import/openapi_import.h"
#include "openapi/loader.h"
#include "util/files.h"
#include "util/log.h"

namespace quivra::catalogue {
namespace json = boost::json;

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
      if (json::value* t = o.if_contains("type"); t && t->is_string() && t->get_string() == "null") *t = "string";
      for (auto& kv : o) stack.push_back(&kv.value());
    } else if (v->is_array()) {
      for (auto& e : v->get_array()) stack.push_back(&e);
    }
  }
}

namespace {

size_t Collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

}  // namespace

Result<std::string> FetchSpec(const std::string& filePath) {
  if (filePath.rfind("http://", 0) == 0 || filePath.rfind("https://", 0) == 0) {
    CURL* curl = curl_easy_init();
    if (!curl) return Error("cannot create an HTTP client");
    std::string body;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_URL, filePath.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) {
      Error err("Get \"" + filePath + "\": " + (errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc)));
      log::Err("Getting spec from Web failed", {{"error", err}});
      return err;
    }
    return body;
  }
  std::error_code ec;
  if (std::filesystem::is_directory(filePath, ec)) {
    Error err("read " + filePath + ": is a directory");
    log::Err("Reading spec from file system failed", {{"error", err}});
    return err;
  }
  auto bytes = ReadFile(filePath);
  if (!bytes.ok()) {
    log::Err("Reading spec from file system failed", {{"error", bytes.error()}});
    return bytes.error();
  }
  return bytes;
}

Result<std::shared_ptr<openapi::Document>> ParseSpec(std::string bytes, const std::string& source,
                                                     const std::string& baseDir) {
  auto tree = openapi::DecodeTree(bytes, source);
  std::string().swap(bytes);
  if (!tree.ok()) {
    log::Err("Unmarshalling spec failed", {{"error", tree.error()}});
    return tree.error();
  }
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
  if (tree->get_object().contains("swagger")) {
    log::Info("➔ Detected Swagger 2.0 (JSON/YAML) spec");
    auto converted = openapi::ConvertSwagger2(*tree);
    if (!converted.ok()) {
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
