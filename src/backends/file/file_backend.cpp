#include "backends/file/file_backend.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "backends/resource_helpers.h"
#include "config/json_decode.h"
#include "util/base64.h"
#include "util/mime.h"
#include "util/text_template.h"
#include "util/utf8.h"

namespace quivra::backends::file {
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr size_t kHeadSize = 512;

// Errors of this file carry only the reason in their message, so that what reaches a client names
// no server path; the cause holds "<op> <path>: <reason>" for the log and for start-up errors.
Error PathError(std::string reason, std::string withPath) { return Error(std::move(reason), Error(std::move(withPath))); }

// The reason in lower case like our other internal errors.
Error SysError(std::string_view op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return PathError(reason, fmt::format("{} {}: {}", op, path, reason));
}

Error OutsideError(const std::string& path) {
  return PathError("it leads outside the served directory",
                   fmt::format("refusing path {:?}: it leads outside the served directory", path));
}

// What start-up and the log show: the innermost text, which names the path.
Error WithPath(const Error& e) { return Error(e.root().message()); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens a regular file for reading. O_NONBLOCK keeps open() of a FIFO from waiting for a writer;
// the type is then checked on the descriptor itself, so a path swapped in between is no way around.
Result<int> OpenRegular(const std::string& path, struct stat* st) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return SysError("open", path, errno);
  if (::fstat(fd, st) != 0) {
    int err = errno;
    ::close(fd);
    return SysError("stat", path, err);
  }
  if (!S_ISREG(st->st_mode)) {
    ::close(fd);
    return PathError("not a regular file", fmt::format("open {}: not a regular file", path));
  }
  return fd;
}

Error TooLarge(const std::string& path, uint64_t limit) {
  std::string reason = fmt::format("the contents exceed the limit of {} bytes", limit);
  return PathError(reason, fmt::format("read {}: {}", path, reason));
}

// Reads a whole regular file of at most `budget` bytes, checking `ctx` between chunks.
Result<std::string> ReadWholeFile(const Context& ctx, const std::string& path, uint64_t budget, uint64_t limit) {
  struct stat st {};
  auto opened = OpenRegular(path, &st);
  if (!opened.ok()) return opened.error();
  Fd fd(opened.value());
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > budget) return TooLarge(path, limit);
  std::string data;
  data.reserve(static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    if (ctx.Cancelled()) return Error(ctx.Err());
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", path, errno);
    }
    if (n == 0) break;
    // The file may have grown since it was measured.
    if (data.size() + static_cast<size_t>(n) > budget) return TooLarge(path, limit);
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

// The first bytes of a regular file, in one read.
Result<std::string> ReadHead(const std::string& path) {
  struct stat st {};
  auto opened = OpenRegular(path, &st);
  if (!opened.ok()) return opened.error();
  Fd fd(opened.value());
  std::string head(kHeadSize, '\0');
  ssize_t n;
  do {
    n = ::read(fd.get(), head.data(), kHeadSize);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return SysError("read", path, errno);
  head.resize(static_cast<size_t>(n));
  return head;
}

// Entry names of a directory in ascending order.
Result<std::vector<std::string>> ListDir(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return SysError("open", path, errno);
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) return SysError("readdirent", path, err);
  std::sort(names.begin(), names.end());
  return names;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Whether `child` equals `parent` or lies beneath it (both absolute and normal).
bool IsBeneath(const fs::path& child, const fs::path& parent) {
  auto c = child.begin();
  for (auto p = parent.begin(); p != parent.end(); ++p, ++c) {
    if (p->empty() && std::next(p) == parent.end()) return true;  // trailing separator
    if (c == child.end() || *c != *p) return false;
  }
  return true;
}

// The served tree: the directory lexically bounding templated paths and its resolved form.
struct Root {
  fs::path lexical;   // absolute, normal
  fs::path resolved;  // symlinks resolved
};

Result<Root> MakeRoot(const std::string& dir) {
  std::error_code ec;
  fs::path abs = fs::absolute(dir.empty() ? fs::path(".") : fs::path(dir), ec);
  if (ec) return SysError("stat", dir, ec.value());
  Root r;
  r.lexical = abs.lexically_normal();
  r.resolved = fs::canonical(abs, ec);
  if (ec) return SysError("stat", dir.empty() ? "." : dir, ec.value());
  return r;
}

// Resolves `path` and checks it stays inside `root`; returns the resolved path to open. The
// lexical check comes first so nothing outside the tree is ever touched, not even by a stat.
Result<std::string> Confine(const Root& root, const std::string& path, bool lexicalCheck) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(path), ec);
  if (ec) return SysError("stat", path, ec.value());
  if (lexicalCheck && !IsBeneath(abs.lexically_normal(), root.lexical)) return OutsideError(path);
  fs::path resolved = fs::canonical(abs, ec);
  if (ec) return SysError("stat", path, ec.value());
  if (!IsBeneath(resolved, root.resolved)) return OutsideError(path);
  return resolved.string();
}

