#pragma once
// What a resource backend offers, and the record of a resource it lists dynamically.
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "mcp/types.h"
#include "util/error.h"

namespace quivra::backends {

struct DynamicResource {
  std::string URI;
  std::string Name;
  std::string Description;
  std::string MIMEType;
  config::BackendInfo Backend;
};

class ResourceBackend {
 public:
  virtual ~ResourceBackend() = default;
  // What the backend serves under `uri`; empty when it serves only the declared resource.
  virtual Result<std::vector<DynamicResource>> GetDynamicResources(const std::string& uri,
                                                                   const std::string& mimeType) = 0;
  // The read handler for a declared resource; `tmpl` is its parsed URI template or null.
  virtual mcp::ResourceHandler GetResourceHandler(std::shared_ptr<const uritemplate::Template> tmpl,
                                                  const std::string& mimeType) = 0;
};

}  // namespace quivra::backends
