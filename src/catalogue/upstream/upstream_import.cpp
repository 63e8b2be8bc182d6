/*
 * Fills the catalogue with functions for the tools of upstream MCP servers. Listing reaches a
 * server and touches no catalogue, so it can run for several servers at once or ahead of a
 * catalogue update; importing then assigns method names, generates TypeScript for parameters and
 * result, and adds the tools. LoadMcpApiSpec does both for the configured servers, importing one
 * after the other, and records those that fail as unavailable; ImportUpstreamServer does both for
 * one server and changes the catalogue through its holder. A tool that cannot be translated is
 * skipped without failing its server.
 */
#include "catalogue/upstream/upstream_import.h"

#include <boost/json.hpp>
#include <map>
#include <thread>

#include "catalogue/catalogue.h"
#include "catalogue/tsgen/generator.h"
#include "config/loader.h"
#include "openapi/loader.h"
#include "openapi/validate.h"
#include "util/format.h"
#include "util/log.h"

namespace quivra::catalogue {
namespace json = boost::json;

namespace {

// Only a boolean true counts. Missing annotations, a missing hint or another type, such as the
// string "true", give false and the tool is admitted.
bool Destructive(const json::object& tool) {
  const json::value* a = tool.if_contains("annotations");
  const json::object* ao = a ? a->if_object() : nullptr;
  const json::value* d = ao ? ao->if_contains("destructiveHint") : nullptr;
  return d && d->is_bool() && d->get_bool();
}

std::string Text(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : "";
}

// The declared schema re-read into the document model; an absent schema gives an empty one.
Result<std::shared_ptr<const openapi::Schema>> DeclaredSchema(const json::object& tool, std::string_view key,
                                                              const std::string& fullName) {
  const json::value* v = tool.if_contains(key);
  json::value schema = v && !v->is_null() ? *v : json::value(json::object());
  auto s = openapi::SchemaFromJson(schema, fullName + " " + std::string(key));
  if (!s) return Error("failed to read " + std::string(key) + " of " + fullName + ": " + s.error().message(), s.error());
  return s;
}

// Builds one tool's entry and adds it; an error leaves the catalogue as it was.
Status TranslateTool(const config::Config& conf, Catalogue& cat, const config::McpServer& server, const UpstreamServer& upstream,
                     const Context& ctx, const std::string& ns, json::object info, const std::string& toolName,
                     const std::string& shownName, const std::string& fullName, const json::object& backendConfig) {
  // fullName must begin with ns and a dot: with ns "shop", "shop.getPet" is cut at 5 and leaves
  // "getPet".
  std::string method = fullName.substr(ns.size() + 1);
  config::ToolMetadata meta;
  meta.Name = fullName;
  meta.Title = TitleText(Text(info, "title"));
  meta.Description = DescriptionText(Text(info, "description"));
  // Insights, like Introspection below, are keyed by the name the upstream gives the tool, not by
  // the method name. This assignment replaces the list, so it has to come before the note on
  // renaming is appended.
  if (auto it = server.Insights.find(toolName); it != server.Insights.end() && !it->second.empty())
    meta.Insights = it->second;
  if (method != toolName)
    meta.Insights.push_back("`" + fullName + "` calls the upstream MCP tool named " + tsgen::TsString(shownName) +
                            (shownName.size() < toolName.size() ? " (name shortened here)" : "") + ".");
  // CommentLine keeps the name on one line and stops it from ending the header comments it is put
  // into below.
  std::string shownFullName = tsgen::CommentLine(fullName, kMaxMethodNameBytes * 4);

  log::Debug(SubLine(conf, "creating method output JSON schema"));
  // A schema inferred by introspection is preferred to the declared one. If introspection is not
  // configured for the tool, or fails, the declared schema is used, so a failure there costs a log
  // line and not the tool.
  std::shared_ptr<const openapi::Schema> output;
  if (auto it = server.Introspection.find(toolName); it != server.Introspection.end()) {
    auto inferred = upstream.introspectOutputSchema(ctx, info, it->second);
    if (inferred) output = *inferred;
    else log::Err("Could not introspect output schema for a tool", {{"tool_name", shownName}, {"error", inferred.error()}});
  }
  if (!output) {
    auto declared = DeclaredSchema(info, "outputSchema", fullName);
    if (!declared) return declared.error();
    output = *declared;
  }
  // Stores the schema that was chosen, so McpInfo, OutputSchema and the declaration describe the
  // same result. Introspection above still got info as the server sent it.
  info["outputSchema"] = openapi::SchemaToJson(*output);
  {
    tsgen::Generator gen("/* Call result type for method " + shownFullName + "*/");
    auto [ts, shared] = gen.Generate("Result", output.get());
    meta.OutputTs = std::move(ts);
    meta.OutputSharedTypes = config::MakeSharedTypes(shared);
  }
  log::Debug(SubLine(conf, "method output JSON schema created"));

  log::Debug(SubLine(conf, "creating method input JSON schema"));
  auto input = DeclaredSchema(info, "inputSchema", fullName);
  if (!input) return input.error();
  info["inputSchema"] = openapi::SchemaToJson(**input);
  {
    tsgen::Generator gen("/* Call parameters for method " + shownFullName + "*/");
    auto [ts, shared] = gen.Generate("Parameters", input->get());
    meta.InputTs = std::move(ts);
    meta.InputSharedTypes = config::MakeSharedTypes(shared);
  }
  log::Debug(SubLine(conf, "method input JSON schema created"));

  // The error returns all lie above, before the catalogue is touched. info can be moved because
  // nothing reads it afterwards.
  config::Tool tool;
  tool.McpInfo = std::move(info);
  tool.InputSchema = *input;
  tool.OutputSchema = output;
  tool.Backend.Type = "mcp";
  tool.Backend.Config = backendConfig;
  AddSdkFunction(cat, std::move(tool), std::move(meta), ns);
  return Ok();
}

// What one server's listing gave.
struct Listed {
  json::object backendConfig;
  // Both results start as errors, so an entry that was never filled reads as a failed server. A
  // listing with a value implies an upstream with a value; ImportServer depends on this.
  Result<UpstreamServer> upstream = Error("not listed");
  Result<ToolListing> listing = Error("not listed");
};

// Reaches one server and lists its tools (no catalogue change, so servers list concurrently).
Listed ListServer(const config::McpServer& server, const UpstreamConnector& connect, const Context& ctx) {
  Listed out;
  // A token may name an environment variable, as the other credentials of the file may.
  std::string token = server.AuthToken.empty() ? "" : config::getSecret(server.AuthToken);
  // Holds the resolved token, not the configured text. The same object opens the connection here
  // and is later used as Backend.Config for the tools imported from the server.
  out.backendConfig = json::object{{"endPoint", server.Url}, {"authToken", token}};
  log::Info("➔ Getting list of MCP-tools", {{"url", server.Url}});
  try {
    out.upstream = connect(out.backendConfig);
    if (out.upstream) out.listing = out.upstream->listTools(ctx);
    else out.listing = out.upstream.error();
  } catch (const std::exception& e) {
    out.listing = Error(ErrorKind::kInternal, std::string("listing the tools failed: ") + e.what());
  }
  return out;
}

Status ImportServer(const config::Config& conf, Catalogue& cat, const config::McpServer& server, Listed& listed,
                    const Context& ctx) {
  log::Info("➔ Parsing tools from external MCP-endpoint", {{"url", server.Url}});
  std::string ns = NamespaceOrDefault(server.NameSpace);
  // Must come before upstream is dereferenced, since a failed connection leaves an error there.
  if (!listed.listing) return listed.listing.error();
  const UpstreamServer& upstream = *listed.upstream;
  const json::object& backendConfig = listed.backendConfig;
  if (listed.listing->cut)
    log::Warn("⚠️  upstream MCP tool list is incomplete, importing the tools listed before it stopped",
              {{"url", server.Url}, {"tools_num", listed.listing->tools.size()}, {"error", *listed.listing->cut}});
  // The namespace is shown only for a server that offers something.
  RecordNamespace(cat, ns, server.Description);
  auto& tools = listed.listing->tools;
  log::Info("➔ Parsing MCP-tools", {{"tools_num", tools.size()}});

  // Names first, over every tool that will be offered: which tool keeps a plain name must not
  // depend on the order of the listing.
  std::vector<size_t> admitted;
  // Runs parallel to admitted: request k belongs to the tool at index admitted[k]. Destructive
  // tools are left out, so they do not claim a name that an offered tool could have.
  std::vector<NameRequest> requests;
  for (size_t i = 0; i < tools.size(); ++i) {
    if (!server.AllowDestructive && Destructive(tools[i])) continue;
    std::string name = Text(tools[i], "name");
    admitted.push_back(i);
    requests.push_back({name, SafeMethodName(ToolMethodName(name), name)});
  }
  // The callback reports names already used in this namespace, which matters when two servers
  // share one.
  std::vector<std::string> methods =
      AssignMethodNames(requests, [&](const std::string& m) { return cat.toolUsed.count(ns + "." + m) > 0; });
  // Leads from the index in the listing to the method name. With three tools of which number 1 is
  // destructive, admitted is {0, 2} and methodOf has the keys 0 and 2; the loop below takes a
  // missing key to mean destructive.
  std::map<size_t, std::string> methodOf;
  for (size_t k = 0; k < admitted.size(); ++k) methodOf[admitted[k]] = methods[k];

  // Per-tool lines are for debugging an import; an operator gets one summary per server and a
  // warning, naming the tool, for each tool left out.
  const size_t functionsBefore = cat.ToolsToCall.size();
  size_t destructive = 0, unnamed = 0, untranslatable = 0;
  for (size_t i = 0; i < tools.size(); ++i) {
    std::string toolName = Text(tools[i], "name");
    std::string shownName = tsgen::TruncateText(toolName, kMaxMethodNameBytes * 2);
    log::Debug(TopLine(conf, "🤖  translating MCP-tool into TS/JS SDK method"), {{"tool_name", shownName}});
    auto method = methodOf.find(i);
    if (method == methodOf.end()) {
      ++destructive;
      log::Debug(TopLine(conf, "⚠️  MCP-tool " + Quote(shownName) + ": destructive, left out (set allowDestructive to import it)"),
                 {{"tool_name", shownName}});
      continue;
    }
    if (toolName.empty() || method->second.empty()) {
      ++unnamed;
      log::Warn(TopLine(conf, "⚠️  MCP-tool " + Quote(shownName) + ": no name of its own, skipping"), {{"tool_name", shownName}});
      continue;
    }
    std::string fullName = ns + "." + method->second;
    RecordFullName(cat, fullName);
    if (method->second != toolName)
      log::Debug(SubLine(conf, "MCP-tool renamed for the SDK"), {{"tool_name", shownName}, {"method_name", fullName}});
    Status translated;
    // A tool that throws is counted as untranslatable and the loop goes on with the next.
    try {
      translated = TranslateTool(conf, cat, server, upstream, ctx, ns, std::move(tools[i]), toolName, shownName, fullName,
                                 backendConfig);
    } catch (const std::exception& e) {
      translated = Error(ErrorKind::kInternal, std::string("translating the tool failed: ") + e.what());
    }
    if (!translated) {
      ++untranslatable;
      log::Warn(TopLine(conf, "⚠️  MCP-tool " + Quote(shownName) + ": cannot be translated, skipping"),
                {{"tool_name", shownName}, {"error", translated.error()}});
    }
  }
  // Gives, for example, "no name of its own: 2, cannot be translated: 1", and stays empty when
  // nothing was skipped for these reasons.
  std::string reasons;
  if (unnamed) reasons += "no name of its own: " + std::to_string(unnamed);
  if (untranslatable) reasons += (reasons.empty() ? "" : ", ") + std::string("cannot be translated: ") + std::to_string(untranslatable);
  const size_t created = cat.ToolsToCall.size() - functionsBefore;
  if (destructive > 0) {
    log::Info("➔ Upstream MCP server imported",
              {{"url", server.Url}, {"name_space", ns}, {"functions_created", created},
               {"skipped_destructive", destructive}, {"destructive_option", "allowDestructive"},
               {"skipped_other", unnamed + untranslatable}, {"skipped_reasons", reasons}});
  } else {
    log::Info("➔ Upstream MCP server imported",
              {{"url", server.Url}, {"name_space", ns}, {"functions_created", created},
               {"skipped_destructive", destructive}, {"skipped_other", unnamed + untranslatable},
               {"skipped_reasons", reasons}});
  }
  // Skipped tools do not make the import fail, even if none is left, so the server does not count
  // as unavailable.
  return Ok();
}

// Lists one server within the context, an exception counting as its failure.
Listed ListServerSafely(const config::McpServer& server, const UpstreamConnector& connect, const Context& ctx) {
  // ListServer catches standard exceptions from connecting and listing; this also covers the rest,
  // such as resolving the token. LoadMcpApiSpec calls it in threads, where an escaping exception
  // would end the process, hence the catch-all as well.
  try {
    return ListServer(server, connect, ctx);
  } catch (const std::exception& e) {
    Listed out;
    out.upstream = Error(ErrorKind::kInternal, std::string("listing the server failed: ") + e.what());
    out.listing = out.upstream.error();
    return out;
  } catch (...) {
    Listed out;
    out.upstream = Error(ErrorKind::kInternal, "listing the server failed");
    out.listing = out.upstream.error();
    return out;
  }
}

Status ImportServerSafely(const config::Config& conf, Catalogue& cat, const config::McpServer& server, Listed& listed,
                          const Context& ctx) {
  // Covers what is thrown outside the handler for single tools, for example while names are
  // assigned.
  try {
    return ImportServer(conf, cat, server, listed, ctx);
  } catch (const std::exception& e) {
    return Error(ErrorKind::kInternal, std::string("importing the server failed: ") + e.what());
  }
}

void ForgetUnavailable(Catalogue& cat, size_t server) {
  std::erase_if(cat.Unavailable, [server](const UnavailableUpstream& u) { return u.server == server; });
}

}  // namespace

Status LoadMcpApiSpec(const config::Config& conf, Catalogue& cat, const UpstreamConnector& connect,
                      const UpstreamImportOptions& options) {
  if (!conf.McpApiConf) return Ok();
  const auto& servers = conf.McpApiConf->Servers;
  Context all = Context::Background().WithTimeout(options.overall);
  // A new budget per call, cut off by the overall one: with 60 s overall and 20 s per server, a
  // call at second 50 would run to 70, so the overall context ending at 60 is returned. Listing
  // and importing a server each get a budget of their own.
  auto bounded = [&] {
    Context one = all.WithTimeout(options.perServer);
    return *all.Deadline() < *one.Deadline() ? all : one;
  };
  // Servers are listed at once, each within its own time: a slow one delays the start by its
  // budget, not by the sum of all.
  std::vector<Listed> listed(servers.size());
  {
    // The vector of results has its full size before a thread starts and each thread writes only
    // its own element, so no lock is needed for it. The joins finish the writes before the import
    // reads them.
    std::vector<std::thread> listers;
    listers.reserve(servers.size());
    // i is captured by value because the loop changes it while threads run. bounded() is called
    // inside the thread, so the time counts from there.
    for (size_t i = 0; i < servers.size(); ++i)
      listers.emplace_back([&, i] { listed[i] = ListServerSafely(servers[i], connect, bounded()); });
    for (auto& t : listers) t.join();
  }
  // One after the other in configured order, as the imports share the catalogue and the name check
  // of one must see the names taken by those before it.
  for (size_t i = 0; i < servers.size(); ++i) {
    Status st = ImportServerSafely(conf, cat, servers[i], listed[i], bounded());
    // The others and the start go on; the server is recorded as unavailable and tried again later.
    if (!st) {
      log::Err("⚠️  upstream MCP server is unavailable, starting without its functions",
               {{"url", servers[i].Url}, {"error", st.error()}});
      // Removes an older entry first, so the server is not recorded twice.
      ForgetUnavailable(cat, i);
      cat.Unavailable.push_back({i, NamespaceOrDefault(servers[i].NameSpace), servers[i].Url, st.error().message()});
    }
  }
  return Ok();
}

Result<ImportedUpstream> ImportUpstreamServer(const config::Config& conf, size_t server, CatalogueHolder& holder,
                                              const UpstreamConnector& connect, const Context& ctx) {
  if (!conf.McpApiConf || server >= conf.McpApiConf->Servers.size())
    return Error(ErrorKind::kNotFound, "no upstream MCP server " + std::to_string(server));
  const auto& s = conf.McpApiConf->Servers[server];
  // Reaching and listing the server is the slow part: it happens before the catalogue is locked.
  Listed listed = ListServerSafely(s, connect, ctx);
  // A server that cannot be listed leaves the catalogue untouched, its Unavailable entry included.
  if (!listed.listing) return listed.listing.error();
  if (ctx.Cancelled()) return Error(ErrorKind::kCancelled, "import of " + s.Url + " stopped: " + ctx.Err());
  ImportedUpstream out;
  Status st = holder.Update([&](Catalogue& draft) -> Status {
    size_t before = draft.ToolsToCall.size();
    if (Status imported = ImportServerSafely(conf, draft, s, listed, ctx); !imported) return imported;
    // The import passes the same context to introspection, and it may have been cancelled since
    // the check above.
    if (ctx.Cancelled()) return Error(ErrorKind::kCancelled, "import of " + s.Url + " stopped: " + ctx.Err());
    // Reached only after the import succeeded; a failed attempt returns earlier and does not clear
    // the entry.
    ForgetUnavailable(draft, server);
    out.ns = NamespaceOrDefault(s.NameSpace);
    out.functions = draft.ToolsToCall.size() - before;
    return Ok();
  });
  // out is filled inside the callback and is meaningful only when the update succeeded.
  if (!st) return st.error();
  return out;
}

}  // namespace quivra::catalogue