bool IsSymlink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

struct FileBackend::State {
  Config conf;
  Limits limits;
  std::shared_ptr<const texttemplate::Template> pathTemplate;
  // The directory bounding templated paths: the configured path up to its first action, cut
  // after the last "/" ("" means the working directory).
  std::string fixedDir;
};

// ---------------------------------------------------------------- construction

Result<Config> DecodeConfig(const json::value& config) {
  Config c;
  if (config.is_null()) return c;
  auto obj = config::decode::AsObject(config, "");
  if (!obj.ok()) return obj.error();
  auto member = [&](std::string_view key, auto& field) { return config::decode::Member(obj.value(), key, field); };
  if (Status s = member("path", c.Path); !s) return s.error();
  if (Status s = member("enableWalkThrough", c.EnableWalkthrough); !s) return s.error();
  if (Status s = member("fileHeadInDesc", c.FileHeadInDesc); !s) return s.error();
  return c;
}

Result<std::unique_ptr<FileBackend>> New(const json::value& config, const Limits& limits) {
  auto conf = DecodeConfig(config);
  if (!conf.ok()) return conf.error();
  if (conf->Path.empty()) return Error("path is not set");
  auto state = std::make_shared<FileBackend::State>();
  state->conf = std::move(conf.value());
  state->limits = limits;
  const std::string& path = state->conf.Path;
  size_t action = path.find("{{");
  if (action != std::string::npos) {
    auto t = texttemplate::Parse("FilePath", path);
    if (!t.ok()) return t.error();
    state->pathTemplate = t.value();
    size_t slash = path.rfind('/', action);
    state->fixedDir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  }
  return std::make_unique<FileBackend>(std::move(state));
}

const Config& FileBackend::conf() const { return state_->conf; }
const texttemplate::Template* FileBackend::pathTemplate() const { return state_->pathTemplate.get(); }

// ---------------------------------------------------------------- reading

namespace {

// Reads `openPath` (a resolved path) and types it by the name it was asked for; `budget` is what is
// left of the read's byte limit and is reduced by what was read.
Result<mcp::ResourceContents> FileContents(const Context& ctx, const std::string& openPath, const std::string& name,
                                           const std::string& uri, const std::string& defaultMime, uint64_t* budget,
                                           uint64_t limit) {
  auto data = ReadWholeFile(ctx, openPath, *budget, limit);
  if (!data.ok()) return data.error();
  *budget -= data->size();
  mcp::ResourceContents c;
  c.uri = uri;
  c.mimeType = mime::DetectMime(name, std::string_view(data.value()), defaultMime);
  if (IsText(c.mimeType)) {
    c.text = std::move(data.value());
  } else {
    c.blob = Base64Encode(data.value());
  }
  return c;
}

}  // namespace

