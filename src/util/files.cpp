#include "util/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quivra {

namespace {

Error SystemError(const std::string& step, const std::string& path, int err) {
  ErrorKind kind = err == ENOENT || err == ENOTDIR ? ErrorKind::kNotFound : ErrorKind::kInvalidInput;
  return Error(kind, step + " " + path + ": " + std::strerror(err));
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<std::string> ReadFile(const std::string& path, size_t maxBytes) {
  // O_NONBLOCK: opening a FIFO with no writer must not hang; the type check below refuses it.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (f.fd < 0) return SystemError("open", path, errno);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return SystemError("read", path, errno);
  if (S_ISDIR(st.st_mode)) return Error(ErrorKind::kInvalidInput, "read " + path + ": is a directory");
  if (!S_ISREG(st.st_mode)) return Error(ErrorKind::kInvalidInput, "read " + path + ": not a regular file");
  if (static_cast<unsigned long long>(st.st_size) > maxBytes)
    return Error(ErrorKind::kInvalidInput,
                 "read " + path + ": larger than " + std::to_string(maxBytes) + " bytes");
  std::string out(static_cast<size_t>(st.st_size), '\0');
  size_t have = 0;
  // The size is read once; a file that grows meanwhile is read up to that size, one that shrinks
  // is cut where it ends.
  while (have < out.size()) {
    ssize_t n = ::read(f.fd, out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return SystemError("read", path, errno);
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  out.resize(have);
  return out;
}

}  // namespace quivra
