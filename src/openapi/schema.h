#pragma once
// The schema model of an OpenAPI document. Schemas live in an arena owned by their document and
// point at each other with plain pointers, so reference cycles cost nothing and never leak.
// Whoever keeps a schema beyond the document holds it through an aliasing shared_ptr that keeps
// the whole arena alive (see SchemaArena::Share).
#include <boost/json/value.hpp>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace quivra::openapi {

class Schema;

// An optional value held on the heap: the size of a pointer when absent, which most schemas'
// rarer keywords are (a large document holds hundreds of thousands of schemas). Copies copy it.
template <class T>
class Boxed {
 public:
  Boxed() = default;
  Boxed(const Boxed& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  Boxed& operator=(T v) {
    p_ = std::make_unique<T>(std::move(v));
    return *this;
  }

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return p_ != nullptr; }
  const T& operator*() const { return *p_; }
  T& operator*() { return *p_; }
  const T* operator->() const { return p_.get(); }
  T* operator->() { return p_.get(); }
  void reset() { p_.reset(); }

 private:
  std::unique_ptr<T> p_;
};

// An optional bound or count in the space of the value: the one value no document states stands
// for "absent" (NaN for a number; for a count, the largest one, and a stated count that large is
// kept one below it, which bounds nothing either way).
template <class T>
class Compact {
  static_assert(std::is_same_v<T, double> || std::is_same_v<T, uint64_t>);
  static constexpr T kNone = std::numeric_limits<T>::has_quiet_NaN ? std::numeric_limits<T>::quiet_NaN()
                                                                    : std::numeric_limits<T>::max();

 public:
  Compact() = default;
  Compact& operator=(T v) {
    v_ = v;
    if constexpr (std::is_same_v<T, uint64_t>) {
      if (v_ == kNone) --v_;
    }
    return *this;
  }
  Compact& operator=(const std::optional<T>& v) {
    if (v) *this = *v;
    else v_ = kNone;
    return *this;
  }

  bool has_value() const {
    if constexpr (std::is_same_v<T, double>) return !std::isnan(v_);
    else return v_ != kNone;
  }
  explicit operator bool() const { return has_value(); }
  T operator*() const { return v_; }
  T value_or(T other) const { return has_value() ? v_ : other; }
  friend bool operator==(const Compact& a, T b) { return a.has_value() && a.v_ == b; }

 private:
  T v_ = kNone;
};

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
  std::vector<SchemaRef> AllOf;
  std::vector<SchemaRef> AnyOf;
  std::vector<SchemaRef> OneOf;
  SchemaRef Not;
  Boxed<Discriminator> Discriminator_;
  std::vector<boost::json::value> Enum;
  Boxed<boost::json::value> Const;
  Boxed<boost::json::value> Example;  // present only when the document gives one
  Boxed<boost::json::value> Default;
  Compact<double> Minimum;
  Compact<double> Maximum;
  bool ExclusiveMinimum = false;  // with Minimum: the bound itself is excluded
  bool ExclusiveMaximum = false;
  Compact<double> MultipleOf;
  Compact<uint64_t> MinLength, MaxLength, MinItems, MaxItems, MinProperties, MaxProperties;
  std::optional<bool> AdditionalPropertiesAllowed;  // additionalProperties given as a boolean
  bool Nullable = false;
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
