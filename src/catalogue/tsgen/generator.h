#pragma once
// TypeScript declarations from schemas of the OpenAPI document model, for people and models to
// read (not compiled). Named component schemas become shared types declared once.
#include <boost/json/fwd.hpp>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>
#include <utility>

#include "config/catalogue.h"
#include "openapi/schema.h"

namespace quivra::tsgen {

// The named types of one document rendered once into its type table and shared by every
// declaration that reaches them, so generating all declarations of a document costs functions +
// types, not their product. A declaration keeps only the types it names itself (see
// config::TypeTable). Whoever changes a schema's description after rendering calls
// SetDescription: the types that show it are rendered again before the next declaration is made.
// Not shared across threads.
class TypeCache {
 public:
  TypeCache() : table_(std::make_shared<config::TypeTable>()) {}

  // Changes a schema's description and marks the rendered types that read it.
  void SetDescription(openapi::Schema& s, const std::string& description);

  // A name the document gives one of its own types ("Pet" of "#/components/schemas/Pet"): a type
  // renamed to stay clear of the language's own names never takes it.
  void Reserve(const std::string& name);
  // The name the type `ref` (named `name` by its reference) is declared and referred to under,
  // the same for every reference to its schema. Names of JavaScript globals and TypeScript's own
  // types ("Error", "Date", "Record") get the suffix "Object"; a name another type already holds
  // gets the next free number ("PetItem2").
  std::string NameFor(const std::string& name, const openapi::SchemaRef& ref);

  // The shared types of a declaration whose own rendering registered `roots` (names with their
  // references, each name once, in order): renders what is new or marked, then records the roots.
  config::SharedTypes Declare(const std::vector<std::pair<std::string, openapi::SchemaRef>>& roots);

  size_t size() const { return ids_.size(); }

 private:
  using Key = std::pair<std::string, const openapi::Schema*>;  // reference text, schema
  struct KeyHash {
    size_t operator()(const Key& k) const {
      return std::hash<std::string>()(k.first) ^ (std::hash<const void*>()(k.second) * 31);
    }
  };
  // The type of a registration, added (to be rendered) when first met.
  config::TypeTable::Id idFor(const std::string& name, const openapi::SchemaRef& ref);
  // Renders one type at the current revision; the first time also records what it refers to.
  void render(config::TypeTable::Id id, bool first);

  std::shared_ptr<config::TypeTable> table_;
  std::unordered_map<Key, config::TypeTable::Id, KeyHash> ids_;
  std::vector<openapi::SchemaRef> refs_;  // by id: the reference that renders it
  std::vector<std::string> declared_;     // by id: its declared name
  std::vector<config::TypeTable::Id> unrendered_;
  std::unordered_map<const openapi::Schema*, std::vector<config::TypeTable::Id>> readers_;
  std::vector<config::TypeTable::Id> stale_;  // read a description that changed since
  uint32_t revision_ = 0;
  std::unordered_map<std::string, std::string> names_;  // name and schema (or reference) -> declared name
  std::unordered_set<std::string> reserved_, taken_;
};

// True for the names a declared type must not take: JavaScript's global objects, TypeScript's
// built-in and utility types, reserved words, and the declarations' own names.
bool IsReservedTypeName(std::string_view name);

class Generator {
 public:
  // An empty header uses the generic one. With a cache, named types come from it (and go into it).
  explicit Generator(std::string header = "", TypeCache* cache = nullptr);

  // Renders a named type's schema for the cache: its text, the names it registers (in order)
  // and the schemas it reads.
  std::string renderNamed(openapi::Schema* s, std::vector<std::pair<std::string, openapi::SchemaRef>>& registrations,
                          std::vector<const openapi::Schema*>& reads);

  // The declaration and its shared types as held by the cache (its own when none was given); the
  // texts equal those of Generate.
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
  std::string enumText(const openapi::Schema& s);

  void registerName(const std::string& name, const openapi::SchemaRef& ref);
  void noteRead(const openapi::Schema* s) {
    if (reads_ && s) reads_->push_back(s);
  }

  std::string header_;
  std::unique_ptr<TypeCache> own_;  // when no cache was given
  TypeCache* cache_ = nullptr;
  std::unordered_map<std::string, openapi::SchemaRef> registry_;
  std::vector<std::string> registered_;  // names in the order first registered
  // While a named type is rendered for the cache: what it registers and which schemas it reads.
  std::vector<std::pair<std::string, openapi::SchemaRef>>* registrations_ = nullptr;
  std::vector<const openapi::Schema*>* reads_ = nullptr;
  int level_ = 0;  // nesting of parseSchema calls; bounded so that no schema recurses forever
  size_t used_ = 0;  // bytes of property lines written so far; bounded per declaration
};

// Texts from schemas are hostile: these put them where they land without letting them end the
// comment, the string or the declaration they stand in.

// At most `max` bytes of `text`, cut at a character boundary and marked with "…" when cut.
std::string TruncateText(std::string_view text, size_t max);
// A double-quoted string literal (JSON escapes; line separators and backticks escaped too, so the
// literal stays on its line and never closes a Markdown code fence).
std::string TsString(std::string_view text);
// A property key: plain identifiers as they are, everything else as a string literal.
std::string PropertyKey(const std::string& name);
// One line of a documentation comment: line breaks and control characters become blanks and
// "*/" is written "*\/".
std::string CommentLine(std::string_view text, size_t max);
// The name a named schema is declared under: an identifier made of the name's letters and digits.
std::string SafeTypeName(const std::string& name);

// "pet_item" -> "PetItem", "[dog]" -> "Dog"; texts with a space are left alone.
std::string cleanTypeName(const std::string& text);

// The "%v" text form of a JSON value: numbers shortest (exponent from 1e+06), null "<nil>",
// arrays "[a b]", objects "map[k:v]" sorted by key.
std::string FormatV(const boost::json::value& v);

}  // namespace quivra::tsgen