Result<mcp::ResourceContents> GetFileAsResource(const std::string& path, const std::string& uri,
                                                const std::string& defaultMime) {
  uint64_t budget = Limits{}.maxResourceBytes;
  return FileContents(Context::Background(), path, path, uri, defaultMime, &budget, budget);
}

Result<std::string> FileBackend::getSubDirContents(const std::string& uri, const std::string& dir) const {
  auto names = ListDir(dir);
  if (!names.ok()) return names.error();
  std::string out;
  for (const auto& name : names.value()) {
    out += uri;
    out += '/';
    out += name;
    out += '\n';
  }
  return out;
}

Result<mcp::ReadResourceResult> FileBackend::Read(const Context& ctx, const uritemplate::Template* tmpl,
                                                  const std::string& mimeType, const std::string& uri) const {
  auto r = read(ctx, tmpl, mimeType, uri);
  if (r.ok()) return r;
  // The client learns which of its URIs failed and why, never where the file lies.
  return Error("failed to read resource " + uri + ": " + r.error().message(), r.error());
}

Result<mcp::ReadResourceResult> FileBackend::read(const Context& ctx, const uritemplate::Template* tmpl,
                                                  const std::string& mimeType, const std::string& uri) const {
  const State& st = *state_;
  const uint64_t limit = st.limits.maxResourceBytes;
  uint64_t budget = limit;
  json::object args = GetArgumentsFromURI(tmpl, uri);
  std::string path = st.conf.Path;  // what is opened
  std::string name = st.conf.Path;  // what the contents are typed by
  std::optional<Root> root;
  if (st.pathTemplate) {
    auto rendered = texttemplate::Execute(*st.pathTemplate, json::value(std::move(args)));
    if (!rendered.ok()) {
      return Error("failed to apply path template\n" + rendered.error().message(), rendered.error());
    }
    auto r = MakeRoot(st.fixedDir);
    if (!r.ok()) return r.error();
    root = std::move(r.value());
    auto confined = Confine(*root, rendered.value(), true);
    if (!confined.ok()) return confined.error();
    path = std::move(confined.value());
    name = std::move(rendered.value());
  }

  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return SysError("stat", path, errno);
  mcp::ReadResourceResult result;
  if (!S_ISDIR(info.st_mode)) {
    auto c = FileContents(ctx, path, name, uri, mimeType, &budget, limit);
    if (!c.ok()) return c.error();
    result.contents.push_back(std::move(c.value()));
    return result;
  }

  if (!root) {
    auto r = MakeRoot(path);
    if (!r.ok()) return r.error();
    root = std::move(r.value());
  }
  auto names = ListDir(path);
  if (!names.ok()) return names.error();
  for (const auto& entryBase : names.value()) {
    std::string entryName = JoinPath(path, entryBase);
    std::string entry = entryName;
    std::string entryUri = uri + "/" + entryBase;
    // Only symlinks can lead elsewhere; plain entries of a confined directory stay inside it.
    if (IsSymlink(entry)) {
      auto confined = Confine(*root, entry, false);
      if (!confined.ok()) return confined.error();
      entry = std::move(confined.value());
    }
    struct stat es {};
    if (::stat(entry.c_str(), &es) != 0) return SysError("stat", entry, errno);
    if (ctx.Cancelled()) return Error(ctx.Err());
    if (S_ISDIR(es.st_mode)) {
      auto text = getSubDirContents(entryUri, entry);
      if (!text.ok()) return text.error();
      mcp::ResourceContents c;
      c.uri = entryUri;
      c.text = std::move(text.value());
      result.contents.push_back(std::move(c));
    } else if (S_ISREG(es.st_mode)) {
      auto c = FileContents(ctx, entry, entryName, entryUri, mimeType, &budget, limit);
      if (!c.ok()) return c.error();
      result.contents.push_back(std::move(c.value()));
    }
    // Devices, FIFOs and sockets in a served directory are not resources.
  }
  return result;
}

