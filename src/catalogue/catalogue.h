#pragma once
// The SDK-function catalogue: names, namespaces, adding entries, the search index, the summary,
// and the entry points that fill it.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/catalogue.h"
#include "config/config.h"
#include "util/error.h"

namespace quivra::bm25 {
class InvertedIndexBM25;
}

namespace quivra::catalogue {

// An upstream MCP server whose functions are missing: it could not be reached or imported.
struct UnavailableUpstream {
  size_t server = 0;  // index in the "mcpApi" servers list
  std::string ns;
  std::string url;
  std::string error;
};

// The SDK functions on offer: what scripts can call, their documentation, their namespaces and
// the search index over them.
//
// A catalogue is filled as a draft by one thread (the importers), then handed to Finish, which
// indexes it; from then on it is const and shared (CatalogueHolder publishes it), so any thread
// reads it without a lock. It is never copied: the index points into `ToolMetaData` (moving the
// object keeps the elements where they are); Draft makes a new draft from a published one.
struct Catalogue {
  Catalogue() = default;
  Catalogue(const Catalogue&) = delete;
  Catalogue& operator=(const Catalogue&) = delete;
  Catalogue(Catalogue&&) = default;
  Catalogue& operator=(Catalogue&&) = default;

  std::set<std::string> nsUsed;
  std::map<std::string, int64_t> nsStats;
  std::set<std::string> toolUsed;            // every full name handed out
  std::map<std::string, config::Tool> ToolsToCall;  // SDK function full name -> Tool
  std::vector<config::ToolMetadata> ToolMetaData;
  std::map<std::string, std::vector<std::string>> NameSpaces;  // namespace -> descriptions
  std::shared_ptr<bm25::InvertedIndexBM25> BM25Search;       // set by Finish
  std::vector<UnavailableUpstream> Unavailable;               // upstream servers left out, in list order
  uint64_t generation = 0;  // set by the holder when published; a later catalogue has a larger one

  // Whether scripts find nothing under `ns` because its only sources are unavailable upstreams.
  bool NamespaceUnavailable(const std::string& ns) const;
  // The unavailable upstream behind `ns`, or null.
  const UnavailableUpstream* UnavailableIn(const std::string& ns) const;
};

// The namespaces that have no functions because their upstreams are unavailable, each once, in
// the order of the servers. (A namespace that another server fills is not among them.)
std::vector<std::string> UnavailableNamespaces(const Catalogue& cat);
// What a client is told about an unavailable namespace (search answers, scripts naming it).
std::string UnavailableText(const std::string& ns);

// A new draft holding everything of `published` but its index (the functions and their
// documentation are copied).
Catalogue Draft(const Catalogue& published);
// Indexes a filled draft and makes it read-only.
std::shared_ptr<Catalogue> Finish(Catalogue draft);

// Method name of an OpenAPI operation: the operationId, else method + path
// ("get" "/pets/{petId}" -> "get__pets_petId"), then non-identifier characters become "_",
// runs of "_" collapse and leading/trailing "_" go.
std::string OperationMethodName(const std::string& operationId, const std::string& httpMethod,
                                const std::string& path);
// Method name of an upstream MCP tool: non-identifier characters become "_" (nothing collapsed).
std::string ToolMethodName(const std::string& toolName);
// "sdk" when empty.
std::string NamespaceOrDefault(const std::string& ns);

// Longest method name; longer ones are cut and given the suffix of their original name.
inline constexpr size_t kMaxMethodNameBytes = 64;
// Caps on what an import keeps of a title and a description.
inline constexpr size_t kMaxTitleBytes = 256;
inline constexpr size_t kMaxDescriptionBytes = 4096;

// Names a script cannot use for a function of a namespace object: a "then" makes `await ns` wait
// forever, the others shadow what every object has.
bool ReservedMethodName(std::string_view method);
// The stable suffix of a name: "_" and six hexadecimal digits of its original's hash.
std::string NameSuffix(std::string_view original);
// A method name within the length cap and outside the reserved names ("then" -> "then_").
std::string SafeMethodName(std::string method, std::string_view original);

// One function to name: the source's own name (an operation without an id: its method and path)
// and the method name the character rule makes of it.
struct NameRequest {
  std::string original;
  std::string candidate;
};
// Method names for one source's functions, whatever their order: a candidate equal to its
// original keeps it; a candidate nobody else asks for and that is not taken keeps it; every
// other gets the suffix of its original. An empty name: even that is taken (the same original
// listed twice), so the function cannot be named. `taken` tells which methods are in use already.
std::vector<std::string> AssignMethodNames(const std::vector<NameRequest>& requests,
                                           const std::function<bool(const std::string&)>& taken);
// Records a full name as handed out.
void RecordFullName(Catalogue& cat, const std::string& fullName);

// A title on one line for Markdown: line breaks become blanks, code fences are escaped, capped.
std::string TitleText(std::string_view text);
// A description for Markdown: line breaks normalised, code fences and leading heading marks
// escaped, control characters blanked, capped.
std::string DescriptionText(std::string_view text);

// Registers a namespace for one source (OpenAPI document or upstream server) with its description.
void RecordNamespace(Catalogue& cat, const std::string& ns, const std::string& description);

// Appends the metadata and stores the tool under meta.Name unless that name is taken (then the
// first entry stays and the metadata is still listed).
void AddSdkFunction(Catalogue& cat, config::Tool tool, config::ToolMetadata meta, const std::string& ns);

// Tree form of import log lines: the text unchanged with JSON logs, else indent spaces, marker,
// a space and the text.
std::string GetLogMessage(const config::Config& conf, int indent, const std::string& marker, const std::string& text);
// Top-level entry and sub-step forms used by the importers.
std::string TopLine(const config::Config& conf, const std::string& text);
std::string SubLine(const config::Config& conf, const std::string& text);

// Imports every configured OpenAPI document into `cat` (nothing when no section is configured).
Status LoadOpenApiSpec(const config::Config& conf, Catalogue& cat);

// Builds cat.BM25Search over cat.ToolMetaData.
void BuildSearchIndex(Catalogue& cat);

// Logs the SDK summary (nothing when the catalogue is empty).
void ShowSdkInfo(const Catalogue& cat);

}  // namespace quivra::catalogue
