#pragma once
// The OpenAPI 3 document model (Swagger 2.0 documents are converted into it).
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "openapi/schema.h"

namespace quivra::openapi {

struct Info {
  std::string Title;
  std::string Summary;
  std::string Description;
  std::string Version;
};

struct ServerVariable {
  std::string Default;
  bool HasDefault = false;  // an empty default is still a default
  std::vector<std::string> Enum;
  std::string Description;
};

struct Server {
  std::string Url;
  std::string Description;
  // Variables in document order.
  std::vector<std::pair<std::string, ServerVariable>> Variables;
};

struct MediaType {
  SchemaRef Schema;
  std::optional<boost::json::value> Example;
  std::optional<boost::json::object> Encoding;  // as the document gives it
};

// Media types in document order.
using Content = std::vector<std::pair<std::string, MediaType>>;
const MediaType* FindMediaType(const Content& content, const std::string& name);

struct Parameter {
  std::string Name;
  std::string In;
  std::string Description;
  std::string Style;
  std::optional<bool> Explode;
  bool Required = false;
  bool Deprecated = false;
  SchemaRef Schema;
  Content ContentTypes;  // "content"
};

struct ParameterRef {
  std::string Ref;
  std::shared_ptr<Parameter> Value;
};

struct RequestBody {
  std::string Description;
  bool Required = false;
  Content ContentTypes;
};

struct RequestBodyRef {
  std::string Ref;
  std::shared_ptr<RequestBody> Value;
};

struct Response {
  std::string Description;
  Content ContentTypes;
};

struct ResponseRef {
  std::string Ref;
  std::shared_ptr<Response> Value;  // null for a response given as null
};

// One security requirement: scheme name -> scopes, in document order.
using SecurityRequirement = std::vector<std::pair<std::string, std::vector<std::string>>>;

struct Operation {
  std::string OperationId;
  std::string Summary;
  std::string Description;
  std::vector<std::string> Tags;
  std::vector<ParameterRef> Parameters;
  RequestBodyRef Body;  // Value null when there is none
  std::map<std::string, ResponseRef> Responses;  // ascending status keys
  bool Deprecated = false;
  std::optional<std::vector<SecurityRequirement>> Security;
};

struct PathItem {
  std::string Summary;
  std::string Description;
  std::vector<ParameterRef> Parameters;
  // Lower-case method ("get", "post", ...) -> operation.
  std::map<std::string, Operation> Operations;
  const Operation* Find(const std::string& method) const;
};

struct SecurityScheme {
  std::string Type;
  std::string Scheme;
  std::string Name;
  std::string In;
  std::string BearerFormat;
  std::string Description;
};

struct Components {
  std::map<std::string, SchemaRef> Schemas;
  std::map<std::string, std::shared_ptr<Parameter>> Parameters;
  std::map<std::string, std::shared_ptr<RequestBody>> RequestBodies;
  std::map<std::string, std::shared_ptr<Response>> Responses;
  // Absent when the document has no "securitySchemes" section at all.
  std::optional<std::map<std::string, SecurityScheme>> SecuritySchemes;
};

struct Document {
  std::string OpenApi;  // version text ("3.0.3", "3.1.0")
  Info Info_;
  std::vector<Server> Servers;
  bool HasPaths = false;
  // Path template -> item; a null item stands for a path given as null.
  std::map<std::string, std::shared_ptr<PathItem>> Paths;
  std::optional<Components> Components_;
  std::optional<std::vector<SecurityRequirement>> Security;
  // Owns every schema of the document; new schemas made for it go here too.
  std::shared_ptr<SchemaArena> Arena = std::make_shared<SchemaArena>();
};

}  // namespace quivra::openapi