mcp::ResourceHandler FileBackend::GetResourceHandler(std::shared_ptr<const uritemplate::Template> tmpl,
                                                     const std::string& mimeType) {
  FileBackend self(state_);
  return [self, tmpl = std::move(tmpl), mimeType](const Context& ctx,
                                                 const mcp::ReadResourceRequest& req) -> Result<mcp::ReadResourceResult> {
    return self.Read(ctx, tmpl.get(), mimeType, req.uri);
  };
}

// ---------------------------------------------------------------- walk-through

namespace {

struct Walker {
  const Config& conf;
  const std::string& rootPath;  // as configured
  const Root& root;
  const std::string& uri;
  const std::string& mimeType;
  std::vector<DynamicResource> out;

  std::string Relative(const std::string& visited) const {
    if (visited.starts_with(rootPath)) return visited.substr(rootPath.size());
    return visited;
  }

  DynamicResource Make(const std::string& visited, const std::string& rel) const {
    DynamicResource r;
    std::string relUri = rel;
    std::replace(relUri.begin(), relUri.end(), '\\', '/');
    r.URI = uri + relUri;
    r.Name = rel;
    r.Backend.Type = "file";
    r.Backend.Config = json::object{{"path", visited}};
    return r;
  }

  Status Visit(const std::string& visited, bool descend) {
    std::string rel = Relative(visited);
    std::string target = visited;
    if (IsSymlink(visited)) {
      auto confined = Confine(root, visited, false);
      if (!confined.ok()) return confined.error();
      target = std::move(confined.value());
    }
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) return SysError("stat", visited, errno);
    if (S_ISDIR(st.st_mode)) {
      DynamicResource r = Make(visited, rel);
      r.Description = "Directory " + rel;
      out.push_back(std::move(r));
      if (!descend) return Ok();  // a symlinked directory is listed, not entered
      auto names = ListDir(visited);
      if (!names.ok()) return names.error();
      for (const auto& name : names.value()) {
        std::string child = JoinPath(visited, name);
        if (Status s = Visit(child, !IsSymlink(child)); !s) return s;
      }
      return Ok();
    }
    if (!S_ISREG(st.st_mode)) return Ok();  // devices, FIFOs and sockets are not resources
    auto head = ReadHead(target);
    if (!head.ok()) return head.error();
    DynamicResource r = Make(visited, rel);
    if (conf.FileHeadInDesc) {
      r.Description = ToValidUtf8(head.value());
      if (head->size() == kHeadSize) r.Description += "...";
    } else {
      r.Description = "File " + rel;
    }
    r.MIMEType = mime::DetectMime(rel, std::string_view(head.value()), mimeType);
    out.push_back(std::move(r));
    return Ok();
  }
};

}  // namespace

Result<std::vector<DynamicResource>> FileBackend::GetDynamicResources(const std::string& uri,
                                                                      const std::string& mimeType) {
  const Config& conf = state_->conf;
  if (!conf.EnableWalkthrough) return std::vector<DynamicResource>{};
  struct stat st {};
  // Start-up errors name the operator's paths.
  if (::stat(conf.Path.c_str(), &st) != 0) return WithPath(SysError("stat", conf.Path, errno));
  if (!S_ISDIR(st.st_mode)) return std::vector<DynamicResource>{};
  auto root = MakeRoot(conf.Path);
  if (!root.ok()) return WithPath(root.error());
  // Entries are joined to the configured path without its trailing separators.
  std::string rootPath = conf.Path;
  while (rootPath.size() > 1 && rootPath.back() == '/') rootPath.pop_back();
  Walker w{conf, rootPath, root.value(), uri, mimeType, {}};
  // The root is visited under its configured spelling.
  if (Status s = w.Visit(rootPath, true); !s) return WithPath(s.error());
  if (!w.out.empty()) w.out.front().Backend.Config = json::object{{"path", conf.Path}};
  return std::move(w.out);
}

}  // namespace quivra::backends::file
