#pragma once
// The "file" backend: serves declared resources from the local file system. A resource reads a
// file or lists a directory; its path may be a text template filled from the variables of the
// resource's URI template, and a directory may be expanded at start-up into one resource per entry.
//
// Reads stay inside the served tree: the directory part of the configured path before its first
// template action (the configured directory itself for a plain directory path). A templated path
// that would leave it ("..", an absolute path, a symlink pointing out) is refused, and so is a
// directory entry or walked entry that is a symlink pointing out. Immutable after New; safe to use
// from many reads at once. With walk-through, devices, FIFOs and sockets are skipped.
#include <boost/json/fwd.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backends/backend.h"
#include "backends/limits.h"
#include "mcp/types.h"
#include "util/context.h"
#include "util/error.h"

namespace quivra::texttemplate {
class Template;
}

namespace quivra::backends::file {

// The backend's "config" object.
struct Config {
  std::string Path;                // "path": file or directory; a template when it contains "{{"
  bool EnableWalkthrough = false;  // "enableWalkThrough"
  bool FileHeadInDesc = false;     // "fileHeadInDesc"
};

// Decodes the config object (keys matched without regard to case, unknown keys ignored).
Result<Config> DecodeConfig(const boost::json::value& config);

class FileBackend : public ResourceBackend {
 public:
  struct State;
  explicit FileBackend(std::shared_ptr<const State> state) : state_(std::move(state)) {}

  // With walk-through on and a directory path: the directory itself, then every entry of its tree,
  // depth-first in lexical order, each with a backend config {"path": <entry path>}.
  Result<std::vector<DynamicResource>> GetDynamicResources(const std::string& uri,
                                                           const std::string& mimeType) override;
  // The read handler; it keeps the backend's state alive on its own.
  mcp::ResourceHandler GetResourceHandler(std::shared_ptr<const uritemplate::Template> tmpl,
                                          const std::string& mimeType) override;

  // What the handler does for a requested URI. Only regular files are read (opened without
  // waiting, so a FIFO cannot hold the read); devices, FIFOs and sockets in a directory are left
  // out; the file contents of one read are bounded by Limits::maxResourceBytes; `ctx` is checked
  // between chunks. Errors name the requested URI, never a server path.
  Result<mcp::ReadResourceResult> Read(const Context& ctx, const uritemplate::Template* tmpl,
                                       const std::string& mimeType, const std::string& uri) const;

  // The text of a sub-directory's record: "<uri>/<name>\n" for each entry, in name order.
  Result<std::string> getSubDirContents(const std::string& uri, const std::string& dir) const;

  const Config& conf() const;
  // The compiled path template, or null.
  const texttemplate::Template* pathTemplate() const;

 private:
  Result<mcp::ReadResourceResult> read(const Context& ctx, const uritemplate::Template* tmpl,
                                       const std::string& mimeType, const std::string& uri) const;
  std::shared_ptr<const State> state_;
};

// Decodes the config, refuses an empty "path" ("path is not set") and compiles a templated path
// (template name "FilePath").
Result<std::unique_ptr<FileBackend>> New(const boost::json::value& config, const Limits& limits = {});

// One regular file as resource contents: text for text types, base64 "blob" otherwise; the MIME
// type is detected from the name and content, `defaultMime` when neither tells. At most the
// default Limits::maxResourceBytes are read.
Result<mcp::ResourceContents> GetFileAsResource(const std::string& path, const std::string& uri,
                                                const std::string& defaultMime);

}  // namespace quivra::backends::file
