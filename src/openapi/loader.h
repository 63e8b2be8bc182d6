#pragma once
// Reading OpenAPI documents: JSON or YAML bytes to a JSON tree, the tree to the document model
// with every "$ref" resolved, and Swagger 2.0 trees converted to OpenAPI 3 trees.
#include <boost/json/value.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "openapi/document.h"
#include "util/error.h"

namespace quivra::openapi {

// Decodes JSON or YAML (JSON is tried first when the text starts like JSON). `source` names the
// input in error messages, which carry line and column where the parser knows them.
// YAML merge keys ("<<") are not expanded; anchors and aliases are.
// A JSON tree lives in one memory arena, freed when the tree and every value copied from it with
// its memory resource are gone; whatever outlives the tree is copied with the default resource.
Result<boost::json::value> DecodeTree(std::string_view bytes, const std::string& source);

struct LoadOptions {
  // Names the document in error messages (a file path or URL).
  std::string Source;
  // Directory that relative external references ("other.yaml#/...") are read from; empty means
  // external references stay unresolved.
  std::string BaseDir;
};

// Builds the OpenAPI 3 model from a decoded tree. Members of the wrong JSON type fail with the
// member's location; references that cannot be resolved stay unresolved (logged as a warning).
Result<std::shared_ptr<Document>> LoadDocument(const boost::json::value& tree, const LoadOptions& options);

// DecodeTree + LoadDocument.
Result<std::shared_ptr<Document>> LoadDocumentFromBytes(std::string_view bytes, const LoadOptions& options);

// Reads a file; external references are resolved relative to its directory.
Result<std::shared_ptr<Document>> LoadDocumentFromFile(const std::string& path);

// Decodes a Swagger 2.0 tree (members of the wrong type are an error) and converts it to an
// OpenAPI 3.0 tree: definitions, parameters (body and formData become request bodies), responses,
// produces/consumes, host/basePath/schemes -> servers, securityDefinitions -> securitySchemes.
Result<boost::json::value> ConvertSwagger2(const boost::json::value& swagger);

// Builds a schema from a standalone JSON Schema (such as an MCP tool's "inputSchema"); local
// references ("#/$defs/X", "#/definitions/X") resolve within it. The result owns its arena.
// Members of the wrong JSON type fail with their location.
Result<std::shared_ptr<const Schema>> SchemaFromJson(const boost::json::value& schema, const std::string& source = "schema");


}  // namespace quivra::openapi
