#pragma once
// TypeScript declarations from schemas of the OpenAPI document model, for people and models to
// read (not compiled). Named component schemas become shared types declared once.
#include <boost/json/fwd.hpp>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "openapi/schema.h"

namespace quivra::tsgen {

class Generator {
 public:
  // An empty header uses the generic one.
  explicit Generator(std::string header = "");

  // The declaration of `name` (header, root comment, export line) and the shared types it
  // refers to (declared name -> export line).
  std::pair<std::string, std::map<std::string, std::string>> Generate(const std::string& name,
                                                                       const openapi::SchemaRef& root);
  // The same for a schema held without a reference (nothing is modified).
  std::pair<std::string, std::map<std::string, std::string>> Generate(const std::string& name,
                                                                       const openapi::Schema* root);

  std::string parseSchema(const openapi::SchemaRef& ref, int depth, bool withComment, const std::string& hint);
  std::string joinNodes(const std::vector<openapi::SchemaRef>& nodes, const std::string& sep, int depth);
  static std::string buildJSDocBlock(const openapi::Schema& s, int depth);

 private:
  std::string objectBody(const openapi::Schema& s, int depth, bool withComment, const std::string& hint);
  std::string render(const openapi::Schema& s, int depth, bool withComment, const std::string& hint);

  std::string header_;
  std::map<std::string, openapi::SchemaRef> registry_;
  int level_ = 0;  // nesting of parseSchema calls; bounded so that no schema recurses forever
};

// "pet_item" -> "PetItem", "[dog]" -> "Dog"; texts with a space are left alone.
std::string cleanTypeName(const std::string& text);

// The "%v" text form of a JSON value: numbers shortest (exponent from 1e+06), null "<nil>",
// arrays "[a b]", objects "map[k:v]" sorted by key.
std::string FormatV(const boost::json::value& v);

}  // namespace quivra::tsgen
