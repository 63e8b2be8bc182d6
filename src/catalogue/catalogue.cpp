#include "catalogue/catalogue.h"

#include <re2/re2.h>

#include "catalogue/bm25/bm25.h"
#include "config/loader.h"
#include "util/format.h"
#include "util/log.h"

namespace quivra::catalogue {

std::string OperationMethodName(const std::string& operationId, const std::string& httpMethod,
                                const std::string& path) {
  std::string name = operationId;
  if (name.empty()) {
    std::string p;
    for (char c : path) {
      if (c == '/') p += '_';
      else if (c != '{' && c != '}') p += c;
    }
    name = ToLower(httpMethod) + "_" + p;
  }
  RE2::GlobalReplace(&name, config::NonIdentifierPattern(), "_");
  RE2::GlobalReplace(&name, config::UnderscoreRunPattern(), "_");
  size_t b = name.find_first_not_of('_');
  if (b == std::string::npos) return "";
  size_t e = name.find_last_not_of('_');
  return name.substr(b, e - b + 1);
}

std::string ToolMethodName(const std::string& toolName) {
  std::string name = toolName;
  RE2::GlobalReplace(&name, config::NonIdentifierPattern(), "_");
  return name;
}

std::string NamespaceOrDefault(const std::string& ns) { return ns.empty() ? "sdk" : ns; }

std::string UniqueFullName(config::Config& conf, const std::string& ns, const std::string& method) {
  std::string full = ns + "." + method;
  if (conf.toolUsed.count(full)) full += "1";
  conf.toolUsed.insert(full);
  return full;
}

void RecordNamespace(config::Config& conf, const std::string& ns, const std::string& description) {
  if (conf.nsUsed.count(ns)) log::Info("➔ using namespace", {{"name_space", ns}});
  else conf.nsUsed.insert(ns);
  log::Info("➔ Using name space", {{"name_space", ns}});
  auto& list = conf.NameSpaces[ns];
  if (!description.empty()) list.push_back(description);
}

void AddSdkFunction(config::Config& conf, config::Tool tool, config::ToolMetadata meta, const std::string& ns) {
  std::string name = meta.Name;
  conf.ToolMetaData.push_back(std::move(meta));
  log::Info("adding SDK method", {{"method_name", name}});
  if (conf.ToolsToCall.count(name)) {
    log::Err("method is already present in name space!", {{"method_name", name}});
    return;
  }
  conf.ToolsToCall.emplace(name, std::move(tool));
  conf.nsStats[ns] += 1;
  log::Info("✅ method created", {{"method_name", name}});
}

std::string GetLogMessage(const config::Config& conf, int indent, const std::string& marker, const std::string& text) {
  if (conf.LogJson) return text;
  return std::string(indent > 0 ? indent : 0, ' ') + marker + " " + text;
}
std::string TopLine(const config::Config& conf, const std::string& text) { return GetLogMessage(conf, 0, "──", text); }
std::string SubLine(const config::Config& conf, const std::string& text) { return GetLogMessage(conf, 5, "└──", text); }

// The index reads the catalogue list in place: a large catalogue is hundreds of megabytes, and
// the list is frozen from here on (a Config moved later keeps its elements where they are).
void BuildSearchIndex(config::Config& conf) {
  // Each function's route ("GET /user") is searched with it.
  std::vector<std::string> routes;
  routes.reserve(conf.ToolMetaData.size());
  for (const auto& m : conf.ToolMetaData) {
    std::string route;
    if (auto it = conf.ToolsToCall.find(m.Name); it != conf.ToolsToCall.end() && !it->second.Path.empty()) {
      if (const auto* cfg = it->second.Backend.Config.if_object())
        if (const auto* method = cfg->if_contains("method"); method && method->is_string()) route = method->get_string();
      route += " " + it->second.Path;
    }
    routes.push_back(std::move(route));
  }
  conf.BM25Search = bm25::NewBM25Index(conf.ToolMetaData, std::move(routes));
}

void ShowSdkInfo(const config::Config& conf) {
  if (conf.ToolsToCall.empty()) return;
  log::Info("JS/TS SDK summary");
  for (const auto& m : conf.ToolMetaData)
    log::Info("➔ JS/TS SDK method available", {{"method_name", m.Name}, {"method_title", m.Title}});
  for (const auto& [ns, n] : conf.nsStats)
    log::Info("➔ JS/TS runtime namespace created", {{"methods_num", n}, {"namespace", ns}});
  log::Info("➔ JS/TS runtime SDK created", {{"methods_num_total", conf.ToolsToCall.size()},
                                           {"mode", "QUIVRa Meta Tool Search (TS/JS SDK runtime)"},
                                           {"jit_enabled", true}});
}

}  // namespace quivra::catalogue
