#pragma once
// TypeScript declarations from schemas of the OpenAPI document model, for people and models to
// read (not compiled). Named component schemas become shared types declared once.
#include <boost/json/fwd.hpp>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>
#include <utility>

#include "config/catalogue.h"
#include "openapi/schema.h"

namespace quivra::tsgen {

// The named types of one document rendered once and shared by every declaration that reaches
// them, so generating all declarations of a document costs functions + types, not their product.
// A rendered type stays valid while the schemas it read keep their descriptions: whoever changes
// a description afterwards calls SetDescription. Not shared across threads.
class TypeCache {
 public:
  struct Entry {
    std::shared_ptr<const config::SharedType> type;  // declared name and export line
    // The names the rendering registered, in order, each with its reference.
    std::vector<std::pair<std::string, openapi::SchemaRef>> registrations;
  };
  using Key = std::pair<std::string, const openapi::Schema*>;

  // Changes a schema's description and drops the rendered types that read it.
  void SetDescription(openapi::Schema& s, const std::string& description);

  // The closure of shared types last computed for a declaration whose own rendering registered
  // `roots` (names, references, in order), while no rendered type has been dropped since.
  const config::SharedTypes* Closure(const std::string& roots) const;
  void StoreClosure(const std::string& roots, config::SharedTypes types);

  const Entry* Find(const Key& k) const;
  const Entry& Store(const Key& k, Entry e, const std::vector<const openapi::Schema*>& read);
  size_t size() const { return count_; }

 private:
  // By schema, then by reference text (a schema is nearly always reached through one text).
  std::unordered_map<const openapi::Schema*, std::vector<std::pair<std::string, Entry>>> entries_;
  std::unordered_map<const openapi::Schema*, std::vector<Key>> readers_;
  size_t count_ = 0;
  uint64_t generation_ = 0;  // advances whenever a rendered type is dropped
  std::unordered_map<std::string, std::pair<uint64_t, config::SharedTypes>> closures_;
};

class Generator {
 public:
  // An empty header uses the generic one. With a cache, named types come from it (and go into it).
  explicit Generator(std::string header = "", TypeCache* cache = nullptr);

  // The declaration and its shared types as instances held by the cache (ascending names).
  // Needs a cache; the texts equal those of Generate.
  std::pair<std::string, config::SharedTypes> GenerateShared(const std::string& name, const openapi::SchemaRef& root);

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

  // Named types reached from the declaration: declared name -> type (first one stays).
  config::SharedTypes::List sharedTypes();
  void registerName(const std::string& name, const openapi::SchemaRef& ref);
  void noteRead(const openapi::Schema* s) {
    if (reads_ && s) reads_->push_back(s);
  }

  std::string header_;
  TypeCache* cache_ = nullptr;
  std::unordered_map<std::string, openapi::SchemaRef> registry_;
  std::vector<std::string> unprocessed_;  // registered names not yet rendered
  // While a named type is rendered for the cache: what it registers and which schemas it reads.
  std::vector<std::pair<std::string, openapi::SchemaRef>>* registrations_ = nullptr;
  std::vector<const openapi::Schema*>* reads_ = nullptr;
  int level_ = 0;  // nesting of parseSchema calls; bounded so that no schema recurses forever
};

// "pet_item" -> "PetItem", "[dog]" -> "Dog"; texts with a space are left alone.
std::string cleanTypeName(const std::string& text);

// The "%v" text form of a JSON value: numbers shortest (exponent from 1e+06), null "<nil>",
// arrays "[a b]", objects "map[k:v]" sorted by key.
std::string FormatV(const boost::json::value& v);

}  // namespace quivra::tsgen
