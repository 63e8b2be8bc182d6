#pragma once
// The schema model of an OpenAPI document. Schemas live in an arena owned by their document and
// point at each other with plain pointers, so reference cycles cost nothing and never leak.
// Whoever keeps a schema beyond the document holds it through an aliasing shared_ptr that keeps
// the whole arena alive (see SchemaArena::Share).
#include <boost/json/value.hpp>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quivra::openapi {

class Schema;

// A place where a schema is used: the "$ref" text as written (empty for inline schemas) and the
// resolved schema (null when absent or unresolvable).
struct SchemaRef {
  std::string Ref;
  Schema* Value = nullptr;

  bool present() const { return Value != nullptr || !Ref.empty(); }
};

struct Discriminator {
  std::string PropertyName;
  std::map<std::string, std::string> Mapping;
};

class Schema {
 public:
  std::vector<std::string> Type;  // empty: no type given
  bool Nullable = false;
  std::string Title;
  std::string Description;
  std::string Format;
  std::string Pattern;
  // Properties in document order.
  std::vector<std::pair<std::string, SchemaRef>> Properties;
  std::vector<std::string> Required;
  SchemaRef Items;
  std::vector<SchemaRef> PrefixItems;
  // additionalProperties: a schema, or a plain boolean, or absent.
  SchemaRef AdditionalProperties;
  std::optional<bool> AdditionalPropertiesAllowed;
  std::vector<SchemaRef> AllOf;
  std::vector<SchemaRef> AnyOf;
  std::vector<SchemaRef> OneOf;
  SchemaRef Not;
  std::optional<Discriminator> Discriminator_;
  std::vector<boost::json::value> Enum;
  std::optional<boost::json::value> Const;
  std::optional<boost::json::value> Example;  // present only when the document gives one
  std::optional<boost::json::value> Default;
  std::optional<double> Minimum;
  std::optional<double> Maximum;
  bool ExclusiveMinimum = false;  // with Minimum: the bound itself is excluded
  bool ExclusiveMaximum = false;
  std::optional<double> MultipleOf;
  std::optional<uint64_t> MinLength, MaxLength, MinItems, MaxItems, MinProperties, MaxProperties;
  bool UniqueItems = false;
  bool Deprecated = false;
  bool ReadOnly = false;
  bool WriteOnly = false;

  // Convenience lookups.
  const SchemaRef* Property(const std::string& name) const;
  SchemaRef* Property(const std::string& name);
  // Adds or replaces a property, keeping the first position of the name.
  void SetProperty(const std::string& name, SchemaRef ref);
  bool IsRequired(const std::string& name) const;
  // Exactly one type entry equal to `t`.
  bool TypeIs(const char* t) const { return Type.size() == 1 && Type[0] == t; }
  bool HasExample() const { return Example.has_value() && !Example->is_null(); }
};

// Owns every schema of one document (and those the import creates for it).
class SchemaArena : public std::enable_shared_from_this<SchemaArena> {
 public:
  Schema* New() { return &schemas_.emplace_back(); }
  // A shared handle to `s` (which must live in this arena) that keeps the arena alive.
  std::shared_ptr<const Schema> Share(const Schema* s) const {
    return std::shared_ptr<const Schema>(shared_from_this(), s);
  }
  size_t size() const { return schemas_.size(); }

 private:
  std::deque<Schema> schemas_;  // deque: addresses stay stable as it grows
};

}  // namespace quivra::openapi
