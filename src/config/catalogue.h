#pragma once
// The searchable description of one SDK function (one element of the catalogue list).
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
// The shared types a declaration refers to: ascending names, each once. The list itself is shared
// between declarations that reach the same types, so holding it costs one pointer.
class SharedTypes {
 public:
  using List = std::vector<std::shared_ptr<const SharedType>>;
  SharedTypes() = default;
  explicit SharedTypes(std::shared_ptr<const List> list) : list_(std::move(list)) {}
  explicit SharedTypes(List list) : list_(std::make_shared<const List>(std::move(list))) {}
  List::const_iterator begin() const { return list_ ? list_->begin() : Empty().begin(); }
  List::const_iterator end() const { return list_ ? list_->end() : Empty().end(); }
  bool empty() const { return !list_ || list_->empty(); }
  size_t size() const { return list_ ? list_->size() : 0; }
  const std::shared_ptr<const SharedType>& front() const { return *begin(); }

 private:
  static const List& Empty() {
    static const List empty;
    return empty;
  }
  std::shared_ptr<const List> list_;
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

}  // namespace config
}  // namespace quivra
