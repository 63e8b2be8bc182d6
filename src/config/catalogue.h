#pragma once
// The searchable description of one SDK function (one element of the catalogue list).
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quivra {
namespace openapi {
class Schema;
}

namespace config {

// One shared TypeScript declaration: the type name and its export line. The functions of one
// document hold the same instances, so a type used by many functions is stored once.
struct SharedType {
  std::string Name;
  std::string Declaration;
};
using SharedTypeList = std::vector<std::shared_ptr<const SharedType>>;

// The named types of one document and the names each one refers to. A declaration keeps only the
// types it names itself; the types it reaches through them are listed when an answer needs them,
// so the catalogue grows with functions + types, not their product. A type is rendered again
// only when a description it shows changed while the document was imported; each declaration
// reads the renderings current when it was made. Filled by the import, read-only afterwards
// (then safe to read from any thread).
class TypeTable {
 public:
  using Id = uint32_t;

  // A new type referred to as `name` (the last part of its reference, "Pet").
  Id Add(std::string name);
  // The types its rendering refers to, in the order it met them.
  void SetRefers(Id id, std::vector<Id> refers) { types_[id].Refers = std::move(refers); }
  // A rendering that holds from `revision` on (revisions of one type ascend).
  void AddRendering(Id id, uint32_t revision, std::shared_ptr<const SharedType> type) {
    types_[id].Renderings.emplace_back(revision, std::move(type));
  }

  // The shared types reached from `roots` (the types a declaration names itself, each name once)
  // as they read at `revision`, breadth first (ascending names within one step), each declared
  // name once: the first type met with it.
  SharedTypeList Reach(const std::vector<Id>& roots, uint32_t revision) const;
  // Each declared name once (its first rendering), ascending.
  void ForEachType(const std::function<void(const SharedType&)>& fn) const;

 private:
  struct Type {
    std::string Name;
    std::vector<Id> Refers;
    std::vector<std::pair<uint32_t, std::shared_ptr<const SharedType>>> Renderings;
  };
  const std::shared_ptr<const SharedType>& At(Id id, uint32_t revision) const;

  std::vector<Type> types_;
};

// The shared types a declaration refers to, each name once, in the order reached. Either a list (shared
// between declarations that reach the same types, so holding it costs one pointer) or the roots
// of a declaration in its document's type table, listed each time the types are read.
class SharedTypes {
 public:
  using List = SharedTypeList;
  // Walks a list that it keeps alive: a listed table closure lives as long as its iterator.
  class Iterator {
   public:
    using value_type = std::shared_ptr<const SharedType>;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    explicit Iterator(std::shared_ptr<const List> list) : list_(std::move(list)) {}
    const value_type& operator*() const { return (*list_)[i_]; }
    const value_type* operator->() const { return &(*list_)[i_]; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    void operator++(int) { ++i_; }
    bool operator==(std::default_sentinel_t) const { return !list_ || i_ >= list_->size(); }

   private:
    std::shared_ptr<const List> list_;
    size_t i_ = 0;
  };

  SharedTypes() = default;
  explicit SharedTypes(std::shared_ptr<const List> list) : list_(std::move(list)) {}
  explicit SharedTypes(List list) : list_(std::make_shared<const List>(std::move(list))) {}
  SharedTypes(std::shared_ptr<const TypeTable> table, std::vector<TypeTable::Id> roots, uint32_t revision)
      : table_(std::move(table)), roots_(std::move(roots)), revision_(revision) {}

  // The types themselves (listed from the table when held as roots).
  std::shared_ptr<const List> list() const;
  Iterator begin() const { return Iterator(list()); }
  std::default_sentinel_t end() const { return {}; }
  bool empty() const { return table_ ? roots_.empty() : (!list_ || list_->empty()); }
  size_t size() const { return list()->size(); }
  std::shared_ptr<const SharedType> front() const { return *begin(); }

  // The table the types come from (null for a plain list).
  const TypeTable* table() const { return table_.get(); }

 private:
  std::shared_ptr<const List> list_;
  std::shared_ptr<const TypeTable> table_;
  std::vector<TypeTable::Id> roots_;
  uint32_t revision_ = 0;
};

// Shared types from declared name -> export line (ascending names, as the map holds them).
inline SharedTypes MakeSharedTypes(const std::map<std::string, std::string>& types) {
  SharedTypes::List list;
  list.reserve(types.size());
  for (const auto& [name, decl] : types) list.push_back(std::make_shared<const SharedType>(SharedType{name, decl}));
  return SharedTypes(std::move(list));
}

struct ToolMetadata {
  std::string Name;         // namespace "." method
  std::string Title;
  std::string Description;
  std::string InputSchema;   // JSON text; stays empty
  std::string OutputSchema;  // JSON text; stays empty
  std::vector<std::string> Tags;
  std::shared_ptr<const openapi::Schema> SuccessSchema;  // stays absent
  std::string OutputTs;  // TypeScript declaration "Result"
  std::string InputTs;   // TypeScript declaration "Parameters"
  SharedTypes OutputSharedTypes;
  SharedTypes InputSharedTypes;
  std::vector<std::string> Insights;
};

// Every shared type the declarations of `functions` reach, in catalogue order (a document's table
// is read whole where its first function stands); a declared name may come more than once.
void ForEachSharedType(const std::vector<ToolMetadata>& functions, const std::function<void(const SharedType&)>& fn);

}  // namespace config
}  // namespace quivra
