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
// Ascending names, each once.
using SharedTypes = std::vector<std::shared_ptr<const SharedType>>;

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
