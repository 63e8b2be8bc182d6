#pragma once
// The SDK-function catalogue held by Config: names, namespaces, adding entries, the summary,
// and the start-up entry points that fill it and index it.
#include <string>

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
// namespace "." method, with "1" appended when the name was handed out before; records the result.
std::string UniqueFullName(config::Config& conf, const std::string& ns, const std::string& method);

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
