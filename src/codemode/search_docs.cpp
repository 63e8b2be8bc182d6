#include "codemode/search_docs.h"

#include <boost/json.hpp>
#include <cctype>
#include <map>
#include <sstream>

#include "codemode/answers.h"
#include "openapi/schema.h"
#include "util/log.h"

namespace quivra::codemode {
namespace {

constexpr size_t kMaxResults = 3;
constexpr size_t kMaxTypesAsked = 20;
// A query is a phrase, not a document: longer ones are refused before they are split into terms.
constexpr size_t kMaxQueryBytes = 4096;
constexpr size_t kMaxQueryTerms = 64;

// Runs of letters and digits (any byte from 0x80 counts as a letter), counted up to `stop`.
size_t countTerms(std::string_view q, size_t stop) {
  size_t n = 0;
  bool in = false;
  for (unsigned char c : q) {
    bool word = std::isalnum(c) || c >= 0x80;
    if (word && !in && ++n > stop) return n;
    in = word;
  }
  return n;
}

void Append(std::string& doc, std::initializer_list<std::string_view> parts) {
  for (auto p : parts) doc.append(p);
}

using Registry = std::map<std::string_view, const config::SharedType*>;

std::string Entry(std::string_view name, const std::string& decl) {
  std::string e;
  Append(e, {"**", name, "**:\n\n```typescript\n", decl, "```\n\n"});
  return e;
}

// Whole declarations while they fit in `room` (which shrinks); the others by name only, with
// how to ask for them.
void AppendRegistry(std::string& doc, const char* title, const Registry& registry, size_t* room) {
  if (registry.empty()) return;
  doc += title;
  std::vector<std::string> left;
  for (const auto& [name, t] : registry) {
    std::string e = Entry(name, t->Declaration);
    if (room && e.size() > *room) {
      left.emplace_back(name);
      continue;
    }
    if (room) *room -= e.size();
    doc += e;
  }
  if (!left.empty()) {
    std::string names, query;
    for (const auto& n : left) {
      names += (names.empty() ? "`" : ", `") + n + "`";
      query += (query.empty() ? "" : " ") + n;
    }
    doc += "**Declarations left out to keep this answer short:** " + names + ".\n";
    doc += "Call `search_docs` with the query \"type " + query +
           "\" (up to " + std::to_string(kMaxTypesAsked) + " names) to read them.\n\n";
  }
  doc += "---\n\n";
}

}  // namespace

std::string SearchDocs::getToolPayloadJson(const openapi::Schema& schema) const {
  if (schema.Properties.empty()) return "";
  {
    std::shared_lock lock(examplesMu_);
    if (auto it = examples_.find(&schema); it != examples_.end()) return it->second;
  }
  std::string text = example_(schema);
  std::unique_lock lock(examplesMu_);
  return examples_.try_emplace(&schema, std::move(text)).first->second;
}

Result<mcp::CallToolResult> SearchDocs::Handle(const Context&, const mcp::CallToolRequest& req) {
  boost::system::error_code ec;
  boost::json::value args = boost::json::parse(req.arguments.empty() ? "{}" : req.arguments, ec);
  if (ec || !args.is_object()) {
    std::string why = ec ? ec.message() : "arguments are not a JSON object";
    log::Err("Failed to unmarshal arguments", {{"error", why}});
    return PlainError("failed to parse parameters");
  }
  auto it = args.get_object().find("query");
  if (it == args.get_object().end() || !it->value().is_string()) {
    log::Err("Failed to read parameter query");
    return PlainError("failed to read parameter query");
  }
  std::string_view asked = it->value().get_string();
  if (asked.size() > kMaxQueryBytes)
    return PlainError("the query is too long: at most " + std::to_string(kMaxQueryBytes) + " bytes (this one has " +
                      std::to_string(asked.size()) + "); search for one thing at a time");
  if (countTerms(asked, kMaxQueryTerms) > kMaxQueryTerms)
    return PlainError("the query has too many words: at most " + std::to_string(kMaxQueryTerms) +
                      "; search for one thing at a time");
  std::string query(asked);
  if (auto types = typeAnswer(query)) return MarkdownResult(std::move(*types), false);

  std::vector<const config::ToolMetadata*> hits = search_ ? search_(query, kMaxResults) : std::vector<const config::ToolMetadata*>{};
  if (hits.size() > kMaxResults) hits.resize(kMaxResults);

  std::string doc;
  size_t size = 1024 + query.size();
  for (const auto* m : hits) size += 1024 + m->InputTs.size() + m->OutputTs.size() + m->Description.size();
  doc.reserve(size);
  std::string sessionId = req.session ? req.session->Id() : "";
  if (markIntro_(sessionId)) {
    doc += "# General instructions before using SDK!\n\n";
    doc += "**IMPORTANT** - These namespaces are available and must be used as much as possible to complete user's task\n\n";
    for (const auto& [ns, descriptions] : conf_.NameSpaces) {
      Append(doc, {"## namespace `", ns, "`\n\n"});
      for (const auto& d : descriptions) Append(doc, {d, "\n\n"});
    }
    doc += "\n---\n\n";
  }
  Append(doc, {"### Search Results for: \"", query, "\"\nFound ", std::to_string(hits.size()),
               " highly relevant SDK functions matching your query.\nReview the signatures below to select the "
               "appropriate action to write JavaScript code:\n\n"});

  // Type name -> declaration; the first declaration met for a name stays.
  Registry inputRegistry, responseRegistry;
  for (size_t i = 0; i < hits.size(); ++i) {
    const config::ToolMetadata& meta = *hits[i];
    const std::string& name = meta.Name;
    auto tool = conf_.ToolsToCall.find(name);
    if (tool == conf_.ToolsToCall.end()) continue;
    const openapi::Schema* input = tool->second.InputSchema.get();
    if (!input) {
      log::Err("Failed to get input json schema, skipping", {{"tool_name", name}});
      continue;
    }
    bool payload = !input->Properties.empty();

    Append(doc, {"#### ", std::to_string(i + 1), ". `", name, "(", payload ? "payload" : "", ")` [Relevance: ",
                 i == 0 ? "High" : "Medium", "]\n\n", meta.Title, "\n"});
    if (meta.Description == meta.Title) doc += "\n\n";
    else Append(doc, {meta.Description, "\n\n"});
    if (!meta.Insights.empty()) {
      doc += "##### Important Insights!\n\n";
      for (const auto& ins : meta.Insights) Append(doc, {" * ", ins, "\n"});
      doc += "\n\n";
    }
    doc += "**Payload Structure:**\n\n";
    if (!payload) {
      doc += "No input payload.\n\n";
    } else if (!meta.InputTs.empty()) {
      Append(doc, {"**Input Payload TypeScript Type Declaration**\n\n```typescript\n", meta.InputTs, "```\n\n"});
      if (!meta.InputSharedTypes.empty()) {
        doc += "Please see **Input Payload TypeScript Shared Types Declaration Registry**\n\n";
        for (const auto& t : meta.InputSharedTypes) inputRegistry.emplace(t->Name, t.get());
      }
    }
    Append(doc, {"**Example Usage Code:**\n\n```javascript\nconst result = await ", name, "(", getToolPayloadJson(*input),
                 ");\nreturn result;\n```\n\n**Expected Response Structure:**\n\n"});
    if (!meta.OutputTs.empty()) {
      Append(doc, {"**Response TypeScript Type Declaration**\n\n```typescript\n", meta.OutputTs, "```\n\n"});
      if (!meta.OutputSharedTypes.empty()) {
        doc += "Please see **Response TypeScript Shared Types Declaration Registry**\n\n";
        for (const auto& t : meta.OutputSharedTypes) responseRegistry.emplace(t->Name, t.get());
      }
    } else {
      doc += "No Output.\n\n";
    }
    doc += "---\n\n";
  }
  // The functions are always shown whole; past the budget the shared types give way.
  size_t budget = kDefaultMaxBytes;
  if (conf_.Governance && conf_.Governance->SearchDocsMaxBytes) budget = conf_.Governance->SearchDocsMaxBytes;
  if (inputRegistry.empty() && responseRegistry.empty()) return MarkdownResult(std::move(doc), false);
  std::string full = doc;
  AppendRegistry(full, "### Input Payload TypeScript Shared Types Declaration Registry\n\n", inputRegistry, nullptr);
  AppendRegistry(full, "### Response TypeScript Shared Types Declaration Registry\n\n", responseRegistry, nullptr);
  if (full.size() <= budget) return MarkdownResult(std::move(full), false);
  size_t room = budget > doc.size() ? budget - doc.size() : 0;
  AppendRegistry(doc, "### Input Payload TypeScript Shared Types Declaration Registry\n\n", inputRegistry, &room);
  AppendRegistry(doc, "### Response TypeScript Shared Types Declaration Registry\n\n", responseRegistry, &room);
  return MarkdownResult(std::move(doc), false);
}

std::optional<std::string> SearchDocs::typeAnswer(const std::string& query) {
  if (query.rfind("type ", 0) != 0) return std::nullopt;
  std::istringstream words(query.substr(5));
  std::vector<std::string> names;
  for (std::string w; words >> w;) {
    if (names.size() == kMaxTypesAsked) break;
    names.push_back(w);
  }
  if (names.empty()) return std::nullopt;
  std::call_once(typesIndexed_, [this] {
    config::ForEachSharedType(conf_.ToolMetaData, [this](const config::SharedType& t) { typesByName_.emplace(t.Name, &t); });
  });
  std::string doc = "### Shared Type Declarations for: \"" + query + "\"\n\n";
  for (const auto& n : names) {
    auto it = typesByName_.find(n);
    if (it == typesByName_.end()) return std::nullopt;  // an ordinary query that starts with "type"
    doc += Entry(n, it->second->Declaration);
  }
  return doc;
}

boost::json::object SearchDocs::Definition(const config::Config& conf) {
  boost::json::object query{
      {"type", "string"},
      {"description",
       "Natural language keywords or specific function names to look up (e.g., 'fetch user transactions' or "
       "'billing'). See examples for some available items to search"}};
  if (conf.ToolsToCall.size() <= 100) {
    boost::json::array examples;
    std::map<std::string, const config::ToolMetadata*> metaByName;
    for (const auto& m : conf.ToolMetaData) metaByName.emplace(m.Name, &m);
    for (const auto& [name, tool] : conf.ToolsToCall) {
      std::string ns = name.substr(0, name.find('.'));
      std::string title, description;
      if (auto it = metaByName.find(name); it != metaByName.end()) {
        title = it->second->Title;
        description = it->second->Description;
      }
      examples.push_back(boost::json::string(ns + ", " + (title.empty() ? description : title)));
    }
    query["examples"] = std::move(examples);
  }
  return boost::json::object{
      {"name", "search_docs"},
      {"title", "Search the JavaScript SDK documentation and API reference manual to get functions relevant to user's request."},
      {"description",
       "Search the SDK documentation and API reference manual. Use this whenever you need to find the correct function "
       "names and parameter layouts to write a JavaScript code required to complete the user's request."},
      {"inputSchema",
       {{"type", "object"}, {"properties", {{"query", std::move(query)}}}, {"required", boost::json::array{"query"}}}},
      {"annotations",
       {{"destructiveHint", false}, {"idempotentHint", true}, {"openWorldHint", false}, {"readOnlyHint", true}}},
  };
}

}  // namespace quivra::codemode
