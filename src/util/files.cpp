#include "util/files.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace quivra {

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("open " + path + ": " + std::strerror(errno));
  // A regular file is read straight into a string of its size (documents run to tens of MB);
  // anything without a size is read as a stream.
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  if (size > 0) {
    std::string out(static_cast<size_t>(size), '\0');
    in.seekg(0);
    in.read(out.data(), size);
    if (in.bad()) return Error("read " + path + ": " + std::strerror(errno));
    out.resize(static_cast<size_t>(in.gcount()));
    return out;
  }
  in.clear();
  in.seekg(0);
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Error("read " + path + ": " + std::strerror(errno));
  return ss.str();
}

}  // namespace quivra
