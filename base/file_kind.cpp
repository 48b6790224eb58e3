#include "base/file_kind.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/os_error.h"

namespace wux {

std::string not_regular_text(const std::string& path) {
  return fmt::format("{} is not a regular file (a device, FIFO or socket cannot be read)", path);
}

std::string_view kind_text(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a file of no known kind";
}

std::string not_regular_kind_text(const std::string& path, mode_t mode) {
  return fmt::format("{} is {}, not a regular file", path, kind_text(mode));
}

Opened open_regular(const std::string& path, int flags, mode_t mode) {
  Opened o;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      o.kind = st.st_mode & S_IFMT;
      return o;
    }
  } else if (errno != ENOENT || !(flags & O_CREAT)) {
    o.error = errno;
    return o;
  }
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode);
  if (fd < 0) {
    o.error = errno;
    return o;
  }
  if (::fstat(fd, &st) != 0) {
    o.error = errno;
    ::close(fd);
    return o;
  }
  if (!S_ISREG(st.st_mode)) {
    o.kind = st.st_mode & S_IFMT;
    ::close(fd);
    return o;
  }
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  o.fd = fd;
  return o;
}

Result<int> open_regular_for_reading(const std::string& path) {
  const Opened o = open_regular(path, O_RDONLY);
  if (o.fd >= 0) return o.fd;
  if (o.kind == 0) return Err(os_error_text(o.error));
  if (S_ISDIR(o.kind)) return Err(os_error_text(EISDIR));
  return Err(not_regular_text(path));
}

Result<std::string> read_rest(int fd, std::size_t at_most) {
  std::string text;
  char buf[65536];
  while (text.size() <= at_most) {
    const std::size_t want = std::min(sizeof buf, at_most - text.size() + 1);
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(last_os_error());
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace wux
