#pragma once
// The SDK-function catalogue held by Config: names, namespaces, adding entries, the summary,
// and the start-up entry points that fill it and index it.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "util/error.h"

namespace quivra::catalogue {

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
void RecordFullName(config::Config& conf, const std::string& fullName);

// A title on one line for Markdown: line breaks become blanks, code fences are escaped, capped.
std::string TitleText(std::string_view text);
// A description for Markdown: line breaks normalised, code fences and leading heading marks
// escaped, control characters blanked, capped.
std::string DescriptionText(std::string_view text);

// Registers a namespace for one source (OpenAPI document or upstream server) with its description.
void RecordNamespace(config::Config& conf, const std::string& ns, const std::string& description);

// Appends the metadata and stores the tool under meta.Name unless that name is taken (then the
// first entry stays and the metadata is still listed).
void AddSdkFunction(config::Config& conf, config::Tool tool, config::ToolMetadata meta, const std::string& ns);

// Tree form of import log lines: the text unchanged with JSON logs, else indent spaces, marker,
// a space and the text.
std::string GetLogMessage(const config::Config& conf, int indent, const std::string& marker, const std::string& text);
// Top-level entry and sub-step forms used by the importers.
std::string TopLine(const config::Config& conf, const std::string& text);
std::string SubLine(const config::Config& conf, const std::string& text);

// Imports every configured OpenAPI document (nothing when no section is configured).
Status LoadOpenApiSpec(config::Config& conf);

// Builds conf.BM25Search over conf.ToolMetaData.
void BuildSearchIndex(config::Config& conf);

// Logs the SDK summary (nothing when the catalogue is empty).
void ShowSdkInfo(const config::Config& conf);

}  // namespace quivra::catalogue
